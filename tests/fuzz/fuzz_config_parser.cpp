// Whole configuration files, in both modes, against a table of every type.
// The first byte picks the mode; the rest is the file, written byte for byte.
#include "fuzz_table.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void ignoreReport(vorlan::ParseStatus, const char*, std::int32_t, const char*) {}

std::string scratchPath() {
    return "/tmp/vorlan_fuzz_config_" + std::to_string(getpid()) + ".cfg";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    static const std::string path = scratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
    vorlan::parseErrorReporter = ignoreReport;

    if ((data[0] & 1) == 0) {
        vorlan_fuzz::Values values;
        vorlan_fuzz::Table<vorlan_fuzz::Values> table(values);
        const std::int32_t result =
            vorlan::parseConfigFile(path.c_str(), table.rows, vorlan::PMODE_SIMPLE);
        if (result != 0 && result != -1) {
            __builtin_trap(); // a simple file has no sections
        }
        values.release();
    } else {
        vorlan_fuzz::SectionValues values;
        vorlan_fuzz::Table<vorlan_fuzz::SectionValues> table(values);
        const std::int32_t result =
            vorlan::parseConfigFile(path.c_str(), table.rows, vorlan::PMODE_SECTIONED);
        if (result > 0 && result != vorlan::parsedSectionNameCount) {
            __builtin_trap(); // every header leaves exactly one name
        }
        // The arrays exist only when this parse met a header; each then has one element per
        // name in the list.
        const std::int32_t made = values.flag != nullptr ? vorlan::parsedSectionNameCount : 0;
        values.release(made);
        if (made > 0) {
            vorlan_fuzz::releaseSectionNames();
        }
    }
    return 0;
}
