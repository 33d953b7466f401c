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
};

// One object in the whole program, so that a Host still at its default can be told apart from
// a heap copy by its address.
inline constexpr char kDefaultHost[] = "localhost";
constexpr AdapterConfig kDefaultConfig{kDefaultHost, 8086, 10, 1};

// The two steps of the connect loop that touch the world, replaceable in tests.
struct ConnectSteps {
    SocketHandle (*attempt)(const ServerAddress* server);
    void (*pause)(std::uint64_t milliseconds);
};

// The real steps: connectToServer and a sleep.
extern const ConnectSteps kSystemConnectSteps;

// Prepares the standard streams and sockets.
void startUp();

// The pause between attempts. Computed in 64 bits so that a large setting does not wrap;
// a negative setting means no pause.
std::uint64_t retryPauseMilliseconds(std::int32_t delaySeconds);

// Attempts until one connects or the attempt index exceeds MaxConnectAttempts: a setting m
// of 0 or more gives m + 2 attempts and m + 1 pauses, a negative one a single attempt.
// Returns the connected socket, or kNoSocket.
SocketHandle connectWithRetry(const AdapterConfig* config, const ServerAddress* server,
                              const ConnectSteps* steps);

// The whole run; uses only argv[0] (when there is one). Returns the exit status: 0 after an
// exchange, 1 when the application server stayed unreachable or the request could not be built.
int runAdapter(int argc, char** argv);

} // namespace vorlan
