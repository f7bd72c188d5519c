// door-site: the site's service (`door-site serve`) and the operators' command line, which acts
// through the running service over its administration socket. See site_service.h.
//
//   door-site [--config FILE] serve
//   door-site [--config FILE] backup FILE        (a consistent copy of the database, made here)
//   door-site [--config FILE] COMMAND ...        (through the service; `door-site help`)
// Exit status: the command's (0 done, 1 failed, 2 bad input or usage).
#include "site/site_auth.h"
#include "site/site_config.h"
#include "site/site_control.h"
#include "site/site_service.h"
#include "site/site_store.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

constexpr const char *USAGE =
    "usage: door-site [--config FILE] COMMAND\n"
    "  serve                                   run the service\n"
    "  user add ID [--name N] [--secured] [RULES]\n"
    "  user edit ID [--name N] [--secured|--not-secured] [RULES]\n"
    "         RULES: --valid-from T, --valid-until T (ISO 8601 with zone,\n"
    "         2027-01-04T08:00:00+01:00), --schedule NAME; edit also --no-valid-from,\n"
    "         --no-valid-until, --no-schedule\n"
    "  schedule set NAME WINDOW...             e.g. cleaning \"Mon-Fri 06:00-09:00\"\n"
    "  schedule remove NAME | schedule list\n"
    "  user remove ID\n"
    "  user list [--search TEXT] [--page K] [--count N]\n"
    "  user import FILE                        CSV with the header id,name,secured\n"
    "  user export                             CSV to standard output\n"
    "  events [--unit U] [--id ID] [--name TEXT] [--since T] [--until T] [--kind K]\n"
    "         [--reason R] [--page K] [--count N] [--follow]\n"
    "  units [--history UNIT] [--count N]      last status of every unit, or one's changes\n"
    "  unit remove UNIT                        forget a unit that is offline\n"
    "  pending | approve ID | reject ID | open UNIT | audit [--count N]\n"
    "  operator add NAME --role admin|viewer    the password: one line on standard input\n"
    "  operator remove NAME | operator list | operator token NAME   (a new API token)\n"
    "  backup FILE                             a consistent copy of the database\n";

int serve(const SiteConfig &config) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    SiteService service;
    std::string why;
    if (site_service_start(&service, config, &why) != 0) {
        std::fprintf(stderr, "door-site: %s\n", why.c_str());
        return 1;
    }
    while (!stop_requested)
        (void)site_service_step(&service, 1000);
    site_service_stop(&service);
    std::printf("door-site: stopped\n");
    return 0;
}

int read_file(const std::string &path, std::string *out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "door-site: %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "door-site: %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > SITE_CONTROL_REQUEST_MAX / 2) {
            std::fprintf(stderr, "door-site: %s: too large\n", path.c_str());
            ::close(fd);
            return -1;
        }
    }
    ::close(fd);
    *out = text;
    return 0;
}

// Reads one line (the password) from standard input, without echo on a terminal. Result 0, or
// -1 with a message printed.
int read_password(std::string *out) {
    const bool tty = ::isatty(0) != 0;
    termios saved{};
    if (tty) {
        std::fputs("password: ", stderr);
        if (::tcgetattr(0, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            (void)::tcsetattr(0, TCSAFLUSH, &quiet);
        }
    }
    std::string line;
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(0, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
        if (n < 0)
            continue;
        if (c == '\n' || line.size() > SITE_PASSWORD_MAX)
            break;
        line.push_back(c);
    }
    if (tty) {
        (void)::tcsetattr(0, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string why;
    if (!site_password_acceptable(line, &why)) {
        std::fprintf(stderr, "door-site: %s (one line on standard input)\n", why.c_str());
        return -1;
    }
    *out = std::move(line);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string config_path = SITE_CONFIG_PATH;
    if (words.size() >= 2 && words[0] == "--config") {
        config_path = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty() || words[0] == "help" || words[0] == "--help") {
        std::fputs(USAGE, words.empty() ? stderr : stdout);
        return words.empty() ? 2 : 0;
    }
    SiteConfig config;
    std::string why;
    if (site_config_load(config_path.c_str(), &config, &why, words[0] != "serve") != 0) {
        std::fprintf(stderr, "door-site: %s\n", why.c_str());
        return 1;
    }
    if (words[0] == "serve") {
        if (words.size() != 1) {
            std::fputs(USAGE, stderr);
            return 2;
        }
        return serve(config);
    }
    if (words[0] == "backup") {
        if (words.size() != 2) {
            std::fprintf(stderr, "door-site: backup takes one file\n");
            return 2;
        }
        if (site_store_backup(config.database.c_str(), words[1].c_str(), &why) != 0) {
            std::fprintf(stderr, "door-site: backup failed: %s\n", why.c_str());
            return 1;
        }
        std::printf("backup written to %s\n", words[1].c_str());
        return 0;
    }
    if (words.size() >= 2 && words[0] == "user" && words[1] == "import") {
        if (words.size() != 3) {
            std::fprintf(stderr, "door-site: user import takes one file\n");
            return 2;
        }
        std::string text;
        if (read_file(words[2], &text) != 0)
            return 2;
        words[2] = text;
    }
    if (words.size() >= 2 && words[0] == "operator" && words[1] == "add") {
        // The password is hashed here: it never crosses the socket, and the service's loop does
        // not wait for Argon2id.
        if (std::find(words.begin(), words.end(), "--hash") != words.end()) {
            std::fprintf(stderr,
                         "door-site: operator add reads the password from standard input\n");
            return 2;
        }
        std::string password;
        std::string hash;
        if (read_password(&password) != 0)
            return 2;
        if (site_auth_init() != 0 || site_password_hash(password, &hash) != 0) {
            std::fprintf(stderr, "door-site: the password cannot be hashed (out of memory)\n");
            return 1;
        }
        words.push_back("--hash");
        words.push_back(hash);
    }
    return site_control_run(config.control_socket, words);
}
