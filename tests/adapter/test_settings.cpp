/*
 * Writes a settings file for each test, loads it over kDefaultConfig with loadSettings, and checks
 * both the resulting values and the text written to standard error. Keys match in any case. A
 * malformed line, an unknown key or an out-of-range value stops the load and prints the file, the
 * line number, the line's text and a message. Values set before that line stay.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace vorlan;

namespace {

struct SettingsFile : ::testing::Test {
    // Named after the running test: ctest runs tests in parallel processes.
    std::string path = ::testing::TempDir() + "vorlan_settings_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
    AdapterConfig config = kDefaultConfig;

    // Releases the earlier load first, so that several loads in one test leak nothing. The file is
    // written in binary so that the \r\n line ends reach the parser unchanged.
    void load(const std::string& text) {
        releaseSettings(&config);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        ::testing::internal::CaptureStderr();
        // loadSettings hands back the config it was given.
        EXPECT_EQ(loadSettings(&config, path.c_str()), &config);
        diagnostics = ::testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        releaseSettings(&config);
        std::remove(path.c_str());
    }
    std::string diagnostics;
};

// The defaults stay: Host localhost, MaxConnectAttempts 10 and ConnectRetryDelay 1.
TEST_F(SettingsFile, OnlyTheKeysGivenChange) {
    load("# the port only\nport = 9000\n");
    EXPECT_STREQ(config.Host, "localhost");
    EXPECT_EQ(config.Port, 9000);
    EXPECT_EQ(config.MaxConnectAttempts, 10);
    EXPECT_EQ(config.ConnectRetryDelay, 1);
    EXPECT_EQ(diagnostics, "");
}

// The quotes around Host are dropped, \r\n line ends are accepted, and a trailing # comment is
// ignored.
TEST_F(SettingsFile, AllFourKeys) {
    load("Host = \"app server.local\"\r\nPORT=1\r\nmaxconnectattempts = -1\r\n"
         "ConnectRetryDelay = 0 # no pause\r\n");
    EXPECT_STREQ(config.Host, "app server.local");
    EXPECT_EQ(config.Port, 1);
    EXPECT_EQ(config.MaxConnectAttempts, -1);
    EXPECT_EQ(config.ConnectRetryDelay, 0);
}

TEST_F(SettingsFile, EmptyValuesAndTheLaterLineWinning) {
    load("Host =\nPort =\nConnectRetryDelay = 5\nConnectRetryDelay = 7\n");
    EXPECT_STREQ(config.Host, "");
    EXPECT_EQ(config.Port, 0);
    EXPECT_EQ(config.ConnectRetryDelay, 7);
}

TEST_F(SettingsFile, ListBlockKeepsItsLastValue) {
    // Values stored before a malformed block line stay: nothing is rolled back.
    load("Port = {\n  8000\n  # skipped\n  8001 }\n}\n");
    EXPECT_EQ(config.Port, 8000);
    EXPECT_EQ(diagnostics, path + "(4):   8001 }\nSyntax error\n");
    load("Port = {\n  8000\n  8001\n}\n");
    EXPECT_EQ(config.Port, 8001);
}

TEST_F(SettingsFile, MalformedLineStopsTheLoadAndKeepsEarlierValues) {
    load("Port = 9000\nMaxConnectAttempts = 3x\nConnectRetryDelay = 9\n");
    EXPECT_EQ(config.Port, 9000);
    EXPECT_EQ(config.MaxConnectAttempts, 10);
    EXPECT_EQ(config.ConnectRetryDelay, 1);
    EXPECT_EQ(diagnostics, path + "(2): MaxConnectAttempts = 3x\nInvalid number\n");
}

TEST_F(SettingsFile, UnknownKeyStopsTheLoad) {
    load("Colour = blue\nPort = 9000\n");
    EXPECT_EQ(config.Port, 8086);
    EXPECT_EQ(diagnostics, path + "(1): Colour = blue\nUnrecognized parameter\n");
}

// 2147483648 does not fit in 32 signed bits, so the default 8086 stays.
TEST_F(SettingsFile, OutOfRangeValueKeepsTheDefault) {
    load("Port = 2147483648\n");
    EXPECT_EQ(config.Port, 8086);
    EXPECT_EQ(diagnostics, path + "(1): Port = 2147483648\nOut of range\n");
}

TEST_F(SettingsFile, RelativePathsAreTakenFromTheDirectoryOfTheFile) {
    // Relative paths are joined to the settings file's directory. An absolute path is kept as
    // written.
    load("StartProgram = app/start\nStartProgramLog = /var/log/app.log\n"
         "UnavailablePage = busy.html\n");
    const std::string directory = path.substr(0, path.find_last_of("\\/") + 1);
    EXPECT_EQ(config.StartProgram, directory + "app/start");
    EXPECT_STREQ(config.StartProgramLog, "/var/log/app.log");
    EXPECT_EQ(config.UnavailablePage, directory + "busy.html");
}

TEST_F(SettingsFile, MissingFileChangesNothingAndSaysNothing) {
    ::testing::internal::CaptureStderr();
    loadSettings(&config, (path + ".absent").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(config.Host, "localhost");
    EXPECT_EQ(config.Port, 8086);
}

} // namespace
