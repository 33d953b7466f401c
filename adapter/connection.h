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
// ignored, 0 when there is no number, clamped to the 64-bit range.
std::int64_t readContentLength(const char* text);

// How much of standard input is the request's body.
struct RequestBody {
    std::int64_t length; // bytes, when the length is known
    bool untilEnd;       // no length, but a chunked body: all of standard input
};

// From CONTENT_LENGTH when it is set (a negative or missing number counts as 0); without it, a
// Transfer-Encoding ending in "chunked" (which a web server passes on as HTTP_TRANSFER_ENCODING)
// means a body to the end of standard input, and anything else no body.
RequestBody requestBody(const char* contentLength, const char* transferEncoding);

enum SendOutcome : std::int32_t {
    SEND_COMPLETE = 0,
    SEND_INCOMPLETE = -1, // sending or reading the body failed; the sending side is shut down
                          // and the unread rest of the body consumed all the same
    SEND_OUTPUT_GONE = 1  // standard output failed while the body went: the socket is closed
};

// The part of the answer that came while the body was on its way and that standard output has
// not taken yet; the bytes themselves stay in the answer's slice.
struct HeldAnswer {
    std::size_t from;
    std::size_t to;
};

// Sends the header, the dictionary and the body, then shuts down the sending side. While the
// body goes, what has come of the answer is written out only as far as standard output takes
// it without waiting; the rest is left in `held`.
std::int32_t sendRequest(SocketHandle socket, const RequestMessage* message, HeldAnswer* held);

// Copies what the application server sends to standard output until it closes, starting with
// what sendRequest held back. At the first failed write the socket is closed and nothing more
// read. Returns 1.
int relayResponse(SocketHandle socket, const HeldAnswer* held);

} // namespace vorlan
