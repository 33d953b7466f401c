// Configuration file parser: reads files of "Name = value" lines (optionally divided into
// [sections]) into variables described by a caller-supplied parameter table.
//
// Ownership: everything the parser stores (text copies, list nodes, per-section arrays, section
// names) is allocated with malloc/calloc/realloc and belongs to the caller from then on; release
// it with free. The parser never releases the value a destination held before it is overwritten,
// so a destination may start out pointing at a constant default.
//
// Process-wide state: the reporter hook, the section count and the section name list are shared
// and unguarded. Run one parse at a time.
#ifndef VORLAN_CONFIG_PARSER_H
#define VORLAN_CONFIG_PARSER_H

#include <cstdint>
#include <cstdio>

namespace vorlan {

// What a table entry's destination holds (simple mode) or holds an array of (sectioned mode).
// BOOL, INT, UINT, LONG and ULONG are 32-bit integers; LONG behaves exactly like INT and ULONG
// exactly like UINT, on every platform.
enum ParameterType : std::int32_t {
    PTYPE_END = 0, // ends the table
    PTYPE_BOOL,
    PTYPE_STRING,
    PTYPE_INT,
    PTYPE_UINT,
    PTYPE_LONG,
    PTYPE_ULONG,
    PTYPE_STRING_LIST,
    PTYPE_FLOAT,
    PTYPE_DOUBLE
};

// PMODE_SIMPLE: setting lines, one value per parameter.
// PMODE_SECTIONED: [section] headers, one value per parameter and section.
enum ParseMode : std::int32_t { PMODE_SIMPLE = 0, PMODE_SECTIONED = 1 };

enum ParseStatus : std::int32_t {
    PSTAT_OK = 0,
    PSTAT_OPEN_FAILED,
    PSTAT_CREATE_FAILED, // never produced by the parser; the reporter knows its message
    PSTAT_SYNTAX,
    PSTAT_UNKNOWN_PARAMETER,
    PSTAT_INTERNAL,
    PSTAT_INVALID_NUMBER,
    PSTAT_OUT_OF_RANGE,
    PSTAT_NO_MEMORY,
    PSTAT_NOT_BOOLEAN,
    PSTAT_DUPLICATE_SECTION,
    PSTAT_NO_CLOSING_BRACE,
    PSTAT_REPORTED // a nested step has already reported this failure
};

// One row of a parameter table; a table ends with a row whose type is PTYPE_END.
// Simple mode: destination points at one variable of the stored type.
// Sectioned mode: destination points at a pointer variable holding an array with one element
// per section, created and grown by the parser.
struct ParameterEntry {
    const char* name; // compared without regard to ASCII case
    ParameterType type;
    void* destination;
};

// One value of a PTYPE_STRING_LIST parameter; a null head is an empty list.
struct StringListNode {
    char* text;
    StringListNode* next;
};

// Receives every problem of a parse. text is null where there is no line to show. The texts are
// valid only during the call. A replacement reporter should ignore PSTAT_REPORTED (the problem
// was already reported once) to show each problem once.
using ErrorReporter = void (*)(ParseStatus status, const char* fileName, std::int32_t line,
                               const char* text);

// Writes "file(line): text" and the status message to standard error; nothing for
// PSTAT_OPEN_FAILED and PSTAT_REPORTED.
void defaultErrorReporter(ParseStatus status, const char* fileName, std::int32_t line,
                          const char* text);

extern ErrorReporter parseErrorReporter; // the hook every report goes through
extern std::int32_t parsedSectionCount;  // result of the last successful parse
// Section names of the last sectioned parse, in file order, as heap texts owned by the caller.
// Only the first parsedSectionCount entries after a successful sectioned parse are meaningful;
// a later sectioned parse overwrites the entries without releasing the texts.
extern char** parsedSectionNames;
// How many sections the last sectioned parse began (0 until it meets a header), also when it
// failed: the first this many entries of parsedSectionNames are its names, every per-section
// array has at least this many elements, and elements beyond them hold no value. A caller
// releases what a failed parse stored by walking this many elements and names.
extern std::int32_t parsedSectionNameCount;

// Reads fileName and stores every setting through table. Stops at the first problem, reports it
// through parseErrorReporter and returns -1; values stored before it stay stored. Otherwise
// returns the number of section headers (0 in simple mode) and stores it in parsedSectionCount.
std::int32_t parseConfigFile(const char* fileName, const ParameterEntry* table, ParseMode mode);

// As parseConfigFile, for a stream the caller has opened (and closes afterwards: the parser
// leaves it open); fileName only names it in reports.
std::int32_t parseConfigStream(std::FILE* file, const char* fileName, const ParameterEntry* table,
                               ParseMode mode);

// Looks name up in table (ASCII case-insensitively), converts value by the entry's type and
// stores it: in simple form into the destination variable, in PMODE_SECTIONED form into element
// sectionIndex of the destination's array. Stores nothing unless the result is PSTAT_OK.
// Writes no message.
ParseStatus storeParameter(const char* name, const ParameterEntry* table, const char* value,
                           ParseMode form, std::int32_t sectionIndex);

// Starts a new section: adds 1 to *sectionCounter (-1 before the first section) and grows every
// entry's array by one element set to -1 for PTYPE_BOOL and zero otherwise. At the first section
// the arrays start afresh; whatever the pointer variables held is neither read nor released.
ParseStatus growSectionArrays(std::int32_t* sectionCounter, const ParameterEntry* table);

} // namespace vorlan

#endif
