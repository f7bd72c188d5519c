// The door contact on the simulated board, as real processes: doord-sim on a board server whose
// door the test opens and closes with the real boardctl (`boardctl door open|close`), a 125 kHz
// unit with the contact on P10 (the board's wiring: level 1 while the door is open). What a
// person at the door and the one reading the log see: forced open, held open, closed, the
// relay off the moment a granted door closes, and a contact that cannot be read.
//
// Real processes on a loaded machine take unknown time: every wait is bounded by the harness's
// limit, and the test asserts the order of what happens, never how soon.
#include "app/door_contact.h"
#include "tests/e2e/e2e_harness.h"

#include <string>

namespace {

class DoorContactE2eTest : public ::testing::Test {
  protected:
    // Hold time `hold_s`, held open after "14102" = `held_s`.
    void start(const std::string &hold_s, const std::string &held_s) {
        ASSERT_TRUE(unit.start_board({{"14100", "0"},
                                      {"14101", hold_s},
                                      {"14102", held_s},
                                      {"14103", "0"},
                                      {"14105", "0"},
                                      {"14106", "P10"},
                                      {"14107", "1"}}));
        unit.enrol("00ab12cd");
        ASSERT_TRUE(unit.start_daemon_until_ready()) << unit.log();
        ASSERT_TRUE(unit.wait_for_log("door contact on P10, open at level 1")) << unit.log();
    }
    void door(const char *how) {
        std::string out;
        ASSERT_EQ(boardctl(unit, std::string("door ") + how, out), 0) << out;
    }
    void present_card() {
        std::string out;
        ASSERT_EQ(boardctl(unit, "card125k 0x00ab12cd", out), 0) << out;
        ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 1; })) << unit.log();
    }

    SimUnit unit;
};

TEST_F(DoorContactE2eTest, ForcedOpenThenAGrantedOpeningRelocksOnClose) {
    // A hold far longer than the test: only the close can switch the relay off.
    start("600", "0");
    door("open");
    ASSERT_TRUE(unit.wait_for_log(DOOR_FORCED_LINE)) << unit.log();
    EXPECT_EQ(unit.output("door_contact"), 1);
    door("close");
    ASSERT_TRUE(unit.wait_for_log(DOOR_CLOSED_LINE)) << unit.log();
    EXPECT_EQ(unit.output("door_relay"), 0);

    present_card();
    door("open");
    ASSERT_TRUE(unit.wait_for_log(DOOR_OPENED_LINE)) << unit.log();
    door("close");
    ASSERT_TRUE(unit.wait_for_log(DOOR_CLOSED_LINE, 2)) << unit.log();
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 0; })) << unit.log();
    const std::string log = unit.log();
    EXPECT_EQ(count_occurrences(log, DOOR_FORCED_LINE), 1) << log;
    EXPECT_EQ(log.find("nowTm = "), std::string::npos) << "the hold timer closed it: " << log;
    // The board's history: the door's changes and the relay's, in their order.
    const auto contact = unit.changes("door_contact");
    const auto relay = unit.changes("door_relay");
    ASSERT_EQ(contact.size(), 4u);
    ASSERT_EQ(relay.size(), 2u);
    EXPECT_LT(relay[0].time_us, contact[2].time_us) << "the grant came before the opening";
    EXPECT_GE(relay[1].time_us, contact[3].time_us) << "the relay went off before the close";
    std::string events;
    ASSERT_EQ(boardctl(unit, "events", events), 0);
    EXPECT_NE(events.find(" door_contact 1\n"), std::string::npos) << events;
}

TEST_F(DoorContactE2eTest, GrantedDoorLeftOpenIsHeldThenClosed) {
    start("3", "1");
    present_card();
    door("open");
    ASSERT_TRUE(unit.wait_for_log(DOOR_OPENED_LINE)) << unit.log();
    ASSERT_TRUE(unit.wait_for_log(DOOR_HELD_LINE)) << unit.log();
    door("close");
    ASSERT_TRUE(unit.wait_for_log(DOOR_CLOSED_LINE)) << unit.log();
    const std::string log = unit.log();
    EXPECT_LT(log.find(DOOR_HELD_LINE), log.find(DOOR_CLOSED_LINE));
    EXPECT_EQ(log.find(DOOR_FORCED_LINE), std::string::npos) << log;
    EXPECT_EQ(unit.output("door_relay"), 0);
}

TEST_F(DoorContactE2eTest, ContactThatCannotBeReadIsNeverAClose) {
    start("600", "0");
    door("open");
    ASSERT_TRUE(unit.wait_for_log(DOOR_FORCED_LINE)) << unit.log();
    std::string out;
    ASSERT_EQ(boardctl(unit, "fail /dev/tca6424a 1000000", out), 0) << out;
    ASSERT_TRUE(unit.wait_for_log(DOOR_CONTACT_FAULT_LINE)) << unit.log();
    door("close");
    // The daemon goes on trying (once per pass) and never takes the door for closed.
    const int tries = count_occurrences(unit.log(), "tca6424a_read_reg failure");
    ASSERT_TRUE(unit.wait_until([&] {
        return count_occurrences(unit.log(), "tca6424a_read_reg failure") >= tries + 3;
    })) << unit.log();
    EXPECT_EQ(unit.log().find(DOOR_CLOSED_LINE), std::string::npos) << unit.log();
    ASSERT_EQ(boardctl(unit, "fail /dev/tca6424a 0", out), 0) << out;
    ASSERT_TRUE(unit.wait_for_log(DOOR_CLOSED_LINE)) << unit.log();
    const std::string log = unit.log();
    EXPECT_LT(log.find("door contact P10 read again"), log.find(DOOR_CLOSED_LINE)) << log;
}

} // namespace
