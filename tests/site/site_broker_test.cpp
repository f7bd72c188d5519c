// door-site as a process against a real Mosquitto broker on a free loopback port, driven
// through its own command line: the users it publishes (and the manifest after them), a broker
// that comes back empty, stray retained users, the access log through duplicates and through
// the service's own absence, the units' requests, and the command line's refusals.
//
// Real processes take unknown time: every wait is for an event, bounded by a generous limit that
// only a failing test reaches.
#include "agent/site_users.h"
#include "site/site_control.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/processes.h"
#include "tests/support/site_process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

template <typename P> bool eventually(P predicate) {
    return wait_until(predicate, WAIT_LIMIT);
}

std::string payload(const std::string &name, bool secured) {
    SiteUser u;
    u.name = name;
    u.secured = secured;
    return site_user_payload(u);
}

// The retained users and manifest a fresh subscriber gets: ID -> payload, and the manifest.
struct Retained {
    std::map<std::string, std::string> users;
    std::string manifest;
};

// The last message per topic that `client` received, in order of arrival (empty = cleared).
Retained last_seen(MqttClient &client) {
    Retained r;
    for (const MqttMessage &m : client.messages()) {
        if (m.topic == "site/manifest")
            r.manifest = m.payload;
        else if (m.topic.rfind("site/users/", 0) == 0) {
            const std::string id = m.topic.substr(11);
            if (m.payload.empty())
                r.users.erase(id);
            else
                r.users[id] = m.payload;
        }
    }
    return r;
}

// Whether the manifest describes exactly `users` (count and digest), at generation `generation`
// when given.
bool manifest_matches(const Retained &r, int64_t generation = -1) {
    SiteManifest m;
    std::string why;
    if (site_manifest_parse(r.manifest.data(), r.manifest.size(), &m, &why) != 0)
        return false;
    SiteDigest d;
    if (site_digest_begin(&d) != 0)
        return false;
    for (const auto &[id, body] : r.users) // std::map: ascending byte order
        site_digest_add(&d, id, body);
    const std::string digest = site_digest_end(&d);
    return m.users == r.users.size() && m.digest == digest &&
           (generation < 0 || m.generation == static_cast<uint64_t>(generation));
}

// What a fresh subscriber to the users and the manifest gets once both have come.
Retained fresh_view(int port, size_t users) {
    MqttClient viewer(port, "viewer-" + std::to_string(::getpid()));
    EXPECT_TRUE(viewer.connected());
    EXPECT_TRUE(viewer.subscribe("site/users/+"));
    EXPECT_TRUE(viewer.subscribe("site/manifest"));
    (void)viewer.wait_for("site/manifest", 1, std::chrono::seconds(5));
    // Retained messages come with the subscription's acknowledgement; the manifest's came after
    // every user's (two subscriptions in order).
    if (users > 0)
        (void)eventually([&] { return last_seen(viewer).users.size() >= users; });
    return last_seen(viewer);
}

std::string event_json(const std::string &unit, int seq, const std::string &id) {
    return "{\"unit\":\"" + unit + "\",\"seq\":" + std::to_string(seq) +
           ",\"time\":1765900000,\"event\":\"granted\",\"id\":\"" + id + "\"}";
}

class SiteBrokerTest : public ::testing::Test {
  protected:
    MqttBroker broker_;
};

TEST_F(SiteBrokerTest, AUserAddedThroughTheCliIsRetainedThenTheManifestFollows) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    MqttClient live(broker_.port(), "live");
    ASSERT_TRUE(live.subscribe("site/users/+"));
    ASSERT_TRUE(live.subscribe("site/manifest"));
    ASSERT_TRUE(live.wait_for("site/manifest", 1)); // the retained one of the start
    const CliResult r = site.cli({"user", "add", "04A1B2C3", "--name", "Zoë", "--secured"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(live.wait_for("site/manifest", 2));
    // The user's message came before the manifest that counts it.
    const auto messages = live.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 2].topic, "site/users/04A1B2C3");
    EXPECT_EQ(messages[messages.size() - 2].payload, payload("Zoë", true));
    EXPECT_EQ(messages.back().topic, "site/manifest");
    const Retained live_view = last_seen(live);
    EXPECT_TRUE(manifest_matches(live_view, 1)) << live_view.manifest;

    // Retained: a subscriber that comes later gets the same.
    const Retained later = fresh_view(broker_.port(), 1);
    EXPECT_EQ(later.users,
              (std::map<std::string, std::string>{{"04A1B2C3", payload("Zoë", true)}}));
    EXPECT_TRUE(manifest_matches(later, 1)) << later.manifest;

    // Edit and remove: each a new generation.
    ASSERT_EQ(site.cli({"user", "edit", "04A1B2C3", "--not-secured"}).status, 0);
    ASSERT_TRUE(live.wait_for("site/manifest", 3));
    EXPECT_EQ(last_seen(live).users["04A1B2C3"], payload("Zoë", false));
    EXPECT_TRUE(manifest_matches(last_seen(live), 2));
    ASSERT_EQ(site.cli({"user", "remove", "04A1B2C3"}).status, 0);
    ASSERT_TRUE(live.wait_for("site/manifest", 4));
    EXPECT_TRUE(last_seen(live).users.empty());
    EXPECT_TRUE(manifest_matches(last_seen(live), 3));
    const std::string audit = site.cli_out({"audit"});
    EXPECT_EQ(count_of(audit, "root  user "), 3) << audit;
}

// Both protocol versions: with MQTT 3.1.1 the service's own user messages come back to it (no
// no-local), and must change nothing.
class SiteBrokerRestart : public ::testing::TestWithParam<const char *> {
  protected:
    MqttBroker broker_;
};

TEST_P(SiteBrokerRestart, ABrokerRestartedEmptyIsRefilled) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port(), {std::string("protocol=") + GetParam()});
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_EQ(site.cli({"user", "add", "04000001", "--name", "A"}).status, 0);
    ASSERT_EQ(site.cli({"user", "add", "04000002", "--name", "B", "--secured"}).status, 0);
    // No persistence: the broker comes back with no retained message at all.
    broker_.stop();
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(site.wait_log("users reconciled", 2));
    const std::map<std::string, std::string> expected = {{"04000001", payload("A", false)},
                                                         {"04000002", payload("B", true)}};
    Retained view;
    ASSERT_TRUE(eventually([&] {
        view = fresh_view(broker_.port(), 2);
        return view.users == expected && !view.manifest.empty();
    }));
    EXPECT_TRUE(manifest_matches(view, 2)) << view.manifest;
    // The round published both users once; the service wrote nothing over its own messages.
    EXPECT_NE(site.log().find("2 users, 2 published, 0 cleared"), std::string::npos);
    EXPECT_EQ(site.log().find("not written by this service"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SiteBrokerRestart, ::testing::Values("5", "3.1.1"),
                         [](const auto &row) {
                             return std::string(row.param) == "5" ? "Mqtt5" : "Mqtt311";
                         });

TEST_F(SiteBrokerTest, EventsPastTheRetentionArePrunedAtStart) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port(), {"retention_days=30"});
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    MqttClient unit(broker_.port(), "door-agent-door-1");
    for (int seq : {1, 2})
        ASSERT_TRUE(unit.publish("site/units/door-1/events", event_json("door-1", seq, ""), false));
    ASSERT_TRUE(eventually([&] {
        return lines_of(site.cli_out({"events", "--unit", "door-1"})).size() == 2;
    }));
    EXPECT_EQ(site.stop(), 0);
    // As if event 1 had been received 31 days ago.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((site.dir() + "/site.db3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE events SET received_at = strftime('%s', 'now') - 31 * 86400"
                           " WHERE seq = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    site.start();
    ASSERT_TRUE(site.wait_log("1 events older than 30 days removed"));
    const auto rows = lines_of(site.cli_out({"events"}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("#2"), std::string::npos);
}

TEST_F(SiteBrokerTest, RetainedUsersItDoesNotHaveAreClearedAndWrongOnesReplaced) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_EQ(site.cli({"user", "add", "04000001", "--name", "A"}).status, 0);
    EXPECT_EQ(site.stop(), 0);
    // A broker restarted empty has no session of the service either: what the stray client
    // writes now reaches the service only as the retained replay of its next round.
    broker_.stop();
    ASSERT_TRUE(broker_.start());
    MqttClient stray(broker_.port(), "stray");
    ASSERT_TRUE(stray.publish("site/users/99999999", payload("Mallory", true), true));
    ASSERT_TRUE(stray.publish("site/users/04000001", payload("A", true), true));
    ASSERT_TRUE(stray.publish("site/users/NOT-AN-ID", payload("x", false), true));
    MqttClient live(broker_.port(), "live");
    ASSERT_TRUE(live.subscribe("site/users/+"));
    ASSERT_TRUE(live.subscribe("site/manifest"));
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled", 2));
    ASSERT_TRUE(eventually([&] { return last_seen(live).users.size() == 1; }));
    const std::map<std::string, std::string> expected = {{"04000001", payload("A", false)}};
    ASSERT_TRUE(eventually([&] { return last_seen(live).users == expected; }));
    EXPECT_TRUE(manifest_matches(fresh_view(broker_.port(), 1)));

    // A live write by another client (MQTT 5, where the service's own do not come back) is
    // replaced by what the store holds.
    ASSERT_TRUE(stray.publish("site/users/04000001", payload("Mallory", true), true));
    ASSERT_TRUE(eventually([&] {
        const auto m = live.messages();
        return !m.empty() && m.back().topic == "site/users/04000001" &&
               m.back().payload == payload("A", false);
    }));
}

TEST_F(SiteBrokerTest, EventsAreStoredOnceAndThoseSentWhileAwayArrive) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    ASSERT_EQ(site.cli({"events"}).status, 1); // no service yet: a message, not a hang
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_EQ(site.cli({"user", "add", "04A1B2C3", "--name", "Alice"}).status, 0);
    MqttClient unit(broker_.port(), "door-agent-door-1");
    for (int seq : {1, 2, 2, 1, 3})
        ASSERT_TRUE(
            unit.publish("site/units/door-1/events", event_json("door-1", seq, "04A1B2C3"), false));
    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] {
        rows = lines_of(site.cli_out({"events", "--unit", "door-1"}));
        return rows.size() >= 3;
    }));
    // Sent twice, stored once: seq 3 came after both repeats.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].find("#3  granted  04A1B2C3  Alice"), std::string::npos) << rows[0];

    // Events sent while the service is stopped wait in its broker session.
    EXPECT_EQ(site.stop(), 0);
    for (int seq : {4, 5})
        ASSERT_TRUE(
            unit.publish("site/units/door-1/events", event_json("door-1", seq, "04A1B2C3"), false));
    site.start();
    ASSERT_TRUE(eventually([&] {
        return lines_of(site.cli_out({"events", "--unit", "door-1"})).size() == 5;
    }));
    const auto page = lines_of(site.cli_out({"events", "--count", "2", "--page", "1"}));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_NE(page[0].find("#5"), std::string::npos);
    EXPECT_NE(page[1].find("#4"), std::string::npos);
}

// Events are told apart by unit, outbox epoch and sequence: a unit's new outbox numbers from 1
// again, and its events are new; an event without an epoch (an older agent) has the empty one;
// a malformed epoch is refused.
TEST_F(SiteBrokerTest, EventsAreOnePerUnitEpochAndSequence) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    MqttClient unit(broker_.port(), "door-agent-door-1");
    const auto with_epoch = [](const std::string &epoch, int seq) {
        std::string body = event_json("door-1", seq, "04A1B2C3");
        if (!epoch.empty())
            body.insert(body.find(",\"seq\""), ",\"epoch\":\"" + epoch + "\"");
        return body;
    };
    struct Row {
        const char *epoch;
        int seq;
    };
    const Row rows[] = {
        {"", 1},
        {"0123456789abcdef", 1},
        {"0123456789abcdef", 2},
        {"0123456789abcdef", 1}, // a repeat
        {"fedcba9876543210", 1}, // a new outbox
        {"0123456789ABCDEF", 3}, // malformed: upper case
        {"0123", 3},             // malformed: short
        {"", 1},                 // a repeat
        {"fedcba9876543210", 2},
    };
    for (const Row &r : rows)
        ASSERT_TRUE(unit.publish("site/units/door-1/events", with_epoch(r.epoch, r.seq), false));
    ASSERT_TRUE(site.wait_log("event of unit door-1 with a bad epoch refused", 2));
    std::vector<std::string> logged;
    ASSERT_TRUE(eventually([&] {
        logged = lines_of(site.cli_out({"events", "--unit", "door-1"}));
        return logged.size() >= 5;
    }));
    EXPECT_EQ(logged.size(), 5u);
}

TEST_F(SiteBrokerTest, AnEventTheStoreRefusesIsWrittenOnceItTakesItAgain) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    // Another writer holds the database: the service's write of the event fails (busy).
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((site.dir() + "/site.db3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    MqttClient unit(broker_.port(), "door-agent-door-1");
    ASSERT_TRUE(unit.publish("site/units/door-1/events", event_json("door-1", 1, ""), false));
    const bool refused = site.wait_log("event door-1#1 not stored yet");
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(eventually([&] { return lines_of(site.cli_out({"events"})).size() == 1; }));
}

TEST_F(SiteBrokerTest, AnEventTheStoreStillRefusesAtTheStopIsNamedAsLost) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((site.dir() + "/site.db3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    MqttClient unit(broker_.port(), "door-agent-door-1");
    ASSERT_TRUE(unit.publish("site/units/door-1/events", event_json("door-1", 1, ""), false));
    const bool refused = site.wait_log("event door-1#1 not stored yet");
    // Acknowledged to the broker, refused by the store until the end: the stop says so.
    const int status = site.stop();
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(refused);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_of(site.log(), "event door-1#1 lost at the stop"), 1) << site.log();
}

TEST_F(SiteBrokerTest, AnEnrolRequestWaitsThenIsApprovedOrRejected) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    MqttClient live(broker_.port(), "live");
    ASSERT_TRUE(live.subscribe("site/users/+"));
    MqttClient unit(broker_.port(), "doortool-door-1");
    ASSERT_TRUE(unit.publish(
        "site/units/door-1/tool/requests",
        R"({"request":"enrol","id":"11223344","name":"Bob","secured":true,"proof":true})", false));
    ASSERT_TRUE(unit.publish("site/units/door-1/tool/requests",
                             R"({"request":"enrol","id":"22334455","name":"Eve"})", false));
    ASSERT_TRUE(site.wait_log("22334455 from unit door-1 waits for approval"));
    const auto pending = lines_of(site.cli_out({"pending"}));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(lines_of(site.cli_out({"user", "list"})).size(), 1u); // only the page line
    EXPECT_EQ(live.messages().size(), 0u);

    ASSERT_EQ(site.cli({"approve", "11223344"}).status, 0);
    ASSERT_TRUE(live.wait_for("site/users/11223344", 1));
    EXPECT_EQ(last_seen(live).users["11223344"], payload("Bob", true));
    ASSERT_EQ(site.cli({"reject", "22334455"}).status, 0);
    EXPECT_EQ(site.cli({"approve", "22334455"}).status, 1); // no longer waits
    EXPECT_TRUE(lines_of(site.cli_out({"pending"})).empty());
    // A change made after the rejection arrives; nothing for the rejected ID came before it.
    ASSERT_EQ(site.cli({"user", "add", "33445566"}).status, 0);
    ASSERT_TRUE(live.wait_for("site/users/33445566", 1));
    for (const MqttMessage &m : live.messages())
        EXPECT_NE(m.topic, "site/users/22334455");
    const std::string audit = site.cli_out({"audit"});
    EXPECT_NE(audit.find("root  approve enrol 11223344 from unit door-1"), std::string::npos);
    EXPECT_NE(audit.find("root  reject enrol 22334455 from unit door-1"), std::string::npos);
}

TEST_F(SiteBrokerTest, RequestsOfAnAutoApprovedUnitApplyAtOnce) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port(), {"auto_approve=door-9"});
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    MqttClient live(broker_.port(), "live");
    ASSERT_TRUE(live.subscribe("site/users/+"));
    MqttClient unit(broker_.port(), "doortool");
    ASSERT_TRUE(unit.publish("site/units/door-1/tool/requests",
                             R"({"request":"enrol","id":"11111111","name":"Held"})", false));
    ASSERT_TRUE(unit.publish("site/units/door-9/tool/requests",
                             R"({"request":"enrol","id":"99999999","name":"Auto"})", false));
    ASSERT_TRUE(live.wait_for("site/users/99999999", 1));
    EXPECT_EQ(last_seen(live).users["99999999"], payload("Auto", false));
    ASSERT_TRUE(unit.publish("site/units/door-9/tool/requests",
                             R"({"request":"remove","id":"99999999"})", false));
    ASSERT_TRUE(live.wait_for("site/users/99999999", 2));
    EXPECT_EQ(live.messages().back().payload, "");
    const auto pending = lines_of(site.cli_out({"pending"}));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].rfind("11111111  enrol  unit=door-1", 0), 0u) << pending[0];
    EXPECT_NE(site.cli_out({"audit"}).find("unit:door-9  approve enrol 99999999 (auto)"),
              std::string::npos);
}

TEST_F(SiteBrokerTest, BadCommandLineInputIsRefusedAndChangesNothing) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_EQ(site.cli({"user", "add", "04000001", "--name", "Kept"}).status, 0);
    const std::string bad_csv = site.dir() + "/bad.csv";
    {
        std::ofstream out(bad_csv);
        out << "id,name,secured\n04000002,Fine,true\n04-bad,Broken,false\n";
    }
    struct Row {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"user", "add", "XYZ"}, "is not a card ID"},
        {{"user", "add", "04a1B2C3"}, "is not a card ID"}, // mixed case
        {{"user", "add", "04000003", "--name", std::string(32, 'n')}, "at most 31 bytes"},
        {{"user", "add", "04000003", "--name", "a\x1b[2Jb"}, "control characters"},
        {{"user", "add", "04000003", "--name", "bad\xff"}, "UTF-8"},
        {{"user", "add"}, "takes one ID"},
        {{"user", "add", "04000003", "--bogus"}, "unknown option --bogus"},
        {{"user", "add", "04000003", "--name"}, "needs a value"},
        {{"user", "edit", "04000001", "--secured", "--not-secured"}, "exclude each other"},
        {{"user", "remove", "nope"}, "is not a card ID"},
        {{"user", "import", bad_csv}, "line 3:"},
        {{"user", "import", site.dir() + "/missing.csv"}, "missing.csv"},
        {{"user", "list", "--count", "0"}, "--count must be"},
        {{"events", "--since", "yesterday"}, "--since must be"},
        {{"events", "--id", "x"}, "is not a card ID"},
        {{"open", "door 1"}, "is not a unit name"},
        {{"approve", "XYZ"}, "is not a card ID"},
        {{"frobnicate"}, "unknown command"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        const CliResult got = site.cli(r.args);
        EXPECT_EQ(got.status, 2) << got.err;
        EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
        // Never a raw control byte in what is shown.
        EXPECT_EQ(got.err.find('\x1b'), std::string::npos);
    }
    const auto users = lines_of(site.cli_out({"user", "list"}));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].rfind("04000001", 0), 0u);
    EXPECT_EQ(count_of(site.cli_out({"audit"}), "\n"), 1);
}

TEST_F(SiteBrokerTest, ImportAndExportRoundTrip) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    const std::string csv = site.dir() + "/users.csv";
    {
        std::ofstream out(csv);
        out << "id,name,secured\r\n04000001,\"Smith, \"\"J\"\"\",true\r\n04000002,Zoë,false\r\n";
    }
    MqttClient live(broker_.port(), "live");
    ASSERT_TRUE(live.subscribe("site/manifest"));
    ASSERT_TRUE(live.wait_for("site/manifest", 1));
    const CliResult r = site.cli({"user", "import", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported: 2 added, 0 changed, 0 unchanged\n");
    ASSERT_TRUE(live.wait_for("site/manifest", 2));
    EXPECT_EQ(site.cli_out({"user", "export"}),
              "id,name,secured\r\n04000001,\"Smith, \"\"J\"\"\",true\r\n04000002,Zoë,false\r\n");
    const Retained view = fresh_view(broker_.port(), 2);
    EXPECT_EQ(view.users.size(), 2u);
    EXPECT_TRUE(manifest_matches(view, 1)) << view.manifest;
}

TEST_F(SiteBrokerTest, FollowStatusHistoryAndRemoteOpen) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_EQ(site.cli({"user", "add", "04A1B2C3", "--name", "Alice"}).status, 0);
    // `events --follow` streams the new events that match, until it is stopped.
    const std::string follow_out = site.dir() + "/follow.out";
    const std::vector<std::string> argv = {DOOR_SITE_PATH, "--config", site.config(), "events",
                                           "--follow",     "--unit",   "door-2"};
    const pid_t follower = fork();
    if (follower == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(follow_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        exec_program(argv);
        _exit(127);
    }
    ASSERT_GT(follower, 0);
    MqttClient unit(broker_.port(), "door-agent-door-2");
    // The follower may connect after the first events: they are published until one shows in
    // its output.
    int seq = 0;
    ASSERT_TRUE(eventually([&] {
        EXPECT_TRUE(unit.publish("site/units/door-2/events",
                                 event_json("door-2", ++seq, "04A1B2C3"), false));
        EXPECT_TRUE(
            unit.publish("site/units/door-9/events", event_json("door-9", seq, "04A1B2C3"), false));
        return !read_text(follow_out).empty();
    }));
    ASSERT_TRUE(
        unit.publish("site/units/door-2/events", event_json("door-2", ++seq, "04A1B2C3"), false));
    const std::string last = "#" + std::to_string(seq) + "  granted  04A1B2C3  Alice";
    ASSERT_TRUE(eventually([&] { return read_text(follow_out).find(last) != std::string::npos; }));
    EXPECT_EQ(read_text(follow_out).find("door-9"), std::string::npos);
    EXPECT_EQ(stop_child(follower, SIGTERM, WAIT_LIMIT) & 0x7f, SIGTERM);

    // The status is recorded on change; `units` shows the last one.
    ASSERT_TRUE(unit.publish(
        "site/units/door-2/status",
        R"({"unit":"door-2","state":"online","door":"closed","users":"complete"})", true));
    ASSERT_TRUE(unit.publish(
        "site/units/door-2/status",
        R"({"unit":"door-2","state":"online","door":"open","users":"complete"})", true));
    ASSERT_TRUE(eventually([&] {
        return site.cli_out({"units"}).find("door-2  online  door=open  users=complete") !=
               std::string::npos;
    }));
    const auto history = lines_of(site.cli_out({"units", "--history", "door-2"}));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].rfind("door-2  online  door=open", 0), 0u) << history[0];
    EXPECT_EQ(history[1].rfind("door-2  online  door=closed", 0), 0u) << history[1];

    // A remote open: QoS 0, not retained, audited.
    MqttClient door(broker_.port(), "door-agent-door-2-open");
    ASSERT_TRUE(door.subscribe("site/units/+/open"));
    ASSERT_EQ(site.cli({"open", "door-2"}).status, 0);
    ASSERT_TRUE(door.wait_for("site/units/door-2/open", 1));
    EXPECT_FALSE(door.messages().front().retained);
    EXPECT_NE(site.cli_out({"audit"}).find("root  open door-2"), std::string::npos);
    MqttClient later(broker_.port(), "later");
    ASSERT_TRUE(later.subscribe("site/units/+/open"));
    ASSERT_TRUE(later.subscribe("site/manifest"));
    ASSERT_TRUE(later.wait_for("site/manifest", 1));
    EXPECT_EQ(later.messages().size(), 1u); // no retained open
}

TEST_F(SiteBrokerTest, ASecondServiceOnTheSameSocketRefusesToStart) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    const CliResult second = site.cli({"serve"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another door-site is running"), std::string::npos) << second.err;
    // The first one still has its socket.
    EXPECT_EQ(site.cli({"user", "list"}).status, 0);
    // A socket left by a service that died is replaced.
    EXPECT_EQ(site.stop(SIGKILL), -1);
    site.start();
    ASSERT_TRUE(site.wait_log("started:", 2));
    EXPECT_EQ(site.cli({"user", "list"}).status, 0);
}

TEST_F(SiteBrokerTest, TheControlSocketRefusesAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    // A directory others may enter and a socket others may open: only the credentials check
    // is left to refuse them.
    ASSERT_EQ(::mkdir((site.dir() + "/run").c_str(), 0755), 0);
    ::chmod(site.dir().c_str(), 0755);
    site.start();
    ASSERT_EQ(::chmod(site.socket().c_str(), 0666), 0);
    const std::string path = site.socket();
    const pid_t pid = fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(99);
        const int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        _exit(site_control_run(path, {"user", "add", "04000001"}));
    }
    const int status = stop_child(pid, 0, WAIT_LIMIT);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (status & 0x7f);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // A command larger than the socket's buffer is still being written when the service closes
    // the connection: the command line says so and fails, it is not ended by SIGPIPE.
    const std::string csv = "id,name,secured\n" + std::string(1 << 20, 'x');
    const pid_t large = fork();
    if (large == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(99);
        const int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        _exit(site_control_run(path, {"user", "import", csv}));
    }
    const int large_status = stop_child(large, 0, WAIT_LIMIT);
    ASSERT_TRUE(WIFEXITED(large_status)) << "signal " << (large_status & 0x7f);
    EXPECT_EQ(WEXITSTATUS(large_status), 1);
    ASSERT_TRUE(site.wait_log("control connection of uid 65534 refused", 2));
    EXPECT_EQ(lines_of(site.cli_out({"user", "list"})).size(), 1u);
}

} // namespace
