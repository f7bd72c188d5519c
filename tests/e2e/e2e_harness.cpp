// End-to-end harness; see e2e_harness.h.
#include "tests/e2e/e2e_harness.h"

#include "app/userdb.h"
#include "sim/board_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The parent gets fork()'s result at once: the child's id, or -1, which the callers test. A
// program that cannot be executed shows up later, as a child that exits with 127. An empty
// board_root_env leaves DOORD_BOARD_ROOT as inherited; the board server is started that way
// because it gets its root by --root.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path,
            const std::string &board_root_env) {
    // Taken before the fork: once the parent has died, getppid() in the child names the process
    // that adopted it, so the child needs the old id to compare with.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Die with the test process, also when it crashes or the test runner kills it on a
    // time-out; a parent that died before this line is caught by the check after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Appending lets a second daemon run in the same root add to the log of the first, so tests
    // count a line's occurrences over all runs.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
        close(log);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!board_root_env.empty())
        setenv("DOORD_BOARD_ROOT", board_root_env.c_str(), 1);
    exec_program(argv);
    _exit(127);
}
} // namespace

std::string shell_command(const std::string &program) {
    std::string command;
    // The words are joined without quoting, so none may hold a space or a character special to the
    // shell.
    for (const auto &word : program_command({program}))
        command += (command.empty() ? "" : " ") + word;
    return command;
}

// Occurrences do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, as the
// search would then never move on.
int count_occurrences(const std::string &haystack, const std::string &needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

SimUnit::SimUnit() : log_path_(dir_.path() + "/daemon.log") {}

// The board server goes last, so that the agent and the daemon can still reach it while they shut
// down. The temporary directory is a member and outlives this body.
SimUnit::~SimUnit() {
    stop(agent_pid_);
    stop(daemon_pid_);
    stop(board_pid_);
}

// The id is taken by reference and set to -1, which makes a second stop do nothing, as when a test
// calls stop_daemon() before the destructor runs. Ids of 0 and below must not reach kill(), where
// they mean groups of processes.
void SimUnit::stop(pid_t &pid) {
    if (pid <= 0)
        return;
    bool killed = false;
    (void)stop_child(pid, SIGTERM, E2E_WAIT_LIMIT, &killed);
    if (killed)
        ADD_FAILURE() << "process " << pid << " ignored SIGTERM; killed";
    pid = -1;
}

bool SimUnit::start_board() {
    board_pid_ = spawn({BOARD_SERVER_PATH, "--root", root()}, dir_.path() + "/board.log", "");
    if (board_pid_ < 0)
        return false;
    // The wait ends on either of two events: the server answers a harmless query, or it has
    // exited. The second saves waiting out the whole limit.
    bool exited = false;
    bool up = wait_until([&] {
        std::string reply;
        if (board_control_call(root(), {"params"}, reply) >= 0)
            return true;
        exited = waitpid(board_pid_, nullptr, WNOHANG) == board_pid_;
        return exited;
    });
    // waitpid() has already reaped it, so stop() must not signal this id any more.
    if (exited)
        board_pid_ = -1;
    // The predicate also returns true for an exit, so `up` alone does not mean that the server
    // answers.
    return up && !exited;
}

bool SimUnit::start_board(const std::vector<std::pair<std::string, std::string>> &params) {
    if (!start_board())
        return false;
    for (const auto &[name, value] : params)
        param(name, value);
    return true;
}

bool SimUnit::start_daemon() {
    daemon_pid_ = spawn({DOORD_SIM_PATH}, log_path_, root());
    return daemon_pid_ > 0;
}

bool SimUnit::start_daemon_until_ready(int count) {
    return start_daemon() && wait_for_log("successful!!! \n", count);
}

bool SimUnit::start_agent() {
    // The directories the unit's package makes for the agent: its outbox's and its socket's.
    for (const char *dir : {"/var", "/var/lib", "/var/lib/door-agent", "/run"})
        (void)mkdir((root() + dir).c_str(), 0755);
    agent_pid_ = spawn({DOOR_AGENT_SIM_PATH}, dir_.path() + "/agent.log", root());
    return agent_pid_ > 0;
}

std::string SimUnit::agent_config_path() const {
    const std::string dir = root() + "/etc/door-agent";
    (void)mkdir((root() + "/etc").c_str(), 0755);
    (void)mkdir(dir.c_str(), 0700);
    return dir + "/agent.conf";
}

std::string SimUnit::agent_log() const {
    std::ifstream in(dir_.path() + "/agent.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Forks by itself instead of using spawn(), as the two outputs go to separate files. Files rather
// than pipes mean that the tool cannot block on a full pipe while the parent only polls for its
// end. Each run truncates both output files, so a result holds that run's text alone.
SimUnit::ToolRun SimUnit::doortool(const std::vector<std::string> &args, const std::string &input) {
    ToolRun run;
    const std::string out_path = dir_.path() + "/doortool.out";
    const std::string err_path = dir_.path() + "/doortool.err";
    const std::string in_path = dir_.path() + "/doortool.in";
    // Written before the fork, and closed at the end of the statement, so the child finds the
    // complete input.
    if (!input.empty())
        std::ofstream(in_path, std::ios::binary) << input;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (!input.empty()) {
            const int in = open(in_path.c_str(), O_RDONLY);
            dup2(in, 0);
        }
        setenv("DOORD_BOARD_ROOT", root().c_str(), 1);
        std::vector<std::string> command{DOORTOOL_SIM_PATH};
        command.insert(command.end(), args.begin(), args.end());
        exec_program(command);
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ADD_FAILURE() << "doortool did not end";
        kill(pid, SIGKILL);
        // Blocks until the killed child is reaped. A child ended by a signal fails WIFEXITED, so
        // run.status keeps its -1.
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    auto slurp = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

std::string SimUnit::control(const std::vector<std::string> &words, bool *ok) {
    std::string reply;
    int result = board_control_call(root(), words, reply);
    if (ok)
        *ok = result == BOARD_CONTROL_OK;
    return reply;
}

void SimUnit::param(const std::string &name, const std::string &value) {
    bool ok = false;
    control({"param", name, value}, &ok);
    EXPECT_TRUE(ok) << "param " << name << " " << value;
}

bool SimUnit::send_datagram(const std::vector<uint8_t> &bytes) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root() + "/tmp/door_ns";
    // The structure is zeroed and its last byte is never written, so the path ends in a NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ssize_t sent =
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    // With no socket bound at the path sendto() gives -1, which equals no size, so the result is
    // false.
    return sent == static_cast<ssize_t>(bytes.size());
}

std::string SimUnit::log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool SimUnit::wait_for_log(const std::string &text, int count, std::chrono::milliseconds limit) {
    // Each check reads the whole log again, so lines written before the call count too.
    return wait_until([&] { return count_occurrences(log(), text) >= count; }, limit);
}

// A reaped process's id may be given to another process at once: the daemon's is forgotten
// when it is reaped, so that it is never signalled again.
bool SimUnit::reap_daemon() {
    if (daemon_pid_ <= 0)
        return false;
    int st = 0;
    if (waitpid(daemon_pid_, &st, WNOHANG) != daemon_pid_)
        return false;
    // As in a shell, death by a signal is told as 128 plus its number: SIGKILL (9) gives 137,
    // while a plain exit with 3 gives 3.
    daemon_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    daemon_pid_ = -1;
    return true;
}

bool SimUnit::daemon_running() {
    // An exited child keeps its id until it is reaped, and kill() on it would still succeed.
    // Reaping first keeps signal_daemon() from reporting such a signal as sent.
    reap_daemon();
    return daemon_pid_ > 0;
}

bool SimUnit::signal_daemon(int sig) {
    return daemon_running() && kill(daemon_pid_, sig) == 0;
}

int SimUnit::wait_daemon_exit(std::chrono::milliseconds limit) {
    // The daemon may have been reaped by an earlier daemon_running(); the status kept then is the
    // answer.
    if (daemon_pid_ <= 0)
        return daemon_status_;
    return wait_until([&] { return reap_daemon(); }, limit) ? daemon_status_ : -1;
}

void SimUnit::enrol(const std::string &id) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((root() + "/usrdata/userdb.db3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, USERINFO_CREATE_SQL, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO userinfo(ID) VALUES(?1)", -1, &stmt, nullptr),
              SQLITE_OK);
    // Only the ID column is given. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

long SimUnit::output(const std::string &name) {
    const std::string json = control({"status"});
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos)
        return -1000;
    // The 3 skips the two quotes and the colon: for door_relay the number starts 10 + 3 = 13
    // characters after the match.
    return std::strtol(json.c_str() + at + name.size() + 3, nullptr, 10);
}

uint64_t SimUnit::board_time_us() {
    const std::string json = control({"status"});
    const size_t at = json.find("\"board_time_us\":");
    // 16 is the length of the quoted name with its colon.
    return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + 16, nullptr, 10);
}

std::vector<SimUnit::Change> SimUnit::changes(const std::string &signal, uint64_t since_us) {
    std::istringstream in(control({"events"}));
    std::vector<Change> out;
    Change c;
    // Reads three fields at a time, such as "1500 door_relay 1", and stops at the first that does
    // not parse or at the end.
    while (in >> c.time_us >> c.signal >> c.value)
        if (c.signal == signal && c.time_us >= since_us)
            out.push_back(c);
    return out;
}

std::vector<std::string> SimUnit::prompts() {
    std::istringstream in(control({"prompts"}));
    std::vector<std::string> states;
    std::string time, state, len;
    // The length is read only to get past it to the next entry.
    while (in >> time >> state >> len)
        states.push_back(state);
    return states;
}

void SimUnit::add_card(std::vector<std::string> args) {
    args.insert(args.begin(), {"card", "add"});
    bool accepted = false;
    const std::string reply = control(args, &accepted);
    // A fatal failure leaves only this function; the calling test runs on unless it checks for it.
    ASSERT_TRUE(accepted) << reply;
}

void SimUnit::remove_card(const std::string &name) {
    bool accepted = false;
    const std::string reply = control({"card", "remove", name}, &accepted);
    ASSERT_TRUE(accepted) << reply;
}

bool SimUnit::write_expander(uint8_t reg, uint8_t value) {
    const int fd = board_connect(root());
    if (fd < 0)
        return false;
    BoardRequest open_req;
    open_req.op = BOARD_OP_OPEN;
    const std::string path = "/dev/tca6424a";
    open_req.payload.assign(path.begin(), path.end());
    BoardReply rep;
    // The register write needs an open device on the same connection, so both requests share fd. A
    // failure here skips the second request but still reaches close().
    bool ok = board_send_request(fd, open_req) && board_recv_reply(fd, rep) && rep.result == 0;
    BoardRequest write_req;
    write_req.op = BOARD_OP_IOCTL;
    write_req.request = 0x80025465; // the expander driver's register write
    write_req.payload = {reg, value};
    ok = ok && board_send_request(fd, write_req) && board_recv_reply(fd, rep) && rep.result == 0;
    close(fd);
    return ok;
}

// Runs boardctl with `args` on the unit's root. Result: its exit status; `out` receives what
// it printed on standard output and standard error.
int boardctl(const SimUnit &unit, const std::string &args, std::string &out) {
    std::string cmd =
        shell_command(BOARDCTL_PATH) + " --root " + unit.root() + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    out.clear();
    // Reads to the end of the output before pclose() waits, so boardctl is not stopped by a full
    // pipe.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
