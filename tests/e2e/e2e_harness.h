// End-to-end harness: one simulated unit per test, made of the real processes. A fresh board
// root in a temporary directory, a board server on it, and doord-sim started on it with its log
// (standard output and standard error, in order) captured to a file. Tests drive the unit
// through the board server's control protocol (as boardctl does) and by datagrams to its door
// socket, and read what a person at the door would see: outputs, prompts and the log.
//
// Real processes on a loaded machine take unknown time: every wait is for an event, bounded by
// a generous limit that only a failing test reaches, and tests assert the order of events and
// lower bounds of their times, never an upper bound. The processes die with the test process
// (also when it crashes or is killed), so none outlives its test.
#pragma once

#include "tests/support/processes.h"
#include "tests/support/sim_fixture.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// How long a wait for an event of the unit lasts at most before the test fails: many times the
// slowest seen on a loaded 2-core machine, and short enough that the waits of one failing test
// stay inside the test runner's time-out.
constexpr std::chrono::milliseconds E2E_WAIT_LIMIT = std::chrono::seconds(30);

class SimUnit {
  public:
    SimUnit();
    ~SimUnit();
    SimUnit(const SimUnit &) = delete;
    SimUnit &operator=(const SimUnit &) = delete;

    const std::string &root() const { return dir_.path(); }

    // Starts the board server. Result true when its socket is up (false at once when the
    // server exited).
    bool start_board();
    // Starts the board server and stores the parameters `params` (name, value) on it, in
    // order. Result as start_board(); a parameter the server refuses fails the test.
    bool start_board(const std::vector<std::pair<std::string, std::string>> &params);
    // Starts doord-sim on the board. Result true when the process started.
    bool start_daemon();
    // Starts doord-sim and waits until it has created its door socket: its log holds the line
    // "Create alarm server sockfd = N successful!!! " `count` times (count the ones of earlier
    // runs in the same root). Result: whether the process started and the line came.
    bool start_daemon_until_ready(int count = 1);
    // Stops doord-sim (SIGTERM, then SIGKILL when it does not end) and reaps it.
    void stop_daemon() { stop(daemon_pid_); }
    // The process id of doord-sim (-1 when it was not started or has been stopped).
    pid_t daemon_pid() const { return daemon_pid_; }

    // Starts door-agent-sim on the board with its settings file at the unit path
    // /etc/door-agent/agent.conf (agent_config_path(); the test writes it first), its log
    // captured apart from the daemon's; the directories a unit has for it are made. Result true
    // when the process started.
    bool start_agent();
    // Stops door-agent-sim (SIGTERM: it says goodbye to the broker) and reaps it.
    void stop_agent() { stop(agent_pid_); }
    // Where the agent's settings file lies on this machine (its directory is made).
    std::string agent_config_path() const;
    // The agent's log so far.
    std::string agent_log() const;

    // Runs a boardctl command on the board server. Result: the reply text; `ok` (if given)
    // tells whether the server accepted the command.
    std::string control(const std::vector<std::string> &words, bool *ok = nullptr);
    // Stores a parameter; fails the test when the server refuses.
    void param(const std::string &name, const std::string &value);

    // Sends `bytes` as one datagram to the unit's door socket. Result true when sent.
    bool send_datagram(const std::vector<uint8_t> &bytes);

    // Enrols card ID `id` in the unit's user table (created when missing), as the unit's user
    // tools do.
    void enrol(const std::string &id);
    // A numeric member of the board's status, or -1000 when it is missing.
    long output(const std::string &name);
    // The board's clock now (0 when the server does not answer).
    uint64_t board_time_us();
    // The changes of output `signal` stamped at `since_us` or later, oldest first.
    struct Change {
        uint64_t time_us;
        std::string signal;
        long value;
    };
    std::vector<Change> changes(const std::string &signal, uint64_t since_us = 0);
    // The prompts the stand-in audio player received, as "MsgState=N", oldest first.
    std::vector<std::string> prompts();
    // Writes expander register `reg` as a driver request from outside the daemon (a state an
    // earlier run left behind). Result true when the board accepted it.
    bool write_expander(uint8_t reg, uint8_t value);

    // Puts a card in the 13.56 MHz field: `args` as boardctl's `card add` takes them (NAME KIND
    // [uid=HEX] ...), and takes one out by its name; a refusal fails the test.
    void add_card(std::vector<std::string> args);
    void remove_card(const std::string &name);

    // Runs doortool-sim on the board with `args` and waits for it to end (bounded; a run past
    // the limit is killed and fails the test). Its standard output and standard error are kept
    // apart.
    struct ToolRun {
        int status = -1; // exit status; -1 when it did not exit normally
        std::string out;
        std::string err;
    };
    // `input`, when given, is the tool's standard input.
    ToolRun doortool(const std::vector<std::string> &args, const std::string &input = "");

    // The daemon's log so far.
    std::string log() const;
    // Waits until the log contains `text` `count` times or more (bounded by `limit`). Result:
    // whether it did.
    bool wait_for_log(const std::string &text, int count = 1,
                      std::chrono::milliseconds limit = E2E_WAIT_LIMIT);
    // Waits until `predicate` holds, checking every 20 ms, at most `limit`.
    template <typename P>
    bool wait_until(P predicate, std::chrono::milliseconds limit = E2E_WAIT_LIMIT);

    // Waits for the daemon to exit by itself (bounded by `limit`). Result: its exit status, or
    // -1 when it is still running (it is then left running, and stopped with the unit).
    int wait_daemon_exit(std::chrono::milliseconds limit = E2E_WAIT_LIMIT);
    // Whether the daemon is still running (false once it has exited, also when a wait above
    // saw it exit).
    bool daemon_running();
    // Sends signal `sig` to the running daemon, as systemd or a person does. Result: whether it
    // was sent.
    bool signal_daemon(int sig);

  private:
    // Ends the process `pid` (SIGTERM, then SIGKILL when it does not end) and reaps it.
    static void stop(pid_t &pid);
    // Reaps the daemon if it has exited. Result true when it has.
    bool reap_daemon();

    TempDir dir_;
    pid_t board_pid_ = -1;
    pid_t daemon_pid_ = -1;
    pid_t agent_pid_ = -1;
    int daemon_status_ = -1; // exit status once reaped
    std::string log_path_;
};

// A shell command line that runs `program` (a path) on this machine: the path itself, or the
// path behind the emulator when the tests are built for another architecture.
std::string shell_command(const std::string &program);

// Runs the real boardctl with `args` (words separated by spaces) on the unit's root. Result: its
// exit status; `out` receives what it printed on standard output and standard error.
int boardctl(const SimUnit &unit, const std::string &args, std::string &out);

// Counts the occurrences of `needle` in `haystack`.
int count_occurrences(const std::string &haystack, const std::string &needle);

template <typename P> bool SimUnit::wait_until(P predicate, std::chrono::milliseconds limit) {
    return ::wait_until(predicate, limit);
}
