// A site of two simulated units and one broker (a real Mosquitto), end to end: each unit runs
// doord-sim and door-agent-sim on its own board root; doortool-sim's site commands run at one
// unit, and what they do is seen at the other: its user table, its door relay, its events on the
// broker.
#include "agent/site_users.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/mqtt_broker.h"

#include <gtest/gtest.h>

#include <map>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One unit of the site "site": its board started, its agent's settings written.
class SiteUnit : public SimUnit {
  public:
    SiteUnit(int broker_port, const std::string &name) {
        ok = start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}});
        write_agent_config(agent_config_path(), broker_port, name);
    }
    // The number of rows of `table` with ID `id` in the unit's user database (0 while the file
    // or the table is missing).
    int rows(const std::string &table, const std::string &id) {
        sqlite3 *db = nullptr;
        int count = 0;
        const std::string path = root() + "/usrdata/userdb.db3";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt *stmt = nullptr;
            const std::string sql = "SELECT count(*) FROM " + table + " WHERE ID = ?1";
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(stmt) == SQLITE_ROW)
                    count = sqlite3_column_int(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return count;
    }
    bool ok = false;
};

std::string describe(const SimUnit::ToolRun &run) {
    return "status " + std::to_string(run.status) + "\nout:\n" + run.out + "\nerr:\n" + run.err;
}

// The first message on `topic` whose payload holds every one of `parts`; empty when none.
std::string find_message(MqttClient &client, const std::string &topic,
                         const std::vector<std::string> &parts) {
    for (const MqttMessage &m : client.messages()) {
        if (m.topic != topic)
            continue;
        bool all = true;
        for (const std::string &p : parts)
            all = all && m.payload.find(p) != std::string::npos;
        if (all)
            return m.payload;
    }
    return "";
}

// What the site's service publishes once its operator approved a change: the user (empty: its
// removal), retained, then the manifest of the whole list.
bool site_publish(MqttClient &service, std::map<std::string, std::string> *users,
                  uint64_t *generation, const std::string &id, const std::string &payload) {
    if (payload.empty())
        users->erase(id);
    else
        (*users)[id] = payload;
    return service.publish("site/users/" + id, payload, true) &&
           service.publish("site/manifest",
                           site_manifest_payload(site_manifest_of(*users, ++*generation)), true);
}

TEST(Site, CardEnrolledAtOneUnitOpensTheOtherUntilRemoved) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running());
    SiteUnit a(broker.port(), "A");
    SiteUnit b(broker.port(), "B");
    ASSERT_TRUE(a.ok && b.ok);
    // The site's service: its list, empty so far, and its manifest.
    MqttClient service(broker.port(), "door-site");
    std::map<std::string, std::string> site_users;
    uint64_t generation = 1;
    ASSERT_TRUE(service.publish(
        "site/manifest", site_manifest_payload(site_manifest_of(site_users, generation)), true));
    ASSERT_TRUE(service.subscribe("site/units/+/tool/requests"));
    ASSERT_TRUE(b.start_daemon_until_ready());
    ASSERT_TRUE(a.start_agent());
    ASSERT_TRUE(b.start_agent());
    for (SiteUnit *u : {&a, &b})
        ASSERT_TRUE(u->wait_until([&] {
            return u->agent_log().find("users in sync") != std::string::npos;
        })) << u->agent_log();
    MqttClient watcher(broker.port(), "watcher");
    ASSERT_TRUE(watcher.connected());
    ASSERT_TRUE(watcher.subscribe("site/units/+/events"));

    // Enrolled at A, whose daemon is stopped (the tool uses the reader): a request to the site,
    // which the site's operator approves.
    a.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    const SimUnit::ToolRun enrol = a.doortool({"site", "enrol", "--name", "Front desk"});
    ASSERT_EQ(enrol.status, 0) << describe(enrol);
    EXPECT_NE(enrol.out.find("site enrolment of 04A2B3C4 Front desk requested; the site's "
                             "operator must approve it"),
              std::string::npos)
        << describe(enrol);
    ASSERT_TRUE(service.wait_for("site/units/A/tool/requests", 1));
    EXPECT_EQ(service.messages().back().payload,
              site_request_enrol_payload("04A2B3C4", site_user_named("Front desk", false), false));
    EXPECT_EQ(b.rows("userinfo", "04A2B3C4"), 0) << "a request is no user";
    ASSERT_TRUE(site_publish(service, &site_users, &generation, "04A2B3C4",
                             site_user_payload(site_user_named("Front desk", false))));
    // Each unit's agent brings the user in; at A too, as a row the agent owns.
    ASSERT_TRUE(b.wait_until([&] { return b.rows("userinfo", "04A2B3C4") == 1; })) << b.agent_log();
    ASSERT_TRUE(a.wait_until([&] { return a.rows("site_users", "04A2B3C4") == 1; }))
        << a.agent_log();
    EXPECT_EQ(a.rows("userinfo", "04A2B3C4"), 1);

    const SimUnit::ToolRun users = a.doortool({"site", "users"});
    ASSERT_EQ(users.status, 0) << describe(users);
    EXPECT_EQ(users.out, "04A2B3C4\tFront desk\n");

    // The card at B opens B's door, and the site hears of it.
    b.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    ASSERT_TRUE(b.wait_until([&] { return b.output("door_relay") == 1; })) << b.log();
    ASSERT_TRUE(b.wait_until([&] {
        return !find_message(watcher, "site/units/B/events",
                             {"\"unit\":\"B\"", "\"event\":\"granted\"", "\"id\":\"04A2B3C4\""})
                    .empty();
    })) << b.agent_log();
    EXPECT_NE(
        find_message(watcher, "site/units/B/events", {"\"event\":\"granted\""}).find("\"seq\":"),
        std::string::npos);
    b.remove_card("c1");
    ASSERT_TRUE(b.wait_until([&] { return b.output("door_relay") == 0; }));

    // Removed at A: it leaves B's table, and the card no longer opens B's door.
    const SimUnit::ToolRun remove = a.doortool({"site", "remove", "04A2B3C4"});
    ASSERT_EQ(remove.status, 0) << describe(remove);
    EXPECT_NE(remove.out.find("site removal of 04A2B3C4 requested"), std::string::npos)
        << describe(remove);
    ASSERT_TRUE(service.wait_for("site/units/A/tool/requests", 2));
    EXPECT_EQ(service.messages().back().payload, site_request_remove_payload("04A2B3C4"));
    ASSERT_TRUE(site_publish(service, &site_users, &generation, "04A2B3C4", ""));
    ASSERT_TRUE(b.wait_until([&] { return b.rows("userinfo", "04A2B3C4") == 0; })) << b.agent_log();
    EXPECT_TRUE(a.wait_until([&] { return a.rows("userinfo", "04A2B3C4") == 0; }));
    const uint64_t before = b.board_time_us();
    b.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    ASSERT_TRUE(b.wait_until([&] {
        return !find_message(watcher, "site/units/B/events", {"\"event\":\"refused\""}).empty();
    })) << b.agent_log();
    for (const SimUnit::Change &c : b.changes("door_relay", before))
        EXPECT_NE(c.value, 1) << "relay switched on at " << c.time_us;

    const SimUnit::ToolRun after = a.doortool({"site", "users"});
    ASSERT_EQ(after.status, 0) << describe(after);
    EXPECT_EQ(after.out, "");
}

TEST(Site, UsersShowsMalformedEntriesAndSecuredOnes) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running());
    SiteUnit unit(broker.port(), "A");
    ASSERT_TRUE(unit.ok);
    MqttClient admin(broker.port(), "admin");
    ASSERT_TRUE(admin.connected());
    ASSERT_TRUE(
        admin.publish("site/users/045A1C72E13F80", "{\"name\":\"Ann\",\"secured\":true}", true));
    ASSERT_TRUE(admin.publish("site/users/00ab12cd", "{\"name\":\"Bob\"}", true));
    ASSERT_TRUE(admin.publish("site/users/0011AABB", "{\"name\":3}", true));
    ASSERT_TRUE(admin.publish("site/users/lobby", "{\"name\":\"x\"}", true));
    ASSERT_TRUE(admin.publish("site/units/A/status", "{}", true)); // not a user

    const SimUnit::ToolRun run = unit.doortool({"site", "users"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "0011AABB\t(malformed: \"name\" must be one string)\n"
                       "00ab12cd\tBob\n"
                       "045A1C72E13F80\tAnn\tsecured\n"
                       "lobby\t(malformed: not a card ID)\n");
}

TEST(Site, CommandsThatCannotWorkSaySoAndFail) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running());
    MqttBroker gone;
    gone.stop();
    enum Setup { NO_FILE, OPEN_MODE, BROKER_UP, BROKER_DOWN };
    struct Row {
        const char *what;
        Setup setup;
        bool card;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Row rows[] = {
        {"no settings file", NO_FILE, false, {"site", "users"}, 2, "agent.conf: No such file"},
        {"settings others may read",
         OPEN_MODE,
         false,
         {"site", "remove", "04A2B3C4"},
         2,
         "readable or writable by group or others"},
        {"settings file named",
         BROKER_UP,
         false,
         {"site", "--config", "/etc/none", "users"},
         2,
         "/etc/none: No such file"},
        {"ID of mixed case",
         BROKER_UP,
         false,
         {"site", "remove", "04a2B3C4"},
         2,
         "is not a card ID"},
        {"ID too short", BROKER_UP, false, {"site", "remove", "04A2B3"}, 2, "is not a card ID"},
        {"no subcommand", BROKER_UP, false, {"site"}, 2, "site needs a subcommand"},
        // The site's events are door-site's: no unit's tool may read them at the site's broker.
        {"events", BROKER_UP, false, {"site", "events"}, 2, "run `door-site events`"},
        {"name too long",
         BROKER_UP,
         true,
         {"site", "enrol", "--name", std::string(32, 'x')},
         2,
         "--name: a name is at most 31 bytes"},
        {"broker down: users",
         BROKER_DOWN,
         false,
         {"site", "users"},
         2,
         "cannot reach the site's broker 127.0.0.1:"},
        {"broker down: remove",
         BROKER_DOWN,
         false,
         {"site", "remove", "04A2B3C4"},
         2,
         "cannot reach the site's broker"},
        {"broker down: enrol",
         BROKER_DOWN,
         true,
         {"site", "enrol"},
         2,
         "cannot reach the site's broker"},
        {"no card", BROKER_UP, false, {"site", "enrol"}, 1, "no card in the field"},
        {"secured needs a DESFire card",
         BROKER_UP,
         true,
         {"site", "enrol", "--secured"},
         1,
         "is no DESFire card"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SiteUnit unit(row.setup == BROKER_DOWN ? gone.port() : broker.port(), "A");
        ASSERT_TRUE(unit.ok);
        if (row.setup == NO_FILE) {
            ASSERT_EQ(::unlink(unit.agent_config_path().c_str()), 0);
        }
        if (row.setup == OPEN_MODE) {
            ASSERT_EQ(::chmod(unit.agent_config_path().c_str(), 0640), 0);
        }
        if (row.card)
            unit.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
        const SimUnit::ToolRun run = unit.doortool(row.args);
        EXPECT_EQ(run.status, row.status) << describe(run);
        EXPECT_NE(run.err.find(row.message), std::string::npos) << describe(run);
        EXPECT_EQ(run.out.find("site user"), std::string::npos) << describe(run);
    }
    // Nothing reached the site.
    SiteUnit unit(broker.port(), "A");
    ASSERT_TRUE(unit.ok);
    const SimUnit::ToolRun users = unit.doortool({"site", "users"});
    ASSERT_EQ(users.status, 0) << describe(users);
    EXPECT_EQ(users.out, "");
}

} // namespace
