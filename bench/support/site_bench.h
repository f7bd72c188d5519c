// What the site benchmarks (bench_site, bench_door_site, bench_console) share: their options,
// small timing and /proc helpers,
// the result table's rows and notes, the children the bench started (and their end on Ctrl-C),
// the Debian package's Mosquitto broker with its $SYS counts, the door-agent processes with
// their settings and read-only views of their user tables, and event datagrams sent to an
// agent's socket as the unit's daemon sends them.
#pragma once

#include "app/site_events.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <variant>
#include <vector>

namespace site_bench {

using Clock = std::chrono::steady_clock;

constexpr const char *PREFIX = "site";
constexpr const char *SYNC_LINE = "users in sync with the site";
constexpr const char *CONNECTED_LINE = "door-agent: connected to";

// ---- Small helpers ------------------------------------------------------------------------------

double seconds_since(Clock::time_point start);
void sleep_ms(int ms);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A line of /proc/PID/FILE starting with `key` (e.g. "VmHWM:"), as a number; -1 when missing.
long long proc_value(pid_t pid, const char *file, const char *key);
// User and system CPU seconds the process used so far (/proc/PID/stat); -1 when unreadable.
double proc_cpu_s(pid_t pid);
// The q-quantile (0 < q <= 1) of `v` by rank; -1 when empty.
double percentile(std::vector<double> v, double q);

// How many lines of the file `path` contain `text` (the logs here are a few lines per event).
size_t log_count(const std::string &path, const char *text);

// ---- Options ------------------------------------------------------------------------------------

// One "--NAME VALUE" option of a bench's command line and where its value goes (a count, a whole
// number of seconds or rates, a text).
struct BenchOption {
    const char *name;
    std::variant<size_t *, int *, std::string *> value;
};

// Reads the command line: each option of `options` with its value, and "--quick", which calls
// `quick` where it stands (so an option after it overrides what it set). Result false on a word
// that is none of them or an option without its value.
bool bench_options_read(int argc, char **argv, std::initializer_list<BenchOption> options,
                        const std::function<void()> &quick);

// ---- The report ---------------------------------------------------------------------------------

struct Row {
    std::string measurement;
    std::string result;
    std::string goal;
    std::string met; // "yes", "NO" or "" (no goal)
};

// Notes a row of the table and prints it at once.
void row(const std::string &measurement, const std::string &result, const std::string &goal = "",
         const std::string &met = "");
// Notes a note for under the table and prints it at once.
void note(const std::string &text);
// The table of every row so far (its header line first), then the notes.
std::string report_rows();
// Prints the report `text`, and writes it to the file `out` too unless that is empty. Result:
// the process's exit code (1: `out` could not be written, said on stderr as `program`'s).
int report_print(const std::string &text, const std::string &out, const char *program);

// ---- The children and Ctrl-C --------------------------------------------------------------------

// Every child started here is tracked until it is reaped. With stop_signals_handle, on SIGINT,
// SIGTERM or SIGHUP each is killed and reaped, and the process becomes `rm -rf` of the bench's
// directory (async-signal-safe all the way).
void child_track(pid_t pid);
void child_untrack(pid_t pid);
// `program` names the bench in the message; `root` is the directory removed.
void stop_signals_handle(const char *program, const std::string &root);
// Ends a tracked child (`sig`, then SIGKILL after `limit`) and reaps it; *pid becomes -1.
void child_stop(pid_t *pid, int sig, std::chrono::milliseconds limit);
// Starts `argv` with its output appended to `log`; it dies with the bench. Result: its pid.
pid_t child_spawn(const std::vector<std::string> &argv, const std::string &log);

// ---- The broker ---------------------------------------------------------------------------------

// The Debian package's mosquitto with the settings of the tests' broker (anonymous, no bound on
// queued messages, the default 20 messages in flight per client), its statistics under $SYS
// every second, and, when persistent, its retained messages and sessions saved at its stop (or
// on SIGUSR1) only: a save every second of 10^5 retained messages would be the broker's main
// work. A port of 0 takes a free loopback port at the first start, kept afterwards.
struct Broker {
    std::string dir;
    bool persistent = false;
    int port = 0;
    pid_t pid = -1;
    std::string store() const { return dir + "/mosquitto.db"; }
};

bool broker_start(Broker *b);
// SIGTERM (a persistent broker saves first) and reap.
void broker_stop(Broker *b);
// The broker's own counts since its start ($SYS, retained and renewed every second: the first
// value a new subscriber gets may be old, so the last one after a few renewals); -1 unread.
void broker_sys_counts(int port, long long *pub_sent, long long *bytes_sent);

// ---- The agents ---------------------------------------------------------------------------------

struct AgentProc {
    std::string unit;
    std::string dir;
    std::string config;
    std::string log;
    std::string user_db;
    std::string event_socket;
    pid_t pid = -1;
};

// Makes the unit's directory ROOT/UNIT and settings file (mode 0600, as the agent demands);
// written again when called again. `resync_hours` -1 leaves the agent's default (a kept session,
// a full replay a day); 0: no session, a full replay at every connection.
void agent_prepare(AgentProc *a, const std::string &root, const std::string &unit, int port,
                   int resync_hours = -1);
// Starts the build's door-agent on its settings, its output appended to its log.
bool agent_spawn(AgentProc *a);
// SIGTERM (the agent publishes its offline status and exits) and reap.
void agent_stop(AgentProc *a);

inline size_t log_count(const AgentProc &a, const char *text) {
    return log_count(a.log, text);
}

// ---- The units' tables ------------------------------------------------------------------------

// Read-only views of every unit's table.
struct Tables {
    std::vector<sqlite3 *> dbs;
    std::vector<sqlite3_stmt *> lookup; // the name of one ID
    std::vector<sqlite3_stmt *> count;  // rows
};

// Opens every agent's user database read-only. Result: false when one cannot be read (close
// them all the same).
bool tables_open(Tables *t, const std::vector<AgentProc> &agents);
void tables_close(Tables *t);
// Unit i's row for `id`: 1 with its name in *name, 0 none, -1 unreadable now.
int table_lookup(Tables *t, size_t i, const std::string &id, std::string *name);
// Rows of unit i's table; -1 unreadable now.
long long table_count(Tables *t, size_t i);

// ---- The daemon's side of the event socket ------------------------------------------------------

// A datagram socket of the daemon's kind: unbound, non-blocking.
int event_socket_open();
// An event of `kind` now, with the card ID text `id`, as the daemon makes it.
SiteEventMsg event_make(uint8_t kind, const std::string &id);
// Sends `e` to the agent's socket without waiting. Result: false when the socket refused it (no
// agent, its queue full): the daemon keeps it and tries again.
bool event_send(int fd, const sockaddr_un &to, const SiteEventMsg &e);

} // namespace site_bench
