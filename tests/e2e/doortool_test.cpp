// doortool-sim end to end: the tool and the daemon as real processes on one simulated board.
// Cards are put in the field with boardctl's card commands; what the tool prints, its exit
// status and what the board's cards hold afterwards (boardctl card dump) are checked.
#include "tests/e2e/e2e_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

class ToolUnit : public SimUnit {
  public:
    ToolUnit() {
        ok = start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}});
    }
    // The documented example settings, in a file of this machine only its owner may read (the
    // tool takes --settings as a path of the machine it runs on).
    std::string write_settings() {
        std::ifstream in(DESFIRE_TEST_DATA_DIR "/desfire_settings.example");
        const std::string path = root() + "/desfire.conf";
        std::ofstream(path) << in.rdbuf();
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // A file of this machine holding `text`.
    std::string write_file(const std::string &name, const std::string &text) {
        const std::string path = root() + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
        return path;
    }
    bool ok = false;
};

std::string describe(const SimUnit::ToolRun &run) {
    return "status " + std::to_string(run.status) + "\nout:\n" + run.out + "\nerr:\n" + run.err;
}

// Runs `sql` on the unit's user database with `text` bound to its one parameter, as the unit's
// other processes (or the site agent) write it.
void db_exec(SimUnit &unit, const std::string &sql, const std::string &text = "") {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((unit.root() + "/usrdata/userdb.db3").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    if (sqlite3_bind_parameter_count(stmt) > 0)
        sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(Doortool, ScanReportsEachFamilyWithTheDaemonsIdText) {
    struct Row {
        std::vector<std::string> card;
        const char *family;
        const char *code;
        const char *id;
    };
    const Row rows[] = {
        {{"c1", "classic-1k", "uid=04a2b3c4"}, "MIFARE Classic 1K", "type code: g", "ID: 04A2B3C4"},
        {{"d1", "desfire-ev1"}, "MIFARE DESFire", "type code: s", "ID: 045A1C72E13F80"},
        {{"u1", "ultralight"}, "MIFARE Ultralight", "type code: r", "ID: 045162738495A6"},
        {{"k1", "classic-4k"}, "MIFARE Classic 4K", "type code: k", "ID: 2C4D6E8F"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.card[1]);
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        unit.add_card(row.card);
        const SimUnit::ToolRun run = unit.doortool({"scan"});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_NE(run.out.find(std::string("family: ") + row.family), std::string::npos)
            << describe(run);
        EXPECT_NE(run.out.find(row.code), std::string::npos) << describe(run);
        EXPECT_NE(run.out.find(row.id), std::string::npos) << describe(run);
    }
}

TEST(Doortool, MissingCardIsExitOne) {
    struct Row {
        std::vector<std::string> args;
    };
    const Row rows[] = {{{"scan"}}, {{"enrol"}}, {{"classic", "dump"}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        const SimUnit::ToolRun run = unit.doortool(row.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("no card"), std::string::npos) << describe(run);
    }
}

TEST(Doortool, BadUsageIsExitTwoOnStandardError) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"frobnicate"},
        {"--bogus", "scan"},
        {"scan", "extra"},
        {"remove"},
        {"enrol", "--name"},
        {"provision"},
        {"provision", "--settings", "/usrdata/none.conf"},
        {"classic"},
        {"classic", "dump", "--key", "A:FFFFFFFFFFFF"},
        {"classic", "dump", "--key-file"},
        {"classic", "dump", "--key-file", "/no/such/key"},
        {"door"},
        {"door", "open"},
        {"door", "lock", "now"},
    };
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    for (const auto &args : rows) {
        std::string line;
        for (const auto &a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        const SimUnit::ToolRun run = unit.doortool(args);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_TRUE(run.out.empty()) << describe(run);
        EXPECT_NE(run.err.find("doortool: "), std::string::npos) << describe(run);
    }
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"provision", "--help"}, {"door", "--help"}}) {
        const SimUnit::ToolRun run = unit.doortool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_NE(run.out.find("usage: doortool"), std::string::npos) << describe(run);
    }
}

TEST(Doortool, EnrolledCardOpensTheDoorAndIsRefusedTwice) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    const SimUnit::ToolRun first = unit.doortool({"enrol", "--name", "Front desk"});
    ASSERT_EQ(first.status, 0) << describe(first);
    const SimUnit::ToolRun again = unit.doortool({"enrol"});
    EXPECT_EQ(again.status, 1) << describe(again);
    EXPECT_NE(again.err.find("already enrolled"), std::string::npos) << describe(again);
    const SimUnit::ToolRun users = unit.doortool({"users"});
    EXPECT_EQ(users.status, 0);
    EXPECT_EQ(users.out, "04A2B3C4\tFront desk\n");

    ASSERT_TRUE(unit.start_daemon());
    ASSERT_TRUE(unit.wait_for_log("\nThe card uid exist database*********\n")) << unit.log();
    ASSERT_TRUE(unit.wait_until([&] { return !unit.changes("door_relay").empty(); })) << unit.log();
    EXPECT_EQ(unit.changes("door_relay")[0].value, 1);

    // The reader belongs to the running daemon.
    const SimUnit::ToolRun busy = unit.doortool({"scan"});
    EXPECT_EQ(busy.status, 2) << describe(busy);
    EXPECT_NE(busy.err.find("holds /run/doord/doord.lock"), std::string::npos) << describe(busy);
}

// Output register 0 of the expander (port 0's latch: relay channel 0 is bit 1), or -1.
long expander_output0(SimUnit &unit) {
    const std::string status = unit.control({"status"});
    const std::string member = "\"expander_output\":[";
    const size_t at = status.find(member);
    return at == std::string::npos ? -1
                                   : std::strtol(status.c_str() + at + member.size(), nullptr, 10);
}

TEST(Doortool, DoorLockSwitchesTheRelayOffAndKeepsTheOtherPins) {
    struct Row {
        uint8_t latch;    // port 0's latch before: what an earlier run left
        uint8_t expected; // after `door lock`
    };
    // 0xBB: the latch after the driver's probe (13.56 MHz reader powered, reset high) with the
    // relay on; other pins set and clear around the relay bit.
    const Row rows[] = {{0xBB, 0xB9}, {0x46, 0x44}, {0xB9, 0xB9}};
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.latch));
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        ASSERT_TRUE(unit.write_expander(4, row.latch));
        ASSERT_EQ(expander_output0(unit), row.latch);
        const SimUnit::ToolRun run = unit.doortool({"door", "lock"});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "door locked\n") << describe(run);
        EXPECT_EQ(expander_output0(unit), row.expected);
        EXPECT_EQ(unit.output("door_relay"), 0);
    }
}

TEST(Doortool, DoorLockThatCannotLockSaysSo) {
    // No board: the expander cannot be opened.
    {
        SimUnit unit;
        const SimUnit::ToolRun run = unit.doortool({"door", "lock"});
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_NE(run.err.find("/dev/tca6424a cannot be opened"), std::string::npos)
            << describe(run);
        EXPECT_TRUE(run.out.empty()) << describe(run);
    }
    // The expander stops answering: the relay stays on, and the tool says the door may be open.
    {
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        ASSERT_TRUE(unit.write_expander(4, 0xBB));
        bool accepted = false;
        unit.control({"fail", "/dev/tca6424a", "1"}, &accepted);
        ASSERT_TRUE(accepted);
        const SimUnit::ToolRun run = unit.doortool({"door", "lock"});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("the door may be unlocked"), std::string::npos) << describe(run);
        EXPECT_EQ(unit.output("door_relay"), 1);
    }
}

// The rules of a user of the unit, set with doortool and decided by the daemon: outside the
// unit's schedule, then after its validity, the card is refused with the reason in the log; with
// no rule left it opens. The schedule's one window is a whole day three days from now (the
// board's zone is UTC): outside it whatever the hour. A user of the site is refused.
TEST(Doortool, RulesOfAUserOfTheUnitAreDecidedByTheDaemon) {
    static constexpr const char *DAYS[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string later = std::string(DAYS[(now / 86400 + 3 + 3) % 7]) + " 00:00-24:00";
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.enrol("04A2B3C4");
    unit.enrol("045A1C72E13F80");
    db_exec(unit, "CREATE TABLE site_users(ID TEXT PRIMARY KEY, body TEXT NOT NULL)");
    db_exec(unit, "INSERT INTO site_users VALUES(?1, '{}')", "045A1C72E13F80");

    SimUnit::ToolRun run = unit.doortool({"schedule", "set", "later", later});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = unit.doortool({"rules", "04A2B3C4", "--schedule", "later"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = unit.doortool({"rules", "04A2B3C4"});
    EXPECT_EQ(run.out, "04A2B3C4\tvalid_from -\tvalid_until -\tschedule later\tset by unit\n")
        << describe(run);
    run = unit.doortool({"schedule", "list"});
    EXPECT_EQ(run.out, "later\t" + later + "\tunit\n") << describe(run);
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"rules", "04A2B3C4", "--valid-until", "2027-01-04T08:00:00"},
          std::vector<std::string>{"rules", "04A2B3C4", "--schedule", "a b"},
          std::vector<std::string>{"schedule", "set", "x", "Mon 09:00-09:00"}}) {
        run = unit.doortool(bad);
        EXPECT_EQ(run.status, 2) << bad[2] << ": " << describe(run);
    }
    run = unit.doortool({"rules", "045A1C72E13F80", "--schedule", "later"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("user of the site"), std::string::npos) << describe(run);

    unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    ASSERT_TRUE(unit.start_daemon_until_ready());
    ASSERT_TRUE(unit.wait_for_log("refused by its rules: outside_schedule")) << unit.log();
    unit.stop_daemon();

    // Past its validity: valid_until a day ago.
    char yesterday[32];
    const time_t then = static_cast<time_t>(now - 86400);
    tm utc{};
    gmtime_r(&then, &utc);
    std::strftime(yesterday, sizeof yesterday, "%Y-%m-%dT%H:%M:%SZ", &utc);
    run = unit.doortool({"rules", "04A2B3C4", "--no-schedule", "--valid-until", yesterday});
    ASSERT_EQ(run.status, 0) << describe(run);
    ASSERT_TRUE(unit.start_daemon_until_ready(2));
    ASSERT_TRUE(unit.wait_for_log("refused by its rules: expired")) << unit.log();
    unit.stop_daemon();
    for (const SimUnit::Change &c : unit.changes("door_relay"))
        EXPECT_NE(c.value, 1) << "relay switched on at " << c.time_us;

    // No rule left: it opens as any enrolled card.
    run = unit.doortool({"rules", "04A2B3C4", "--no-valid-until"});
    EXPECT_NE(run.out.find("no rules"), std::string::npos) << describe(run);
    ASSERT_TRUE(unit.start_daemon_until_ready(3));
    ASSERT_TRUE(unit.wait_until([&] {
        for (const SimUnit::Change &c : unit.changes("door_relay"))
            if (c.value == 1)
                return true;
        return false;
    })) << unit.log();
}

TEST(Doortool, RemoveTakesOneIdOut) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.enrol("04A2B3C4");
    unit.enrol("045A1C72E13F80");
    const SimUnit::ToolRun removed = unit.doortool({"remove", "04A2B3C4"});
    EXPECT_EQ(removed.status, 0) << describe(removed);
    const SimUnit::ToolRun missing = unit.doortool({"remove", "04A2B3C4"});
    EXPECT_EQ(missing.status, 1) << describe(missing);
    const SimUnit::ToolRun users = unit.doortool({"users"});
    EXPECT_EQ(users.out.find("04A2B3C4"), std::string::npos) << describe(users);
    EXPECT_NE(users.out.find("045A1C72E13F80"), std::string::npos) << describe(users);
}

TEST(Doortool, ProvisionsADesfireCardAndProvisionsItAgain) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"d1", "desfire-ev1"});
    const std::string settings = unit.write_settings();
    const SimUnit::ToolRun first =
        unit.doortool({"provision", "--settings", settings, "--test-keys"});
    ASSERT_EQ(first.status, 0) << describe(first);
    EXPECT_NE(first.out.find("init_desfire_card successful"), std::string::npos) << describe(first);
    // Steps are shown in their order.
    EXPECT_LT(first.out.find("mifare_desfire_format_picc successful"),
              first.out.find("mifare_desfire_create_std_data_file successful"));
    // No frame of the exchanges is shown: the authentications' carry the card's random
    // numbers. The longest byte list left is the 7-byte UID.
    std::istringstream lines(first.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(count_occurrences(line, "0x"), 8) << line;
    const std::string dump = unit.control({"card", "dump", "d1"});
    EXPECT_NE(dump.find("application abcdef key settings 0x3f keys 4"), std::string::npos) << dump;
    for (const char *file : {"file 0 ", "file 4 ", "file 5 ", "file 15 "})
        EXPECT_NE(dump.find(file), std::string::npos) << file << "\n" << dump;
    // "TEST UNIT IDENTITY 0123456789ABCDE" at offset 10 of file 15.
    EXPECT_NE(dump.find("00000000000000000000544553542055"), std::string::npos) << dump;

    const SimUnit::ToolRun second =
        unit.doortool({"provision", "--settings", settings, "--test-keys"});
    EXPECT_EQ(second.status, 0) << describe(second);
    EXPECT_NE(second.out.find("reset_desfire_card successful"), std::string::npos)
        << describe(second);
}

TEST(Doortool, ProvisionRefusesWhatIsNotADesfireCard) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    const SimUnit::ToolRun run =
        unit.doortool({"provision", "--settings", unit.write_settings(), "--test-keys"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("no DESFire card"), std::string::npos) << describe(run);
}

// The key a classic dump takes is never shown, and a key on standard input opens the card as
// one in a file does; a malformed one is refused before the reader is used.
TEST(Doortool, ClassicDumpTakesItsKeyFromStandardInput) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    const SimUnit::ToolRun run =
        unit.doortool({"classic", "dump", "--key-file", "-"}, "A:FFFFFFFFFFFF\n");
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find("  block   0: 04A2B3C4"), std::string::npos) << describe(run);
    const SimUnit::ToolRun bad = unit.doortool({"classic", "dump", "--key-file", "-"}, "C:FFFF\n");
    EXPECT_EQ(bad.status, 2) << describe(bad);
    EXPECT_NE(bad.err.find("bad key in standard input"), std::string::npos) << describe(bad);
    EXPECT_EQ(bad.err.find("C:FFFF"), std::string::npos) << describe(bad);
}

// Provisioning refuses settings others may read and the example's test names without
// --test-keys, before the card is touched.
TEST(Doortool, ProvisionRefusesOpenSettingsAndTestNames) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"d1", "desfire-ev1"});
    const std::string settings = unit.write_settings();
    const SimUnit::ToolRun test_names = unit.doortool({"provision", "--settings", settings});
    EXPECT_EQ(test_names.status, 2) << describe(test_names);
    EXPECT_NE(test_names.err.find("test value for picc_key_name"), std::string::npos)
        << describe(test_names);
    for (mode_t mode : {0640, 0604, 0620}) {
        SCOPED_TRACE(mode);
        ::chmod(settings.c_str(), mode);
        const SimUnit::ToolRun open =
            unit.doortool({"provision", "--settings", settings, "--test-keys"});
        EXPECT_EQ(open.status, 2) << describe(open);
        EXPECT_NE(open.err.find("chmod 600"), std::string::npos) << describe(open);
    }
    // A unit path is not mapped into the board: --settings names a file of this machine.
    const SimUnit::ToolRun unit_path =
        unit.doortool({"provision", "--settings", "/usrdata/desfire.conf", "--test-keys"});
    EXPECT_EQ(unit_path.status, 2) << describe(unit_path);
    const std::string dump = unit.control({"card", "dump", "d1"});
    EXPECT_EQ(dump.find("application abcdef"), std::string::npos) << dump;
}

TEST(Doortool, ClassicDumpMasksTheTrailerKeys) {
    ToolUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    const SimUnit::ToolRun run = unit.doortool(
        {"classic", "dump", "--key-file", unit.write_file("key", "A:FFFFFFFFFFFF\n")});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find("sector  0:"), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find("sector 15:"), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find("  block   3: ------------"), std::string::npos) << describe(run);
    EXPECT_EQ(run.out.find("FFFFFFFFFFFF"), std::string::npos) << describe(run);
    // Block 0 carries the UID.
    EXPECT_NE(run.out.find("  block   0: 04A2B3C4"), std::string::npos) << describe(run);

    const SimUnit::ToolRun wrong =
        unit.doortool({"classic", "dump", "--key-file", "-"}, "B:123456789ABC\n");
    EXPECT_EQ(wrong.status, 1) << describe(wrong);
    EXPECT_NE(wrong.out.find("the key does not open it"), std::string::npos) << describe(wrong);
}

} // namespace

namespace {

// A user of the site (a row the site agent keeps) is the site's to secure and remove: the tool
// refuses and names the site's command, and changes nothing.
TEST(Doortool, SiteUsersAreSecuredAndRemovedAtTheSite) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool card; // a DESFire card with the ID in the field
        const char *points_to;
    } rows[] = {
        {"enrol --secured", {"enrol", "--secured"}, true, "doortool site enrol --secured"},
        {"remove", {"remove", "045A1C72E13F80"}, false, "doortool site remove 045A1C72E13F80"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        unit.enrol("045A1C72E13F80");
        db_exec(unit, "CREATE TABLE site_users(ID TEXT PRIMARY KEY, body TEXT NOT NULL)");
        db_exec(unit, "INSERT INTO site_users VALUES(?1, '{\"name\":\"\"}')", "045A1C72E13F80");
        if (row.card)
            unit.add_card({"d1", "desfire-ev1"});
        const SimUnit::ToolRun run = unit.doortool(row.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("045A1C72E13F80 is a user of the site"), std::string::npos)
            << describe(run);
        EXPECT_NE(run.err.find(row.points_to), std::string::npos) << describe(run);
        const SimUnit::ToolRun users = unit.doortool({"users"});
        EXPECT_EQ(users.out, "045A1C72E13F80\t\n") << describe(users);
    }
}

// Names come from the user database, which other processes and the site write: `users` prints
// every byte a terminal would act on escaped, so a name cannot run an escape sequence in the
// installer's terminal.
TEST(Doortool, UsersPrintsHostileNamesEscaped) {
    const struct {
        const char *name;
        std::string stored;
        std::string printed;
    } rows[] = {
        {"title escape", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear screen", "A\x1b[2JB", "A\\x1b[2JB"},
        {"line feed", "Ann\n04A2B3C4\tsecured", "Ann\\x0a04A2B3C4\\x09secured"},
        {"DEL", "x\x7fy", "x\\x7fy"},
        {"C1 CSI",
         "x\xc2\x9b"
         "2Jy",
         "x\\xc2\\x9b"
         "2Jy"},
        {"invalid UTF-8", "x\xff\xc3y", "x\\xff\\xc3y"},
        {"backslash", "a\\x1b", "a\\\\x1b"},
        {"UTF-8 kept", "Jos\xc3\xa9 \xe2\x82\xac", "Jos\xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        unit.enrol("04A2B3C4");
        db_exec(unit, "UPDATE userinfo SET name = ?1", row.stored);
        const SimUnit::ToolRun run = unit.doortool({"users"});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "04A2B3C4\t" + row.printed + "\n") << describe(run);
    }
}

} // namespace

namespace {

// Settings whose secrets are random bytes, with `replace` (a whole `name = value` line) in place
// of its setting's line.
std::string random_settings(const std::string &replace = "") {
    std::vector<std::string> lines = {
        "diversification_filler_4 = 9C1D42E7A05B3F8861D2C4",
        "diversification_filler_7 = E27F0B93C45A1D",
        "diversification_filler_10 = 8E3B",
        "picc_key_name = 4AF3019CE287D56B10C93E7A25D4B8",
        "app_key_name_a = C6091FA3D27E",
        "app_key_name_b = 5B8E22F40D91",
        "app_key_name_read = A47C3E0196F2",
        "card_identity_text = 5445535420554E4954204944454E5449545920303132333435363738394142434445",
    };
    std::string text;
    const std::string name = replace.substr(0, replace.find(' '));
    for (const std::string &line : lines)
        text += (!replace.empty() && line.rfind(name + " ", 0) == 0 ? replace : line) + "\n";
    return text;
}

// Key names and fillers must be random: typed text or a run is refused before the card is
// touched, unless --test-keys says the card is a test card.
TEST(Doortool, ProvisionRefusesSecretsThatAreNotRandom) {
    const struct {
        const char *line;
        const char *refused; // the setting named; null: provisioned
    } rows[] = {
        {"app_key_name_read = 736563726574", "app_key_name_read"}, // "secret"
        {"app_key_name_a = 313233343536", "app_key_name_a"},       // "123456"
        {"picc_key_name = 4D5950494343504153535730524431", "picc_key_name"},
        {"diversification_filler_7 = 41414141414141", "diversification_filler_7"},
        {"diversification_filler_10 = 7777", "diversification_filler_10"},
        {"", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        ToolUnit unit;
        ASSERT_TRUE(unit.ok);
        unit.add_card({"d1", "desfire-ev1"});
        const std::string settings = unit.write_file("desfire.conf", random_settings(row.line));
        const SimUnit::ToolRun run = unit.doortool({"provision", "--settings", settings});
        const std::string dump = unit.control({"card", "dump", "d1"});
        if (!row.refused) {
            EXPECT_EQ(run.status, 0) << describe(run);
            EXPECT_NE(dump.find("application abcdef"), std::string::npos) << dump;
            continue;
        }
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_NE(run.err.find(std::string(row.refused) + " is not random"), std::string::npos)
            << describe(run);
        EXPECT_NE(run.err.find("openssl rand -hex"), std::string::npos) << describe(run);
        EXPECT_EQ(dump.find("application abcdef"), std::string::npos) << dump;
        const SimUnit::ToolRun test_card =
            unit.doortool({"provision", "--settings", settings, "--test-keys"});
        EXPECT_EQ(test_card.status, 0) << describe(test_card);
    }
}

} // namespace
