// Helpers for real servers in tests and benchmarks. See processes.h.
#include "tests/support/processes.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Port 0 asks the kernel to choose a free port when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace

std::vector<std::string> program_command(const std::vector<std::string> &argv) {
    // DOOR_TEST_EMULATOR: the emulator's command words separated by blanks, empty in a native
    // build.
    std::vector<std::string> words;
    // Splits on blanks, so an empty string adds no words and the result is argv itself; two
    // emulator words before a one-word argv give three.
    std::istringstream in(DOOR_TEST_EMULATOR);
    for (std::string word; in >> word;)
        words.push_back(word);
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

void exec_program(const std::vector<std::string> &argv) {
    const std::vector<std::string> command = program_command(argv);
    std::vector<char *> args;
    // The pointers refer to the strings in `command`, which must stay alive and unchanged until
    // the exec. execvp() needs the null at the end.
    for (const auto &word : command)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data()); // the emulator is named without its directory
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    // Binds to port 0 and reads back the kernel's choice. Closing the socket releases the port, so
    // it is not reserved and callers must be ready to try another.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

bool loopback_port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    // A real connection is made and closed at once, so the server sees a client that sends
    // nothing.
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

int stop_child(pid_t pid, int sig, std::chrono::milliseconds limit, bool *killed) {
    // The child's pidfd becomes readable when it exits: the wait needs no polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (killed)
        *killed = false;
    ::kill(pid, sig);
    if (pidfd >= 0) {
        pollfd exit_fd{pidfd, POLLIN, 0};
        // A result other than 1, such as 0 at the limit, counts as still running and leads to
        // SIGKILL, so the waitpid() below does not wait on a child that ignores `sig`.
        const bool ended = ::poll(&exit_fd, 1, static_cast<int>(limit.count())) == 1;
        if (!ended)
            ::kill(pid, SIGKILL);
        if (killed)
            *killed = !ended;
        ::close(pidfd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Linux sends this signal when the thread that forked ends, not only the whole process, so
        // spawn from a thread that outlives the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Appending keeps the output of earlier runs when a server is restarted with the same log.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when the exec failed. _exit() skips the exit handlers and stdio buffers
        // copied from the parent. The caller still gets a valid pid and sees the failure as a
        // child that ended with status 127.
        _exit(127);
    }
    return pid;
}

pid_t spawn_mosquitto(const std::string &config, const std::string &log) {
    // The full path is tried first because /usr/sbin is often not on an ordinary user's PATH.
    const char *program =
        ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
    return spawn_logged({program, "-c", config}, log);
}

sockaddr_un unix_socket_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

bool wait_until_listening(pid_t pid, int port, std::chrono::milliseconds limit) {
    bool exited = false;
    const bool listening = wait_until(
        [&] {
            // An exited child is left for the caller to reap (stop_child).
            siginfo_t info{};
            // With WNOHANG, waitid() also returns 0 when the child is still running and then
            // leaves si_pid 0, so the pid is compared as well.
            exited =
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
            return exited || loopback_port_accepts(port);
        },
        limit, std::chrono::milliseconds(2));
    // wait_until() returns true for an exit too, so `exited` tells the two apart. A port answered
    // by some other process does not count once the child is seen to have ended.
    return listening && !exited;
}
