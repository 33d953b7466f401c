// Sectioned files: [section] headers and the per-section settings that follow them.
#include "config_parser.h"
#include "config_reader.h"

#include <cstdint>
#include <cstdlib>

namespace vorlan {

std::int32_t parsedSectionNameCount = 0;

namespace {

// Resizes the process-wide name list to count entries; the first header of a parse brings it
// back to one entry. Texts of an earlier parse are the caller's and are not released here.
bool resizeSectionNames(std::int32_t count) {
    void* resized =
        parserRealloc(parsedSectionNames, static_cast<std::size_t>(count) * sizeof(char*));
    if (resized == nullptr) {
        return false;
    }
    parsedSectionNames = static_cast<char**>(resized);
    parsedSectionNameCount = count;
    return true;
}

bool isEarlierSectionName(const char* name, std::int32_t index) {
    for (std::int32_t earlier = 0; earlier < index; ++earlier) {
        if (parsedSectionNames[earlier] != nullptr &&
            equalsIgnoringCase(name, parsedSectionNames[earlier])) {
            return true;
        }
    }
    return false;
}

ParseStatus parseSectionHeader(std::int32_t* sectionIndex, const char* start,
                               const ParameterEntry* table) {
    const ParseStatus grown = growSectionArrays(sectionIndex, table);
    if (grown != PSTAT_OK) {
        return grown;
    }
    const std::int32_t index = *sectionIndex;
    if (!resizeSectionNames(index + 1)) {
        return PSTAT_NO_MEMORY;
    }
    char* name = nullptr; // the new entry is never left unset
    const char* closingBracket = extractToken(skipBlanks(start + 1), &name, TOKEN_SECTION);
    parsedSectionNames[index] = name; // null when the token is malformed
    if (closingBracket == nullptr) {
        return PSTAT_SYNTAX;
    }
    // A repeated name is reported even when the line is malformed after the ']'.
    if (isEarlierSectionName(name, index)) {
        return PSTAT_DUPLICATE_SECTION;
    }
    return endsContent(skipBlanks(closingBracket + 1)) ? PSTAT_OK : PSTAT_SYNTAX;
}

} // namespace

ParseStatus parseSectionedLine(std::int32_t* sectionIndex, const char* start,
                               const ParameterEntry* table, const char* fileName, std::FILE* file,
                               std::int32_t* lineCounter) {
    if (*start == '[') {
        return parseSectionHeader(sectionIndex, start, table);
    }
    if (*sectionIndex < 0) {
        return PSTAT_SYNTAX; // settings before the first header belong to no section
    }
    return parseSettingLine(start, lineCounter, fileName, file, table, PMODE_SECTIONED,
                            *sectionIndex);
}

} // namespace vorlan
