// Simple files: setting lines, tokens, list blocks, line reading and what gets reported.
#include "config_parser.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vorlan;
using vorlan_test::freeList;
using vorlan_test::joinedReports;
using vorlan_test::listText;

namespace {

// The array is static, so every call returns the same pointer; release() compares against it to
// tell the default apart from a text the parser stored.
char* defaultHost() {
    static char text[] = "localhost";
    return text;
}

// The variables one test file may set, with defaults; Host starts at a text that is not ours to
// release.
struct Settings {
    char* host = defaultHost();
    std::int32_t port = 8086;
    std::uint32_t count = 7;
    std::int32_t verbose = 0;
    double scale = 2.0;
    StringListNode* names = nullptr;

    // "Name=value" for every variable that differs from its default, blank-separated.
    std::string changes() const {
        // A fresh default-built Settings supplies each field's default, so the defaults are
        // written only once, in the member initialisers.
        const Settings defaults;
        std::string text;
        // Puts a blank before every item but the first, e.g. "Port=80 Count=5".
        auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
        if (std::string(host) != defaults.host)
            add("Host=" + std::string(host));
        if (port != defaults.port)
            add("Port=" + std::to_string(port));
        if (count != defaults.count)
            add("Count=" + std::to_string(count));
        if (verbose != defaults.verbose)
            add("Verbose=" + std::to_string(verbose));
        // std::to_string prints six decimals, so Scale 1.5 shows as "Scale=1.500000" in the cases.
        if (scale != defaults.scale)
            add("Scale=" + std::to_string(scale));
        // Any stored list counts as a change; an empty block leaves the pointer null, which is why
        // "Names = {\n}" expects no change.
        if (names != nullptr)
            add("Names=" + listText(names));
        return text;
    }
    // Host is freed only when it no longer points at the static default, so a parsed text goes
    // back through std::free and the default never does; freeList accepts a null list.
    void release() {
        if (host != defaultHost())
            std::free(host);
        freeList(names);
    }
};

// One parse case: the file text, the expected return (0 or -1), the expected reports and the
// variables expected to differ from their defaults.
struct FileCase {
    const char* text;
    std::int32_t result;
    const char* reports; // status@line:text, " | " between reports
    const char* changes; // Settings::changes() afterwards
};

// The table pins these rules. Names match in any case, and a later line overwrites an earlier one.
// A CR counts only before an LF. Parsing stops at the first bad line but keeps what earlier lines
// set. Each item of a block is stored into a scalar in turn, so the last one wins. An empty block
// never looks its name up. A bad block item is followed by a second report with status 12 that
// carries the block's opening line.
const FileCase simpleCases[] = {
    // Lines that set nothing.
    {"", 0, "", ""},
    {"# only comments\n\n \t \n   # indented\n", 0, "", ""},
    // Setting lines in every spacing.
    {"Port=80\n", 0, "", "Port=80"},
    {"Port = 80\n", 0, "", "Port=80"},
    {"\tPort\t=\t80\t\n", 0, "", "Port=80"},
    {"   Port = 80 # note\n", 0, "", "Port=80"},
    {"Port = 80# note\n", 0, "", "Port=80"},
    {"Port = 80", 0, "", "Port=80"},
    {"Port = 80\r\nCount = 5\r\n# c\r\nVerbose = y", 0, "", "Port=80 Count=5 Verbose=1"},
    {"port = 1\nPORT = 2\n", 0, "", "Port=2"},
    {"Scale = 1.5\n", 0, "", "Scale=1.500000"},
    {"Host = a\r", 0, "", "Host=a\r"}, // only a CR before an LF ends a line
    // Token kinds and quotes.
    {"Host = \"a b # = c\"\n", 0, "", "Host=a b # = c"},
    {"Host = 'say \"hi\"' # quoted\n", 0, "", "Host=say \"hi\""},
    {"'Port' = 3\n\"Count\"= 4\n", 0, "", "Port=3 Count=4"},
    {"Host = a\"b'\n", 0, "", "Host=a\"b'"},
    {"Host = a=b]\n", 0, "", "Host=a=b]"},
    {"Host = \"{\"\n", 0, "", "Host={"},
    {"Host =\n", 0, "", "Host="},
    {"Host = ''\n", 0, "", "Host="},
    {"Port = # none\n", 0, "", "Port=0"},
    {"Host = \"a\"b\n", -1, "3@1:Host = \"a\"b", ""},
    {"Host = \"a\n", -1, "3@1:Host = \"a", ""},
    {"Host = 'a\n", -1, "3@1:Host = 'a", ""},
    {"'Host = a\n", -1, "3@1:'Host = a", ""},
    {"\"Po rt\" = 1\n", -1, "4@1:\"Po rt\" = 1", ""},
    {"= 5\n", -1, "4@1:= 5", ""},
    // Malformed lines; the report shows the whole line, leading blanks included.
    {"Port\n", -1, "3@1:Port", ""},
    {"Port 80\n", -1, "3@1:Port 80", ""},
    {"  Port = 80 90\n", -1, "3@1:  Port = 80 90", ""},
    {"}\n", -1, "3@1:}", ""},
    {"Port {\n}\n", -1, "3@1:Port {", ""},
    {"Count = 1\n\n# c\nPort = 80x\nCount = 2\n", -1, "6@4:Port = 80x", "Count=1"},
    {"Nope = 1\n", -1, "4@1:Nope = 1", ""},
    {"Port = 2147483648\n", -1, "7@1:Port = 2147483648", ""},
    {"Verbose = maybe\n", -1, "9@1:Verbose = maybe", ""},
    {"Port = 1\nPort = x\n", -1, "6@2:Port = x", "Port=1"}, // no rollback
    // List blocks.
    {"Names = {\n a\n # comment\n\n \"b c\" # x\n\t'#'\n}\n", 0, "", "Names=[a,b c,#]"},
    {"Names = {\n}\n", 0, "", ""},
    {"Nope = {\n}\n", 0, "", ""}, // the name is looked up with the first value
    {"Names = { # open\n a\n} # done\nPort = 1\n", 0, "", "Port=1 Names=[a]"},
    {"Names = {\n {\n [x]\n =\n}\n", 0, "", "Names=[{,[x],=]"},
    {"Port = {\n 1\n 2\n}\n", 0, "", "Port=2"},
    {"Names = { a\n}\n", -1, "3@1:Names = { a", ""},
    {"Names = {}\n", -1, "3@1:Names = {}", ""},
    {"Names = {\n a\n\n", -1, "11@3:<none> | 12@3:Names = {", "Names=[a]"},
    {"Names = {\n a\n} x\n", -1, "3@3:} x | 12@3:Names = {", "Names=[a]"},
    {"Names = {\n a b\n}\n", -1, "3@2: a b | 12@2:Names = {", ""},
    {"Names = {\n 'a\n}\n", -1, "3@2: 'a | 12@2:Names = {", ""},
    {"Port = {\n 1\n x\n}\n", -1, "6@3: x | 12@3:Port = {", "Port=1"},
    {"  Nope = {\n 1\n}\n", -1, "4@1:Nope = { | 12@2:  Nope = {", ""},
    {"Verbose = {\n yes\n \n maybe\n}\n", -1, "9@4: maybe | 12@4:Verbose = {", "Verbose=1"},
};

class SimpleFile : public vorlan_test::ParserTest {};

TEST_F(SimpleFile, ParsesEachCaseAsDescribed) {
    for (const FileCase& c : simpleCases) {
        // The recorded reports persist across loop iterations, so each case starts from an empty
        // record.
        vorlan_test::recordedReports().clear();
        Settings settings;
        // The null-named PTYPE_END row ends the table; every other row points straight into this
        // case's Settings.
        const ParameterEntry table[] = {{"Host", PTYPE_STRING, &settings.host},
                                        {"Port", PTYPE_INT, &settings.port},
                                        {"Count", PTYPE_UINT, &settings.count},
                                        {"Verbose", PTYPE_BOOL, &settings.verbose},
                                        {"Scale", PTYPE_DOUBLE, &settings.scale},
                                        {"Names", PTYPE_STRING_LIST, &settings.names},
                                        {nullptr, PTYPE_END, nullptr}};
        const std::string path = writeFile(c.text);
        // Streaming c.text names the failing case, since this one test runs them all.
        EXPECT_EQ(parseConfigFile(path.c_str(), table, PMODE_SIMPLE), c.result) << c.text;
        EXPECT_EQ(joinedReports(), c.reports) << c.text;
        EXPECT_EQ(settings.changes(), c.changes) << c.text;
        // Runs after the checks, so each case frees what its parse stored before the next Settings
        // is made.
        settings.release();
    }
}

TEST_F(SimpleFile, ReadsLinesOfAnyLengthAndEitherEnding) {
    // Every length is tried with both endings, and the Port line after it checks that reading
    // resumes at the right place after a long line.
    for (const std::size_t length : {1u, 119u, 120u, 121u, 122u, 246u, 247u, 1000u, 5000u}) {
        for (const char* ending : {"\n", "\r\n"}) {
            // "Host = " is 7 characters: lines of 8, 126, 127, 128, 253, 254, 1007 and 5007
            // characters put the CR and the LF on either side of the 127-character chunks.
            const std::string value(length, 'v');
            char* host = nullptr;
            std::int32_t port = 0;
            const ParameterEntry table[] = {{"Host", PTYPE_STRING, &host},
                                            {"Port", PTYPE_INT, &port},
                                            {nullptr, PTYPE_END, nullptr}};
            const std::string path = writeFile("Host = " + value + ending + "Port = 5" + ending);
            EXPECT_EQ(parseConfigFile(path.c_str(), table, PMODE_SIMPLE), 0);
            // ASSERT rather than EXPECT stops the test before a null text would be read.
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(std::string(host), value) << length;
            EXPECT_EQ(port, 5) << length;
            // The stored text is heap memory that the caller frees, as Settings::release does.
            std::free(host);
        }
    }
}

// C text ends at a NUL byte, so a line's text does too; the line still ends at its own LF and
// the lines after it are read as they stand.
TEST_F(SimpleFile, NulByteCutsItsLineButNotTheNext) {
    // "Host=" is 5 characters, so 2 puts the NUL at position 8 and 130 puts it at 136, past the
    // first 127-character chunk; after varies how much trails the NUL before the LF.
    for (const std::size_t before : {2u, 130u}) {
        for (const std::size_t after : {0u, 2u, 300u}) {
            char* host = nullptr;
            std::int32_t port = 0;
            const ParameterEntry table[] = {{"Host", PTYPE_STRING, &host},
                                            {"Port", PTYPE_INT, &port},
                                            {nullptr, PTYPE_END, nullptr}};
            const std::string value(before, 'v');
            std::string text = "Host=" + value;
            // Appending a char keeps the NUL inside the std::string, so it is part of the text
            // handed to writeFile.
            text += '\0';
            text += std::string(after, 'x') + "\nPort = 4\nbad line\n";
            const std::string path = writeFile(text);
            EXPECT_EQ(parseConfigFile(path.c_str(), table, PMODE_SIMPLE), -1);
            EXPECT_EQ(joinedReports(), "3@3:bad line") << before << "/" << after;
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(std::string(host), value);
            EXPECT_EQ(port, 4);
            std::free(host);
            // Cleared at the end, since otherwise reports would pile up across the nested loops.
            vorlan_test::recordedReports().clear();
        }
    }
}

TEST_F(SimpleFile, ResultAndSectionCount) {
    std::int32_t port = 0;
    const ParameterEntry table[] = {{"Port", PTYPE_INT, &port}, {nullptr, PTYPE_END, nullptr}};
    // Preset to 5 so the checks show whether a parse wrote the count.
    parsedSectionCount = 5;
    const std::string good = writeFile("Port = 1\n", "good.cfg");
    EXPECT_EQ(parseConfigFile(good.c_str(), table, PMODE_SIMPLE), 0);
    EXPECT_EQ(parsedSectionCount, 0);

    parsedSectionCount = 5;
    const std::string bad = writeFile("Port = x\n", "bad.cfg");
    EXPECT_EQ(parseConfigFile(bad.c_str(), table, PMODE_SIMPLE), -1);
    EXPECT_EQ(parsedSectionCount, 5); // a failed parse leaves it

    const std::string missing = ::testing::TempDir() + "vorlan_config_missing.cfg";
    EXPECT_EQ(parseConfigFile(missing.c_str(), table, PMODE_SIMPLE), -1);
    // The mode is looked at only when a content line arrives.
    const std::string empty = writeFile("# nothing\n", "empty.cfg");
    // This file has no content line, so the unknown mode is never examined and the parse succeeds.
    EXPECT_EQ(parseConfigFile(empty.c_str(), table, static_cast<ParseMode>(7)), 0);
    EXPECT_EQ(parseConfigFile(good.c_str(), table, static_cast<ParseMode>(7)), -1);
    // No clear happens in this test, so the record holds every report in call order: the bad Port,
    // the missing file, then the unknown mode.
    EXPECT_EQ(joinedReports(), "6@1:Port = x | 1@0:<none> | 5@0:<none>");
}

} // namespace
