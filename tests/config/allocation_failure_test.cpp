// Every allocation of a parse, made to fail in turn: the parse fails cleanly (-1, with the
// memory diagnostic on standard error or PSTAT_NO_MEMORY reported), never crashes, and leaves
// only values that the caller can find and release (the sanitizer build checks for leaks).
#include "config_parser.h"
#include "config_reader.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vorlan;
using vorlan_test::freeList;
using vorlan_test::joinedReports;
using vorlan_test::recordedReports;

namespace {

// -1 lets every allocation through. A positive n makes the n-th allocation the first one refused:
// with n = 3, the first two pass and the third fails.
int allocationsLeft = -1;
int allocationsSeen = 0;

bool failNthAllocation() {
    ++allocationsSeen;
    return allocationsLeft < 0 || --allocationsLeft > 0;
}

// One destination per type, all starting empty.
struct Destinations {
    std::int32_t flag = 0;
    char* text = nullptr;
    std::int32_t number = 0;
    std::uint32_t count = 0;
    StringListNode* names = nullptr;
    float ratio = 0;
    double weight = 0;
};

// Destinations for the sectioned parse: one array per type, one slot per section, which the parse
// allocates. A null array means it was never made.
struct Sections {
    std::int32_t* flag = nullptr;
    char** text = nullptr;
    std::int32_t* number = nullptr;
    std::uint32_t* count = nullptr;
    StringListNode** names = nullptr;
    float* ratio = nullptr;
    double* weight = nullptr;
};

// Points one row of each type at the storage, and ends with a PTYPE_END row. The same layout
// serves both parse modes.
template <typename Storage> struct TableOf {
    ParameterEntry rows[8];
    explicit TableOf(Storage& s)
        : rows{{"Flag", PTYPE_BOOL, &s.flag},          {"Text", PTYPE_STRING, &s.text},
               {"Number", PTYPE_INT, &s.number},       {"Count", PTYPE_ULONG, &s.count},
               {"Names", PTYPE_STRING_LIST, &s.names}, {"Ratio", PTYPE_FLOAT, &s.ratio},
               {"Weight", PTYPE_DOUBLE, &s.weight},    {nullptr, PTYPE_END, nullptr}} {}
};

const std::string kLongValue(300, 'L'); // needs three chunks, so the line grows twice

// Covers every type, a comment after a quoted value, and a list given first on one line and then
// as a block.
const std::string kSimpleFile = "Flag = yes\n"
                                "Names = \"quoted one\" # comment\n"
                                "Text = " +
                                kLongValue +
                                "\n"
                                "Number = -12\nCount = 7\n"
                                "Names = {\n  two\n  'three'\n}\n"
                                "Ratio = 1.5\nWeight = 2.25\n";

// Three sections, one of them quoted and padded by spaces, and one followed by a comment.
const std::string kSectionedFile = "[first]\nText = a\nNames = {\n x\n y\n}\n"
                                   "[ 'second' ]\nFlag = no\nText = " +
                                   kLongValue +
                                   "\n"
                                   "[third] # last\nNames = z\nNumber = 3\n";

class AllocationFailure : public vorlan_test::ParserTest {
  protected:
    void TearDown() override {
        // Clears the gate even when a test stops midway, so that later tests allocate normally.
        parserAllocationGate = nullptr;
        ParserTest::TearDown();
    }

    // Parses with the n-th allocation failing. True when no allocation failed.
    bool parseFailingAt(int n, const std::string& path, const ParameterEntry* table, ParseMode mode,
                        std::int32_t* result) {
        // Drops earlier reports, so that only this parse's reports are searched.
        recordedReports().clear();
        allocationsLeft = n;
        allocationsSeen = 0;
        parserAllocationGate = failNthAllocation;
        ::testing::internal::CaptureStderr();
        *result = parseConfigFile(path.c_str(), table, mode);
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        parserAllocationGate = nullptr;
        // Fewer than n allocations means the n-th never happened and the parse ran to the end.
        if (allocationsSeen < n) {
            return true;
        }
        EXPECT_EQ(*result, -1) << "allocation " << n;
        // Either outcome counts as a clean failure: the memory diagnostic on standard error, or a
        // recorded report containing "8@".
        const bool diagnosed = diagnostics == "unknown(0): \nCannot allocate memory.\n";
        const bool reported = joinedReports().find("8@") != std::string::npos;
        EXPECT_TRUE(diagnosed || reported)
            << "allocation " << n << ": " << diagnostics << " / " << joinedReports();
        return false;
    }
};

TEST_F(AllocationFailure, SimpleFileFailsCleanlyAtEveryAllocation) {
    const std::string path = writeFile(kSimpleFile);
    int failures = 0;
    // n rises until a parse completes. Each failed run must still leave the destinations
    // releasable, and more than 15 failure points are expected.
    for (int n = 1;; ++n) {
        Destinations d;
        TableOf<Destinations> table(d);
        std::int32_t result = 0;
        const bool complete = parseFailingAt(n, path, table.rows, PMODE_SIMPLE, &result);
        if (complete) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(d.text), kLongValue);
            EXPECT_EQ(vorlan_test::listText(d.names), "[quoted one,two,three]");
            EXPECT_EQ(d.weight, 2.25);
        }
        // Freed after every run, complete or not, so that a partial parse shows up in the leak
        // check.
        std::free(d.text);
        freeList(d.names);
        if (complete) {
            break;
        }
        ++failures;
    }
    EXPECT_GT(failures, 15);
}

void releaseSections(Sections& s) {
    // Walks the sections the parse recorded. The name slots are reset to null so that the next run
    // starts without stale pointers.
    for (std::int32_t i = 0; i < parsedSectionNameCount; ++i) {
        if (s.text != nullptr) {
            std::free(s.text[i]);
        }
        if (s.names != nullptr) {
            freeList(s.names[i]);
        }
        std::free(parsedSectionNames[i]);
        parsedSectionNames[i] = nullptr;
    }
    std::free(s.flag);
    std::free(s.text);
    std::free(s.number);
    std::free(s.count);
    std::free(s.names);
    std::free(s.ratio);
    std::free(s.weight);
}

TEST_F(AllocationFailure, SectionedFileFailsCleanlyAtEveryAllocation) {
    const std::string path = writeFile(kSectionedFile);
    int failures = 0;
    for (int n = 1;; ++n) {
        Sections s;
        TableOf<Sections> table(s);
        std::int32_t result = 0;
        const bool complete = parseFailingAt(n, path, table.rows, PMODE_SECTIONED, &result);
        if (complete) {
            EXPECT_EQ(result, 3);
            EXPECT_EQ(parsedSectionNameCount, 3);
            EXPECT_STREQ(parsedSectionNames[1], "second");
            EXPECT_EQ(std::string(s.text[1]), kLongValue);
            EXPECT_EQ(vorlan_test::listText(s.names[0]), "[x,y]");
            EXPECT_EQ(s.flag[1], 0);
            EXPECT_EQ(s.flag[2], -1);
        }
        releaseSections(s);
        if (complete) {
            break;
        }
        ++failures;
    }
    EXPECT_GT(failures, 15);
    // The names array outlives each run, so it is freed only once, after the loop.
    std::free(parsedSectionNames);
    parsedSectionNames = nullptr;
    parsedSectionNameCount = 0;
}

} // namespace
