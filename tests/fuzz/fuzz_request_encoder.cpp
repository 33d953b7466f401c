// The request encoder over arbitrary environments, checked against the marshal layout.
// Input: four bytes of time stamp, one byte that picks an allocation to fail (0: none), then
// NAME=value entries separated by newlines.
#include "allocation.h"
#include "byte_buffer.h"
#include "request.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Countdown to the allocation that is refused; 0 or below refuses none.
int allocationsLeft = 0;

// With allocationsLeft = 3, two calls pass, the third brings the count to 0 and is refused, and
// later calls pass again.
bool failPickedAllocation() {
    return allocationsLeft <= 0 || --allocationsLeft > 0;
}

// Traps instead of using assert, so a broken check stops the fuzzer as a crash whatever the
// build's NDEBUG setting.
#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

// Reads the wire bytes back the way a marshal decoder would.
struct Reader {
    // bytes is the view and at is the read position; each read traps before it would step past the
    // end.
    std::string_view bytes;
    std::size_t at = 0;

    std::uint8_t code() {
        REQUIRE(at < bytes.size());
        return static_cast<std::uint8_t>(bytes[at++]);
    }
    // Rebuilds the value least significant byte first, the order the buffer writes.
    std::int32_t int32() {
        REQUIRE(at + 4 <= bytes.size());
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at++])) << (8 * i);
        }
        return static_cast<std::int32_t>(value);
    }
    // Reads 's', a 32-bit length, then that many bytes; a negative length or one that runs past
    // the end traps.
    std::string_view string() {
        REQUIRE(code() == 's');
        const std::int32_t length = int32();
        REQUIRE(length >= 0 && at + static_cast<std::size_t>(length) <= bytes.size());
        const std::string_view text = bytes.substr(at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        return text;
    }
};

void checkMessage(const vorlan::RequestMessage* message, std::int32_t time,
                  const std::vector<std::string>& entries) {
    const std::string_view header(reinterpret_cast<const char*>(message->header->begin),
                                  vorlan::bufferUsed(message->header));
    const std::string_view dictionary(reinterpret_cast<const char*>(message->dictionary->begin),
                                      vorlan::bufferUsed(message->dictionary));
    Reader head{header};
    REQUIRE(header.size() == 5 && head.code() == 'i');
    // The header is exactly five bytes: the 'i' code and the dictionary's length.
    REQUIRE(head.int32() == static_cast<std::int32_t>(dictionary.size()));

    Reader body{dictionary};
    REQUIRE(body.code() == '{');
    REQUIRE(body.string() == "format" && body.string() == "CGI");
    REQUIRE(body.string() == "time" && body.code() == 'i' && body.int32() == time);
    REQUIRE(body.string() == "environ" && body.code() == '{');
    // Entries must come back in input order; an entry with no '=' has its whole text as the name
    // and an empty value.
    for (const std::string& entry : entries) {
        const std::size_t split = entry.find('=');
        REQUIRE(body.string() == std::string_view(entry).substr(0, split));
        REQUIRE(body.string() == (split == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(entry).substr(split + 1)));
    }
    // Two closing bytes, the environment's and then the outer dictionary's, and nothing may follow
    // them.
    REQUIRE(body.code() == '0' && body.code() == '0' && body.at == dictionary.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Shorter inputs cannot hold the time and the failure byte; returning -1 keeps libFuzzer from
    // adding them to the corpus.
    if (size < 5) {
        return -1;
    }
    std::int32_t time = 0;
    // Assembled in unsigned arithmetic, least significant byte first, then stored as the signed
    // time.
    for (int i = 0; i < 4; ++i) {
        time = static_cast<std::int32_t>(static_cast<std::uint32_t>(time) |
                                         static_cast<std::uint32_t>(data[i]) << (8 * i));
    }
    const int failAt = data[4];
    std::vector<std::string> entries;
    std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
    while (!rest.empty()) {
        // find gives npos when no newline is left, and min turns that into the length of the rest.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        // The environment holds terminated texts: an entry ends at its first NUL.
        entries.emplace_back(std::string(rest.substr(0, end)).c_str());
        // Skips the newline as well; min stops at the end when the last entry had no newline.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // Pointers into entries, which is not resized afterwards, so they stay valid through the
    // capture.
    std::vector<char*> environment;
    for (std::string& entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);

    allocationsLeft = failAt;
    vorlan::allocationGate = failAt > 0 ? failPickedAllocation : nullptr;
    vorlan::EnvItem** items = vorlan::envItemsCapture(environment.data());
    vorlan::RequestMessage* message =
        items != nullptr ? vorlan::requestBuildAt(items, time) : nullptr;
    // allocationsLeft reaches 0 only when the picked allocation was asked for and refused; when
    // capture and build make fewer allocations than failAt, the run counts as normal.
    const bool allocationFailed = failAt > 0 && allocationsLeft <= 0;
    // Cleared before the release and the checks, so only capture and build run under the gate.
    vorlan::allocationGate = nullptr;
    if (items != nullptr) {
        vorlan::envItemsRelease(items);
    }
    // A normal run must give a message the reader accepts; a failed run may give no message or one
    // with neither buffer.
    if (!allocationFailed) {
        REQUIRE(message != nullptr && message->header != nullptr);
        checkMessage(message, time, entries);
    } else if (message != nullptr) {
        REQUIRE(message->header == nullptr && message->dictionary == nullptr);
    }
    if (message != nullptr) {
        vorlan::requestRelease(message);
    }
    return 0;
}
