// What nobody without a key may do to the door, tried on the real processes: stop the daemon
// while the door is held open, or take the door socket's path away before it starts.
#include "tests/e2e/e2e_harness.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FailSafeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Hold time 600 s: the hold cannot end during the test; the 125 kHz unit.
        ASSERT_TRUE(unit.start_board(
            {{"14100", "0"}, {"14101", "600"}, {"14102", "0"}, {"14103", "0"}, {"14105", "0"}}));
        unit.enrol("00ab12cd");
    }
    // Presents the enrolled 125 kHz card and waits for the door to open.
    void open_with_card() {
        bool ok = false;
        unit.control({"card125k", "0x00ab12cd"}, &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 1; })) << unit.log();
        unit.control({"card125k", "none"}, &ok);
    }
    SimUnit unit;
};

TEST_F(FailSafeTest, StopWhileTheDoorIsOpenLocksItAndExitsZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const int stops_before = count_occurrences(unit.log(), "doord stopped, door locked");
        ASSERT_TRUE(unit.start_daemon_until_ready(stops_before + 1)) << unit.log();
        open_with_card();
        const uint64_t asked_us = unit.board_time_us();
        ASSERT_TRUE(unit.signal_daemon(sig));
        EXPECT_EQ(unit.wait_daemon_exit(), 0) << unit.log();
        EXPECT_EQ(unit.output("door_relay"), 0) << "the daemon left the door open";
        const auto offs = unit.changes("door_relay", asked_us);
        ASSERT_FALSE(offs.empty());
        EXPECT_EQ(offs.back().value, 0);
        EXPECT_TRUE(unit.wait_for_log("doord stopped, door locked", stops_before + 1))
            << unit.log();
    }
}

TEST_F(FailSafeTest, DirectoryAtTheSocketPathDoesNotStopTheUnit) {
    const std::string path = unit.root() + "/tmp/door_ns";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); // any local user may do this while it is down
    ASSERT_TRUE(unit.start_daemon());
    ASSERT_TRUE(unit.wait_for_log("LocalSocketCreate /tmp/door_ns error \n")) << unit.log();
    open_with_card();
    EXPECT_TRUE(unit.daemon_running());

    // Once the path is free again, the socket comes back and serves a SIP request.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_TRUE(unit.wait_for_log("successful!!! \n")) << unit.log();
    const int sips = count_occurrences(unit.log(), "The sip call open door");
    ASSERT_TRUE(unit.send_datagram({1, 0, 0, 0}));
    EXPECT_TRUE(unit.wait_for_log("The sip call open door", sips + 1)) << unit.log();
}

} // namespace
