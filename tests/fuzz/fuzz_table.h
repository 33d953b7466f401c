// A parameter table that holds every value type, with helpers to release what a parse stored.
#pragma once

#include "config_parser.h"
#include "string_list_release.h"

#include <cstdint>
#include <cstdlib>

namespace vorlan_fuzz {

using vorlan_test::freeList;

// Single-value destinations.
struct Values {
    // Each field's address goes into the Table row of the same name, and starting at zero or null
    // lets release run even when a parse stored nothing here.
    std::int32_t flag = 0;
    char* text = nullptr;
    std::int32_t number = 0;
    std::uint32_t count = 0;
    std::int32_t wide = 0;
    std::uint32_t wideCount = 0;
    vorlan::StringListNode* names = nullptr;
    float ratio = 0;
    double weight = 0;

    // Resetting to defaults afterwards means a second call hands null to free instead of an
    // already freed pointer.
    void release() {
        std::free(text);
        freeList(names);
        *this = Values{};
    }
};

// Per-section destinations: each holds an array grown by the parser.
struct SectionValues {
    // Each pointer stays null until growSectionArrays allocates its array, which is why release
    // checks text and names before indexing.
    std::int32_t* flag = nullptr;
    char** text = nullptr;
    std::int32_t* number = nullptr;
    std::uint32_t* count = nullptr;
    std::int32_t* wide = nullptr;
    std::uint32_t* wideCount = nullptr;
    vorlan::StringListNode** names = nullptr;
    float* ratio = nullptr;
    double* weight = nullptr;

    // `sections` elements were made; each array has at least that many.
    void release(std::int32_t sections) {
        // Element strings and lists are freed first, because their pointers live inside the arrays
        // freed below.
        for (std::int32_t i = 0; i < sections; ++i) {
            if (text != nullptr) {
                std::free(text[i]);
            }
            if (names != nullptr) {
                freeList(names[i]);
            }
        }
        // Freeing null is a no-op, so arrays that were never grown need no check.
        std::free(flag);
        std::free(text);
        std::free(number);
        std::free(count);
        std::free(wide);
        std::free(wideCount);
        std::free(names);
        std::free(ratio);
        std::free(weight);
        *this = SectionValues{};
    }
};

template <typename Storage> struct Table {
    // The last row, with a null name and PTYPE_END, ends the table.
    vorlan::ParameterEntry rows[10];
    explicit Table(Storage& s)
        : rows{{"Flag", vorlan::PTYPE_BOOL, &s.flag},
               {"Text", vorlan::PTYPE_STRING, &s.text},
               {"Number", vorlan::PTYPE_INT, &s.number},
               {"Count", vorlan::PTYPE_UINT, &s.count},
               {"Wide", vorlan::PTYPE_LONG, &s.wide},
               {"WideCount", vorlan::PTYPE_ULONG, &s.wideCount},
               {"Names", vorlan::PTYPE_STRING_LIST, &s.names},
               {"Ratio", vorlan::PTYPE_FLOAT, &s.ratio},
               {"Weight", vorlan::PTYPE_DOUBLE, &s.weight},
               {nullptr, vorlan::PTYPE_END, nullptr}} {}
};

// Slots are set to null after freeing so a repeated call does not free them twice, though the
// count itself is left unchanged.
inline void releaseSectionNames() {
    for (std::int32_t i = 0; i < vorlan::parsedSectionNameCount; ++i) {
        std::free(vorlan::parsedSectionNames[i]);
        vorlan::parsedSectionNames[i] = nullptr;
    }
}

} // namespace vorlan_fuzz
