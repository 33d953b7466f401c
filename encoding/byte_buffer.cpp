/*
 * Builds and fills ByteBuffer records whose storage comes from allocZeroed and goes back through
 * releaseBlock. Writers append at cursor and call bufferGrow when cursor reaches end; growth swaps
 * in a larger zero-filled block and copies the old one into it. Once a growth fails, failed stays
 * set and every later put drops its bytes, so a caller checks failed once after all writing.
 */
#include "byte_buffer.h"

#include "allocation.h"

#include <algorithm>
#include <cstring>

namespace vorlan {

ByteBuffer* bufferCreate() {
    return bufferCreateSized(kBufferStep);
}

ByteBuffer* bufferCreateSized(std::size_t capacity) {
    // A zero request becomes one byte, so the storage block is never empty.
    capacity = std::max<std::size_t>(capacity, 1);
    auto* buffer = static_cast<ByteBuffer*>(allocZeroed(1, sizeof(ByteBuffer)));
    if (buffer == nullptr) {
        return nullptr;
    }
    auto* storage = static_cast<std::uint8_t*>(allocZeroed(1, capacity));
    if (storage == nullptr) {
        releaseBlock(buffer);
        return nullptr;
    }
    buffer->begin = storage;
    buffer->cursor = storage;
    buffer->end = storage + capacity;
    buffer->failed = false;
    return buffer;
}

int bufferRelease(ByteBuffer* buffer) {
    releaseBlock(buffer->begin);
    releaseBlock(buffer);
    return 1;
}

std::uint8_t* bufferGrow(ByteBuffer* buffer, std::size_t extra) {
    const std::size_t used = bufferUsed(buffer);
    // Example: a 4096-byte buffer grown with extra 0 becomes 8192 bytes.
    const std::size_t capacity = bufferCapacity(buffer) + (extra != 0 ? extra : kBufferStep);
    auto* storage = static_cast<std::uint8_t*>(allocZeroed(1, capacity));
    if (storage == nullptr) {
        buffer->failed = true;
        return nullptr;
    }
    // Copying the full old capacity keeps the used bytes at the same offsets, so cursor is rebuilt
    // from used.
    std::memcpy(storage, buffer->begin, bufferCapacity(buffer));
    releaseBlock(buffer->begin);
    buffer->begin = storage;
    buffer->cursor = storage + used;
    buffer->end = storage + capacity;
    return storage;
}

void bufferPutByte(std::uint8_t byte, ByteBuffer* buffer) {
    if (buffer->failed) {
        return;
    }
    if (buffer->cursor == buffer->end && bufferGrow(buffer, kBufferStep) == nullptr) {
        return;
    }
    *buffer->cursor++ = byte;
}

// Copies run by run what writing byte by byte would give: the room is filled, a full buffer
// grows by one 4096-byte step, and after a failed growth the rest is dropped.
void bufferPutBytes(const void* bytes, std::int64_t count, ByteBuffer* buffer) {
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    while (count > 0 && !buffer->failed) {
        if (buffer->cursor == buffer->end && bufferGrow(buffer, kBufferStep) == nullptr) {
            return;
        }
        // Each pass takes the whole room or the rest of the run: 5000 bytes into an empty
        // 4096-byte buffer copy 4096, grow, then copy 904.
        const std::size_t taken = std::min(static_cast<std::size_t>(count), bufferRoom(buffer));
        std::memcpy(buffer->cursor, source, taken);
        buffer->cursor += taken;
        source += taken;
        count -= static_cast<std::int64_t>(taken);
    }
}

void bufferPutInt32(std::int32_t value, ByteBuffer* buffer) {
    const auto bits = static_cast<std::uint32_t>(value);
    // Shifts 0, 8, 16 and 24 emit the low byte first: 0x01020304 is written 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) {
        bufferPutByte(static_cast<std::uint8_t>(bits >> shift), buffer);
    }
}

void bufferAppend(ByteBuffer* destination, const ByteBuffer* source) {
    if (destination->failed) {
        return;
    }
    if (source->failed) {
        // A source that lost bytes would make the destination lie about its content.
        destination->failed = true;
        return;
    }
    const std::size_t count = bufferUsed(source);
    const std::size_t room = bufferRoom(destination);
    // Growing by the shortfall plus one leaves room for every byte: room 10 and count 25 grow by
    // 16 to room 26.
    if (count > room && bufferGrow(destination, count - room + 1) == nullptr) {
        return;
    }
    if (count > 0) {
        std::memcpy(destination->cursor, source->begin, count);
    }
    destination->cursor += count;
}

} // namespace vorlan
