// The site agent's end of the daemon's access events as a test plays it (app/site_events.h): a
// datagram socket bound at the unit's agent path in the unit's root, read only when the test
// asks.
#pragma once

#include "app/site_events.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

inline std::string agent_dir(const std::string &root) {
    return root + "/run/door-agent";
}

inline std::string agent_path(const std::string &root) {
    return root + SITE_EVENT_SOCKET_PATH;
}

// Makes run/door-agent/ in the unit's root, where the agent keeps its socket.
inline void make_agent_dir(const std::string &root) {
    ::mkdir((root + "/run").c_str(), 0755);
    ::mkdir(agent_dir(root).c_str(), 0755);
}

inline sockaddr_un unix_address(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// The agent's end of the events as the test plays it: a datagram socket bound at the unit's agent
// path, read only when the test asks. Going away, it takes its socket file with it.
class AgentSocket {
  public:
    explicit AgentSocket(const std::string &root) : path_(agent_path(root)) {
        make_agent_dir(root);
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        const sockaddr_un addr = unix_address(path_);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0)
            << std::strerror(errno);
    }
    ~AgentSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    AgentSocket(const AgentSocket &) = delete;
    AgentSocket &operator=(const AgentSocket &) = delete;

    // Every event record waiting, oldest first; the test's own one-byte fillers are skipped.
    std::vector<SiteEventMsg> receive() {
        std::vector<SiteEventMsg> out;
        unsigned char buffer[256];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) {
                EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
                return out;
            }
            if (n == 1)
                continue;
            EXPECT_EQ(n, static_cast<ssize_t>(sizeof(SiteEventMsg))) << "not an event record";
            if (n == static_cast<ssize_t>(sizeof(SiteEventMsg))) {
                SiteEventMsg msg;
                std::memcpy(&msg, buffer, sizeof msg);
                out.push_back(msg);
            }
        }
    }

    // Fills the socket's queue with one-byte datagrams until no sender at all may add one: a
    // fresh socket's first send is refused.
    void fill() {
        const sockaddr_un addr = unix_address(path_);
        const unsigned char filler = 0;
        for (int sender = 0; sender < 64; ++sender) {
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            int sent = 0;
            while (sent < 4096 &&
                   ::sendto(fd, &filler, 1, 0, reinterpret_cast<const sockaddr *>(&addr),
                            sizeof addr) == 1)
                ++sent;
            const int err = errno;
            ::close(fd);
            ASSERT_EQ(err, EAGAIN) << std::strerror(err);
            if (sent == 0)
                return;
        }
        FAIL() << "the agent socket never filled";
    }

  private:
    std::string path_;
    int fd_ = -1;
};
