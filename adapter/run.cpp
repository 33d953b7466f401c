#include "run.h"

#include "connection.h"
#include "settings.h"
#include "start_program.h"
#include "trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlan {

namespace {

void sleepBetweenAttempts(std::uint64_t milliseconds) {
    platformSleepMilliseconds(milliseconds);
}

// The web server logs standard error: the operator learns that the visitor's answer is cut
// short, and where to look for why: a reset, or a body short of its Content-Length.
void reportCutAnswer(const AnswerProgress* answer) {
    char error[128];
    if (answer->broken != 0) {
        platformDescribeError(answer->broken, error, sizeof error);
    } else {
        std::snprintf(error, sizeof error,
                      "its body has %lld of the %lld bytes its Content-Length "
                      "declares",
                      static_cast<long long>(answer->framing.body),
                      static_cast<long long>(answer->framing.declared));
    }
    std::fprintf(stderr,
                 "vorlan: the application server cut its answer short after %lld bytes (%s); "
                 "its log says why\n",
                 static_cast<long long>(answer->received), error);
}

// Sends the request and relays the answer. The exit status: 0 after an exchange, 1 when the
// request could not be built, the connection broke, or the answer ended short of its length.
int exchange(SocketHandle socket) {
    EnvItem** items = envItemsCapture(platformEnvironment());
    if (items == nullptr) {
        return 1;
    }
    RequestMessage* message = requestBuildAt(items, requestTimeStamp(platformSecondsSinceEpoch()));
    envItemsRelease(items);
    if (message == nullptr || message->header == nullptr) {
        if (message != nullptr) {
            requestRelease(message);
        }
        return 1;
    }
    AnswerProgress answer{0, 0, 0, 0, framingFor(std::getenv("REQUEST_METHOD"))};
    const std::int32_t sent = sendRequest(socket, message, &answer);
    requestRelease(message);
    if (sent == SEND_OUTPUT_GONE) {
        return 0;
    }
    const RelayOutcome relayed = relayResponse(socket, &answer);
    if (relayed == RELAY_OUTPUT_GONE ||
        (relayed == RELAY_WHOLE && !endsShortOfItsLength(&answer.framing))) {
        return 0;
    }
    reportCutAnswer(&answer);
    return 1;
}

// How often a starting server is looked for: as long as the pauses left after attempt
// `attempt` would have lasted, each a second at least (without overflow: the largest settings
// wait all but for ever).
std::uint64_t startPolls(const AdapterConfig* config, std::int64_t attempt) {
    const std::int64_t left = static_cast<std::int64_t>(config->MaxConnectAttempts) - attempt + 1;
    std::uint64_t pause = retryPauseMilliseconds(config->ConnectRetryDelay);
    if (pause < kShortestStartPauseMilliseconds) {
        pause = kShortestStartPauseMilliseconds;
    }
    const std::uint64_t pollsPerPause = pause / kStartPollMilliseconds;
    if (left <= 0) {
        return 0;
    }
    const auto pauses = static_cast<std::uint64_t>(left);
    return pauses > UINT64_MAX / pollsPerPause ? UINT64_MAX : pauses * pollsPerPause;
}

SocketHandle attemptAndNote(const ServerAddress* server, const ConnectSteps* steps,
                            ConnectReport* report) {
    ConnectFailure failure{0, false, false};
    const SocketHandle socket = steps->attempt(server, &failure);
    ++report->attempts;
    if (socket == kNoSocket) {
        report->lastFailure = failure;
    }
    return socket;
}

// After an attempt found nothing listening: the program is started, here or by the adapter that
// holds the lock, and the server is looked for every kStartPollMilliseconds, `polls` times at
// most. kNoSocket with `unavailable` set when the program could not be started; with
// report->startFailed when its start failed, with report->startRefused when it may not be.
SocketHandle startAndAwait(const AdapterConfig* config, const ServerAddress* server,
                           const ConnectSteps* steps, std::uint64_t polls, ConnectReport* report,
                           bool* unavailable) {
    SocketHandle socket = kNoSocket;
    StartEnd end = START_ABANDONED;
    for (std::uint64_t poll = 0;; ++poll) {
        const StartClaim claim = steps->claimStart(config);
        if (claim == START_UNAVAILABLE || claim == START_FAILED || claim == START_REFUSED) {
            *unavailable = claim == START_UNAVAILABLE;
            report->startFailed = claim == START_FAILED;
            report->startRefused = claim == START_REFUSED;
            break;
        }
        // The adapter that held the lock before may have started it just now.
        if (claim == START_OURS) {
            if ((socket = attemptAndNote(server, steps, report)) != kNoSocket) {
                end = START_REACHED;
                break;
            }
            const std::uint64_t wait = polls > UINT64_MAX / kStartPollMilliseconds
                                           ? UINT64_MAX
                                           : polls * kStartPollMilliseconds;
            if (!steps->start(config, wait)) {
                *unavailable = true;
                break;
            }
        }
        if ((socket = attemptAndNote(server, steps, report)) != kNoSocket) {
            end = START_REACHED;
            break;
        }
        if (poll >= polls) {
            end = START_GAVE_UP;
            break;
        }
        steps->pause(kStartPollMilliseconds);
    }
    steps->finishStart(config, end);
    return socket;
}

constexpr char kUnavailableHead[] = "Status: 503 Service Unavailable\r\n"
                                    "Retry-After: 10\r\n"
                                    "Content-Type: text/html\r\n\r\n";
// The body when the page named cannot be read.
constexpr char kFallbackPage[] = "<!DOCTYPE html>\n<title>503 Service Unavailable</title>\n"
                                 "<h1>Service Unavailable</h1>\n";

// The largest UnavailablePage that is sent.
constexpr std::uint64_t kLargestPage = 1 << 20;

// A 503 answer with the page, or with a built-in one when the page may not be used (`problem`
// then says why, unless it could not be read).
CopyOutcome answerWithPage(const char* path, char* problem, std::size_t size) {
    if (!platformWriteOutput(kUnavailableHead, sizeof kUnavailableHead - 1)) {
        return COPY_OUTPUT_FAILED;
    }
    const FileHandle page = platformOpenPage(path, kLargestPage, problem, size);
    const CopyOutcome copied =
        page != kNoFile ? platformCopyFileToOutput(page, kLargestPage) : COPY_READ_FAILED;
    if (page != kNoFile) {
        platformCloseFile(page);
    }
    if (copied == COPY_READ_FAILED) {
        platformWriteOutput(kFallbackPage, sizeof kFallbackPage - 1);
    }
    return copied;
}

// The attempts are spent or no waiting mends what they met: a 503 answer with the page when
// it is set, and one line for the web server's log, which a connect that was not permitted
// always gets, with its cause and what must change. Never inlined, so that its buffers do not
// deepen the stack of every request (a page fault more, now and then).
[[gnu::noinline]] void reportUnreachable(const AdapterConfig* config, const ConnectReport* report) {
    const bool denied = report->lastFailure.denied;
    if (config->UnavailablePage == nullptr && !denied) {
        return; // the web server answers with its own error
    }
    char problem[kProblemSize] = "";
    const CopyOutcome copied =
        config->UnavailablePage != nullptr
            ? answerWithPage(config->UnavailablePage, problem, sizeof problem)
            : COPY_DONE;
    char error[128] = "the host name could not be resolved";
    if (report->lastFailure.error != 0) {
        platformDescribeError(report->lastFailure.error, error, sizeof error);
    }
    char port[16] = "";
    if (!platformNamesLocalSocket(config->Host)) {
        std::snprintf(port, sizeof port, " port %u", static_cast<std::uint16_t>(config->Port));
    }
    char page[kProblemSize + 300] = "";
    if (copied == COPY_READ_FAILED) {
        std::snprintf(page, sizeof page, "; UnavailablePage %s is not used: %s",
                      config->UnavailablePage, problem[0] != '\0' ? problem : "it cannot be read");
    }
    if (denied) {
        char fix[400];
        platformExplainDenied(platformNamesLocalSocket(config->Host) ? config->Host : nullptr, fix,
                              sizeof fix);
        std::fprintf(stderr, "vorlan: permission denied connecting to %s%s: %s%s\n", config->Host,
                     port, fix, page);
        return;
    }
    const char* start = report->startFailed    ? "; StartProgram failed to start it a moment ago"
                        : report->startRefused ? "; StartProgram may not be started (see above)"
                                               : "";
    std::fprintf(stderr, "vorlan: no application server at %s%s after %lld attempts: %s%s%s\n",
                 config->Host, port, static_cast<long long>(report->attempts), error, start, page);
}

constexpr char kHelp[] =
    "Usage: %s [--help | --version]\n"
    "\n"
    "vorlan %s, the Vorlan CGI adapter. A web server runs it once per HTTP request, as a CGI\n"
    "program: it sends the request to the application server that its settings name and relays\n"
    "the answer. Its settings: %s (man vorlan.cfg).\n"
    "\n"
    "Run without GATEWAY_INTERFACE, which every web server sets, it only answers --help and\n"
    "--version. To send a request by hand, give it what a web server would, for example:\n"
    "  GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET PATH_INFO=/ %s\n";

// No web server started the adapter: a person did, who is told what it is at once, instead of
// waiting while the attempts run out. Its arguments count only here: a web server may pass a
// query's words as arguments. Never inlined, as reportUnreachable.
[[gnu::noinline]] int answerByHand(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "vorlan";
    const char* first = argc > 1 ? argv[1] : "";
    // Written as the answer is, without the C library's standard output and its buffer.
    char text[sizeof kHelp + 3 * 4096];
    int length = -1;
    if (std::strcmp(first, "--version") == 0) {
        length = std::snprintf(text, sizeof text, "vorlan %s\n", VORLAN_VERSION);
    } else if (std::strcmp(first, "--help") == 0) {
        char* configPath = buildConfigPath(program);
        length = std::snprintf(text, sizeof text, kHelp, program, VORLAN_VERSION,
                               configPath != nullptr ? configPath : "vorlan.cfg", program);
        releaseConfigPath(configPath);
    }
    if (length >= 0) {
        platformWriteOutput(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
        return 0;
    }
    std::fprintf(stderr,
                 "%s: vorlan %s is a CGI adapter: it waits for a web server to run it, once per "
                 "request (a web server sets GATEWAY_INTERFACE, which is unset here); --help says "
                 "more\n",
                 program, VORLAN_VERSION);
    return 2;
}

} // namespace

const ConnectSteps kSystemConnectSteps{connectToServer, sleepBetweenAttempts, claimProgramStart,
                                       startProgram, finishProgramStart};

void startUp() {
    platformStartUp();
}

std::uint64_t retryPauseMilliseconds(std::int32_t delaySeconds) {
    if (delaySeconds <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(delaySeconds) * 1000U;
}

SocketHandle connectWithRetry(const AdapterConfig* config, const ServerAddress* server,
                              const ConnectSteps* steps, ConnectReport* report) {
    ConnectReport ignored{};
    report = report != nullptr ? report : &ignored;
    *report = ConnectReport{0, ConnectFailure{0, false, false}, false, false};
    bool mayStart = config->StartProgram != nullptr && steps->claimStart != nullptr;
    // 64 bits: a limit of 2147483647 must not make the index wrap.
    for (std::int64_t attempt = 0;; ++attempt) {
        SocketHandle socket = attemptAndNote(server, steps, report);
        if (socket != kNoSocket || report->lastFailure.denied) {
            return socket;
        }
        if (mayStart && report->lastFailure.nobodyListens) {
            mayStart = false; // once per run
            bool unavailable = false;
            socket = startAndAwait(config, server, steps, startPolls(config, attempt), report,
                                   &unavailable);
            if (socket != kNoSocket || !unavailable) {
                return socket; // connected, the time of every pause left spent, or no server coming
            }
        }
        if (attempt > config->MaxConnectAttempts) {
            return kNoSocket;
        }
        char message[96];
        std::snprintf(message, sizeof message, "Couldn't connect to AppServer,attempt %lld of %d",
                      static_cast<long long>(attempt),
                      static_cast<int>(config->MaxConnectAttempts));
        trace(message);
        const std::uint64_t pause = retryPauseMilliseconds(config->ConnectRetryDelay);
        if (pause > 0) {
            steps->pause(pause);
        }
    }
}

int runAdapter(int argc, char** argv) {
    // Every web server sets it for its CGI programs; looking costs no system call.
    if (std::getenv("GATEWAY_INTERFACE") == nullptr) {
        return answerByHand(argc, argv);
    }
    startUp();
    AdapterConfig config = kDefaultConfig;
    char* configPath = buildConfigPath(argc > 0 ? argv[0] : nullptr);
    if (configPath != nullptr) {
        loadSettings(&config, configPath);
        releaseConfigPath(configPath);
    }
    const ServerAddress server = resolveServer(config.Host, config.Port);
    ConnectReport report{};
    const SocketHandle socket = connectWithRetry(&config, &server, &kSystemConnectSteps, &report);
    if (socket == kNoSocket) {
        reportUnreachable(&config, &report);
    }
    // The socket is left to the end of the process, which closes it.
    const int status = socket != kNoSocket ? exchange(socket) : 1;
    releaseSettings(&config);
    return status;
}

} // namespace vorlan
