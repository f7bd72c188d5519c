// The site agent's modules in process: its settings, the user messages and their way into the
// unit's user table (read back through the daemon's own lookup), and the event outbox.
#include "agent/agent.h"
#include "agent/agent_config.h"
#include "agent/outbox.h"
#include "agent/site_users.h"
#include "app/userdb.h"
#include "sim/board.h"
#include "sim/sim_local.h"

#include "tests/support/sim_fixture.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
    {"ToolCertificate", "unit=a\nca_file=/c\ntool_cert_file=/t.crt\ntool_key_file=/t.key\n",
     nullptr},
    {"ToolCertWithoutKey", "unit=a\nca_file=/c\ntool_cert_file=/t.crt\n",
     "tool_cert_file and tool_key_file go together"},
    {"ToolCertWithoutCa", "unit=a\ntool_cert_file=/t.crt\ntool_key_file=/t.key\n",
     "a tool certificate needs ca_file"},
    {"ToolKeyRelative", "unit=a\nca_file=/c\ntool_key_file=t.key\n",
     "line 3: tool_key_file must be an absolute path"},
    {"RelativePath", "unit=a\nuser_db=db.db3\n", "absolute path"},
    {"RelativeCaFile", "unit=a\nca_file=ca.pem\n", "line 2: ca_file must be an absolute path"},
    {"SyncBounds", "unit=a\nsync_quiet_s=1\nsync_retry_s=600\n", nullptr},
    {"SyncQuietNone", "unit=a\nsync_quiet_s=0\n", "sync_quiet_s must be 1..3600"},
    {"SyncRetryLong", "unit=a\nsync_retry_s=601\n", "sync_retry_s must be 1..600"},
    // A broker off this host without TLS: refused unless the settings say so.
    {"PlainOffHost", "unit=a\nbroker_host=broker.example\n",
     "broker_host broker.example is not this host: TLS (ca_file) is required, or insecure=true"},
    {"PlainOffHostAddress", "unit=a\nbroker_host=192.0.2.7\n", "is not this host"},
    {"PlainOffHostIpv6", "unit=a\nbroker_host=2001:db8::1\n", "is not this host"},
    {"PlainLoopbackLookalike", "unit=a\nbroker_host=127.0.0.1.example\n", "is not this host"},
    {"PlainOffHostInsecure", "unit=a\nbroker_host=broker.example\ninsecure=true\n", nullptr},
    {"PlainOffHostNotInsecure", "unit=a\nbroker_host=broker.example\ninsecure=false\n",
     "is not this host"},
    {"PlainLoopback", "unit=a\nbroker_host=127.0.0.1\n", nullptr},
    {"PlainLoopbackOther", "unit=a\nbroker_host=127.1.2.3\n", nullptr},
    {"PlainLocalhost", "unit=a\nbroker_host=localhost\n", nullptr},
    {"PlainLoopbackIpv6", "unit=a\nbroker_host=::1\n", nullptr},
    {"TlsOffHost", "unit=a\nbroker_host=broker.example\nca_file=/etc/ca.pem\n", nullptr},
    {"InsecureValue", "unit=a\ninsecure=yes\n", "line 2: insecure must be true or false"},
    {"ClientId", "unit=a\nclient_id=lobby\n", nullptr},
    {"ClientIdLevel", "unit=a\nclient_id=a/b\n", "line 2: client_id"},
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

TEST(AgentConfig, DefaultsFollowTls) {
    AgentConfig plain, tls;
    std::string error;
    ASSERT_EQ(agent_config_parse("unit=a\n", &plain, &error), 0);
    ASSERT_EQ(agent_config_parse("unit=a\nca_file=/etc/ca.pem\n", &tls, &error), 0);
    EXPECT_EQ(plain.broker_port, 1883);
    EXPECT_EQ(tls.broker_port, 8883);
    EXPECT_EQ(plain.user_db, USERDB_PATH);
    // The client ID of existing setups stays; a site that binds IDs to accounts may set it.
    EXPECT_EQ(plain.client_id, "door-agent-a");
    AgentConfig named;
    ASSERT_EQ(agent_config_parse("unit=a\nclient_id=lobby\n", &named, &error), 0);
    EXPECT_EQ(named.client_id, "lobby");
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

// Who may own the settings a process reads: the agent reads its user's file (or root's), and
// doortool, root, reads the agent's user's file as well, but no other user's.
TEST(AgentSettingsOwner, RootReadsTheServiceUsersFileAndNoOtherUserReadsAnotherOne) {
    constexpr uid_t ROOT = 0;
    constexpr uid_t AGENT = 120;  // the agent's system user
    constexpr uid_t OTHER = 1000; // an installer's login, say
    constexpr uid_t NONE = static_cast<uid_t>(-1);
    struct Row {
        const char *what;
        uid_t file_uid;
        uid_t euid;
        bool any_owner;
        uid_t service_uid;
        bool allowed;
    };
    const Row rows[] = {
        {"the agent reads its own file", AGENT, AGENT, false, NONE, true},
        {"the agent reads root's file", ROOT, AGENT, false, NONE, true},
        {"the agent refuses another user's file", OTHER, AGENT, false, NONE, false},
        {"a service user is no owner for a process that is not root", OTHER, AGENT, false, OTHER,
         false},
        {"any_owner does not widen a process that is not root", OTHER, AGENT, true, NONE, false},
        {"doortool reads root's file", ROOT, ROOT, false, AGENT, true},
        {"doortool reads the agent's file", AGENT, ROOT, false, AGENT, true},
        {"doortool refuses another user's file", OTHER, ROOT, false, AGENT, false},
        {"without the agent's user doortool reads root's only", AGENT, ROOT, false, NONE, false},
        {"no uid (-1) owns nothing", NONE, ROOT, false, NONE, false},
        {"root with any_owner reads anyone's", OTHER, ROOT, true, NONE, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(agent_settings_owner_allowed(r.file_uid, r.euid, r.any_owner, r.service_uid),
                  r.allowed);
    }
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
    {R"({"name":"a","v":1.})", false, nullptr, false}, // not a JSON number
    {R"({"name":"a","v":-})", false, nullptr, false},
    {R"({"name":"a","v":[1,,2]})", false, nullptr, false}, // a skipped value is read too
    {R"({"name":"a\u0085b"})", false, nullptr, false},     // C1: a terminal acts on it
    {"{\"name\":\"a\xc2\x9b"
     "b\"}",
     false, nullptr, false},                                // C1 (CSI) as raw UTF-8
    {"{\"name\":\"a\x7f\"}", false, nullptr, false},        // DEL
    {"{\"name\":\"\xc0\xaf\"}", false, nullptr, false},     // overlong '/'
    {"{\"name\":\"\xed\xa0\x80\"}", false, nullptr, false}, // a surrogate in UTF-8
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

// ---- The manifest -------------------------------------------------------------------------------

constexpr const char *DIGEST_A = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ManifestCase {
    const char *name;
    std::string json;
    bool ok;
    uint64_t generation;
    uint64_t users;
};

TEST(SiteManifestParse, ReadsTheManifestAndRefusesTheRest) {
    const std::string d = DIGEST_A;
    const ManifestCase cases[] = {
        {"Plain", R"({"generation":3,"users":2,"digest":")" + d + R"("})", true, 3, 2},
        {"OrderAndSpace", R"( { "digest" : ")" + d + R"(" , "users":0 ,"generation":0 } )", true, 0,
         0},
        {"LaterMembers", R"({"generation":1,"users":1,"digest":")" + d + R"(","x":[1,{"y":null}]})",
         true, 1, 1},
        {"Largest", R"({"generation":9007199254740992,"users":1,"digest":")" + d + R"("})", true,
         9007199254740992u, 1},
        {"TooLarge", R"({"generation":9007199254740993,"users":1,"digest":")" + d + R"("})", false,
         0, 0},
        {"Negative", R"({"generation":-1,"users":1,"digest":")" + d + R"("})", false, 0, 0},
        {"Fraction", R"({"generation":1.5,"users":1,"digest":")" + d + R"("})", false, 0, 0},
        {"Exponent", R"({"generation":1e3,"users":1,"digest":")" + d + R"("})", false, 0, 0},
        {"LeadingZero", R"({"generation":01,"users":1,"digest":")" + d + R"("})", false, 0, 0},
        {"CountAsText", R"({"generation":1,"users":"1","digest":")" + d + R"("})", false, 0, 0},
        {"NoDigest", R"({"generation":1,"users":1})", false, 0, 0},
        {"ShortDigest", R"({"generation":1,"users":1,"digest":"0123"})", false, 0, 0},
        {"UpperCaseDigest",
         R"({"generation":1,"users":1,"digest":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"})",
         false, 0, 0},
        {"Twice", R"({"generation":1,"generation":2,"users":1,"digest":")" + d + R"("})", false, 0,
         0},
        {"NotAnObject", "[1,2,3]", false, 0, 0},
        {"Empty", "{}", false, 0, 0},
        {"TextAfter", R"({"generation":1,"users":1,"digest":")" + d + R"("} x)", false, 0, 0},
        {"Unclosed", R"({"generation":1,"users":1,"digest":")" + d + R"(")", false, 0, 0},
    };
    for (const ManifestCase &c : cases) {
        SCOPED_TRACE(c.name);
        SiteManifest m;
        m.generation = 77;
        std::string why;
        const int rc = site_manifest_parse(c.json.data(), c.json.size(), &m, &why);
        EXPECT_EQ(rc == 0, c.ok) << c.json << " " << why;
        if (c.ok && rc == 0) {
            EXPECT_EQ(m.generation, c.generation);
            EXPECT_EQ(m.users, c.users);
            EXPECT_EQ(m.digest, d);
            // What the site's service publishes reads back the same.
            const std::string again = site_manifest_payload(m);
            SiteManifest back;
            ASSERT_EQ(site_manifest_parse(again.data(), again.size(), &back, &why), 0) << again;
            EXPECT_EQ(back.generation, m.generation);
        } else {
            EXPECT_EQ(m.generation, 77u) << "a refused manifest left its record changed";
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(SiteManifestDigest, CoversEveryIdAndPayloadInIdOrder) {
    const std::map<std::string, std::string> users = {{"04000001", R"({"name":"A"})"},
                                                      {"04000002", R"({"name":"B"})"}};
    const SiteManifest base = site_manifest_of(users, 1);
    EXPECT_EQ(base.users, 2u);
    EXPECT_EQ(base.digest.size(), 64u);
    // The empty list has SHA-256's digest of nothing.
    EXPECT_EQ(site_manifest_of({}, 1).digest,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto changed = users;
    changed["04000002"] = R"({"name":"C"})";
    EXPECT_NE(site_manifest_of(changed, 1).digest, base.digest);
    // One ID's bytes cannot pass for another's: the separators are hashed.
    EXPECT_NE(site_manifest_of({{"0400000", "1\n{\"name\":\"A\"}"}}, 1).digest,
              site_manifest_of({{"04000001", R"({"name":"A"})"}}, 1).digest);
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(SiteRequests, CarryTheIdNameMarkAndProof) {
    EXPECT_EQ(
        site_request_enrol_payload("04A2B3C4", site_user_named("Front \"desk\"", true), true),
        R"({"request":"enrol","id":"04A2B3C4","name":"Front \"desk\"","secured":true,"proof":true})");
    EXPECT_EQ(site_request_enrol_payload("0011aabb", site_user_named("", false), false),
              R"({"request":"enrol","id":"0011aabb","name":"","secured":false,"proof":false})");
    EXPECT_EQ(site_request_remove_payload("04A2B3C4"), R"({"request":"remove","id":"04A2B3C4"})");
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

// A user's rules go into the site's rows of door_rules, are changed with the user and leave with
// it; a rule of the unit for the same ID is never replaced.
TEST_F(SiteUsersTable, AUsersRulesFollowItsMessages) {
    AccessRules rules{};
    EXPECT_EQ(
        apply(
            "04A1B2C3",
            R"({"name":"Cleaner","valid_from":1799046000,"valid_until":1799650800,"schedule":"cleaning"})"),
        1);
    EXPECT_EQ(found("04A1B2C3"), 1);
    ASSERT_EQ(DB_Access_Rules("04A1B2C3", &rules), 1);
    EXPECT_TRUE(rules.has_from);
    EXPECT_EQ(rules.valid_from_s, 1799046000);
    EXPECT_TRUE(rules.has_until);
    EXPECT_EQ(rules.valid_until_s, 1799650800);
    EXPECT_STREQ(rules.schedule, "cleaning");
    EXPECT_STREQ(rules.set_by, USERDB_MARK_SITE);
    // Without its schedule: the validity stays, the schedule goes.
    EXPECT_EQ(apply("04A1B2C3", R"({"name":"Cleaner","valid_until":1799650800})"), 1);
    ASSERT_EQ(DB_Access_Rules("04A1B2C3", &rules), 1);
    EXPECT_FALSE(rules.has_from);
    EXPECT_STREQ(rules.schedule, "");
    // Without rules: the ID opens as any user's.
    EXPECT_EQ(apply("04A1B2C3", R"({"name":"Cleaner"})"), 1);
    EXPECT_EQ(DB_Access_Rules("04A1B2C3", &rules), 0);
    EXPECT_EQ(apply("04A1B2C3", R"({"name":"Cleaner","schedule":"night"})"), 1);
    EXPECT_EQ(apply("04A1B2C3", ""), 1);
    EXPECT_EQ(DB_Access_Rules("04A1B2C3", &rules), 0);
    // Malformed rules are a malformed message: nothing changes.
    EXPECT_EQ(apply("04A1B2C3", R"({"name":"C","schedule":"night"})"), 1);
    for (const char *bad : {R"({"name":"C","valid_from":-1})", R"({"name":"C","valid_from":1.5})",
                            R"({"name":"C","valid_until":"2027"})",
                            R"({"name":"C","schedule":"a b"})", R"({"name":"C","schedule":""})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(apply("04A1B2C3", bad), 0);
        ASSERT_EQ(DB_Access_Rules("04A1B2C3", &rules), 1);
        EXPECT_STREQ(rules.schedule, "night");
    }
}

TEST_F(SiteUsersTable, TheSitesRulesNeverReplaceTheUnits) {
    sqlite3 *db = nullptr;
    char reason[USERDB_REASON_BYTES];
    ASSERT_EQ(userdb_admin_open(USERDB_PATH, false, &db, reason), 0);
    AccessRules unit_rules{};
    std::snprintf(unit_rules.schedule, sizeof unit_rules.schedule, "%s", "unit_hours");
    std::snprintf(unit_rules.set_by, sizeof unit_rules.set_by, "%s", USERDB_MARK_UNIT);
    ASSERT_EQ(userdb_rules_set(db, "04A1B2C3", unit_rules), 0);
    userdb_admin_close(db);
    EXPECT_EQ(apply("04A1B2C3", R"({"name":"Site","schedule":"cleaning"})"), 1);
    EXPECT_EQ(apply("04A1B2C3", ""), 1);
    AccessRules rules{};
    ASSERT_EQ(DB_Open(), 0);
    ASSERT_EQ(DB_Access_Rules("04A1B2C3", &rules), 1);
    EXPECT_STREQ(rules.schedule, "unit_hours");
    EXPECT_STREQ(rules.set_by, USERDB_MARK_UNIT);
}

// The site's schedules: one message, applied whole. A newer generation replaces the site's list;
// an older or equal one, a cleared message or a malformed one changes nothing; the unit's own
// schedules are never touched.
TEST_F(SiteUsersTable, TheSitesSchedulesAreAppliedWholeAndNeverGoBack) {
    const auto windows = [](const char *name, const char *set_by) {
        AccessWindow w[ACCESS_WINDOWS_MAX];
        size_t n = 0;
        EXPECT_EQ(DB_Open(), 0);
        EXPECT_EQ(DB_Schedule_Windows(name, set_by, w, ACCESS_WINDOWS_MAX, &n), 0);
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += (text.empty() ? "" : ";") + access_window_text(w[i]);
        return text;
    };
    sqlite3 *db = nullptr;
    char reason[USERDB_REASON_BYTES];
    ASSERT_EQ(userdb_admin_open(USERDB_PATH, false, &db, reason), 0);
    const AccessWindow own{0x01, 60, 120};
    ASSERT_EQ(userdb_schedule_set(db, "cleaning", USERDB_MARK_UNIT, &own, 1), 0);
    userdb_admin_close(db);
    const auto schedules = [this](const std::string &payload) {
        return site_schedules_apply(&users_, payload.data(), payload.size());
    };
    EXPECT_EQ(
        schedules(
            R"({"generation":3,"schedules":{"cleaning":"Mon-Fri 06:00-09:00;Sat 08:00-12:00","night":"Fri 22:00-06:00"}})"),
        1);
    EXPECT_EQ(windows("cleaning", USERDB_MARK_SITE), "Mon-Fri 06:00-09:00;Sat 08:00-12:00");
    EXPECT_EQ(windows("night", USERDB_MARK_SITE), "Fri 22:00-06:00");
    EXPECT_EQ(site_schedules_generation(&users_), 3);
    const char *unchanged[] = {
        "",                                                          // cleared
        R"({"generation":2,"schedules":{}})",                        // older
        R"({"generation":3,"schedules":{}})",                        // the one applied
        R"({"generation":4,"schedules":{"x":"Mon 25:00-26:00"}})",   // no window
        R"({"generation":4,"schedules":{"a b":"Mon 06:00-07:00"}})", // no name
        R"({"generation":4})",                                       // no list
        R"({"schedules":{}})",                                       // no generation
    };
    for (const char *payload : unchanged) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(schedules(payload), 0);
        EXPECT_EQ(windows("night", USERDB_MARK_SITE), "Fri 22:00-06:00");
    }
    EXPECT_EQ(schedules(R"({"generation":5,"schedules":{"cleaning":"Mon 06:00-07:00"}})"), 1);
    EXPECT_EQ(windows("cleaning", USERDB_MARK_SITE), "Mon 06:00-07:00");
    EXPECT_EQ(windows("night", USERDB_MARK_SITE), "");
    EXPECT_EQ(windows("cleaning", USERDB_MARK_UNIT), "Mon 01:00-02:00");
    // What door-site publishes reads back as it was.
    SiteSchedules list;
    std::string why;
    const std::string text = R"({"generation":5,"schedules":{"cleaning":"Mon 06:00-07:00"}})";
    ASSERT_EQ(site_schedules_parse(text.data(), text.size(), &list, &why), 0) << why;
    EXPECT_EQ(site_schedules_payload(list), text);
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
    EXPECT_EQ(apply("11223344", R"({"name":"Site","secured":true})"), 0);
    EXPECT_EQ(name_of("11223344"), "Local");
    EXPECT_EQ(found("11223344"), 1);
    EXPECT_EQ(DB_Is_Secured("11223344"), 0);
    EXPECT_EQ(apply("11223344", ""), 0);
    EXPECT_EQ(found("11223344"), 1);
    // Nor by a sync that did not hear them.
    site_users_sync_begin(&users_);
    EXPECT_EQ(site_users_sync_end(&users_, 1), 0);
    EXPECT_EQ(found("11223344"), 1);
}

TEST_F(SiteUsersTable, ASyncRemovesTheOwnedUsersTheSiteNoLongerHas) {
    ASSERT_EQ(apply("04000001", R"({"name":"Kept"})"), 1);
    ASSERT_EQ(apply("04000002", R"({"name":"Gone"})"), 1);
    ASSERT_EQ(apply("04000003", R"({"name":"Broken"})"), 1);
    ASSERT_EQ(apply("04000006", R"({"name":"Removed"})"), 1);
    enrol_locally("04000004", "Local");
    site_users_sync_begin(&users_);
    EXPECT_FALSE(site_users_sync_complete(&users_));
    EXPECT_EQ(apply("04000006", R"({"name":"Removed"})"), 0);
    EXPECT_EQ(apply("04000001", R"({"name":"Kept"})"), 0);
    // A malformed message still says the user exists: its row is kept, and its bytes count.
    EXPECT_EQ(apply("04000003", R"({"name")"), 0);
    EXPECT_EQ(apply("04000005", R"({"name":"New"})"), 1);
    // Removed by the site during the replay: no longer heard.
    EXPECT_EQ(apply("04000006", ""), 1);
    uint64_t count = 0;
    std::string digest;
    ASSERT_EQ(site_users_sync_heard(&users_, &count, &digest), 0);
    const SiteManifest site = site_manifest_of({{"04000001", R"({"name":"Kept"})"},
                                                {"04000003", R"({"name")"},
                                                {"04000005", R"({"name":"New"})"}},
                                               7);
    EXPECT_EQ(count, site.users);
    EXPECT_EQ(digest, site.digest);
    EXPECT_EQ(site_users_sync_end(&users_, site.generation), 1);
    EXPECT_TRUE(site_users_sync_complete(&users_));
    EXPECT_EQ(site_users_generation(&users_), 7);
    EXPECT_EQ(found("04000001"), 1);
    EXPECT_EQ(found("04000002"), 0);
    EXPECT_EQ(found("04000003"), 1);
    EXPECT_EQ(found("04000004"), 1);
    EXPECT_EQ(found("04000005"), 1);
    EXPECT_EQ(found("04000006"), 0);
}

TEST_F(SiteUsersTable, AnAbandonedSyncRemovesNothingAndStaysIncomplete) {
    ASSERT_EQ(apply("04000001", R"({"name":"A"})"), 1);
    site_users_sync_begin(&users_);
    ASSERT_EQ(apply("04000001", R"({"name":"A"})"), 0);
    ASSERT_EQ(site_users_sync_end(&users_, 1), 0);
    ASSERT_TRUE(site_users_sync_complete(&users_));
    site_users_sync_begin(&users_);
    site_users_sync_abandon(&users_);
    EXPECT_FALSE(site_users_sync_complete(&users_));
    EXPECT_EQ(found("04000001"), 1);
    EXPECT_EQ(site_users_generation(&users_), 1);
    // No sync under way: nothing to compare, nothing to end.
    uint64_t count = 0;
    std::string digest;
    EXPECT_EQ(site_users_sync_heard(&users_, &count, &digest), -1);
    EXPECT_EQ(site_users_sync_end(&users_, 2), -1);
    EXPECT_EQ(found("04000001"), 1);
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

TEST_F(SiteUsersTable, LargeBatchesCommitInPieces) {
    site_users_sync_begin(&users_);
    for (int i = 0; i < 1200; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08X", i);
        const std::string body = R"({"name":"u"})";
        ASSERT_EQ(site_users_apply(&users_, id, body.data(), body.size()), 1);
        EXPECT_LE(users_.pending, SITE_USERS_BATCH);
    }
    EXPECT_EQ(site_users_sync_end(&users_, 1), 0);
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

TEST_F(OutboxTest, DeliveryKeepsAWindowAndANewConnectionSendsEverythingStoredAgain) {
    open(100);
    std::vector<SiteEventMsg> events;
    for (int i = 0; i < 5; ++i)
        events.push_back(event(SITE_EVENT_GRANTED, "04A1B2C3", 1000 + i));
    ASSERT_EQ(outbox_add(&outbox_, events), 0);
    // At most a window of 3 awaits acknowledgement.
    auto batch = outbox_to_send(&outbox_, 3);
    ASSERT_EQ(batch.size(), 3u);
    for (size_t i = 0; i < batch.size(); ++i)
        outbox_handed(&outbox_, static_cast<int>(10 + i), batch[i].seq);
    EXPECT_TRUE(outbox_to_send(&outbox_, 3).empty());
    // The first is acknowledged, the second refused (it goes again at the next connection), an
    // unknown message id is none of the outbox's.
    EXPECT_EQ(outbox_answered(&outbox_, 10, true), batch[0].seq);
    EXPECT_EQ(outbox_answered(&outbox_, 11, false), batch[1].seq);
    EXPECT_EQ(outbox_answered(&outbox_, 99, true), 0u);
    const auto more = outbox_to_send(&outbox_, 3);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].seq, batch[2].seq + 1);
    ASSERT_EQ(outbox_flush(&outbox_), 0);
    EXPECT_EQ(outbox_.count, 4u);
    // A new connection: what was handed and never acknowledged goes again, from the oldest.
    outbox_connection_new(&outbox_);
    const auto again = outbox_to_send(&outbox_, 10);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0].seq, batch[1].seq);
}

// Each outbox file has its own random epoch, kept while the file lives: the events of a new file
// (the old one lost) are a new series for the site.
TEST_F(OutboxTest, EachFileHasAnEpochOfItsOwnThatItKeeps) {
    open(100);
    const std::string first = outbox_.epoch;
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    ASSERT_EQ(outbox_add(&outbox_, {event(SITE_EVENT_GRANTED, "04A1B2C3", 1000)}), 0);
    auto rows = outbox_after(&outbox_, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].epoch, first);
    EXPECT_NE(outbox_event_json("door-1", rows[0]).find("\"epoch\":\"" + first + "\""),
              std::string::npos);
    outbox_close(&outbox_);
    open(100);
    EXPECT_EQ(outbox_.epoch, first);
    outbox_close(&outbox_);
    // The file is lost: the new one starts its sequence again, under a new epoch.
    const std::string path = root() + "/var/outbox.db3";
    for (const char *suffix : {"", "-wal", "-shm"})
        (void)::unlink((path + suffix).c_str());
    open(100);
    EXPECT_EQ(outbox_.epoch.size(), 16u);
    EXPECT_NE(outbox_.epoch, first);
    ASSERT_EQ(outbox_add(&outbox_, {event(SITE_EVENT_GRANTED, "04A1B2C3", 1001)}), 0);
    rows = outbox_after(&outbox_, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].seq, 1u);
    EXPECT_EQ(rows[0].epoch, outbox_.epoch);
}

TEST_F(OutboxTest, EventsAreJson) {
    OutboxEvent granted{7, 1765900000, SITE_EVENT_GRANTED, 0, "04A1B2C3"};
    EXPECT_EQ(outbox_event_json("door-1", granted),
              R"({"unit":"door-1","seq":7,"time":1765900000,"event":"granted","id":"04A1B2C3"})");
    OutboxEvent sip{8, 1765900001, SITE_EVENT_DATAGRAM_OPEN, 1, ""};
    EXPECT_EQ(outbox_event_json("door-1", sip),
              R"({"unit":"door-1","seq":8,"time":1765900001,"event":"open","source":"sip"})");
    OutboxEvent odd{9, 1, SITE_EVENT_PROOF_FAILED, 0, "04\"}x"};
    EXPECT_EQ(
        outbox_event_json("u", odd),
        R"({"unit":"u","seq":9,"time":1,"event":"proof_failed","id":"04","reason":"proof_failed"})");
    // A refusal names its reason; a detail the agent does not know (a newer daemon) is "unknown".
    const struct {
        int32_t detail;
        const char *reason;
    } refusals[] = {{SITE_REFUSED_UNKNOWN, "unknown"},
                    {SITE_REFUSED_EXPIRED, "expired"},
                    {SITE_REFUSED_NOT_YET_VALID, "not_yet_valid"},
                    {SITE_REFUSED_OUTSIDE_SCHEDULE, "outside_schedule"},
                    {SITE_REFUSED_DATABASE_ERROR, "database_error"},
                    {SITE_REFUSED_CLOCK_NOT_SET, "clock_not_set"},
                    {99, "unknown"}};
    for (const auto &row : refusals) {
        SCOPED_TRACE(row.reason);
        OutboxEvent refused{11, 3, SITE_EVENT_REFUSED, row.detail, "04A1B2C3"};
        EXPECT_EQ(
            outbox_event_json("u", refused),
            std::string(
                R"({"unit":"u","seq":11,"time":3,"event":"refused","id":"04A1B2C3","reason":")") +
                row.reason + "\"}");
    }
    OutboxEvent series{10, 2, SITE_EVENT_GRANTED, 0, "04A1B2C3", "00c0ffee00c0ffee"};
    EXPECT_EQ(
        outbox_event_json("u", series),
        R"({"unit":"u","epoch":"00c0ffee00c0ffee","seq":10,"time":2,"event":"granted","id":"04A1B2C3"})");
}

// The door contact's events carry no card: the time the door had been open instead, where it
// has one.
TEST_F(OutboxTest, DoorEventsAreJsonWithoutACard) {
    const struct {
        OutboxEvent event;
        const char *json;
    } rows[] = {
        {{11, 3, SITE_EVENT_DOOR_FORCED, 0, ""},
         R"({"unit":"u","seq":11,"time":3,"event":"forced"})"},
        {{12, 4, SITE_EVENT_DOOR_HELD, 35, ""},
         R"({"unit":"u","seq":12,"time":4,"event":"held","open_s":35})"},
        {{13, 5, SITE_EVENT_DOOR_CLOSED, 41, ""},
         R"({"unit":"u","seq":13,"time":5,"event":"closed","open_s":41})"},
        {{14, 5, SITE_EVENT_DOOR_CLOSED, -2, ""},
         R"({"unit":"u","seq":14,"time":5,"event":"closed","open_s":0})"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(outbox_event_json("u", row.event), row.json);
}

// ---- The agent's event intake ----------------------------------------------------------------

// The agent in process on the sim-local board (its clock advanced by the test), with no broker
// (nothing listens on the port): the daemon's side is played by the test, which sends each record
// without waiting and keeps what the socket did not take, as the daemon's ring does.
// Stops an agent of a sim-local test. Its connection attempt runs on a thread of its own against
// the real network (the client library's connect), while the stop's bounded wait for it runs on
// the board's virtual clock and so waits no real time: a stop while the attempt is still under
// way leaves the client to the thread, as a unit that stops then does. A test's agent dials a
// port nobody listens on, which refuses the connect at once: the thread is joined first, so that
// every test's client is freed.
void agent_stop_after_connect(Agent *agent) {
    if (agent->connecting && agent->connector.joinable())
        agent->connector.join();
    agent_stop(agent);
}

class AgentIntake : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        AgentConfig config;
        std::string why;
        const std::string text = "unit=door-1\nbroker_port=" + std::to_string(closed_port()) +
                                 "\nuser_db=/usrdata/userdb.db3\noutbox=/usrdata/outbox.db3\n"
                                 "event_socket=/tmp/agent/events.sock\n";
        ASSERT_EQ(agent_config_parse(text, &config, &why), 0) << why;
        ASSERT_EQ(agent_start(&agent_, config, &why), 0) << why;
        started_ = true;
        sender_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    void TearDown() override {
        if (started_)
            agent_stop_after_connect(&agent_);
        if (sender_ >= 0)
            ::close(sender_);
    }
    // A loopback port nobody listens on: the connection is refused at once.
    static int closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        (void)::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        (void)::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    // Sends event `index` (its ID tells which) without waiting. Result: whether the socket took it.
    bool send(int index) {
        SiteEventMsg e = event(SITE_EVENT_GRANTED, "", 1000 + index);
        std::snprintf(e.id, sizeof e.id, "%08X", index);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      (root() + "/tmp/agent/events.sock").c_str());
        return ::sendto(sender_, &e, sizeof e, MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr *>(&address),
                        sizeof address) == static_cast<ssize_t>(sizeof e);
    }
    // One pass of the agent, then 100 ms of the board's time.
    void pass() {
        (void)agent_step(&agent_, 0);
        board_advance_us(board(), 100 * 1000);
    }
    void limit_outbox(sqlite3_int64 pages) {
        const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
        ASSERT_EQ(sqlite3_exec(agent_.outbox.db, sql.c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }

    Agent agent_;
    bool started_ = false;
    int sender_ = -1;
};

TEST_F(AgentIntake, EventsTheOutboxCannotStoreAreKeptAndTheRestWaitAtTheDaemon) {
    constexpr int EVENTS = 2000;
    // The outbox's file may not grow by one page: a full file system as SQLite meets it.
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(agent_.outbox.db, "PRAGMA page_count", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const sqlite3_int64 pages = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    limit_outbox(pages);

    int next = 0;
    bool refused = false; // the socket stopped taking records: the agent no longer reads it
    for (int i = 0; i < 5000 && !refused; ++i) {
        while (next < EVENTS && send(next))
            ++next;
        refused = next < EVENTS;
        if (refused) {
            // Give the agent passes to read; a socket it still reads takes records again.
            for (int k = 0; k < 20; ++k)
                pass();
            refused = !send(next);
            if (!refused)
                ++next;
        }
        pass();
    }
    ASSERT_TRUE(refused) << "the agent read every record although it could store none";
    EXPECT_EQ(agent_.unstored.size(), AGENT_UNSTORED_MAX);
    EXPECT_LT(agent_.outbox.count, static_cast<size_t>(next));

    // Room again: everything read is stored, and the rest comes from the daemon's side.
    limit_outbox(1000000);
    for (int i = 0; i < 20000 && (next < EVENTS || !agent_.unstored.empty() ||
                                  agent_.outbox.count < static_cast<size_t>(EVENTS));
         ++i) {
        while (next < EVENTS && send(next))
            ++next;
        pass();
    }
    ASSERT_EQ(agent_.outbox.count, static_cast<size_t>(EVENTS));
    const auto rows = outbox_after(&agent_.outbox, 0, EVENTS + 1);
    ASSERT_EQ(rows.size(), static_cast<size_t>(EVENTS));
    for (int i = 0; i < EVENTS; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08X", i);
        ASSERT_EQ(rows[static_cast<size_t>(i)].id, id) << "event " << i << " lost or out of order";
    }
}

// A receive on the event socket that fails (by the sim-local fault plan) takes nothing: the
// records wait in the socket and the next passes store every one, in order.
TEST_F(AgentIntake, AFailedReceiveLeavesTheRecordsForTheNextPass) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send(i));
    for (int err : {EIO, ENOMEM, EINTR}) {
        sim_local_fail_call(SimCall::Receive, 0, 1, err);
        pass();
        EXPECT_EQ(sim_local_call_faults_pending(SimCall::Receive), 0)
            << "the agent received nothing";
        EXPECT_EQ(agent_.outbox.count, 0u) << "a failed receive stored a record";
    }
    for (int i = 0; i < 5 && agent_.outbox.count < 3; ++i)
        pass();
    const auto rows = outbox_after(&agent_.outbox, 0, 10);
    ASSERT_EQ(rows.size(), 3u) << "records lost by a failed receive";
    for (unsigned i = 0; i < 3; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08X", i);
        EXPECT_EQ(rows[i].id, id);
    }
}

// The event socket that cannot be made (no descriptor left) stops the agent's start with the
// reason; a later start makes it.
using AgentStart = SimBoardTest;

TEST_F(AgentStart, AnEventSocketThatCannotBeMadeStopsTheStartWithItsReason) {
    AgentConfig config;
    std::string why;
    ASSERT_EQ(
        agent_config_parse("unit=door-1\nuser_db=/usrdata/userdb.db3\n"
                           "outbox=/usrdata/outbox.db3\nevent_socket=/tmp/agent/events.sock\n",
                           &config, &why),
        0)
        << why;
    Agent agent;
    sim_local_fail_call(SimCall::Socket, 0, 1, EMFILE);
    EXPECT_EQ(agent_start(&agent, config, &why), -1);
    EXPECT_EQ(why, std::string("event socket: ") + std::strerror(EMFILE));
    ASSERT_EQ(agent_start(&agent, config, &why), 0) << why;
    agent_stop_after_connect(&agent);
}

// ---- The event socket's access -----------------------------------------------------------------

// On the unit the daemon is root without CAP_DAC_OVERRIDE (its sandbox keeps CAP_FOWNER only) in
// the group it shares with the agent, and the agent is a user of its own: the daemon reaches the
// agent's socket through its group alone. Here the directory is the service's runtime directory
// (mode 0750) of a test group, setgid, so that the socket the agent (the test, root) binds in it
// takes that group as the agent's socket takes its group on the unit; the socket and its
// directory are then given to a test user, the agent's user on the unit. Each sender is a child
// process that takes on a user, a group and the daemon's capabilities; the agent then takes only
// root's records. Needs root to be other users.
class AgentEventSocket : public SimBoardTest {
  protected:
    static constexpr gid_t GROUP = 4242; // the group the daemon and the agent share
    static constexpr gid_t OTHER_GROUP = 4243;
    static constexpr uid_t OTHER_USER = 4244;
    static constexpr uid_t AGENT_USER = 4245; // the owner of the socket and its directory

    void SetUp() override {
        SimBoardTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "plays other users: needs root";
        // The senders, other users, must reach the runtime directory.
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root() + "/run").c_str(), 0755), 0);
        const std::string dir = root() + "/run/door-agent";
        ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
        ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), GROUP), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 02750), 0);
        AgentConfig config;
        std::string why;
        const std::string text = "unit=door-1\nbroker_port=1\nuser_db=/usrdata/userdb.db3\n"
                                 "outbox=/usrdata/outbox.db3\n"
                                 "event_socket=/run/door-agent/events.sock\n";
        ASSERT_EQ(agent_config_parse(text, &config, &why), 0) << why;
        ASSERT_EQ(agent_start(&agent_, config, &why), 0) << why;
        started_ = true;
    }
    void TearDown() override {
        if (started_)
            agent_stop_after_connect(&agent_);
    }

    // Sends one record from a child process of user `uid` and group `gid` (no other group); a
    // child that stays root keeps CAP_FOWNER only, as the daemon's sandbox does. Result: 0 when
    // the socket took it, else the errno of the send.
    int send_as(uid_t uid, gid_t gid) {
        const std::string path = root() + "/run/door-agent/events.sock";
        const pid_t child = ::fork();
        if (child == 0) {
            SiteEventMsg e = event(SITE_EVENT_GRANTED, "04A1B2C3", 1000);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0)
                ::_exit(100);
            if (uid == 0) {
                __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct data[2] = {};
                data[0].effective = data[0].permitted = 1u << CAP_FOWNER;
                if (::syscall(SYS_capset, &header, data) != 0)
                    ::_exit(101);
            } else if (::setuid(uid) != 0) {
                ::_exit(102);
            }
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            const ssize_t sent =
                ::sendto(fd, &e, sizeof e, MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr *>(&address), sizeof address);
            ::_exit(sent == static_cast<ssize_t>(sizeof e) ? 0 : errno);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    Agent agent_;
    bool started_ = false;
};

TEST_F(AgentEventSocket, TheDaemonReachesItThroughItsGroupAndOnlyRootsRecordsAreTaken) {
    struct stat st {};
    ASSERT_EQ(::stat((root() + "/run/door-agent/events.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, GROUP) << "the socket does not have its directory's group";
    for (const char *path : {"/run/door-agent", "/run/door-agent/events.sock"})
        ASSERT_EQ(::chown((root() + path).c_str(), AGENT_USER, static_cast<gid_t>(-1)), 0) << path;
    struct Row {
        const char *what;
        uid_t uid;
        gid_t gid;
        int send_errno; // 0: the socket takes the record
        bool taken;     // the agent keeps it
    };
    const Row rows[] = {
        {"the daemon: root in the group, without DAC override", 0, GROUP, 0, true},
        {"root outside the group, without DAC override", 0, OTHER_GROUP, EACCES, false},
        {"another user in the group", OTHER_USER, GROUP, 0, false},
        {"another user outside the group", OTHER_USER, OTHER_GROUP, EACCES, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t before = agent_.events_received;
        EXPECT_EQ(send_as(r.uid, r.gid), r.send_errno);
        (void)agent_step(&agent_, 0);
        EXPECT_EQ(agent_.events_received - before, r.taken ? 1u : 0u);
    }
}

} // namespace
