#include "start_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlan {

namespace {

// The start program and its lock, open once they have passed their checks.
CheckedFile program = kNoCheckedFile;
CheckedFile lock = kNoCheckedFile;
bool refused = false;
bool holding = false;          // this adapter holds the start lock
bool started = false;          // this adapter started the program
bool failureKnown = false;     // a failed start was found noted, or was noted here
std::int64_t givenSeconds = 0; // the time this adapter's start was given

// The note in the lock file: a start pending until a time, or a failed start remembered until
// a time (seconds since 1970), or nothing. One fixed-size record, written at once.
enum NoteState : std::int32_t { NOTE_NONE = 0, NOTE_STARTING = 1, NOTE_FAILED = 2 };
struct StartNote {
    NoteState state;
    std::int64_t until;
};
constexpr char kStarting[] = "starting";
constexpr char kFailed[] = "failed";
constexpr int kNoteSize = 30;
// A pending start is given at most this long, whatever the settings.
constexpr std::int64_t kLongestStartSeconds = 86400;

StartNote readNote() {
    char text[kNoteSize + 1] = {};
    platformReadNote(lock.file, text, kNoteSize);
    StartNote note{NOTE_NONE, 0};
    if (std::strncmp(text, kStarting, sizeof kStarting - 1) == 0) {
        note.state = NOTE_STARTING;
    } else if (std::strncmp(text, kFailed, sizeof kFailed - 1) == 0) {
        note.state = NOTE_FAILED;
    }
    note.until = std::strtoll(text + 9, nullptr, 10);
    return note;
}

// The note as it stands now: one whose time is over, or lies further ahead than any note is
// written for (the clock went back), is no note.
StartNote currentNote() {
    const StartNote note = readNote();
    const std::int64_t now = platformSecondsSinceEpoch();
    const std::int64_t furthest =
        now + 1 + (note.state == NOTE_FAILED ? kFailedStartMemorySeconds : kLongestStartSeconds);
    if (note.until <= now || note.until > furthest) {
        return StartNote{NOTE_NONE, 0};
    }
    return note;
}

void writeNote(NoteState state, std::int64_t until) {
    char text[kNoteSize + 1];
    const char* word = state == NOTE_STARTING ? kStarting : state == NOTE_FAILED ? kFailed : "none";
    std::snprintf(text, sizeof text, "%-8s %20lld\n", word, static_cast<long long>(until));
    platformWriteNote(lock.file, text, kNoteSize);
}

// The server's address as the lines name it.
void describeHost(const AdapterConfig* config, char* text, std::size_t size) {
    if (platformNamesLocalSocket(config->Host)) {
        std::snprintf(text, size, "%s", config->Host);
    } else {
        std::snprintf(text, size, "%s port %u", config->Host,
                      static_cast<unsigned>(static_cast<std::uint16_t>(config->Port)));
    }
}

// `ended`: the program ended before its server listened; else it was given its time and no
// server listens.
void noteFailure(const AdapterConfig* config, bool ended) {
    writeNote(NOTE_FAILED, platformSecondsSinceEpoch() + kFailedStartMemorySeconds);
    failureKnown = true;
    char host[300];
    describeHost(config, host, sizeof host);
    std::fprintf(stderr,
                 "vorlan: StartProgram %s %s at %s; it is not started again for %d s (what it "
                 "wrote to its standard error is in StartProgramLog, if set)\n",
                 config->StartProgram,
                 ended ? "ended before a server listened" : "was started, but no server listens",
                 host, static_cast<int>(kFailedStartMemorySeconds));
}

bool openStartFiles(const AdapterConfig* config) {
    char problem[kProblemSize];
    const char* socketPath = platformNamesLocalSocket(config->Host) ? config->Host : nullptr;
    if (!platformOpenProgram(config->StartProgram, &program, problem, sizeof problem)) {
        std::fprintf(stderr, "vorlan.cfg: StartProgram %s is not started: %s\n",
                     config->StartProgram, problem);
        return false;
    }
    if (!platformOpenStartLock(socketPath, config->StartProgram, &program, &lock, problem,
                               sizeof problem)) {
        platformCloseChecked(&program);
        std::fprintf(stderr,
                     "vorlan.cfg: StartProgram %s is not started: its start lock%s%s%s "
                     "cannot be used: %s\n",
                     config->StartProgram, socketPath != nullptr ? " " : "",
                     socketPath != nullptr ? socketPath : "", socketPath != nullptr ? ".lock" : "",
                     problem);
        return false;
    }
    return true;
}

} // namespace

StartClaim claimProgramStart(const AdapterConfig* config) {
    if (config->StartProgram == nullptr) {
        return START_UNAVAILABLE;
    }
    if (refused || (program.file == kNoFile && !openStartFiles(config))) {
        refused = true;
        return START_REFUSED;
    }
    if (currentNote().state == NOTE_FAILED) {
        failureKnown = true;
        return START_FAILED;
    }
    if (started ? !platformStartedProgramEnded(&lock) : !holding && !platformTryLock(lock.file)) {
        return START_ELSEWHERE;
    }
    holding = true;
    // No program started before holds the lock any more: if its start is still pending, it
    // ended before anyone reached its server.
    const StartNote note = currentNote();
    if (note.state == NOTE_FAILED) {
        failureKnown = true;
        return START_FAILED;
    }
    if (started || note.state == NOTE_STARTING) {
        noteFailure(config, true);
        return START_FAILED;
    }
    return START_OURS;
}

bool startProgram(const AdapterConfig* config, std::uint64_t waitMilliseconds) {
    if (!holding || started) {
        return false;
    }
    // Opened here, so that a log that may not be used is reported where the web server logs it.
    FileHandle log = kNoFile;
    if (config->StartProgramLog != nullptr) {
        char problem[kProblemSize];
        log = platformOpenProgramLog(config->StartProgramLog, problem, sizeof problem);
        if (log == kNoFile && problem[0] != '\0') {
            std::fprintf(stderr,
                         "vorlan.cfg: StartProgramLog %s is not used (the started program's "
                         "standard error goes to the null device): %s\n",
                         config->StartProgramLog, problem);
        }
    }
    const std::uint64_t waitSeconds = waitMilliseconds / 1000 + (waitMilliseconds % 1000 != 0);
    givenSeconds = waitSeconds < static_cast<std::uint64_t>(kLongestStartSeconds)
                       ? static_cast<std::int64_t>(waitSeconds)
                       : kLongestStartSeconds;
    writeNote(NOTE_STARTING, platformSecondsSinceEpoch() + givenSeconds);
    started = platformStartDetached(&program, config->StartProgram, log, &lock);
    if (log != kNoFile) {
        platformCloseFile(log);
    }
    if (!started) {
        writeNote(NOTE_NONE, 0);
    }
    return started;
}

void finishProgramStart(const AdapterConfig* config, StartEnd end) {
    if (lock.file != kNoFile) {
        const StartNote note = currentNote();
        if (end == START_REACHED && note.state == NOTE_STARTING) {
            writeNote(NOTE_NONE, 0);
        } else if (end == START_GAVE_UP && !failureKnown && note.state != NOTE_FAILED &&
                   (started ? givenSeconds > 0 : note.state == NOTE_NONE)) {
            // The program has had its time: this adapter gave it all it had, or the time of the
            // start pending is over (or none is pending, and whatever holds the lock does not
            // listen either).
            noteFailure(config, false);
        }
    }
    platformCloseChecked(&lock);
    platformCloseChecked(&program);
    holding = false;
}

} // namespace vorlan
