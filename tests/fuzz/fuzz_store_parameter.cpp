// storeParameter over arbitrary names and values, in both storage forms.
// Input: a type byte, a form byte, then the name and the value separated by a NUL. The type
// byte sets the type of an extra first row named "Odd", including codes outside the known
// ones, which must be refused rather than used.
#include "fuzz_table.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void releaseOdd(vorlan::ParameterType type, unsigned char* slot) {
    void* pointer = nullptr;
    std::memcpy(&pointer, slot, sizeof pointer);
    if (type == vorlan::PTYPE_STRING) {
        std::free(pointer);
    } else if (type == vorlan::PTYPE_STRING_LIST) {
        vorlan_fuzz::freeList(static_cast<vorlan::StringListNode*>(pointer));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return -1;
    }
    const auto type = static_cast<vorlan::ParameterType>(static_cast<std::int8_t>(data[0]));
    const bool sectioned = (data[1] & 1) != 0;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t split = rest.find('\0');
    const std::string name = rest.substr(0, split);
    const std::string value = split == std::string::npos ? "" : rest.substr(split + 1);

    if (!sectioned) {
        alignas(16) unsigned char oddSlot[16] = {}; // room for any stored value
        vorlan_fuzz::Values values;
        vorlan_fuzz::Table<vorlan_fuzz::Values> known(values);
        vorlan::ParameterEntry rows[11];
        rows[0] = {"Odd", type, oddSlot};
        std::memcpy(rows + 1, known.rows, sizeof known.rows);
        const vorlan::ParseStatus status =
            vorlan::storeParameter(name.c_str(), rows, value.c_str(), vorlan::PMODE_SIMPLE, 0);
        if (status == vorlan::PSTAT_OK) {
            releaseOdd(type, oddSlot);
        }
        values.release();
        return 0;
    }

    vorlan_fuzz::SectionValues values;
    vorlan_fuzz::Table<vorlan_fuzz::SectionValues> table(values);
    std::int32_t section = -1;
    const std::int32_t sections = 1 + (data[1] >> 1) % 3;
    for (std::int32_t i = 0; i < sections; ++i) {
        if (vorlan::growSectionArrays(&section, table.rows) != vorlan::PSTAT_OK) {
            __builtin_trap(); // a table of known types always grows while memory lasts
        }
    }
    vorlan::storeParameter(name.c_str(), table.rows, value.c_str(), vorlan::PMODE_SECTIONED,
                           section);
    values.release(sections);
    return 0;
}
