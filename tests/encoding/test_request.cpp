/*
 * Tests check the request message built from a captured environment. The header is five bytes: the
 * 'i' code and the dictionary's length. The dictionary opens with a fixed part (kPrefix, the time,
 * kEnvironKey), followed by the environment dictionary and one closing byte. Environment owns
 * NAME=value texts, captures them into items and releases them; Built builds a message from those
 * items and releases it, so both must outlive a test's checks. Allocation tests install a hook in
 * the global allocationGate to refuse or count allocations, and reset it afterwards.
 */
#include "allocation.h"
#include "buffer_bytes.h"
#include "request.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace vorlan;

namespace {

// 30 bytes, everything before the time stamp; the time's four bytes follow at offset 30.
const std::string kPrefix("{s\x06\0\0\0formats\x03\0\0\0CGIs\x04\0\0\0timei", 30);
const std::string kEnvironKey("s\x07\0\0\0environ", 12);

// Least significant byte first, matching the buffer's int writes.
std::string le32(std::uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xff);
    }
    return bytes;
}

// The expected form of a marshalled string: 's', its length as le32, then its bytes.
std::string marshalString(const std::string& text) {
    return "s" + le32(static_cast<std::uint32_t>(text.size())) + text;
}

// Items from NAME=value texts, released with the fixture.
struct Environment {
    // texts owns the characters and entries points into them; neither vector changes after
    // capture, so the pointers stay valid.
    std::vector<std::string> texts;
    std::vector<char*> entries;
    EnvItem** items = nullptr;

    explicit Environment(std::vector<std::string> given) : texts(std::move(given)) {
        for (std::string& text : texts) {
            entries.push_back(text.data());
        }
        // Null-terminated, like the process environment array.
        entries.push_back(nullptr);
        items = envItemsCapture(entries.data());
    }
    ~Environment() { envItemsRelease(items); }
};

struct Built {
    RequestMessage* message;
    explicit Built(EnvItem* const* items, std::int32_t time = 0x01020304)
        : message(requestBuildAt(items, time)) {}
    ~Built() { requestRelease(message); }
    std::string header() const { return usedBytes(message->header); }
    std::string dictionary() const { return usedBytes(message->dictionary); }
    std::string environSection() const {
        const std::string all = dictionary();
        // 30 + 4 + 12 = 46 bytes precede the environment section, and the dictionary's last byte
        // closes the outer dictionary, hence size - 47.
        return all.substr(46, all.size() - 47);
    }
};

TEST(RequestBuild, EmptyEnvironmentGivesTheFiftyFourByteMessage) {
    Environment env({});
    Built built(env.items, 0x04030201);
    // An empty environment gives "{00" after the 46-byte prefix, a 49-byte dictionary; with the
    // 5-byte header that makes 54 bytes.
    EXPECT_EQ(built.header(), std::string("i\x31\0\0\0", 5));
    EXPECT_EQ(built.dictionary(), kPrefix + "\x01\x02\x03\x04" + kEnvironKey + "{00");
}

TEST(RequestBuild, SingleEntry) {
    Environment env({"A=1"});
    Built built(env.items);
    EXPECT_EQ(built.environSection(), std::string("{s\x01\0\0\0As\x01\0\0\0"
                                                  "10",
                                                  14));
    // 46 + 14 + 1 = 61 bytes of dictionary, the length the header carries.
    EXPECT_EQ(built.header(), std::string("i\x3d\0\0\0", 5));
}

TEST(RequestBuild, EntriesSplitAtTheFirstEqualsSign) {
    // A text with no '=' becomes a name with an empty value, a leading '=' gives an empty name,
    // only the first '=' splits, and a repeated name is kept as a second entry, in order.
    Environment env({"K=v=w", "B", "=x=y", "EMPTY=", "K=again"});
    Built built(env.items);
    EXPECT_EQ(built.environSection(), "{" + marshalString("K") + marshalString("v=w") +
                                          marshalString("B") + marshalString("") +
                                          marshalString("") + marshalString("x=y") +
                                          marshalString("EMPTY") + marshalString("") +
                                          marshalString("K") + marshalString("again") + "0");
}

TEST(RequestBuild, BytesPassWithoutConversion) {
    const std::string odd = "\xc3\xa9\x01\x7f\xff";
    Environment env({"N" + odd + "=" + odd});
    Built built(env.items);
    EXPECT_EQ(built.environSection(), "{" + marshalString("N" + odd) + marshalString(odd) + "0");
}

TEST(RequestBuild, AbsentValueIsWrittenAsNone) {
    char name[] = "GONE";
    // An item with a null value is written with the 'N' code instead of a string.
    EnvItem item{name, nullptr};
    EnvItem* items[] = {&item, nullptr};
    Built built(items);
    EXPECT_EQ(built.environSection(), "{" + marshalString("GONE") + "N0");
}

TEST(RequestBuild, TimeIsTheLowThirtyTwoBitsReadAsSigned) {
    EXPECT_EQ(requestTimeStamp(2147483647), 2147483647);
    // 2147483648 is 2^31, whose low 32 bits read as signed give INT32_MIN; for 2^32 + 5 only the 5
    // survives.
    EXPECT_EQ(requestTimeStamp(2147483648LL), INT32_MIN);
    EXPECT_EQ(requestTimeStamp(4294967296LL + 5), 5);
    Environment env({});
    Built built(env.items, requestTimeStamp(2147483648LL));
    EXPECT_EQ(built.dictionary().substr(30, 4), std::string("\0\0\0\x80", 4));
}

struct BoundaryCase {
    std::size_t environSize;
    std::size_t dictionaryCapacity;
};

void PrintTo(const BoundaryCase& c, std::ostream* out) {
    *out << c.environSize << " bytes";
}

class DictionaryBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// One entry N=value whose length makes the environment dictionary exactly the given size.
TEST_P(DictionaryBoundary, CapacityAndLengthFollowTheGrowthRules) {
    const BoundaryCase& c = GetParam();
    // The environment dictionary is '{', "N" as 5+1 bytes, the value as 5+length, and '0': 13 +
    // length in all, so length = size - 13.
    const std::size_t valueLength = c.environSize - 2 - 10 - 1;
    Environment env({"N=" + std::string(valueLength, 'v')});
    Built built(env.items);
    // The 46-byte prefix, the environment section and the outer closing byte.
    const std::size_t length = 47 + c.environSize;
    EXPECT_EQ(built.dictionary().size(), length);
    EXPECT_EQ(bufferCapacity(built.message->dictionary), c.dictionaryCapacity);
    EXPECT_EQ(built.header(), "i" + le32(static_cast<std::uint32_t>(length)));
    EXPECT_EQ(built.environSection(),
              "{" + marshalString("N") + marshalString(std::string(valueLength, 'v')) + "0");
}

// Traced: 4049 gives a 4096-byte dictionary that still fits. 4050 gives 4097, and that one extra
// byte costs a whole step (8192). 4051 and 5000 give 4098 and 5047, and their capacities equal
// their lengths.
INSTANTIATE_TEST_SUITE_P(FirstStep, DictionaryBoundary,
                         ::testing::Values(BoundaryCase{4049, 4096}, BoundaryCase{4050, 8192},
                                           BoundaryCase{4051, 4098}, BoundaryCase{5000, 5047}));

TEST(RequestBuild, FiveThousandByteEnvironmentGivesTheDocumentedHeader) {
    Environment env({"N=" + std::string(5000 - 13, 'v')});
    Built built(env.items);
    // 5000 - 13 is the value length that makes the environment section 5000 bytes, so the header
    // carries 5047.
    EXPECT_EQ(built.header(), std::string("i\xb7\x13\0\0", 5));
}

TEST(EnvItems, ReleaseOfAnEmptyCaptureReturnsOne) {
    char* none[] = {nullptr};
    EnvItem** items = envItemsCapture(none);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items[0], nullptr);
    // Even an empty capture yields a non-null array whose first slot is the terminator.
    EXPECT_EQ(envItemsRelease(items), 1);
}

// Fails the n-th allocation from now on (1-based); counts all allocations.
int allocationsLeft = -1;
int allocationsSeen = 0;
// With allocationsLeft = n, the first n - 1 calls pass and the n-th decrements the count to 0 and
// is refused; a negative value lets every call pass.
bool gate() {
    ++allocationsSeen;
    return allocationsLeft < 0 || --allocationsLeft > 0;
}

// Every allocation of capture and assembly, made to fail in turn, gives a clean failure:
// no partial message, nothing to send, nothing left allocated (the leak checker sees that).
TEST(EncoderUnderMemoryPressure, EachFailedAllocationYieldsNoMessage) {
    std::vector<std::string> texts = {"A=1", "LONG=" + std::string(9000, 'x'), "B"};
    std::vector<char*> entries;
    for (std::string& text : texts) {
        entries.push_back(text.data());
    }
    entries.push_back(nullptr);
    allocationGate = gate;
    int failures = 0;
    // n climbs until a run sees fewer than n allocations, which means each allocation point has
    // been refused once and the full run now succeeds.
    for (int n = 1;; ++n) {
        allocationsLeft = n;
        allocationsSeen = 0;
        EnvItem** items = envItemsCapture(entries.data());
        // Building is skipped when the capture itself failed.
        RequestMessage* message = items != nullptr ? requestBuildAt(items, 7) : nullptr;
        // The gate was reached at least n times only if the n-th allocation was attempted and
        // refused.
        const bool failedHere = allocationsSeen >= n;
        if (items != nullptr) {
            // Items are released before the message is checked, so the message must not depend on
            // them.
            envItemsRelease(items);
        }
        if (!failedHere) {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(bufferUsed(message->dictionary),
                      47u + 2 + (10 + 2) + (10 + 4 + 9000) + (10 + 1));
            requestRelease(message);
            break;
        }
        ++failures;
        // A message returned despite a refused allocation must hold neither buffer; it is released
        // with nothing sent.
        if (message != nullptr) {
            EXPECT_EQ(message->header, nullptr);
            EXPECT_EQ(message->dictionary, nullptr);
            requestRelease(message);
        }
    }
    // Reset so later tests allocate without the gate.
    allocationGate = nullptr;
    // Confirms the loop really walked through many allocation points.
    EXPECT_GT(failures, 10);
}

} // namespace

namespace {

int allocationsCounted = 0;
// Counts without refusing anything, so the build runs in full.
bool countAllocation() {
    ++allocationsCounted;
    return true;
}

// The adapter pays for every allocation and every copy once per request: a large environment
// takes one block per entry and grows the dictionary once, never once per 4096 bytes (which
// would copy what was written so far each time), and still comes out byte for byte.
TEST(RequestBuild, LargeEnvironmentTakesOneBlockPerEntryAndGrowsTheDictionaryOnce) {
    std::vector<std::string> texts;
    std::string expected = "{";
    for (int n = 0; n < 2000; ++n) {
        const std::string name = "HTTP_X_" + std::to_string(n);
        const std::string value = std::string(static_cast<std::size_t>(n % 97), 'v') + "=x";
        // n % 500 == 7 holds for 7, 507, 1007 and 1507, so those four entries have no '=' and are
        // expected with an empty value; every other value contains "=x", which stays part of the
        // value.
        texts.push_back(n % 500 == 7 ? name : name + "=" + value);
        expected += marshalString(name) + marshalString(n % 500 == 7 ? "" : value);
    }
    expected += "0";
    allocationsCounted = 0;
    allocationGate = countAllocation;
    Environment env(texts);
    const int captureAllocations = allocationsCounted;
    allocationsCounted = 0;
    Built built(env.items);
    const int buildAllocations = allocationsCounted;
    allocationGate = nullptr;
    ASSERT_NE(built.message->dictionary, nullptr);
    EXPECT_EQ(built.environSection(), expected);
    // One allocation per entry, plus one for the items array.
    EXPECT_EQ(captureAllocations, 2000 + 1);
    // The record, three buffers of two blocks each (the environment's made to the size of its
    // content) and one growth of the dictionary.
    EXPECT_EQ(buildAllocations, 1 + 3 * 2 + 1);
}

} // namespace
