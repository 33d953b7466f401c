// Sectioned files: headers, per-section arrays and the section name list.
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

// The per-section arrays of one table.
struct Sections {
    // The per-section arrays that the table entries point to. The parse allocates each one with an
    // element for every section it begins, and the caller owns and releases them.
    std::int32_t* port = nullptr;
    std::int32_t* verbose = nullptr;
    char** host = nullptr;
    StringListNode** names = nullptr;

    // "[name] Port=.. Verbose=.. Host=.. Names=[..]" for each of the first count sections.
    std::string describe(std::int32_t count) const {
        // The names come from the global parsedSectionNames, so count must not exceed what the
        // latest parse began. A header that failed before its name was taken shows as <null>.
        std::string text;
        for (std::int32_t i = 0; i < count; ++i) {
            const char* name = parsedSectionNames[i];
            text += std::string(text.empty() ? "" : " ") + "[" + (name ? name : "<null>") +
                    "] Port=" + std::to_string(port[i]) + " Verbose=" + std::to_string(verbose[i]) +
                    " Host=" + (host[i] ? host[i] : "<null>") + " Names=" + listText(names[i]);
        }
        return text;
    }
    // Everything a parse that began count sections left to us.
    void release(std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            std::free(host[i]);
            freeList(names[i]);
            std::free(parsedSectionNames[i]);
        }
        std::free(port);
        std::free(verbose);
        std::free(host);
        std::free(names);
    }
};

class SectionedFile : public vorlan_test::ParserTest {
  protected:
    // Frees the name array itself, since release frees only the texts in it, and resets the global
    // so that the next test starts with no list.
    void TearDown() override {
        std::free(parsedSectionNames);
        parsedSectionNames = nullptr;
        ParserTest::TearDown();
    }
    // The table holds the addresses of these members. Assigning a fresh Sections() resets the
    // members in place, so the table stays valid for every parse in a test.
    Sections sections;
    const ParameterEntry table[5] = {{"Port", PTYPE_INT, &sections.port},
                                     {"Verbose", PTYPE_BOOL, &sections.verbose},
                                     {"Host", PTYPE_STRING, &sections.host},
                                     {"Names", PTYPE_STRING_LIST, &sections.names},
                                     {nullptr, PTYPE_END, nullptr}};
};

struct SectionCase {
    const char* text;
    std::int32_t result;
    // A failed parse returns -1 but may already have begun sections, and those still have elements
    // and names to release; begun counts them, including a header that failed partway.
    std::int32_t begun; // sections the parse began, successful or not
    const char* reports;
    const char* sections; // Sections::describe(begun)
};

// Lines inside a block, even "[y]", are list items and not headers. Duplicate names are compared
// ignoring case: "[MAIN]" begins and names a second section before it is rejected with 10. "[a]
// trailing" is reported as a duplicate (10), not as trailing text, while "[main] x" keeps its name
// and fails with 3. A setting before any header fails with nothing begun.
const SectionCase sectionCases[] = {
    {"[a]\nPort = 1\n[b]\nHost = h\nPort=2\n[c]\nNames = {\n x\n [y]\n}\n", 3, 3, "",
     "[a] Port=1 Verbose=-1 Host=<null> Names=[] [b] Port=2 Verbose=-1 Host=h Names=[] "
     "[c] Port=0 Verbose=-1 Host=<null> Names=[x,[y]]"},
    {"[one]\n[two]\nVerbose = yes\n[three]\n", 3, 3, "",
     "[one] Port=0 Verbose=-1 Host=<null> Names=[] [two] Port=0 Verbose=1 Host=<null> Names=[] "
     "[three] Port=0 Verbose=-1 Host=<null> Names=[]"},
    // Every spelling of a header.
    {"[main]\n", 1, 1, "", "[main] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[ main ]\n", 1, 1, "", "[main] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"  \t[main]\n", 1, 1, "", "[main] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[main] # note\n", 1, 1, "", "[main] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[main]# note\r\n", 1, 1, "", "[main] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[\"two words\"]\n", 1, 1, "", "[two words] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"['a # ] \"b']\n", 1, 1, "", "[a # ] \"b] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[]\n[a=b]\n", 2, 2, "",
     "[] Port=0 Verbose=-1 Host=<null> Names=[] [a=b] Port=0 Verbose=-1 Host=<null> Names=[]"},
    // Failures: reported with the line's full text; what earlier sections got stays.
    {"Port = 1\n[a]\n", -1, 0, "3@1:Port = 1", ""},
    {"# c\nNames = {\n}\n", -1, 0, "3@2:Names = {", ""},
    {"[main]\nPort = 3\n[MAIN]\n", -1, 2, "10@3:[MAIN]",
     "[main] Port=3 Verbose=-1 Host=<null> Names=[] [MAIN] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[a]\n[a] trailing\n", -1, 2, "10@2:[a] trailing",
     "[a] Port=0 Verbose=-1 Host=<null> Names=[] [a] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[main\n", -1, 1, "3@1:[main", "[<null>] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"  [\"main]\n", -1, 1, "3@1:  [\"main]", "[<null>] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[main] x\n", -1, 1, "3@1:[main] x", "[main] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[a]\nVerbose = maybe\n", -1, 1, "9@2:Verbose = maybe",
     "[a] Port=0 Verbose=-1 Host=<null> Names=[]"},
    {"[a]\nHost = kept\nNames = {\n x\n", -1, 1, "11@4:<none> | 12@4:Names = {",
     "[a] Port=0 Verbose=-1 Host=kept Names=[x]"},
};

// The reports, the arrays and the section count are reset before each case, so every case starts
// from the same state.
TEST_F(SectionedFile, ParsesEachCaseAsDescribed) {
    for (const SectionCase& c : sectionCases) {
        vorlan_test::recordedReports().clear();
        sections = Sections();
        // 9 is a value no parse here returns, so the check below shows that a failed parse leaves
        // parsedSectionCount unchanged.
        parsedSectionCount = 9;
        const std::string path = writeFile(c.text);
        EXPECT_EQ(parseConfigFile(path.c_str(), table, PMODE_SECTIONED), c.result) << c.text;
        EXPECT_EQ(parsedSectionCount, c.result < 0 ? 9 : c.result) << c.text;
        EXPECT_EQ(joinedReports(), c.reports) << c.text;
        EXPECT_EQ(sections.describe(c.begun), c.sections) << c.text;
        // The name count equals begun even after a failure, which makes it the bound a caller
        // should walk when releasing.
        EXPECT_EQ(parsedSectionNameCount, c.begun) << c.text;
        sections.release(c.begun);
    }
}

// After a failed parse the count tells how far that parse got, never what an earlier one
// reached: walking it must stay inside the arrays and the names this parse made.
TEST_F(SectionedFile, NameCountDescribesTheLatestParseEvenWhenItFails) {
    // The first parse leaves a name count of 3. The two failures that follow must reset it to 0
    // rather than keep it.
    const std::string three = writeFile("[a]\n[b]\n[c]\n", "three.cfg");
    ASSERT_EQ(parseConfigFile(three.c_str(), table, PMODE_SECTIONED), 3);
    sections.release(3);
    sections = Sections();

    const std::string settingFirst = writeFile("Port = 1\n[a]\n", "setting_first.cfg");
    EXPECT_EQ(parseConfigFile(settingFirst.c_str(), table, PMODE_SECTIONED), -1);
    EXPECT_EQ(parsedSectionNameCount, 0);

    std::int32_t* unused = nullptr;
    const ParameterEntry badTable[] = {{"Port", PTYPE_INT, &sections.port},
                                       {"Unused", static_cast<ParameterType>(42), &unused},
                                       {nullptr, PTYPE_END, nullptr}};
    const std::string oneHeader = writeFile("[a]\n", "one_header.cfg");
    // The table entry of type 42 fails the parse at the first header before any name is stored,
    // yet Port's array has already been grown and must be released.
    EXPECT_EQ(parseConfigFile(oneHeader.c_str(), badTable, PMODE_SECTIONED), -1);
    EXPECT_EQ(parsedSectionNameCount, 0);
    std::free(sections.port);
}

TEST_F(SectionedFile, FileWithoutHeadersCreatesNothing) {
    char* previousName = nullptr;
    // A file without headers must neither replace nor reset the list, so it is preset here to a
    // local and checked afterwards.
    parsedSectionNames = &previousName; // a parse without headers leaves the list alone
    std::int32_t defaultPort = 80;
    std::int32_t* untouched = &defaultPort;
    // With no header nothing is grown, so the Port pointer must still aim at this local
    // afterwards.
    sections.port = untouched;
    const std::string path = writeFile("# nothing here\n\n");
    EXPECT_EQ(parseConfigFile(path.c_str(), table, PMODE_SECTIONED), 0);
    EXPECT_EQ(parsedSectionCount, 0);
    EXPECT_EQ(sections.port, untouched);
    EXPECT_EQ(sections.host, nullptr);
    EXPECT_EQ(parsedSectionNames, &previousName);
    parsedSectionNames = nullptr;
}

TEST_F(SectionedFile, BadTableTypeFailsAtTheFirstHeader) {
    std::int32_t* unused = nullptr;
    const ParameterEntry badTable[] = {{"Port", PTYPE_INT, &sections.port},
                                       {"Unused", static_cast<ParameterType>(99), &unused},
                                       {nullptr, PTYPE_END, nullptr}};
    const std::string path = writeFile("# header next\n [a]\nPort = 1\n");
    EXPECT_EQ(parseConfigFile(path.c_str(), badTable, PMODE_SECTIONED), -1);
    // The bad type is reported as status 5 on the header's line, with the line's leading space
    // kept in the text.
    EXPECT_EQ(joinedReports(), "5@2: [a]");
    EXPECT_NE(sections.port, nullptr); // grown before the bad entry was reached
    std::free(sections.port);
}

TEST_F(SectionedFile, LaterParseOverwritesNamesWithoutReleasingThem) {
    const std::string first = writeFile("[alpha]\n[beta]\n[gamma]\n", "first.cfg");
    ASSERT_EQ(parseConfigFile(first.c_str(), table, PMODE_SECTIONED), 3);
    // The name texts are saved, and release(0) is used so that the second parse can be shown not
    // to free them.
    char* earlier[3] = {parsedSectionNames[0], parsedSectionNames[1], parsedSectionNames[2]};
    sections.release(0);
    sections = Sections();

    const std::string second = writeFile("[Delta]\nPort = 4\n", "second.cfg");
    ASSERT_EQ(parseConfigFile(second.c_str(), table, PMODE_SECTIONED), 1);
    EXPECT_EQ(sections.describe(1), "[Delta] Port=4 Verbose=-1 Host=<null> Names=[]");
    // The earlier texts are still ours: intact, and released here.
    EXPECT_STREQ(earlier[0], "alpha");
    EXPECT_STREQ(earlier[2], "gamma");
    for (char* name : earlier) {
        std::free(name);
    }
    sections.release(1);

    // A simple parse does not touch the list.
    char** names = parsedSectionNames;
    std::int32_t port = 0;
    const ParameterEntry simple[] = {{"Port", PTYPE_INT, &port}, {nullptr, PTYPE_END, nullptr}};
    const std::string plain = writeFile("Port = 1\n", "plain.cfg");
    EXPECT_EQ(parseConfigFile(plain.c_str(), simple, PMODE_SIMPLE), 0);
    EXPECT_EQ(parsedSectionNames, names);
}

} // namespace
