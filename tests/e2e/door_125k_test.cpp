// A unit set to the 125 kHz reader, as real processes on a simulated board: cards presented
// with boardctl's card125k open the door or not, the relay goes off after the hold time, and
// open-door datagrams restart the hold.
//
// The board stamps each output change with the real time at which it served the daemon's
// request, and the daemon decides by whole seconds of its own clock: a loaded machine can put
// any delay between the two. So the times are checked against the seconds the daemon logs
// with its decision (its openwait), as lower bounds only.
#include "app/userdb.h"
#include "sim/board_protocol.h"
#include "tests/e2e/e2e_harness.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sqlite3.h>
#include <sstream>
#include <unistd.h>

namespace {

class Door125kTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(unit.start_board(
            {{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}, {"14105", "0"}}));
        unit.enrol("00ab12cd");
    }
    void start() { ASSERT_TRUE(unit.start_daemon_until_ready()) << unit.log(); }
    void present(const std::string &number) {
        bool ok = false;
        unit.control({"card125k", number}, &ok);
        ASSERT_TRUE(ok);
    }
    // The daemon's decision to switch the relay off: the second it took the decision and the
    // openwait it compared with, from its log line. Result false when it has not logged one.
    bool close_decision(long &now_s, long &openwait_s) {
        std::string log = unit.log();
        size_t at = log.find("nowTm = ");
        long hold_s = 0;
        return at != std::string::npos &&
               std::sscanf(log.c_str() + at, "nowTm = %ld,holdtime = %ld, openwait = %ld", &now_s,
                           &hold_s, &openwait_s) == 3;
    }
    // Waits for the next second of the wall clock (the board's and the daemon's clock).
    void next_second() {
        const time_t start = time(nullptr);
        ASSERT_TRUE(unit.wait_until([&] { return time(nullptr) != start; }));
    }

    SimUnit unit;
};

TEST_F(Door125kTest, EnrolledCardOpensTheDoorUntilTheHoldEnds) {
    start();
    EXPECT_EQ(unit.output("reader_power_125k"), 1);
    EXPECT_EQ(unit.output("door_relay"), 0);
    const uint64_t presented_us = unit.board_time_us();
    present("0x00ab12cd");
    ASSERT_TRUE(unit.wait_for_log("\nThe card uid exist database*********\n")) << unit.log();
    ASSERT_TRUE(unit.wait_until([&] { return unit.prompts().size() == 1; }));
    EXPECT_EQ(unit.prompts(), std::vector<std::string>{"MsgState=1"});
    EXPECT_NE(unit.log().find("operate_id125k_log carId is:11211469*********\n"),
              std::string::npos);

    // The daemon switches the relay after its log line and the prompt: wait for both changes.
    ASSERT_TRUE(unit.wait_until([&] { return unit.changes("door_relay").size() >= 2; }))
        << unit.log();
    std::vector<SimUnit::Change> relay = unit.changes("door_relay");
    ASSERT_EQ(relay.size(), 2u);
    EXPECT_EQ(relay[0].value, 1);
    EXPECT_EQ(relay[1].value, 0);
    EXPECT_GE(relay[0].time_us, presented_us);
    // Off only in a second after openwait + hold (2 s), and switched on no earlier than
    // openwait (the daemon reads the clock before it switches).
    long decided_s = 0, openwait_s = 0;
    ASSERT_TRUE(close_decision(decided_s, openwait_s)) << unit.log();
    EXPECT_GE(decided_s, openwait_s + 3);
    EXPECT_GE(static_cast<long>(relay[0].time_us / 1000000), openwait_s);
    EXPECT_GE(static_cast<long>(relay[1].time_us / 1000000), openwait_s + 3);

    // The backlight lit for the card and went dark again after its three seconds. The daemon
    // reads its clock just after it lights it and switches it off in the third second after
    // that reading; time() may trail the board's clock by a tick, so at a second's boundary the
    // reading can lie in the second before the lit stamp: the dark second is 2 or more past it.
    ASSERT_TRUE(
        unit.wait_until([&] { return unit.changes("backlight_level", presented_us).size() >= 2; }));
    std::vector<SimUnit::Change> backlight = unit.changes("backlight_level", presented_us);
    ASSERT_EQ(backlight.size(), 2u);
    EXPECT_EQ(backlight[0].value, 5);
    EXPECT_EQ(backlight[1].value, 0);
    EXPECT_GE(backlight[1].time_us / 1000000, backlight[0].time_us / 1000000 + 2);
}

TEST_F(Door125kTest, UnknownCardGetsPromptTwoAndTheDoorStaysShut) {
    start();
    const uint64_t presented_us = unit.board_time_us();
    present("0x80000001");
    ASSERT_TRUE(unit.wait_for_log("\nThe operate_id125k_log uid not exist database*********\n"))
        << unit.log();
    ASSERT_TRUE(unit.wait_until([&] { return !unit.prompts().empty(); }));
    EXPECT_EQ(unit.prompts(), std::vector<std::string>{"MsgState=2"});
    EXPECT_NE(unit.log().find("operate_id125k_log carId is:-2147483647*********\n"),
              std::string::npos);
    // Lit for the card (it may be dark again by now on a slow machine).
    std::vector<SimUnit::Change> backlight = unit.changes("backlight_level", presented_us);
    ASSERT_FALSE(backlight.empty());
    EXPECT_EQ(backlight[0].value, 5);
    EXPECT_EQ(unit.output("door_relay"), 0);
    EXPECT_TRUE(unit.changes("door_relay").empty());
}

TEST_F(Door125kTest, DatagramRestartsTheHoldOfAnOpenDoor) {
    // A hold far longer than the test keeps the card's opening from ending before the
    // datagram arrives, however slow the machine; the short hold set after the datagram
    // then ends the door's opening counted from the datagram's second.
    unit.param("14101", "60");
    start();
    present("11211469");
    ASSERT_TRUE(unit.wait_for_log("open_the_door is close \n")) << unit.log();
    next_second();
    const time_t sent_s = time(nullptr);
    ASSERT_TRUE(unit.send_datagram({1, 0, 0, 0}));
    ASSERT_TRUE(unit.wait_for_log("open_the_door is close \n", 2)) << unit.log();
    unit.param("14101", "2");
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 0; })) << unit.log();
    std::vector<SimUnit::Change> relay = unit.changes("door_relay");
    ASSERT_EQ(relay.size(), 2u); // switched on again while on: no change on the pin
    long decided_s = 0, openwait_s = 0;
    ASSERT_TRUE(close_decision(decided_s, openwait_s)) << unit.log();
    EXPECT_GE(openwait_s, static_cast<long>(sent_s)); // the datagram's second, not the card's
    EXPECT_GE(static_cast<time_t>(relay[1].time_us / 1000000), sent_s + 3);
}

TEST_F(Door125kTest, HoldTimeChangedWhileRunningIsUsedFromTheNextPass) {
    unit.param("14101", "60");
    start();
    present("0x00ab12cd");
    // The daemon logs the opening before it switches the relay.
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 1; })) << unit.log();
    next_second();
    unit.param("14101", "0");
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 0; })) << unit.log();
    EXPECT_NE(unit.log().find(",holdtime = 0, openwait = "), std::string::npos);
}

TEST_F(Door125kTest, RestartedDaemonBeginsWithTheDoorLocked) {
    // The relay as an earlier run left it when it ended while the door was held open: output
    // port 0 as after the driver's probe, door relay on.
    ASSERT_TRUE(unit.write_expander(4, 0xBB));
    ASSERT_EQ(unit.output("door_relay"), 1);

    start();
    EXPECT_EQ(unit.output("door_relay"), 0);
    EXPECT_NE(unit.log().find("close_the_door is close\n"), std::string::npos) << unit.log();
    EXPECT_EQ(unit.output("reader_power_125k"), 1); // the other pins of the register kept
    EXPECT_EQ(unit.output("reader_reset"), 1);
}
} // namespace
