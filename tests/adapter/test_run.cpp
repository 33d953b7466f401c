/*
 * Runs connectWithRetry on scripted steps (kScripted) in place of real sockets, so the exact
 * number of attempts and the length of each pause can be checked. Every scripted step reads and
 * updates the one global `script`, and each fixture resets it in SetUp. The remaining tests check
 * three things: how resolveServer turns host texts into addresses or a socket path, how
 * readContentLength and requestBody read the body length, and where buildConfigPath puts the
 * settings file.
 */
#include "connection.h"
#include "run.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace vorlan;

namespace {

// A scripted connect loop: attempts fail (nothing listens) until `succeedAt` (1-based; 0 =
// never), or, once the program is started, `afterStart` attempts later; the start lock is
// another adapter's for the first `lockedElsewhere` claims.
struct Script {
    // Counts the connect attempts. It also serves as the clock that says when a started program
    // comes up.
    int attempts = 0;
    int succeedAt = 0;
    // Every pause requested by the loop, in milliseconds, in the order requested.
    std::vector<std::uint64_t> pauses;
    // The port of the latest attempt. It shows that the configured port reaches the connect step.
    std::int32_t lastPort = 0;
    // Any value other than START_OURS is returned by every claim. With START_OURS, the answer
    // depends on lockedElsewhere and on whether a start has happened.
    StartClaim startable = START_OURS;
    int lockedElsewhere = 0;
    int claims = 0;
    int starts = 0;
    int afterStart = 0;
    // The attempt count at the moment of the start. Attempt startedAt + afterStart is the first to
    // connect.
    int startedAt = 0;
    int releases = 0;
    bool denied = false; // every attempt is not permitted
};
Script script;

SocketHandle scriptedAttempt(const ServerAddress* server, ConnectFailure* failure) {
    ++script.attempts;
    script.lastPort = server->port;
    // Up either at exactly attempt succeedAt, or at any attempt from afterStart past the start
    // onward. For example, a start at attempt 2 with afterStart 7 connects at attempt 9.
    const bool up = script.attempts == script.succeedAt ||
                    (script.starts > 0 && script.attempts >= script.startedAt + script.afterStart);
    *failure = ConnectFailure{111, !script.denied, script.denied};
    return up ? 42 : kNoSocket;
}
void scriptedPause(std::uint64_t milliseconds) {
    script.pauses.push_back(milliseconds);
}
StartClaim scriptedClaim(const AdapterConfig*) {
    ++script.claims;
    if (script.startable != START_OURS) {
        return script.startable;
    }
    // Once started, the program holds the lock.
    return script.claims <= script.lockedElsewhere || script.starts > 0 ? START_ELSEWHERE
                                                                        : START_OURS;
}
// Records the attempt count so that scriptedAttempt can measure afterStart from here. The start
// always succeeds.
bool scriptedStart(const AdapterConfig*, std::uint64_t) {
    ++script.starts;
    script.startedAt = script.attempts;
    return true;
}
// Each call is one release of the start lock. The tests expect exactly one release per claimed
// start.
void scriptedFinish(const AdapterConfig*, StartEnd) {
    ++script.releases;
}
const ConnectSteps kScripted{scriptedAttempt, scriptedPause, scriptedClaim, scriptedStart,
                             scriptedFinish};

// One row of the loop table: the configured limit and delay, then the attempts, pauses and pause
// length they must give.
struct LoopCase {
    std::int32_t maxAttempts;
    std::int32_t delaySeconds;
    int expectedAttempts;
    int expectedPauses;
    std::uint64_t expectedPause;
};

// Lets gtest name a failing row by its limit and delay.
void PrintTo(const LoopCase& c, std::ostream* out) {
    *out << "limit " << c.maxAttempts << ", delay " << c.delaySeconds;
}

class ConnectLoop : public ::testing::TestWithParam<LoopCase> {
  protected:
    void SetUp() override { script = Script{}; }
};

// From the rows: a limit n gives n + 2 attempts, but never fewer than 1. There is one pause
// between each pair of attempts, of delay × 1000 ms, and none when the delay is 0 or below.
TEST_P(ConnectLoop, GivesUpAfterTheAttemptWhoseIndexExceedsTheLimit) {
    const LoopCase& c = GetParam();
    AdapterConfig config = kDefaultConfig;
    config.MaxConnectAttempts = c.maxAttempts;
    config.ConnectRetryDelay = c.delaySeconds;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    ConnectReport report{};
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, &report), kNoSocket);
    EXPECT_EQ(report.attempts, c.expectedAttempts);
    EXPECT_EQ(script.attempts, c.expectedAttempts);
    ASSERT_EQ(static_cast<int>(script.pauses.size()), c.expectedPauses);
    for (std::uint64_t pause : script.pauses) {
        EXPECT_EQ(pause, c.expectedPause);
    }
    // The default port, since the test sets none.
    EXPECT_EQ(script.lastPort, 8086);
    EXPECT_EQ(script.starts, 0); // no StartProgram
}

// The last two rows show that the millisecond product is computed in 64 bits: INT32_MAX seconds
// gives 2147483647000 ms without wrapping.
INSTANTIATE_TEST_SUITE_P(
    Counts, ConnectLoop,
    ::testing::Values(LoopCase{10, 1, 12, 11, 1000}, // the defaults: 12 attempts, 11 pauses
                      LoopCase{0, 1, 2, 1, 1000}, LoopCase{-1, 1, 1, 0, 0},
                      LoopCase{INT32_MIN, 5, 1, 0, 0}, LoopCase{3, 0, 5, 0, 0},
                      LoopCase{3, -7, 5, 0, 0}, LoopCase{1, 2147483, 3, 2, 2147483000ULL},
                      LoopCase{1, INT32_MAX, 3, 2, 2147483647000ULL}));

TEST_F(ConnectLoop, StopsAtTheFirstConnectedSocket) {
    script.succeedAt = 3;
    AdapterConfig config = kDefaultConfig;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    // The loop stops at the first socket: attempt 3 connects, after 2 pauses.
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), 42);
    EXPECT_EQ(script.attempts, 3);
    EXPECT_EQ(script.pauses.size(), 2u);
}

TEST_F(ConnectLoop, StartsTheProgramOnceAndLooksForItOftenWithinTheSameBound) {
    AdapterConfig config = kDefaultConfig; // 11 pauses of a second in all
    config.StartProgram = "/srv/app/start";
    script.afterStart = 7; // up at the 7th attempt after the start
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    // Nine attempts and six short polls, none of them a full second. The poll rate takes over once
    // the program is started.
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), 42);
    EXPECT_EQ(script.starts, 1);
    // The first attempt, one more under the lock, then one every 25 ms.
    EXPECT_EQ(script.attempts, 2 + 7);
    EXPECT_EQ(script.pauses, std::vector<std::uint64_t>(6, kStartPollMilliseconds));
    EXPECT_EQ(script.releases, 1);
}

// The bound is the same with or without a start. A limit of 1 leaves two pauses of a second, which
// at 25 ms each makes the 80 polls.
TEST_F(ConnectLoop, StartedServerThatNeverComesIsGivenUpAtTheSameBound) {
    AdapterConfig config = kDefaultConfig;
    config.MaxConnectAttempts = 1;
    config.StartProgram = "/srv/app/start";
    script.afterStart = 1000000;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), kNoSocket);
    EXPECT_EQ(script.starts, 1);
    // Two pauses of a second were left: 80 looks 25 ms apart.
    EXPECT_EQ(script.pauses.size(), 80u);
}

struct StartBoundCase {
    std::int32_t maxAttempts;
    std::int32_t delaySeconds;
    std::size_t expectedPolls;
};

void PrintTo(const StartBoundCase& c, std::ostream* out) {
    *out << "limit " << c.maxAttempts << ", delay " << c.delaySeconds;
}

class StartBound : public ::testing::TestWithParam<StartBoundCase> {
  protected:
    void SetUp() override { script = Script{}; }
};

// A delay of 0 or below still counts as one second per pause left. Limit 1 gives 2 pauses and 80
// polls, delay 2 gives 4000 ms and 160 polls, and limit -1 leaves no pause, so no polls.
TEST_P(StartBound, StartedServerIsLookedForAsLongAsThePausesLeftEachASecondAtLeast) {
    const StartBoundCase& c = GetParam();
    AdapterConfig config = kDefaultConfig;
    config.MaxConnectAttempts = c.maxAttempts;
    config.ConnectRetryDelay = c.delaySeconds;
    config.StartProgram = "/srv/app/start";
    script.afterStart = 1000000;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), kNoSocket);
    EXPECT_EQ(script.starts, 1);
    EXPECT_EQ(script.pauses, std::vector<std::uint64_t>(c.expectedPolls, kStartPollMilliseconds));
}

INSTANTIATE_TEST_SUITE_P(Delays, StartBound,
                         ::testing::Values(StartBoundCase{1, 0, 80}, StartBoundCase{1, -5, 80},
                                           StartBoundCase{1, 2, 160}, StartBoundCase{-1, 0, 0}));

// A start that is remembered as failed ends the loop after the first attempt, with no pause. The
// claim is still released once.
TEST_F(ConnectLoop, RememberedFailedStartEndsTheLoopAtOnce) {
    AdapterConfig config = kDefaultConfig;
    config.StartProgram = "/srv/app/start";
    script.startable = START_FAILED;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    ConnectReport report{};
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, &report), kNoSocket);
    EXPECT_EQ(script.attempts, 1);
    EXPECT_TRUE(report.startFailed);
    EXPECT_EQ(script.pauses.size(), 0u);
    EXPECT_EQ(script.releases, 1);
}

// START_REFUSED is checked both with and without a denied attempt. A denial is reported as
// lastFailure.denied. The refusal shows in startRefused only when the attempt was not denied.
TEST_F(ConnectLoop, WhatNoWaitingMendsEndsTheLoopAtOnce) {
    for (const bool denied : {true, false}) {
        script = Script{};
        script.denied = denied;
        script.startable = START_REFUSED;
        AdapterConfig config = kDefaultConfig;
        config.StartProgram = "/srv/app/start";
        const ServerAddress server = resolveServer("127.0.0.1", config.Port);
        ConnectReport report{};
        EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, &report), kNoSocket);
        EXPECT_EQ(script.attempts, 1);
        EXPECT_EQ(script.pauses.size(), 0u);
        EXPECT_EQ(report.lastFailure.denied, denied);
        EXPECT_EQ(report.startRefused, !denied);
    }
}

// Each claim answers START_ELSEWHERE, so this adapter never starts the program. It only polls at
// the start rate until attempt 5 connects.
TEST_F(ConnectLoop, WhileAnotherAdapterStartsItThisOneOnlyLooks) {
    AdapterConfig config = kDefaultConfig;
    config.StartProgram = "/srv/app/start";
    script.lockedElsewhere = 1000000;
    script.succeedAt = 5; // started by the other adapter
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), 42);
    EXPECT_EQ(script.starts, 0);
    EXPECT_EQ(script.pauses, std::vector<std::uint64_t>(3, kStartPollMilliseconds));
}

// A program that may not be started is claimed once. After that the plain loop runs as if no
// StartProgram were set: 12 attempts and 11 pauses of 1000 ms.
TEST_F(ConnectLoop, ProgramThatMayNotBeStartedLeavesTheLoopAsItWas) {
    AdapterConfig config = kDefaultConfig;
    config.StartProgram = "/srv/app/start";
    script.startable = START_UNAVAILABLE;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), kNoSocket);
    EXPECT_EQ(script.claims, 1);
    EXPECT_EQ(script.attempts, 12);
    EXPECT_EQ(script.pauses, std::vector<std::uint64_t>(11, 1000));
}

// With limit INT32_MAX, limit + 2 cannot be formed in 32 bits. The loop still keeps going past
// attempt 5000.
TEST_F(ConnectLoop, LargestLimitNeverGivesUpWhileTheServerIsDown) {
    script.succeedAt = 5000;
    AdapterConfig config = kDefaultConfig;
    config.MaxConnectAttempts = INT32_MAX;
    const ServerAddress server = resolveServer("127.0.0.1", config.Port);
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted, nullptr), 42);
    EXPECT_EQ(script.attempts, 5000);
}

// Name lookups need the sockets of a started process (Windows Sockets answers none before).
struct ResolveHost : ::testing::Test {
    // Runs once, before the first test of the suite.
    static void SetUpTestSuite() { startUp(); }
};

// The resolved addresses as text, "4:127.0.0.1" or "6:0:0:0:0:0:0:0:1".
std::vector<std::string> addressesOf(const char* host) {
    const ServerAddress server = resolveServer(host, 8086);
    std::vector<std::string> texts;
    for (std::int32_t index = 0; index < server.count; ++index) {
        const IpAddress& address = server.addresses[index];
        std::string text = address.family == 4 ? "4:" : "6:";
        const int parts = address.family == 4 ? 4 : 8;
        for (int part = 0; part < parts; ++part) {
            // An IPv6 group is two address bytes read high byte first. For example, bytes fe 80
            // give 65152.
            const int value = address.family == 4
                                  ? address.bytes[part]
                                  : address.bytes[2 * part] * 256 + address.bytes[2 * part + 1];
            text += (part > 0 ? (address.family == 4 ? "." : ":") : "") + std::to_string(value);
        }
        texts.push_back(text);
    }
    return texts;
}

using Addresses = std::vector<std::string>;

TEST_F(ResolveHost, DottedTextIsConvertedWithoutLookup) {
    EXPECT_EQ(addressesOf("127.0.0.1"), Addresses{"4:127.0.0.1"});
    EXPECT_EQ(addressesOf("10.1.2.3"), Addresses{"4:10.1.2.3"});
}

TEST_F(ResolveHost, Ipv6TextWithOrWithoutBracketsIsConvertedWithoutLookup) {
    EXPECT_EQ(addressesOf("::1"), Addresses{"6:0:0:0:0:0:0:0:1"});
    EXPECT_EQ(addressesOf("[::1]"), Addresses{"6:0:0:0:0:0:0:0:1"});
    // A doubled '::' and an unclosed bracket both give no address at all.
    EXPECT_EQ(addressesOf("[fe80::1:2]"), Addresses{"6:65152:0:0:0:0:0:1:2"});
    EXPECT_EQ(addressesOf("::1::2"), Addresses{});
    EXPECT_EQ(addressesOf("[::1"), Addresses{});
}

TEST_F(ResolveHost, RejectedDottedTextAndUnknownNamesFail) {
    EXPECT_EQ(addressesOf("256.1.1.1"), Addresses{});
    EXPECT_EQ(addressesOf("1.2.3.4.5"), Addresses{});
    EXPECT_EQ(addressesOf(""), Addresses{});
    EXPECT_EQ(addressesOf("..."), Addresses{});
    // Longer than any DNS name: rejected before any name server is asked, off the machine.
    EXPECT_EQ(addressesOf((std::string(250, 'x') + ".invalid").c_str()), Addresses{});
}

TEST_F(ResolveHost, LocalhostIsLookedUpWithEachOfItsAddresses) {
    const Addresses found = addressesOf("localhost");
    EXPECT_NE(std::find(found.begin(), found.end(), "4:127.0.0.1"), found.end());
}

TEST_F(ResolveHost, FailedResolutionOpensNoSocket) {
    const ServerAddress server = resolveServer("256.1.1.1", 8086);
    ConnectFailure failure{};
    // When the host could not be resolved, no connection is tried. Error 0 and nobodyListens false
    // keep this apart from a refused connection.
    EXPECT_EQ(connectToServer(&server, &failure), kNoSocket);
    EXPECT_EQ(failure.error, 0);
    EXPECT_FALSE(failure.nobodyListens);
}

TEST_F(ResolveHost, HostWithASlashIsASocketPathTakenWhole) {
    // A slash anywhere in the host makes the whole text a socket path, with no addresses. A
    // numeric host leaves socketPath null.
    const ServerAddress server = resolveServer("/run/vorlan/app.sock", 8086);
    EXPECT_STREQ(server.socketPath, "/run/vorlan/app.sock");
    EXPECT_EQ(server.count, 0);
    EXPECT_EQ(resolveServer("127.0.0.1", 99).socketPath, nullptr);
}

TEST_F(ResolveHost, SocketPathTooLongForTheAddressFailsInsteadOfBeingCut) {
    // A socket address holds 108 bytes with the terminator, on Linux and on Windows.
    const std::string fits = "/" + std::string(106, 's');
    const std::string tooLong = fits + "s";
    EXPECT_STREQ(resolveServer(fits.c_str(), 0).socketPath, fits.c_str());
    const ServerAddress failed = resolveServer(tooLong.c_str(), 0);
    EXPECT_EQ(failed.socketPath, nullptr);
    EXPECT_EQ(failed.count, 0);
    ConnectFailure failure{};
    EXPECT_EQ(connectToServer(&failed, &failure), kNoSocket);
}

// Leading blanks and one sign are allowed, and reading stops at the first non-digit. No digits
// gives 0, "0x" is not taken as hex, and overflow is held at INT64_MAX.
TEST(ContentLength, ReadAsASignedDecimalClampedToSixtyFourBits) {
    EXPECT_EQ(readContentLength("123"), 123);
    EXPECT_EQ(readContentLength("  \t42"), 42);
    EXPECT_EQ(readContentLength("+7"), 7);
    EXPECT_EQ(readContentLength("-5"), -5);
    EXPECT_EQ(readContentLength("12abc"), 12);
    EXPECT_EQ(readContentLength("abc"), 0);
    EXPECT_EQ(readContentLength(""), 0);
    EXPECT_EQ(readContentLength("0x10"), 0);
    EXPECT_EQ(readContentLength("2147483700"), INT64_C(2147483700));
    EXPECT_EQ(readContentLength("99999999999999999999999"), INT64_MAX);
    EXPECT_EQ(readContentLength("-99999999999"), INT64_C(-99999999999));
}

TEST(ContentLength, ChunkedBodyWithoutLengthIsReadToTheEnd) {
    // "chunked" anywhere in the transfer encoding, in any case, means the body runs to the end. A
    // stated length overrides it, a negative length becomes 0, and an empty length counts as none.
    EXPECT_TRUE(requestBody(nullptr, "chunked").untilEnd);
    EXPECT_TRUE(requestBody(nullptr, "gzip, Chunked ").untilEnd);
    EXPECT_FALSE(requestBody(nullptr, nullptr).untilEnd);
    EXPECT_FALSE(requestBody(nullptr, "gzip").untilEnd);
    const RequestBody stated = requestBody("12", "chunked");
    EXPECT_FALSE(stated.untilEnd);
    EXPECT_EQ(stated.length, 12);
    EXPECT_EQ(requestBody("-4", nullptr).length, 0);
    EXPECT_TRUE(requestBody("", "chunked").untilEnd);
    EXPECT_FALSE(requestBody("", nullptr).untilEnd);
}

// The path as text; the heap copy is released.
std::string configPathFor(const char* programPath) {
    // The path is a heap copy, and null means memory ran out. It is released here on either
    // outcome.
    char* path = buildConfigPath(programPath);
    std::string text = path != nullptr ? path : "(out of memory)";
    releaseConfigPath(path);
    return text;
}

TEST(ConfigPath, FileLiesBesideTheExecutable) {
    // The file name is vorlan.cfg whatever the program is called, with or without an .exe ending.
    EXPECT_EQ(configPathFor("/usr/lib/cgi-bin/vorlan"), "/usr/lib/cgi-bin/vorlan.cfg");
    EXPECT_EQ(configPathFor("C:\\www\\cgi\\vorlan.exe"), "C:\\www\\cgi\\vorlan.cfg");
    EXPECT_EQ(configPathFor("/"), "/vorlan.cfg");
}

TEST(ConfigPath, BackslashWinsOverALaterSlash) {
    // When there is a backslash, the directory ends at the last one, even if slashes follow it.
    EXPECT_EQ(configPathFor("C:\\www/cgi/adapter.exe"), "C:\\vorlan.cfg");
}

TEST(ConfigPath, NoDirectoryMeansTheCurrentOne) {
    EXPECT_EQ(configPathFor("vorlan"), "vorlan.cfg");
    EXPECT_EQ(configPathFor(""), "vorlan.cfg");
    EXPECT_EQ(configPathFor(nullptr), "vorlan.cfg");
}

TEST(ConfigPath, LongProgramPathIsNeitherCutNorOverrun) {
    const std::string directory = "/" + std::string(2000, 'd') + "/";
    // A 2000-character directory must come back whole.
    EXPECT_EQ(configPathFor((directory + "vorlan").c_str()), directory + "vorlan.cfg");
}

} // namespace
