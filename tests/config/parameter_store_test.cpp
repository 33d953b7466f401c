// Lookup, conversion and storage of single values, and the per-section arrays.
#include "config_parser.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace vorlan;
using vorlan_test::freeList;
using vorlan_test::listText;

namespace {

// One variable of every stored type, preset to values no case stores.
struct Slots {
    // Preset values that no conversion case stores, so a failed store can be seen: a case that
    // fails expects "12345", "0.25", "0.125" or "null" back.
    std::int32_t integer = 12345;
    float single = 0.25F;
    double real = 0.125;
    char* text = nullptr;
};

// Formats the slot a case wrote, in the same spelling as the stored column of conversionCases, so
// that one string comparison checks every type.
std::string storedText(ParameterType type, const Slots& slots) {
    char buffer[64];
    switch (type) {
    case PTYPE_UINT:
    case PTYPE_ULONG:
        // The integer slot is reread as unsigned, so a stored bit pattern of -1 prints as
        // 4294967295 and the "-1" cases for the unsigned types can be checked.
        std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(slots.integer));
        return buffer;
    case PTYPE_FLOAT:
        // Nine significant digits are enough to tell any two floats apart, so the largest float
        // prints as 3.40282347e+38 rather than a rounded 3.4e+38.
        std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(slots.single));
        return buffer;
    case PTYPE_DOUBLE:
        // Seventeen digits show a double exactly enough that the conversion error of 1e39 and
        // -2.5e-3 becomes visible in the expected texts.
        std::snprintf(buffer, sizeof buffer, "%.17g", slots.real);
        return buffer;
    case PTYPE_STRING:
        // Quotes separate a stored empty text ("\"\"") from a slot the store never wrote ("null").
        return slots.text != nullptr ? "\"" + std::string(slots.text) + "\"" : "null";
    default:
        return std::to_string(slots.integer);
    }
}

// BOOL, INT, LONG, UINT and ULONG all share the one 32-bit integer slot, so every one of them is
// checked as a 32-bit target on every platform.
void* slotFor(ParameterType type, Slots& slots) {
    switch (type) {
    case PTYPE_FLOAT:
        return &slots.single;
    case PTYPE_DOUBLE:
        return &slots.real;
    case PTYPE_STRING:
        return &slots.text;
    default:
        return &slots.integer;
    }
}

// One conversion: the table type, the value text, the status storeParameter should return, and the
// slot as storedText prints it afterwards.
struct ConversionCase {
    ParameterType type;
    const char* text;
    ParseStatus status;
    const char* stored; // what the variable reads afterwards (the preset when nothing is stored)
};

// In every case with a failing status the slot keeps its preset, so a rejected value writes
// nothing. "99999999999x" is reported as an invalid number rather than out of range, and "1e400"
// overflows even a double, while "1e39" fits a double and only becomes inf when narrowed to float.
const ConversionCase conversionCases[] = {
    // Booleans: whole words only, either case.
    {PTYPE_BOOL, "Yes", PSTAT_OK, "1"},
    {PTYPE_BOOL, "y", PSTAT_OK, "1"},
    {PTYPE_BOOL, "t", PSTAT_OK, "1"},
    {PTYPE_BOOL, "TrUe", PSTAT_OK, "1"},
    {PTYPE_BOOL, "1", PSTAT_OK, "1"},
    {PTYPE_BOOL, "false", PSTAT_OK, "0"},
    {PTYPE_BOOL, "N", PSTAT_OK, "0"},
    {PTYPE_BOOL, "no", PSTAT_OK, "0"},
    {PTYPE_BOOL, "f", PSTAT_OK, "0"},
    {PTYPE_BOOL, "0", PSTAT_OK, "0"},
    {PTYPE_BOOL, "on", PSTAT_NOT_BOOLEAN, "12345"},
    {PTYPE_BOOL, "2", PSTAT_NOT_BOOLEAN, "12345"},
    {PTYPE_BOOL, "", PSTAT_NOT_BOOLEAN, "12345"},
    {PTYPE_BOOL, " yes", PSTAT_NOT_BOOLEAN, "12345"},
    {PTYPE_BOOL, "yes ", PSTAT_NOT_BOOLEAN, "12345"},
    {PTYPE_BOOL, "yess", PSTAT_NOT_BOOLEAN, "12345"},
    // Signed 32-bit, the same on every platform whatever the width of long.
    {PTYPE_INT, "", PSTAT_OK, "0"},
    {PTYPE_INT, " 12", PSTAT_OK, "12"},
    {PTYPE_INT, "+7", PSTAT_OK, "7"},
    {PTYPE_INT, "-0", PSTAT_OK, "0"},
    {PTYPE_INT, "2147483647", PSTAT_OK, "2147483647"},
    {PTYPE_INT, "-2147483648", PSTAT_OK, "-2147483648"},
    {PTYPE_INT, "2147483648", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_INT, "-2147483649", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_INT, "99999999999999999999", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_INT, "12abc", PSTAT_INVALID_NUMBER, "12345"},
    {PTYPE_INT, "0x10", PSTAT_INVALID_NUMBER, "12345"},
    {PTYPE_INT, "12 ", PSTAT_INVALID_NUMBER, "12345"},
    {PTYPE_INT, " ", PSTAT_INVALID_NUMBER, "12345"},
    {PTYPE_INT, "-", PSTAT_INVALID_NUMBER, "12345"},
    {PTYPE_INT, "99999999999x", PSTAT_INVALID_NUMBER, "12345"}, // leftovers before range
    {PTYPE_LONG, "2147483647", PSTAT_OK, "2147483647"},
    {PTYPE_LONG, "-2147483648", PSTAT_OK, "-2147483648"},
    {PTYPE_LONG, "2147483648", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_LONG, "-2147483649", PSTAT_OUT_OF_RANGE, "12345"},
    // Unsigned 32-bit: the digits may not exceed 4294967295; a minus negates modulo 2^32.
    {PTYPE_UINT, "4294967295", PSTAT_OK, "4294967295"},
    {PTYPE_UINT, "4294967296", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_UINT, "-1", PSTAT_OK, "4294967295"},
    {PTYPE_UINT, " -1", PSTAT_OK, "4294967295"},
    {PTYPE_UINT, "-4294967295", PSTAT_OK, "1"},
    {PTYPE_UINT, "-4294967296", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_UINT, "-18446744073709551615", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_UINT, "18446744073709551616", PSTAT_OUT_OF_RANGE, "12345"},
    {PTYPE_UINT, "+5", PSTAT_OK, "5"},
    {PTYPE_UINT, "", PSTAT_OK, "0"},
    {PTYPE_UINT, "1x", PSTAT_INVALID_NUMBER, "12345"},
    {PTYPE_ULONG, "4294967295", PSTAT_OK, "4294967295"},
    {PTYPE_ULONG, "-1", PSTAT_OK, "4294967295"},
    {PTYPE_ULONG, "4294967296", PSTAT_OUT_OF_RANGE, "12345"},
    // Floating point: single precision narrows without a range check of its own.
    {PTYPE_FLOAT, "1.5", PSTAT_OK, "1.5"},
    {PTYPE_FLOAT, "1e39", PSTAT_OK, "inf"},
    {PTYPE_FLOAT, "-1e39", PSTAT_OK, "-inf"},
    // Either side of halfway between the largest float and the next power of two.
    {PTYPE_FLOAT, "3.4028235e38", PSTAT_OK, "3.40282347e+38"},
    {PTYPE_FLOAT, "-3.4028235e38", PSTAT_OK, "-3.40282347e+38"},
    {PTYPE_FLOAT, "3.4028236e38", PSTAT_OK, "inf"},
    {PTYPE_FLOAT, "1e-50", PSTAT_OK, "0"},
    {PTYPE_FLOAT, "1e400", PSTAT_OUT_OF_RANGE, "0.25"},
    {PTYPE_FLOAT, "1.5x", PSTAT_INVALID_NUMBER, "0.25"},
    {PTYPE_FLOAT, "1e400x", PSTAT_INVALID_NUMBER, "0.25"},
    {PTYPE_FLOAT, "", PSTAT_OK, "0"},
    {PTYPE_DOUBLE, "1.5", PSTAT_OK, "1.5"},
    {PTYPE_DOUBLE, "1e39", PSTAT_OK, "9.9999999999999994e+38"},
    {PTYPE_DOUBLE, "-2.5e-3", PSTAT_OK, "-0.0025000000000000001"},
    {PTYPE_DOUBLE, "1e400", PSTAT_OUT_OF_RANGE, "0.125"},
    {PTYPE_DOUBLE, "abc", PSTAT_INVALID_NUMBER, "0.125"},
    // Texts are copied as they are.
    {PTYPE_STRING, "a b # c", PSTAT_OK, "\"a b # c\""},
    {PTYPE_STRING, "", PSTAT_OK, "\"\""},
};

// Each case gets fresh Slots and a one-entry table, so a value stored by one case cannot leak into
// the next. Simple mode ignores the section index 0.
TEST(StoreParameter, ConvertsAndChecksEachType) {
    for (const ConversionCase& c : conversionCases) {
        Slots slots;
        const ParameterEntry table[] = {{"Value", c.type, slotFor(c.type, slots)},
                                        {nullptr, PTYPE_END, nullptr}};
        EXPECT_EQ(storeParameter("value", table, c.text, PMODE_SIMPLE, 0), c.status)
            << "type " << c.type << " text '" << c.text << "'";
        EXPECT_EQ(storedText(c.type, slots), c.stored)
            << "type " << c.type << " text '" << c.text << "'";
        // For the types that are not text, slots.text is still null, and std::free of null does
        // nothing.
        std::free(slots.text);
    }
}

// The lookup takes the first entry whose name matches ignoring case. Both "port" and "PORT"
// therefore reach the first entry, and the later "PORT" entry is never written.
TEST(StoreParameter, LooksNamesUpWithoutRegardToCase) {
    std::int32_t port = 1;
    std::int32_t shadow = 2;
    const ParameterEntry table[] = {{"Port", PTYPE_INT, &port},
                                    {"PORT", PTYPE_INT, &shadow}, // never reached
                                    {nullptr, PTYPE_END, nullptr}};
    EXPECT_EQ(storeParameter("port", table, "10", PMODE_SIMPLE, 0), PSTAT_OK);
    EXPECT_EQ(storeParameter("PORT", table, "20", PMODE_SIMPLE, 0), PSTAT_OK);
    EXPECT_EQ(port, 20);
    EXPECT_EQ(shadow, 2);
    // Only a whole name matches: a prefix ("Por") or a longer name ("Ports") is reported as
    // unknown.
    EXPECT_EQ(storeParameter("Por", table, "1", PMODE_SIMPLE, 0), PSTAT_UNKNOWN_PARAMETER);
    EXPECT_EQ(storeParameter("Ports", table, "1", PMODE_SIMPLE, 0), PSTAT_UNKNOWN_PARAMETER);
    // table + 2 starts at the end marker, so this searches an empty table.
    EXPECT_EQ(storeParameter("Port", table + 2, "1", PMODE_SIMPLE, 0), PSTAT_UNKNOWN_PARAMETER);
    EXPECT_EQ(port, 20);
}

// A type outside the known range (10 or -1) or a null target gives PSTAT_INTERNAL, and value stays
// 5, so no such entry is written to.
TEST(StoreParameter, RejectsBadTableEntries) {
    std::int32_t value = 5;
    const ParameterEntry table[] = {{"High", static_cast<ParameterType>(10), &value},
                                    {"Negative", static_cast<ParameterType>(-1), &value},
                                    {"Nowhere", PTYPE_INT, nullptr},
                                    {nullptr, PTYPE_END, nullptr}};
    EXPECT_EQ(storeParameter("High", table, "1", PMODE_SIMPLE, 0), PSTAT_INTERNAL);
    EXPECT_EQ(storeParameter("Negative", table, "1", PMODE_SIMPLE, 0), PSTAT_INTERNAL);
    EXPECT_EQ(storeParameter("Nowhere", table, "1", PMODE_SIMPLE, 0), PSTAT_INTERNAL);
    EXPECT_EQ(value, 5);
}

TEST(StoreParameter, StringsAndListsBelongToTheCaller) {
    // The store never releases the text it replaces, which is why a string literal can serve as
    // the starting value here.
    char* text = const_cast<char*>("constant default"); // replaced, never released by the store
    StringListNode* list = nullptr;
    const ParameterEntry table[] = {{"Text", PTYPE_STRING, &text},
                                    {"List", PTYPE_STRING_LIST, &list},
                                    {nullptr, PTYPE_END, nullptr}};
    ASSERT_EQ(storeParameter("Text", table, "first", PMODE_SIMPLE, 0), PSTAT_OK);
    // The first copy is kept so the test can show that the second store leaves it intact, and it
    // must then be released here.
    char* first = text;
    ASSERT_EQ(storeParameter("Text", table, "second", PMODE_SIMPLE, 0), PSTAT_OK);
    EXPECT_STREQ(first, "first"); // still allocated, left to us
    EXPECT_STREQ(text, "second");
    std::free(first);
    std::free(text);

    // Each store to a list appends one node at the end, so the three values keep their order:
    // [one,two,three].
    for (const char* value : {"one", "two", "three"}) {
        ASSERT_EQ(storeParameter("list", table, value, PMODE_SIMPLE, 0), PSTAT_OK);
    }
    EXPECT_EQ(listText(list), "[one,two,three]");
    freeList(list);
}

// In sectioned mode the target is a pointer to an array with one element per section, and the last
// argument picks the element. While the array is still null there is no element to write, so the
// store returns PSTAT_INTERNAL.
TEST(StoreParameter, WritesTheSectionElementInSectionedForm) {
    std::int32_t* ports = nullptr;
    StringListNode** lists = nullptr;
    const ParameterEntry table[] = {{"Port", PTYPE_INT, &ports},
                                    {"List", PTYPE_STRING_LIST, &lists},
                                    {nullptr, PTYPE_END, nullptr}};
    // Without arrays there is nowhere to write.
    EXPECT_EQ(storeParameter("Port", table, "1", PMODE_SECTIONED, 0), PSTAT_INTERNAL);
    EXPECT_EQ(storeParameter("List", table, "a", PMODE_SECTIONED, 0), PSTAT_INTERNAL);
    std::int32_t section = -1;
    // Each call adds one element to every array and advances section by one, so two calls starting
    // from -1 leave two elements and section at 1.
    ASSERT_EQ(growSectionArrays(&section, table), PSTAT_OK);
    ASSERT_EQ(growSectionArrays(&section, table), PSTAT_OK);
    EXPECT_EQ(storeParameter("Port", table, "7", PMODE_SECTIONED, 1), PSTAT_OK);
    EXPECT_EQ(storeParameter("List", table, "a", PMODE_SECTIONED, 1), PSTAT_OK);
    EXPECT_EQ(storeParameter("List", table, "b", PMODE_SECTIONED, 1), PSTAT_OK);
    // Element 0 was never stored to, so it keeps the value growSectionArrays gave it: 0 for an
    // integer and an empty list.
    EXPECT_EQ(ports[0], 0);
    EXPECT_EQ(ports[1], 7);
    EXPECT_EQ(listText(lists[0]), "[]");
    EXPECT_EQ(listText(lists[1]), "[a,b]");
    // lists[0] is empty, so only the list in lists[1] owns nodes to release.
    freeList(lists[1]);
    std::free(lists);
    std::free(ports);
}

// With section at -1 the arrays are started again rather than extended. The first two pointers aim
// at a stack variable, and the test only stays valid if that old pointer is neither read nor
// released.
TEST(GrowSectionArrays, StartsAfreshAndInitialisesEachNewElement) {
    std::int32_t garbage = 0;
    auto* flags = reinterpret_cast<std::int32_t*>(&garbage); // not read, not released
    float* singles = reinterpret_cast<float*>(&garbage);
    double* reals = nullptr;
    char** texts = nullptr;
    const ParameterEntry table[] = {{"Flag", PTYPE_BOOL, &flags},
                                    {"Single", PTYPE_FLOAT, &singles},
                                    {"Real", PTYPE_DOUBLE, &reals},
                                    {"Text", PTYPE_STRING, &texts},
                                    {nullptr, PTYPE_END, nullptr}};
    std::int32_t section = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(growSectionArrays(&section, table), PSTAT_OK);
    }
    // Three growths from -1 give 0, 1 and 2, so section ends as the index of the last element.
    EXPECT_EQ(section, 2);
    for (int i = 0; i < 3; ++i) {
        // Boolean elements start at -1, while float, double and text elements start at zero or
        // null.
        EXPECT_EQ(flags[i], -1);
        EXPECT_EQ(singles[i], 0.0F);
        EXPECT_EQ(reals[i], 0.0);
        EXPECT_EQ(texts[i], nullptr);
    }
    std::free(flags);
    std::free(singles);
    std::free(reals);
    std::free(texts);
}

} // namespace
