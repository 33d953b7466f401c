// The adapter's run: start-up, settings, the bounded connect loop and one exchange.
#pragma once

#include "connection.h"
#include "platform.h"

#include <cstdint>

namespace vorlan {

struct AdapterConfig {
    const char* Host;
    std::int32_t Port;
    std::int32_t MaxConnectAttempts; // the loop gives up after attempt index m + 1
    std::int32_t ConnectRetryDelay;  // seconds between attempts
    // Optional, null when unset: the program that starts the application server when nothing
    // listens, the file its standard error goes to, and the page of a 503 answer when the
    // attempts are spent.
    const char* StartProgram;
    const char* StartProgramLog;
    const char* UnavailablePage;
};

// One object in the whole program, so that a Host still at its default can be told apart from
// a heap copy by its address.
inline constexpr char kDefaultHost[] = "localhost";
constexpr AdapterConfig kDefaultConfig{kDefaultHost, 8086, 10, 1, nullptr, nullptr, nullptr};

// What the adapter may do about a server that nobody runs (StartProgram).
enum StartClaim : std::int32_t {
    START_UNAVAILABLE = 0, // no StartProgram
    START_OURS = 1,        // this adapter holds the start lock: it starts the program
    START_ELSEWHERE = 2,   // the lock is taken: another adapter starts it, or a copy runs
    START_FAILED = 3,      // a start failed a moment ago: no server is coming
    START_REFUSED = 4,     // the program or its lock may not be used: no waiting mends that
};

// How the looking for a started server ended.
enum StartEnd : std::int32_t {
    START_REACHED = 0,   // connected
    START_GAVE_UP = 1,   // the time to look for it is spent
    START_ABANDONED = 2, // not started, or its start failed
};

// The steps of the connect loop that touch the world, replaceable in tests.
struct ConnectSteps {
    SocketHandle (*attempt)(const ServerAddress* server, ConnectFailure* failure);
    void (*pause)(std::uint64_t milliseconds);
    StartClaim (*claimStart)(const AdapterConfig* config); // may be called again and again
    // Only after START_OURS; `waitMilliseconds`: how long the server will be looked for.
    bool (*start)(const AdapterConfig* config, std::uint64_t waitMilliseconds);
    void (*finishStart)(const AdapterConfig* config, StartEnd end); // ends any claim
};

// The real steps: connectToServer, a sleep, and the start lock beside the socket or program.
extern const ConnectSteps kSystemConnectSteps;

// How often a started server is looked for while it starts.
constexpr std::uint64_t kStartPollMilliseconds = 25;
// The shortest pause counted for the time a started server is looked for: a ConnectRetryDelay
// of 0 would leave it none.
constexpr std::uint64_t kShortestStartPauseMilliseconds = 1000;
// How long a failed start is remembered: meanwhile no adapter starts the program again, and
// every one that finds no server answers at once.
constexpr std::int64_t kFailedStartMemorySeconds = 10;

// What the connect loop met, for the report of an unreachable server.
struct ConnectReport {
    std::int64_t attempts;
    ConnectFailure lastFailure;
    bool startFailed;  // the loop ended early: a start failed a moment ago
    bool startRefused; // the loop ended early: StartProgram may not be started
};

// Prepares the standard streams and sockets.
void startUp();

// The pause between attempts. Computed in 64 bits so that a large setting does not wrap;
// a negative setting means no pause.
std::uint64_t retryPauseMilliseconds(std::int32_t delaySeconds);

// Attempts until one connects or the attempt index exceeds MaxConnectAttempts: a setting m
// of 0 or more gives m + 2 attempts and m + 1 pauses, a negative one a single attempt. When an
// attempt finds that nothing listens and StartProgram may be started, the program is started
// once (by whichever concurrent adapter takes the lock first) and attempts follow every
// kStartPollMilliseconds for as long as the pauses left would have lasted, each counted as
// kShortestStartPauseMilliseconds at least; a start that failed ends the loop at once, and so
// does what no waiting mends: a connect that is not permitted, a StartProgram refused.
// Returns the connected socket, or kNoSocket; `report` (may be null) tells what was met.
SocketHandle connectWithRetry(const AdapterConfig* config, const ServerAddress* server,
                              const ConnectSteps* steps, ConnectReport* report);

// The whole run; uses only argv[0] (when there is one). Returns the exit status: 0 after an
// exchange, 1 when the application server stayed unreachable, the request could not be built,
// or the connection broke during the exchange (the application server cut its answer short).
// Without GATEWAY_INTERFACE no web server runs it: it answers --version and --help (status 0),
// or says in one line what it is (status 2), and does nothing else.
int runAdapter(int argc, char** argv);

} // namespace vorlan
