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

// The request and the body leave through one slice, the answer arrives through another: while
// the body is still on its way the answer may already be coming, and an application server
// that answers before it reads the body must not wait for the adapter, nor the adapter for it.
std::uint8_t outgoingSlice[kTransferSlice];
std::uint8_t answerSlice[kTransferSlice];

// What is waiting in the outgoing slice to be sent. The header, the dictionary and the start of
// the body are gathered there, so that a small request leaves in one send (one segment on the
// wire) instead of one send each. Once a send has failed nothing more is sent.
struct Outgoing {
    SocketHandle socket;
    std::size_t pending;
    bool failed;
    bool started;    // something has been sent: from now on an answer may be under way
    bool answerOpen; // the application server has neither closed its side nor failed
};

// Relays one slice of whatever answer the socket holds, without waiting for more.
void relayWaitingAnswer(Outgoing* out) {
    if (!out->answerOpen) {
        return;
    }
    const std::int64_t received = platformReceiveNow(out->socket, answerSlice, kTransferSlice);
    if (received > 0) {
        platformWriteOutput(answerSlice, static_cast<std::size_t>(received));
    } else if (received != kWouldBlock) {
        out->answerOpen = false; // its end (or a failure) shows again in relayResponse
    }
}

bool sendAll(Outgoing* out, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        if (out->started) {
            relayWaitingAnswer(out);
        }
        const std::int64_t sent = platformSend(out->socket, bytes, count);
        if (sent == kWouldBlock) {
            // Waiting for room alone could wait for ever on a peer that is itself waiting for
            // its answer to be read.
            if (!platformWaitSocket(out->socket, out->answerOpen)) {
                return false;
            }
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        out->started = true;
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

void flushOutgoing(Outgoing* out) {
    if (out->pending > 0 && !out->failed && !sendAll(out, outgoingSlice, out->pending)) {
        out->failed = true;
    }
    out->pending = 0;
}

void queueOutgoing(Outgoing* out, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && !out->failed) {
        const std::size_t taken = std::min(count, kTransferSlice - out->pending);
        std::memcpy(outgoingSlice + out->pending, bytes, taken);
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
        const std::int64_t got = platformReadInput(outgoingSlice + out->pending, wanted);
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
        const std::int64_t got = platformReadInput(
            outgoingSlice, std::min(static_cast<std::size_t>(missing), kTransferSlice));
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

namespace {

// Repeats an interrupted attempt on the same socket, but not for ever. The socket of a failed
// attempt is closed.
template <typename Attempt>
SocketHandle completeConnect(SocketHandle socket, bool overTcp, Attempt attempt) {
    for (int repeat = 0; repeat <= kMaxConnectRepeats; ++repeat) {
        const ConnectOutcome outcome = attempt(socket);
        if (outcome == CONNECT_DONE) {
            platformPrepareConnection(socket, overTcp);
            return socket;
        }
        if (outcome != CONNECT_RETRY) {
            break;
        }
    }
    platformCloseSocket(socket);
    return kNoSocket;
}

} // namespace

SocketHandle connectOnce(std::uint32_t address, std::int32_t port) {
    if (address == 0) {
        return kNoSocket;
    }
    const SocketHandle socket = platformOpenStreamSocket();
    if (socket == kNoSocket) {
        return kNoSocket;
    }
    const auto portBits = static_cast<std::uint16_t>(port);
    return completeConnect(socket, true, [address, portBits](SocketHandle opened) {
        return platformConnect(opened, address, portBits);
    });
}

ServerAddress resolveServer(const char* host, std::int32_t port) {
    if (!platformNamesLocalSocket(host)) {
        return ServerAddress{resolveHost(host), port, nullptr};
    }
    return ServerAddress{0, port, platformLocalPathFits(host) ? host : nullptr};
}

SocketHandle connectToServer(const ServerAddress* server) {
    if (server->socketPath == nullptr) {
        return connectOnce(server->ipv4, server->port);
    }
    const SocketHandle socket = platformOpenLocalSocket();
    if (socket == kNoSocket) {
        return kNoSocket;
    }
    const char* path = server->socketPath;
    return completeConnect(
        socket, false, [path](SocketHandle opened) { return platformConnectLocal(opened, path); });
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
    Outgoing out{socket, 0, false, false, true};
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
        const std::int64_t received = platformReceive(socket, answerSlice, kTransferSlice);
        if (received <= 0) {
            return 1;
        }
        platformWriteOutput(answerSlice, static_cast<std::size_t>(received));
    }
}

} // namespace vorlan
