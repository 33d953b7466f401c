#include "settings.h"

#include "trace.h"

#include <string_view>

namespace vorlan {

std::string buildConfigPath(const char* programPath) {
    constexpr std::string_view fileName = "vorlan.cfg";
    const std::string_view path = programPath != nullptr ? programPath : "";
    std::size_t separator = path.rfind('\\');
    if (separator == std::string_view::npos) {
        separator = path.rfind('/');
    }
    if (separator == std::string_view::npos) {
        return std::string(fileName);
    }
    std::string configPath(path.substr(0, separator + 1));
    configPath += fileName;
    return configPath;
}

AdapterConfig* loadSettings(AdapterConfig* config, const char* /*path*/) {
    // The settings file is not read yet: the defaults stand.
    trace("Trying to parse config file");
    return config;
}

} // namespace vorlan
