// Heap exhaustion while a line is read: the parse must fail, at top level and inside a block.
// Each case runs in a child process whose address space is limited below what the line needs.
#include "config_parser.h"
#include "config_test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vorlan;

namespace {

constexpr std::size_t hugeLineLength = 64u << 20; // 64 MiB
constexpr std::size_t headroom = 24u << 20;       // for the child's own allocations

std::size_t currentAddressSpace() {
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    return pages * 4096u;
}

// Limits the address space, parses, prints the result and the reports for the caller to check,
// and exits 0 only if the parse failed.
[[noreturn]] void parseUnderLimit(const std::string& path) {
    std::int32_t port = 0;
    StringListNode* names = nullptr;
    const ParameterEntry table[] = {{"Port", PTYPE_INT, &port},
                                    {"Names", PTYPE_STRING_LIST, &names},
                                    {nullptr, PTYPE_END, nullptr}};
    const rlimit limit{currentAddressSpace() + headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    const std::int32_t result = parseConfigFile(path.c_str(), table, PMODE_SIMPLE);
    std::string reports = vorlan_test::joinedReports();
    std::fprintf(stderr, "result %d reports [%s] port %d\n", static_cast<int>(result),
                 reports.c_str(), static_cast<int>(port));
    std::exit(result == -1 ? 0 : 1);
}

class MemoryExhaustion : public vorlan_test::ParserTest {
  protected:
    std::string writeHugeFile(const std::string& before) {
        return writeFile(before + "Names = " + std::string(hugeLineLength, 'n') + "\n", "huge.cfg");
    }
};

TEST_F(MemoryExhaustion, FailsTheParseAtTopLevel) {
    const std::string path = writeHugeFile("Port = 1\n");
    EXPECT_EXIT(parseUnderLimit(path), ::testing::ExitedWithCode(0),
                "unknown\\(0\\): \nCannot allocate memory\\.\nresult -1 reports \\[12@1:<none>\\] "
                "port 1");
}

TEST_F(MemoryExhaustion, FailsTheParseInsideABlock) {
    const std::string path = writeHugeFile("Names = {\n");
    EXPECT_EXIT(parseUnderLimit(path), ::testing::ExitedWithCode(0),
                "Cannot allocate memory\\.\nresult -1 reports \\[11@1:<none> \\| 12@1:Names = "
                "\\{\\]");
}

} // namespace
