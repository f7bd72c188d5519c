// A unit with the 13.56 MHz reader (the default), as real processes on a simulated board: cards
// put in the field with boardctl's card commands are detected, logged, looked up and open the
// door or not; a card held in the field opens it again on every pass.
#include "tests/e2e/e2e_harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A unit with the door parameters set (hold 2 s) and no reader parameter, so the 13.56 MHz
// reader. Its board server runs; the daemon starts with start().
class Unit13m : public SimUnit {
  public:
    Unit13m() {
        ok = start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}});
    }
    void start() {
        ASSERT_TRUE(ok);
        ASSERT_TRUE(start_daemon_until_ready()) << log();
    }
    bool ok = false;
};

TEST(Door13m, StartupResetsTheChipAndLocksTheDoor) {
    Unit13m unit;
    // The relay as an earlier run left it: output port 0 as after the driver's probe (13.56 MHz
    // reader powered, reset high), door relay on.
    ASSERT_TRUE(unit.write_expander(4, 0xBB));
    ASSERT_EQ(unit.output("door_relay"), 1);
    unit.start();
    const std::string log = unit.log();
    EXPECT_NE(log.find("\nThe version number of the reader IC is:\n\n0x"), std::string::npos)
        << log;
    EXPECT_NE(log.find("close_the_door is close\n"), std::string::npos) << log;
    EXPECT_EQ(unit.output("door_relay"), 0);
    EXPECT_EQ(unit.output("reader_power_125k"), 0);
    EXPECT_EQ(unit.output("pn512_running"), 1);
    // The reader is powered once.
    EXPECT_EQ(count_occurrences(log, "Change Power to pn512 \n"), 1) << log;
    // The chip's reset line went low and high again at start-up.
    const std::vector<SimUnit::Change> reset = unit.changes("reader_reset");
    ASSERT_EQ(reset.size(), 2u) << unit.control({"events"});
    EXPECT_EQ(reset[0].value, 0);
    EXPECT_EQ(reset[1].value, 1);
}

TEST(Door13m, EachFamilyIsLoggedLookedUpAndDecided) {
    struct Row {
        std::vector<std::string> card;
        const char *id_text;
        bool enrolled;
        const char *type_line; // "" when the family gets no type line of its own
    };
    const Row rows[] = {
        {{"c1", "classic-1k", "uid=04a2b3c4"},
         "04A2B3C4",
         true,
         "\nCardType is mifare classic 1K\n"},
        {{"d1", "desfire-ev1"}, "045A1C72E13F80", true, "\nCardType is mifare DESFire\n"},
        {{"u1", "ultralight"}, "045162738495A6", true, ""},
        {{"k1", "classic-4k"}, "2C4D6E8F", false, "\nCardType is mifare classic 4K\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.card[1]);
        Unit13m unit;
        if (row.enrolled)
            unit.enrol(row.id_text);
        else
            unit.enrol("00000000");
        unit.start();
        unit.add_card(row.card);
        const char *decision = row.enrolled ? "\nThe card uid exist database*********\n"
                                            : "\nThe card uid not exist database*********\n";
        ASSERT_TRUE(unit.wait_for_log(decision)) << unit.log();
        ASSERT_TRUE(unit.wait_until([&] { return !unit.prompts().empty(); }));
        EXPECT_EQ(unit.prompts()[0], row.enrolled ? "MsgState=1" : "MsgState=2");
        const std::string log = unit.log();
        if (*row.type_line) {
            EXPECT_NE(log.find(row.type_line), std::string::npos) << log;
        }
        // The type line comes before the decision, which names no other card.
        EXPECT_LT(log.find("\nThe card type ID is:"), log.find(decision));
        if (row.enrolled) {
            ASSERT_TRUE(unit.wait_until([&] { return !unit.changes("door_relay").empty(); }));
            EXPECT_EQ(unit.changes("door_relay")[0].value, 1);
            // The handler logs the opening's second only after it has switched the relay, so
            // neither the copy above nor the relay change proves the line is written yet: wait
            // for the line itself.
            ASSERT_TRUE(unit.wait_for_log("### tm = ")) << unit.log();
            const std::string opened_log = unit.log();
            EXPECT_LT(opened_log.find(decision), opened_log.find("### tm = "));
        } else {
            EXPECT_TRUE(unit.changes("door_relay").empty());
        }
    }
}

TEST(Door13m, CardWithoutAUsableUidIsALengthError) {
    Unit13m unit;
    unit.enrol("04A2B3C4D5E6F7");
    unit.start();
    // A MIFARE Classic 1K with a 7-byte UID is reported as its NUID kind without a UID.
    unit.add_card({"n1", "classic-1k", "uid=04a2b3c4d5e6f7"});
    ASSERT_TRUE(unit.wait_for_log("\nThe uid len error*********\n")) << unit.log();
    const std::string log = unit.log();
    EXPECT_NE(log.find("\nThe card type ID is:102\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("database*********"), std::string::npos) << log;
    EXPECT_TRUE(unit.prompts().empty());
    EXPECT_TRUE(unit.changes("door_relay").empty());
}

TEST(Door13m, CardHeldInTheFieldOpensTheDoorAgainAfterEachHold) {
    Unit13m unit;
    unit.param("14101", "1");
    unit.enrol("04A2B3C4");
    unit.start();
    unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    // On, off when the hold is over, and on again from the same pass's poll.
    ASSERT_TRUE(unit.wait_until([&] { return unit.changes("door_relay").size() >= 3; }))
        << unit.log();
    const std::vector<SimUnit::Change> relay = unit.changes("door_relay");
    EXPECT_EQ(relay[0].value, 1);
    EXPECT_EQ(relay[1].value, 0);
    EXPECT_EQ(relay[2].value, 1);
    // Every pass that saw the card sent prompt 1.
    EXPECT_GE(unit.prompts().size(), 3u);

    ASSERT_EQ(unit.control({"card", "remove", "c1"}), "");
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 0; })) << unit.log();
}

} // namespace
