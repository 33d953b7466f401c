// Starting the application server on demand (StartProgram), once between concurrent adapters.
#pragma once

#include "run.h"

namespace vorlan {

// The first call opens and checks StartProgram; when it may not be started, one line on
// standard error says why, and every call answers START_UNAVAILABLE. Otherwise each call
// tries the start lock (the program file itself) without waiting.
StartClaim claimProgramStart(const AdapterConfig* config);

// Starts StartProgram detached from the request; only while this adapter holds the lock.
bool startProgram(const AdapterConfig* config);

// Gives up the lock (and the open program file), if held.
void releaseProgramStart();

} // namespace vorlan
