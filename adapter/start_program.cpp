#include "start_program.h"

#include <cstdio>

namespace vorlan {

namespace {

// The program file, open once it has passed its checks; its lock is the start lock.
FileHandle program = kNoFile;
bool refused = false;
bool locked = false;

} // namespace

StartClaim claimProgramStart(const AdapterConfig* config) {
    if (refused || config->StartProgram == nullptr) {
        return START_UNAVAILABLE;
    }
    if (program == kNoFile) {
        const char* problem = "";
        program = platformOpenProgram(config->StartProgram, &problem);
        if (program == kNoFile) {
            refused = true;
            std::fprintf(stderr, "vorlan.cfg: StartProgram %s is not started: %s\n",
                         config->StartProgram, problem);
            return START_UNAVAILABLE;
        }
    }
    locked = locked || platformTryLockProgram(program);
    return locked ? START_OURS : START_ELSEWHERE;
}

bool startProgram(const AdapterConfig* config) {
    return locked && platformStartDetached(config->StartProgram, config->StartProgramLog);
}

void releaseProgramStart() {
    if (program != kNoFile) {
        platformCloseFile(program);
        program = kNoFile;
    }
    locked = false;
}

} // namespace vorlan
