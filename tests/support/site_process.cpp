// door-site as a process for the tests. See site_process.h.
#include "tests/support/site_process.h"

#include "tests/support/processes.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A file that cannot be opened gives the same empty string as an empty one, so wait_log can poll
// the log before the service has created it.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_of(const std::string &all, const std::string &text) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b".
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

SiteProcess::SiteProcess(const std::string &program, int port,
                         const std::vector<std::string> &extra)
    : program_(program), port_(port) {
    configure(extra);
}

void SiteProcess::configure(const std::vector<std::string> &extra) {
    std::ofstream out(config());
    out << "broker_port=" << port_ << "\nprefix=site\nclient_id=door-site-test\n"
        << "database=" << database() << "\n"
        << "control_socket=" << socket() << "\n";
    // The console is off unless a test asks for it (tests run side by side: no fixed port).
    bool http = false;
    // rfind from position 0 matches only at the start of the line, so this is a prefix test.
    for (const std::string &line : extra)
        http = http || line.rfind("http_listen=", 0) == 0;
    if (!http)
        out << "http_listen=off\n";
    for (const std::string &line : extra)
        out << line << "\n";
    out.close();
    ::chmod(config().c_str(), 0600);
}

SiteProcess::~SiteProcess() {
    // This runs before dir_ is destroyed, so the service is gone before its directory is, and the
    // log can still be read below.
    stop(SIGKILL);
    if (::testing::Test::HasFailure())
        std::printf("--- log of door-site ---\n%s", log().c_str());
}

void SiteProcess::start() {
    // A second start would overwrite the pid of the running child, which could then no longer be
    // stopped; stop() sets pid_ back to -1.
    ASSERT_LT(pid_, 0);
    const std::string log_path = dir_.path() + "/site.log";
    const std::string conf = config();
    const pid_t parent = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call; a changed parent
        // pid shows that it died before.
        if (::getppid() != parent)
            _exit(127);
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        exec_program({program_, "--config", conf, "serve"});
        // Reached only when the exec fails; _exit keeps the child from running the test program's
        // exit handlers and flushing its copied output buffers.
        _exit(127);
    }
    ASSERT_GT(pid_, 0);
    struct stat st {};
    ASSERT_TRUE(wait_until([&] { return ::stat(socket().c_str(), &st) == 0; }, SITE_WAIT_LIMIT))
        << log();
}

int SiteProcess::stop(int sig) {
    if (pid_ <= 0)
        return -1;
    const int status = stop_child(pid_, sig, SITE_WAIT_LIMIT);
    // Cleared so that start() may run again and the destructor does not signal a reaped pid.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SiteProcess::log() const {
    return read_text(dir_.path() + "/site.log");
}

bool SiteProcess::wait_log(const std::string &text, int count) {
    // The log is appended to across runs, so a line printed once per run needs `count` 2 after one
    // restart.
    const bool ok = wait_until([&] { return count_of(log(), text) >= count; }, SITE_WAIT_LIMIT);
    if (!ok)
        ADD_FAILURE() << "door-site log lacks \"" << text << "\" x" << count;
    return ok;
}

CliResult run_command(const std::vector<std::string> &argv, const std::string &dir,
                      const std::string &input) {
    const std::string out_path = dir + "/cli.out";
    const std::string err_path = dir + "/cli.err";
    const std::string in_path = dir + "/cli.in";
    {
        // The inner scope closes the stream, so the input is on disk before the child opens it.
        std::ofstream in(in_path, std::ios::trunc);
        in << input;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Truncated, unlike the service's log: each run in `dir` replaces the last one's files, so
        // two runs must not overlap there.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open(in_path.c_str(), O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        exec_program(argv);
        _exit(127);
    }
    CliResult r;
    const int status = stop_child(pid, 0, SITE_WAIT_LIMIT);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has ended, when its output is complete.
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}

CliResult SiteProcess::cli(const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv = {program_, "--config", config()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, dir_.path(), input);
}

std::string SiteProcess::cli_out(const std::vector<std::string> &args) {
    const CliResult r = cli(args);
    // EXPECT lets the function still return a value; ASSERT needs a void function.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}
