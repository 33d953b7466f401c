// The configuration file reader: lines, tokens, setting lines, list blocks, the entry point and
// the default reporter.
#include "config_reader.h"
#include "config_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlan {

ErrorReporter parseErrorReporter = defaultErrorReporter;
std::int32_t parsedSectionCount = 0;
char** parsedSectionNames = nullptr;
ParserAllocationGate parserAllocationGate = nullptr;

void* parserCalloc(std::size_t count, std::size_t size) {
    if (parserAllocationGate != nullptr && !parserAllocationGate()) {
        return nullptr;
    }
    return std::calloc(count, size);
}

void* parserRealloc(void* block, std::size_t size) {
    if (parserAllocationGate != nullptr && !parserAllocationGate()) {
        return nullptr;
    }
    return std::realloc(block, size);
}

namespace {

// fgets reads at most chunkSize - 1 characters; the line text grows by that much per chunk.
constexpr int chunkSize = 128;
constexpr std::size_t chunkCharacters = chunkSize - 1;

void report(ParseStatus status, const char* fileName, std::int32_t line, const char* text) {
    parseErrorReporter(status, fileName, line, text);
}

bool endsToken(char c, TokenKind kind) {
    switch (c) {
    case '\0':
    case ' ':
    case '\t':
    case '#':
        return true;
    case '=':
        return kind == TOKEN_NAME;
    case ']':
        return kind == TOKEN_SECTION;
    default:
        return false;
    }
}

// What must follow a token of the kind, after blanks; returns where the caller goes on, or null.
const char* checkAfterToken(const char* position, TokenKind kind) {
    switch (kind) {
    case TOKEN_NAME:
        return *position == '=' ? skipBlanks(position + 1) : nullptr;
    case TOKEN_VALUE:
        return endsContent(position) ? position : nullptr;
    default:
        return *position == ']' ? position : nullptr;
    }
}

// Cuts the text at its first LF and drops a CR right before it, so that CR LF files read the
// same whatever the platform's text mode does. Returns false if there is no LF.
bool cutAtLineEnd(char* text) {
    char* lineFeed = std::strchr(text, '\n');
    if (lineFeed == nullptr) {
        return false;
    }
    if (lineFeed != text && lineFeed[-1] == '\r') {
        --lineFeed;
    }
    *lineFeed = '\0';
    return true;
}

char* failLine(char* text, LineEnd why, LineEnd* ending) {
    std::free(text);
    if (why == LINE_NO_MEMORY) {
        reportNoMemory();
    }
    if (ending != nullptr) {
        *ending = why;
    }
    return nullptr;
}

const char* messageFor(ParseStatus status) {
    switch (status) {
    case PSTAT_SYNTAX:
        return "Syntax error";
    case PSTAT_UNKNOWN_PARAMETER:
        return "Unrecognized parameter";
    case PSTAT_INTERNAL:
        return "Internal error";
    case PSTAT_INVALID_NUMBER:
        return "Invalid number";
    case PSTAT_OUT_OF_RANGE:
        return "Out of range";
    case PSTAT_NO_MEMORY:
        return "Cannot allocate memory.";
    case PSTAT_NOT_BOOLEAN:
        return "It must be specified TRUE or FALSE.";
    case PSTAT_DUPLICATE_SECTION:
        return "The section name is already used.";
    default:
        return "Unexplained error";
    }
}

// A block line that is a value: stores it, reporting any failure. True if the block goes on.
bool storeBlockValue(const char* start, const char* line, std::int32_t lineCounter,
                     const char* fileName, const char* name, const ParameterEntry* table,
                     ParseMode form, std::int32_t sectionIndex, const char* openingText,
                     std::int32_t openingLine) {
    char* value = nullptr;
    if (extractToken(start, &value, TOKEN_VALUE) == nullptr) {
        report(PSTAT_SYNTAX, fileName, lineCounter, line);
        return false;
    }
    const ParseStatus status = storeParameter(name, table, value, form, sectionIndex);
    std::free(value);
    if (status == PSTAT_UNKNOWN_PARAMETER) {
        // The name belongs to the opening line, so that is the line to show.
        report(status, fileName, openingLine, openingText);
    } else if (status != PSTAT_OK) {
        report(status, fileName, lineCounter, line);
    }
    return status == PSTAT_OK;
}

} // namespace

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

const char* skipBlanks(const char* position) {
    while (isBlank(*position)) {
        ++position;
    }
    return position;
}

bool endsContent(const char* position) {
    return *position == '\0' || *position == '#';
}

// Our own ASCII fold: the C library's case-insensitive comparisons are not portable and follow
// the locale.
bool equalsIgnoringCase(const char* left, const char* right) {
    auto fold = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (; *left != '\0' && *right != '\0'; ++left, ++right) {
        if (fold(*left) != fold(*right)) {
            return false;
        }
    }
    return *left == *right;
}

char* copyText(const char* text, std::size_t length) {
    auto* copy = static_cast<char*>(parserCalloc(length + 1, 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
    }
    return copy;
}

void reportNoMemory() {
    std::fprintf(stderr, "%s(%d): %s\nCannot allocate memory.\n", "unknown", 0, "");
}

char* readLine(std::FILE* file, LineEnd* ending) {
    if (ending != nullptr) {
        *ending = LINE_END_OF_FILE;
    }
    auto* text = static_cast<char*>(parserCalloc(1, 1));
    if (text == nullptr) {
        return failLine(nullptr, LINE_NO_MEMORY, ending);
    }
    char chunk[chunkSize];
    std::size_t length = 0;
    std::size_t capacity = 1;
    std::size_t chunks = 0;
    bool cutAtNul = false; // a NUL byte ended what the line's text can hold
    for (;;) {
        // Zero-filled, so that the LF that ends a line is found even behind a NUL byte, which
        // would otherwise hide it and join two lines.
        std::memset(chunk, 0, sizeof chunk);
        if (std::fgets(chunk, chunkSize, file) == nullptr) {
            break;
        }
        // 128 bytes for the first chunk, 127 more for each further one: always room for all
        // chunks read so far and the terminator.
        capacity = chunks == 0 ? chunkSize : capacity + chunkCharacters;
        auto* grown = static_cast<char*>(parserRealloc(text, capacity));
        if (grown == nullptr) {
            return failLine(text, LINE_NO_MEMORY, ending);
        }
        text = grown;
        ++chunks;
        const auto* lineFeed = static_cast<const char*>(std::memchr(chunk, '\n', chunkCharacters));
        const std::size_t chunkLength = cutAtNul ? 0 : std::strlen(chunk);
        std::memcpy(text + length, chunk, chunkLength);
        length += chunkLength;
        text[length] = '\0';
        if (lineFeed == nullptr) {
            // Shorter than a full chunk without an LF: a NUL byte, or the end of the file.
            cutAtNul = cutAtNul || chunkLength < chunkCharacters;
            continue;
        }
        if (cutAtNul || chunk + chunkLength <= lineFeed) {
            break; // the line's text ended at a NUL byte before its LF
        }
        // Search from the last character of the previous chunk: a CR there may precede the LF.
        const std::size_t searchFrom = length > chunkLength ? length - chunkLength - 1 : 0;
        cutAtLineEnd(text + searchFrom);
        break;
    }
    if (std::ferror(file) || chunks == 0) {
        return failLine(text, LINE_END_OF_FILE, ending);
    }
    if (ending != nullptr) {
        *ending = LINE_READ;
    }
    return text;
}

const char* nextContentLine(std::FILE* file, char** line, std::int32_t* lineCounter,
                            LineEnd* ending) {
    for (;;) {
        *line = readLine(file, ending);
        if (*line == nullptr) {
            return nullptr;
        }
        ++*lineCounter;
        const char* start = skipBlanks(*line);
        if (!endsContent(start)) {
            return start;
        }
        std::free(*line);
    }
}

const char* extractToken(const char* position, char** token, TokenKind kind) {
    *token = nullptr;
    char quote = '\0';
    if (*position == '"' || *position == '\'') {
        quote = *position++;
    }
    const char* end = position;
    if (quote != '\0') {
        end = std::strchr(position, quote);
        if (end == nullptr) {
            return nullptr; // the line ends before the closing quote
        }
    } else {
        while (!endsToken(*end, kind)) {
            ++end;
        }
    }
    char* text = copyText(position, static_cast<std::size_t>(end - position));
    if (text == nullptr) {
        reportNoMemory();
        return nullptr;
    }
    const char* next = checkAfterToken(skipBlanks(quote != '\0' ? end + 1 : end), kind);
    if (next == nullptr) {
        std::free(text);
        return nullptr;
    }
    *token = text;
    return next;
}

ParseStatus readListBlock(std::FILE* file, std::int32_t* lineCounter, const char* fileName,
                          const char* name, const ParameterEntry* table, ParseMode form,
                          std::int32_t sectionIndex, const char* openingText,
                          std::int32_t openingLine) {
    for (;;) {
        char* line = nullptr;
        LineEnd ending = LINE_END_OF_FILE;
        const char* start = nextContentLine(file, &line, lineCounter, &ending);
        if (start == nullptr) {
            // Heap exhaustion while reading (already written out) ends the block like the end
            // of the file: either way its closing brace never came.
            report(PSTAT_NO_CLOSING_BRACE, fileName, *lineCounter, nullptr);
            return PSTAT_REPORTED;
        }
        if (*start == '}') {
            const bool closed = endsContent(skipBlanks(start + 1));
            if (!closed) {
                report(PSTAT_SYNTAX, fileName, *lineCounter, line);
            }
            std::free(line);
            return closed ? PSTAT_OK : PSTAT_REPORTED;
        }
        const bool goesOn = storeBlockValue(start, line, *lineCounter, fileName, name, table, form,
                                            sectionIndex, openingText, openingLine);
        std::free(line);
        if (!goesOn) {
            return PSTAT_REPORTED;
        }
    }
}

ParseStatus parseSettingLine(const char* start, std::int32_t* lineCounter, const char* fileName,
                             std::FILE* file, const ParameterEntry* table, ParseMode form,
                             std::int32_t sectionIndex) {
    const std::int32_t lineNumber = *lineCounter;
    char* name = nullptr;
    const char* valueStart = extractToken(start, &name, TOKEN_NAME);
    if (valueStart == nullptr) {
        return PSTAT_SYNTAX;
    }
    ParseStatus status = PSTAT_SYNTAX;
    if (*valueStart == '{') {
        if (endsContent(skipBlanks(valueStart + 1))) {
            status = readListBlock(file, lineCounter, fileName, name, table, form, sectionIndex,
                                   start, lineNumber) == PSTAT_OK
                         ? PSTAT_OK
                         : PSTAT_REPORTED;
        }
    } else {
        char* value = nullptr;
        if (extractToken(valueStart, &value, TOKEN_VALUE) != nullptr) {
            status = storeParameter(name, table, value, form, sectionIndex);
        }
        std::free(value);
    }
    std::free(name);
    return status;
}

ParseStatus parseSimpleLine(const char* start, std::int32_t* lineCounter, const char* fileName,
                            std::FILE* file, const ParameterEntry* table) {
    return parseSettingLine(start, lineCounter, fileName, file, table, PMODE_SIMPLE, 0);
}

std::int32_t parseConfigStream(std::FILE* file, const char* fileName, const ParameterEntry* table,
                               ParseMode mode) {
    std::int32_t lineCounter = 0;
    std::int32_t sectionIndex = -1;
    if (mode == PMODE_SECTIONED) {
        // The count describes this parse from now on, whether it succeeds or not.
        parsedSectionNameCount = 0;
    }
    for (;;) {
        char* line = nullptr;
        LineEnd ending = LINE_END_OF_FILE;
        const char* start = nextContentLine(file, &line, &lineCounter, &ending);
        if (start == nullptr) {
            if (ending == LINE_NO_MEMORY) {
                // Already written out; a file cut short by heap exhaustion is no success.
                report(PSTAT_REPORTED, fileName, lineCounter, nullptr);
                return -1;
            }
            parsedSectionCount = sectionIndex + 1;
            return parsedSectionCount;
        }
        ParseStatus status = PSTAT_OK;
        if (mode == PMODE_SIMPLE) {
            status = parseSimpleLine(start, &lineCounter, fileName, file, table);
        } else if (mode == PMODE_SECTIONED) {
            status = parseSectionedLine(&sectionIndex, start, table, fileName, file, &lineCounter);
        } else {
            std::free(line);
            report(PSTAT_INTERNAL, fileName, 0, nullptr);
            return -1;
        }
        if (status != PSTAT_OK) {
            report(status, fileName, lineCounter, line);
            std::free(line);
            return -1;
        }
        std::free(line);
    }
}

std::int32_t parseConfigFile(const char* fileName, const ParameterEntry* table, ParseMode mode) {
    std::FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) {
        if (mode == PMODE_SECTIONED) {
            parsedSectionNameCount = 0;
        }
        report(PSTAT_OPEN_FAILED, fileName, 0, nullptr);
        return -1;
    }
    const std::int32_t result = parseConfigStream(file, fileName, table, mode);
    std::fclose(file);
    return result;
}

void defaultErrorReporter(ParseStatus status, const char* fileName, std::int32_t line,
                          const char* text) {
    if (text == nullptr) {
        text = ""; // reports without a line show an empty text
    }
    switch (status) {
    case PSTAT_OPEN_FAILED:
    case PSTAT_REPORTED:
        return;
    case PSTAT_CREATE_FAILED:
        std::fprintf(stderr, "Cannot create configuration file `%s'.\n", fileName);
        return;
    case PSTAT_NO_CLOSING_BRACE:
        std::fprintf(stderr, "%s(%d)\nThere is no closing brace.\n", fileName,
                     static_cast<int>(line));
        return;
    default:
        std::fprintf(stderr, "%s(%d): %s\n%s\n", fileName, static_cast<int>(line), text,
                     messageFor(status));
        return;
    }
}

} // namespace vorlan
