// Site benchmark at the scale of a building: one Mosquitto broker on a free loopback port of this
// machine, one `door-site serve` (the build's) and N `door-agent` processes (the linux build,
// every unit path used as it is), with the site's users added through door-site's control socket
// as an operator adds them. No board and no daemon run: the bench plays each unit's daemon by
// sending SiteEventMsg datagrams to the agent's event socket, as doord does. Everything lives in
// one temporary directory under /tmp, removed at the end and on Ctrl-C (every child is killed
// first).
//
//   bench_door_site [--units N] [--users N] [--events N] [--changes N] [--load-s S]
//                   [--queries N] [--only NAME] [--quick] [--out FILE]
//
// Measurements (NAME for --only):
//   change   the initial full sync of every unit (informational), then user changes made through
//            the service (`user edit`, `user add`, `user remove` in turn) until every unit's
//            SQLite table shows the change (the files polled read-only): p50, p99, max over all
//            units and changes
//   events   every unit makes one access event every 10 s, the units evenly spread (N / 10
//            events a second in all), for --load-s seconds: from the bench's send into the
//            agent's socket until the row is in door-site's database (polled read-only: new rows
//            by rowid, each matched by the unit-unique card ID the bench gave it and checked
//            against its unit); then one event at every unit at once, until all are stored;
//            events never stored are lost
//   restart  the broker killed, its store file removed and started again empty on the same
//            port: until the broker's retained users (read by a plain subscriber) match
//            door-site's list and every unit has completed a replay again; every unit's table
//            sampled meanwhile for users removed
//   log      door-site's access log at --events events (built with the store's own
//            site_store_event_add, in transactions of EVENTS_PER_TRANSACTION), served by a fresh
//            door-site: a unit's last 100 events, a user's full name and a part of a name, each
//            --queries times through the control socket; door-site's memory, the database's
//            size
// change, events and restart share one site, set up once (in that order); log has its own.
#include "agent/outbox.h"
#include "agent/site_users.h"
#include "app/site_events.h"
#include "bench/support/bench_root.h"
#include "bench/support/site_bench.h"
#include "site/site_control.h"
#include "site/site_store.h"
#include "site/site_text.h"
#include "tests/support/processes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace site_bench;

constexpr const char *INCOMPLETE_LINE = "user sync incomplete";
constexpr const char *RECONCILED_LINE = "users reconciled with the broker";
constexpr uint32_t USER_ID_BASE = 0x20000000; // user k has card ID text %08X of BASE + k
constexpr double EVENT_PERIOD_S = 10;         // each unit makes one event this often
constexpr size_t EVENTS_PER_TRANSACTION = 100000;
constexpr size_t RESULT_COUNT = 100; // events asked per query
constexpr auto SYNC_LIMIT = std::chrono::seconds(1800);
constexpr auto CHANGE_LIMIT = std::chrono::seconds(10);
constexpr auto STORE_LIMIT = std::chrono::seconds(120);
constexpr auto RESTART_LIMIT = std::chrono::seconds(1800);
constexpr auto CALL_LIMIT = std::chrono::seconds(120);
constexpr auto RETAINED_READ_PERIOD = std::chrono::seconds(2);
constexpr auto SETTLE_LIMIT = std::chrono::seconds(300);

struct Options {
    size_t units = 1000;
    size_t users = 10000;
    size_t events = 10000000;
    size_t changes = 60;
    int load_s = 60;
    size_t queries = 200;
    std::string only;
    std::string out;
};

// ---- Small helpers ------------------------------------------------------------------------------

long long file_bytes(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

double mib(long long kib) {
    return static_cast<double>(kib) / 1024;
}

// ---- door-site
// --------------------------------------------------------------------------------------

struct SiteProc {
    std::string dir;
    std::string config;
    std::string database;
    std::string socket;
    std::string log;
    pid_t pid = -1;
};

void site_prepare(SiteProc *s, const std::string &dir, int port) {
    s->dir = dir;
    ::mkdir(dir.c_str(), 0700);
    s->config = dir + "/site.conf";
    s->database = dir + "/site.db3";
    s->socket = dir + "/run/control.sock";
    s->log = dir + "/door-site.log";
    std::ofstream out(s->config);
    out << "broker_port=" << port << "\nprefix=" << PREFIX << "\ndatabase=" << s->database
        << "\ncontrol_socket=" << s->socket << "\nhttp_listen=off\n";
    out.close();
    ::chmod(s->config.c_str(), 0600);
}

bool socket_accepts(const std::string &path) {
    const sockaddr_un address = unix_socket_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Starts `door-site serve` and waits until it takes commands and its first round with the broker
// is done (its users are on the broker).
bool site_start(SiteProc *s) {
    const size_t rounds = log_count(s->log, RECONCILED_LINE);
    s->pid = child_spawn({DOOR_SITE_PATH, "--config", s->config, "serve"}, s->log);
    return wait_until([&] { return socket_accepts(s->socket); }, std::chrono::seconds(600),
                      std::chrono::milliseconds(10)) &&
           wait_until([&] { return log_count(s->log, RECONCILED_LINE) > rounds; },
                      std::chrono::seconds(120), std::chrono::milliseconds(10));
}

void site_stop(SiteProc *s) {
    child_stop(&s->pid, SIGTERM, std::chrono::seconds(60));
}

// What a command of the control socket answered.
struct CallResult {
    int status = -1; // -1: no answer
    std::string out;
    std::string err;
};

// Runs one command through the service's control socket, as `door-site COMMAND` does
// (site_control.h), and waits for its exit frame.
CallResult site_call(const std::string &socket_path, const std::vector<std::string> &words) {
    CallResult r;
    const sockaddr_un address = unix_socket_address(socket_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return r;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return r;
    }
    const std::string request = site_control_request(words);
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return r;
        }
        sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + CALL_LIMIT;
    std::string in;
    char buf[65536];
    for (;;) {
        // Whole frames first: type, little-endian length, bytes.
        while (in.size() >= 5) {
            const uint32_t len = static_cast<uint8_t>(in[1]) |
                                 static_cast<uint32_t>(static_cast<uint8_t>(in[2])) << 8 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(in[3])) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(in[4])) << 24;
            if (in.size() < 5 + static_cast<size_t>(len))
                break;
            const std::string bytes = in.substr(5, len);
            const char type = in[0];
            in.erase(0, 5 + static_cast<size_t>(len));
            if (type == 'o')
                r.out += bytes;
            else if (type == 'e')
                r.err += bytes;
            else if (type == 'x') {
                r.status = bytes.empty() ? -1 : static_cast<uint8_t>(bytes[0]);
                ::close(fd);
                return r;
            }
        }
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return r;
}

size_t line_count(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- The site's users
// -----------------------------------------------------------------------------

std::string user_id(size_t k) {
    return format("%08X", USER_ID_BASE + static_cast<uint32_t>(k));
}

// 100 given names x 100 family names: the first 10^4 users have distinct names; later ones carry
// a number.
const char *const GIVEN[100] = {
    "Ada",    "Alan",   "Alice",   "Amara",  "Anders", "Aoife",   "Arjun",   "Astrid", "Beatriz",
    "Bjorn",  "Bruno",  "Camille", "Carlos", "Chen",   "Chloe",   "Dara",    "Dmitri", "Elena",
    "Emeka",  "Emil",   "Erin",    "Fatima", "Felix",  "Freya",   "Gabriel", "Grace",  "Hana",
    "Hassan", "Helga",  "Hugo",    "Ines",   "Ivan",   "Jamal",   "Jana",    "Jonas",  "Julia",
    "Kai",    "Kamala", "Kenji",   "Lars",   "Leila",  "Liam",    "Lucia",   "Mads",   "Maya",
    "Mei",    "Milan",  "Mira",    "Nadia",  "Niamh",  "Nikolai", "Noor",    "Olga",   "Omar",
    "Oscar",  "Paula",  "Pedro",   "Priya",  "Quinn",  "Rafael",  "Rania",   "Ravi",   "Rosa",
    "Ruth",   "Sami",   "Sara",    "Sean",   "Sofia",  "Stefan",  "Sven",    "Tariq",  "Tess",
    "Theo",   "Tomas",  "Uma",     "Vera",   "Viktor", "Wanda",   "Wei",     "Xavier", "Yara",
    "Yusuf",  "Zara",   "Zoltan",  "Agnes",  "Boris",  "Clara",   "Dev",     "Edith",  "Farid",
    "Greta",  "Henrik", "Ida",     "Joel",   "Karin",  "Lena",    "Marek",   "Nils",   "Orla",
    "Pia"};
const char *const FAMILY[100] = {
    "Abbott",   "Achebe",    "Adler",    "Alvarez",  "Andersen",  "Bach",      "Baptiste",
    "Becker",   "Bianchi",   "Brennan",  "Castillo", "Chowdhury", "Costa",     "Dahl",
    "Dubois",   "Eriksen",   "Esposito", "Farouk",   "Fischer",   "Fontaine",  "Garcia",
    "Gupta",    "Haddad",    "Hansen",   "Herrera",  "Horvath",   "Ibrahim",   "Ivanova",
    "Jansen",   "Jensen",    "Kaur",     "Keller",   "Kim",       "Kowalski",  "Larsen",
    "Laurent",  "Lindqvist", "Lopez",    "Mahmoud",  "Moreau",    "Murphy",    "Nakamura",
    "Nguyen",   "Novak",     "Nowak",    "Obi",      "Okafor",    "Olsen",     "Ortiz",
    "Park",     "Patel",     "Perez",    "Petrov",   "Quinlan",   "Rahman",    "Reyes",
    "Richter",  "Rossi",     "Ruiz",     "Sato",     "Schmidt",   "Silva",     "Singh",
    "Sorensen", "Suzuki",    "Tanaka",   "Torres",   "Tran",      "Ueda",      "Vargas",
    "Varga",    "Vogel",     "Wagner",   "Walsh",    "Weber",     "Wolff",     "Xu",
    "Yamamoto", "Yilmaz",    "Young",    "Zhang",    "Zhou",      "Ziegler",   "Akhtar",
    "Berg",     "Cohen",     "Dimitrov", "Ekstrom",  "Ferreira",  "Gallagher", "Holm",
    "Iqbal",    "Jovanovic", "Kovacs",   "Lehmann",  "Mendes",    "Nielsen",   "Ochoa",
    "Pavlov",   "Quist"};

std::string user_name(size_t k) {
    std::string name = std::string(GIVEN[k % 100]) + " " + FAMILY[(k / 100) % 100];
    if (k >= 10000)
        name += " " + std::to_string(k / 10000);
    return name;
}

bool user_secured(size_t k) {
    return k % 10 == 0;
}

std::string users_csv(size_t users) {
    std::string csv = "id,name,secured\r\n";
    for (size_t k = 0; k < users; ++k)
        csv += user_id(k) + "," + site_csv_field(user_name(k)) + "," +
               (user_secured(k) ? "true" : "false") + "\r\n";
    return csv;
}

// The site's list as door-site exports it (`user export`): ID -> the payload it publishes.
bool site_users_now(const SiteProc &site, std::map<std::string, std::string> *out) {
    const CallResult r = site_call(site.socket, {"user", "export"});
    std::vector<SiteCsvUser> users;
    std::string why;
    if (r.status != 0 || site_csv_parse(r.out, &users, &why) != 0)
        return false;
    out->clear();
    for (const SiteCsvUser &u : users) {
        SiteUser user;
        user.name = u.name;
        user.secured = u.secured;
        (*out)[u.id] = site_user_payload(user);
    }
    return true;
}

// ---- The agents ---------------------------------------------------------------------------------

// The counts in the agent's sync lines after the first `skip` of them: removed users in all.
long removed_in_syncs(const AgentProc &a, size_t skip) {
    std::ifstream in(a.log);
    std::string line;
    size_t seen = 0;
    long removed = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find(SYNC_LINE);
        if (at == std::string::npos || seen++ < skip)
            continue;
        // "... (A added or changed, R removed; ..."
        const size_t comma = line.find("changed, ", at);
        if (comma != std::string::npos)
            removed += std::atol(line.c_str() + comma + 9);
    }
    return removed;
}

// What stat() says of a file: a commit changes it.
struct FileStamp {
    long long mtime_ns = 0;
    long long size = 0;
    bool operator==(const FileStamp &) const = default;
};

FileStamp file_stamp(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size)};
}

double agents_cpu_s(const std::vector<AgentProc> &agents) {
    double sum = 0;
    for (const AgentProc &a : agents)
        sum += std::max(0.0, proc_cpu_s(a.pid));
    return sum;
}

// The machine's CPU time (/proc/stat's first line, in clock ticks): busy and all.
struct HostCpu {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

HostCpu host_cpu() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    in >> cpu;
    for (unsigned long long &x : v)
        in >> x;
    HostCpu h;
    for (int n = 0; n < 8; ++n)
        h.total += v[n];
    h.busy = h.total - v[3] - v[4]; // idle and iowait
    return h;
}

// The busy fraction of all the machine's CPUs between two readings.
double host_cpu_busy(const HostCpu &a, const HostCpu &b) {
    return b.total > a.total
               ? static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total)
               : 0;
}

// Whether unit `path`'s table holds exactly `users` (ID -> payload): the same IDs, names and
// secured marks. *why says what differs first.
bool table_matches(const std::string &path, const std::map<std::string, std::string> &users,
                   std::string *why) {
    sqlite3 *db = nullptr;
    std::map<std::string, SiteUser> rows;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt *st = nullptr;
    ok = ok &&
         sqlite3_prepare_v2(db, "SELECT ID, name FROM userinfo", -1, &st, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(st) == SQLITE_ROW)
        rows[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))].name =
            reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "SELECT ID FROM door_secured", -1, &st, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(st) == SQLITE_ROW)
        rows[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))].secured = true;
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (!ok) {
        *why = "unreadable";
        return false;
    }
    if (rows.size() != users.size()) {
        *why = format("%zu rows, the site has %zu users", rows.size(), users.size());
        return false;
    }
    for (const auto &[id, payload] : users) {
        auto it = rows.find(id);
        if (it == rows.end() || site_user_payload(it->second) != payload) {
            *why = "user " + id + (it == rows.end() ? " missing" : " differs");
            return false;
        }
    }
    return true;
}

// ---- The broker's retained users, read by a plain subscriber
// --------------------------------------

// Subscribes `<prefix>/users/#` and a private marker topic, publishes the marker once both are
// acknowledged, and takes every retained user that comes before the marker: the broker sends a
// subscription's retained messages before anything published after it.
struct RetainedRead {
    mosquitto *mqtt = nullptr;
    std::string marker_topic;
    std::mutex mutex;
    int subscribed = 0;
    bool done = false;
    std::map<std::string, std::string> users; // ID -> payload, retained ones only
    Clock::time_point started;
};

void retained_on_connect(mosquitto *m, void *self, int rc) {
    auto *r = static_cast<RetainedRead *>(self);
    if (rc != 0)
        return;
    const std::string users = std::string(PREFIX) + "/users/#";
    (void)mosquitto_subscribe(m, nullptr, users.c_str(), 1);
    (void)mosquitto_subscribe(m, nullptr, r->marker_topic.c_str(), 1);
}

void retained_on_subscribe(mosquitto *m, void *self, int, int, const int *) {
    auto *r = static_cast<RetainedRead *>(self);
    bool both = false;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        both = ++r->subscribed == 2;
    }
    if (both)
        (void)mosquitto_publish(m, nullptr, r->marker_topic.c_str(), 1, "m", 1, false);
}

void retained_on_message(mosquitto *, void *self, const mosquitto_message *m) {
    auto *r = static_cast<RetainedRead *>(self);
    const std::string topic = m->topic;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (topic == r->marker_topic) {
        r->done = true;
        return;
    }
    const std::string users = std::string(PREFIX) + "/users/";
    if (m->retain && topic.compare(0, users.size(), users) == 0)
        r->users[topic.substr(users.size())] =
            std::string(static_cast<const char *>(m->payload),
                        m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0);
}

bool retained_begin(RetainedRead *r, int port, int round) {
    r->marker_topic = format("bench/retained/%d/%d", static_cast<int>(::getpid()), round);
    r->started = Clock::now();
    r->mqtt = mosquitto_new(nullptr, true, r);
    if (!r->mqtt)
        return false;
    (void)mosquitto_int_option(r->mqtt, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(r->mqtt, retained_on_connect);
    mosquitto_subscribe_callback_set(r->mqtt, retained_on_subscribe);
    mosquitto_message_callback_set(r->mqtt, retained_on_message);
    return mosquitto_connect(r->mqtt, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
           mosquitto_loop_start(r->mqtt) == MOSQ_ERR_SUCCESS;
}

bool retained_done(RetainedRead *r) {
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->done;
}

void retained_end(RetainedRead *r) {
    if (!r->mqtt)
        return;
    (void)mosquitto_disconnect(r->mqtt);
    (void)mosquitto_loop_stop(r->mqtt, true);
    mosquitto_destroy(r->mqtt);
    r->mqtt = nullptr;
}

// How many of the retained users equal the site's (ID and payload); *extra: retained users the
// site does not have, or with another payload.
size_t retained_matching(const RetainedRead &r, const std::map<std::string, std::string> &site,
                         size_t *extra) {
    size_t same = 0;
    *extra = 0;
    for (const auto &[id, payload] : r.users) {
        auto it = site.find(id);
        if (it != site.end() && it->second == payload)
            ++same;
        else
            ++*extra;
    }
    return same;
}

// One whole read (bounded). Result: whether the broker's retained users equal `site`.
bool retained_equal(int port, const std::map<std::string, std::string> &site, size_t *seen) {
    RetainedRead r;
    bool ok = retained_begin(&r, port, 0) &&
              wait_until([&] { return retained_done(&r); }, std::chrono::seconds(120),
                         std::chrono::milliseconds(5));
    retained_end(&r);
    size_t extra = 0;
    *seen = r.users.size();
    return ok && retained_matching(r, site, &extra) == site.size() && extra == 0;
}

// ---- The shared site
// ------------------------------------------------------------------------------

struct Site {
    std::string dir;
    Broker broker;
    SiteProc site;
    std::vector<AgentProc> agents;
    std::map<std::string, std::string> users; // the site's list, as door-site exports it
    bool ok = false;
};

// Memory of the agents: the largest peak, and the sum of their proportional set sizes (shared
// library pages divided among them).
std::string agents_memory(const std::vector<AgentProc> &agents) {
    long long hwm_max = 0, pss_sum = 0, rss_sum = 0;
    for (const AgentProc &a : agents) {
        hwm_max = std::max(hwm_max, proc_value(a.pid, "status", "VmHWM:"));
        rss_sum += std::max(0LL, proc_value(a.pid, "status", "VmRSS:"));
        pss_sum += std::max(0LL, proc_value(a.pid, "smaps_rollup", "Pss:"));
    }
    return format("agents: VmHWM at most %.1f MiB each, VmRSS %.0f MiB in all, PSS %.0f MiB in all",
                  mib(hwm_max), mib(rss_sum), mib(pss_sum));
}

// Waits until door-site shows every unit online with its users complete, and then until the
// site's own processes (broker, door-site, agents) use less than half a core over a second: the
// tail of a set-up (statuses stored, the last commits) is not measured as a change. Result:
// whether it settled within SETTLE_LIMIT.
bool site_settle(Site *s) {
    const auto start = Clock::now();
    const bool online = wait_until(
        [&] {
            const CallResult r = site_call(s->site.socket, {"units"});
            size_t complete = 0;
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);)
                complete += line.find("  online  ") != std::string::npos &&
                                    line.find("users=complete") != std::string::npos
                                ? 1
                                : 0;
            return r.status == 0 && complete == s->agents.size();
        },
        SETTLE_LIMIT, std::chrono::milliseconds(500));
    auto site_cpu = [&] {
        return agents_cpu_s(s->agents) + proc_cpu_s(s->site.pid) + proc_cpu_s(s->broker.pid);
    };
    double before = site_cpu();
    const bool quiet = online && wait_until(
                                     [&] {
                                         const double now = site_cpu();
                                         const bool idle = now - before < 0.5;
                                         before = now;
                                         return idle;
                                     },
                                     SETTLE_LIMIT, std::chrono::seconds(1));
    note(format("the site settled %.1f s after the set-up (every unit online and complete in "
                "door-site's `units`: %s; its processes under half a core: %s)",
                seconds_since(start), online ? "yes" : "NO", quiet ? "yes" : "NO"));
    return online && quiet;
}

void site_setup(Site *s, const std::string &root, const Options &o) {
    std::printf("\n[site] one broker, door-site, %zu users added through its control socket, %zu "
                "fresh units started at once\n",
                o.users, o.units);
    s->dir = root + "/site";
    ::mkdir(s->dir.c_str(), 0700);
    s->broker.dir = s->dir;
    s->broker.persistent = true;
    if (!broker_start(&s->broker)) {
        row("site set-up", "FAILED: the broker did not start");
        return;
    }
    site_prepare(&s->site, s->dir + "/door-site", s->broker.port);
    if (!site_start(&s->site)) {
        row("site set-up", "FAILED: door-site did not start (log " + s->site.log + ")");
        return;
    }
    // The users come in as an operator adds a site's list: `door-site user import FILE`.
    const std::string csv_path = s->dir + "/users.csv";
    {
        std::ofstream out(csv_path);
        out << users_csv(o.users);
    }
    const std::string cli_log = s->dir + "/cli.log";
    auto start = Clock::now();
    pid_t cli = child_spawn(
        {DOOR_SITE_PATH, "--config", s->site.config, "user", "import", csv_path}, cli_log);
    int status = -1;
    while (::waitpid(cli, &status, WNOHANG) == 0 && Clock::now() - start < CALL_LIMIT)
        sleep_ms(5);
    child_untrack(cli);
    const double import_s = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !site_users_now(s->site, &s->users) ||
        s->users.size() != o.users) {
        row("site set-up", "FAILED: the import (log " + cli_log + ")");
        return;
    }
    size_t seen = 0;
    const bool published =
        wait_until([&] { return retained_equal(s->broker.port, s->users, &seen); },
                   std::chrono::seconds(300), std::chrono::milliseconds(100));
    const double published_s = seconds_since(start);
    std::printf("  `door-site user import` of %zu users: %.2f s; all retained at the broker "
                "%.2f s after the import began\n",
                o.users, import_s, published_s);
    if (!published) {
        row("site set-up", format("FAILED: the broker holds %zu retained users", seen));
        return;
    }

    s->agents.resize(o.units);
    for (size_t i = 0; i < o.units; ++i)
        agent_prepare(&s->agents[i], s->dir, format("u%04zu", i), s->broker.port);
    long long pub0 = 0, bytes0 = 0;
    broker_sys_counts(s->broker.port, &pub0, &bytes0);
    const double broker_cpu0 = proc_cpu_s(s->broker.pid);
    start = Clock::now();
    for (AgentProc &a : s->agents)
        agent_spawn(&a);
    std::vector<double> synced(o.units, -1);
    size_t left = o.units;
    long long broker_hwm = 0;
    while (left > 0 && Clock::now() - start < SYNC_LIMIT) {
        for (size_t i = 0; i < o.units; ++i)
            if (synced[i] < 0 && log_count(s->agents[i].log, SYNC_LINE) > 0) {
                synced[i] = seconds_since(start);
                --left;
            }
        broker_hwm = std::max(broker_hwm, proc_value(s->broker.pid, "status", "VmHWM:"));
        sleep_ms(left > 0 ? 200 : 0);
    }
    const double all_s = seconds_since(start);
    const double broker_cpu = proc_cpu_s(s->broker.pid) - broker_cpu0;
    size_t full = 0;
    for (const AgentProc &a : s->agents) {
        std::string why;
        full += table_matches(a.user_db, s->users, &why) ? 1 : 0;
    }
    long long pub1 = 0, bytes1 = 0;
    broker_sys_counts(s->broker.port, &pub1, &bytes1);
    const auto first = std::min_element(synced.begin(), synced.end());
    row(format("site set-up: initial full sync, %zu fresh units started at once, %zu users each",
               o.units, o.users),
        left == 0 ? format("every unit in sync after %.1f s (first %.1f s, median %.1f s); %zu of "
                           "%zu tables equal door-site's list; the broker sent %lld "
                           "publications, %.1f MB, %.0f s of its CPU, VmHWM %.0f MiB",
                           all_s, *first, percentile(synced, 0.5), full, o.units, pub1 - pub0,
                           static_cast<double>(bytes1 - bytes0) / 1e6, broker_cpu, mib(broker_hwm))
                  : format("NOT every unit in sync within %.0f s (%zu left)", all_s, left));
    note("after the initial sync: " + agents_memory(s->agents) +
         format("; door-site VmHWM %.1f MiB, VmRSS %.1f MiB; the units' databases %.1f MiB in all",
                mib(proc_value(s->site.pid, "status", "VmHWM:")),
                mib(proc_value(s->site.pid, "status", "VmRSS:")), [&] {
                    long long bytes = 0;
                    for (const AgentProc &a : s->agents)
                        bytes += file_bytes(a.user_db);
                    return static_cast<double>(bytes) / (1024 * 1024);
                }()));
    s->ok = left == 0 && full == o.units && site_settle(s);
}

void site_teardown(Site *s) {
    for (AgentProc &a : s->agents)
        (void)::kill(a.pid, SIGTERM); // all at once, then reaped one by one
    for (AgentProc &a : s->agents)
        agent_stop(&a);
    site_stop(&s->site);
    broker_stop(&s->broker);
}

// ---- change: a user change through the service until every unit's table has it ------------------

void measure_change(Site *s, const Options &o) {
    std::printf("\n[change] %zu user changes through door-site's control socket, each until it "
                "is in all %zu tables\n",
                o.changes, o.units);
    Tables tables;
    if (!tables_open(&tables, s->agents)) {
        row("change", "FAILED: cannot read the units' tables");
        tables_close(&tables);
        return;
    }
    std::vector<double> latencies_ms, call_ms, sweep_ms;
    std::map<std::string, std::vector<double>> by_kind; // edit / add / remove
    struct Slow {
        double last_ms;
        size_t j;
        std::string kind;
        double call_ms, first_ms, median_ms;
    };
    std::vector<Slow> changes_seen;
    size_t missed = 0, failed = 0;
    const double agents_cpu0 = agents_cpu_s(s->agents);
    const double site_cpu0 = proc_cpu_s(s->site.pid);
    const double broker_cpu0 = proc_cpu_s(s->broker.pid);
    const HostCpu host0 = host_cpu();
    const auto changes_start = Clock::now();
    std::string added; // the ID the last `add` made, removed by the next change
    for (size_t j = 0; j < o.changes; ++j) {
        std::vector<std::string> words;
        std::string id, name;
        bool gone = false;
        if (j % 3 == 0) {
            const size_t k = (j * 7919 + 13) % o.users;
            id = user_id(k);
            name = format("Changed %zu", j);
            words = {"user", "edit", id, "--name", name};
        } else if (j % 3 == 1) {
            id = user_id(o.users + j);
            name = format("Added %zu", j);
            words = {"user", "add", id, "--name", name};
            added = id;
        } else {
            id = added;
            gone = true;
            words = {"user", "remove", id};
        }
        std::vector<double> at(o.units, -1);
        std::vector<FileStamp> stamps(o.units);
        for (size_t i = 0; i < o.units; ++i)
            stamps[i] = file_stamp(s->agents[i].user_db);
        const auto start = Clock::now();
        const CallResult r = site_call(s->site.socket, words);
        call_ms.push_back(seconds_since(start) * 1000);
        if (r.status != 0) {
            ++failed;
            std::printf("  %s: status %d: %s", words[1].c_str(), r.status, r.err.c_str());
            continue;
        }
        size_t left = o.units;
        while (left > 0 && Clock::now() - start < CHANGE_LIMIT) {
            const auto sweep = Clock::now();
            for (size_t i = 0; i < o.units; ++i) {
                if (at[i] >= 0)
                    continue;
                // Only a file written since it was last read is read again: the bench's read
                // locks then seldom meet an agent's commit.
                const FileStamp now = file_stamp(s->agents[i].user_db);
                if (now == stamps[i])
                    continue;
                std::string held;
                const int found = table_lookup(&tables, i, id, &held);
                if ((gone && found == 0) || (!gone && found == 1 && held == name)) {
                    at[i] = seconds_since(start) * 1000;
                    --left;
                }
                if (found >= 0)
                    stamps[i] = now;
            }
            sweep_ms.push_back(seconds_since(sweep) * 1000);
            if (left > 0)
                sleep_ms(2);
        }
        std::vector<double> reached;
        for (double ms : at) {
            if (ms < 0)
                ++missed;
            else
                reached.push_back(ms);
        }
        latencies_ms.insert(latencies_ms.end(), reached.begin(), reached.end());
        by_kind[words[1]].insert(by_kind[words[1]].end(), reached.begin(), reached.end());
        if (!reached.empty())
            changes_seen.push_back({percentile(reached, 1.0), j, words[1], call_ms.back(),
                                    percentile(reached, 0.0), percentile(reached, 0.5)});
    }
    const double changes_s = seconds_since(changes_start);
    const double agents_cpu = agents_cpu_s(s->agents) - agents_cpu0;
    const double site_cpu = proc_cpu_s(s->site.pid) - site_cpu0;
    const double broker_cpu = proc_cpu_s(s->broker.pid) - broker_cpu0;
    const double host_busy = host_cpu_busy(host0, host_cpu());
    tables_close(&tables);
    std::map<std::string, std::string> now;
    if (site_users_now(s->site, &now))
        s->users = now;
    const double p99 = percentile(latencies_ms, 0.99);
    row(format("change: a user change (`user edit` / `add` / `remove` in turn, through the "
               "control socket) until it is in all %zu tables (%zu changes, %zu samples)",
               o.units, o.changes, latencies_ms.size() + missed),
        format("p50 %.0f ms, p99 %.0f ms, max %.0f ms%s%s", percentile(latencies_ms, 0.5), p99,
               percentile(latencies_ms, 1.0),
               missed ? format(", %zu samples not within 10 s", missed).c_str() : "",
               failed ? format(", %zu commands failed", failed).c_str() : ""),
        "p99 < 2 s", missed == 0 && failed == 0 && p99 >= 0 && p99 < 2000 ? "yes" : "NO");
    std::string kinds;
    for (const auto &[kind, v] : by_kind)
        kinds += format("%s%s p50 %.0f ms, p99 %.0f ms", kinds.empty() ? "" : "; ", kind.c_str(),
                        percentile(v, 0.5), percentile(v, 0.99));
    std::sort(changes_seen.begin(), changes_seen.end(),
              [](const Slow &a, const Slow &b) { return a.last_ms > b.last_ms; });
    std::string slowest;
    for (size_t n = 0; n < std::min<size_t>(5, changes_seen.size()); ++n) {
        const Slow &c = changes_seen[n];
        slowest += format("%s#%zu %s: command %.0f ms, first unit %.0f, median %.0f, last %.0f ms",
                          n ? "; " : "", c.j, c.kind.c_str(), c.call_ms, c.first_ms, c.median_ms,
                          c.last_ms);
    }
    note("change by kind: " + kinds + ". The slowest changes (to their last unit): " + slowest);
    note(format("change: CPU over the %.0f s of the changes: the agents %.1f s in all (%.2f ms per "
                "unit per change), door-site %.2f s, the broker %.2f s; this machine's CPUs %.0f%% "
                "busy (%.1f of %u)",
                changes_s, agents_cpu, agents_cpu * 1000 / static_cast<double>(o.units * o.changes),
                site_cpu, broker_cpu, host_busy * 100,
                host_busy * std::thread::hardware_concurrency(),
                std::thread::hardware_concurrency()));
    note(format("change: the command itself (connect, the service's store and publication, its "
                "answer) p50 %.1f ms, max %.1f ms; one read of all %zu tables (the bench's "
                "resolution) p50 %.1f ms, max %.1f ms",
                percentile(call_ms, 0.5), percentile(call_ms, 1.0), o.units,
                percentile(sweep_ms, 0.5), percentile(sweep_ms, 1.0)));
}

// ---- events: from the daemon's socket to door-site's database
// --------------------------------------

// The bench as every unit's daemon: one unbound datagram socket sending to each agent's socket;
// an event the socket refuses (its queue full) waits, oldest first, as in the daemon's ring.
struct Daemons {
    int fd = -1;
    std::vector<sockaddr_un> address;
    std::vector<std::deque<SiteEventMsg>> queued;
    std::vector<uint64_t> made; // per unit
    size_t deferred = 0;        // sends the socket refused at first
};

// The card ID of unit u's n-th event: unique on the site, a 14-digit UID text.
std::string event_id(size_t unit, uint64_t n) {
    return format("%04zX%010llX", unit, static_cast<unsigned long long>(n));
}

struct SentEvent {
    size_t unit;
    Clock::time_point sent;
    double stored_ms = -1;
    bool burst = false;
};

void daemons_open(Daemons *d, const std::vector<AgentProc> &agents) {
    d->fd = event_socket_open();
    d->address.resize(agents.size());
    d->queued.resize(agents.size());
    d->made.assign(agents.size(), 0);
    for (size_t i = 0; i < agents.size(); ++i)
        d->address[i] = unix_socket_address(agents[i].event_socket);
}

// Sends what unit i has queued; each event sent is noted in *sent (by its ID) with its time.
void daemon_flush(Daemons *d, size_t i, std::map<std::string, SentEvent> *sent, bool burst) {
    while (!d->queued[i].empty()) {
        const SiteEventMsg &e = d->queued[i].front();
        if (!event_send(d->fd, d->address[i], e)) {
            ++d->deferred;
            return;
        }
        (*sent)[e.id] = {i, Clock::now(), -1, burst};
        d->queued[i].pop_front();
    }
}

void daemon_emit(Daemons *d, size_t i) {
    d->queued[i].push_back(event_make(SITE_EVENT_REFUSED, event_id(i, d->made[i]++)));
}

// Follows door-site's events table read-only: every row newer than the last one seen.
struct StoredFollower {
    sqlite3 *db = nullptr;
    sqlite3_stmt *newer = nullptr;
    int64_t last = 0;
    size_t wrong_unit = 0; // a row whose unit is not the one the bench sent its ID to
};

bool follower_open(StoredFollower *f, const std::string &path) {
    if (sqlite3_open_v2(path.c_str(), &f->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(f->db, 100);
    sqlite3_stmt *max = nullptr;
    if (sqlite3_prepare_v2(f->db, "SELECT ifnull(max(rowid), 0) FROM events", -1, &max, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(max) != SQLITE_ROW) {
        sqlite3_finalize(max);
        return false;
    }
    f->last = sqlite3_column_int64(max, 0);
    sqlite3_finalize(max);
    return sqlite3_prepare_v2(f->db,
                              "SELECT rowid, unit, user_id FROM events WHERE rowid > ?1"
                              " ORDER BY rowid",
                              -1, &f->newer, nullptr) == SQLITE_OK;
}

void follower_close(StoredFollower *f) {
    sqlite3_finalize(f->newer);
    sqlite3_close(f->db);
    f->db = nullptr;
}

// Marks every newly stored event of *sent with its latency. Result: how many were new.
size_t follower_poll(StoredFollower *f, const std::vector<AgentProc> &agents,
                     std::map<std::string, SentEvent> *sent) {
    size_t n = 0;
    sqlite3_reset(f->newer);
    sqlite3_bind_int64(f->newer, 1, f->last);
    while (sqlite3_step(f->newer) == SQLITE_ROW) {
        const auto now = Clock::now();
        f->last = sqlite3_column_int64(f->newer, 0);
        const std::string unit = reinterpret_cast<const char *>(sqlite3_column_text(f->newer, 1));
        const std::string id = reinterpret_cast<const char *>(sqlite3_column_text(f->newer, 2));
        auto it = sent->find(id);
        if (it == sent->end() || it->second.stored_ms >= 0)
            continue;
        if (agents[it->second.unit].unit != unit) {
            ++f->wrong_unit;
            continue;
        }
        it->second.stored_ms = std::chrono::duration<double>(now - it->second.sent).count() * 1000;
        ++n;
    }
    sqlite3_reset(f->newer);
    return n;
}

void measure_events(Site *s, const Options &o) {
    const double spacing_s = EVENT_PERIOD_S / static_cast<double>(o.units);
    std::printf("\n[events] every unit one event every %.0f s (%.0f events/s in all, one every "
                "%.1f ms) for %d s, then one at every unit at once\n",
                EVENT_PERIOD_S, static_cast<double>(o.units) / EVENT_PERIOD_S, spacing_s * 1000,
                o.load_s);
    Daemons d;
    daemons_open(&d, s->agents);
    StoredFollower f;
    if (d.fd < 0 || !follower_open(&f, s->site.database)) {
        row("events", "FAILED: cannot open the daemons' socket or read door-site's database");
        return;
    }
    std::map<std::string, SentEvent> sent;
    const double site_cpu0 = proc_cpu_s(s->site.pid);
    const double broker_cpu0 = proc_cpu_s(s->broker.pid);
    // Sustained load: event m goes to unit m % N at m x spacing.
    const auto start = Clock::now();
    size_t m = 0;
    size_t stored = 0;
    while (seconds_since(start) < o.load_s) {
        const double t = seconds_since(start);
        while (static_cast<double>(m) * spacing_s <= t) {
            daemon_emit(&d, m % o.units);
            ++m;
        }
        for (size_t i = 0; i < o.units; ++i)
            if (!d.queued[i].empty())
                daemon_flush(&d, i, &sent, false);
        stored += follower_poll(&f, s->agents, &sent);
        sleep_ms(1);
    }
    const double load_s = seconds_since(start);
    const double site_cpu = proc_cpu_s(s->site.pid) - site_cpu0;
    const double broker_cpu = proc_cpu_s(s->broker.pid) - broker_cpu0;
    auto settle = [&](Clock::time_point from) {
        while (Clock::now() - from < STORE_LIMIT) {
            bool queued = false;
            for (size_t i = 0; i < o.units; ++i)
                if (!d.queued[i].empty()) {
                    daemon_flush(&d, i, &sent, false);
                    queued = true;
                }
            stored += follower_poll(&f, s->agents, &sent);
            if (!queued && stored == sent.size())
                return true;
            sleep_ms(1);
        }
        return false;
    };
    (void)settle(Clock::now());
    std::vector<double> load_ms;
    for (const auto &[id, e] : sent)
        if (e.stored_ms >= 0)
            load_ms.push_back(e.stored_ms);
    const size_t load_sent = sent.size();
    const size_t load_lost = load_sent - load_ms.size();

    // The burst: one event at every unit at once.
    sleep_ms(1000);
    const size_t before = sent.size();
    const auto burst = Clock::now();
    for (size_t i = 0; i < o.units; ++i) {
        daemon_emit(&d, i);
        daemon_flush(&d, i, &sent, true);
    }
    const double sending_ms = seconds_since(burst) * 1000;
    double all_ms = -1;
    while (Clock::now() - burst < STORE_LIMIT) {
        bool queued = false;
        for (size_t i = 0; i < o.units; ++i)
            if (!d.queued[i].empty()) {
                daemon_flush(&d, i, &sent, true);
                queued = true;
            }
        stored += follower_poll(&f, s->agents, &sent);
        if (!queued && stored == sent.size()) {
            all_ms = seconds_since(burst) * 1000;
            break;
        }
        sleep_ms(1);
    }
    std::vector<double> burst_ms;
    for (const auto &[id, e] : sent)
        if (e.burst && e.stored_ms >= 0)
            burst_ms.push_back(e.stored_ms);
    const size_t burst_sent = sent.size() - before;
    size_t queued_left = 0;
    for (const auto &q : d.queued)
        queued_left += q.size();
    const size_t lost = load_lost + (burst_sent - burst_ms.size()) + queued_left;
    const size_t wrong = f.wrong_unit;
    follower_close(&f);
    ::close(d.fd);

    const double p99 = percentile(load_ms, 0.99);
    row(format("events: sustained, each of %zu units one event every %.0f s (%.1f/s in all) for "
               "%.0f s: the bench's send into the agent's socket to the row in door-site's "
               "database",
               o.units, EVENT_PERIOD_S, static_cast<double>(o.units) / EVENT_PERIOD_S, load_s),
        format("%zu events: p50 %.0f ms, p99 %.0f ms, max %.0f ms; %zu not stored; door-site "
               "used %.1f s of CPU (%.0f%% of a core), the broker %.1f s",
               load_sent, percentile(load_ms, 0.5), p99, percentile(load_ms, 1.0), load_lost,
               site_cpu, 100 * site_cpu / load_s, broker_cpu),
        "p99 < 1 s", load_lost == 0 && p99 >= 0 && p99 < 1000 ? "yes" : "NO");
    row(format("events: a burst, one event at every one of the %zu units at once (sent in %.0f "
               "ms)",
               o.units, sending_ms),
        all_ms < 0 ? format("NOT all stored within %.0f s: %zu of %zu",
                            std::chrono::duration<double>(STORE_LIMIT).count(), burst_ms.size(),
                            burst_sent)
                   : format("all %zu stored %.2f s after the first send (per event p50 %.0f ms, "
                            "p99 %.0f ms)",
                            burst_sent, all_ms / 1000, percentile(burst_ms, 0.5),
                            percentile(burst_ms, 0.99)),
        "< 5 s", all_ms >= 0 && all_ms < 5000 ? "yes" : "NO");
    row("events: lost (sent into an agent's socket, never stored by door-site), both phases",
        format(
            "%zu of %zu; %zu stored under another unit; %zu sends the agents' sockets refused at "
            "first (sent again)",
            lost, sent.size() + queued_left, wrong, d.deferred),
        "0", lost == 0 && wrong == 0 ? "yes" : "NO");
}

// ---- restart: the broker back without its store
// ------------------------------------------------------

void measure_restart(Site *s, const Options &o) {
    std::printf("\n[restart] the broker killed, its store removed, started again on port %d\n",
                s->broker.port);
    Tables tables;
    std::map<std::string, std::string> site;
    if (!site_users_now(s->site, &site) || !tables_open(&tables, s->agents)) {
        row("restart", "FAILED: cannot read door-site's list or the units' tables");
        tables_close(&tables);
        return;
    }
    const long long expected = static_cast<long long>(site.size());
    std::vector<size_t> syncs_before, incomplete_before, connects_before;
    size_t mismatched_before = 0;
    for (size_t i = 0; i < o.units; ++i) {
        syncs_before.push_back(log_count(s->agents[i].log, SYNC_LINE));
        incomplete_before.push_back(log_count(s->agents[i].log, INCOMPLETE_LINE));
        connects_before.push_back(log_count(s->agents[i].log, CONNECTED_LINE));
        mismatched_before += table_count(&tables, i) != expected ? 1 : 0;
    }
    const size_t site_rounds = log_count(s->site.log, RECONCILED_LINE);
    // A store to remove: the broker saves on SIGUSR1 (autosave is off).
    (void)::remove(s->broker.store().c_str());
    (void)::kill(s->broker.pid, SIGUSR1);
    const bool saved = wait_until([&] { return file_bytes(s->broker.store()) > 0; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(10));
    sleep_ms(500); // the save is written whole
    const long long store_bytes = file_bytes(s->broker.store());
    child_stop(&s->broker.pid, SIGKILL, std::chrono::seconds(10));
    const auto start = Clock::now();
    const bool removed_store = ::remove(s->broker.store().c_str()) == 0;
    if (!broker_start(&s->broker)) {
        row("restart", "FAILED: the broker did not start again");
        tables_close(&tables);
        return;
    }
    const double up_s = seconds_since(start);
    const double broker_cpu0 = proc_cpu_s(s->broker.pid);

    std::vector<double> connected_at(o.units, -1), synced_at(o.units, -1);
    std::vector<long long> fewest(o.units, expected);
    double retained_s = -1, site_round_s = -1, tables_s = -1;
    size_t retained_reads = 0, samples = 0, readings_failed = 0;
    size_t retained_messages = 0; // what the broker sent the bench's reads
    RetainedRead *reading = nullptr;
    int round = 0;
    // A read takes every retained user from the broker: one every RETAINED_READ_PERIOD at most,
    // so that the bench adds little to what the broker sends.
    auto last_read = Clock::now() - RETAINED_READ_PERIOD;
    auto last_sample = Clock::now() - std::chrono::seconds(1);
    bool done = false;
    while (!done && Clock::now() - start < RESTART_LIMIT) {
        const double t = seconds_since(start);
        if (site_round_s < 0 && log_count(s->site.log, RECONCILED_LINE) > site_rounds)
            site_round_s = t;
        // The broker's retained users, read again and again until they match.
        if (retained_s < 0) {
            if (!reading && Clock::now() - last_read >= RETAINED_READ_PERIOD) {
                last_read = Clock::now();
                reading = new RetainedRead;
                if (!retained_begin(reading, s->broker.port, ++round)) {
                    retained_end(reading);
                    delete reading;
                    reading = nullptr;
                }
            } else if (reading && (retained_done(reading) ||
                                   Clock::now() - reading->started > std::chrono::seconds(60))) {
                size_t extra = 0;
                const bool finished = retained_done(reading);
                retained_end(reading);
                ++retained_reads;
                retained_messages += reading->users.size() + 1; // the marker too
                if (finished && retained_matching(*reading, site, &extra) == site.size() &&
                    extra == 0)
                    retained_s = seconds_since(start);
                delete reading;
                reading = nullptr;
            }
        }
        for (size_t i = 0; i < o.units; ++i) {
            if (connected_at[i] < 0 &&
                log_count(s->agents[i].log, CONNECTED_LINE) > connects_before[i])
                connected_at[i] = t;
            if (synced_at[i] < 0 && log_count(s->agents[i].log, SYNC_LINE) > syncs_before[i])
                synced_at[i] = t;
        }
        // Every table sampled: a unit that removed users shows fewer rows.
        if (Clock::now() - last_sample >= std::chrono::milliseconds(200)) {
            last_sample = Clock::now();
            ++samples;
            bool all = true;
            for (size_t i = 0; i < o.units; ++i) {
                const long long n = table_count(&tables, i);
                if (n < 0) {
                    ++readings_failed;
                    all = false;
                    continue;
                }
                fewest[i] = std::min(fewest[i], n);
                all = all && n == expected;
            }
            if (all && tables_s < 0)
                tables_s = seconds_since(start);
            if (!all)
                tables_s = -1;
        }
        done = retained_s >= 0 && tables_s >= 0 &&
               std::find(synced_at.begin(), synced_at.end(), -1.0) == synced_at.end();
        sleep_ms(50);
    }
    if (reading) {
        retained_end(reading);
        delete reading;
    }
    tables_close(&tables);
    const double end_s = seconds_since(start);
    const double broker_cpu = proc_cpu_s(s->broker.pid) - broker_cpu0;
    const long long broker_hwm = proc_value(s->broker.pid, "status", "VmHWM:");
    long long pub_sent = 0, bytes_sent = 0;
    broker_sys_counts(s->broker.port, &pub_sent, &bytes_sent);
    // Whole tables compared with door-site's list at the end.
    size_t equal = 0;
    std::string first_difference;
    for (const AgentProc &a : s->agents) {
        std::string why;
        if (table_matches(a.user_db, site, &why))
            ++equal;
        else if (first_difference.empty())
            first_difference = a.unit + ": " + why;
    }
    long removed_logged = 0;
    size_t fewer = 0, incomplete = 0;
    long long fewest_rows = expected;
    for (size_t i = 0; i < o.units; ++i) {
        removed_logged += removed_in_syncs(s->agents[i], syncs_before[i]);
        fewer += fewest[i] < expected ? 1 : 0;
        fewest_rows = std::min(fewest_rows, fewest[i]);
        incomplete += log_count(s->agents[i].log, INCOMPLETE_LINE) - incomplete_before[i];
    }
    auto high = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
    auto low = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    const bool all_synced = std::find(synced_at.begin(), synced_at.end(), -1.0) == synced_at.end();
    std::string result = format(
        "broker killed (its store, %lld bytes%s, removed: %s), up again after %.2f s; door-site "
        "refilled it (its round done) at %.1f s; the broker's retained users equal door-site's "
        "%zu at %.1f s (%zu reads); units connected again %.1f s to %.1f s; ",
        store_bytes, saved ? "" : " NOT saved", removed_store ? "yes" : "NO", up_s, site_round_s,
        site.size(), retained_s, retained_reads, low(connected_at), high(connected_at));
    result += all_synced
                  ? format("every unit's replay complete again %.1f s to %.1f s (median "
                           "%.1f s); %zu replays found incomplete first",
                           low(synced_at), high(synced_at), percentile(synced_at, 0.5), incomplete)
                  : format("NOT every unit in sync within %.0f s (%zu of %zu)", end_s,
                           static_cast<size_t>(std::count_if(synced_at.begin(), synced_at.end(),
                                                             [](double v) { return v >= 0; })),
                           o.units);
    result += format("; the broker sent %lld publications (%zu of them to the bench's reads; the "
                     "rest %.0f per unit), %.0f MB, used %.0f s of its CPU, VmHWM %.0f MiB",
                     pub_sent, retained_messages,
                     static_cast<double>(pub_sent - static_cast<long long>(retained_messages)) /
                         static_cast<double>(o.units),
                     static_cast<double>(bytes_sent) / 1e6, broker_cpu, mib(broker_hwm));
    result += format("; %zu of %zu tables equal door-site's list at the end%s", equal, o.units,
                     first_difference.empty() ? "" : (" (" + first_difference + ")").c_str());
    row("restart: the broker restarted without its store under " + std::to_string(o.units) +
            " units; until the broker's retained set and every unit's table match door-site",
        result, "", "");
    row("restart: users removed from a unit's table meanwhile",
        format("%ld (by the agents' sync lines); %zu units ever seen with fewer than %lld rows "
               "(fewest %lld) in %zu samples of every table (%zu reads failed)%s",
               removed_logged, fewer, expected, fewest_rows, samples, readings_failed,
               mismatched_before
                   ? format("; %zu tables off before the restart", mismatched_before).c_str()
                   : ""),
        "0", removed_logged == 0 && fewer == 0 && equal == o.units ? "yes" : "NO");
}

// ---- log: door-site's access log at scale
// ------------------------------------------------------------

std::string unit_name(size_t i) {
    return format("u%04zu", i);
}

void measure_log(const std::string &root, const Options &o) {
    std::printf("\n[log] door-site's access log of %zu events: %zu units, a year, %zu users\n",
                o.events, o.units, o.users);
    const std::string dir = root + "/log";
    ::mkdir(dir.c_str(), 0700);
    Broker broker;
    broker.dir = dir;
    broker.persistent = true;
    SiteProc site;
    site_prepare(&site, dir + "/door-site", 0);
    SiteStore store;
    std::string why;
    if (site_store_open(&store, site.database.c_str(), &why) != 0) {
        row("log", "FAILED: " + why);
        return;
    }
    // The fill's connection only: a large page cache for the indexes' random inserts.
    (void)sqlite3_exec(store.db, "PRAGMA cache_size = -2000000", nullptr, nullptr, nullptr);
    std::vector<SiteCsvUser> users;
    for (size_t k = 0; k < o.users; ++k)
        users.push_back({user_id(k), user_name(k), user_secured(k), k + 2});
    SiteImportResult imported;
    const int64_t now = ::time(nullptr);
    if (site_store_users_import(&store, users, "bench", now - 366 * 86400, &imported) != 0) {
        row("log", "FAILED: users: " + store.error);
        site_store_close(&store);
        return;
    }
    // Events in the order they arrive over the last 364 days (inside the 365 days door-site
    // keeps): a random unit and user each, 97% granted, 3% refused cards that are no user.
    std::mt19937_64 rng(20270104);
    const int64_t first = now - 364 * 86400;
    const double step = static_cast<double>(now - 600 - first) / static_cast<double>(o.events);
    std::vector<uint64_t> seqs(o.units, 0);
    const auto start = Clock::now();
    size_t done = 0;
    bool ok = true;
    while (ok && done < o.events) {
        ok = sqlite3_exec(store.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        const size_t end = std::min(o.events, done + EVENTS_PER_TRANSACTION);
        for (; ok && done < end; ++done) {
            const size_t unit = rng() % o.units;
            const bool refused = rng() % 100 < 3;
            SiteEventRecord e;
            e.unit = unit_name(unit);
            e.seq = ++seqs[unit];
            e.time = first + static_cast<int64_t>(static_cast<double>(done) * step);
            e.kind = refused ? "refused" : "granted";
            e.user_id = refused
                            ? format("%08X", 0x30000000u + static_cast<uint32_t>(rng() % 100000))
                            : user_id(rng() % o.users);
            e.received_at = e.time + static_cast<int64_t>(rng() % 3);
            OutboxEvent sent{};
            sent.seq = e.seq;
            sent.time_s = e.time;
            sent.kind = refused ? SITE_EVENT_REFUSED : SITE_EVENT_GRANTED;
            sent.id = e.user_id;
            e.body = outbox_event_json(e.unit, sent); // as the unit's agent publishes it
            ok = site_store_event_add(&store, e) == 1;
        }
        ok = ok && sqlite3_exec(store.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (done % 1000000 == 0 || done == o.events)
            std::printf("  %zu events stored, %.0f s\n", done, seconds_since(start));
    }
    const double fill_s = seconds_since(start);
    if (!ok) {
        row("log", "FAILED: filling the log: " + store.error);
        site_store_close(&store);
        return;
    }
    (void)sqlite3_exec(store.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    site_store_close(&store);
    const long long db_bytes = file_bytes(site.database) + file_bytes(site.database + "-wal");
    note(format("log: %zu events stored with site_store_event_add in transactions of %zu in %.0f "
                "s (%.0f events/s)",
                o.events, EVENTS_PER_TRANSACTION, fill_s, static_cast<double>(o.events) / fill_s));

    // door-site on that database, with its broker.
    if (!broker_start(&broker)) {
        row("log", "FAILED: the broker did not start");
        return;
    }
    site_prepare(&site, dir + "/door-site", broker.port);
    const auto up = Clock::now();
    if (!site_start(&site)) {
        row("log", "FAILED: door-site did not start on the log (" + site.log + ")");
        broker_stop(&broker);
        return;
    }
    const double up_s = seconds_since(up);
    struct Query {
        const char *what;
        std::function<std::vector<std::string>()> words;
        std::vector<double> ms{};
        size_t short_answers = 0;
        size_t failed = 0;
    };
    std::mt19937_64 pick(7);
    std::vector<Query> queries = {
        {"a unit's last 100 events (`events --unit U --count 100`)",
         [&] {
             return std::vector<std::string>{"events", "--unit", unit_name(pick() % o.units),
                                             "--count", std::to_string(RESULT_COUNT)};
         }},
        {"a user's full name (`events --name \"Given Family\" --count 100`)",
         [&] {
             return std::vector<std::string>{"events", "--name", user_name(pick() % o.users),
                                             "--count", std::to_string(RESULT_COUNT)};
         }},
        {"a part of a name, 3 to 6 letters from a random place of a user's name (`events --name "
         "TEXT --count 100`)",
         [&] {
             const std::string name = user_name(pick() % o.users);
             const size_t len = 3 + pick() % 4;
             const size_t at = pick() % (name.size() - len + 1);
             return std::vector<std::string>{"events", "--name", name.substr(at, len), "--count",
                                             std::to_string(RESULT_COUNT)};
         }},
        {"a user's card ID (`events --id ID --count 100`; informational)",
         [&] {
             return std::vector<std::string>{"events", "--id", user_id(pick() % o.users), "--count",
                                             std::to_string(RESULT_COUNT)};
         }},
    };
    // What a fresh service pays for its first queries (its page cache filling) is kept apart.
    std::vector<double> first_ms;
    for (Query &q : queries) {
        const auto t = Clock::now();
        (void)site_call(site.socket, q.words());
        first_ms.push_back(seconds_since(t) * 1000);
    }
    for (size_t n = 0; n < o.queries; ++n)
        for (Query &q : queries) {
            const std::vector<std::string> words = q.words();
            const auto t = Clock::now();
            const CallResult r = site_call(site.socket, words);
            q.ms.push_back(seconds_since(t) * 1000);
            if (r.status != 0)
                ++q.failed;
            else if (line_count(r.out) < RESULT_COUNT)
                ++q.short_answers;
        }
    const long long hwm = proc_value(site.pid, "status", "VmHWM:");
    const long long rss = proc_value(site.pid, "status", "VmRSS:");
    site_stop(&site);
    broker_stop(&broker);
    for (size_t i = 0; i < queries.size(); ++i) {
        const Query &q = queries[i];
        const double p99 = percentile(q.ms, 0.99);
        const bool informational = i == 3;
        row(format("log at %zu events: %s, %zu times through the control socket", o.events, q.what,
                   q.ms.size()),
            format("p50 %.1f ms, p99 %.1f ms, max %.1f ms (the very first %.1f ms)%s%s",
                   percentile(q.ms, 0.5), p99, percentile(q.ms, 1.0), first_ms[i],
                   q.short_answers
                       ? format("; %zu answers under %zu events", q.short_answers, RESULT_COUNT)
                             .c_str()
                       : "",
                   q.failed ? format("; %zu FAILED", q.failed).c_str() : ""),
            informational ? "" : "p99 < 50 ms",
            informational ? "" : (q.failed == 0 && p99 >= 0 && p99 < 50 ? "yes" : "NO"));
    }
    row(format("log at %zu events: door-site's memory after the queries; the database on disk",
               o.events),
        format("VmHWM %.1f MiB, VmRSS %.1f MiB; %.2f GB in all, %.0f MB per 10^6 events; "
               "door-site up in %.2f s on it",
               mib(hwm), mib(rss), static_cast<double>(db_bytes) / 1e9,
               static_cast<double>(db_bytes) / 1e6 / (static_cast<double>(o.events) / 1e6), up_s));
}

// ---- Main
// ----------------------------------------------------------------------------------------------

// The 1, 5 and 15 minute load averages, as /proc/loadavg has them.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string g_load_at_start;

std::string table_text(const Options &o, double total_s) {
    std::ostringstream out;
    out << "door-site benchmark: one Mosquitto broker (127.0.0.1), one door-site and " << o.units
        << " door-agent processes on this machine; no daemon runs: the bench plays each unit's "
           "daemon by sending SiteEventMsg datagrams to the agent's event socket, as doord "
           "does.\n";
    out << "units " << o.units << ", users " << o.users << ", log events " << o.events
        << ", changes " << o.changes << ", load " << o.load_s << " s, queries " << o.queries << "; "
        << std::thread::hardware_concurrency() << " CPUs visible, load average " << g_load_at_start
        << " at the start and " << load_average() << " at the end; whole run "
        << format("%.0f", total_s) << " s\n\n";
    out << report_rows();
    return out.str();
}

int usage() {
    std::fprintf(stderr, "usage: bench_door_site [--units N] [--users N] [--events N] [--changes N]"
                         " [--load-s S] [--queries N] [--only change|events|restart|log] [--quick]"
                         " [--out FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    const bool read = bench_options_read(argc, argv,
                                         {
                                             {"--units", &o.units},
                                             {"--users", &o.users},
                                             {"--events", &o.events},
                                             {"--changes", &o.changes},
                                             {"--load-s", &o.load_s},
                                             {"--queries", &o.queries},
                                             {"--only", &o.only},
                                             {"--out", &o.out},
                                         },
                                         [&o] {
                                             o.units = 5;
                                             o.users = 300;
                                             o.events = 100000;
                                             o.changes = 9;
                                             o.load_s = 12;
                                             o.queries = 20;
                                         });
    if (!read)
        return usage();
    const std::set<std::string> names = {"change", "events", "restart", "log"};
    if (o.users == 0 || o.units == 0 || o.units > 0xFFFF || o.events == 0 || o.changes == 0 ||
        o.load_s < 1 || o.queries == 0 || (!o.only.empty() && !names.count(o.only)))
        return usage();
    // The broker holds a connection per unit, and the bench a table per unit: their descriptor
    // limit as high as this process may go (the children inherit it).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2 * o.units + 256)
            std::fprintf(stderr, "bench_door_site: only %llu descriptors allowed for %zu units\n",
                         static_cast<unsigned long long>(files.rlim_cur), o.units);
    }
    BenchRoot root("bench_door_site");
    if (!root.ok()) {
        std::fprintf(stderr, "bench_door_site: cannot make its directory under /tmp\n");
        return 1;
    }
    stop_signals_handle("bench_door_site", root.path());
    std::printf("bench_door_site: working in %s\n", root.path().c_str());
    mosquitto_lib_init();
    g_load_at_start = load_average();
    const auto start = Clock::now();
    auto wanted = [&](const char *name) { return o.only.empty() || o.only == name; };
    if (wanted("change") || wanted("events") || wanted("restart")) {
        Site site;
        site_setup(&site, root.path(), o);
        if (site.ok && wanted("change"))
            measure_change(&site, o);
        if (site.ok && wanted("events"))
            measure_events(&site, o);
        if (site.ok && wanted("restart"))
            measure_restart(&site, o);
        site_teardown(&site);
        // The units' databases go before the log is built.
        std::error_code ec;
        std::filesystem::remove_all(site.dir, ec);
    }
    if (wanted("log"))
        measure_log(root.path(), o);
    mosquitto_lib_cleanup();

    return report_print(table_text(o, seconds_since(start)), o.out, "bench_door_site");
}
