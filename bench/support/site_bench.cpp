// The site benchmarks' shared pieces (site_bench.h).
#include "bench/support/site_bench.h"

#include "tests/support/processes.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace site_bench {

// ---- Small helpers ------------------------------------------------------------------------------

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The text is cut to 1023 characters, since vsnprintf never writes past the buffer and always ends
// it with a null.
std::string format(const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The key must stand at the very start of the line. atoll then skips the blanks after it and stops
// at the unit: "VmHWM:   1234 kB" with the key "VmHWM:" gives 1234.
long long proc_value(pid_t pid, const char *file, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atoll(line.c_str() + std::strlen(key));
    // A process that is already gone ends here too: the stream did not open, so getline fails at
    // once.
    return -1;
}

double proc_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);             // one line
    const size_t end = text.rfind(')'); // the command name may hold spaces
    if (end == std::string::npos)
        return -1;
    // Skips the parenthesis and the blank after it, so the first word read is field 3, the state.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Both times are in clock ticks: at 100 ticks a second, utime 200 and stime 50 give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes its own copy of the samples, because it sorts them and the caller's order must stay.
double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    // Nearest rank, counted from 1: of 10 samples, q = 0.5 gives rank 5 (index 4), and q = 0.95
    // gives ceil(9.5) = 10, the largest. The clamp below keeps the rank between 1 and the size.
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// A line counts once however often it holds the text, and a log that cannot be opened counts as 0.
size_t log_count(const std::string &path, const char *text) {
    std::ifstream in(path);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}

// ---- The report ---------------------------------------------------------------------------------

namespace {
// Filled by row() and note() in call order and rendered by report_rows(). There is no lock, so
// only one thread at a time may report.
std::vector<Row> g_rows;
std::vector<std::string> g_notes;
} // namespace

void row(const std::string &measurement, const std::string &result, const std::string &goal,
         const std::string &met) {
    g_rows.push_back({measurement, result, goal, met});
    const std::string verdict = goal.empty() ? "" : "  [goal " + goal + ": " + met + "]";
    std::printf("  %s: %s%s\n", measurement.c_str(), result.c_str(), verdict.c_str());
    // Into a pipe or a file stdout is fully buffered; without the flush a long bench would show
    // its rows late.
    std::fflush(stdout);
}

void note(const std::string &text) {
    g_notes.push_back(text);
    std::printf("  note: %s\n", text.c_str());
    std::fflush(stdout);
}

std::string report_rows() {
    std::ostringstream out;
    out << "| measurement | result | goal | met |\n|---|---|---|---|\n";
    for (const Row &r : g_rows)
        out << "| " << r.measurement << " | " << r.result << " | " << r.goal << " | " << r.met
            << " |\n";
    for (const std::string &n : g_notes)
        out << "\nNote: " << n << "\n";
    return out.str();
}

int report_print(const std::string &text, const std::string &out, const char *program) {
    std::printf("\n%s", text.c_str());
    if (out.empty())
        return 0;
    std::ofstream file(out);
    file << text;
    // A failed open leaves the stream in its failed state and the insertion then does nothing, so
    // this one test also covers the opening.
    if (!file) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, out.c_str());
        return 1;
    }
    return 0;
}

// ---- The children and Ctrl-C --------------------------------------------------------------------

namespace {
// A fixed table, 0 marking a free slot: the signal handler walks it without a lock or an
// allocation, neither of which is allowed there. It bounds how many children can be tracked at one
// time.
constexpr size_t CHILDREN_MAX = 8192;
std::atomic<pid_t> g_children[CHILDREN_MAX];
// Plain buffers filled before the handlers are installed, because the handler cannot build strings
// itself.
char g_root_path[PATH_MAX];
char g_stop_message[256];

// Kills every tracked child before waiting for the first, so they end side by side. Reaping them
// all before the removal means none of them still writes into the directory while rm empties it.
void on_stop_signal(int) {
    for (std::atomic<pid_t> &slot : g_children)
        if (const pid_t pid = slot.load(); pid > 0)
            (void)::kill(pid, SIGKILL);
    for (std::atomic<pid_t> &slot : g_children)
        if (const pid_t pid = slot.load(); pid > 0)
            (void)::waitpid(pid, nullptr, 0);
    (void)!::write(2, g_stop_message, std::strlen(g_stop_message));
    // On success execl does not return and the exit status is rm's. The _exit below is reached
    // only with no directory set or when the exec failed.
    if (g_root_path[0])
        ::execl("/bin/rm", "rm", "-rf", "--", g_root_path, static_cast<char *>(nullptr));
    _exit(130);
}
} // namespace

void child_track(pid_t pid) {
    // The pid of a failed spawn is ignored, so a caller may pass its result on unchecked.
    if (pid <= 0)
        return;
    for (std::atomic<pid_t> &slot : g_children) {
        // Set afresh for each slot: a failed exchange writes the slot's pid into it, and the next
        // slot would then be compared with that pid instead of 0. The exchange also keeps two
        // threads from claiming one slot.
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid))
            return;
    }
}

void child_untrack(pid_t pid) {
    for (std::atomic<pid_t> &slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

void stop_signals_handle(const char *program, const std::string &root) {
    std::snprintf(g_root_path, sizeof g_root_path, "%s", root.c_str());
    std::snprintf(g_stop_message, sizeof g_stop_message,
                  "\n%s: interrupted; every child killed, the bench directory removed\n", program);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

void child_stop(pid_t *pid, int sig, std::chrono::milliseconds limit) {
    // A child never started, or stopped before, has pid -1 here, so stopping twice does nothing.
    if (*pid <= 0)
        return;
    (void)stop_child(*pid, sig, limit);
    // Only after the wait: a Ctrl-C during a long stop still finds the child in the table and
    // kills it.
    child_untrack(*pid);
    *pid = -1;
}

pid_t child_spawn(const std::vector<std::string> &argv, const std::string &log) {
    const pid_t pid = spawn_logged(argv, log);
    if (pid > 0)
        child_track(pid);
    return pid;
}

// ---- The broker ---------------------------------------------------------------------------------

bool broker_start(Broker *b) {
    // Keeping the port across restarts matters because the agents' settings files hold it.
    if (b->port == 0)
        b->port = free_loopback_port();
    const std::string config = b->dir + "/mosquitto.conf";
    {
        // The block closes the file, and so flushes it, before mosquitto is started to read it.
        std::ofstream out(config);
        out << "listener " << b->port << " 127.0.0.1\n"
            << "allow_anonymous true\nmax_queued_messages 0\nsys_interval 1\n"
            << "log_dest stderr\nlog_type error\nlog_type warning\n";
        if (b->persistent)
            out << "persistence true\npersistence_location " << b->dir << "/\n"
                << "autosave_interval 0\n";
        else
            out << "persistence false\n";
        // Started as root, mosquitto would otherwise switch to an unprivileged user, who may not
        // be able to write in this directory.
        if (::geteuid() == 0)
            out << "user root\n";
    }
    b->pid = spawn_mosquitto(config, b->dir + "/mosquitto.log");
    child_track(b->pid);
    if (b->pid < 0)
        return false;
    if (wait_until_listening(b->pid, b->port, std::chrono::seconds(60)))
        return true;
    // Leaves pid at -1, so a later broker_stop does nothing.
    child_stop(&b->pid, SIGKILL, std::chrono::seconds(5));
    return false;
}

void broker_stop(Broker *b) {
    // The limit is generous because a persistent broker writes its store only now: a SIGKILL in
    // the middle would lose it.
    child_stop(&b->pid, SIGTERM, std::chrono::seconds(60));
}

void broker_sys_counts(int port, long long *pub_sent, long long *bytes_sent) {
    // Shared between the caller and the network thread of libmosquitto, which runs the callbacks.
    struct Sys {
        std::mutex mutex;
        std::map<std::string, std::string> latest;
    } sys;
    *pub_sent = *bytes_sent = -1;
    // Without a client ID the library makes a random one, which it allows only with a clean
    // session.
    mosquitto *m = mosquitto_new(nullptr, true, &sys);
    if (!m)
        return;
    // Subscribing from the callback waits for the broker's acceptance, and does it again after a
    // reconnect, as a clean session keeps no subscriptions.
    mosquitto_connect_callback_set(m, [](mosquitto *c, void *, int rc) {
        if (rc == 0) {
            (void)mosquitto_subscribe(c, nullptr, "$SYS/broker/publish/messages/sent", 0);
            (void)mosquitto_subscribe(c, nullptr, "$SYS/broker/bytes/sent", 0);
        }
    });
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *msg) {
        auto *s = static_cast<Sys *>(self);
        std::lock_guard<std::mutex> lock(s->mutex);
        // The payload has a length and no promised terminating null. A newer value replaces the
        // topic's older one.
        s->latest[msg->topic] = std::string(static_cast<const char *>(msg->payload),
                                            static_cast<size_t>(std::max(msg->payloadlen, 0)));
    });
    if (mosquitto_connect(m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
        mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS) {
        sleep_ms(2500); // retained values may be a second old: the ones after a few renewals
        // Needed as the network thread is still running. It is released at the end of this block,
        // before mosquitto_loop_stop: joining a thread that waits for this mutex would hang.
        std::lock_guard<std::mutex> lock(sys.mutex);
        // Asked first because operator[] would insert an empty text, and the result would be 0
        // instead of -1.
        if (sys.latest.count("$SYS/broker/publish/messages/sent"))
            *pub_sent = std::atoll(sys.latest["$SYS/broker/publish/messages/sent"].c_str());
        if (sys.latest.count("$SYS/broker/bytes/sent"))
            *bytes_sent = std::atoll(sys.latest["$SYS/broker/bytes/sent"].c_str());
    }
    (void)mosquitto_disconnect(m);
    (void)mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
}

// ---- The agents ---------------------------------------------------------------------------------

void agent_prepare(AgentProc *a, const std::string &root, const std::string &unit, int port,
                   int resync_hours) {
    a->unit = unit;
    // The unit's files all sit under this directory, so units sharing a root need distinct names.
    // An existing directory is no error, which lets the settings be written again.
    a->dir = root + "/" + unit;
    ::mkdir(a->dir.c_str(), 0700);
    a->config = a->dir + "/agent.conf";
    a->log = a->dir + "/agent.log";
    a->user_db = a->dir + "/userdb.db3";
    a->event_socket = a->dir + "/run/events.sock";
    {
        std::ofstream out(a->config);
        out << "broker_port=" << port << "\nunit=" << unit << "\nprefix=" << PREFIX << "\n"
            << "user_db=" << a->user_db << "\noutbox=" << a->dir << "/outbox.db3\n"
            << "event_socket=" << a->event_socket << "\ndoor_socket=" << a->dir << "/door.sock\n";
        if (resync_hours >= 0)
            out << "resync_hours=" << resync_hours << "\n";
    }
    ::chmod(a->config.c_str(), 0600);
}

bool agent_spawn(AgentProc *a) {
    a->pid = child_spawn({DOOR_AGENT_PATH, "--config", a->config}, a->log);
    return a->pid > 0;
}

void agent_stop(AgentProc *a) {
    child_stop(&a->pid, SIGTERM, std::chrono::seconds(30));
}

// ---- The units' tables ------------------------------------------------------------------------

bool tables_open(Tables *t, const std::vector<AgentProc> &agents) {
    // Every slot starts as null, so that tables_close can run after a failure halfway: SQLite
    // accepts null in finalize and close.
    t->dbs.assign(agents.size(), nullptr);
    t->lookup.assign(agents.size(), nullptr);
    t->count.assign(agents.size(), nullptr);
    for (size_t i = 0; i < agents.size(); ++i) {
        // Read-only never creates a missing file, and preparing fails without the userinfo table,
        // so both must exist before this call.
        if (sqlite3_open_v2(agents[i].user_db.c_str(), &t->dbs[i], SQLITE_OPEN_READONLY, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(t->dbs[i], "SELECT name FROM userinfo WHERE ID = ?1", -1,
                               &t->lookup[i], nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(t->dbs[i], "SELECT count(*) FROM userinfo", -1, &t->count[i],
                               nullptr) != SQLITE_OK)
            return false;
        // A lookup that meets a writer's lock waits up to about 100 ms, then reports -1.
        sqlite3_busy_timeout(t->dbs[i], 100);
    }
    return true;
}

void tables_close(Tables *t) {
    for (size_t i = 0; i < t->dbs.size(); ++i) {
        // Statements go before their connection: sqlite3_close refuses one that still has any and
        // leaves it open.
        sqlite3_finalize(t->lookup[i]);
        sqlite3_finalize(t->count[i]);
        sqlite3_close(t->dbs[i]);
    }
    // The loop runs over dbs, so emptying it makes a second close harmless.
    t->dbs.clear();
}

int table_lookup(Tables *t, size_t i, const std::string &id, std::string *name) {
    sqlite3_stmt *st = t->lookup[i];
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    // SQLITE_ROW gives 1, SQLITE_DONE gives 0, and anything else, such as SQLITE_BUSY, gives -1.
    int result = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
    // Copied before the reset below, which ends the life of SQLite's text pointer.
    if (result == 1)
        *name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    // Ends the read as well, so an idle statement holds no lock against the agent's writes.
    sqlite3_reset(st);
    return result;
}

long long table_count(Tables *t, size_t i) {
    sqlite3_stmt *st = t->count[i];
    sqlite3_reset(st);
    const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    return n;
}

// ---- The daemon's side of the event socket ------------------------------------------------------

int event_socket_open() {
    // Close-on-exec keeps the agents and brokers spawned later from inheriting the socket.
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

SiteEventMsg event_make(uint8_t kind, const std::string &id) {
    // Zeroed first, so fields not set here are sent as 0. An ID longer than its field is cut, with
    // its null kept.
    SiteEventMsg e{};
    e.version = SITE_EVENT_VERSION;
    e.kind = kind;
    e.time_s = ::time(nullptr);
    std::snprintf(e.id, sizeof e.id, "%s", id.c_str());
    return e;
}

bool event_send(int fd, const sockaddr_un &to, const SiteEventMsg &e) {
    // A datagram goes whole or not at all, so any other result, a full queue included, is a
    // refusal.
    return ::sendto(fd, &e, sizeof e, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr *>(&to),
                    sizeof to) == static_cast<ssize_t>(sizeof e);
}

bool bench_options_read(int argc, char **argv, std::initializer_list<BenchOption> options,
                        const std::function<void()> &quick) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick();
            continue;
        }
        const BenchOption *option = nullptr;
        for (const BenchOption &o : options)
            if (arg == o.name)
                option = &o;
        // Options before the bad word have already been stored when this returns false.
        if (!option || i + 1 >= argc)
            return false;
        // Steps over the value, so whatever follows an option is taken as its value, even
        // "--quick".
        const char *text = argv[++i];
        // get_if returns a pointer to the stored pointer, hence the two stars. Text that is no
        // number is stored as 0.
        if (auto count = std::get_if<size_t *>(&option->value))
            **count = std::strtoull(text, nullptr, 10);
        else if (auto number = std::get_if<int *>(&option->value))
            **number = std::atoi(text);
        else
            *std::get<std::string *>(option->value) = text;
    }
    return true;
}

} // namespace site_bench
