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
    START_UNAVAILABLE = 0, // no StartProgram, or one that may not be started
    START_OURS = 1,        // this adapter holds the start lock: it starts the program
    START_ELSEWHERE = 2,   // another adapter holds the lock and is starting it
};

// The steps of the connect loop that touch the world, replaceable in tests.
struct ConnectSteps {
    SocketHandle (*attempt)(const ServerAddress* server, ConnectFailure* failure);
    void (*pause)(std::uint64_t milliseconds);
    StartClaim (*claimStart)(const AdapterConfig* config); // may be called again and again
    bool (*start)(const AdapterConfig* config);            // only after START_OURS
    void (*releaseStart)();                                // ends any claim
};

// The real steps: connectToServer, a sleep, and the start lock on the program file.
extern const ConnectSteps kSystemConnectSteps;

// How often a started server is looked for while it starts.
constexpr std::uint64_t kStartPollMilliseconds = 25;
// The shortest pause counted for the time a started server is looked for: a ConnectRetryDelay
// of 0 would leave it none.
constexpr std::uint64_t kShortestStartPauseMilliseconds = 1000;

// What the connect loop met, for the report of an unreachable server.
struct ConnectReport {
    std::int64_t attempts;
    ConnectFailure lastFailure;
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
// kShortestStartPauseMilliseconds at least.
// Returns the connected socket, or kNoSocket; `report` (may be null) tells what was met.
SocketHandle connectWithRetry(const AdapterConfig* config, const ServerAddress* server,
                              const ConnectSteps* steps, ConnectReport* report);

// The whole run; uses only argv[0] (when there is one). Returns the exit status: 0 after an
// exchange, 1 when the application server stayed unreachable or the request could not be built.
int runAdapter(int argc, char** argv);

} // namespace vorlan
