// Reads a sectioned configuration file and prints what each section sets.
//
//   vorlan_config_sections FILE [NAME=VALUE ...]
//
// Every NAME=VALUE after the file name overrides that parameter in every section.
#include "config_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One array per parameter, one element per section.
struct ServerSections {
    char** host = nullptr;
    std::int32_t* port = nullptr;
    std::int32_t* enabled = nullptr; // -1 where the section does not say
    double* weight = nullptr;
    vorlan::StringListNode** alias = nullptr;
};

std::int32_t problemCount = 0;

// Counts the problems and leaves the wording to the default reporter. PSTAT_REPORTED repeats a
// problem that has already been shown.
void countingReporter(vorlan::ParseStatus status, const char* fileName, std::int32_t line,
                      const char* text) {
    if (status == vorlan::PSTAT_REPORTED) {
        return;
    }
    ++problemCount;
    vorlan::defaultErrorReporter(status, fileName, line, text);
}

// NAME=VALUE applied to every section through the table.
bool applyOverride(const char* argument, const vorlan::ParameterEntry* table,
                   std::int32_t sections) {
    const char* equals = std::strchr(argument, '=');
    if (equals == nullptr) {
        std::fprintf(stderr, "%s: expected NAME=VALUE\n", argument);
        return false;
    }
    char name[128] = {};
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(equals - argument), argument);
    for (std::int32_t section = 0; section < sections; ++section) {
        const vorlan::ParseStatus status =
            vorlan::storeParameter(name, table, equals + 1, vorlan::PMODE_SECTIONED, section);
        if (status != vorlan::PSTAT_OK) {
            std::fprintf(stderr, "%s: cannot be applied (status %d)\n", argument,
                         static_cast<int>(status));
            return false;
        }
    }
    return true;
}

void printSection(const ServerSections& s, std::int32_t i) {
    static constexpr const char* enabledWords[] = {"unset", "no", "yes"};
    std::printf("[%s]\n", vorlan::parsedSectionNames[i]);
    std::printf("  Host = %s\n", s.host[i] != nullptr ? s.host[i] : "(none)");
    std::printf("  Port = %d\n", static_cast<int>(s.port[i]));
    std::printf("  Enabled = %s\n", enabledWords[s.enabled[i] + 1]);
    std::printf("  Weight = %g\n", s.weight[i]);
    std::printf("  Alias =");
    for (const vorlan::StringListNode* node = s.alias[i]; node != nullptr; node = node->next) {
        std::printf(" %s", node->text);
    }
    std::printf("\n");
}

// Everything the parser stored belongs to us; sections is the number of elements.
void releaseSections(ServerSections& s, std::int32_t sections) {
    for (std::int32_t i = 0; i < sections; ++i) {
        std::free(s.host[i]);
        for (vorlan::StringListNode* node = s.alias[i]; node != nullptr;) {
            vorlan::StringListNode* next = node->next;
            std::free(node->text);
            std::free(node);
            node = next;
        }
        std::free(vorlan::parsedSectionNames[i]);
    }
    std::free(s.host);
    std::free(s.port);
    std::free(s.enabled);
    std::free(s.weight);
    std::free(s.alias);
    std::free(vorlan::parsedSectionNames);
    vorlan::parsedSectionNames = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [NAME=VALUE ...]\n", argv[0]);
        return 2;
    }
    ServerSections sections;
    const vorlan::ParameterEntry table[] = {
        {"Host", vorlan::PTYPE_STRING, &sections.host},
        {"Port", vorlan::PTYPE_INT, &sections.port},
        {"Enabled", vorlan::PTYPE_BOOL, &sections.enabled},
        {"Weight", vorlan::PTYPE_DOUBLE, &sections.weight},
        {"Alias", vorlan::PTYPE_STRING_LIST, &sections.alias},
        {nullptr, vorlan::PTYPE_END, nullptr},
    };
    vorlan::parseErrorReporter = countingReporter;
    const std::int32_t count = vorlan::parseConfigFile(argv[1], table, vorlan::PMODE_SECTIONED);
    if (count < 0) {
        // How many sections the failed parse had begun is not known, so what it stored stays.
        std::fprintf(stderr, "%s: %d problem(s), nothing read\n", argv[1],
                     static_cast<int>(problemCount));
        return 1;
    }
    bool overridden = true;
    for (int i = 2; i < argc && overridden; ++i) {
        overridden = applyOverride(argv[i], table, count);
    }
    if (overridden) {
        std::printf("%d section(s)\n", static_cast<int>(vorlan::parsedSectionCount));
        for (std::int32_t i = 0; i < count; ++i) {
            printSection(sections, i);
        }
    }
    if (count > 0) {
        releaseSections(sections, count);
    }
    return overridden ? 0 : 1;
}
