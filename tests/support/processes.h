// Small helpers for tests and benchmarks that run real servers on this machine: a free loopback
// TCP port, whether a port takes connections, and ending a child process within a bound.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

// A TCP port of 127.0.0.1 that was free a moment ago (0 when none could be had).
int free_loopback_port();

// Whether a TCP connection to 127.0.0.1:`port` is accepted now.
bool loopback_port_accepts(int port);

// Sends `sig` to the child `pid` and reaps it; a child still running after `limit` is killed
// (SIGKILL) and reaped. Result: its wait status.
int stop_child(pid_t pid, int sig, std::chrono::milliseconds limit);

// Starts the Debian package's mosquitto with the configuration file `config`, its output
// appended to `log`; it dies with the calling process. Result: its pid, or -1.
pid_t spawn_mosquitto(const std::string &config, const std::string &log);

// Waits until 127.0.0.1:`port` accepts connections (true), or the child `pid` exited or `limit`
// passed (false; the child is not reaped: stop_child does that).
bool wait_until_listening(pid_t pid, int port, std::chrono::milliseconds limit);
