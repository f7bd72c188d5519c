// The daemon's start-up and its handling of open-door datagrams, as real processes on a
// simulated board.
#include "tests/e2e/e2e_harness.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the daemon as a real process against a simulated board and judges it from outside, by its
// log, its socket and whether it still runs. SetUp() starts only the board, so a test can first
// delete a parameter or a directory and then start the daemon. Because the daemon works on its own
// time, effects of a datagram or command are waited for in the log, which keeps growing throughout
// a test.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The first four values come back in the start-up log as 3, 5, 0 and 1; "14105" at 0
        // selects the 125 kHz reader.
        ASSERT_TRUE(unit.start_board(
            {{"14100", "3"}, {"14101", "5"}, {"14102", "0"}, {"14103", "1"}, {"14105", "0"}}));
    }
    void start() { ASSERT_TRUE(unit.start_daemon_until_ready()) << unit.log(); }
    SimUnit unit;
};

TEST_F(DaemonTest, StartupReadsTheParametersAndCreatesTheDoorSocket) {
    start();
    std::string log = unit.log();
    EXPECT_NE(log.find("respondInterTm:3\nopenHoldTm:5\ndoorMagneticCheckTm:0\nenableSnap:1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Create alarm server sockfd = "), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(stat((unit.root() + "/tmp/door_ns").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// The type is a signed 32-bit little-endian number: {0, 1, 0, 0} is 256 and four 0xFF bytes are
// -1. Missing bytes count as zero, so {1} alone is still type 1, and bytes after the fourth have
// no effect on it.
TEST_F(DaemonTest, DatagramsAreReadByTheirFirstFourBytes) {
    start();
    struct Row {
        const char *what;
        std::vector<uint8_t> datagram;
        const char *line;
    };
    std::vector<uint8_t> long_sip(300, 0xEE);
    long_sip[0] = 1;
    long_sip[1] = long_sip[2] = long_sip[3] = 0;
    const Row rows[] = {
        {"sip", {1, 0, 0, 0}, "\nThe sip call open door*********\n"},
        {"alarm", {2, 0, 0, 0}, "\nThe alarm open door*********\n"},
        {"other type", {3, 0, 0, 0}, "almType = 3 \n"},
        {"negative type", {0xFF, 0xFF, 0xFF, 0xFF}, "almType = -1 \n"},
        {"one byte", {1}, "\nThe sip call open door*********\n"},
        {"three bytes", {2, 0, 0}, "\nThe alarm open door*********\n"},
        {"little-endian", {0, 1, 0, 0}, "almType = 256 \n"},
        {"longer than 260 bytes", long_sip, "\nThe sip call open door*********\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Several rows expect the same line from one daemon, so a new occurrence has to be
        // counted: the long datagram's line is the third of its kind, after those of "sip" and
        // "one byte".
        int before = count_occurrences(unit.log(), row.line);
        ASSERT_TRUE(unit.send_datagram(row.datagram));
        EXPECT_TRUE(unit.wait_for_log(row.line, before + 1)) << unit.log();
    }
    EXPECT_TRUE(unit.daemon_running());
}

TEST_F(DaemonTest, EmptyDatagramDoesNotEndTheDaemon) {
    start();
    ASSERT_TRUE(unit.send_datagram({}));
    ASSERT_TRUE(unit.wait_for_log("alarm read error \n")) << unit.log();
    // A normal datagram after the empty one shows that the daemon still serves the socket and is
    // not merely alive.
    ASSERT_TRUE(unit.send_datagram({1, 0, 0, 0}));
    EXPECT_TRUE(unit.wait_for_log("\nThe sip call open door*********\n")) << unit.log();
    EXPECT_TRUE(unit.daemon_running());
}

TEST_F(DaemonTest, MissingSocketDirectoryIsRetriedWhileTheDaemonRuns) {
    std::string tmp = unit.root() + "/tmp";
    // rmdir() removes only an empty directory, so the socket file in it has to go first.
    unlink((tmp + "/audioPlaySockFile").c_str());
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    // start() would wait for a ready daemon, but here the failed socket creation has to be seen
    // first.
    ASSERT_TRUE(unit.start_daemon());
    ASSERT_TRUE(unit.wait_for_log("LocalSocketCreate /tmp/door_ns error \n")) << unit.log();
    EXPECT_NE(unit.log().find("bind sock = "), std::string::npos) << unit.log();
    EXPECT_TRUE(unit.daemon_running()) << "the daemon gave up without its socket";

    // Once the directory is back, a later pass creates the socket.
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    EXPECT_TRUE(unit.wait_for_log("successful!!! \n")) << unit.log();
    EXPECT_TRUE(unit.daemon_running());
}

TEST_F(DaemonTest, MissingParameterIsReportedAndStartupGoesOn) {
    bool ok = false;
    unit.control({"param", "14100", "--delete"}, &ok);
    ASSERT_TRUE(ok);
    start();
    EXPECT_NE(unit.log().find("Error get P_OPEN_DOOR_INTER_TM!"), std::string::npos) << unit.log();
}

} // namespace

namespace {

TEST_F(DaemonTest, BoardctlDrivesTheRunningUnit) {
    start();
    std::string out;
    EXPECT_EQ(boardctl(unit, "open sip", out), 0) << out;
    EXPECT_TRUE(unit.wait_for_log("\nThe sip call open door*********\n")) << unit.log();
    // The digits are bytes in sending order: 03 00 00 00 is read as type 3.
    EXPECT_EQ(boardctl(unit, "open raw 03000000", out), 0) << out;
    EXPECT_TRUE(unit.wait_for_log("almType = 3 \n")) << unit.log();
    // Without digits the datagram is empty, which the daemon logs as a read error.
    EXPECT_EQ(boardctl(unit, "open raw", out), 0) << out;
    EXPECT_TRUE(unit.wait_for_log("alarm read error \n")) << unit.log();

    EXPECT_EQ(boardctl(unit, "param 14101 9", out), 0) << out;
    EXPECT_EQ(boardctl(unit, "params", out), 0);
    EXPECT_NE(out.find("14101=9\n"), std::string::npos) << out;
    EXPECT_EQ(boardctl(unit, "param 14101 --delete", out), 0) << out;
    EXPECT_EQ(boardctl(unit, "params", out), 0);
    EXPECT_EQ(out.find("14101="), std::string::npos) << out;

    struct Refused {
        const char *args;
        int status;
    };
    // Status 2 is for commands that are malformed or unknown, 1 for well-formed ones that cannot
    // be carried out. The delete fails here only because "14101" was already deleted above, so
    // this table must stay after that step.
    const Refused refused[] = {
        {"open raw 0", 2},      {"open raw zz", 2},          {"open door", 2},
        {"no-such-command", 2}, {"param 14101 --delete", 1}, {"fail /dev/none 1", 1},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.args);
        EXPECT_EQ(boardctl(unit, r.args, out), r.status) << out;
    }
    EXPECT_TRUE(unit.daemon_running());
}

} // namespace
