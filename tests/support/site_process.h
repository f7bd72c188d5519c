// door-site as a process for the tests: its settings file (mode 0600), database, control socket
// and log in a temporary directory of its own, `door-site serve` started and stopped, and its
// command line run against it. The program's path is the caller's (the tests that use it name
// the door-site of their build).
//
// Real processes take unknown time: every wait is for an event, bounded by a generous limit that
// only a failing test reaches.
#pragma once

#include "tests/support/sim_fixture.h"

#include <chrono>
#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr std::chrono::milliseconds SITE_WAIT_LIMIT = std::chrono::seconds(30);

// The text of the file `path` (empty when it cannot be read).
std::string read_text(const std::string &path);
// The number of occurrences of `text` in `all`.
int count_of(const std::string &all, const std::string &text);
// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program `argv` (standard input `input`, its output kept in files in `dir`) and waits
// for it (bounded). Result: its exit status (-1 when it did not exit) and its output.
CliResult run_command(const std::vector<std::string> &argv, const std::string &dir,
                      const std::string &input = "");

class SiteProcess {
  public:
    // Writes the settings for a broker at 127.0.0.1:`port`, prefix "site", the database and the
    // socket inside the directory, the console off (unless `extra` has an http_listen line);
    // `extra` lines ("name=value") follow them.
    SiteProcess(const std::string &program, int port, const std::vector<std::string> &extra = {});
    // Kills the service; prints its log when the test failed.
    ~SiteProcess();
    SiteProcess(const SiteProcess &) = delete;
    SiteProcess &operator=(const SiteProcess &) = delete;

    // Writes the settings again, with `extra` lines in place of the earlier ones; the service
    // reads them at its next start.
    void configure(const std::vector<std::string> &extra);

    std::string config() const { return dir_.path() + "/site.conf"; }
    std::string socket() const { return dir_.path() + "/run/control.sock"; }
    std::string database() const { return dir_.path() + "/site.db3"; }
    const std::string &dir() const { return dir_.path(); }
    const std::string &program() const { return program_; }

    // Starts `door-site serve` (its output appended to the log) and waits for its socket; a
    // service that does not come up fails the test.
    void start();
    // Stops it with `sig` and reaps it. Result: its exit status, -1 when it did not exit (a
    // signal ended it) or was not running.
    int stop(int sig = SIGTERM);
    bool running() const { return pid_ > 0; }
    // The service's log so far (all its runs).
    std::string log() const;
    // Waits until the log holds `text` `count` times or more; a failure is reported.
    bool wait_log(const std::string &text, int count = 1);
    // Runs the command line with `args` (standard input `input`) and waits for it (bounded).
    CliResult cli(const std::vector<std::string> &args, const std::string &input = "");
    // As cli(); a status other than 0 fails the test. Result: its standard output.
    std::string cli_out(const std::vector<std::string> &args);

  private:
    TempDir dir_;
    std::string program_;
    int port_;
    pid_t pid_ = -1;
};
