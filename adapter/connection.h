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

// How an attempt failed: the last error met, whether nothing listened at an address (so
// that starting the application server may help), and whether the connect was not permitted
// (which no waiting mends).
struct ConnectFailure {
    ErrorCode error; // 0 when nothing could be tried: the host was not resolved
    bool nobodyListens;
    bool denied;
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

// The head of a CGI answer is watched up to this many bytes for its Content-Length; a longer
// one is relayed unwatched.
constexpr std::int64_t kLongestWatchedHead = 64 * 1024;

enum FramingPhase : std::int32_t {
    FRAMING_NAME = 0,  // in a header's name (at the start of a line too)
    FRAMING_VALUE = 1, // in the value of a header that counts
    FRAMING_SKIP = 2,  // in a line that does not count, up to its end
    FRAMING_BODY = 3,  // past the head's blank line: the body's bytes are counted
    FRAMING_OFF = 4,   // not watched: a HEAD request, or a head that is too long
};

// What the answer declares of its own length, read as it passes (its bytes are never changed):
// the CGI head up to its blank line is watched for Content-Length and for a Status of 1xx, 204
// or 304 (no body), and the body's bytes are counted after it. Over a Unix-domain socket a cut
// answer ends like a whole one: a body short of its Content-Length still tells.
struct AnswerFraming {
    FramingPhase phase;
    std::int32_t field;      // the header of the current line, when it is one that counts
    std::int32_t candidates; // bit set of the headers whose name the line may still begin with
    std::int32_t lineLength; // characters of the current line, CR aside
    std::int32_t digits;     // of the current value; -1 once it is no number
    bool valueEnded;         // blanks came after its digits
    bool bodiless;           // a Status of 1xx, 204 or 304
    std::int64_t value;      // the current value's number
    std::int64_t head;       // bytes of the head seen
    std::int64_t declared;   // the Content-Length; kNoLength, or kUnknownLength when unusable
    std::int64_t body;       // bytes after the head
};
constexpr std::int64_t kNoLength = -1;
constexpr std::int64_t kUnknownLength = -2; // malformed, or two that differ

// The watch for an answer to a request with this REQUEST_METHOD (null when unset): a HEAD
// answer has no body, whatever its Content-Length says.
AnswerFraming framingFor(const char* requestMethod);

// Takes the next `count` bytes of the answer.
void watchAnswer(AnswerFraming* framing, const std::uint8_t* bytes, std::size_t count);

// Whether the answer, now at its end, is shorter than its own Content-Length.
bool endsShortOfItsLength(const AnswerFraming* framing);

// How far the answer has come. `from` and `to` mark the part that came while the body was on
// its way and that standard output has not taken yet (the bytes themselves stay in the
// answer's slice). A send or receive that fails means that the connection broke: the
// application server reset it, so the answer ends short of what it was to be.
struct AnswerProgress {
    std::size_t from;
    std::size_t to;
    std::int64_t received; // answer bytes, all told
    ErrorCode broken;      // the error of the first failed send or receive; 0 while it holds
    AnswerFraming framing;
};

// Sends the header, the dictionary and the body, then shuts down the sending side. While the
// body goes, what has come of the answer is written out only as far as standard output takes
// it without waiting; the rest is held in `answer`.
std::int32_t sendRequest(SocketHandle socket, const RequestMessage* message,
                         AnswerProgress* answer);

enum RelayOutcome : std::int32_t {
    RELAY_WHOLE = 0,      // the application server ended the answer
    RELAY_BROKEN = 1,     // the connection broke (answer->broken says how)
    RELAY_OUTPUT_GONE = 2 // standard output failed: the socket is closed, nothing more read
};

// Copies what the application server sends to standard output until it closes, starting with
// what sendRequest held back. At the first failed write the socket is closed and nothing more
// read. Besides counts and error numbers, only the answer's framing is kept (answer->framing).
RelayOutcome relayResponse(SocketHandle socket, AnswerProgress* answer);

} // namespace vorlan
