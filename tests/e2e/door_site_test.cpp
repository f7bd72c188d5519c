// The whole site end to end: door-site (the site's service of record), a real Mosquitto broker
// and two simulated units, each with its board server, doord-sim and door-agent-sim. A card
// enrolled at one unit waits for the operator's approval in door-site and then opens the other
// unit's door; the units keep their users through a broker that comes back without its retained
// messages; door-site's access log gets every event once, also those sent while it was away.
#include "agent/site_users.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/site_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// A unit's user database may be mid-write when it is read: a read that fails is not a count.
constexpr int NO_COUNT = -1;

// One unit of the site: its board started (hold time 2 s, 13.56 MHz reader), its agent's
// settings written for the broker on `broker_port`.
class SiteUnit : public SimUnit {
  public:
    SiteUnit(int broker_port, const std::string &name) : name_(name) {
        ok = start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}});
        write_agent_config(agent_config_path(), broker_port, name);
    }
    const std::string &name() const { return name_; }

    // The result of `sql` (one number) on the unit's user database, or NO_COUNT.
    int count(const std::string &sql, const std::string &id = "") {
        sqlite3 *db = nullptr;
        int result = NO_COUNT;
        const std::string path = root() + "/usrdata/userdb.db3";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                if (!id.empty())
                    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(stmt) == SQLITE_ROW)
                    result = sqlite3_column_int(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return result;
    }
    // The rows of the user table: every user the daemon may grant.
    int users() { return count("SELECT count(*) FROM userinfo"); }
    // The rows of `table` with ID `id`.
    int rows(const std::string &table, const std::string &id) {
        return count("SELECT count(*) FROM " + table + " WHERE ID = ?1", id);
    }

    // Starts the agent and waits until its first sync of the site's users is complete.
    bool start_agent_in_sync() {
        return start_agent() &&
               wait_until([&] { return count_occurrences(agent_log(), "users in sync") >= 1; });
    }

    // Presents the card `uid` (13.56 MHz, MIFARE Classic 1K) and takes it away once the relay
    // answered. Result: whether the relay switched on, within the wait limit. The relay is
    // back off when it returns, so the next presentation is seen as a new grant.
    bool opens(const std::string &uid) {
        const uint64_t since = board_time_us();
        add_card({"card", "classic-1k", "uid=" + uid});
        const bool opened = wait_until([&] {
            for (const Change &c : changes("door_relay", since))
                if (c.value == 1)
                    return true;
            return false;
        });
        remove_card("card");
        EXPECT_TRUE(wait_until([&] { return output("door_relay") == 0; })) << log();
        return opened;
    }

    bool ok = false;

  private:
    std::string name_;
};

std::string describe(const SimUnit::ToolRun &run) {
    return "status " + std::to_string(run.status) + "\nout:\n" + run.out + "\nerr:\n" + run.err;
}

// The sequence numbers of `unit` in door-site's access log (`door-site events`, lines
// "TIME  UNIT  #SEQ  KIND  ID  NAME"), as listed: a repeat shows twice.
std::vector<long> logged_seqs(SiteProcess &site, const std::string &unit,
                              const std::string &kind = "") {
    std::vector<std::string> args = {"events", "--unit", unit, "--count", "1000"};
    if (!kind.empty())
        args.insert(args.end(), {"--kind", kind});
    std::vector<long> seqs;
    for (const std::string &line : lines_of(site.cli_out(args))) {
        const size_t at = line.find("  #");
        if (at != std::string::npos)
            seqs.push_back(std::stol(line.substr(at + 3)));
    }
    return seqs;
}

// The lines of `door-site pending` that start with `id`.
int pending_lines(SiteProcess &site, const std::string &id) {
    int n = 0;
    for (const std::string &line : lines_of(site.cli_out({"pending"})))
        n += line.rfind(id + "  ", 0) == 0 ? 1 : 0;
    return n;
}

// A site: the broker, door-site on it (its first round with the broker done) and units A and B.
// Units start their processes as each test needs.
struct Site {
    explicit Site(const std::vector<std::string> &broker_extra = {},
                  const std::vector<std::string> &site_extra = {})
        : broker(false, broker_extra), site(DOOR_SITE_PATH, broker.port(), site_extra),
          a(broker.port(), "A"), b(broker.port(), "B") {}
    bool up() {
        if (!broker.running() || !a.ok || !b.ok)
            return false;
        site.start();
        return !::testing::Test::HasFatalFailure() && site.wait_log("users reconciled");
    }
    MqttBroker broker;
    SiteProcess site;
    SiteUnit a;
    SiteUnit b;
};

TEST(DoorSite, AnEnrolmentWaitsForApprovalThenOpensTheOtherDoorAndARejectedOneOpensNone) {
    Site s;
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(s.b.start_daemon_until_ready());
    ASSERT_TRUE(s.a.start_agent_in_sync()) << s.a.agent_log();
    ASSERT_TRUE(s.b.start_agent_in_sync()) << s.b.agent_log();

    // At A, whose daemon is not running (doortool uses the reader): a request, nothing more.
    s.a.add_card({"c1", "classic-1k", "uid=04a2b3c4"});
    const SimUnit::ToolRun enrol = s.a.doortool({"site", "enrol", "--name", "Front desk"});
    ASSERT_EQ(enrol.status, 0) << describe(enrol);
    s.a.remove_card("c1");
    ASSERT_TRUE(s.a.wait_until([&] { return pending_lines(s.site, "04A2B3C4") == 1; }))
        << s.site.cli_out({"pending"});
    const std::string pending = s.site.cli_out({"pending"});
    EXPECT_NE(pending.find("04A2B3C4  enrol  unit=A"), std::string::npos) << pending;
    EXPECT_NE(pending.find("Front desk"), std::string::npos) << pending;
    EXPECT_EQ(s.b.rows("userinfo", "04A2B3C4"), 0) << "a pending request is no user";
    EXPECT_EQ(s.a.rows("userinfo", "04A2B3C4"), 0) << "a pending request is no user";

    // Approved: every unit brings the user in, and the card opens B's door.
    const CliResult approve = s.site.cli({"approve", "04A2B3C4"});
    ASSERT_EQ(approve.status, 0) << approve.err;
    EXPECT_EQ(pending_lines(s.site, "04A2B3C4"), 0);
    ASSERT_TRUE(s.b.wait_until([&] { return s.b.rows("userinfo", "04A2B3C4") == 1; }))
        << s.b.agent_log();
    ASSERT_TRUE(s.a.wait_until([&] { return s.a.rows("site_users", "04A2B3C4") == 1; }))
        << s.a.agent_log();
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << s.b.log();
    // The site's log names the event with the user's name.
    ASSERT_TRUE(s.b.wait_until([&] { return !logged_seqs(s.site, "B", "granted").empty(); }))
        << s.b.agent_log();
    EXPECT_NE(s.site.cli_out({"events", "--unit", "B"}).find("granted  04A2B3C4  Front desk"),
              std::string::npos);

    // A second card: requested at A, rejected.
    s.a.add_card({"c2", "classic-1k", "uid=04d5e6f7"});
    const SimUnit::ToolRun second = s.a.doortool({"site", "enrol", "--name", "Visitor"});
    ASSERT_EQ(second.status, 0) << describe(second);
    s.a.remove_card("c2");
    ASSERT_TRUE(s.a.wait_until([&] { return pending_lines(s.site, "04D5E6F7") == 1; }));
    const CliResult reject = s.site.cli({"reject", "04D5E6F7"});
    ASSERT_EQ(reject.status, 0) << reject.err;
    EXPECT_EQ(s.site.cli_out({"pending"}), "");
    EXPECT_EQ(s.site.cli({"approve", "04D5E6F7"}).status, 1) << "a rejected request is gone";

    // Presented at B: refused (the site logs the refusal), the relay never switches on.
    const uint64_t before = s.b.board_time_us();
    s.b.add_card({"c2", "classic-1k", "uid=04d5e6f7"});
    ASSERT_TRUE(s.b.wait_until([&] {
        return s.site.cli_out({"events", "--unit", "B", "--kind", "refused"}).find("04D5E6F7") !=
               std::string::npos;
    })) << s.b.agent_log();
    for (const SimUnit::Change &c : s.b.changes("door_relay", before))
        EXPECT_NE(c.value, 1) << "relay switched on at " << c.time_us;
    // In no table: neither unit's, nor the site's.
    for (SiteUnit *u : {&s.a, &s.b}) {
        EXPECT_EQ(u->rows("userinfo", "04D5E6F7"), 0) << u->name();
        EXPECT_EQ(u->rows("site_users", "04D5E6F7"), 0) << u->name();
    }
    const std::string users = s.site.cli_out({"user", "list"});
    EXPECT_EQ(users.find("04D5E6F7"), std::string::npos) << users;
    EXPECT_NE(users.find("04A2B3C4"), std::string::npos) << users;
    // The approved user is still at both units.
    EXPECT_EQ(s.a.rows("userinfo", "04A2B3C4"), 1);
    EXPECT_EQ(s.b.rows("userinfo", "04A2B3C4"), 1);
}

// The lines of door-site's access log of unit `unit` that hold `text`.
int event_lines(SiteProcess &site, const std::string &unit, const std::string &text) {
    int n = 0;
    for (const std::string &line :
         lines_of(site.cli_out({"events", "--unit", unit, "--count", "1000"})))
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// A user of the site with a schedule: door-site's schedule and user reach unit B through the
// broker and its agent; the card is refused outside the schedule's window, and door-site logs the
// refusal with its reason, once for the presentation however long the card rests on the reader
// (a card taken away and presented again is a new one: the in-process tests show it). Once
// the site widens the schedule, the same card opens the door. The window is a whole day three days
// from now (UTC, the board's zone): outside it whatever the hour.
TEST(DoorSite, AUserWithAScheduleIsRefusedOutsideItsWindowWithTheReason) {
    static constexpr const char *DAYS[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86400;
    const std::string later = std::string(DAYS[(today + 3 + 3) % 7]) + " 00:00-24:00";
    Site s;
    ASSERT_TRUE(s.up());
    CliResult r = s.site.cli({"schedule", "set", "cleaning", later});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(s.site.cli_out({"schedule", "list"}).find("cleaning  " + later), std::string::npos);
    r = s.site.cli({"user", "add", "04A2B3C4", "--name", "Cleaner", "--schedule", "nosuch"});
    EXPECT_EQ(r.status, 2) << "a schedule the site does not have";
    r = s.site.cli({"user", "add", "04A2B3C4", "--name", "Cleaner", "--schedule", "cleaning"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.site.cli({"schedule", "remove", "cleaning"}).status, 1) << "a user names it";
    ASSERT_TRUE(s.b.start_daemon_until_ready());
    ASSERT_TRUE(s.b.start_agent_in_sync()) << s.b.agent_log();
    ASSERT_TRUE(s.b.wait_until([&] {
        return s.b.count("SELECT count(*) FROM door_rules WHERE ID = ?1 AND schedule = 'cleaning'"
                         " AND set_by = 'site'",
                         "04A2B3C4") == 1 &&
               s.b.count("SELECT count(*) FROM door_schedules WHERE name = 'cleaning'") == 1;
    })) << s.b.agent_log();

    // Presented and left on the reader for several passes: refused on each, one event.
    const uint64_t before = s.b.board_time_us();
    s.b.add_card({"card", "classic-1k", "uid=04a2b3c4"});
    ASSERT_TRUE(s.b.wait_until([&] {
        return count_occurrences(s.b.log(), "refused by its rules: outside_schedule") >= 3;
    })) << s.b.log();
    ASSERT_TRUE(s.b.wait_until([&] {
        return event_lines(s.site, "B", "refused (outside_schedule)  04A2B3C4  Cleaner") >= 1;
    })) << s.b.agent_log();
    EXPECT_EQ(event_lines(s.site, "B", "04A2B3C4"), 1) << "one event for one presentation";
    EXPECT_NE(s.site.cli_out({"events", "--reason", "outside_schedule"}).find("04A2B3C4"),
              std::string::npos);
    EXPECT_EQ(s.site.cli_out({"events", "--reason", "expired"}), "");
    s.b.remove_card("card");
    for (const SimUnit::Change &c : s.b.changes("door_relay", before))
        EXPECT_NE(c.value, 1) << "relay switched on at " << c.time_us;

    // The site widens the schedule: the unit applies the new list and the card opens.
    r = s.site.cli({"schedule", "set", "cleaning", "Mon-Sun 00:00-24:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(s.b.wait_until([&] {
        return s.b.count("SELECT count(*) FROM door_schedules WHERE name = 'cleaning' AND days = "
                         "127") == 1;
    })) << s.b.agent_log();
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << s.b.log();
    ASSERT_TRUE(s.b.wait_until([&] { return event_lines(s.site, "B", "granted  04A2B3C4") >= 1; }))
        << s.b.agent_log();
    const std::string audit = s.site.cli_out({"audit"});
    EXPECT_NE(audit.find("schedule set cleaning Mon-Sun 00:00-24:00"), std::string::npos) << audit;
}

// Counts both units' user rows on a thread of its own until stopped: the smallest count of each
// that was read.
class RowWatch {
  public:
    RowWatch(SiteUnit &a, SiteUnit &b) : a_(a), b_(b) {
        thread_ = std::thread([this] {
            while (!stop_) {
                note(a_, &min_a_);
                note(b_, &min_b_);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~RowWatch() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int min_a() const { return min_a_; }
    int min_b() const { return min_b_; }
    long reads() const { return reads_; }

  private:
    void note(SiteUnit &u, std::atomic<int> *least) {
        const int n = u.users();
        if (n == NO_COUNT)
            return;
        ++reads_;
        if (n < *least)
            *least = n;
    }
    SiteUnit &a_;
    SiteUnit &b_;
    std::atomic<bool> stop_{false};
    std::atomic<int> min_a_{1 << 30};
    std::atomic<int> min_b_{1 << 30};
    std::atomic<long> reads_{0};
    std::thread thread_;
};

// The users and the manifest a new subscriber gets from the broker now.
struct RetainedSet {
    std::map<std::string, std::string> users;
    SiteManifest manifest;
    bool has_manifest = false;
};

RetainedSet retained_now(int port) {
    RetainedSet r;
    MqttClient viewer(port, "viewer");
    if (!viewer.connected() || !viewer.subscribe("site/users/+") ||
        !viewer.subscribe("site/manifest"))
        return r;
    // Retained messages come with each subscription's acknowledgement, in order: the manifest's
    // after every user's. An empty broker has none: the wait ends at its bound.
    (void)viewer.wait_for("site/manifest", 1, std::chrono::seconds(2));
    for (const MqttMessage &m : viewer.messages()) {
        if (m.topic == "site/manifest") {
            std::string why;
            r.has_manifest =
                site_manifest_parse(m.payload.data(), m.payload.size(), &r.manifest, &why) == 0;
        } else if (m.retained && !m.payload.empty()) {
            r.users[m.topic.substr(std::string("site/users/").size())] = m.payload;
        }
    }
    return r;
}

struct BrokerLoss {
    const char *what;
    // Lines for the broker's configuration; "@DIR" is the broker's own directory.
    std::vector<std::string> config;
    // What the broker's log says when its store could not be saved (empty: nothing expected).
    const char *log_says;
    // door-site is stopped while the broker is down and started once the units met the empty
    // broker; otherwise it stays up and refills the broker as it reconnects.
    bool site_away;
};

void PrintTo(const BrokerLoss &row, std::ostream *os) {
    *os << row.what;
}

class DoorSiteBrokerLoss : public ::testing::TestWithParam<BrokerLoss> {};

TEST_P(DoorSiteBrokerLoss, NoUnitLosesAUserAndTheSiteRefillsTheBroker) {
    const BrokerLoss &row = GetParam();
    Site s;
    ASSERT_TRUE(s.broker.running());
    if (!row.config.empty()) {
        // A store under a regular file: no one, root included, can write it.
        std::ofstream(s.broker.dir() + "/blocked") << "not a directory\n";
        std::vector<std::string> lines;
        for (std::string line : row.config) {
            const size_t at = line.find("@DIR");
            if (at != std::string::npos)
                line.replace(at, 4, s.broker.dir());
            lines.push_back(line);
        }
        s.broker.set_extra(lines);
        s.broker.stop();
        ASSERT_TRUE(s.broker.start());
    }
    ASSERT_TRUE(s.up());
    const std::vector<std::string> ids = {"04A2B3C4", "04000001", "04000002", "04000003",
                                          "04000004"};
    for (const std::string &id : ids)
        ASSERT_EQ(s.site.cli({"user", "add", id, "--name", "User " + id}).status, 0);
    const int total = static_cast<int>(ids.size());
    for (SiteUnit *u : {&s.a, &s.b}) {
        ASSERT_TRUE(u->start_daemon_until_ready()) << u->name();
        ASSERT_TRUE(u->start_agent_in_sync()) << u->agent_log();
        ASSERT_TRUE(u->wait_until([&] { return u->users() == total; })) << u->agent_log();
    }
    RowWatch watch(s.a, s.b);
    EXPECT_TRUE(s.a.opens("04a2b3c4")) << "before: A";
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << "before: B";

    const int synced_a = count_occurrences(s.a.agent_log(), "users in sync");
    const int synced_b = count_occurrences(s.b.agent_log(), "users in sync");
    s.broker.stop();
    if (row.site_away) {
        EXPECT_EQ(s.site.stop(), 0);
    }
    EXPECT_TRUE(s.a.opens("04a2b3c4")) << "broker down: A";
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << "broker down: B";
    ASSERT_TRUE(s.broker.start());
    if (row.log_says[0] != '\0') {
        const std::string broker_log = read_text(s.broker.dir() + "/mosquitto.log");
        EXPECT_NE(broker_log.find(row.log_says), std::string::npos) << broker_log;
    }
    // Back, with no retained message: the units' replays meet an empty broker, or one that
    // door-site is refilling.
    if (row.site_away) {
        // The units' replays find no manifest: they remove nothing and say so.
        for (SiteUnit *u : {&s.a, &s.b})
            ASSERT_TRUE(u->wait_until([&] {
                return u->agent_log().find("user sync incomplete: ") != std::string::npos;
            })) << u->agent_log();
    }
    EXPECT_TRUE(s.a.opens("04a2b3c4")) << "broker back: A";
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << "broker back: B";
    if (row.site_away)
        s.site.start();

    // door-site refills it, and each unit completes a new sync with the whole list.
    ASSERT_TRUE(s.site.wait_log("users reconciled", 2));
    RetainedSet retained;
    ASSERT_TRUE(s.a.wait_until([&] {
        retained = retained_now(s.broker.port());
        return retained.users.size() == ids.size() && retained.has_manifest;
    })) << retained.users.size();
    for (const std::string &id : ids)
        EXPECT_EQ(retained.users.count(id), 1u) << id;
    EXPECT_EQ(retained.manifest.users, ids.size());
    // Every unit syncs again; a replay that met the broker still empty is tried again after
    // 10 s, then 20 s, 40 s: this wait is longer than the others.
    for (auto [u, before] : {std::pair{&s.a, synced_a}, std::pair{&s.b, synced_b}})
        ASSERT_TRUE(u->wait_until(
            [&] { return count_occurrences(u->agent_log(), "users in sync") > before; },
            std::chrono::seconds(150)))
            << u->agent_log();
    EXPECT_TRUE(s.a.opens("04a2b3c4")) << "after: A";
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << "after: B";

    watch.finish();
    EXPECT_GT(watch.reads(), 0);
    EXPECT_EQ(watch.min_a(), total) << s.a.agent_log();
    EXPECT_EQ(watch.min_b(), total) << s.b.agent_log();
    EXPECT_EQ(s.a.users(), total);
    EXPECT_EQ(s.b.users(), total);
}

INSTANTIATE_TEST_SUITE_P(Brokers, DoorSiteBrokerLoss,
                         ::testing::Values(BrokerLoss{"RestartedEmpty", {}, "", false},
                                           BrokerLoss{"RestartedEmptyUnitsFirst", {}, "", true},
                                           BrokerLoss{"StoreCannotBeSaved",
                                                      {"persistence true",
                                                       "persistence_location @DIR/blocked/store/",
                                                       "autosave_interval 1"},
                                                      "Error: Not a directory",
                                                      true}),
                         [](const auto &row) { return std::string(row.param.what); });

TEST(DoorSite, EventsSentWhileTheSiteIsStoppedAreLoggedOnceEach) {
    Site s;
    ASSERT_TRUE(s.up());
    ASSERT_EQ(s.site.cli({"user", "add", "04A2B3C4", "--name", "Ann"}).status, 0);
    for (SiteUnit *u : {&s.a, &s.b}) {
        ASSERT_TRUE(u->start_daemon_until_ready()) << u->name();
        ASSERT_TRUE(u->start_agent_in_sync()) << u->agent_log();
        ASSERT_TRUE(u->wait_until([&] { return u->rows("userinfo", "04A2B3C4") == 1; }));
    }
    MqttClient watcher(s.broker.port(), "watcher");
    ASSERT_TRUE(watcher.subscribe("site/units/+/events"));
    // Each grant of a unit's daemon is one event (a card held in the field longer is granted
    // again): its log tells how many the site must have.
    const auto grants = [](SiteUnit &u) {
        return static_cast<size_t>(count_occurrences(u.log(), "The card uid exist database"));
    };
    // The events of each unit that reached the broker, by sequence number.
    const auto published = [&](SiteUnit &u) {
        std::set<long> seqs;
        for (const MqttMessage &m : watcher.messages()) {
            const size_t at = m.payload.find("\"seq\":");
            if (m.topic == "site/units/" + u.name() + "/events" && at != std::string::npos)
                seqs.insert(std::stol(m.payload.substr(at + 6)));
        }
        return seqs;
    };
    // One presentation each while door-site runs, three while it is stopped: the broker keeps
    // those in door-site's session.
    EXPECT_TRUE(s.a.opens("04a2b3c4"));
    EXPECT_TRUE(s.b.opens("04a2b3c4"));
    ASSERT_TRUE(s.a.wait_until([&] {
        return logged_seqs(s.site, "A").size() == grants(s.a) &&
               logged_seqs(s.site, "B").size() == grants(s.b);
    }));
    EXPECT_EQ(s.site.stop(), 0);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(s.a.opens("04a2b3c4")) << round;
        EXPECT_TRUE(s.b.opens("04a2b3c4")) << round;
    }
    for (SiteUnit *u : {&s.a, &s.b}) {
        ASSERT_GE(grants(*u), 4u) << u->log();
        // Every event reached the broker before door-site comes back.
        ASSERT_TRUE(u->wait_until([&] { return published(*u).size() == grants(*u); }))
            << u->agent_log();
    }

    s.site.start();
    ASSERT_TRUE(s.a.wait_until([&] {
        return logged_seqs(s.site, "A").size() >= grants(s.a) &&
               logged_seqs(s.site, "B").size() >= grants(s.b);
    }));
    for (SiteUnit *u : {&s.a, &s.b}) {
        SCOPED_TRACE(u->name());
        std::vector<long> seqs = logged_seqs(s.site, u->name());
        EXPECT_EQ(seqs.size(), grants(*u));
        EXPECT_EQ(logged_seqs(s.site, u->name(), "granted").size(), grants(*u))
            << "only the grants are events";
        std::sort(seqs.begin(), seqs.end());
        EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a repeat";
        // The same events the unit published, each by its number.
        EXPECT_EQ(std::set<long>(seqs.begin(), seqs.end()), published(*u));
    }
    // The database agrees: one row per unit and number.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(s.site.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT unit, count(*), count(DISTINCT seq) FROM events"
                                 " GROUP BY unit ORDER BY unit",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        rows.push_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))) +
                       " " + std::to_string(sqlite3_column_int(stmt, 1)) + " " +
                       std::to_string(sqlite3_column_int(stmt, 2)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    const std::string na = std::to_string(grants(s.a));
    const std::string nb = std::to_string(grants(s.b));
    EXPECT_EQ(rows, (std::vector<std::string>{"A " + na + " " + na, "B " + nb + " " + nb}));
}

// A unit whose outbox file is lost (a purged package, a replaced disk) numbers its events from 1
// again, under its new outbox's epoch: door-site logs them as the new events they are, beside the
// old ones with the same numbers.
TEST(DoorSite, TheEventsOfAUnitWhoseOutboxWasLostAreLoggedAsNew) {
    Site s;
    ASSERT_TRUE(s.up());
    ASSERT_EQ(s.site.cli({"user", "add", "04A2B3C4", "--name", "Ann"}).status, 0);
    ASSERT_TRUE(s.a.start_daemon_until_ready());
    ASSERT_TRUE(s.a.start_agent_in_sync()) << s.a.agent_log();
    ASSERT_TRUE(s.a.wait_until([&] { return s.a.rows("userinfo", "04A2B3C4") == 1; }));
    const auto grants = [&] {
        return static_cast<size_t>(count_occurrences(s.a.log(), "The card uid exist database"));
    };
    EXPECT_TRUE(s.a.opens("04a2b3c4"));
    ASSERT_TRUE(s.a.wait_until([&] { return logged_seqs(s.site, "A").size() == grants(); }));
    const size_t before = grants();
    ASSERT_GE(before, 1u);
    // Every event was delivered: the outbox is empty, and then it is gone.
    s.a.stop_agent();
    const std::string outbox = s.a.root() + "/var/lib/door-agent/outbox.db3";
    for (const char *suffix : {"", "-wal", "-shm"})
        (void)std::remove((outbox + suffix).c_str());
    ASSERT_TRUE(s.a.start_agent());
    ASSERT_TRUE(
        s.a.wait_until([&] { return count_occurrences(s.a.agent_log(), "connected to") >= 2; }));
    EXPECT_TRUE(s.a.opens("04a2b3c4"));
    ASSERT_GT(grants(), before);
    EXPECT_TRUE(s.a.wait_until([&] { return logged_seqs(s.site, "A").size() == grants(); }))
        << "logged " << logged_seqs(s.site, "A").size() << " of " << grants();
    std::vector<long> seqs = logged_seqs(s.site, "A");
    EXPECT_EQ(seqs.size(), grants());
    // The numbers repeat: 1 is there once for each outbox.
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 1L), 2);
}

// The console's API drives the same site: a user added there opens a unit's door, the card's
// event is in the API's log with the user's name, and an open from the API switches the relay.
TEST(DoorSite, AUserAddedThroughTheConsolesApiOpensTheDoorAndTheApiOpensItToo) {
    Site s({}, {"http_listen=127.0.0.1:0"});
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(s.b.start_daemon_until_ready());
    ASSERT_TRUE(s.b.start_agent_in_sync()) << s.b.agent_log();
    ASSERT_EQ(
        s.site.cli({"operator", "add", "alice", "--role", "admin"}, "alice's password\n").status,
        0);
    const std::string base = http_base_from_log(s.site.log());
    ASSERT_FALSE(base.empty()) << s.site.log();
    const HttpClient alice = http_login(base, "alice", "alice's password");
    const HttpReply added =
        alice.call("POST", "/api/users", R"({"id":"04A2B3C4","name":"Front desk"})");
    ASSERT_EQ(added.status, 201) << added.body;
    ASSERT_TRUE(s.b.wait_until([&] { return s.b.rows("userinfo", "04A2B3C4") == 1; }))
        << s.b.agent_log();
    EXPECT_TRUE(s.b.opens("04a2b3c4")) << s.b.log();
    ASSERT_TRUE(s.b.wait_until([&] {
        return alice.call("GET", "/api/events?unit=B&kind=granted")
                   .body.find(R"("kind":"granted","id":"04A2B3C4","name":"Front desk")") !=
               std::string::npos;
    })) << s.b.agent_log();
    ASSERT_TRUE(s.b.wait_until([&] {
        return alice.call("GET", "/api/units").body.find(R"({"unit":"B","online":true)") !=
               std::string::npos;
    }));

    const uint64_t since = s.b.board_time_us();
    const HttpReply open = alice.call("POST", "/api/units/B/open");
    EXPECT_EQ(open.status, 202) << open.body;
    EXPECT_TRUE(s.b.wait_until([&] {
        for (const SimUnit::Change &c : s.b.changes("door_relay", since))
            if (c.value == 1)
                return true;
        return false;
    })) << s.b.log();
    EXPECT_NE(
        alice.call("GET", "/api/audit").body.find(R"("who":"operator:alice","what":"open B")"),
        std::string::npos);
}

} // namespace

namespace {

// A unit with a door contact: a door forced open and closed again at the unit reaches the site's
// access log through the unit's agent, and the unit's door state follows in `door-site units` and
// in the console's API (its `door`).
TEST(DoorSite, AForcedDoorReachesTheSitesLogAndTheUnitsDoorState) {
    Site s({}, {"http_listen=127.0.0.1:0"});
    ASSERT_TRUE(s.up());
    ASSERT_EQ(
        s.site.cli({"operator", "add", "victor", "--role", "viewer"}, "victor's password\n").status,
        0);
    const HttpClient victor =
        http_login(http_base_from_log(s.site.log()), "victor", "victor's password");
    const auto api_door = [&](const std::string &state) {
        return victor.call("GET", "/api/units")
                   .body.find(R"({"unit":"A","online":true,"door":")" + state + "\"") !=
               std::string::npos;
    };
    s.a.param("14106", "P10");
    ASSERT_TRUE(s.a.start_daemon_until_ready());
    ASSERT_TRUE(s.a.start_agent_in_sync()) << s.a.agent_log();
    const auto door_state = [&](const std::string &state) {
        for (const std::string &line : lines_of(s.site.cli_out({"units"})))
            if (line.rfind("A  online", 0) == 0 &&
                line.find("  door_state=" + state + "  ") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(s.a.wait_until([&] { return door_state("locked"); }))
        << s.site.cli_out({"units"}) << s.a.agent_log();

    std::string out;
    ASSERT_EQ(boardctl(s.a, "door open", out), 0) << out;
    ASSERT_TRUE(s.a.wait_until([&] { return logged_seqs(s.site, "A", "forced").size() == 1; }))
        << s.a.log() << s.a.agent_log();
    ASSERT_TRUE(s.a.wait_until([&] { return door_state("forced"); })) << s.site.cli_out({"units"});
    EXPECT_TRUE(api_door("forced")) << victor.call("GET", "/api/units").body;
    EXPECT_NE(victor.call("GET", "/api/events?unit=A&kind=forced").body.find(R"("kind":"forced")"),
              std::string::npos);
    ASSERT_EQ(boardctl(s.a, "door close", out), 0) << out;
    ASSERT_TRUE(s.a.wait_until([&] { return logged_seqs(s.site, "A", "closed").size() == 1; }))
        << s.a.log() << s.a.agent_log();
    ASSERT_TRUE(s.a.wait_until([&] { return door_state("locked"); })) << s.site.cli_out({"units"});
    EXPECT_TRUE(api_door("locked")) << victor.call("GET", "/api/units").body;
    // In the log's order: forced, then closed.
    EXPECT_LT(logged_seqs(s.site, "A", "forced").front(),
              logged_seqs(s.site, "A", "closed").front());
}

} // namespace
