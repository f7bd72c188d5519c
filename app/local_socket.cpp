// Local socket messaging; see local_socket.h.
#include "app/local_socket.h"

#include "app/log.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// EAGAIN retries of one send_n call before it gives up.
constexpr int SEND_N_MAX_EAGAIN_RETRIES = 5;
constexpr useconds_t SEND_N_RETRY_DELAY_US = 10000;
constexpr useconds_t HEAD_FAILURE_PAUSE_US = 100000;
// Retries of a connect that found the listener's queue full, SEND_N_RETRY_DELAY_US apart.
constexpr int CONNECT_MAX_EAGAIN_RETRIES = 5;
// Mode of the door socket file: owner and group may send, nobody else.
constexpr mode_t DOOR_SOCKET_MODE = 0660;

// Fills `addr` with AF_UNIX and `path` copied into the 108-byte path field as strncpy does
// (the rest of the field NUL).
void fill_address(sockaddr_un *addr, const char *path) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::strncpy(addr->sun_path, path, sizeof addr->sun_path);
}

// Maps a unit path into `out`; false (message printed) when it cannot be mapped or does not
// fit a socket address with its NUL.
bool map_socket_path(const char *path, char (&out)[sizeof(sockaddr_un::sun_path)]) {
    if (plat_map_path(path, out, sizeof out) != 0) {
        std::printf("socket path %s too long\n", path);
        return false;
    }
    return true;
}
} // namespace

bool local_socket_address(const char *path, sockaddr_un *address, socklen_t *length) {
    char mapped[sizeof(sockaddr_un::sun_path)];
    if (plat_map_path(path, mapped, sizeof mapped) != 0)
        return false;
    fill_address(address, mapped);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(mapped) + 1);
    return true;
}

int LocalSocketCreate(const char *path, sockaddr_un *address, socklen_t *length) {
    char mapped[sizeof(sockaddr_un::sun_path)];
    if (!path || !address || !length || !map_socket_path(path, mapped))
        return -1;
    plat_unlink(mapped);
    int sock = plat_socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock <= 0) {
        std::printf("socket AF_UNIX %s error \n", path);
        return -1;
    }
    int flags = plat_fcntl(sock, F_GETFL, 0);
    if (flags < 0 || plat_fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::puts("fcntl F_SETFL error ");
        plat_close(sock);
        return -1;
    }
    fill_address(address, mapped);
    *length = static_cast<socklen_t>(std::strlen(address->sun_path) + 2);
    // The mode is set by path right after the bind, whatever the umask: only the daemon's user
    // and group may open the door. A socket whose mode cannot be set is not kept.
    if (plat_bind(sock, reinterpret_cast<sockaddr *>(address), *length) != 0 ||
        plat_chmod(mapped, DOOR_SOCKET_MODE) != 0) {
        std::printf("bind sock = %d error \n", sock);
        plat_close(sock);
        return -1;
    }
    return sock;
}

int local_sock_connect(const char *path) {
    char mapped[sizeof(sockaddr_un::sun_path)];
    if (!path || !map_socket_path(path, mapped))
        return -1;
    int sock = plat_socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock <= 0) {
        log_perror("[webs]socket:");
        return -1;
    }
    sockaddr_un addr;
    fill_address(&addr, mapped);
    std::printf("[webs]path:%s , addrlen=%d\n", path, static_cast<int>(sizeof addr));
    // A listener whose queue is full (a player that hangs) makes a blocking connect wait until
    // it takes a connection, and the door loop with it. The connect is therefore made
    // non-blocking: a full queue answers EAGAIN at once, and is retried a few times as send_n
    // retries; a local connect otherwise completes at once. The socket is blocking again for the
    // send.
    const int flags = plat_fcntl(sock, F_GETFL, 0);
    if (flags < 0 || plat_fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        log_perror("connect:");
        plat_close(sock);
        return -1;
    }
    int connected = plat_connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    for (int retry = 0; connected != 0 && errno == EAGAIN && retry < CONNECT_MAX_EAGAIN_RETRIES;
         ++retry) {
        plat_usleep(SEND_N_RETRY_DELAY_US);
        connected = plat_connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    if (connected != 0 || plat_fcntl(sock, F_SETFL, flags) != 0) {
        log_perror("connect:");
        plat_close(sock);
        return -1;
    }
    return sock;
}

int send_n(int sock, const void *data, int len) {
    if (len < 0 || sock < 0 || !data)
        return -1;
    if (len == 0)
        return 0;
    const auto *next = static_cast<const char *>(data);
    size_t remaining = static_cast<size_t>(len);
    int eagain_count = 0;
    while (remaining > 0) {
        ssize_t sent = plat_send(sock, next, remaining, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            remaining -= static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR) {
            plat_usleep(SEND_N_RETRY_DELAY_US);
            std::puts("[webs]socket send_n eintr error");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (eagain_count >= SEND_N_MAX_EAGAIN_RETRIES) {
                std::printf("[webs]Error try %d times failure \r\n", eagain_count);
                return static_cast<int>(sent);
            }
            plat_usleep(SEND_N_RETRY_DELAY_US);
            ++eagain_count;
            std::printf("[webs]socket send_n EAGAIN try_count:%d error\n", eagain_count);
        } else {
            std::puts("[webs]socket error....");
            return -1;
        }
    }
    return len;
}

int send_msg_head(int sock, const NvramMsgHead *head, const void *body) {
    if (!body || !head || sock < 0)
        return -1;
    std::printf("=====MsgState = %d\n", head->MsgState);
    if (send_n(sock, head, sizeof *head) != static_cast<int>(sizeof *head)) {
        std::puts("[webs]Nvram head err");
        return -1;
    }
    return 0;
}

int local_msg_send(const char *path, int32_t state) {
    if (!path)
        return -1;
    int sock = local_sock_connect(path);
    if (sock <= 0) {
        std::puts("[webs]creat local sock err...");
        return -1;
    }
    // The head is built in front of a body area, as the player's protocol has it; only the
    // head is sent.
    struct {
        NvramMsgHead head;
        char body[NVRAM_MSG_LEN];
    } msg{};
    msg.head.MsgState = state;
    msg.head.MsgLen = NVRAM_MSG_LEN;
    int result = send_msg_head(sock, &msg.head, msg.body);
    if (result != 0) {
        std::puts("[webs]srv Nvram_Msg_Recv err");
        plat_usleep(HEAD_FAILURE_PAUSE_US);
    }
    plat_close(sock);
    return result;
}
