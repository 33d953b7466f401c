#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// The one buffer that every stream moves through: the request on its way out, the body, the
// unread rest of the body and the answer take turns, never two at once. One buffer instead of
// one per stream also means fewer fresh pages touched per run.
std::uint8_t slice[kTransferSlice];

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

// What is waiting in the slice to be sent. The header, the dictionary and the start of the
// body are gathered there, so that a small request leaves in one send (one segment on the
// wire) instead of one send each. Once a send has failed nothing more is sent.
struct Outgoing {
    SocketHandle socket;
    std::size_t pending;
    bool failed;
};

void flushOutgoing(Outgoing* out) {
    if (out->pending > 0 && !out->failed && !sendAll(out->socket, slice, out->pending)) {
        out->failed = true;
    }
    out->pending = 0;
}

void queueOutgoing(Outgoing* out, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && !out->failed) {
        const std::size_t taken = std::min(count, kTransferSlice - out->pending);
        std::memcpy(slice + out->pending, bytes, taken);
        out->pending += taken;
        bytes += taken;
        count -= taken;
        if (out->pending == kTransferSlice) {
            flushOutgoing(out);
        }
    }
}

// Reads the body into the slice behind what is pending there and sends each read at once.
// Returns how many bytes were left unread: 0 when all went.
std::int32_t forwardBody(Outgoing* out, std::int32_t length) {
    std::int32_t missing = length;
    while (missing > 0 && !out->failed) {
        const std::size_t room = kTransferSlice - out->pending;
        const auto wanted = std::min(static_cast<std::size_t>(missing), room);
        const std::int64_t got = platformReadInput(slice + out->pending, wanted);
        if (got <= 0) {
            break;
        }
        missing -= static_cast<std::int32_t>(got);
        out->pending += static_cast<std::size_t>(got);
        flushOutgoing(out);
    }
    return missing;
}

// A web server may drop the response of a program that leaves its input unread.
void discardInput(std::int32_t missing) {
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
    Outgoing out{socket, 0, false};
    queueOutgoing(&out, header->begin, bufferUsed(header));
    queueOutgoing(&out, dictionary->begin, bufferUsed(dictionary));
    std::int32_t unread = std::max<std::int32_t>(bodyLength, 0);
    if (!out.failed) {
        unread = forwardBody(&out, unread);
    }
    flushOutgoing(&out); // the request's end, when the body did not send it
    const bool complete = !out.failed && unread == 0;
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
    for (;;) {
        const std::int64_t received = platformReceive(socket, slice, kTransferSlice);
        if (received <= 0) {
            return 1;
        }
        platformWriteOutput(slice, static_cast<std::size_t>(received));
    }
}

} // namespace vorlan
