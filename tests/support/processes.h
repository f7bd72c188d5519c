// Small helpers for tests and benchmarks that run real servers on this machine: a free loopback
// TCP port, whether a port takes connections, the bounded wait for what a real process does, and
// ending a child process within a bound.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <vector>

// Checks `predicate` every `step` until it holds (true) or `limit` has passed (false): the wait
// for an event of a real process that announces nothing (a log line, a row, a listening port).
// Only a failing test reaches the limit.
template <typename P>
bool wait_until(P predicate, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The command words that start a program of this build: `argv` itself, or `argv` behind the
// emulator when the build is for another architecture (nothing runs foreign binaries by itself
// on the build machine).
std::vector<std::string> program_command(const std::vector<std::string> &argv);

// Replaces the calling process (a fresh child) with program_command(argv); returns only when the
// exec failed.
void exec_program(const std::vector<std::string> &argv);

// A TCP port of 127.0.0.1 that was free a moment ago (0 when none could be had).
int free_loopback_port();

// Whether a TCP connection to 127.0.0.1:`port` is accepted now.
bool loopback_port_accepts(int port);

// Sends `sig` to the child `pid` and reaps it; a child still running after `limit` is killed
// (SIGKILL; *killed, when given, tells) and reaped. Result: its wait status. The wait needs
// pidfds (Linux 5.3); without them it lasts until the child ends.
int stop_child(pid_t pid, int sig, std::chrono::milliseconds limit, bool *killed = nullptr);

// Starts `argv` (argv[0] a path, or a program name looked up on PATH) in a child whose standard
// output and error are appended to `log` and which dies with the calling process. Result: its
// pid, or -1.
pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log);

// Starts the Debian package's mosquitto with the configuration file `config`, its output
// appended to `log`; it dies with the calling process. Result: its pid, or -1.
pid_t spawn_mosquitto(const std::string &config, const std::string &log);

// The address of the Unix socket at `path` (cut to what sun_path holds).
sockaddr_un unix_socket_address(const std::string &path);

// Waits until 127.0.0.1:`port` accepts connections (true), or the child `pid` exited or `limit`
// passed (false; the child is not reaped: stop_child does that).
bool wait_until_listening(pid_t pid, int port, std::chrono::milliseconds limit);
