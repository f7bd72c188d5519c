// Secured cards end to end, as an installer sets them up on the simulated board: doortool-sim
// provisions a DESFire card with a read key of its own, the door's key file is put in place,
// `enrol --secured` proves the card and marks its ID, and the daemon then opens for that card
// and refuses an Ultralight that carries the same UID.
#include "tests/e2e/e2e_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The fixed UID of the board's DESFire EV1 card.
const char DESFIRE_ID[] = "045A1C72E13F80";

class SecuredUnit : public SimUnit {
  public:
    SecuredUnit() {
        ok = start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}});
    }
    // The example settings with a read key name ("TESTKR"), a file of this machine (mode 600).
    std::string write_settings() {
        std::ifstream in(DESFIRE_TEST_DATA_DIR "/desfire_settings.example");
        std::stringstream text;
        text << in.rdbuf() << "app_key_name_read = 544553544B52\n";
        const std::string path = root() + "/desfire.conf";
        std::ofstream(path) << text.str();
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // The door's key file at the unit path /etc/doord/door-keys.conf of the board, with `mode`.
    void write_door_keys(mode_t mode) {
        ::mkdir((root() + "/etc").c_str(), 0755);
        ::mkdir((root() + "/etc/doord").c_str(), 0755);
        const std::string path = root() + "/etc/doord/door-keys.conf";
        std::ofstream(path) << "diversification_filler_4 = 5445535446494C4C455234\n"
                               "diversification_filler_7 = 54455354464C37\n"
                               "diversification_filler_10 = 5430\n"
                               "app_key_name_read = 544553544B52\n";
        ::chmod(path.c_str(), mode);
    }
    bool ok = false;
};

std::string describe(const SimUnit::ToolRun &run) {
    return "status " + std::to_string(run.status) + "\nout:\n" + run.out + "\nerr:\n" + run.err;
}

TEST(SecuredCard, ProvisionedCardIsSecuredAndOpensWhileACopyOfItsUidDoesNot) {
    SecuredUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"d1", "desfire-ev1"});
    const SimUnit::ToolRun provisioned =
        unit.doortool({"provision", "--settings", unit.write_settings(), "--test-keys"});
    ASSERT_EQ(provisioned.status, 0) << describe(provisioned);

    // A door key file others may read is refused, and nothing is marked.
    unit.write_door_keys(0644);
    const SimUnit::ToolRun refused = unit.doortool({"enrol", "--secured", "--name", "Ann"});
    EXPECT_EQ(refused.status, 2) << describe(refused);
    EXPECT_NE(refused.err.find("door key file /etc/doord/door-keys.conf refused"),
              std::string::npos)
        << describe(refused);

    unit.write_door_keys(0600);
    const SimUnit::ToolRun enrolled = unit.doortool({"enrol", "--secured", "--name", "Ann"});
    ASSERT_EQ(enrolled.status, 0) << describe(enrolled);
    EXPECT_NE(enrolled.out.find("card 045A1C72E13F80 proved its key"), std::string::npos)
        << describe(enrolled);
    EXPECT_NE(enrolled.out.find("secured 045A1C72E13F80"), std::string::npos) << describe(enrolled);
    const SimUnit::ToolRun users = unit.doortool({"users"});
    EXPECT_EQ(users.out, std::string(DESFIRE_ID) + "\tAnn\tsecured\n") << describe(users);

    // The card stays in the field (a card taken away and added again is a new, blank card).
    ASSERT_TRUE(unit.start_daemon_until_ready()) << unit.log();
    ASSERT_TRUE(unit.wait_for_log("\nThe card uid exist database*********\n")) << unit.log();
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 1; })) << unit.log();
    unit.remove_card("d1");
    // The door closes after its hold time; then the copy is presented.
    ASSERT_TRUE(unit.wait_until([&] { return unit.output("door_relay") == 0; })) << unit.log();
    const uint64_t copy_at = unit.board_time_us();
    unit.add_card({"u1", "ultralight", std::string("uid=") + DESFIRE_ID});
    ASSERT_TRUE(unit.wait_for_log("\nThe card uid failed its proof*********\n")) << unit.log();
    ASSERT_TRUE(unit.wait_until([&] {
        const std::vector<std::string> p = unit.prompts();
        return !p.empty() && p.back() == "MsgState=2";
    })) << unit.control({"prompts"});
    unit.remove_card("u1");
    EXPECT_TRUE(unit.changes("door_relay", copy_at).empty()) << unit.log();
    EXPECT_EQ(unit.prompts().front(), "MsgState=1");

    // `remove` takes the mark with the ID.
    unit.stop_daemon();
    const SimUnit::ToolRun removed = unit.doortool({"remove", DESFIRE_ID});
    EXPECT_EQ(removed.status, 0) << describe(removed);
    unit.enrol(DESFIRE_ID);
    const SimUnit::ToolRun after = unit.doortool({"users"});
    EXPECT_EQ(after.out, std::string(DESFIRE_ID) + "\t\n") << describe(after);
}

// A card that is not provisioned for this system cannot be secured, and is not enrolled.
TEST(SecuredCard, EnrolSecuredRefusesACardThatFailsTheProof) {
    SecuredUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.write_door_keys(0600);
    const struct {
        std::vector<std::string> card;
        const char *reason;
    } rows[] = {
        {{"d1", "desfire-ev1"}, "failed its proof"},
        {{"u1", "ultralight", std::string("uid=") + DESFIRE_ID}, "is no DESFire card"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.card[1]);
        unit.add_card(row.card);
        const SimUnit::ToolRun run = unit.doortool({"enrol", "--secured"});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(row.reason), std::string::npos) << describe(run);
        unit.remove_card(row.card[0]);
    }
    const SimUnit::ToolRun users = unit.doortool({"users"});
    EXPECT_EQ(users.out, "") << describe(users);
}

} // namespace
