#include "start_program.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlan {

namespace {

// The start program and its lock, open once they have passed their checks, and its log.
CheckedFile program = kNoCheckedFile;
CheckedFile lock = kNoCheckedFile;
FileHandle startLog = kNoFile;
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

// How long the adapter that started the program waits for it to end once its lock is free: it
// ends within moments then, unless it let go of the lock and runs on.
constexpr std::uint64_t kEndingMilliseconds = 1000;

// "2025-12-10 13:03:07 UTC " for seconds since 1970, without the C library's time zones, which
// would cost every request the pages of their code. Returns its length.
std::size_t formatUtcTime(std::int64_t seconds, char* text, std::size_t size) {
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const std::int64_t time = seconds - days * 86400;
    // Days to a civil date, with years that begin on 1 March (so that leap days come last).
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2);
    const int written =
        std::snprintf(text, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC ",
                      static_cast<long long>(year), static_cast<long long>(month),
                      static_cast<long long>(day), static_cast<long long>(time / 3600),
                      static_cast<long long>(time / 60 % 60), static_cast<long long>(time % 60));
    return written > 0 ? std::min(static_cast<std::size_t>(written), size - 1) : 0;
}

// Appends one entry to StartProgramLog, after what the program wrote there itself: the site's
// owner may read that file, where the web server's error log is often out of reach.
void logEntry(const AdapterConfig* config, const char* text) {
    if (startLog == kNoFile && config->StartProgramLog != nullptr) {
        char problem[kProblemSize];
        startLog = platformOpenProgramLog(config->StartProgramLog, problem, sizeof problem);
    }
    if (startLog == kNoFile) {
        return; // one that may not be used was reported where the program was started
    }
    char entry[1200];
    std::size_t length = formatUtcTime(platformSecondsSinceEpoch(), entry, sizeof entry);
    const int written = std::snprintf(entry + length, sizeof entry - length, "vorlan: %s\n", text);
    if (written > 0) {
        length = std::min(length + static_cast<std::size_t>(written), sizeof entry - 1);
        entry[length - 1] = '\n';
        platformAppendToLog(startLog, entry, length);
    }
}

// Notes a failed start for the next kFailedStartMemorySeconds. `ended`: the program let go of
// its lock before a server listened; else it was given its time and no server listens. The line
// for the web server's log says what this adapter knows; so does the entry in StartProgramLog,
// but for a program that ended, which only the adapter that started it can tell about
// (failedStart).
void noteFailure(const AdapterConfig* config, bool ended) {
    writeNote(NOTE_FAILED, platformSecondsSinceEpoch() + kFailedStartMemorySeconds);
    failureKnown = true;
    char how[600] = "";
    const bool over =
        started && platformDescribeStartedProgram(ended ? kEndingMilliseconds : 0, how, sizeof how);
    const char* what =
        ended ? "ended before a server listened" : "was started, but no server listens";
    if (ended && !over && how[0] != '\0') {
        what = "closed its start lock before a server listened";
        std::snprintf(how + std::strlen(how), sizeof how - std::strlen(how),
                      " (a start script should exec the server, or leave it its descriptors)");
    }
    char host[300];
    describeHost(config, host, sizeof host);
    char text[1100];
    std::snprintf(text, sizeof text,
                  "StartProgram %s %s at %s%s%s; it is not started again for %d s",
                  config->StartProgram, what, host, how[0] != '\0' ? ": " : "", how,
                  static_cast<int>(kFailedStartMemorySeconds));
    std::fprintf(stderr,
                 "vorlan: %s (what it wrote to its standard error is in StartProgramLog, if set)\n",
                 text);
    if (started || !ended) {
        logEntry(config, text);
    }
}

// A failed start noted by another adapter: the one that started the program, and that alone can
// tell how it ended, writes the entry in StartProgramLog.
StartClaim failedStart(const AdapterConfig* config) {
    if (started && !failureKnown) {
        char how[600];
        const bool over = platformDescribeStartedProgram(kEndingMilliseconds, how, sizeof how);
        char host[300];
        describeHost(config, host, sizeof host);
        char text[1100];
        std::snprintf(text, sizeof text, "StartProgram %s %s at %s%s%s", config->StartProgram,
                      over ? "ended before a server listened" : "started no server", host,
                      how[0] != '\0' ? ": " : "", how);
        logEntry(config, text);
    }
    failureKnown = true;
    return START_FAILED;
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
        return failedStart(config);
    }
    if (started ? !platformStartedProgramEnded(&lock) : !holding && !platformTryLock(lock.file)) {
        return START_ELSEWHERE;
    }
    holding = true;
    // No program started before holds the lock any more: if its start is still pending, it
    // ended before anyone reached its server.
    const StartNote note = currentNote();
    if (note.state == NOTE_FAILED) {
        return failedStart(config);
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
    FileHandle& log = startLog;
    if (config->StartProgramLog != nullptr && log == kNoFile) {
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
    if (startLog != kNoFile) {
        platformCloseFile(startLog);
        startLog = kNoFile;
    }
    holding = false;
}

} // namespace vorlan
