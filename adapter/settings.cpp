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

// The length of the directory part of the settings file's path, its last separator included
// (the last backslash, or failing that the last '/', as buildConfigPath places it).
std::size_t directoryLength(const char* configPath) {
    const std::string_view path = configPath;
    std::size_t separator = path.rfind('\\');
    if (separator == std::string_view::npos) {
        separator = path.rfind('/');
    }
    return separator == std::string_view::npos ? 0 : separator + 1;
}

// A relative path is taken from the adapter's directory, where vorlan.cfg lies, once: every
// later use (the checks, the lock, the start, the working directory) has this one path.
void resolveBesideSettings(const char** text, const char* configPath) {
    const std::size_t directory = directoryLength(configPath);
    if (directory == 0 || platformPathIsAbsolute(*text)) {
        return; // without a directory part, the adapter's is the working directory
    }
    const std::size_t length = std::strlen(*text);
    auto* joined = static_cast<char*>(std::malloc(directory + length + 1));
    if (joined == nullptr) {
        releaseOptional(text); // unset rather than taken from elsewhere
        return;
    }
    std::memcpy(joined, configPath, directory);
    std::memcpy(joined + directory, *text, length + 1);
    std::free(const_cast<char*>(*text));
    *text = joined;
}

void settleOptionalSettings(AdapterConfig* config, const char* configPath) {
    for (const char** text :
         {&config->StartProgram, &config->StartProgramLog, &config->UnavailablePage}) {
        if (*text != nullptr && **text == '\0') {
            releaseOptional(text);
        }
        if (*text != nullptr) {
            resolveBesideSettings(text, configPath);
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
    settleOptionalSettings(config, path);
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
