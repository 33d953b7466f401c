// Building blocks of the configuration file reader. Internal to the parser library (and its
// tests); users go through config_parser.h.
#ifndef VORLAN_CONFIG_READER_H
#define VORLAN_CONFIG_READER_H

#include "config_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vorlan {

// Where an unquoted token ends and what must follow it (after blanks):
// name: ends at end of line, blank, '#', '='; must be followed by '='.
// value: ends at end of line, blank, '#'; must be followed by end of line or '#'.
// section: ends at end of line, blank, '#', ']'; must be followed by ']'.
enum TokenKind : std::int32_t { TOKEN_NAME = 0, TOKEN_VALUE, TOKEN_SECTION };

// Why readLine or nextContentLine returned no line.
enum LineEnd : std::int32_t { LINE_READ = 0, LINE_END_OF_FILE, LINE_NO_MEMORY };

// Every block the parser takes comes from these two, so that tests can make any single
// allocation fail. Released with std::free.
void* parserCalloc(std::size_t count, std::size_t size);
void* parserRealloc(void* block, std::size_t size);
// Test hook: when set, it is asked before every allocation and a false answer makes that
// allocation fail. Null (the default) lets every allocation through.
using ParserAllocationGate = bool (*)();
extern ParserAllocationGate parserAllocationGate;

// Text helpers shared by the parser's translation units.
bool isBlank(char c);
const char* skipBlanks(const char* position);
bool endsContent(const char* position); // end of line or a comment follows
bool equalsIgnoringCase(const char* left, const char* right);
char* copyText(const char* text, std::size_t length); // terminated heap copy, null if no memory

// Writes the "Cannot allocate memory." diagnostic straight to standard error.
void reportNoMemory();

// Next line of file without its line end (a CR right before the LF is dropped too) as a heap
// text, or null. *ending (if not null) tells end of file / read error from heap exhaustion; the
// latter has already been written to standard error.
char* readLine(std::FILE* file, LineEnd* ending);

// Reads lines, counting each in *lineCounter, until one holds more than blanks and a comment.
// Leaves that line in *line and returns the position of its first non-blank character; returns
// null (and *line null) when no such line is left.
const char* nextContentLine(std::FILE* file, char** line, std::int32_t* lineCounter,
                            LineEnd* ending);

// Takes a token of the given kind at position into *token (a heap text, quotes removed) and
// returns the position after it: the value start for a name, the end of line or '#' for a value,
// the ']' for a section. Returns null and leaves *token null if the text is malformed.
const char* extractToken(const char* position, char** token, TokenKind kind);

// Reads the lines of a list block after its opening line and stores each value for name.
// Reports its own failures (the caller then sees PSTAT_REPORTED); returns PSTAT_OK at '}'.
ParseStatus readListBlock(std::FILE* file, std::int32_t* lineCounter, const char* fileName,
                          const char* name, const ParameterEntry* table, ParseMode form,
                          std::int32_t sectionIndex, const char* openingText,
                          std::int32_t openingLine);

// A setting line or list block opening line, stored in the given form; shared by both modes.
ParseStatus parseSettingLine(const char* start, std::int32_t* lineCounter, const char* fileName,
                             std::FILE* file, const ParameterEntry* table, ParseMode form,
                             std::int32_t sectionIndex);

// One content line of a simple file; start is its first non-blank character.
ParseStatus parseSimpleLine(const char* start, std::int32_t* lineCounter, const char* fileName,
                            std::FILE* file, const ParameterEntry* table);

// One content line of a sectioned file: a [header] or a setting inside the current section.
ParseStatus parseSectionedLine(std::int32_t* sectionIndex, const char* start,
                               const ParameterEntry* table, const char* fileName, std::FILE* file,
                               std::int32_t* lineCounter);

} // namespace vorlan

#endif
