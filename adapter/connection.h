// Everything that touches the network and the standard streams during the exchange.
#pragma once

#include "platform.h"
#include "request.h"

#include <cstddef>
#include <cstdint>

namespace vorlan {

// Every stream moves through buffers of this size.
constexpr std::size_t kTransferSlice = 8092;

// A name with more addresses than this is tried on its first ones.
constexpr std::int32_t kMaxServerAddresses = 8;

// Where the application server listens: the addresses of a host and a port, or the path of a
// Unix-domain socket. Resolved once per run; every connect attempt uses the same.
struct ServerAddress {
    std::int32_t port;      // only its low 16 bits count
    const char* socketPath; // a Unix-domain socket instead, or null
    std::int32_t count;     // addresses, tried in this order in each attempt; 0: unresolved
    IpAddress addresses[kMaxServerAddresses];
};

// How an attempt failed: the last error met, and whether nothing listened at an address (so
// that starting the application server may help).
struct ConnectFailure {
    ErrorCode error; // 0 when nothing could be tried: the host was not resolved
    bool nobodyListens;
};

// A Host that names a socket path (it holds a '/', on Windows also a '\\') is taken as it
// stands, provided the path fits a socket address whole. Text made only of digits and dots is
// a dotted IPv4 address, never looked up; text with a ':' (with or without brackets) an IPv6
// address, never looked up; anything else a name, whose addresses are all looked up. A path
// that does not fit, malformed address text, or a name that cannot be looked up resolves to
// nothing, on which every attempt fails at once.
ServerAddress resolveServer(const char* host, std::int32_t port);

// One connect attempt: each address in turn until one connects (TCP_NODELAY set). A connected
// socket, or kNoSocket with `failure` filled in.
SocketHandle connectToServer(const ServerAddress* server, ConnectFailure* failure);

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
