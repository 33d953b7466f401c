// Parses one file with the default reporter, so that its standard error can be compared with a
// golden copy. The file name's prefix picks the case:
//   sectioned_*   sectioned mode (such files fail before any header is taken, or at or after
//                 their last header: see parseSectioned)
//   brokentable_* sectioned mode with a table entry of an unknown type
//   badmode_*     an unknown mode
//   reporter_*    no parse: the default reporter is called once with every status
//   otherwise     simple mode; an entry "Broken" has an unknown type
// Exit status 1 when the parse failed, 0 otherwise.
#include "config_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vorlan;

namespace {

bool hasPrefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void callReporterWithEveryStatus(const char* fileName) {
    for (std::int32_t status = -1; status <= 13; ++status) {
        defaultErrorReporter(static_cast<ParseStatus>(status), fileName, status, "line text");
    }
    defaultErrorReporter(PSTAT_SYNTAX, fileName, 3, nullptr);
}

int parseSimple(const char* fileName, ParseMode mode) {
    char* host = nullptr;
    std::int32_t port = 0;
    std::int32_t verbose = 0;
    std::int32_t broken = 0;
    StringListNode* names = nullptr;
    const ParameterEntry table[] = {{"Host", PTYPE_STRING, &host},
                                    {"Port", PTYPE_INT, &port},
                                    {"Verbose", PTYPE_BOOL, &verbose},
                                    {"Names", PTYPE_STRING_LIST, &names},
                                    {"Broken", static_cast<ParameterType>(42), &broken},
                                    {nullptr, PTYPE_END, nullptr}};
    const std::int32_t result = parseConfigFile(fileName, table, mode);
    std::free(host);
    while (names != nullptr) {
        StringListNode* next = names->next;
        std::free(names->text);
        std::free(names);
        names = next;
    }
    return result < 0 ? 1 : 0;
}

// Header lines of the file: how many names a parse that failed at or after the last header left
// to us. (A failed parse does not tell how far it got.)
std::int32_t countHeaderLines(const char* fileName) {
    std::FILE* file = std::fopen(fileName, "r");
    std::int32_t headers = 0;
    bool lineStart = true;
    for (int c; file != nullptr && (c = std::fgetc(file)) != EOF;) {
        if (lineStart && c == '[') {
            ++headers;
        }
        lineStart = c == '\n' || (lineStart && (c == ' ' || c == '\t'));
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return headers;
}

int parseSectioned(const char* fileName, bool brokenTable) {
    std::int32_t* ports = nullptr;
    std::int32_t* flags = nullptr;
    const ParameterEntry table[] = {{"Port", PTYPE_INT, &ports},
                                    {"Verbose", PTYPE_BOOL, &flags},
                                    {brokenTable ? "Broken" : nullptr,
                                     brokenTable ? static_cast<ParameterType>(42) : PTYPE_END,
                                     nullptr},
                                    {nullptr, PTYPE_END, nullptr}};
    parsedSectionNames = nullptr;
    const std::int32_t result = parseConfigFile(fileName, table, PMODE_SECTIONED);
    // No list: the parse failed before it stored any name.
    const std::int32_t begun = result >= 0                     ? result
                               : parsedSectionNames == nullptr ? 0
                                                               : countHeaderLines(fileName);
    for (std::int32_t i = 0; i < begun; ++i) {
        std::free(parsedSectionNames[i]);
    }
    std::free(parsedSectionNames);
    std::free(ports);
    std::free(flags);
    return result < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const char* fileName = argv[1];
    if (hasPrefix(fileName, "reporter_")) {
        callReporterWithEveryStatus(fileName);
        return 0;
    }
    if (hasPrefix(fileName, "sectioned_") || hasPrefix(fileName, "brokentable_")) {
        return parseSectioned(fileName, hasPrefix(fileName, "brokentable_"));
    }
    return parseSimple(fileName,
                       hasPrefix(fileName, "badmode_") ? static_cast<ParseMode>(7) : PMODE_SIMPLE);
}
