// Parameter table lookup, value conversion and per-section arrays.
#include "config_parser.h"
#include "config_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorlan {
namespace {

constexpr long long int32Min = -2147483647LL - 1;
constexpr long long int32Max = 2147483647LL;
constexpr unsigned long long uint32Max = 4294967295ULL;

// The converted value of one setting, ready to be stored.
struct ConvertedValue {
    std::int32_t integer = 0; // BOOL, INT, UINT, LONG, ULONG (unsigned as its bit pattern)
    char* text = nullptr;     // STRING
    float single = 0.0F;
    double real = 0.0;
};

bool isKnownType(ParameterType type) {
    return type >= PTYPE_BOOL && type <= PTYPE_DOUBLE;
}

// The C library's white space, which strtol and friends skip before the number.
bool isConversionSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const ParameterEntry* findEntry(const char* name, const ParameterEntry* table) {
    for (const ParameterEntry* entry = table; entry->type != PTYPE_END; ++entry) {
        if (entry->name != nullptr && equalsIgnoringCase(name, entry->name)) {
            return entry;
        }
    }
    return nullptr;
}

std::size_t elementSize(ParameterType type) {
    switch (type) {
    case PTYPE_STRING:
    case PTYPE_STRING_LIST:
        return sizeof(void*);
    case PTYPE_FLOAT:
        return sizeof(float);
    case PTYPE_DOUBLE:
        return sizeof(double);
    default:
        return sizeof(std::int32_t);
    }
}

ParseStatus convertBool(const char* text, ConvertedValue* value) {
    static constexpr const char* trueWords[] = {"TRUE", "YES", "T", "Y", "1"};
    static constexpr const char* falseWords[] = {"FALSE", "NO", "F", "N", "0"};
    for (const char* word : trueWords) {
        if (equalsIgnoringCase(text, word)) {
            value->integer = 1;
            return PSTAT_OK;
        }
    }
    for (const char* word : falseWords) {
        if (equalsIgnoringCase(text, word)) {
            value->integer = 0;
            return PSTAT_OK;
        }
    }
    return PSTAT_NOT_BOOLEAN;
}

// strtol semantics with a 32-bit result on every platform: the 64-bit conversion is checked
// against the 32-bit range here, so a 64-bit long changes nothing.
ParseStatus convertSigned(const char* text, ConvertedValue* value) {
    char* end = nullptr;
    const long long converted = std::strtoll(text, &end, 10);
    if (*end != '\0') {
        return PSTAT_INVALID_NUMBER;
    }
    if (errno == ERANGE || converted < int32Min || converted > int32Max) {
        return PSTAT_OUT_OF_RANGE;
    }
    value->integer = static_cast<std::int32_t>(converted);
    return PSTAT_OK;
}

// strtoul semantics with a 32-bit result: the digits may not exceed 4294967295, and a leading
// minus negates modulo 2^32 (so "-1" is 4294967295 and "-4294967296" is out of range).
ParseStatus convertUnsigned(const char* text, ConvertedValue* value) {
    const char* signPosition = text;
    while (isConversionSpace(*signPosition)) {
        ++signPosition;
    }
    const bool negative = *signPosition == '-';
    char* end = nullptr;
    const unsigned long long converted = std::strtoull(text, &end, 10);
    if (*end != '\0') {
        return PSTAT_INVALID_NUMBER;
    }
    // strtoull has already negated modulo 2^64; undo that to see the magnitude written.
    const unsigned long long magnitude = negative ? 0ULL - converted : converted;
    if (errno == ERANGE || magnitude > uint32Max) {
        return PSTAT_OUT_OF_RANGE;
    }
    const auto bits = static_cast<std::uint32_t>(negative ? 0ULL - magnitude : magnitude);
    std::memcpy(&value->integer, &bits, sizeof bits);
    return PSTAT_OK;
}

// IEEE rounding to single precision, spelt out where the language leaves it undefined: from
// halfway between the largest float and the next power of two on, the result is infinite.
float narrowToSingle(double value) {
    constexpr double overflow = 0x1.ffffffp+127;
    if (value >= overflow) {
        return std::numeric_limits<float>::infinity();
    }
    if (value <= -overflow) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

ParseStatus convertReal(const char* text, double* result) {
    char* end = nullptr;
    const double converted = std::strtod(text, &end);
    if (*end != '\0') {
        return PSTAT_INVALID_NUMBER;
    }
    if (errno == ERANGE) {
        return PSTAT_OUT_OF_RANGE;
    }
    *result = converted;
    return PSTAT_OK;
}

ParseStatus convertValue(ParameterType type, const char* text, ConvertedValue* value) {
    switch (type) {
    case PTYPE_BOOL:
        return convertBool(text, value);
    case PTYPE_STRING:
        value->text = copyText(text, std::strlen(text));
        return value->text != nullptr ? PSTAT_OK : PSTAT_NO_MEMORY;
    case PTYPE_INT:
    case PTYPE_LONG:
        return convertSigned(text, value);
    case PTYPE_UINT:
    case PTYPE_ULONG:
        return convertUnsigned(text, value);
    case PTYPE_FLOAT: {
        // Beyond the single range the narrowing gives infinity or a subnormal; that is stored
        // as it comes, only the double conversion's range error counts.
        const ParseStatus status = convertReal(text, &value->real);
        if (status == PSTAT_OK) {
            value->single = narrowToSingle(value->real);
        }
        return status;
    }
    case PTYPE_DOUBLE:
        return convertReal(text, &value->real);
    default:
        return PSTAT_INTERNAL;
    }
}

// The variable a value goes to: the destination itself, or the section's array element.
// Null when the table or the arrays cannot take the value, so nothing is written through null.
void* targetSlot(const ParameterEntry* entry, ParseMode form, std::int32_t sectionIndex) {
    if (entry->destination == nullptr) {
        return nullptr;
    }
    if (form != PMODE_SECTIONED) {
        return entry->destination;
    }
    char* array = *static_cast<char**>(entry->destination);
    if (array == nullptr || sectionIndex < 0) {
        return nullptr;
    }
    return array + static_cast<std::size_t>(sectionIndex) * elementSize(entry->type);
}

void writeValue(ParameterType type, void* slot, const ConvertedValue& value) {
    switch (type) {
    case PTYPE_STRING:
        std::memcpy(slot, &value.text, sizeof value.text);
        break;
    case PTYPE_FLOAT:
        std::memcpy(slot, &value.single, sizeof value.single);
        break;
    case PTYPE_DOUBLE:
        std::memcpy(slot, &value.real, sizeof value.real);
        break;
    default:
        std::memcpy(slot, &value.integer, sizeof value.integer);
        break;
    }
}

ParseStatus appendToList(StringListNode** head, const char* text) {
    auto* node = static_cast<StringListNode*>(parserCalloc(1, sizeof(StringListNode)));
    char* copy = copyText(text, std::strlen(text));
    if (node == nullptr || copy == nullptr) {
        std::free(node);
        std::free(copy);
        return PSTAT_NO_MEMORY;
    }
    node->text = copy;
    node->next = nullptr;
    StringListNode** link = head;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = node;
    return PSTAT_OK;
}

void initialiseElement(ParameterType type, char* array, std::int32_t index) {
    void* slot = array + static_cast<std::size_t>(index) * elementSize(type);
    ConvertedValue initial;
    initial.integer = type == PTYPE_BOOL ? -1 : 0; // -1: not set in this section
    writeValue(type == PTYPE_STRING_LIST ? PTYPE_STRING : type, slot, initial);
}

} // namespace

ParseStatus storeParameter(const char* name, const ParameterEntry* table, const char* value,
                           ParseMode form, std::int32_t sectionIndex) {
    const ParameterEntry* entry = findEntry(name, table);
    if (entry == nullptr) {
        return PSTAT_UNKNOWN_PARAMETER;
    }
    // A range error seen after the conversion must belong to this conversion.
    errno = 0;
    if (!isKnownType(entry->type)) {
        return PSTAT_INTERNAL;
    }
    if (entry->type == PTYPE_STRING_LIST) {
        void* slot = targetSlot(entry, form, sectionIndex);
        return slot != nullptr ? appendToList(static_cast<StringListNode**>(slot), value)
                               : PSTAT_INTERNAL;
    }
    ConvertedValue converted;
    const ParseStatus status = convertValue(entry->type, value, &converted);
    if (status != PSTAT_OK) {
        return status;
    }
    void* slot = targetSlot(entry, form, sectionIndex);
    if (slot == nullptr) {
        std::free(converted.text);
        return PSTAT_INTERNAL;
    }
    writeValue(entry->type, slot, converted);
    return PSTAT_OK;
}

ParseStatus growSectionArrays(std::int32_t* sectionCounter, const ParameterEntry* table) {
    const std::int32_t index = ++*sectionCounter;
    for (const ParameterEntry* entry = table; entry->type != PTYPE_END; ++entry) {
        if (!isKnownType(entry->type) || entry->destination == nullptr || index < 0) {
            return PSTAT_INTERNAL;
        }
        auto** arrayVariable = static_cast<char**>(entry->destination);
        if (index == 0) {
            *arrayVariable = nullptr; // a fresh start, whatever the variable held
        }
        const std::size_t count = static_cast<std::size_t>(index) + 1;
        void* grown = parserRealloc(*arrayVariable, count * elementSize(entry->type));
        if (grown == nullptr) {
            return PSTAT_NO_MEMORY;
        }
        *arrayVariable = static_cast<char*>(grown);
        initialiseElement(entry->type, *arrayVariable, index);
    }
    return PSTAT_OK;
}

} // namespace vorlan
