#include "settings.h"

#include "allocation.h"
#include "config_parser.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vorlan {

char* buildConfigPath(const char* programPath) {
    constexpr std::string_view fileName = "vorlan.cfg";
    const std::string_view path = programPath != nullptr ? programPath : "";
    std::size_t separator = path.rfind('\\');
    if (separator == std::string_view::npos) {
        separator = path.rfind('/');
    }
    const std::size_t directoryLength = separator == std::string_view::npos ? 0 : separator + 1;
    // Zero-filled, so the terminator is already in place.
    auto* configPath =
        static_cast<char*>(allocZeroed(directoryLength + fileName.size() + 1, sizeof(char)));
    if (configPath == nullptr) {
        return nullptr;
    }
    std::memcpy(configPath, path.data(), directoryLength);
    std::memcpy(configPath + directoryLength, fileName.data(), fileName.size());
    return configPath;
}

void releaseConfigPath(char* path) {
    releaseBlock(path);
}

namespace {

// An optional text key: unset stays null, and an empty value counts as unset.
void releaseOptional(const char** text) {
    std::free(const_cast<char*>(*text));
    *text = nullptr;
}

void settleOptionalSettings(AdapterConfig* config) {
    for (const char** text :
         {&config->StartProgram, &config->StartProgramLog, &config->UnavailablePage}) {
        if (*text != nullptr && **text == '\0') {
            releaseOptional(text);
        }
    }
}

} // namespace

AdapterConfig* loadSettings(AdapterConfig* config, const char* path) {
    const ParameterEntry table[] = {
        {"Host", PTYPE_STRING, &config->Host},
        {"Port", PTYPE_INT, &config->Port},
        {"MaxConnectAttempts", PTYPE_INT, &config->MaxConnectAttempts},
        {"ConnectRetryDelay", PTYPE_INT, &config->ConnectRetryDelay},
        {"StartProgram", PTYPE_STRING, &config->StartProgram},
        {"StartProgramLog", PTYPE_STRING, &config->StartProgramLog},
        {"UnavailablePage", PTYPE_STRING, &config->UnavailablePage},
        {nullptr, PTYPE_END, nullptr},
    };
    trace("Trying to parse config file");
    std::FILE* file = platformOpenSettings(path);
    const std::int32_t result =
        file != nullptr ? parseConfigStream(file, path, table, PMODE_SIMPLE) : -1;
    platformCloseSettings(file);
    trace("Got config");
    if (result == -1) {
        trace("Whoops, Couldn't get config info");
    }
    settleOptionalSettings(config);
    return config;
}

void releaseSettings(AdapterConfig* config) {
    if (config->Host != kDefaultHost) {
        std::free(const_cast<char*>(config->Host));
    }
    config->Host = kDefaultHost;
    releaseOptional(&config->StartProgram);
    releaseOptional(&config->StartProgramLog);
    releaseOptional(&config->UnavailablePage);
}

} // namespace vorlan
