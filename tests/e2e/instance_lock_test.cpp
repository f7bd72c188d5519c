// The instance lock end to end: doord-sim and doortool-sim exclude each other on one simulated
// board by the lock file at unit path /run/doord/doord.lock (in the board's root). The test
// holds the lock itself, as doortool does, with flock on the mapped path.
#include "tests/e2e/e2e_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class LockUnit : public SimUnit {
  public:
    LockUnit() {
        ok = start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}});
    }
    std::string lock_dir() const { return root() + "/run/doord"; }
    std::string lock_path() const { return lock_dir() + "/doord.lock"; }
    bool ok = false;
};

// The instance lock held by this process: the file made as doortool makes it, locked with
// flock, this process's id in it. Released when closed.
class HeldLock {
  public:
    explicit HeldLock(const LockUnit &unit) {
        ::mkdir((unit.root() + "/run").c_str(), 0755);
        ::mkdir(unit.lock_dir().c_str(), 0700);
        // Close-on-exec: the processes the test starts must not inherit (and keep) the lock.
        fd_ = ::open(unit.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return;
        const std::string pid = std::to_string(::getpid()) + "\n";
        held_ = ::write(fd_, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool held_ = false;
};

std::string describe(const SimUnit::ToolRun &run) {
    return "status " + std::to_string(run.status) + "\nout:\n" + run.out + "\nerr:\n" + run.err;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(InstanceLock, DoortoolIsRefusedWhileDoordRunsAndAdmittedOnceItIsGone) {
    LockUnit unit;
    ASSERT_TRUE(unit.ok);
    unit.enrol("04A2B3C4");
    std::ifstream example(DESFIRE_TEST_DATA_DIR "/desfire_settings.example");
    const std::string settings = unit.root() + "/usrdata/desfire.conf";
    std::ofstream(settings) << example.rdbuf();
    ::chmod(settings.c_str(), 0600);
    ASSERT_TRUE(unit.start_daemon_until_ready()) << unit.log();

    // Every command that uses the reader or the user database, refused before it touches
    // either, naming the daemon's process.
    const std::string holder =
        "pid " + std::to_string(unit.daemon_pid()) + " holds /run/doord/doord.lock";
    const std::vector<std::vector<std::string>> rows = {
        {"scan"},
        {"enrol", "--name", "Late"},
        {"users"},
        {"remove", "04A2B3C4"},
        {"provision", "--settings", settings, "--test-keys"},
        {"classic", "dump"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0]);
        const SimUnit::ToolRun run = unit.doortool(args);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_NE(run.err.find(holder), std::string::npos) << describe(run);
        EXPECT_NE(run.err.find("systemctl stop doord"), std::string::npos) << describe(run);
        EXPECT_TRUE(run.out.empty()) << describe(run);
    }
    EXPECT_TRUE(unit.daemon_running());

    unit.stop_daemon();
    unit.control({"card", "add", "c1", "classic-1k", "uid=04a2b3c4"});
    // The refused remove left the user table as it was.
    const SimUnit::ToolRun users = unit.doortool({"users"});
    EXPECT_EQ(users.status, 0) << describe(users);
    EXPECT_EQ(users.out, "04A2B3C4\t\n");
    const SimUnit::ToolRun scan = unit.doortool({"scan"});
    EXPECT_EQ(scan.status, 0) << describe(scan);
    EXPECT_NE(scan.out.find("ID: 04A2B3C4"), std::string::npos) << describe(scan);
}

TEST(InstanceLock, DoordWaitsWhileTheLockIsHeldThenServes) {
    LockUnit unit;
    ASSERT_TRUE(unit.ok);
    HeldLock lock(unit);
    ASSERT_TRUE(lock.held());

    ASSERT_TRUE(unit.start_daemon());
    const std::string waiting =
        "instance lock held by pid " + std::to_string(::getpid()) + ": waiting\n";
    ASSERT_TRUE(unit.wait_for_log(waiting)) << unit.log();
    // Waiting, it has not started: no door socket, so a request to open the door goes nowhere.
    EXPECT_EQ(unit.log().find("Create alarm server"), std::string::npos) << unit.log();
    EXPECT_FALSE(unit.send_datagram({1, 0, 0, 0}));
    // doortool is refused as well, and told who holds the lock.
    const SimUnit::ToolRun run = unit.doortool({"users"});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find("pid " + std::to_string(::getpid()) + " holds"), std::string::npos)
        << describe(run);
    EXPECT_TRUE(unit.daemon_running());

    lock.release();
    ASSERT_TRUE(unit.wait_for_log("Create alarm server sockfd")) << unit.log();
    const std::string log = unit.log();
    const size_t taken = log.find("instance lock taken\n");
    ASSERT_NE(taken, std::string::npos) << log;
    EXPECT_LT(log.find(waiting), taken);
    EXPECT_LT(taken, log.find("Create alarm server sockfd"));
    // The wait was logged once, however many times the daemon tried again.
    EXPECT_EQ(count_occurrences(log, ": waiting\n"), 1) << log;
    // The lock is the daemon's now, with its process id in the file.
    EXPECT_EQ(read_file(unit.lock_path()), std::to_string(unit.daemon_pid()) + "\n");

    // And it serves: a SIP call opens the door.
    ASSERT_TRUE(unit.send_datagram({1, 0, 0, 0}));
    ASSERT_TRUE(unit.wait_until([&] { return !unit.changes("door_relay").empty(); })) << unit.log();
    EXPECT_EQ(unit.changes("door_relay").back().value, 1);
}

TEST(InstanceLock, LockFileIsOwnerOnlyAndNeverALinksTarget) {
    // Made by doortool where there is none: directory and file for the owner alone.
    {
        LockUnit unit;
        ASSERT_TRUE(unit.ok);
        unit.enrol("04A2B3C4");
        const SimUnit::ToolRun run = unit.doortool({"users"});
        EXPECT_EQ(run.status, 0) << describe(run);
        struct stat dir {};
        struct stat file {};
        ASSERT_EQ(::lstat(unit.lock_dir().c_str(), &dir), 0);
        ASSERT_EQ(::lstat(unit.lock_path().c_str(), &file), 0);
        EXPECT_TRUE(S_ISDIR(dir.st_mode));
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0600u);
    }
    // A link in the lock file's place, to a file or to nothing: refused, the target untouched.
    struct Row {
        const char *name;
        bool target_exists;
    };
    for (const Row &row : {Row{"link to a file", true}, Row{"dangling link", false}}) {
        SCOPED_TRACE(row.name);
        LockUnit unit;
        ASSERT_TRUE(unit.ok);
        unit.enrol("04A2B3C4");
        const std::string target = unit.root() + "/usrdata/victim";
        if (row.target_exists)
            std::ofstream(target) << "keep\n";
        ::mkdir((unit.root() + "/run").c_str(), 0755);
        ::mkdir(unit.lock_dir().c_str(), 0700);
        ASSERT_EQ(::symlink(target.c_str(), unit.lock_path().c_str()), 0);

        const SimUnit::ToolRun run = unit.doortool({"users"});
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_NE(run.err.find("cannot take the instance lock /run/doord/doord.lock"),
                  std::string::npos)
            << describe(run);
        EXPECT_TRUE(run.out.empty()) << describe(run);

        // The daemon says so and serves the door all the same: the door matters more than the
        // exclusion.
        ASSERT_TRUE(unit.start_daemon_until_ready()) << unit.log();
        EXPECT_NE(unit.log().find("instance lock /run/doord/doord.lock cannot be opened"),
                  std::string::npos)
            << unit.log();
        unit.stop_daemon();

        struct stat st {};
        if (row.target_exists)
            EXPECT_EQ(read_file(target), "keep\n");
        else
            EXPECT_NE(::lstat(target.c_str(), &st), 0);
    }
}

} // namespace
