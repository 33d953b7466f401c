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
