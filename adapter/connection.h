// Everything that touches the network and the standard streams during the exchange.
#pragma once

#include "platform.h"
#include "request.h"

#include <cstddef>
#include <cstdint>

namespace vorlan {

// Every stream moves through buffers of this size.
constexpr std::size_t kTransferSlice = 8092;

// The IPv4 address of `host` in network byte order; 0 when it cannot be resolved.
// Text made only of digits and dots is taken as a dotted address, never looked up.
std::uint32_t resolveHost(const char* host);

// One connect attempt; a connected socket with TCP_NODELAY set, or kNoSocket.
SocketHandle connectOnce(std::uint32_t address, std::int32_t port);

// Where the application server listens: a TCP address and port, or the path of a
// Unix-domain socket. Resolved once per run; every connect attempt uses the same.
struct ServerAddress {
    std::uint32_t ipv4;     // network byte order; 0 when the host could not be resolved
    std::int32_t port;      // only its low 16 bits count
    const char* socketPath; // a Unix-domain socket instead, or null
};

// A Host that names a socket path (it holds a '/', on Windows also a '\\') is taken as it
// stands, provided the path fits a socket address whole; one that does not fit, like a host
// name that cannot be looked up, resolves to nothing, on which every attempt fails at once.
ServerAddress resolveServer(const char* host, std::int32_t port);

// One connect attempt to the resolved address; a connected socket, or kNoSocket.
SocketHandle connectToServer(const ServerAddress* server);

// CONTENT_LENGTH as a signed decimal: leading blanks, a sign, digits, anything after them
// ignored, 0 when there is no number, clamped to the 32-bit range.
std::int32_t readContentLength(const char* text);

// Sends the header, the dictionary and the body (when CONTENT_LENGTH is set), then shuts
// down the sending side. Returns 0, or -1 when sending or reading the body failed; the
// sending side is shut down in that case too, and the unread rest of the body is consumed.
int sendRequest(SocketHandle socket, const RequestMessage* message);

// Copies what the application server sends to standard output until it closes. Returns 1.
int relayResponse(SocketHandle socket);

} // namespace vorlan
