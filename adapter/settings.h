// The settings file vorlan.cfg beside the adapter's executable.
#pragma once

#include "run.h"

namespace vorlan {

// The path of vorlan.cfg in the directory of `programPath`. The last backslash wins over
// any '/'; without a separator, or without a program path, the file is looked up in the
// current directory. A terminated heap text for releaseConfigPath, or null when memory ran out
// (then no file is read and the defaults stand).
char* buildConfigPath(const char* programPath);
void releaseConfigPath(char* path);

// Sets the keys that the file holds over what `config` holds already and returns `config`.
// Never fails: a missing or malformed file leaves the values it did not set.
AdapterConfig* loadSettings(AdapterConfig* config, const char* path);

// Releases the Host text that the file set, if any; the default is a constant.
void releaseSettings(AdapterConfig* config);

} // namespace vorlan
