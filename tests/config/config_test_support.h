// Shared helpers of the parser tests: a recording reporter and files written byte for byte.
#ifndef VORLAN_CONFIG_TEST_SUPPORT_H
#define VORLAN_CONFIG_TEST_SUPPORT_H

#include "config_parser.h"
#include "string_list_release.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vorlan_test {

// Every report as "status@line:text" ("<none>" for no text), joined by " | ".
inline std::vector<std::string>& recordedReports() {
    static std::vector<std::string> reports;
    return reports;
}

inline void recordReport(vorlan::ParseStatus status, const char*, std::int32_t line,
                         const char* text) {
    recordedReports().push_back(std::to_string(status) + "@" + std::to_string(line) + ":" +
                                (text != nullptr ? text : "<none>"));
}

inline std::string joinedReports() {
    std::string joined;
    for (const std::string& report : recordedReports()) {
        joined += (joined.empty() ? "" : " | ") + report;
    }
    return joined;
}

inline std::string listText(const vorlan::StringListNode* node) {
    std::string text = "[";
    for (; node != nullptr; node = node->next) {
        text += node->text + std::string(node->next != nullptr ? "," : "");
    }
    return text + "]";
}

// Installs the recording reporter for each test and writes test files into a scratch directory.
class ParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recordedReports().clear();
        vorlan::parseErrorReporter = recordReport;
    }
    void TearDown() override { vorlan::parseErrorReporter = vorlan::defaultErrorReporter; }

    // Binary mode, so CR LF and missing line ends reach the parser as written.
    std::string writeFile(const std::string& text, const std::string& name = "test.cfg") {
        // Named after the running test: ctest runs tests in parallel processes.
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string path = ::testing::TempDir() + "vorlan_config_" + test->test_suite_name() +
                                 "_" + test->name() + "_" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        return path;
    }
};

} // namespace vorlan_test

#endif
