#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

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
    AnswerProgress* answer;
    std::size_t pending;
    bool failed;
    bool answerOpen; // the application server has neither closed its side nor failed
    bool outputGone; // standard output failed: nobody takes the answer, the exchange is over
};

// Writes what is held of the answer as far as standard output takes it without waiting.
void offerHeldAnswer(Outgoing* out) {
    AnswerProgress* held = out->answer;
    while (held->from < held->to) {
        const std::int64_t written =
            platformWriteOutputNow(answerSlice + held->from, held->to - held->from);
        if (written == kWouldBlock) {
            return;
        }
        if (written <= 0) {
            out->outputGone = true;
            return;
        }
        held->from += static_cast<std::size_t>(written);
    }
}

// A failed transfer is the connection's only sign of a reset: the error is reported once,
// by whichever call meets it first.
void noteBroken(AnswerProgress* answer) {
    if (answer->broken == 0) {
        answer->broken = platformSocketError();
    }
}

void takeWaitingAnswer(Outgoing* out) {
    const std::int64_t received = platformReceiveNow(out->socket, answerSlice, kTransferSlice);
    if (received > 0) {
        out->answer->from = 0;
        out->answer->to = static_cast<std::size_t>(received);
        out->answer->received += received;
        watchAnswer(&out->answer->framing, answerSlice, static_cast<std::size_t>(received));
    } else if (received != kWouldBlock) {
        out->answerOpen = false; // its end shows again in relayResponse
        if (received < 0) {
            noteBroken(out->answer);
        }
    }
}

// Waits until the socket takes more of the request. An application server may answer before
// it reads the body and wait for its answer to be read, so the answer moves on meanwhile, but
// only as far as standard output takes it without waiting: a web server that writes the whole
// body before it reads any output (Apache, fcgiwrap) would otherwise wait for the adapter while
// the adapter waits for it. What it does not take stays in the socket's buffers.
bool awaitSendRoom(Outgoing* out) {
    for (;;) {
        offerHeldAnswer(out);
        if (out->outputGone) {
            return false;
        }
        const bool holding = out->answer->from < out->answer->to;
        const std::int32_t ready =
            platformWaitExchange(out->socket, out->answerOpen && !holding, holding);
        if (ready == kWaitFailed) {
            return false;
        }
        if ((ready & READY_TO_SEND) != 0) {
            return true;
        }
        if ((ready & READY_ANSWER) != 0) {
            takeWaitingAnswer(out);
        }
    }
}

bool sendAll(Outgoing* out, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const std::int64_t sent = platformSend(out->socket, bytes, count);
        if (sent == kWouldBlock) {
            if (!awaitSendRoom(out)) {
                return false;
            }
            continue;
        }
        if (sent <= 0) {
            noteBroken(out->answer);
            return false;
        }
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

// Reads the body into the slice behind what is pending there and sends each read at once, the
// body's length of it or, for a body of unknown length, all there is. Returns how many bytes
// were left unread: 0 when all went.
std::int64_t forwardBody(Outgoing* out, RequestBody body) {
    std::int64_t missing = body.untilEnd ? INT64_MAX : body.length;
    while (missing > 0 && !out->failed) {
        const std::size_t room = kTransferSlice - out->pending;
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(missing, room));
        const std::int64_t got = platformReadInput(outgoingSlice + out->pending, wanted);
        if (got <= 0) {
            return body.untilEnd ? 0 : missing;
        }
        missing -= got;
        out->pending += static_cast<std::size_t>(got);
        flushOutgoing(out);
    }
    return missing;
}

// A web server may drop the response of a program that leaves its input unread.
void discardInput(std::int64_t missing) {
    while (missing > 0) {
        const std::int64_t got = platformReadInput(
            outgoingSlice,
            static_cast<std::size_t>(std::min<std::int64_t>(missing, kTransferSlice)));
        if (got <= 0) {
            return;
        }
        missing -= got;
    }
}

bool namesChunked(const char* transferEncoding) {
    // "chunked" is the last coding of any body whose length the message does not state.
    std::string_view codings = transferEncoding != nullptr ? transferEncoding : "";
    while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t')) {
        codings.remove_suffix(1);
    }
    constexpr std::string_view chunked = "chunked";
    if (codings.size() < chunked.size()) {
        return false;
    }
    const std::string_view last = codings.substr(codings.size() - chunked.size());
    for (std::size_t index = 0; index < chunked.size(); ++index) {
        const char lower = static_cast<char>(last[index] | 0x20);
        if (lower != chunked[index]) {
            return false;
        }
    }
    return true;
}

// The headers of the answer's head that count, by their bit in AnswerFraming::candidates.
enum FramingField : std::int32_t { FIELD_NONE = 0, FIELD_LENGTH = 1, FIELD_STATUS = 2 };
constexpr std::string_view kFieldNames[] = {"content-length", "status"};
constexpr std::int32_t kEveryField = FIELD_LENGTH | FIELD_STATUS;
// Larger values are all the same: no answer reaches them.
constexpr std::int64_t kLargestValue = 1000000000000000000;

bool isBlank(std::uint8_t byte) {
    return byte == ' ' || byte == '\t';
}

void settleValue(AnswerFraming* framing) {
    const bool number = framing->digits > 0;
    if (framing->field == FIELD_LENGTH) {
        const bool agrees =
            number && (framing->declared == kNoLength || framing->declared == framing->value);
        framing->declared = agrees ? framing->value : kUnknownLength;
    } else if (number) {
        const std::int64_t status = framing->value;
        framing->bodiless =
            framing->bodiless || (status >= 100 && status < 200) || status == 204 || status == 304;
    }
}

void endHeadLine(AnswerFraming* framing) {
    if (framing->lineLength == 0) {
        framing->phase = FRAMING_BODY; // the blank line
        return;
    }
    if (framing->phase == FRAMING_VALUE) {
        settleValue(framing);
    }
    framing->phase = FRAMING_NAME;
    framing->field = FIELD_NONE;
    framing->candidates = kEveryField;
    framing->lineLength = 0;
}

// `position`: the byte's place in the line. The name ends at the colon; a line that begins with
// a blank continues the one before (obsolete folding) and does not count.
void takeNameByte(AnswerFraming* framing, std::uint8_t byte, std::int32_t position) {
    if (byte == ':') {
        for (std::int32_t field : {FIELD_LENGTH, FIELD_STATUS}) {
            if ((framing->candidates & field) != 0 &&
                kFieldNames[field - 1].size() == static_cast<std::size_t>(position)) {
                framing->field = field;
            }
        }
        framing->phase = framing->field != FIELD_NONE ? FRAMING_VALUE : FRAMING_SKIP;
        framing->digits = 0;
        framing->valueEnded = false;
        framing->value = 0;
        return;
    }
    const auto lower = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte | 0x20 : byte);
    for (std::int32_t field : {FIELD_LENGTH, FIELD_STATUS}) {
        const std::string_view name = kFieldNames[field - 1];
        if (static_cast<std::size_t>(position) >= name.size() || name[position] != lower) {
            framing->candidates &= ~field;
        }
    }
    if (framing->candidates == 0 || (position == 0 && isBlank(byte))) {
        framing->phase = FRAMING_SKIP;
    }
}

// A value is blanks, digits and blanks; a Status goes on with its reason phrase.
void takeValueByte(AnswerFraming* framing, std::uint8_t byte) {
    if (isBlank(byte)) {
        framing->valueEnded = framing->digits != 0;
    } else if (byte >= '0' && byte <= '9' && !framing->valueEnded && framing->digits >= 0) {
        framing->value = std::min(framing->value * 10 + (byte - '0'), kLargestValue);
        ++framing->digits;
    } else if (framing->field == FIELD_STATUS && framing->digits > 0) {
        settleValue(framing);
        framing->phase = FRAMING_SKIP;
    } else {
        framing->digits = -1;
    }
}

void takeHeadByte(AnswerFraming* framing, std::uint8_t byte) {
    if (byte == '\n') {
        endHeadLine(framing);
    } else if (byte != '\r') { // a line ends in LF or CR LF
        const std::int32_t position = framing->lineLength++;
        if (framing->phase == FRAMING_NAME) {
            takeNameByte(framing, byte, position);
        } else if (framing->phase == FRAMING_VALUE) {
            takeValueByte(framing, byte);
        }
    }
}

} // namespace

AnswerFraming framingFor(const char* requestMethod) {
    AnswerFraming framing{};
    framing.phase = requestMethod != nullptr && std::strcmp(requestMethod, "HEAD") == 0
                        ? FRAMING_OFF
                        : FRAMING_NAME;
    framing.candidates = kEveryField;
    framing.declared = kNoLength;
    return framing;
}

void watchAnswer(AnswerFraming* framing, const std::uint8_t* bytes, std::size_t count) {
    std::size_t at = 0;
    for (; at < count && framing->phase < FRAMING_BODY; ++at) {
        if (++framing->head > kLongestWatchedHead) {
            framing->phase = FRAMING_OFF;
            return;
        }
        takeHeadByte(framing, bytes[at]);
    }
    if (framing->phase == FRAMING_BODY) {
        framing->body += static_cast<std::int64_t>(count - at);
    }
}

bool endsShortOfItsLength(const AnswerFraming* framing) {
    return framing->phase != FRAMING_OFF && !framing->bodiless && framing->declared >= 0 &&
           framing->body < framing->declared;
}

namespace {

void noteFailure(ConnectFailure* failure) {
    failure->error = platformSocketError();
    failure->nobodyListens = failure->nobodyListens || platformNobodyListens(failure->error);
    failure->denied = failure->denied || platformConnectDenied(failure->error);
}

// Repeats an interrupted attempt on the same socket, but not for ever. The socket of a failed
// attempt is closed, after its error is noted in `failure`.
template <typename Attempt>
SocketHandle completeConnect(SocketHandle socket, bool overTcp, ConnectFailure* failure,
                             Attempt attempt) {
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
    noteFailure(failure);
    platformCloseSocket(socket);
    return kNoSocket;
}

// "[::1]" and "::1" alike; the text without its brackets goes to `unbracketed`.
bool isIpv6Text(const char* host, char* unbracketed, std::size_t size) {
    if (std::strchr(host, ':') == nullptr) {
        return false;
    }
    std::size_t length = std::strlen(host);
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        ++host;
        length -= 2;
    }
    if (length >= size) {
        unbracketed[0] = '\0'; // too long for any address: it resolves to nothing
        return true;
    }
    std::memcpy(unbracketed, host, length);
    unbracketed[length] = '\0';
    return true;
}

SocketHandle connectToAddress(const IpAddress* address, std::int32_t port,
                              ConnectFailure* failure) {
    const SocketHandle socket = platformOpenStreamSocket(address);
    if (socket == kNoSocket) {
        noteFailure(failure);
        return kNoSocket;
    }
    const auto portBits = static_cast<std::uint16_t>(port);
    return completeConnect(socket, true, failure, [address, portBits](SocketHandle opened) {
        return platformConnect(opened, address, portBits);
    });
}

} // namespace

ServerAddress resolveServer(const char* host, std::int32_t port) {
    ServerAddress server{};
    server.port = port;
    if (platformNamesLocalSocket(host)) {
        server.socketPath = platformLocalPathFits(host) ? host : nullptr;
        return server;
    }
    char ipv6Text[64];
    if (isDottedNotation(host)) {
        server.count = platformParseDotted(host, &server.addresses[0]) ? 1 : 0;
    } else if (isIpv6Text(host, ipv6Text, sizeof ipv6Text)) {
        server.count =
            ipv6Text[0] == '\0' ? 0 : platformLookupHost(ipv6Text, true, server.addresses, 1);
    } else {
        server.count = platformLookupHost(host, false, server.addresses, kMaxServerAddresses);
    }
    return server;
}

SocketHandle connectToServer(const ServerAddress* server, ConnectFailure* failure) {
    *failure = ConnectFailure{0, false, false};
    if (server->socketPath != nullptr) {
        const SocketHandle socket = platformOpenLocalSocket();
        if (socket == kNoSocket) {
            noteFailure(failure);
            return kNoSocket;
        }
        const char* path = server->socketPath;
        return completeConnect(socket, false, failure, [path](SocketHandle opened) {
            return platformConnectLocal(opened, path);
        });
    }
    for (std::int32_t index = 0; index < server->count; ++index) {
        const SocketHandle socket =
            connectToAddress(&server->addresses[index], server->port, failure);
        if (socket != kNoSocket) {
            return socket;
        }
    }
    return kNoSocket;
}

std::int64_t readContentLength(const char* text) {
    // strtoll saturates at the 64-bit range itself.
    return std::strtoll(text, nullptr, 10);
}

RequestBody requestBody(const char* contentLength, const char* transferEncoding) {
    // A web server that streams a chunked body on (nginx without request buffering) sets
    // CONTENT_LENGTH to the empty text: that is no length, not a length of zero.
    if (contentLength != nullptr && *contentLength != '\0') {
        return RequestBody{std::max<std::int64_t>(readContentLength(contentLength), 0), false};
    }
    return RequestBody{0, namesChunked(transferEncoding)};
}

std::int32_t sendRequest(SocketHandle socket, const RequestMessage* message,
                         AnswerProgress* answer) {
    const RequestBody body =
        requestBody(std::getenv("CONTENT_LENGTH"), std::getenv("HTTP_TRANSFER_ENCODING"));
    const ByteBuffer* header = message->header;
    const ByteBuffer* dictionary = message->dictionary;
    Outgoing out{socket, answer, 0, false, true, false};
    queueOutgoing(&out, header->begin, bufferUsed(header));
    queueOutgoing(&out, dictionary->begin, bufferUsed(dictionary));
    std::int64_t unread = body.untilEnd ? INT64_MAX : body.length;
    if (!out.failed) {
        unread = forwardBody(&out, body);
    }
    flushOutgoing(&out); // the request's end, when the body did not send it
    if (out.outputGone) {
        // Nobody takes the answer: closing at once makes the application server's next write
        // fail, so that it can stop.
        platformCloseSocket(socket);
        return SEND_OUTPUT_GONE;
    }
    const bool complete = !out.failed && unread == 0;
    // The application server must see the end of the request even when part of it is
    // missing, or it would wait for the rest as long as the adapter waits for its answer.
    platformShutdownSend(socket);
    if (!complete) {
        discardInput(unread);
        return SEND_INCOMPLETE;
    }
    return SEND_COMPLETE;
}

RelayOutcome relayResponse(SocketHandle socket, AnswerProgress* answer) {
    bool written = platformFinishOutput() &&
                   (answer->from >= answer->to ||
                    platformWriteOutput(answerSlice + answer->from, answer->to - answer->from));
    while (written) {
        const std::int64_t received = platformReceive(socket, answerSlice, kTransferSlice);
        if (received <= 0) {
            if (received < 0) {
                noteBroken(answer);
            }
            return answer->broken != 0 ? RELAY_BROKEN : RELAY_WHOLE;
        }
        answer->received += received;
        watchAnswer(&answer->framing, answerSlice, static_cast<std::size_t>(received));
        written = platformWriteOutput(answerSlice, static_cast<std::size_t>(received));
    }
    // Nobody reads the answer any more: closing at once, with the rest unread, makes the
    // application server's next write fail, so that it can stop.
    platformCloseSocket(socket);
    return RELAY_OUTPUT_GONE;
}

} // namespace vorlan
