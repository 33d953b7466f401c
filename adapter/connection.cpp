#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace vorlan {

namespace {

// An interrupted connect is repeated on the same socket, but not for ever.
constexpr int kMaxConnectRepeats = 64;

bool isDottedNotation(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        if ((*c < '0' || *c > '9') && *c != '.') {
            return false;
        }
    }
    return true;
}

bool sendAll(SocketHandle socket, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const std::int64_t sent = platformSend(socket, bytes, std::min(count, kTransferSlice));
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads and forwards the body. Returns how many bytes were left unread: 0 when all went.
std::int32_t forwardBody(SocketHandle socket, std::int32_t length) {
    static std::uint8_t slice[kTransferSlice];
    std::int32_t missing = length;
    while (missing > 0) {
        const auto wanted = std::min(static_cast<std::size_t>(missing), kTransferSlice);
        const std::int64_t got = platformReadInput(slice, wanted);
        if (got <= 0) {
            return missing;
        }
        missing -= static_cast<std::int32_t>(got);
        if (!sendAll(socket, slice, static_cast<std::size_t>(got))) {
            return missing;
        }
    }
    return 0;
}

// A web server may drop the response of a program that leaves its input unread.
void discardInput(std::int32_t missing) {
    static std::uint8_t slice[kTransferSlice];
    while (missing > 0) {
        const std::int64_t got =
            platformReadInput(slice, std::min(static_cast<std::size_t>(missing), kTransferSlice));
        if (got <= 0) {
            return;
        }
        missing -= static_cast<std::int32_t>(got);
    }
}

} // namespace

std::uint32_t resolveHost(const char* host) {
    if (isDottedNotation(host)) {
        return platformParseDotted(host);
    }
    return platformLookupHost(host);
}

SocketHandle connectOnce(std::uint32_t address, std::int32_t port) {
    if (address == 0) {
        return kNoSocket;
    }
    const SocketHandle socket = platformOpenStreamSocket();
    if (socket == kNoSocket) {
        return kNoSocket;
    }
    const auto portBits = static_cast<std::uint16_t>(port);
    for (int repeat = 0; repeat <= kMaxConnectRepeats; ++repeat) {
        switch (platformConnect(socket, address, portBits)) {
        case CONNECT_DONE:
            platformSetNoDelay(socket);
            return socket;
        case CONNECT_RETRY:
            continue;
        case CONNECT_FAILED:
            break;
        }
        break;
    }
    platformCloseSocket(socket);
    return kNoSocket;
}

std::int32_t readContentLength(const char* text) {
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp<long long>(value, lowest, highest));
}

int sendRequest(SocketHandle socket, const RequestMessage* message) {
    const char* lengthText = std::getenv("CONTENT_LENGTH");
    const std::int32_t bodyLength = lengthText != nullptr ? readContentLength(lengthText) : 0;
    const ByteBuffer* header = message->header;
    const ByteBuffer* dictionary = message->dictionary;
    bool complete = sendAll(socket, header->begin, bufferUsed(header)) &&
                    sendAll(socket, dictionary->begin, bufferUsed(dictionary));
    std::int32_t unread = std::max<std::int32_t>(bodyLength, 0);
    if (complete) {
        unread = forwardBody(socket, unread);
        complete = unread == 0;
    }
    // The application server must see the end of the request even when part of it is
    // missing, or it would wait for the rest as long as the adapter waits for its answer.
    platformShutdownSend(socket);
    if (!complete) {
        discardInput(unread);
        return -1;
    }
    return 0;
}

int relayResponse(SocketHandle socket) {
    static std::uint8_t slice[kTransferSlice];
    for (;;) {
        const std::int64_t received = platformReceive(socket, slice, kTransferSlice);
        if (received <= 0) {
            return 1;
        }
        platformWriteOutput(slice, static_cast<std::size_t>(received));
    }
}

} // namespace vorlan
