// Site benchmark: one Mosquitto broker on a free loopback port of this machine and N `door-agent`
// processes (the linux build: every unit path used as it is), each with its own settings file,
// user database, outbox and event socket in a temporary directory. No board and no daemon run:
// the bench plays each unit's daemon by sending SiteEventMsg datagrams to the agent's event
// socket, as doord does (an event the socket does not take stays queued and is sent again).
//
//   bench_site [--users N] [--units N] [--outage-s S] [--changes N] [--only NAME] [--quick]
//              [--out FILE]
//
// Measurements (NAME for --only):
//   sync     a fresh unit's full sync of the site's retained users: agent start until its log says
//            "users in sync with the site", and until its table holds every row; then the same
//            unit started again (the broker kept its session: it resumes, no replay), and started
//            once more with resync_hours=0 (no session: a replay of users already in its table)
//   memory   the agent's peak and resident memory after that sync (/proc/PID/status)
//   change   a user change published at the broker until the row is in the tables of every unit
//            (the SQLite files polled read-only): p50, p99 and max over all units and changes
//   outage   events of every unit across a broker outage (the broker stopped, events still sent,
//            one agent restarted meanwhile, the broker started again), counted by (unit, seq) at
//            a subscriber with a persistent session: delivered, lost, duplicates
//   storm    twice on the same site, first with the agents' kept sessions (the default), then
//            with resync_hours=0 (no session, every retained user replayed at every connection):
//            every unit at rest, a quarter of them stopped and user changes made while they are
//            away, the (persistent) broker restarted, more changes published as soon as it is
//            back, the stopped units started again. Times until every unit is connected again,
//            every table holds every change (with full replays read once the unit is in sync)
//            and (full replay) every unit is in sync; the
//            publications and bytes the broker sent ($SYS), its CPU and memory; the delays of the
//            events every unit's daemon makes once its agent is back (with full replays: while
//            it replays). Extrapolated to 1000 units x 10^5 users: the kept sessions linearly in
//            units x changes queued, plus the daily replays averaged over the day; the full
//            replay linearly in units x users.
// change, outage and storm share one site of N units on one persistent broker, set up once. A
// unit is at rest when its latest connection resumed its session or its replay ended.
#include "agent/site_users.h"
#include "app/site_events.h"
#include "tests/support/processes.h"
#include "bench/support/bench_root.h"
#include "bench/support/site_bench.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace site_bench;

constexpr const char *RESUMED_LINE = ", session resumed";
constexpr const char *DISCONNECTED_LINE = "door-agent: disconnected from the broker";
constexpr uint32_t USER_ID_BASE = 0x10000000; // user k has card ID text %08X of BASE + k
constexpr int EVENTS_PER_UNIT_PER_S = 5;      // a busy door
constexpr auto SYNC_LIMIT = std::chrono::seconds(900);
constexpr auto CHANGE_LIMIT = std::chrono::seconds(10);
constexpr auto DELIVERY_LIMIT = std::chrono::seconds(180);
constexpr double UNITS_EXTRAPOLATED = 1000;
constexpr double USERS_EXTRAPOLATED = 100000;

struct Options {
    size_t users = 100000;
    size_t units = 20;
    int outage_s = 30;
    size_t changes = 50;
    std::string only;
    std::string out;
};

// ---- The bench's own MQTT client (MQTT 3.1.1, its network loop on a thread) -------------------

// One event as the subscriber received it.
struct EventSeen {
    std::string unit;
    uint64_t seq;
    std::string id;
    Clock::time_point at; // when it arrived
};

struct BenchClient {
    mosquitto *mqtt = nullptr;
    std::vector<std::string> topics; // subscribed at every connection
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    uint64_t subscribed = 0;
    uint64_t acked = 0;
    std::map<std::string, std::string> latest; // last payload per topic, events aside
    std::vector<EventSeen> events;
};

void client_on_connect(mosquitto *m, void *self, int rc) {
    auto *c = static_cast<BenchClient *>(self);
    if (rc == 0)
        for (const std::string &topic : c->topics)
            (void)mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->connected = rc == 0;
    c->changed.notify_all();
}

void client_on_disconnect(mosquitto *, void *self, int) {
    auto *c = static_cast<BenchClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->connected = false;
}

void client_on_subscribe(mosquitto *, void *self, int, int, const int *) {
    auto *c = static_cast<BenchClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->subscribed;
    c->changed.notify_all();
}

void client_on_publish(mosquitto *, void *self, int) {
    auto *c = static_cast<BenchClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->acked;
    c->changed.notify_all();
}

// The text after `"key":` in a flat JSON object, up to the next ',', '}' or '"'.
std::string json_member(const std::string &json, const char *key) {
    const std::string marker = std::string("\"") + key + "\":";
    size_t at = json.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    if (at < json.size() && json[at] == '"')
        ++at;
    const size_t end = json.find_first_of(",}\"", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void client_on_message(mosquitto *, void *self, const mosquitto_message *m) {
    auto *c = static_cast<BenchClient *>(self);
    const std::string topic = m->topic;
    const std::string payload(static_cast<const char *>(m->payload),
                              m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/events") == 0)
        c->events.push_back({json_member(payload, "unit"),
                             std::strtoull(json_member(payload, "seq").c_str(), nullptr, 10),
                             json_member(payload, "id"), Clock::now()});
    else
        c->latest[topic] = payload;
    c->changed.notify_all();
}

// Connects (and keeps reconnecting every second); `clean` false keeps the session, with its
// subscriptions and queued messages, at the broker while the client is away. Result: whether the
// connection and every subscription were acknowledged.
bool client_open(BenchClient *c, int port, const std::string &id, bool clean,
                 const std::vector<std::string> &topics) {
    c->topics = topics;
    c->mqtt = mosquitto_new(id.c_str(), clean, c);
    if (!c->mqtt)
        return false;
    (void)mosquitto_int_option(c->mqtt, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    (void)mosquitto_max_inflight_messages_set(c->mqtt, 0);
    (void)mosquitto_reconnect_delay_set(c->mqtt, 1, 1, false);
    mosquitto_connect_callback_set(c->mqtt, client_on_connect);
    mosquitto_disconnect_callback_set(c->mqtt, client_on_disconnect);
    mosquitto_subscribe_callback_set(c->mqtt, client_on_subscribe);
    mosquitto_publish_callback_set(c->mqtt, client_on_publish);
    mosquitto_message_callback_set(c->mqtt, client_on_message);
    if (mosquitto_connect(c->mqtt, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(c->mqtt) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(c->mutex);
    return c->changed.wait_for(lock, std::chrono::seconds(30),
                               [&] { return c->connected && c->subscribed >= c->topics.size(); });
}

void client_close(BenchClient *c) {
    if (!c->mqtt)
        return;
    (void)mosquitto_disconnect(c->mqtt);
    (void)mosquitto_loop_stop(c->mqtt, true);
    mosquitto_destroy(c->mqtt);
    c->mqtt = nullptr;
}

// Publishes every (topic, payload) with QoS 1 and waits for all the broker's acknowledgements.
// At most PUBLISH_WINDOW are unacknowledged at a time: the client library looks its unacknowledged
// messages up one by one, so a window of 10^5 would cost it more than the broker.
bool client_publish_all(BenchClient *c, const std::vector<std::pair<std::string, std::string>> &all,
                        bool retain, std::chrono::seconds limit) {
    constexpr uint64_t PUBLISH_WINDOW = 500;
    const auto deadline = Clock::now() + limit;
    uint64_t base = 0;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        base = c->acked;
    }
    uint64_t sent = 0;
    for (const auto &[topic, payload] : all) {
        {
            std::unique_lock<std::mutex> lock(c->mutex);
            if (!c->changed.wait_until(lock, deadline,
                                       [&] { return sent - (c->acked - base) < PUBLISH_WINDOW; }))
                return false;
        }
        if (mosquitto_publish(c->mqtt, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
            return false;
        ++sent;
    }
    std::unique_lock<std::mutex> lock(c->mutex);
    return c->changed.wait_until(lock, deadline, [&] { return c->acked - base >= all.size(); });
}

// ---- The site's users --------------------------------------------------------------------------

std::string user_id(size_t k) {
    return format("%08X", USER_ID_BASE + static_cast<uint32_t>(k));
}

std::string user_topic(size_t k) {
    return std::string(PREFIX) + "/users/" + user_id(k);
}

// Every tenth user holds a secured card.
std::string user_payload(size_t k, const std::string &name) {
    return "{\"name\":\"" + name + "\"" + (k % 10 == 0 ? ",\"secured\":true}" : "}");
}

// The site's list as its service keeps it (ID -> payload), and the generation of its manifest:
// an agent removes users only after a replay that matches the manifest, so the bench publishes
// the manifest after every change, as the site's service does.
std::map<std::string, std::string> g_site_users;
uint64_t g_site_generation = 0;

// Notes user k's new payload ("" removes it) in the site's list.
void site_list_set(size_t k, const std::string &payload) {
    if (payload.empty())
        g_site_users.erase(user_id(k));
    else
        g_site_users[user_id(k)] = payload;
}

// The manifest message of the site's list now (a new generation).
std::pair<std::string, std::string> site_manifest_message() {
    return {std::string(PREFIX) + "/manifest",
            site_manifest_payload(site_manifest_of(g_site_users, ++g_site_generation))};
}

// Publishes the site's `users` retained users, and its manifest. Result: seconds taken, or -1.
// *bytes: topic and payload bytes of all of them.
double seed_users(int port, size_t users, uint64_t *bytes) {
    std::vector<std::pair<std::string, std::string>> all;
    all.reserve(users + 1);
    *bytes = 0;
    g_site_users.clear();
    for (size_t k = 0; k < users; ++k) {
        all.emplace_back(user_topic(k), user_payload(k, "user " + std::to_string(k)));
        site_list_set(k, all.back().second);
        *bytes += all.back().first.size() + all.back().second.size();
    }
    all.push_back(site_manifest_message());
    BenchClient c;
    const auto start = Clock::now();
    const bool ok = client_open(&c, port, "bench-site-admin", true, {}) &&
                    client_publish_all(&c, all, true, std::chrono::seconds(600));
    const double taken = seconds_since(start);
    client_close(&c);
    return ok ? taken : -1;
}

// ---- The agents --------------------------------------------------------------------------------

// Whether the agent's latest connection is at rest: it resumed the unit's session (no replay), or
// its replay ended with a sync line; not while it is away from the broker.
bool agent_settled(const AgentProc &a) {
    std::ifstream in(a.log);
    std::string line;
    bool settled = false;
    while (std::getline(in, line)) {
        if (line.find(CONNECTED_LINE) != std::string::npos)
            settled = line.find(RESUMED_LINE) != std::string::npos;
        else if (line.find(SYNC_LINE) != std::string::npos)
            settled = true;
        else if (line.find(DISCONNECTED_LINE) != std::string::npos)
            settled = false;
    }
    return settled;
}

// Rows of the unit's user table, read-only; -1 while the file or table is not there.
long long table_rows(const std::string &path) {
    sqlite3 *db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 100);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM userinfo", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            rows = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

// Waits until each agent logged more than `before[i]` syncs. Result: seconds from `start` at which
// each did (-1 for those that did not within the limit). With `connected_at`, also the seconds at
// which each logged more than `connects_before[i]` connections.
std::vector<double> wait_syncs(const std::vector<AgentProc> &agents,
                               const std::vector<size_t> &before, Clock::time_point start,
                               std::chrono::seconds limit,
                               const std::vector<size_t> *connects_before = nullptr,
                               std::vector<double> *connected_at = nullptr) {
    std::vector<double> at(agents.size(), -1);
    if (connected_at)
        connected_at->assign(agents.size(), -1);
    size_t left = agents.size();
    while (left > 0 && Clock::now() - start < limit) {
        for (size_t i = 0; i < agents.size(); ++i) {
            if (connected_at && (*connected_at)[i] < 0 &&
                log_count(agents[i], CONNECTED_LINE) > (*connects_before)[i])
                (*connected_at)[i] = seconds_since(start);
            if (at[i] < 0 && log_count(agents[i], SYNC_LINE) > before[i]) {
                at[i] = seconds_since(start);
                --left;
            }
        }
        sleep_ms(5);
    }
    return at;
}

// ---- The daemon's side of the event socket ------------------------------------------------------

// One unit's daemon as the agent sees it: events sent without waiting; what the socket refuses
// (no agent, its queue full) stays queued, oldest first, and is tried again.
struct UnitDaemon {
    int fd = -1;
    sockaddr_un address{};
    std::deque<SiteEventMsg> queued;
    std::vector<Clock::time_point> made_at; // per event number
    uint64_t made = 0;
    size_t queued_max = 0;
};

void daemon_open(UnitDaemon *d, const std::string &socket_path) {
    d->fd = event_socket_open();
    d->address = unix_socket_address(socket_path);
}

// The card ID of a unit's n-th event: unit and number in 14 hexadecimal digits (the text of a
// 7-byte UID: the agent refuses an event whose ID is no card ID), unique on the site.
std::string event_id(size_t unit, uint64_t n) {
    return format("%04zX%010llX", unit, static_cast<unsigned long long>(n));
}

void daemon_emit(UnitDaemon *d, size_t unit) {
    d->queued.push_back(event_make(SITE_EVENT_GRANTED, event_id(unit, d->made)));
    ++d->made;
    d->made_at.push_back(Clock::now());
    d->queued_max = std::max(d->queued_max, d->queued.size());
}

void daemon_flush(UnitDaemon *d) {
    while (!d->queued.empty()) {
        if (!event_send(d->fd, d->address, d->queued.front()))
            return;
        d->queued.pop_front();
    }
}

// ---- 1 and 4: a fresh unit's sync, and its memory
// ------------------------------------------------

void measure_sync(const Options &o, bool show_sync, bool show_memory) {
    std::printf("\n[sync] a fresh unit, %zu retained users\n", o.users);
    BenchRoot root("bench_site_sync");
    Broker broker{root.path(), false};
    if (!root.ok() || !broker_start(&broker)) {
        row("sync", "FAILED: the broker did not start");
        return;
    }
    uint64_t bytes = 0;
    const double seeded = seed_users(broker.port, o.users, &bytes);
    if (seeded < 0) {
        row("sync", "FAILED: seeding the users");
        return;
    }
    std::printf("  %zu retained users published in %.2f s (%.1f MB of topic and payload)\n",
                o.users, seeded, static_cast<double>(bytes) / 1e6);

    AgentProc agent;
    agent_prepare(&agent, root.path(), "u000", broker.port);
    const auto start = Clock::now();
    agent_spawn(&agent);
    double log_s = -1, rows_s = -1;
    auto last_rows_poll = Clock::now() - std::chrono::seconds(1);
    while ((log_s < 0 || rows_s < 0) && Clock::now() - start < SYNC_LIMIT) {
        if (log_s < 0 && log_count(agent, SYNC_LINE) > 0)
            log_s = seconds_since(start);
        if (rows_s < 0 && Clock::now() - last_rows_poll >= std::chrono::milliseconds(20)) {
            last_rows_poll = Clock::now();
            if (table_rows(agent.user_db) == static_cast<long long>(o.users))
                rows_s = seconds_since(start);
        }
        sleep_ms(2);
    }
    sleep_ms(500); // the loop settles; what it holds now is what it keeps
    const long long hwm_kb = proc_value(agent.pid, "status", "VmHWM:");
    const long long rss_kb = proc_value(agent.pid, "status", "VmRSS:");
    struct stat st {};
    const long long db_kb = ::stat(agent.user_db.c_str(), &st) == 0 ? st.st_size / 1024 : -1;
    const long long rows = table_rows(agent.user_db);

    // The same unit started again: the broker kept its session, so it resumes without a replay.
    agent_stop(&agent);
    const size_t connects = log_count(agent, CONNECTED_LINE);
    auto restart = Clock::now();
    agent_spawn(&agent);
    double resumed_s = -1;
    for (; Clock::now() - restart < SYNC_LIMIT; sleep_ms(2))
        if (log_count(agent, CONNECTED_LINE) > connects && agent_settled(agent)) {
            resumed_s = seconds_since(restart);
            break;
        }
    const bool resumed = log_count(agent, RESUMED_LINE) > 0;
    // And again with `resync_hours=0` (no session): every user is in its table already, the
    // replay only reads.
    agent_stop(&agent);
    agent_prepare(&agent, root.path(), "u000", broker.port, 0);
    const size_t before = log_count(agent, SYNC_LINE);
    restart = Clock::now();
    agent_spawn(&agent);
    const std::vector<double> again = wait_syncs(
        {agent}, {before}, restart, std::chrono::duration_cast<std::chrono::seconds>(SYNC_LIMIT));
    agent_stop(&agent);
    broker_stop(&broker);

    const std::string users = format("%zu users", o.users);
    if (show_sync) {
        row("1. fresh unit, full sync of " + users + ": start to \"" + SYNC_LINE + "\"",
            log_s < 0 ? "not within the limit" : format("%.2f s", log_s), "< 10 s",
            log_s >= 0 && log_s < 10 ? "yes" : "NO");
        row("1. fresh unit, full sync of " + users + ": start to every row in the table",
            rows_s < 0 ? format("not within the limit (%lld rows)", rows)
                       : format("%.2f s", rows_s),
            "< 10 s", rows_s >= 0 && rows_s < 10 ? "yes" : "NO");
        row("1. the same unit restarted, its session kept: start to connected",
            resumed_s < 0 ? "not within the limit"
                          : format("%.3f s (%s)", resumed_s,
                                   resumed ? "session resumed, no replay" : "replayed"));
        row("1. the same unit restarted with resync_hours=0, every user already in its table: "
            "start to sync",
            again[0] < 0 ? "not within the limit" : format("%.2f s", again[0]));
    }
    if (show_memory) {
        row("4. agent memory after the sync of " + users + " (VmHWM / VmRSS)",
            format("%.1f MiB / %.1f MiB (user database file %.1f MiB)",
                   static_cast<double>(hwm_kb) / 1024, static_cast<double>(rss_kb) / 1024,
                   static_cast<double>(db_kb) / 1024));
    }
}

// ---- The shared site for 2, 3 and 5 -------------------------------------------------------------

struct Site {
    BenchRoot root{"bench_site"};
    Broker broker;
    std::vector<AgentProc> agents;
    uint64_t user_bytes = 0; // topic + payload bytes of all retained users
    bool ok = false;
};

void site_setup(Site *s, const Options &o) {
    std::printf("\n[site] %zu units, %zu retained users, one persistent broker\n", o.units,
                o.users);
    s->broker.dir = s->root.path();
    s->broker.persistent = true;
    if (!s->root.ok() || !broker_start(&s->broker)) {
        row("site", "FAILED: the broker did not start");
        return;
    }
    const double seeded = seed_users(s->broker.port, o.users, &s->user_bytes);
    if (seeded < 0) {
        row("site", "FAILED: seeding the users");
        return;
    }
    std::printf("  %zu retained users published in %.2f s\n", o.users, seeded);
    s->agents.resize(o.units);
    const auto start = Clock::now();
    for (size_t i = 0; i < o.units; ++i) {
        agent_prepare(&s->agents[i], s->root.path(), format("u%03zu", i), s->broker.port);
        agent_spawn(&s->agents[i]);
    }
    const std::vector<double> at =
        wait_syncs(s->agents, std::vector<size_t>(o.units, 0), start,
                   std::chrono::duration_cast<std::chrono::seconds>(SYNC_LIMIT));
    const double last = *std::max_element(at.begin(), at.end());
    const bool all = std::find(at.begin(), at.end(), -1.0) == at.end();
    row(format("site set-up: %zu fresh units started at once, each syncing %zu users", o.units,
               o.users),
        all ? format("all in sync after %.1f s (first %.1f s)", last,
                     *std::min_element(at.begin(), at.end()))
            : "NOT all in sync within the limit");
    s->ok = all;
}

// Waits until every agent's latest connection is at rest (resumed, or its replay done), so that a
// measurement starts from a site at rest. Result: whether all were within the limit.
bool site_settle(Site *s) {
    for (auto deadline = Clock::now() + SYNC_LIMIT; Clock::now() < deadline; sleep_ms(20)) {
        bool settled = true;
        for (const AgentProc &a : s->agents)
            settled = settled && agent_settled(a);
        if (settled)
            return true;
    }
    return false;
}

void site_teardown(Site *s) {
    for (AgentProc &a : s->agents)
        agent_stop(&a);
    broker_stop(&s->broker);
}

// ---- 2: a user change reaching every unit's table --------------------------------------------

void measure_change(Site *s, const Options &o) {
    std::printf("\n[change] %zu user changes, each until it is in all %zu tables\n", o.changes,
                o.units);
    Tables tables;
    if (!tables_open(&tables, s->agents)) {
        row("2. user change", "FAILED: cannot read a unit's table");
        tables_close(&tables);
        return;
    }
    BenchClient admin;
    if (!client_open(&admin, s->broker.port, "bench-site-admin", true, {})) {
        row("2. user change", "FAILED: cannot connect");
        tables_close(&tables);
        return;
    }
    std::vector<double> latencies_ms;
    size_t missed = 0;
    for (size_t j = 0; j < o.changes; ++j) {
        const size_t k = (j * 7919 + 13) % o.users;
        const std::string name = format("changed %zu", j);
        const std::string id = user_id(k);
        std::vector<double> at(o.units, -1);
        const auto start = Clock::now();
        (void)mosquitto_publish(admin.mqtt, nullptr, user_topic(k).c_str(),
                                static_cast<int>(user_payload(k, name).size()),
                                user_payload(k, name).data(), 1, true);
        site_list_set(k, user_payload(k, name));
        const auto manifest = site_manifest_message();
        (void)mosquitto_publish(admin.mqtt, nullptr, manifest.first.c_str(),
                                static_cast<int>(manifest.second.size()), manifest.second.data(), 1,
                                true);
        size_t left = o.units;
        while (left > 0 && Clock::now() - start < CHANGE_LIMIT) {
            for (size_t i = 0; i < o.units; ++i) {
                if (at[i] >= 0)
                    continue;
                std::string held;
                if (table_lookup(&tables, i, id, &held) == 1 && held == name) {
                    at[i] = seconds_since(start) * 1000;
                    --left;
                }
            }
            if (left > 0)
                sleep_ms(1);
        }
        for (double ms : at) {
            if (ms < 0)
                ++missed;
            else
                latencies_ms.push_back(ms);
        }
    }
    client_close(&admin);
    tables_close(&tables);
    const double p99 = percentile(latencies_ms, 0.99);
    row(format("2. user change to all %zu tables (%zu changes, %zu samples)", o.units, o.changes,
               latencies_ms.size() + missed),
        format("p50 %.1f ms, p99 %.1f ms, max %.1f ms%s", percentile(latencies_ms, 0.5), p99,
               percentile(latencies_ms, 1.0),
               missed ? format(", %zu not within 10 s", missed).c_str() : ""),
        "p99 < 1 s", missed == 0 && p99 >= 0 && p99 < 1000 ? "yes" : "NO");
}

// ---- 3: events across a broker outage -----------------------------------------------------------

// Sends each unit's events at EVENTS_PER_UNIT_PER_S for `seconds`, flushing the queues as doord
// does every loop pass; `midway` runs once halfway.
void send_events(std::vector<UnitDaemon> *daemons, Clock::time_point epoch, double seconds,
                 const std::function<void()> &midway,
                 const std::function<void()> &each_pass = nullptr) {
    const auto start = Clock::now();
    bool midway_done = !midway;
    while (seconds_since(start) < seconds) {
        const double t = seconds_since(epoch);
        for (size_t i = 0; i < daemons->size(); ++i) {
            UnitDaemon &d = (*daemons)[i];
            while (static_cast<double>(d.made) < t * EVENTS_PER_UNIT_PER_S)
                daemon_emit(&d, i);
            daemon_flush(&d);
        }
        if (!midway_done && seconds_since(start) >= seconds / 2) {
            midway();
            midway_done = true;
        }
        if (each_pass)
            each_pass();
        sleep_ms(10);
    }
}

void measure_outage(Site *s, const Options &o) {
    std::printf("\n[outage] events of %zu units, %d s broker outage, unit u000 restarted in it;"
                " the bench plays each unit's daemon (SiteEventMsg datagrams to the agent's event"
                " socket, as doord sends them)\n",
                o.units, o.outage_s);
    BenchClient observer;
    const std::string events_topic = std::string(PREFIX) + "/units/+/events";
    if (!client_open(&observer, s->broker.port, "bench-site-observer", false, {events_topic})) {
        row("3. events across an outage", "FAILED: the subscriber cannot connect");
        return;
    }
    std::vector<UnitDaemon> daemons(o.units);
    for (size_t i = 0; i < o.units; ++i)
        daemon_open(&daemons[i], s->agents[i].event_socket);
    const std::vector<size_t> connects_before = [&] {
        std::vector<size_t> v;
        for (const AgentProc &a : s->agents)
            v.push_back(log_count(a, CONNECTED_LINE));
        return v;
    }();

    const auto epoch = Clock::now();
    send_events(&daemons, epoch, 2, nullptr);
    broker_stop(&s->broker);
    const auto stopped = Clock::now();
    send_events(&daemons, epoch, o.outage_s, [&] {
        agent_stop(&s->agents[0]);
        agent_spawn(&s->agents[0]);
    });
    if (!broker_start(&s->broker)) {
        row("3. events across an outage", "FAILED: the broker did not start again");
        client_close(&observer);
        return;
    }
    const auto restarted = Clock::now();
    const double outage = std::chrono::duration<double>(restarted - stopped).count();
    // When each agent is connected again (its log), seconds after the broker is back.
    std::vector<double> connected_at(o.units, -1);
    auto note_connects = [&] {
        for (size_t i = 0; i < o.units; ++i)
            if (connected_at[i] < 0 && log_count(s->agents[i], CONNECTED_LINE) > connects_before[i])
                connected_at[i] = seconds_since(restarted);
    };
    send_events(&daemons, epoch, 2, nullptr, note_connects);
    // The last events still queued on the daemon's side go out as the loop would send them.
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        bool left = false;
        for (UnitDaemon &d : daemons) {
            daemon_flush(&d);
            left = left || !d.queued.empty();
        }
        if (!left)
            break;
        sleep_ms(10);
    }
    uint64_t sent = 0;
    size_t queued_max = 0;
    for (UnitDaemon &d : daemons) {
        sent += d.made - d.queued.size();
        queued_max = std::max(queued_max, d.queued_max);
    }
    // Wait until every event sent arrived (by its card ID) or the limit passed.
    std::set<std::string> ids;
    std::map<std::pair<std::string, uint64_t>, size_t> by_seq;
    double all_at = -1;
    for (size_t seen = 0; Clock::now() - restarted < DELIVERY_LIMIT;) {
        {
            std::lock_guard<std::mutex> lock(observer.mutex);
            for (; seen < observer.events.size(); ++seen) {
                const EventSeen &e = observer.events[seen];
                ids.insert(e.id);
                ++by_seq[{e.unit, e.seq}];
            }
        }
        note_connects();
        if (ids.size() >= sent) {
            all_at = seconds_since(restarted);
            break;
        }
        sleep_ms(10);
    }
    sleep_ms(1000); // late repeats still count as duplicates
    size_t received = 0;
    std::map<std::string, double> last_delivery; // per unit, seconds after the broker is back
    // Each event's first arrival after it was made: the largest for events made while the broker
    // was away, and for events made once their agent was connected again.
    double worst_held_s = -1;
    std::vector<double> live_delays_s;
    std::set<std::string> firsts;
    {
        std::lock_guard<std::mutex> lock(observer.mutex);
        received = observer.events.size();
        ids.clear();
        by_seq.clear();
        for (const EventSeen &e : observer.events) {
            ids.insert(e.id);
            ++by_seq[{e.unit, e.seq}];
            const double at = std::chrono::duration<double>(e.at - restarted).count();
            if (at > 0)
                last_delivery[e.unit] = std::max(last_delivery[e.unit], at);
            if (e.id.size() != 12 || !firsts.insert(e.id).second)
                continue; // a repeat: its first arrival counted
            const size_t unit = std::strtoul(e.id.substr(0, 4).c_str(), nullptr, 16);
            const uint64_t n = std::strtoull(e.id.substr(4).c_str(), nullptr, 16);
            if (unit >= daemons.size() || n >= daemons[unit].made_at.size())
                continue;
            const Clock::time_point made = daemons[unit].made_at[n];
            const double delay = std::chrono::duration<double>(e.at - made).count();
            if (made < restarted)
                worst_held_s = std::max(worst_held_s, delay);
            else if (connected_at[unit] >= 0 &&
                     std::chrono::duration<double>(made - restarted).count() > connected_at[unit])
                live_delays_s.push_back(delay);
        }
    }
    client_close(&observer);
    for (UnitDaemon &d : daemons)
        ::close(d.fd);
    // Every event the bench made has an ID; lost: those never seen.
    size_t lost = 0;
    for (size_t i = 0; i < daemons.size(); ++i)
        for (uint64_t n = 0; n < daemons[i].made; ++n)
            if (!ids.count(event_id(i, n)))
                ++lost;
    const size_t duplicates = received - by_seq.size();
    note_connects();
    const size_t reconnected = static_cast<size_t>(
        std::count_if(connected_at.begin(), connected_at.end(), [](double t) { return t >= 0; }));
    double backlog_first = -1, backlog_last = -1;
    for (const auto &[unit, at] : last_delivery) {
        backlog_first = backlog_first < 0 ? at : std::min(backlog_first, at);
        backlog_last = std::max(backlog_last, at);
    }
    row(format("3. events of %zu units across a %.1f s broker outage (u000 restarted in it), "
               "counted by (unit, seq) at a subscriber",
               o.units, outage),
        format("%llu sent, %zu delivered (%zu distinct (unit, seq)), %zu lost, %zu duplicates; "
               "all in %.1f s after the broker came back",
               static_cast<unsigned long long>(sent), received, by_seq.size(), lost, duplicates,
               all_at),
        "0 lost", lost == 0 && by_seq.size() == sent ? "yes" : "NO");
    note(format("outage: %zu of %zu agents connected again, %.1f s to %.1f s after the broker "
                "was back (u000 %.1f s; the agents' back-off doubles from 1 s, spread by half "
                "either way); each unit's last "
                "event arrived %.1f s to %.1f s after it; events made while the broker was away "
                "arrived at most %.1f s after they were made; events made once their agent was "
                "connected again (%zu) took p50 %.2f s, max %.2f s; most events queued on one "
                "daemon's side (agent down or socket full): %zu",
                reconnected, o.units, *std::min_element(connected_at.begin(), connected_at.end()),
                *std::max_element(connected_at.begin(), connected_at.end()), connected_at[0],
                backlog_first, backlog_last, worst_held_s, live_delays_s.size(),
                percentile(live_delays_s, 0.5), percentile(live_delays_s, 1.0), queued_max));
}

// ---- 5: a reconnect storm -----------------------------------------------------------------------

constexpr size_t STORM_CHANGES = 10;     // user changes before the broker's stop, and after it
constexpr double STORM_EVENTS_MIN_S = 5; // events are made for at least this long after it

// What one storm measured, for the extrapolation. Times in seconds after the broker's stop.
struct StormResult {
    bool ok = false;
    double first_connect_s = -1;
    double last_sync_s = -1; // full replay: the last unit in sync
    long long pub_sent = -1; // the broker's $SYS counts since its return
    long long bytes_sent = -1;
    size_t events_to_bench = 0; // of those publications, events sent to the bench's subscriber
    double broker_cpu_s = -1;   // from its return (its saved state loaded) to the end
    long long rss_up_kb = -1;   // with its saved state loaded, before any unit is back
    long long hwm_kb = -1;
};

// A user change as a unit's table should hold it.
struct UserChange {
    size_t k;
    std::string name;
};

// Whether unit i's table holds every change.
bool table_holds(Tables *t, size_t i, const std::vector<UserChange> &changes) {
    for (const UserChange &c : changes) {
        std::string name;
        if (table_lookup(t, i, user_id(c.k), &name) != 1 || name != c.name)
            return false;
    }
    return true;
}

bool publish_changes(int port, const std::vector<UserChange> &changes) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const UserChange &c : changes) {
        all.emplace_back(user_topic(c.k), user_payload(c.k, c.name));
        site_list_set(c.k, all.back().second);
    }
    all.push_back(site_manifest_message());
    BenchClient admin;
    const bool ok = client_open(&admin, port, "bench-site-admin", true, {}) &&
                    client_publish_all(&admin, all, true, std::chrono::seconds(60));
    client_close(&admin);
    return ok;
}

// Every unit at rest, then a quarter of them stopped and STORM_CHANGES user changes made while
// they are away; the (persistent) broker restarted, STORM_CHANGES more changes published as soon
// as it is back, and the units that were away started again. Measured: when each unit is
// connected again, when each table holds all the changes, with a full replay when each unit is in
// sync, what the broker sent and used; and the delays of the events every unit's daemon makes
// (EVENTS_PER_UNIT_PER_S) once its agent is connected again: with a full replay, those made while
// the agent replays. `replay`: the agents have `resync_hours=0`. `round` keeps the event IDs and
// the user changes of two storms apart.
StormResult measure_storm(Site *s, const Options &o, bool replay, int round) {
    StormResult r;
    const char *mode = replay ? "full replay (resync_hours=0)" : "kept sessions (the default)";
    const std::string label = format("5%s. storm, %s", replay ? "b" : "a", mode);
    const size_t away = std::max<size_t>(1, o.units / 4);
    std::printf("\n[storm] %s: the persistent broker restarted under %zu units of %zu users, %zu "
                "of them stopped first\n",
                mode, o.units, o.users, away);
    Tables tables;
    if (!site_settle(s) || !tables_open(&tables, s->agents)) {
        row(label, "FAILED: the site did not settle");
        tables_close(&tables);
        return r;
    }
    // Distinct users (a stride prime to the number of users), named after the storm.
    std::vector<UserChange> before, after;
    for (size_t j = 0; j < 2 * STORM_CHANGES; ++j) {
        const size_t k = (static_cast<size_t>(round) * 1009 + j * 104729) % o.users;
        const std::string name =
            format("storm %d %s %zu", round, j < STORM_CHANGES ? "before" : "after", j);
        (j < STORM_CHANGES ? before : after).push_back({k, name});
    }
    std::vector<UserChange> all_changes = before;
    all_changes.insert(all_changes.end(), after.begin(), after.end());

    // A quarter of the units go away, and the site changes meanwhile; the others have the changes
    // before the broker stops.
    for (size_t i = 0; i < away; ++i)
        agent_stop(&s->agents[i]);
    bool published = publish_changes(s->broker.port, before);
    for (auto start = Clock::now(); published && Clock::now() - start < CHANGE_LIMIT;
         sleep_ms(20)) {
        bool all = true;
        for (size_t i = away; i < o.units; ++i)
            all = all && table_holds(&tables, i, before);
        if (all)
            break;
    }
    BenchClient observer;
    const std::string events_topic = std::string(PREFIX) + "/units/+/events";
    if (!published ||
        !client_open(&observer, s->broker.port, format("bench-site-storm-observer-%d", round),
                     false, {events_topic})) {
        row(label, "FAILED: cannot publish the changes or subscribe to the events");
        tables_close(&tables);
        client_close(&observer);
        return r;
    }
    std::vector<UnitDaemon> daemons(o.units);
    for (size_t i = 0; i < o.units; ++i)
        daemon_open(&daemons[i], s->agents[i].event_socket);
    const size_t id_base = static_cast<size_t>(round) << 12; // the unit field of the event IDs
    std::vector<size_t> connects_before, resumed_before, syncs_before;
    for (const AgentProc &a : s->agents) {
        connects_before.push_back(log_count(a, CONNECTED_LINE));
        resumed_before.push_back(log_count(a, RESUMED_LINE));
        syncs_before.push_back(log_count(a, SYNC_LINE));
    }

    broker_stop(&s->broker);
    const auto start = Clock::now();
    if (!broker_start(&s->broker)) {
        row(label, "FAILED: the broker did not start again");
        tables_close(&tables);
        client_close(&observer);
        return r;
    }
    const double up_s = seconds_since(start);
    r.rss_up_kb = proc_value(s->broker.pid, "status", "VmRSS:");
    const double cpu_up_s = proc_cpu_s(s->broker.pid);
    // The changes right after the broker's return; then the units that were away start again.
    published = publish_changes(s->broker.port, after);
    const double published_s = seconds_since(start);
    for (size_t i = 0; i < away; ++i)
        agent_spawn(&s->agents[i]);

    std::vector<double> connected_at(o.units, -1), synced_at(o.units, -1), current_at(o.units, -1);
    double observer_back_s = -1; // the bench's subscriber connected again
    auto last_poll = Clock::now() - std::chrono::seconds(1);
    while (Clock::now() - start < SYNC_LIMIT) {
        const double t = seconds_since(start);
        for (size_t i = 0; i < o.units; ++i) {
            UnitDaemon &d = daemons[i];
            while (static_cast<double>(d.made) < t * EVENTS_PER_UNIT_PER_S)
                daemon_emit(&d, id_base + i);
            daemon_flush(&d);
        }
        if (observer_back_s < 0) {
            std::lock_guard<std::mutex> lock(observer.mutex);
            if (observer.connected)
                observer_back_s = t;
        }
        for (size_t i = 0; i < o.units; ++i) {
            if (connected_at[i] < 0 && log_count(s->agents[i], CONNECTED_LINE) > connects_before[i])
                connected_at[i] = t;
            if (replay && synced_at[i] < 0 && log_count(s->agents[i], SYNC_LINE) > syncs_before[i])
                synced_at[i] = t;
        }
        if (Clock::now() - last_poll >= std::chrono::milliseconds(20)) {
            last_poll = Clock::now();
            // A replaying agent's table is not read: the bench's read locks would hold up the
            // agent's commits, and with them its whole loop (the events too).
            for (size_t i = 0; i < o.units; ++i)
                if (current_at[i] < 0 && (!replay || synced_at[i] >= 0) &&
                    table_holds(&tables, i, all_changes))
                    current_at[i] = seconds_since(start);
        }
        const bool done =
            std::find(connected_at.begin(), connected_at.end(), -1.0) == connected_at.end() &&
            std::find(current_at.begin(), current_at.end(), -1.0) == current_at.end() &&
            (!replay || std::find(synced_at.begin(), synced_at.end(), -1.0) == synced_at.end());
        if (done) {
            r.ok = true;
            if (t >= STORM_EVENTS_MIN_S)
                break;
        }
        sleep_ms(10);
    }
    const double end_s = seconds_since(start);
    r.broker_cpu_s = proc_cpu_s(s->broker.pid) - cpu_up_s;
    r.hwm_kb = proc_value(s->broker.pid, "status", "VmHWM:");
    tables_close(&tables);

    // The events still on the daemons' side go out; then every one made must arrive.
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;
         sleep_ms(10)) {
        bool left = false;
        for (UnitDaemon &d : daemons) {
            daemon_flush(&d);
            left = left || !d.queued.empty();
        }
        if (!left)
            break;
    }
    uint64_t made = 0;
    for (const UnitDaemon &d : daemons)
        made += d.made;
    for (auto deadline = Clock::now() + DELIVERY_LIMIT; Clock::now() < deadline; sleep_ms(20)) {
        std::set<std::string> ids;
        std::lock_guard<std::mutex> lock(observer.mutex);
        for (const EventSeen &e : observer.events)
            ids.insert(e.id);
        if (ids.size() >= made)
            break;
    }
    // Each event's first arrival after it was made, for events made once both its agent and the
    // bench's subscriber were connected again (with a full replay: before its agent was in sync).
    std::vector<double> delays_s;
    std::set<std::string> firsts;
    {
        std::lock_guard<std::mutex> lock(observer.mutex);
        r.events_to_bench = observer.events.size();
        for (const EventSeen &e : observer.events) {
            if (e.id.size() != 12 || !firsts.insert(e.id).second)
                continue;
            const size_t unit = std::strtoul(e.id.substr(0, 4).c_str(), nullptr, 16) - id_base;
            const uint64_t n = std::strtoull(e.id.substr(4).c_str(), nullptr, 16);
            if (unit >= daemons.size() || n >= daemons[unit].made_at.size())
                continue;
            const double made_s =
                std::chrono::duration<double>(daemons[unit].made_at[n] - start).count();
            if (connected_at[unit] < 0 || observer_back_s < 0 ||
                made_s <= std::max(connected_at[unit], observer_back_s) ||
                (replay && synced_at[unit] >= 0 && made_s >= synced_at[unit]))
                continue;
            delays_s.push_back(
                std::chrono::duration<double>(e.at - daemons[unit].made_at[n]).count());
        }
    }
    const size_t lost = made - firsts.size();
    client_close(&observer);
    for (UnitDaemon &d : daemons)
        ::close(d.fd);
    broker_sys_counts(s->broker.port, &r.pub_sent, &r.bytes_sent);

    size_t resumed = 0, replayed = 0;
    for (size_t i = 0; i < o.units; ++i) {
        resumed += log_count(s->agents[i], RESUMED_LINE) > resumed_before[i];
        replayed += log_count(s->agents[i], SYNC_LINE) > syncs_before[i];
    }
    auto low = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    auto high = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
    r.first_connect_s = low(connected_at);
    r.last_sync_s = replay ? high(synced_at) : -1;
    const std::string setting =
        format("%zu units x %zu users, %zu of them stopped and %zu changes made meanwhile, %zu "
               "more published at once when the broker was back",
               o.units, o.users, away, STORM_CHANGES, STORM_CHANGES);
    if (!r.ok || !published) {
        row(label + ": " + setting,
            format("NOT done within %.0f s: %zu of %zu connected again, %zu tables current%s",
                   end_s,
                   static_cast<size_t>(std::count_if(connected_at.begin(), connected_at.end(),
                                                     [](double v) { return v >= 0; })),
                   o.units,
                   static_cast<size_t>(std::count_if(current_at.begin(), current_at.end(),
                                                     [](double v) { return v >= 0; })),
                   published ? "" : "; publishing the changes failed"));
        r.ok = false;
        return r;
    }
    std::string result = format("broker up after %.2f s, changes published by %.2f s; units "
                                "connected again %.2f s to %.2f s after the restart; every table "
                                "current (all %zu changes) by %.2f s",
                                up_s, published_s, r.first_connect_s, high(connected_at),
                                2 * STORM_CHANGES, high(current_at));
    if (replay)
        result += format("; units in sync %.1f s to %.1f s", low(synced_at), r.last_sync_s);
    result +=
        format("; %zu of %zu resumed their session, %zu replayed", resumed, o.units, replayed);
    row(label + ": " + setting, result);
    row(label + ": what the broker sent and used",
        format("$SYS since its return: %lld publications (%zu of them events to the bench's "
               "subscriber), %.2f MB sent in all; broker CPU %.2f s from its return to the last "
               "unit done; VmRSS %.0f MiB with the site loaded, VmHWM %.0f MiB",
               r.pub_sent, r.events_to_bench, static_cast<double>(r.bytes_sent) / 1e6,
               r.broker_cpu_s, static_cast<double>(r.rss_up_kb) / 1024,
               static_cast<double>(r.hwm_kb) / 1024));
    row(label + (replay ? ": events made while their unit replayed the users"
                        : ": events made once their unit was connected again"),
        delays_s.empty()
            ? format("none made in that window (%llu made in all, %zu never arrived)",
                     static_cast<unsigned long long>(made), lost)
            : format("%zu events: p50 %.3f s, p99 %.3f s, max %.3f s made to arrival at a "
                     "subscriber (%llu made in all, %zu never arrived)",
                     delays_s.size(), percentile(delays_s, 0.5), percentile(delays_s, 0.99),
                     percentile(delays_s, 1.0), static_cast<unsigned long long>(made), lost),
        "0 lost", lost == 0 ? "yes" : "NO");
    return r;
}

// Puts every agent of the site on `resync_hours` (0: no session, a full replay at every
// connection) and starts it again; the next measurement waits until they are settled.
void site_set_resync(Site *s, int resync_hours) {
    for (AgentProc &a : s->agents)
        agent_stop(&a);
    for (AgentProc &a : s->agents) {
        agent_prepare(&a, s->root.path(), a.unit, s->broker.port, resync_hours);
        agent_spawn(&a);
    }
}

// Both storms taken to 1000 units x 10^5 users.
void storm_extrapolate(const StormResult &sessions, const StormResult &full, const Options &o) {
    const double units = static_cast<double>(o.units);
    const double replayed = static_cast<double>(o.users) * units;
    double per_publication = -1, cpu_per_publication_us = -1;
    std::string full_result; // its row goes after the kept sessions' one
    if (full.ok && full.bytes_sent > 0 && full.last_sync_s > full.first_connect_s) {
        // Linear in units x users: every unit gets every retained user at every connection, and
        // the broker (one thread) sends them all; its queues hold one entry per user per unit.
        const double scale = UNITS_EXTRAPOLATED * USERS_EXTRAPOLATED / replayed;
        const double window = full.last_sync_s - full.first_connect_s;
        const double rate = replayed / window;
        per_publication = static_cast<double>(full.bytes_sent) / replayed;
        cpu_per_publication_us = full.broker_cpu_s / replayed * 1e6;
        const double queue_kb = static_cast<double>(full.hwm_kb - full.rss_up_kb);
        full_result =
            format("%.0f publications, %.1f GB sent (%.0f B each, as measured); at this run's "
                   "%.0f publications/s (%.0f in %.1f s from the first connection to the last "
                   "sync): %.0f s = %.1f min; the broker's own CPU alone (%.2f us per "
                   "publication, one thread): %.0f s = %.1f min; broker queue memory about %.1f "
                   "GiB (%.0f B per queued user)",
                   replayed * scale, per_publication * replayed * scale / 1e9, per_publication,
                   rate, replayed, window, replayed * scale / rate, replayed * scale / rate / 60,
                   cpu_per_publication_us, cpu_per_publication_us * replayed * scale / 1e6,
                   cpu_per_publication_us * replayed * scale / 1e6 / 60,
                   queue_kb * scale / 1024 / 1024, queue_kb * 1024 / replayed);
    }
    auto full_row = [&] {
        if (!full_result.empty())
            row("5b. full-replay storm extrapolated to 1000 units x 10^5 users (linear in units "
                "x users)",
                full_result);
    };
    if (!sessions.ok || sessions.pub_sent < 0) {
        full_row();
        return;
    }
    // Linear in units x changes queued: each unit that comes back gets what changed while it was
    // away and its status, no user replay. The events the bench's subscriber got are left out of
    // the publications (and kept in the bytes and CPU: an upper bound).
    const double scale = UNITS_EXTRAPOLATED / units;
    const double publications =
        static_cast<double>(sessions.pub_sent) - static_cast<double>(sessions.events_to_bench);
    std::string result =
        format("the storm: %.0f publications (%.1f per unit here), %.1f MB sent, broker CPU %.1f s "
               "(%.1f ms per unit here, events included)",
               publications * scale, publications / units,
               static_cast<double>(sessions.bytes_sent) * scale / 1e6,
               sessions.broker_cpu_s * scale, sessions.broker_cpu_s / units * 1e3);
    // Plus every unit's full replay once every resync_hours (24 by default, spread), on average.
    const double daily_rate = UNITS_EXTRAPOLATED * USERS_EXTRAPOLATED / (24 * 3600.0);
    if (per_publication > 0)
        result += format("; plus the daily replays spread over the day: 1000 x 10^5 / 24 h = %.0f "
                         "publications/s on average, %.2f MB/s, %.1f%% of one broker core (at the "
                         "full-replay storm's %.0f B and %.2f us per publication)",
                         daily_rate, daily_rate * per_publication / 1e6,
                         daily_rate * cpu_per_publication_us / 1e4, per_publication,
                         cpu_per_publication_us);
    else
        result += format("; plus the daily replays spread over the day: 1000 x 10^5 / 24 h = %.0f "
                         "publications/s on average",
                         daily_rate);
    row("5a. kept-session storm extrapolated to 1000 units x 10^5 users (linear in units x "
        "changes queued)",
        result);
    full_row();
}

// ---- Main ---------------------------------------------------------------------------------------

std::string table_text(const Options &o, double total_s) {
    std::ostringstream out;
    out << "Site benchmark: one Mosquitto broker (127.0.0.1) and " << o.units
        << " door-agent processes on this machine; no daemon runs: the bench plays each unit's "
           "daemon by sending SiteEventMsg datagrams to the agent's event socket, as doord "
           "does.\n";
    out << "users " << o.users << ", units " << o.units << ", outage " << o.outage_s
        << " s, changes " << o.changes << ", " << std::thread::hardware_concurrency()
        << " CPU cores; whole run " << format("%.0f", total_s) << " s\n\n";
    out << report_rows();
    return out.str();
}

int usage() {
    std::fprintf(stderr, "usage: bench_site [--users N] [--units N] [--outage-s S] [--changes N]"
                         " [--only sync|memory|change|outage|storm] [--quick] [--out FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    const bool read = bench_options_read(argc, argv,
                                         {
                                             {"--users", &o.users},
                                             {"--units", &o.units},
                                             {"--outage-s", &o.outage_s},
                                             {"--changes", &o.changes},
                                             {"--only", &o.only},
                                             {"--out", &o.out},
                                         },
                                         [&o] {
                                             o.users = 1000;
                                             o.units = 3;
                                             o.outage_s = 3;
                                         });
    if (!read)
        return usage();
    const std::set<std::string> names = {"sync", "memory", "change", "outage", "storm"};
    if (o.users == 0 || o.units == 0 || o.outage_s < 2 || o.changes == 0 ||
        (!o.only.empty() && !names.count(o.only)))
        return usage();
    mosquitto_lib_init();
    const auto start = Clock::now();
    auto wanted = [&](const char *name) { return o.only.empty() || o.only == name; };

    if (wanted("sync") || wanted("memory"))
        measure_sync(o, wanted("sync"), wanted("memory"));
    if (wanted("change") || wanted("outage") || wanted("storm")) {
        Site site;
        site_setup(&site, o);
        if (site.ok && wanted("change"))
            measure_change(&site, o);
        if (site.ok && wanted("outage"))
            measure_outage(&site, o);
        if (site.ok && wanted("storm")) {
            const StormResult sessions = measure_storm(&site, o, false, 1);
            // The same site with the agents of old: no session, the whole site at every
            // connection.
            site_set_resync(&site, 0);
            const StormResult full = measure_storm(&site, o, true, 2);
            storm_extrapolate(sessions, full, o);
        }
        site_teardown(&site);
    }
    mosquitto_lib_cleanup();

    return report_print(table_text(o, seconds_since(start)), o.out, "bench_site");
}
