#include "connection.h"
#include "run.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace vorlan;

namespace {

// A scripted connect loop: attempts fail until `succeedAt` (1-based; 0 = never).
struct Script {
    int attempts = 0;
    int succeedAt = 0;
    std::vector<std::uint64_t> pauses;
    std::uint32_t lastAddress = 0;
    std::int32_t lastPort = 0;
};
Script script;

SocketHandle scriptedAttempt(const ServerAddress* server) {
    ++script.attempts;
    script.lastAddress = server->ipv4;
    script.lastPort = server->port;
    return script.attempts == script.succeedAt ? 42 : kNoSocket;
}
void scriptedPause(std::uint64_t milliseconds) {
    script.pauses.push_back(milliseconds);
}
const ConnectSteps kScripted{scriptedAttempt, scriptedPause};

struct LoopCase {
    std::int32_t maxAttempts;
    std::int32_t delaySeconds;
    int expectedAttempts;
    int expectedPauses;
    std::uint64_t expectedPause;
};

void PrintTo(const LoopCase& c, std::ostream* out) {
    *out << "limit " << c.maxAttempts << ", delay " << c.delaySeconds;
}

class ConnectLoop : public ::testing::TestWithParam<LoopCase> {
  protected:
    void SetUp() override { script = Script{}; }
};

TEST_P(ConnectLoop, GivesUpAfterTheAttemptWhoseIndexExceedsTheLimit) {
    const LoopCase& c = GetParam();
    AdapterConfig config = kDefaultConfig;
    config.MaxConnectAttempts = c.maxAttempts;
    config.ConnectRetryDelay = c.delaySeconds;
    const ServerAddress server{0x0100007f, config.Port, nullptr};
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted), kNoSocket);
    EXPECT_EQ(script.attempts, c.expectedAttempts);
    ASSERT_EQ(static_cast<int>(script.pauses.size()), c.expectedPauses);
    for (std::uint64_t pause : script.pauses) {
        EXPECT_EQ(pause, c.expectedPause);
    }
    EXPECT_EQ(script.lastAddress, 0x0100007fu);
    EXPECT_EQ(script.lastPort, 8086);
}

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
    const ServerAddress server{1, config.Port, nullptr};
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted), 42);
    EXPECT_EQ(script.attempts, 3);
    EXPECT_EQ(script.pauses.size(), 2u);
}

TEST_F(ConnectLoop, LargestLimitNeverGivesUpWhileTheServerIsDown) {
    script.succeedAt = 5000;
    AdapterConfig config = kDefaultConfig;
    config.MaxConnectAttempts = INT32_MAX;
    const ServerAddress server{1, config.Port, nullptr};
    EXPECT_EQ(connectWithRetry(&config, &server, &kScripted), 42);
    EXPECT_EQ(script.attempts, 5000);
}

// Name lookups need the sockets of a started process (Windows Sockets answers none before).
struct ResolveHost : ::testing::Test {
    static void SetUpTestSuite() { startUp(); }
};

TEST_F(ResolveHost, DottedTextIsConvertedWithoutLookup) {
    EXPECT_EQ(resolveHost("127.0.0.1"), 0x0100007fu); // network byte order on little-endian hosts
    EXPECT_EQ(resolveHost("10.1.2.3"), 0x0302010au);
}

TEST_F(ResolveHost, RejectedDottedTextAndUnknownNamesFail) {
    EXPECT_EQ(resolveHost("256.1.1.1"), 0u);
    EXPECT_EQ(resolveHost("1.2.3.4.5"), 0u);
    EXPECT_EQ(resolveHost(""), 0u);
    EXPECT_EQ(resolveHost("..."), 0u);
    // Longer than any DNS name: rejected before any name server is asked, off the machine.
    EXPECT_EQ(resolveHost((std::string(250, 'x') + ".invalid").c_str()), 0u);
}

TEST_F(ResolveHost, LocalhostIsLookedUp) {
    EXPECT_EQ(resolveHost("localhost"), 0x0100007fu);
}

TEST(ConnectOnce, FailedResolutionOpensNoSocket) {
    EXPECT_EQ(connectOnce(0, 8086), kNoSocket);
}

TEST_F(ResolveHost, HostWithASlashIsASocketPathTakenWhole) {
    const ServerAddress server = resolveServer("/run/vorlan/app.sock", 8086);
    EXPECT_STREQ(server.socketPath, "/run/vorlan/app.sock");
    EXPECT_EQ(server.ipv4, 0u);
    EXPECT_EQ(resolveServer("127.0.0.1", 99).socketPath, nullptr);
    EXPECT_EQ(resolveServer("127.0.0.1", 99).ipv4, 0x0100007fu);
}

TEST_F(ResolveHost, SocketPathTooLongForTheAddressFailsInsteadOfBeingCut) {
    // A socket address holds 108 bytes with the terminator, on Linux and on Windows.
    const std::string fits = "/" + std::string(106, 's');
    const std::string tooLong = fits + "s";
    EXPECT_STREQ(resolveServer(fits.c_str(), 0).socketPath, fits.c_str());
    const ServerAddress failed = resolveServer(tooLong.c_str(), 0);
    EXPECT_EQ(failed.socketPath, nullptr);
    EXPECT_EQ(failed.ipv4, 0u);
    EXPECT_EQ(connectToServer(&failed), kNoSocket);
}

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
    char* path = buildConfigPath(programPath);
    std::string text = path != nullptr ? path : "(out of memory)";
    releaseConfigPath(path);
    return text;
}

TEST(ConfigPath, FileLiesBesideTheExecutable) {
    EXPECT_EQ(configPathFor("/usr/lib/cgi-bin/vorlan"), "/usr/lib/cgi-bin/vorlan.cfg");
    EXPECT_EQ(configPathFor("C:\\www\\cgi\\vorlan.exe"), "C:\\www\\cgi\\vorlan.cfg");
    EXPECT_EQ(configPathFor("/"), "/vorlan.cfg");
}

TEST(ConfigPath, BackslashWinsOverALaterSlash) {
    EXPECT_EQ(configPathFor("C:\\www/cgi/adapter.exe"), "C:\\vorlan.cfg");
}

TEST(ConfigPath, NoDirectoryMeansTheCurrentOne) {
    EXPECT_EQ(configPathFor("vorlan"), "vorlan.cfg");
    EXPECT_EQ(configPathFor(""), "vorlan.cfg");
    EXPECT_EQ(configPathFor(nullptr), "vorlan.cfg");
}

TEST(ConfigPath, LongProgramPathIsNeitherCutNorOverrun) {
    const std::string directory = "/" + std::string(2000, 'd') + "/";
    EXPECT_EQ(configPathFor((directory + "vorlan").c_str()), directory + "vorlan.cfg");
}

} // namespace
