// Starting the application server on demand (StartProgram): one copy at a time between
// concurrent adapters, and a start that failed is not tried again for a while.
#pragma once

#include "run.h"

namespace vorlan {

// The first call opens and checks StartProgram and its start lock; when the program may not
// be started, one line on standard error says why, and every call answers START_REFUSED.
// Then each call reads the note that the lock file keeps and tries the lock without waiting:
// START_FAILED while a failed start is remembered, or once the program that an adapter started
// has ended before anyone reached its server (which is noted then, with one line);
// START_OURS when this adapter holds the lock and no start is pending; else START_ELSEWHERE.
StartClaim claimProgramStart(const AdapterConfig* config);

// Starts StartProgram detached from the request; only after START_OURS. `waitMilliseconds`:
// how long the adapter looks for its server, the time a start is given before it counts as
// failed.
bool startProgram(const AdapterConfig* config, std::uint64_t waitMilliseconds);

// Ends the claim and closes its files: a pending start is done once its server was reached,
// and failed (noted, with one line) when the time to look for it is spent and its own time is
// over too.
void finishProgramStart(const AdapterConfig* config, StartEnd end);

} // namespace vorlan
