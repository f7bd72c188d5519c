// door-agent as a process against a real Mosquitto broker on a free loopback port: the site's
// users reach the unit's table, the daemon's events reach the site once each through outages
// and restarts, the status and its last will, and the remote open.
//
// The agent runs with the linux backend and every path in a temporary directory of the test;
// the test plays the daemon: it sends the daemon's event records to the agent's socket and
// binds the door socket the agent sends open requests to. Real processes take unknown time:
// every wait is for an event, bounded by a generous limit that only a failing test reaches.
#include "agent/site_users.h"
#include "app/local_socket.h"
#include "app/door_contact.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/processes.h"
#include "tests/support/site_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

template <typename P> bool eventually(P predicate) {
    return wait_until(predicate, WAIT_LIMIT);
}

// Bytes that reached the broker listening on `port` and that it has not read yet (a frozen
// broker's connections show them), from the kernel's table of IPv4 TCP sockets.
size_t unread_by_broker(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.find(':');
        if (state != "01" || colon == std::string::npos || queues.find(':') == std::string::npos)
            continue; // not an established connection
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

// One unit's agent: its settings, files and process, in a directory of its own.
class AgentUnit {
  public:
    AgentUnit(int port, const std::string &unit, const std::vector<std::string> &extra = {})
        : unit_(unit) {
        std::vector<std::string> lines = {"user_db=" + dir_.path() + "/userdb.db3",
                                          "outbox=" + dir_.path() + "/outbox.db3",
                                          "event_socket=" + dir_.path() + "/run/events.sock",
                                          "door_socket=" + dir_.path() + "/door_ns"};
        lines.insert(lines.end(), extra.begin(), extra.end());
        write_agent_config(config(), port, unit, lines);
    }
    ~AgentUnit() {
        stop(SIGKILL);
        if (::testing::Test::HasFailure())
            std::printf("--- log of agent %s ---\n%s", unit_.c_str(), log().c_str());
    }

    std::string config() const { return dir_.path() + "/agent.conf"; }
    std::string db() const { return dir_.path() + "/userdb.db3"; }
    // The events in the outbox (-1 while the file or table is missing).
    int outbox_count() const {
        sqlite3 *handle = nullptr;
        sqlite3_stmt *stmt = nullptr;
        int count = -1;
        const std::string path = dir_.path() + "/outbox.db3";
        if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(handle, 1000);
            if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM outbox", -1, &stmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                count = sqlite3_column_int(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(handle);
        return count;
    }
    const std::string &unit() const { return unit_; }
    pid_t pid() const { return pid_; }
    std::string dir() const { return dir_.path(); }

    void start() {
        ASSERT_LT(pid_, 0);
        const std::string log = dir_.path() + "/agent.log";
        const std::string path = config();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            exec_program({DOOR_AGENT_PATH, "--config", path});
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
    }
    // Ends the agent with `sig` and reaps it. Result: its exit status (-1 when killed).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0)
            return -1;
        const int status = stop_child(pid_, sig, WAIT_LIMIT);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() const {
        std::ifstream in(dir_.path() + "/agent.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int log_count(const std::string &text) const {
        const std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    bool wait_log(const std::string &text, int count = 1) {
        const bool ok = eventually([&] { return log_count(text) >= count; });
        if (!ok)
            ADD_FAILURE() << "agent log lacks \"" << text << "\" x" << count << ":\n" << log();
        return ok;
    }
    // The ID -> name rows of `userinfo` ("" when the file or table is missing).
    std::map<std::string, std::string> users() const {
        std::map<std::string, std::string> rows;
        sqlite3 *handle = nullptr;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(handle, 1000);
            if (sqlite3_prepare_v2(handle, "SELECT ID, ifnull(name, '') FROM userinfo", -1, &stmt,
                                   nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    rows[reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))] =
                        reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(handle);
        return rows;
    }
    void exec(const std::string &sql) {
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
        sqlite3_busy_timeout(handle, 2000);
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle);
        sqlite3_close(handle);
    }
    // Sends one event record as the daemon does. Result: whether the agent's socket took it.
    bool send_event(SiteEventKind kind, const char *id, int32_t detail = 0) {
        SiteEventMsg e{};
        e.version = SITE_EVENT_VERSION;
        e.kind = kind;
        e.detail = detail;
        e.time_s = 1765900000;
        std::snprintf(e.id, sizeof e.id, "%s", id);
        return send_raw(&e, sizeof e);
    }
    bool send_raw(const void *bytes, size_t len) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = unix_socket_address(dir_.path() + "/run/events.sock");
        const bool ok = ::sendto(fd, bytes, len, 0, reinterpret_cast<const sockaddr *>(&address),
                                 sizeof address) == static_cast<ssize_t>(len);
        ::close(fd);
        return ok;
    }
    // Binds the daemon's door socket; the open requests the agent sends land there.
    int bind_door() {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = unix_socket_address(dir_.path() + "/door_ns");
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        return fd;
    }

  private:
    TempDir dir_;
    std::string unit_;
    pid_t pid_ = -1;
};

std::string user_topic(const std::string &id) {
    return "site/users/" + id;
}

// The site's list as its service publishes it: each change as the retained user message, then
// the manifest of the whole list (generation + 1).
struct SiteList {
    std::map<std::string, std::string> users;
    uint64_t generation = 0;
};

bool site_manifest(MqttClient &client, SiteList *list) {
    const SiteManifest manifest = site_manifest_of(list->users, ++list->generation);
    return client.publish("site/manifest", site_manifest_payload(manifest), true);
}

// Sets user `id` to `payload` ("" removes it) and publishes the change and the manifest.
bool site_change(MqttClient &client, SiteList *list, const std::string &id,
                 const std::string &payload) {
    if (payload.empty())
        list->users.erase(id);
    else
        list->users[id] = payload;
    return client.publish(user_topic(id), payload, true) && site_manifest(client, list);
}

// An empty site: its manifest lists no user.
bool site_empty(int port) {
    MqttClient client(port, "site-service");
    SiteList list;
    return site_manifest(client, &list);
}

// The value of the JSON member `name` (a number or a string) in `json`, as text.
std::string member(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    size_t begin = at + key.size();
    if (json[begin] == '"')
        return json.substr(begin + 1, json.find('"', begin + 1) - begin - 1);
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

class AgentBrokerTest : public ::testing::Test {
  protected:
    MqttBroker broker_;
};

TEST_F(AgentBrokerTest, SiteUsersReachTheTableAndLeaveIt) {
    MqttClient site(broker_.port(), "site-admin");
    SiteList list;
    ASSERT_TRUE(site_change(site, &list, "04A1B2C3D4E5F6", R"({"name":"Alice"})"));
    AgentUnit unit(broker_.port(), "door-1");
    unit.exec(std::string(USERINFO_CREATE_SQL) + ";" +
              "INSERT INTO userinfo(ID, name, local) VALUES('0011aabb', 'Local', 1)");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    EXPECT_EQ(unit.users().at("04A1B2C3D4E5F6"), "Alice");

    // Added, changed and removed while connected.
    ASSERT_TRUE(site.publish(user_topic("11223344"), R"({"name":"Bob"})", true));
    ASSERT_TRUE(eventually([&] { return unit.users().count("11223344") == 1; }));
    ASSERT_TRUE(site.publish(user_topic("04A1B2C3D4E5F6"), R"({"name":"Alice B"})", true));
    ASSERT_TRUE(eventually([&] { return unit.users()["04A1B2C3D4E5F6"] == "Alice B"; }));
    ASSERT_TRUE(site.publish(user_topic("11223344"), "", true));
    ASSERT_TRUE(eventually([&] { return unit.users().count("11223344") == 0; }));

    // Malformed messages and bad IDs are logged and skipped; the row the agent does not own is
    // not touched by the site's entry of the same ID, nor removed by its removal.
    ASSERT_TRUE(site.publish(user_topic("04A1B2C3D4E5F6"), R"({"name":)", true));
    ASSERT_TRUE(site.publish(user_topic("NOT-AN-ID"), R"({"name":"x"})", true));
    ASSERT_TRUE(site.publish(user_topic("0011aabb"), R"({"name":"Site"})", true));
    ASSERT_TRUE(unit.wait_log("0011aabb is enrolled at this unit"));
    ASSERT_TRUE(site.publish(user_topic("0011aabb"), "", true));
    ASSERT_TRUE(unit.wait_log("user 04A1B2C3D4E5F6: bad value of \"name\"; skipped"));
    ASSERT_TRUE(unit.wait_log("user topic with a bad ID skipped"));
    // Messages are applied in order: a marker user after them shows they were all handled.
    ASSERT_TRUE(site.publish(user_topic("99999999"), R"({"name":"Marker"})", true));
    ASSERT_TRUE(eventually([&] { return unit.users().count("99999999") == 1; }));
    const auto rows = unit.users();
    EXPECT_EQ(rows.at("04A1B2C3D4E5F6"), "Alice B");
    EXPECT_EQ(rows.at("0011aabb"), "Local");
    EXPECT_EQ(rows.count("NOT-AN-ID"), 0u);
}

// A unit comes back either to the session the broker kept for it (the changes made while it was
// away are queued there) or, with resync_hours=0, to a full replay of the site: both catch up,
// removals included.
class AgentCatchUp : public ::testing::TestWithParam<const char *> {
  protected:
    MqttBroker broker_;
};

TEST_P(AgentCatchUp, AUnitOfflineDuringChangesCatchesUpOnReconnect) {
    const bool replay = std::string(GetParam()) == "Replay";
    MqttClient site(broker_.port(), "site-admin");
    SiteList list;
    for (const char *id : {"04000001", "04000002", "04000003"})
        ASSERT_TRUE(site_change(site, &list, id, R"({"name":"Old"})"));
    AgentUnit unit(broker_.port(), "door-1",
                   replay ? std::vector<std::string>{"resync_hours=0"}
                          : std::vector<std::string>{});
    unit.start();
    ASSERT_TRUE(eventually([&] { return unit.users().size() == 3; }));
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    EXPECT_EQ(unit.stop(), 0);

    ASSERT_TRUE(site_change(site, &list, "04000001", ""));
    ASSERT_TRUE(site_change(site, &list, "04000002", R"({"name":"New"})"));
    ASSERT_TRUE(site_change(site, &list, "04000004", R"({"name":"Added"})"));
    unit.start();
    ASSERT_TRUE(
        unit.wait_log(replay ? "users in sync with the site" : "session resumed", replay ? 2 : 1));
    const std::map<std::string, std::string> expected = {
        {"04000002", "New"}, {"04000003", "Old"}, {"04000004", "Added"}};
    EXPECT_TRUE(eventually([&] { return unit.users() == expected; }));
    EXPECT_EQ(unit.users(), expected);
    EXPECT_EQ(unit.log_count("users in sync with the site"), replay ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentCatchUp, ::testing::Values("Session", "Replay"),
                         [](const auto &row) { return std::string(row.param); });

TEST_F(AgentBrokerTest, ASyncCutShortIsMadeAgainDespiteTheSession) {
    MqttClient site(broker_.port(), "site-admin");
    SiteList list;
    ASSERT_TRUE(site_change(site, &list, "04000001", R"({"name":"A"})"));
    AgentUnit unit(broker_.port(), "door-1");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    EXPECT_EQ(unit.stop(), 0);
    // As if the agent had stopped in the middle of a sync.
    unit.exec("UPDATE site_sync SET value = 0 WHERE name = 'complete'");
    ASSERT_TRUE(site_change(site, &list, "04000001", ""));
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site", 2));
    EXPECT_EQ(unit.log_count("session resumed"), 0);
    EXPECT_TRUE(eventually([&] { return unit.users().empty(); }));
}

// The users' state in the unit's retained status ("" while there is none).
std::string status_users(int port, const std::string &unit) {
    MqttClient watcher(port, "status-watcher");
    if (!watcher.subscribe("site/units/" + unit + "/status") ||
        !watcher.wait_for("site/units/" + unit + "/status", 1, std::chrono::seconds(5)))
        return "";
    return member(watcher.messages().back().payload, "users");
}

TEST_F(AgentBrokerTest, ABrokerRestartReplaysTheUsersAndRemovesWhatItNoLongerHas) {
    SiteList list;
    {
        MqttClient site(broker_.port(), "site-admin");
        ASSERT_TRUE(site_change(site, &list, "04000001", R"({"name":"A"})"));
        ASSERT_TRUE(site_change(site, &list, "04000002", R"({"name":"B"})"));
    }
    // A back-off far longer than the test: the replay after the site's list comes back is
    // started by the site's manifest, not by the back-off.
    AgentUnit unit(broker_.port(), "door-1", {"sync_retry_s=600"});
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    ASSERT_EQ(unit.users().size(), 2u);
    // A broker without persistence comes back empty: no user, no manifest. Its silence is no
    // removal.
    broker_.stop();
    ASSERT_TRUE(broker_.start());
    // No manifest at all: no replay until the site publishes one.
    ASSERT_TRUE(unit.wait_log("user sync incomplete: heard 0 users and no manifest from the site; "
                              "nothing removed, next replay when the site publishes its manifest"));
    EXPECT_EQ(unit.users().size(), 2u);
    EXPECT_TRUE(eventually([&] { return status_users(broker_.port(), "door-1") == "incomplete"; }));
    EXPECT_EQ(unit.log_count("users in sync with the site"), 1);
    // The site publishes its list again, smaller by one: a replay that matches its manifest
    // removes the user the site no longer has.
    MqttClient again(broker_.port(), "site-admin");
    list.users.erase("04000001");
    ASSERT_TRUE(again.publish(user_topic("04000002"), list.users["04000002"], true));
    ASSERT_TRUE(site_manifest(again, &list));
    ASSERT_TRUE(
        unit.wait_log("the site published its manifest (generation 3): next replay in 1 s"));
    ASSERT_TRUE(unit.wait_log("users in sync with the site", 2));
    EXPECT_EQ(unit.users(), (std::map<std::string, std::string>{{"04000002", "B"}}));
    EXPECT_TRUE(eventually([&] { return status_users(broker_.port(), "door-1") == "complete"; }));
}

// A replay that the broker's queue bound cuts short (Mosquitto drops what exceeds
// max_queued_messages without a word) removes nothing; a later replay with room removes only
// what the site's list lacks.
TEST(AgentQueueBound, AReplayCutShortRemovesNothingUntilAWholeReplay) {
    MqttBroker broker(true);
    ASSERT_TRUE(broker.running());
    SiteList list;
    constexpr int USERS = 300;
    {
        MqttClient site(broker.port(), "site-admin");
        for (int i = 0; i < USERS; ++i) {
            char id[9];
            std::snprintf(id, sizeof id, "%08X", 0x04000000 + i);
            list.users[id] = R"({"name":"User"})";
            ASSERT_TRUE(site.publish(user_topic(id), list.users[id], true));
        }
        ASSERT_TRUE(site_manifest(site, &list));
    }
    // Without a session every connection replays the whole site.
    AgentUnit unit(broker.port(), "door-1", {"resync_hours=0", "sync_quiet_s=2", "sync_retry_s=1"});
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    ASSERT_EQ(unit.users().size(), static_cast<size_t>(USERS));
    EXPECT_EQ(unit.stop(), 0);
    // The site removes five users while the unit is away.
    {
        MqttClient site(broker.port(), "site-admin");
        for (int i = 0; i < 5; ++i) {
            char id[9];
            std::snprintf(id, sizeof id, "%08X", 0x04000000 + i * 50);
            ASSERT_TRUE(site.publish(user_topic(id), "", true));
            list.users.erase(id);
        }
        ASSERT_TRUE(site_manifest(site, &list));
    }
    broker.stop();
    broker.set_extra({"max_queued_messages 50"});
    ASSERT_TRUE(broker.start());
    {
        // Every status the agent publishes from now on: the next replay (one second later) may
        // already say "syncing" when the log is read.
        MqttClient watcher(broker.port(), "status-watcher");
        ASSERT_TRUE(watcher.subscribe("site/units/door-1/status"));
        unit.start();
        ASSERT_TRUE(unit.wait_log("user sync incomplete", 2));
        EXPECT_EQ(unit.log_count("users in sync with the site"), 1);
        EXPECT_EQ(unit.users().size(), static_cast<size_t>(USERS));
        const auto said = [&](const char *users) {
            for (const MqttMessage &m : watcher.messages())
                if (member(m.payload, "users") == users)
                    return true;
            return false;
        };
        EXPECT_TRUE(eventually([&] { return said("incomplete"); }));
        EXPECT_FALSE(said("complete"));
    }

    // Room for the whole replay: the same retained store, a bound above it.
    broker.stop();
    broker.set_extra({});
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(unit.wait_log("users in sync with the site", 2));
    std::map<std::string, std::string> expected;
    for (const auto &[id, payload] : list.users)
        expected[id] = "User";
    EXPECT_EQ(unit.users(), expected);
    EXPECT_TRUE(eventually([&] { return status_users(broker.port(), "door-1") == "complete"; }));
}

// An agent killed during its first replay leaves its marker queued in the session the broker
// keeps; the next process's replay ignores it (it is not that sync's marker) and ends at its own.
TEST_F(AgentBrokerTest, AMarkerLeftInTheKeptSessionDoesNotEndTheNextReplay) {
    MqttClient site(broker_.port(), "site-admin");
    SiteList list;
    ASSERT_TRUE(site_change(site, &list, "04000001", R"({"name":"A"})"));
    ASSERT_TRUE(site_change(site, &list, "04000002", R"({"name":"B"})"));
    AgentUnit unit(broker_.port(), "door-1");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    unit.stop(SIGKILL);
    // As if killed before its replay's marker came back: the file says the sync did not end, and
    // markers wait in the session (a counter's first value and a random one).
    unit.exec("UPDATE site_sync SET value = 0 WHERE name = 'complete'");
    ASSERT_TRUE(site.publish("site/units/door-1/sync", "1", false));
    ASSERT_TRUE(site.publish("site/units/door-1/sync", "0123456789abcdef0123456789abcdef", false));
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site", 2));
    EXPECT_GE(unit.log_count("sync marker ignored"), 2);
    // The replay ended at its own marker, with every user heard, not early and short.
    EXPECT_EQ(unit.log_count("user sync incomplete"), 0);
    EXPECT_EQ(unit.log_count("session resumed"), 0);
    const std::string log = unit.log();
    const size_t second = log.rfind("users in sync with the site");
    EXPECT_NE(log.find("0 removed", second), std::string::npos) << log;
    EXPECT_EQ(unit.users().size(), 2u);
}

// A marker the broker never delivers (here its access control refuses it) is noticed by the
// silence: the replay is abandoned, nothing is removed, and it is made again.
TEST(AgentSyncQuiet, AReplayWhoseMarkerIsLostIsAbandonedAndMadeAgain) {
    TempDir dir;
    const std::string acl = dir.path() + "/acl";
    {
        std::ofstream out(acl);
        out << "topic readwrite #\ntopic deny site/units/door-1/sync\n";
    }
    // (Mosquitto 2.0.11 with max_queued_messages 0 drops the connection of a client whose
    // publication its access control denies; a bound keeps the denial quiet.)
    MqttBroker broker(false, {"acl_file " + acl, "max_queued_messages 1000"});
    ASSERT_TRUE(broker.running());
    MqttClient site(broker.port(), "site-admin");
    SiteList list;
    ASSERT_TRUE(site_change(site, &list, "04000001", R"({"name":"A"})"));
    AgentUnit unit(broker.port(), "door-1", {"sync_quiet_s=1", "sync_retry_s=1"});
    unit.exec(std::string(USERINFO_CREATE_SQL) +
              ";CREATE TABLE site_users(ID TEXT PRIMARY KEY, body TEXT NOT NULL);"
              "INSERT INTO userinfo(ID, name, local) VALUES('04000009', 'Old', 0);"
              "INSERT INTO site_users VALUES('04000009', '{\"name\":\"Old\"}')");
    unit.start();
    ASSERT_TRUE(unit.wait_log("nothing heard for 1 s (the marker was lost)", 2));
    // The back-off doubles.
    EXPECT_EQ(unit.log_count("nothing removed, next replay in 1 s"), 1);
    EXPECT_EQ(unit.log_count("nothing removed, next replay in 2 s"), 1);
    EXPECT_EQ(unit.log_count("users in sync with the site"), 0);
    EXPECT_EQ(unit.users(),
              (std::map<std::string, std::string>{{"04000001", "A"}, {"04000009", "Old"}}));
    EXPECT_EQ(status_users(broker.port(), "door-1"), "incomplete");
}

TEST_F(AgentBrokerTest, EventsReachTheSiteOnceInOrder) {
    ASSERT_TRUE(site_empty(broker_.port()));
    AgentUnit unit(broker_.port(), "door-7");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    MqttClient subscriber(broker_.port(), "site-log");
    ASSERT_TRUE(subscriber.subscribe("site/units/+/events"));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_GRANTED, "04A1B2C3D4E5F6"));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_REFUSED, "0011aabb"));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_PROOF_FAILED, "04A1B2C3"));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DATAGRAM_OPEN, "", ALM_TYPE_SIP_CALL));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR, "", 1)); // the status, not an access event
    // Not the daemon's records: refused, never published.
    const char junk[] = "hello";
    ASSERT_TRUE(unit.send_raw(junk, sizeof junk));
    SiteEventMsg bad{};
    bad.version = SITE_EVENT_VERSION;
    bad.kind = SITE_EVENT_GRANTED;
    std::memset(bad.id, 'A', sizeof bad.id); // no terminator
    ASSERT_TRUE(unit.send_raw(&bad, sizeof bad));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_GRANTED, "11223344"));

    ASSERT_TRUE(subscriber.wait_for("site/units/door-7/events", 5));
    ASSERT_TRUE(unit.wait_log("malformed event", 2));
    const auto messages = subscriber.messages();
    ASSERT_EQ(messages.size(), 5u);
    const char *kinds[] = {"granted", "refused", "proof_failed", "open", "granted"};
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(member(messages[i].payload, "unit"), "door-7");
        EXPECT_EQ(member(messages[i].payload, "event"), kinds[i]) << messages[i].payload;
        EXPECT_EQ(member(messages[i].payload, "seq"), std::to_string(i + 1));
    }
    EXPECT_EQ(member(messages[0].payload, "id"), "04A1B2C3D4E5F6");
    EXPECT_EQ(member(messages[3].payload, "source"), "sip");
}

// A unit with a door contact: its forced, held and closed doors go to the site's log as events,
// its door's state into the status beside the relay's.
TEST_F(AgentBrokerTest, DoorContactEventsReachTheSiteAndItsStateTheStatus) {
    ASSERT_TRUE(site_empty(broker_.port()));
    AgentUnit unit(broker_.port(), "door-8");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    MqttClient subscriber(broker_.port(), "site-log");
    ASSERT_TRUE(subscriber.subscribe("site/units/+/events"));
    ASSERT_TRUE(subscriber.subscribe("site/units/door-8/status"));
    // The member `what` of the newest status.
    const auto status = [&](const char *what) {
        std::string last;
        for (const auto &m : subscriber.messages())
            if (m.topic == "site/units/door-8/status")
                last = member(m.payload, what);
        return last;
    };
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR_STATE, "", DOOR_STATE_LOCKED));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR_FORCED, ""));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR_STATE, "", DOOR_STATE_FORCED));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR_STATE, "", 77)); // no such state: refused
    ASSERT_TRUE(unit.wait_log("malformed event", 1));
    ASSERT_TRUE(eventually([&] { return status("door_state") == "forced"; }));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR_CLOSED, "", 12));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR_STATE, "", DOOR_STATE_LOCKED));
    ASSERT_TRUE(eventually([&] { return status("door_state") == "locked"; }));
    std::vector<std::string> events;
    for (const auto &m : subscriber.messages())
        if (m.topic == "site/units/door-8/events")
            events.push_back(member(m.payload, "event") + "/" + member(m.payload, "open_s"));
    EXPECT_EQ(events, (std::vector<std::string>{"forced/", "closed/12"}));
    EXPECT_EQ(status("door"), "unknown") << "the relay's state is the relay's own";
}

TEST_F(AgentBrokerTest, NoEventIsLostAcrossABrokerOutageAndAnAgentRestart) {
    MqttBroker persistent(true);
    ASSERT_TRUE(site_empty(persistent.port()));
    AgentUnit unit(persistent.port(), "door-3");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    // The site's log keeps its session on the broker, so it misses nothing while it is away.
    std::vector<std::string> seqs;
    auto collect = [&](MqttClient &c) {
        for (const MqttMessage &m : c.messages())
            seqs.push_back(member(m.payload, "seq"));
    };
    {
        MqttClient log(persistent.port(), "site-log", true);
        ASSERT_TRUE(log.subscribe("site/units/door-3/events"));
        ASSERT_TRUE(unit.send_event(SITE_EVENT_GRANTED, "04000001"));
        ASSERT_TRUE(log.wait_for("site/units/door-3/events", 1));
        collect(log);
    }
    persistent.stop();
    ASSERT_TRUE(unit.wait_log("disconnected from the broker"));
    for (int i = 2; i <= 6; ++i)
        ASSERT_TRUE(unit.send_event(SITE_EVENT_GRANTED, "04000001"));
    // The agent restarts while the broker is away; the events it stored are still there.
    ASSERT_TRUE(unit.wait_log("cannot connect"));
    EXPECT_EQ(unit.stop(), 0);
    unit.start();
    ASSERT_TRUE(unit.wait_log("5 events waiting in the outbox"));
    for (int i = 7; i <= 8; ++i)
        ASSERT_TRUE(unit.send_event(SITE_EVENT_REFUSED, "0011aabb"));

    ASSERT_TRUE(persistent.start());
    MqttClient log(persistent.port(), "site-log", true);
    // Every event once at least; a repeat (one whose acknowledgement was lost on the way, here or
    // at the site's log) carries a sequence already seen, so the site drops it.
    const std::set<std::string> expected = {"1", "2", "3", "4", "5", "6", "7", "8"};
    std::set<std::string> distinct;
    EXPECT_TRUE(eventually([&] {
        distinct = std::set<std::string>(seqs.begin(), seqs.end());
        for (const MqttMessage &m : log.messages())
            distinct.insert(member(m.payload, "seq"));
        return distinct.size() >= expected.size();
    }));
    EXPECT_EQ(distinct, expected);
}

TEST_F(AgentBrokerTest, AnEventTheBrokerNeverAcknowledgedIsPublishedAgain) {
    MqttBroker persistent(true);
    ASSERT_TRUE(site_empty(persistent.port()));
    AgentUnit unit(persistent.port(), "door-4");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    {
        MqttClient log(persistent.port(), "site-log", true);
        ASSERT_TRUE(log.subscribe("site/units/door-4/events"));
    }
    // The broker saves its sessions every few seconds: wait for a save made after the
    // subscription, so the site log's subscription is on disk.
    const auto subscribed = std::filesystem::file_time_type::clock::now();
    const std::string saved = persistent.dir() + "/mosquitto.db";
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        const auto at = std::filesystem::last_write_time(saved, error);
        return !error && at > subscribed + std::chrono::milliseconds(100);
    }));
    // The event goes out on a connection whose broker never reads it, and dies.
    persistent.freeze(true);
    ASSERT_TRUE(unit.send_event(SITE_EVENT_GRANTED, "04000001"));
    ASSERT_TRUE(eventually([&] { return unread_by_broker(persistent.port()) > 0; }));
    persistent.stop(true);
    ASSERT_TRUE(unit.wait_log("disconnected from the broker"));
    ASSERT_TRUE(persistent.start());
    MqttClient log(persistent.port(), "site-log", true);
    ASSERT_TRUE(log.wait_for("site/units/door-4/events", 1));
    EXPECT_EQ(member(log.messages().front().payload, "seq"), "1");
}

TEST_F(AgentBrokerTest, StatusIsRetainedAndTheLastWillSaysOffline) {
    ASSERT_TRUE(site_empty(broker_.port()));
    AgentUnit unit(broker_.port(), "door-5");
    unit.start();
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    ASSERT_TRUE(unit.send_event(SITE_EVENT_DOOR, "", 1));
    {
        MqttClient watcher(broker_.port(), "watcher");
        ASSERT_TRUE(watcher.subscribe("site/units/door-5/status"));
        ASSERT_TRUE(eventually([&] {
            const auto m = watcher.messages();
            return !m.empty() && member(m.back().payload, "door") == "open";
        }));
        const auto last = watcher.messages().back();
        EXPECT_EQ(member(last.payload, "state"), "online");
        EXPECT_EQ(member(last.payload, "users"), "complete");
        EXPECT_FALSE(member(last.payload, "version").empty());
    }
    // A unit that dies: the broker publishes its will.
    unit.stop(SIGKILL);
    MqttClient watcher(broker_.port(), "watcher-2");
    ASSERT_TRUE(watcher.subscribe("site/units/door-5/status"));
    ASSERT_TRUE(eventually([&] {
        const auto m = watcher.messages();
        return !m.empty() && member(m.back().payload, "state") == "offline";
    }));
    // A unit that stops publishes it itself, retained.
    unit.start();
    ASSERT_TRUE(unit.wait_log("connected to", 2));
    EXPECT_EQ(unit.stop(), 0);
    MqttClient late(broker_.port(), "watcher-3");
    ASSERT_TRUE(late.subscribe("site/units/door-5/status"));
    ASSERT_TRUE(late.wait_for("site/units/door-5/status", 1));
    EXPECT_TRUE(late.messages().front().retained);
    EXPECT_EQ(member(late.messages().front().payload, "state"), "offline");
}

TEST_F(AgentBrokerTest, RemoteOpenReachesTheDoorSocketAsASipCall) {
    ASSERT_TRUE(site_empty(broker_.port()));
    AgentUnit unit(broker_.port(), "door-9");
    const int door = unit.bind_door();
    MqttClient site(broker_.port(), "site-admin");
    // A retained open request would open the door at every connection: refused.
    ASSERT_TRUE(site.publish("site/units/door-9/open", "1", true));
    unit.start();
    ASSERT_TRUE(unit.wait_log("retained open request refused"));
    ASSERT_TRUE(unit.wait_log("users in sync with the site"));
    unsigned char buffer[512];
    EXPECT_LT(::recv(door, buffer, sizeof buffer, MSG_DONTWAIT), 0);

    ASSERT_TRUE(site.publish("site/units/door-9/open", "", false));
    ASSERT_TRUE(unit.wait_log("remote open sent to the door"));
    const ssize_t got = ::recv(door, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(AlarmMsg)));
    int32_t type = 0;
    std::memcpy(&type, buffer, sizeof type);
    EXPECT_EQ(type, ALM_TYPE_SIP_CALL);
    // Another unit's open topic is not this unit's.
    ASSERT_TRUE(site.publish("site/units/door-10/open", "", false));
    ASSERT_TRUE(site.publish("site/units/door-9/open", "", false));
    ASSERT_TRUE(unit.wait_log("remote open sent to the door", 2));
    EXPECT_EQ(::recv(door, buffer, sizeof buffer, MSG_DONTWAIT),
              static_cast<ssize_t>(sizeof(AlarmMsg)));
    EXPECT_LT(::recv(door, buffer, sizeof buffer, MSG_DONTWAIT), 0);
    ::close(door);
}

// A broker host that never completes the TCP handshake (here a listener whose queue is full, so
// the kernel drops the handshake) holds the connection attempt for minutes; the daemon's events
// are read and stored meanwhile.
TEST(AgentSlowBroker, ABrokerThatDoesNotAnswerDoesNotStopTheEvents) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // One connection fills the queue of a listener with backlog 0; it is never accepted.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    AgentUnit unit(ntohs(address.sin_port), "door-1");
    unit.start();
    ASSERT_TRUE(unit.wait_log("events waiting in the outbox"));
    ASSERT_TRUE(eventually([&] { return unit.outbox_count() == 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(unit.send_event(SITE_EVENT_GRANTED, "04000001"));
    EXPECT_TRUE(eventually([&] { return unit.outbox_count() == 3; })) << unit.log();
    EXPECT_EQ(unit.log_count("connected to"), 0);
    // Nor does it hold up the stop.
    EXPECT_EQ(unit.stop(), 0);
    EXPECT_EQ(unit.outbox_count(), 3);
    ::close(filler);
    ::close(listener);
}

// A kept session is checked before it is trusted: the changes queued in it may have gone to
// another client that connected with the unit's client ID (a broker that does not bind IDs to
// accounts lets any account do that), or the broker may have come back with an older store. The
// retained manifest then differs from the generation the unit applied, and the whole site is
// replayed, removals included: a revoked card does not keep opening the door.
TEST(AgentSessionCheck, ASessionThatLacksChangesOrIsBehindIsReplayedInFull) {
    struct Row {
        const char *name;
        bool take_session;        // another client takes the changes queued for the unit
        int64_t applied_shift;    // added to the generation the unit recorded (behind the site)
        const char *check_result; // what the agent logs of the check
    };
    const Row rows[] = {
        {"Untouched", false, 0,
         "session checked: the site's manifest generation 5 is the one applied"},
        // (Whether the other client also took the manifest that followed the change decides
        // which of the two is seen; either replays.)
        {"Taken", true, 0, "session resumed, but the "},
        {"Behind", false, 10, "generation 5 is behind the 14 this unit applied: replaying"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        MqttBroker broker;
        ASSERT_TRUE(broker.running());
        MqttClient site(broker.port(), "site-admin");
        SiteList list;
        for (const char *id : {"04000001", "04000002", "04000003"})
            ASSERT_TRUE(site_change(site, &list, id, R"({"name":"A"})"));
        AgentUnit unit(broker.port(), "door-1");
        unit.start();
        ASSERT_TRUE(unit.wait_log("users in sync with the site"));
        // A live change records its manifest's generation (4).
        ASSERT_TRUE(site_change(site, &list, "04000004", R"({"name":"A"})"));
        ASSERT_TRUE(eventually([&] { return unit.users().size() == 4; }));
        EXPECT_EQ(unit.stop(), 0);
        // The card 04000001 is revoked while the unit is away: queued in its session.
        ASSERT_TRUE(site_change(site, &list, "04000001", ""));
        if (r.take_session) {
            // The change and the manifest after it, taken and acknowledged: gone from the
            // session.
            MqttClient thief(broker.port(), "door-agent-door-1", true);
            ASSERT_TRUE(thief.wait_for("site/users/04000001", 1));
            ASSERT_TRUE(thief.wait_for("site/manifest", 1));
            // A round trip: the broker handles a client's packets in order, so both
            // acknowledgements were taken before the answer to this came.
            ASSERT_TRUE(thief.subscribe("site/test/round-trip"));
        }
        if (r.applied_shift != 0)
            unit.exec("UPDATE site_sync SET value = value + " + std::to_string(r.applied_shift) +
                      " WHERE name = 'generation'");
        unit.start();
        ASSERT_TRUE(unit.wait_log("session resumed"));
        ASSERT_TRUE(unit.wait_log(r.check_result));
        const std::map<std::string, std::string> expected = {
            {"04000002", "A"}, {"04000003", "A"}, {"04000004", "A"}};
        EXPECT_TRUE(eventually([&] { return unit.users() == expected; }));
        EXPECT_EQ(unit.users(), expected);
        if (r.take_session || r.applied_shift != 0) {
            EXPECT_TRUE(unit.wait_log("users in sync with the site", 2));
        } else {
            EXPECT_EQ(unit.log_count("users in sync with the site"), 1);
        }
    }
}

// The agent's peak memory (VmHWM of /proc/PID/status), in KiB; 0 when it cannot be read.
long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// A retained user message of 100 MB (any account that may publish users can leave one) reaches
// the agent at every replay. Over MQTT 5 the agent announces its maximum packet size and the
// broker never sends it; over MQTT 3.1.1 the client library reads a packet whole before anything
// can refuse it, so there only the broker's max_packet_size (the site's configuration ships one)
// keeps it away. The agent's peak stays under 32 MiB: it starts at about 7 MiB, and a bound of
// a third of the message tells whether the message was ever held. The control row shows that it
// would be seen.
TEST(AgentPacketBound, AHugeRetainedMessageNeverReachesTheAgentsMemory) {
    constexpr size_t HUGE_BYTES = 100 * 1024 * 1024;
    constexpr long BOUND_KIB = 32 * 1024;
    struct Row {
        const char *name;
        const char *protocol;
        std::vector<std::string> broker; // configuration lines
        bool bounded;                    // false: the control row, the message is held
    };
    const Row rows[] = {
        {"Mqtt5", "5", {}, true},
        {"Mqtt311BrokerBound", "3.1.1", {"max_packet_size 16384"}, true},
        {"Mqtt311Unbounded", "3.1.1", {}, false},
    };
    const std::string huge(HUGE_BYTES, 'x');
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        MqttBroker broker(false, r.broker);
        ASSERT_TRUE(broker.running());
        {
            MqttClient site(broker.port(), "site-admin");
            SiteList list;
            ASSERT_TRUE(site_manifest(site, &list));
            // A broker with its bound refuses the message (and drops the connection).
            EXPECT_EQ(site.publish(user_topic("04000001"), huge, true), r.broker.empty());
        }
        AgentUnit unit(broker.port(), "door-1",
                       {std::string("protocol=") + r.protocol, "sync_quiet_s=2"});
        unit.start();
        if (r.bounded) {
            ASSERT_TRUE(unit.wait_log("users in sync with the site"));
            EXPECT_EQ(unit.log_count("larger than 1024 bytes"), 0);
        } else {
            ASSERT_TRUE(unit.wait_log("larger than 1024 bytes"));
        }
        const long peak = peak_memory_kib(unit.pid());
        ASSERT_GT(peak, 0);
        if (r.bounded) {
            EXPECT_LT(peak, BOUND_KIB);
        } else {
            EXPECT_GT(peak, static_cast<long>(HUGE_BYTES / 1024));
        }
        std::printf("%s: the agent's peak memory %ld KiB\n", r.name, peak);
    }
}

// The settings' guards against a broker reached in the clear and a key others can read.
TEST(AgentTransport, PlaintextOffThisHostAndAnOpenKeyAreRefused) {
    TempDir dir;
    const std::string key = dir.path() + "/unit.key";
    std::ofstream(key) << "not a key\n";
    struct Row {
        const char *name;
        std::vector<std::string> settings;
        mode_t key_mode;
        int exit_status; // -1: it starts (and stops on SIGTERM)
        const char *log;
        int warnings; // lines warning of a broker reached in the clear
    };
    const std::vector<std::string> tls = {"ca_file=" + key, "cert_file=" + key, "key_file=" + key};
    const Row rows[] = {
        {"PlainOffHost",
         {"broker_host=192.0.2.7"},
         0600,
         2,
         "broker_host 192.0.2.7 is not this host: TLS (ca_file) is required, or insecure=true",
         0},
        {"PlainOffHostInsecure",
         {"broker_host=192.0.2.7", "insecure=true"},
         0600,
         -1,
         "warning: insecure=true: the broker 192.0.2.7 is reached without TLS",
         1},
        {"PlainLoopback", {}, 0600, -1, "events waiting in the outbox", 0},
        {"KeyForOthers", tls, 0644, 1, "the TLS key is readable or writable by group or others", 0},
        {"KeyForGroup", tls, 0640, 1, "the TLS key is readable or writable by group or others", 0},
        {"KeyPrivate", tls, 0600, -1, "events waiting in the outbox", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(::chmod(key.c_str(), r.key_mode), 0);
        AgentUnit unit(free_loopback_port(), "door-1", r.settings);
        unit.start();
        ASSERT_TRUE(unit.wait_log(r.log));
        EXPECT_EQ(unit.stop(r.exit_status < 0 ? SIGTERM : 0),
                  r.exit_status < 0 ? 0 : r.exit_status);
        EXPECT_EQ(unit.log_count("reached without TLS"), r.warnings);
        if (r.key_mode == 0600) {
            EXPECT_EQ(unit.log_count("readable or writable by group or others"), 0);
        }
    }
}

// ---- The site's broker under its shipped configuration ---------------------------------------

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the one line `from` of `text` with `to`; a missing line fails the test (the shipped
// file changed shape and the test no longer runs what ships).
void replace_line(std::string *text, const std::string &from, const std::string &to) {
    const size_t at = text->find("\n" + from + "\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "the shipped configuration lacks the line \"" << from << "\"";
        return;
    }
    text->replace(at + 1, from.size(), to);
}

// A site's certificates, made by the shipped script, and its broker started with the shipped
// configuration and access control file, moved to a free loopback port and the test's directory.
class SiteBrokerShipped : public ::testing::Test {
  protected:
    static constexpr const char *SHIPPED = DOOR_SOURCE_DIR "/packaging/mosquitto";

    void SetUp() override {
        for (const auto &[dir, names] :
             {std::pair<std::string, std::string>{certs(), "lobby garage door-site lobby/tool"},
              {other_ca(), "lobby"}}) {
            const std::string command = std::string("bash ") + SHIPPED + "/site-certs " + dir +
                                        " --broker localhost,127.0.0.1 " + names + " >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        broker_ = std::make_unique<MqttBroker>([this](int port, const std::string &dir) {
            std::string conf = "\n" + file_text(std::string(SHIPPED) + "/site-broker.conf");
            replace_line(&conf, "listener 8883", "listener " + std::to_string(port) + " 127.0.0.1");
            for (const char *name : {"ca", "broker"}) {
                const std::string kind = std::string(name) == "ca" ? "cafile" : "certfile";
                replace_line(&conf, kind + " /etc/mosquitto/certs/" + name + ".crt",
                             kind + " " + certs() + "/" + name + ".crt");
            }
            replace_line(&conf, "keyfile /etc/mosquitto/certs/broker.key",
                         "keyfile " + certs() + "/broker.key");
            replace_line(&conf, "acl_file /etc/mosquitto/door-site.acl",
                         std::string("acl_file ") + SHIPPED + "/door-site.acl");
            replace_line(&conf, "persistence_location /var/lib/mosquitto/",
                         "persistence_location " + dir + "/");
            conf += "log_dest stderr\nlog_type error\nlog_type warning\n";
            if (::geteuid() == 0)
                conf += "user root\n";
            return conf;
        });
        ASSERT_TRUE(broker_->running());
    }
    std::string certs() const { return dir_.path() + "/certs"; }
    std::string other_ca() const { return dir_.path() + "/other"; }
    // The TLS of the client `name` with the site's certificates (or, with `dir`, another CA's).
    MqttTls tls(const std::string &name, const std::string &dir = "") const {
        const std::string from = dir.empty() ? certs() : dir;
        if (name.empty())
            return {certs() + "/ca.crt", "", ""};
        return {certs() + "/ca.crt", from + "/" + name + ".crt", from + "/" + name + ".key"};
    }
    // The agent settings of unit `name` for this broker; with `tool`, doortool's certificate too.
    std::vector<std::string> agent_tls(const std::string &name, bool tool = false) const {
        std::vector<std::string> lines = {"broker_host=127.0.0.1", "ca_file=" + certs() + "/ca.crt",
                                          "cert_file=" + certs() + "/" + name + ".crt",
                                          "key_file=" + certs() + "/" + name + ".key"};
        if (tool) {
            lines.push_back("tool_cert_file=" + certs() + "/" + name + "/tool.crt");
            lines.push_back("tool_key_file=" + certs() + "/" + name + "/tool.key");
        }
        return lines;
    }

    TempDir dir_;
    std::unique_ptr<MqttBroker> broker_;
};

// Anonymous clients, clients of another CA and clients without TLS are refused.
TEST_F(SiteBrokerShipped, OnlyTheSitesCertificatesConnect) {
    struct Row {
        const char *name;
        bool with_tls;
        std::string cert;
        std::string dir;
        bool accepted;
    };
    const Row rows[] = {
        {"SiteCertificate", true, "lobby", "", true},
        {"NoTls", false, "", "", false},
        {"NoCertificate", true, "", "", false},
        {"AnotherCa", true, "lobby", other_ca(), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const MqttTls client_tls = tls(r.cert, r.dir);
        MqttClient client(broker_->port(), std::string("probe-") + r.name, false,
                          r.with_tls ? &client_tls : nullptr);
        EXPECT_EQ(client.connected(), r.accepted);
    }
}

// Each account publishes and reads only its own topics: a unit cannot publish a user, the
// manifest or any door's open, nor another unit's events; door-site can.
TEST_F(SiteBrokerShipped, EachAccountPublishesOnItsOwnTopicsOnly) {
    // The broker's answer, MQTT 5: below 0x80 taken (0x10: taken, nobody subscribed), 0x87
    // not authorised.
    constexpr int TAKEN = 0;
    constexpr int REFUSED = 0x87;
    const auto answer = [](int reason) { return reason >= 0 && reason < 0x80 ? TAKEN : reason; };
    struct Row {
        const char *account;
        const char *topic;
        int reason;
    };
    const Row rows[] = {
        {"lobby", "site/users/04000001", REFUSED},
        {"lobby", "site/manifest", REFUSED},
        {"lobby", "site/schedules", REFUSED},
        {"lobby", "site/units/garage/open", REFUSED},
        {"lobby", "site/units/lobby/open", REFUSED},
        {"lobby", "site/units/garage/events", REFUSED},
        {"lobby", "site/units/garage/status", REFUSED},
        {"lobby", "homeassistant/lock/x/door/config", REFUSED},
        {"lobby", "site/ha/lobby/lock/set", REFUSED},
        {"lobby", "site/units/lobby/events", TAKEN},
        {"lobby", "site/units/lobby/status", TAKEN},
        {"lobby", "site/units/lobby/requests", TAKEN}, // door-site reads the tool's, not these
        {"lobby", "site/units/lobby/sync", TAKEN},
        {"lobby", "site/units/lobby/tool/requests", REFUSED},
        {"lobby", "site/units/lobby/tool/sync", REFUSED},
        // The lobby's doortool: its unit's requests and its own marker, nothing else.
        {"lobby/tool", "site/units/lobby/tool/requests", TAKEN},
        {"lobby/tool", "site/units/lobby/tool/sync", TAKEN},
        {"lobby/tool", "site/users/04000001", REFUSED},
        {"lobby/tool", "site/manifest", REFUSED},
        {"lobby/tool", "site/units/lobby/open", REFUSED},
        {"lobby/tool", "site/units/garage/open", REFUSED},
        {"lobby/tool", "site/units/lobby/events", REFUSED},
        {"lobby/tool", "site/units/lobby/status", REFUSED},
        {"lobby/tool", "site/units/lobby/sync", REFUSED},
        {"lobby/tool", "site/units/lobby/requests", REFUSED},
        {"lobby/tool", "site/units/garage/tool/requests", REFUSED},
        {"lobby/tool", "site/ha/lobby/lock/set", REFUSED},
        {"door-site", "site/users/04000001", TAKEN},
        {"door-site", "site/manifest", TAKEN},
        {"door-site", "site/schedules", TAKEN},
        {"door-site", "site/units/garage/open", TAKEN},
        {"door-site", "homeassistant/lock/x/door/config", TAKEN},
        {"door-site", "site/units/garage/events", REFUSED},
    };
    std::map<std::string, std::unique_ptr<MqttClient>> clients;
    for (const char *account : {"lobby", "lobby/tool", "door-site"}) {
        const MqttTls client_tls = tls(account);
        clients[account] =
            std::make_unique<MqttClient>(broker_->port(), account, false, &client_tls);
        ASSERT_TRUE(clients[account]->connected()) << account;
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.account) + " " + r.topic);
        EXPECT_EQ(answer(clients[r.account]->publish_reason(r.topic, "{}", false)), r.reason);
    }
    // A unit hears its own open requests only: door-site's open of the garage, then of the
    // lobby; the lobby would hear the first before the second. (Mosquitto 2.0 grants the
    // subscription and applies the access control to each message it would deliver.)
    const MqttTls lobby_tls = tls("lobby");
    MqttClient lobby(broker_->port(), "lobby-reader", false, &lobby_tls);
    EXPECT_EQ(answer(lobby.subscribe_reason("site/units/garage/open")), TAKEN);
    EXPECT_EQ(answer(lobby.subscribe_reason("site/units/lobby/open")), TAKEN);
    ASSERT_EQ(answer(clients["door-site"]->publish_reason("site/units/garage/open", "", false)),
              TAKEN);
    ASSERT_EQ(answer(clients["door-site"]->publish_reason("site/units/lobby/open", "", false)),
              TAKEN);
    ASSERT_TRUE(lobby.wait_for("site/units/lobby/open", 1));
    const auto heard = lobby.messages();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].topic, "site/units/lobby/open");
}

// The lobby's doortool reads the site's users and manifest and its own marker; its unit's open
// requests, events and the agent's marker never reach it. Everything published before its marker
// comes before it (each was acknowledged, so queued, before the marker was sent).
TEST_F(SiteBrokerShipped, AUnitsToolReadsTheUsersAndItsOwnMarkerOnly) {
    const MqttTls site_tls = tls("door-site");
    MqttClient site(broker_->port(), "door-site", false, &site_tls);
    const MqttTls lobby_tls = tls("lobby");
    MqttClient lobby(broker_->port(), "lobby", false, &lobby_tls);
    const MqttTls tool_tls = tls("lobby/tool");
    MqttClient tool(broker_->port(), "doortool", false, &tool_tls);
    ASSERT_TRUE(site.connected() && lobby.connected() && tool.connected());
    SiteList list;
    ASSERT_TRUE(site_change(site, &list, "04000001", R"({"name":"A"})"));
    const char *topics[] = {"site/users/+",          "site/manifest",
                            "site/units/lobby/open", "site/units/lobby/events",
                            "site/units/lobby/sync", "site/units/lobby/tool/sync"};
    for (const char *topic : topics)
        ASSERT_LT(tool.subscribe_reason(topic), 0x80) << topic;
    ASSERT_TRUE(site.publish("site/units/lobby/open", "", false));
    ASSERT_TRUE(lobby.publish("site/units/lobby/events", "{}", false));
    ASSERT_TRUE(lobby.publish("site/units/lobby/sync", "0123", false));
    ASSERT_TRUE(tool.publish("site/units/lobby/tool/sync", "mine", false));
    ASSERT_TRUE(tool.wait_for("site/units/lobby/tool/sync", 1));
    std::set<std::string> heard;
    for (const MqttMessage &m : tool.messages())
        heard.insert(m.topic);
    EXPECT_EQ(heard, (std::set<std::string>{"site/users/04000001", "site/manifest",
                                            "site/units/lobby/tool/sync"}));
}

// doortool at a unit connects with its own certificate: the agent keeps its connection and its
// session. With only the unit's certificate in the settings doortool refuses to connect. The last
// row is the control: a client with the unit's certificate does end the agent's connection.
TEST_F(SiteBrokerShipped, DoortoolDoesNotEndTheAgentsSession) {
    const MqttTls site_tls = tls("door-site");
    MqttClient site(broker_->port(), "door-site", false, &site_tls);
    ASSERT_TRUE(site.subscribe("site/units/+/tool/requests"));
    SiteList list;
    ASSERT_TRUE(site_change(site, &list, "04000001", R"({"name":"A"})"));
    AgentUnit lobby(broker_->port(), "lobby", agent_tls("lobby", true));
    lobby.start();
    ASSERT_TRUE(lobby.wait_log("users in sync with the site"));
    const auto doortool = [&](const std::string &config, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {DOORTOOL_PATH, "site", "--config", config};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, lobby.dir());
    };
    const CliResult users = doortool(lobby.config(), {"users"});
    EXPECT_EQ(users.status, 0) << users.err;
    EXPECT_EQ(users.out, "04000001\tA\n");
    const CliResult remove = doortool(lobby.config(), {"remove", "04000001"});
    EXPECT_EQ(remove.status, 0) << remove.err;
    ASSERT_TRUE(site.wait_for("site/units/lobby/tool/requests", 1));
    EXPECT_EQ(site.messages().back().payload, site_request_remove_payload("04000001"));

    // Settings doortool refuses before it connects: the unit's certificate and none of its own;
    // its own key open to the group.
    AgentUnit plain(broker_->port(), "lobby", agent_tls("lobby"));
    const struct {
        const char *what;
        std::string config;
        mode_t tool_key_mode;
        const char *message;
    } refusals[] = {
        {"the unit's certificate only", plain.config(), 0600,
         "no tool certificate (tool_cert_file, tool_key_file)"},
        {"a tool key the group may read", lobby.config(), 0640,
         "the TLS key is readable or writable by group or others"},
    };
    const std::string tool_key = certs() + "/lobby/tool.key";
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(::chmod(tool_key.c_str(), r.tool_key_mode), 0);
        const CliResult refused = doortool(r.config, {"users"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
    }
    ASSERT_EQ(::chmod(tool_key.c_str(), 0600), 0);

    // A change after doortool's runs reaches the agent on the connection it had from the start.
    ASSERT_TRUE(site_change(site, &list, "04000002", R"({"name":"B"})"));
    ASSERT_TRUE(eventually([&] { return lobby.users().count("04000002") == 1; }));
    EXPECT_EQ(lobby.log_count("disconnected from the broker"), 0);
    EXPECT_EQ(lobby.log_count("connected to 127.0.0.1"), 1);

    const MqttTls lobby_tls = tls("lobby");
    MqttClient as_unit(broker_->port(), "doortool-with-the-units-certificate", false, &lobby_tls);
    ASSERT_TRUE(as_unit.connected());
    EXPECT_TRUE(lobby.wait_log("disconnected from the broker"));
}

// The broker binds each client ID to the certificate's name: a unit that connects with another
// unit's client ID gets a session of its own, and the changes queued for the other unit stay
// queued for it, which resumes its session without a replay.
TEST_F(SiteBrokerShipped, AUnitCannotTakeAnotherUnitsSession) {
    const MqttTls site_tls = tls("door-site");
    MqttClient site(broker_->port(), "door-site", false, &site_tls);
    SiteList list;
    for (const char *id : {"04000001", "04000002"})
        ASSERT_TRUE(site_change(site, &list, id, R"({"name":"A"})"));
    AgentUnit garage(broker_->port(), "garage", agent_tls("garage"));
    garage.start();
    ASSERT_TRUE(garage.wait_log("users in sync with the site"));
    EXPECT_EQ(garage.stop(), 0);
    ASSERT_TRUE(site_change(site, &list, "04000001", "")); // revoked while the garage is away
    {
        // The lobby's certificate with the garage agent's client ID, asking for its session.
        const MqttTls lobby_tls = tls("lobby");
        MqttClient thief(broker_->port(), "door-agent-garage", true, &lobby_tls);
        ASSERT_TRUE(thief.connected());
        // Its own session: the garage's subscriptions are not in it.
        EXPECT_EQ(thief.subscribe_reason("site/units/lobby/open"), 1);
        ASSERT_TRUE(site.publish("site/units/lobby/open", "", false));
        ASSERT_TRUE(thief.wait_for("site/units/lobby/open", 1));
        for (const MqttMessage &m : thief.messages())
            EXPECT_EQ(m.topic.rfind("site/users/", 0), std::string::npos) << m.topic;
    }
    garage.start();
    ASSERT_TRUE(garage.wait_log("session checked: the site's manifest generation 3 is the one "
                                "applied"));
    EXPECT_TRUE(eventually([&] {
        return garage.users() == std::map<std::string, std::string>{{"04000002", "A"}};
    }));
    EXPECT_EQ(garage.log_count("users in sync with the site"), 1);
    EXPECT_EQ(garage.log_count("replaying"), 0);
}

TEST_F(AgentBrokerTest, BadSettingsStopTheAgentWithAReason) {
    AgentUnit unit(broker_.port(), "door-1", {"broker_port=1"});
    unit.start();
    EXPECT_TRUE(unit.wait_log("repeated setting broker_port"));
    EXPECT_EQ(unit.stop(0), 2);
}

} // namespace
