// The site agent's modules in process: its settings, the user messages and their way into the
// unit's user table (read back through the daemon's own lookup), and the event outbox.
#include "agent/agent_config.h"
#include "agent/outbox.h"
#include "agent/site_users.h"
#include "app/userdb.h"

#include "tests/support/sim_fixture.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Settings ----------------------------------------------------------------------------------

struct ConfigCase {
    // Becomes the last part of the generated test's name, so it must be unique in the table and
    // made of letters and digits, or GoogleTest rejects the suite.
    const char *name;
    const char *text;
    const char *error; // part of the reason; null: accepted
};

const ConfigCase CONFIG_CASES[] = {
    {"Minimal", "unit=door-1\n", nullptr},
    {"Full",
     "# site\nbroker_host=broker.example\nbroker_port=8883\nprotocol=3.1.1\nunit=a.b_c\n"
     "prefix=acme/hq\nusername=u\npassword=p=w\nca_file=/etc/ca.pem\n"
     "cert_file=/etc/c.pem\nkey_file=/etc/k.pem\nkeepalive=60\noutbox_max=10\n",
     nullptr},
    {"NoUnit", "broker_port=1883\n", "unit is required"},
    {"UnitWithSlash", "unit=a/b\n", "line 1: unit"},
    {"UnitWithWildcard", "unit=+\n", "line 1: unit"},
    {"PrefixWildcard", "unit=a\nprefix=site/#\n", "line 2: prefix"},
    {"PrefixEmptyLevel", "unit=a\nprefix=site//x\n", "line 2: prefix"},
    {"PortRange", "unit=a\nbroker_port=70000\n", "broker_port"},
    {"PortText", "unit=a\nbroker_port=18x3\n", "broker_port"},
    {"Protocol", "unit=a\nprotocol=3.1\n", "protocol"},
    {"Repeated", "unit=a\nunit=b\n", "line 2: repeated setting unit"},
    {"Unknown", "unit=a\nbroker=x\n", "unknown setting broker"},
    {"NoEquals", "unit=a\nbroker_host\n", "line 2: expected name=value"},
    {"CertWithoutKey", "unit=a\nca_file=/c\ncert_file=/x\n", "go together"},
    {"CertWithoutCa", "unit=a\ncert_file=/x\nkey_file=/y\n", "needs ca_file"},
    {"RelativePath", "unit=a\nuser_db=db.db3\n", "absolute path"},
};

class AgentConfigParse : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(AgentConfigParse, AcceptsOrNamesTheFault) {
    const ConfigCase &c = GetParam();
    AgentConfig config;
    std::string error;
    const int rc = agent_config_parse(c.text, &config, &error);
    if (!c.error) {
        EXPECT_EQ(rc, 0) << error;
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Only the Full row carries this password. Should that row ever be refused, the reason given
    // must still not quote the value.
    EXPECT_EQ(error.find("p=w"), std::string::npos) << "a password in a message";
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentConfigParse, ::testing::ValuesIn(CONFIG_CASES),
                         [](const auto &row) { return row.param.name; });

// The default port depends on ca_file alone: without it the port is 1883, with it 8883. Neither
// text names a port, a prefix or a user_db, so what is read here are the defaults.
TEST(AgentConfig, DefaultsFollowTls) {
    AgentConfig plain, tls;
    std::string error;
    ASSERT_EQ(agent_config_parse("unit=a\n", &plain, &error), 0);
    ASSERT_EQ(agent_config_parse("unit=a\nca_file=/etc/ca.pem\n", &tls, &error), 0);
    EXPECT_EQ(plain.broker_port, 1883);
    EXPECT_EQ(tls.broker_port, 8883);
    EXPECT_EQ(plain.user_db, USERDB_PATH);
    // With no prefix set, "users/x" is placed under "site". The unit's name "a" is not part of the
    // topic.
    EXPECT_EQ(agent_topic(plain, "users/x"), "site/users/x");
}

class AgentConfigFile : public SimBoardTest {
  protected:
    // Writes below root(), while the tests hand agent_config_load the same path without root(), as
    // the unit would see it. A second call replaces the text and the mode of the same file.
    std::string write(const std::string &text, mode_t mode) {
        ::mkdir((root() + "/etc").c_str(), 0755);
        const std::string path = root() + "/etc/agent.conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its mode is set. The chmod that follows makes the mode exact whatever
        // the umask is.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(AgentConfigFile, OnlyAPrivateRegularFileIsRead) {
    AgentConfig config;
    std::string error;
    write("unit=a\npassword=secret\n", 0600);
    EXPECT_EQ(agent_config_load("/etc/agent.conf", &config, &error), 0) << error;
    EXPECT_EQ(config.password, "secret");

    // Same text as before and only the group's read bit added, so the refusal can only come from
    // the mode.
    write("unit=a\npassword=secret\n", 0640);
    EXPECT_EQ(agent_config_load("/etc/agent.conf", &config, &error), -1);
    EXPECT_NE(error.find("group or others"), std::string::npos) << error;

    // The target is made private and valid again, so the link itself is what gets refused. The
    // link holds the full host path, because the kernel knows nothing of the simulated root.
    const std::string path = write("unit=a\n", 0600);
    ASSERT_EQ(::symlink(path.c_str(), (root() + "/etc/link.conf").c_str()), 0);
    EXPECT_EQ(agent_config_load("/etc/link.conf", &config, &error), -1);

    EXPECT_EQ(agent_config_load("/etc/missing.conf", &config, &error), -1);
    EXPECT_NE(error.find("/etc/missing.conf"), std::string::npos);
    EXPECT_EQ(error.find("secret"), std::string::npos);
}

// ---- User messages -----------------------------------------------------------------------------

TEST(SiteUserId, OnlyTheDaemonsCardTexts) {
    // Accepted texts have 8, 14 or 20 hex digits, for UIDs of 4, 7 or 10 bytes. Lower case passes
    // with 8 digits, but the lists below refuse it with 14 and refuse mixed case.
    for (const char *good :
         {"04A1B2C3", "0011aabb", "12345678", "04A1B2C3D4E5F6", "0102030405060708090A"})
        EXPECT_TRUE(site_user_id_valid(good)) << good;
    for (const char *bad : {"", "04A1B2C", "04a1B2C3", "04a1b2c3d4e5f6", "04A1B2C3D4E5F6A", "+",
                            "04A1B2C3/x", "0G000000", "04A1B2C3 "})
        EXPECT_FALSE(site_user_id_valid(bad)) << bad;
}

struct PayloadCase {
    const char *json;
    // When false, only the refusal is checked; name and secured are then placeholders.
    bool ok;
    // The name after decoding, in UTF-8; null in refused rows, so it must not be compared there.
    const char *name;
    bool secured;
};

const PayloadCase PAYLOAD_CASES[] = {
    {R"({})", true, "", false},
    {R"({"name":"Alice"})", true, "Alice", false},
    {R"( {"secured":true, "name":"Bob \"B\""} )", true, "Bob \"B\"", true},
    {R"({"name":"J\u00f6rg","secured":false,"room":[1,{"a":null}],"v":2.5e3})", true, "J\xc3\xb6rg",
     false},
    {R"({"name":"\ud83d\ude00"})", true, "\xf0\x9f\x98\x80", false},
    {R"([])", false, nullptr, false},
    {R"({"name":"Alice")", false, nullptr, false},
    {R"({"name":"Alice"} x)", false, nullptr, false},
    {R"({"name":1})", false, nullptr, false},
    {R"({"name":"a","name":"b"})", false, nullptr, false},
    {R"({"secured":"yes"})", false, nullptr, false},
    {R"({"name":"line\nbreak"})", false, nullptr, false},
    {R"({"name":"\u0007"})", false, nullptr, false},
    {R"({"name":"\ud83d"})", false, nullptr, false},
    {R"({"name":"0123456789012345678901234567890123"})", false, nullptr, false},
    {"{\"name\":\"\xff\"}", false, nullptr, false},
    {R"({"a":[[[[[[[[[[1]]]]]]]]]]})", false, nullptr, false},
    {R"({"name":"a","room":abc})", false, nullptr, false},
};

TEST(SiteUserPayload, ReadsUsersAndRefusesTheRest) {
    for (const PayloadCase &c : PAYLOAD_CASES) {
        SiteUser user;
        std::string why;
        const int rc = site_user_parse(c.json, std::strlen(c.json), &user, &why);
        EXPECT_EQ(rc == 0, c.ok) << c.json << " " << why;
        // Both conditions are needed: a refused row has a null name, and after a failed parse
        // there is no user to compare.
        if (c.ok && rc == 0) {
            EXPECT_EQ(user.name, c.name) << c.json;
            EXPECT_EQ(user.secured, c.secured) << c.json;
            // What the agent writes back reads the same.
            SiteUser again;
            const std::string body = site_user_payload(user);
            ASSERT_EQ(site_user_parse(body.data(), body.size(), &again, &why), 0) << body;
            EXPECT_EQ(again.name, user.name);
            EXPECT_EQ(again.secured, user.secured);
        }
    }
}

// ---- The user table ----------------------------------------------------------------------------

class SiteUsersTable : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        std::string why;
        ASSERT_EQ(site_users_open(&users_, USERDB_PATH, &why), 0) << why;
    }
    void TearDown() override {
        site_users_close(&users_);
        (void)DB_Close();
    }
    // Commits after each message, so that the other connections used by found() and name_of() can
    // see the change. The result is 1 when the message changed the table and 0 when it did not,
    // whether it was repeated, refused or aimed at a row the site does not own.
    int apply(const std::string &id, const std::string &payload) {
        const int rc = site_users_apply(&users_, id, payload.data(), payload.size());
        EXPECT_EQ(site_users_commit(&users_), 0);
        return rc;
    }
    // What the daemon's own lookup finds.
    int found(const char *id) {
        // The tests ask DB_Is_Secured only after found() has made this call.
        EXPECT_EQ(DB_Open(), 0);
        return DB_Find_User(id);
    }
    // Reads the row over a read-only connection of its own, independent of the agent and the
    // daemon. A missing row or a failed query gives "(none)", which differs from a user with an
    // empty name.
    std::string name_of(const std::string &id) {
        sqlite3 *db = nullptr;
        sqlite3_stmt *stmt = nullptr;
        std::string name = "(none)";
        EXPECT_EQ(
            sqlite3_open_v2((root() + USERDB_PATH).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        if (sqlite3_prepare_v2(db, "SELECT name FROM userinfo WHERE ID = ?1", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        // The name was copied above because SQLite's text pointer dies with the statement. The
        // statement must go before the connection, or sqlite3_close refuses with SQLITE_BUSY;
        // finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return name;
    }
    // Goes through the unit's admin functions instead of site_users_apply, so the row does not
    // count as the site's. It returns void because the ASSERT macros need that; a failed one
    // leaves this helper, not the calling test.
    void enrol_locally(const char *id, const char *name) {
        sqlite3 *db = nullptr;
        char reason[USERDB_REASON_BYTES];
        ASSERT_EQ(userdb_admin_open(USERDB_PATH, false, &db, reason), 0);
        ASSERT_EQ(userdb_enrol(db, id, name), 1);
        userdb_admin_close(db);
    }

    SiteUsers users_;
};

TEST_F(SiteUsersTable, AddedChangedAndRemovedUsersReachTheDaemonsLookup) {
    EXPECT_EQ(apply("04A1B2C3D4E5F6", R"({"name":"Alice"})"), 1);
    EXPECT_EQ(found("04A1B2C3D4E5F6"), 1);
    EXPECT_EQ(DB_Is_Secured("04A1B2C3D4E5F6"), 0);
    EXPECT_EQ(apply("04A1B2C3D4E5F6", R"({"name":"Alice B","secured":true})"), 1);
    EXPECT_EQ(name_of("04A1B2C3D4E5F6"), "Alice B");
    EXPECT_EQ(DB_Is_Secured("04A1B2C3D4E5F6"), 1);
    // The same message again changes nothing.
    EXPECT_EQ(apply("04A1B2C3D4E5F6", R"({"secured":true,"name":"Alice B"})"), 0);
    // An empty payload is the message that removes a user.
    EXPECT_EQ(apply("04A1B2C3D4E5F6", ""), 1);
    EXPECT_EQ(found("04A1B2C3D4E5F6"), 0);
    EXPECT_EQ(DB_Is_Secured("04A1B2C3D4E5F6"), 0);
}

TEST_F(SiteUsersTable, MalformedMessagesAndBadIdsChangeNothing) {
    ASSERT_EQ(apply("04A1B2C3", R"({"name":"Alice"})"), 1);
    EXPECT_EQ(apply("04A1B2C3", R"({"name":)"), 0);
    // Blanks are not an empty payload: this must count as malformed and not remove Alice.
    EXPECT_EQ(apply("04A1B2C3", std::string(2000, ' ')), 0);
    EXPECT_EQ(apply("04A1B2C3' OR '1'='1", R"({"name":"x"})"), 0);
    EXPECT_EQ(apply("users/04A1B2C3", R"({"name":"x"})"), 0);
    EXPECT_EQ(name_of("04A1B2C3"), "Alice");
    // One for each of the four refused messages above; the valid first one is not counted.
    EXPECT_EQ(users_.skipped, 4u);
}

TEST_F(SiteUsersTable, RowsEnrolledAtTheUnitAreNeverTouched) {
    enrol_locally("11223344", "Local");
    // The existing local row wins over the site's message: neither its name nor its secured flag
    // changes.
    EXPECT_EQ(apply("11223344", R"({"name":"Site","secured":true})"), 0);
    EXPECT_EQ(name_of("11223344"), "Local");
    EXPECT_EQ(found("11223344"), 1);
    EXPECT_EQ(DB_Is_Secured("11223344"), 0);
    EXPECT_EQ(apply("11223344", ""), 0);
    EXPECT_EQ(found("11223344"), 1);
    // Nor by a sync that did not hear them.
    site_users_sync_begin(&users_);
    EXPECT_EQ(site_users_sync_end(&users_), 0);
    EXPECT_EQ(found("11223344"), 1);
}

TEST_F(SiteUsersTable, ASyncRemovesTheOwnedUsersTheSiteNoLongerHas) {
    ASSERT_EQ(apply("04000001", R"({"name":"Kept"})"), 1);
    ASSERT_EQ(apply("04000002", R"({"name":"Gone"})"), 1);
    ASSERT_EQ(apply("04000003", R"({"name":"Broken"})"), 1);
    enrol_locally("04000004", "Local");
    site_users_sync_begin(&users_);
    EXPECT_EQ(apply("04000001", R"({"name":"Kept"})"), 0);
    // A malformed message still says the user exists: its row is kept.
    EXPECT_EQ(apply("04000003", R"({"name")"), 0);
    EXPECT_EQ(apply("04000005", R"({"name":"New"})"), 1);
    // The result counts the removed rows. Of the users the site owned at the start, 04000001 and
    // 04000003 were heard during the sync, so only 04000002 goes; 04000004 was enrolled locally
    // and 04000005 is new.
    EXPECT_EQ(site_users_sync_end(&users_), 1);
    EXPECT_EQ(found("04000001"), 1);
    EXPECT_EQ(found("04000002"), 0);
    EXPECT_EQ(found("04000003"), 1);
    EXPECT_EQ(found("04000004"), 1);
    EXPECT_EQ(found("04000005"), 1);
}

TEST_F(SiteUsersTable, AUserRemovedAtTheUnitComesBackWithTheSitesNextMessage) {
    ASSERT_EQ(apply("04A1B2C3", R"({"name":"Alice"})"), 1);
    sqlite3 *db = nullptr;
    char reason[USERDB_REASON_BYTES];
    // apply() has already committed, so the agent holds no write transaction that would lock out
    // this second connection.
    ASSERT_EQ(userdb_admin_open(USERDB_PATH, false, &db, reason), 0);
    ASSERT_EQ(userdb_remove(db, "04A1B2C3"), 1);
    userdb_admin_close(db);
    // The payload equals the one applied before, yet the result is 1, not 0: what counts is
    // whether the row is in the table now, not whether the message was seen earlier.
    EXPECT_EQ(apply("04A1B2C3", R"({"name":"Alice"})"), 1);
    EXPECT_EQ(found("04A1B2C3"), 1);
}

// Calls site_users_apply directly, because the fixture's apply() would commit after every message.
// The pending count can stay within SITE_USERS_BATCH only if the module commits on its own along
// the way.
TEST_F(SiteUsersTable, LargeBatchesCommitInPieces) {
    site_users_sync_begin(&users_);
    for (int i = 0; i < 1200; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08X", i);
        const std::string body = R"({"name":"u"})";
        ASSERT_EQ(site_users_apply(&users_, id, body.data(), body.size()), 1);
        EXPECT_LE(users_.pending, SITE_USERS_BATCH);
    }
    // Nothing is removed, since every owned user was heard. The last number, 1199, is 4AF in hex,
    // so finding 000004AF from the daemon's connection shows that the end of the sync commits what
    // was still pending.
    EXPECT_EQ(site_users_sync_end(&users_), 0);
    EXPECT_EQ(found("000004AF"), 1);
}

// ---- The outbox --------------------------------------------------------------------------------

SiteEventMsg event(SiteEventKind kind, const char *id, int64_t time_s) {
    // Zeroed first, so the fields not set below are 0. An id too long for its field would be cut
    // and still end with a NUL.
    SiteEventMsg e{};
    e.version = SITE_EVENT_VERSION;
    e.kind = kind;
    e.time_s = time_s;
    std::snprintf(e.id, sizeof e.id, "%s", id);
    return e;
}

class OutboxTest : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        ::mkdir((root() + "/var").c_str(), 0755);
    }
    // Called by the tests and not by SetUp, because each picks its own limit and opens the same
    // file again to stand for a restart.
    void open(size_t max) {
        std::string why;
        ASSERT_EQ(outbox_open(&outbox_, "/var/outbox.db3", max, &why), 0) << why;
    }
    // Also runs after EventsAreJson, which never calls open(), so outbox_close has to accept an
    // outbox that was not opened.
    void TearDown() override { outbox_close(&outbox_); }
    Outbox outbox_;
};

TEST_F(OutboxTest, SequencesGrowAcrossRestartsAndAreNeverReused) {
    open(100);
    ASSERT_EQ(outbox_add(&outbox_, {event(SITE_EVENT_GRANTED, "04A1B2C3", 1000),
                                    event(SITE_EVENT_REFUSED, "0011aabb", 1001)}),
              0);
    auto rows = outbox_after(&outbox_, 0, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].seq + 1, rows[1].seq);
    EXPECT_EQ(outbox_remove(&outbox_, {rows[0].seq, rows[1].seq}), 0);
    EXPECT_EQ(outbox_.count, 0u);
    outbox_close(&outbox_);
    open(100);
    ASSERT_EQ(outbox_add(&outbox_, {event(SITE_EVENT_GRANTED, "04A1B2C3", 1002)}), 0);
    const auto later = outbox_after(&outbox_, 0, 10);
    ASSERT_EQ(later.size(), 1u);
    // If the first two events got n and n+1, this one must get n+2, although the table was empty
    // when the outbox was reopened. The last number therefore has to outlive the rows, or a
    // receiver could take a new event for an old one.
    EXPECT_EQ(later[0].seq, rows[1].seq + 1);
}

TEST_F(OutboxTest, AFullOutboxDropsTheOldestAndCountsThem) {
    open(3);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(outbox_add(&outbox_, {event(SITE_EVENT_GRANTED, "04A1B2C3", 1000 + i)}), 0);
    auto rows = outbox_after(&outbox_, 0, 10);
    ASSERT_EQ(rows.size(), 3u);
    // Five events with times 1000 to 1004 go into room for three: 1000 and 1001 are dropped, so
    // the oldest one left is 1002.
    EXPECT_EQ(rows[0].time_s, 1002);
    EXPECT_EQ(outbox_.dropped, 2u);
    outbox_close(&outbox_);
    open(3);
    // The drop count is kept in the file along with the rows, so a restart does not reset it.
    EXPECT_EQ(outbox_.dropped, 2u);
    EXPECT_EQ(outbox_.count, 3u);
}

TEST_F(OutboxTest, EventsAreJson) {
    OutboxEvent granted{7, 1765900000, SITE_EVENT_GRANTED, 0, "04A1B2C3"};
    EXPECT_EQ(outbox_event_json("door-1", granted),
              R"({"unit":"door-1","seq":7,"time":1765900000,"event":"granted","id":"04A1B2C3"})");
    // Source 1 is written as "sip" and the empty id is left out altogether; in the event above,
    // source 0 is what gets left out.
    OutboxEvent sip{8, 1765900001, SITE_EVENT_DATAGRAM_OPEN, 1, ""};
    EXPECT_EQ(outbox_event_json("door-1", sip),
              R"({"unit":"door-1","seq":8,"time":1765900001,"event":"open","source":"sip"})");
    // The quote, the brace and the x do not reach the output, so a damaged id cannot end the JSON
    // string early.
    OutboxEvent odd{9, 1, SITE_EVENT_PROOF_FAILED, 0, "04\"}x"};
    EXPECT_EQ(outbox_event_json("u", odd),
              R"({"unit":"u","seq":9,"time":1,"event":"proof_failed","id":"04"})");
}

} // namespace
