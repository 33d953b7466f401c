#include "request.h"

#include "allocation.h"
#include "marshal.h"
#include "trace.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vorlan {

namespace {

// An item and its texts are one heap block, so it is released whole.
void envItemRelease(EnvItem* item) {
    releaseBlock(item);
}

void putText(std::string_view text, ByteBuffer* buffer) {
    marshalPutString(text.data(), static_cast<std::int32_t>(text.size()), buffer);
}

void putEnvironment(EnvItem* const* items, ByteBuffer* buffer) {
    bufferPutByte(MARSHAL_DICT, buffer);
    for (EnvItem* const* item = items; *item != nullptr; ++item) {
        putText((*item)->name, buffer);
        if ((*item)->value != nullptr) {
            putText((*item)->value, buffer);
        } else {
            bufferPutByte(MARSHAL_NONE, buffer);
        }
    }
    bufferPutByte(MARSHAL_DICT_END, buffer);
}

// The header: 'i' and the dictionary's length, 32 bits.
constexpr std::size_t kHeaderBytes = 5;

void putRequest(std::int32_t time, const ByteBuffer* environment, ByteBuffer* buffer) {
    bufferPutByte(MARSHAL_DICT, buffer);
    putText("format", buffer);
    putText("CGI", buffer);
    putText("time", buffer);
    marshalPutInt(time, buffer);
    putText("environ", buffer);
    bufferAppend(buffer, environment);
    bufferPutByte(MARSHAL_DICT_END, buffer);
}

// The bytes putEnvironment writes for the items, so that the buffer can be grown once up front
// instead of once per 4096 bytes (each growth copies all written so far: quadratic in the size
// of the environment).
std::size_t environmentSize(EnvItem* const* items) {
    constexpr std::size_t stringHead = 5; // 's' and the 4-byte length
    std::size_t size = 2;                 // '{' and '0'
    for (EnvItem* const* item = items; *item != nullptr; ++item) {
        size += stringHead + std::strlen((*item)->name);
        size += (*item)->value != nullptr ? stringHead + std::strlen((*item)->value) : 1;
    }
    return size;
}

void releaseIfPresent(ByteBuffer* buffer) {
    if (buffer != nullptr) {
        bufferRelease(buffer);
    }
}

} // namespace

EnvItem* envItemCreate(const char* text) {
    const std::string_view entry(text);
    const std::size_t split = std::min(entry.find('='), entry.size());
    const std::size_t valueStart = split < entry.size() ? split + 1 : entry.size();
    const std::size_t valueLength = entry.size() - valueStart;
    // The record, the name and the value with their terminators, in one zero-filled block.
    auto* block = static_cast<char*>(allocZeroed(1, sizeof(EnvItem) + split + valueLength + 2));
    if (block == nullptr) {
        return nullptr;
    }
    auto* item = reinterpret_cast<EnvItem*>(block);
    item->name = block + sizeof(EnvItem);
    item->value = item->name + split + 1;
    std::memcpy(item->name, text, split);
    std::memcpy(item->value, text + valueStart, valueLength);
    return item;
}

EnvItem** envItemsCapture(char* const* environment) {
    std::size_t count = 0;
    while (environment[count] != nullptr) {
        ++count;
    }
    auto** items = static_cast<EnvItem**>(allocZeroed(count + 1, sizeof(EnvItem*)));
    if (items == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        items[i] = envItemCreate(environment[i]);
        if (items[i] == nullptr) {
            envItemsRelease(items);
            return nullptr;
        }
    }
    return items;
}

int envItemsRelease(EnvItem** items) {
    for (EnvItem** item = items; *item != nullptr; ++item) {
        envItemRelease(*item);
    }
    trace("EnvItems freed");
    releaseBlock(items);
    return 1;
}

std::int32_t requestTimeStamp(std::int64_t secondsSinceEpoch) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(secondsSinceEpoch));
}

RequestMessage* requestBuildAt(EnvItem* const* items, std::int32_t time) {
    auto* message = static_cast<RequestMessage*>(allocZeroed(1, sizeof(RequestMessage)));
    if (message == nullptr) {
        return nullptr;
    }
    // The environment and the header are made as large as their content, and before the
    // dictionary, so that none of them grows and a small request touches as few pages as it can
    // (each costs a page fault per run). All three are made before any is tested.
    const std::size_t environmentBytes = environmentSize(items);
    ByteBuffer* environment = bufferCreateSized(environmentBytes);
    ByteBuffer* header = bufferCreateSized(kHeaderBytes);
    ByteBuffer* request = bufferCreate();
    if (environment == nullptr || request == nullptr || header == nullptr) {
        trace("Couldn't allocate Python data structures");
        releaseIfPresent(environment);
        releaseIfPresent(request);
        releaseIfPresent(header);
        return message;
    }
    putEnvironment(items, environment);
    trace("Built env dictionary");
    putRequest(time, environment, request);
    bufferRelease(environment);
    marshalPutInt(static_cast<std::int32_t>(bufferUsed(request)), header);
    if (request->failed || header->failed) {
        // A buffer that lost bytes must never reach the wire.
        trace("Couldn't allocate Python data structures");
        bufferRelease(request);
        bufferRelease(header);
        return message;
    }
    message->header = header;
    message->dictionary = request;
    return message;
}

int requestRelease(RequestMessage* message) {
    releaseIfPresent(message->header);
    releaseIfPresent(message->dictionary);
    releaseBlock(message);
    return 1;
}

} // namespace vorlan
