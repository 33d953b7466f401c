#include "run.h"

#include "connection.h"
#include "settings.h"
#include "trace.h"

#include <cstdio>

namespace vorlan {

namespace {

void sleepBetweenAttempts(std::uint64_t milliseconds) {
    platformSleepMilliseconds(milliseconds);
}

// Sends the request and relays the answer. False when the request could not be built.
bool exchange(SocketHandle socket) {
    EnvItem** items = envItemsCapture(platformEnvironment());
    if (items == nullptr) {
        return false;
    }
    RequestMessage* message = requestBuildAt(items, requestTimeStamp(platformSecondsSinceEpoch()));
    envItemsRelease(items);
    if (message == nullptr || message->header == nullptr) {
        if (message != nullptr) {
            requestRelease(message);
        }
        return false;
    }
    HeldAnswer held{0, 0};
    const std::int32_t sent = sendRequest(socket, message, &held);
    requestRelease(message);
    if (sent != SEND_OUTPUT_GONE) {
        relayResponse(socket, &held);
    }
    return true;
}

} // namespace

const ConnectSteps kSystemConnectSteps{connectToServer, sleepBetweenAttempts};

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
                              const ConnectSteps* steps) {
    // 64 bits: a limit of 2147483647 must not make the index wrap.
    for (std::int64_t attempt = 0;; ++attempt) {
        const SocketHandle socket = steps->attempt(server);
        if (socket != kNoSocket) {
            return socket;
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
    startUp();
    AdapterConfig config = kDefaultConfig;
    char* configPath = buildConfigPath(argc > 0 ? argv[0] : nullptr);
    if (configPath != nullptr) {
        loadSettings(&config, configPath);
        releaseConfigPath(configPath);
    }
    const ServerAddress server = resolveServer(config.Host, config.Port);
    const SocketHandle socket = connectWithRetry(&config, &server, &kSystemConnectSteps);
    // The socket is left to the end of the process, which closes it.
    const int status = socket != kNoSocket && exchange(socket) ? 0 : 1;
    releaseSettings(&config);
    return status;
}

} // namespace vorlan
