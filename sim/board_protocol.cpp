// The board server's wire protocol; frame layouts in board_protocol.h.
#include "sim/board_protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Turns requests and replies into a fixed head followed by a payload, and back again, over a
// stream socket. A stream keeps no message borders, so the helpers loop until the full count has
// moved, and the length in the head tells the receiver where the frame ends. Sender and receiver
// copy fields at the same offsets, which must be changed together. board_control_call is the whole
// client path: connect, send one request, read one reply, close.
bool write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len) {
        // With MSG_NOSIGNAL a vanished peer shows up as an error here instead of killing the
        // process with SIGPIPE.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t len) {
    auto *p = static_cast<uint8_t *>(data);
    while (len) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed, which in the middle of a frame is as much a failure as an
        // error.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_payload(int fd, uint32_t len, std::vector<uint8_t> &payload) {
    // The length comes from the peer, so it is checked before memory is reserved for it. A refused
    // payload stays unread in the stream, so the connection cannot carry further frames.
    if (len > BOARD_MAX_PAYLOAD)
        return false;
    payload.resize(len);
    return len == 0 || read_all(fd, payload.data(), len);
}
} // namespace

bool board_send_request(int fd, const BoardRequest &req) {
    uint8_t head[20];
    auto len = static_cast<uint32_t>(req.payload.size());
    std::memcpy(head, &req.op, 4);
    std::memcpy(head + 4, &req.flags, 4);
    std::memcpy(head + 8, &req.request, 8);
    std::memcpy(head + 16, &len, 4);
    // Head and payload go out in separate writes; an empty payload needs no second one, and the
    // receiver skips its read likewise.
    return write_all(fd, head, sizeof head) && (len == 0 || write_all(fd, req.payload.data(), len));
}

bool board_recv_request(int fd, BoardRequest &req) {
    uint8_t head[20];
    uint32_t len = 0;
    if (!read_all(fd, head, sizeof head))
        return false;
    std::memcpy(&req.op, head, 4);
    std::memcpy(&req.flags, head + 4, 4);
    std::memcpy(&req.request, head + 8, 8);
    std::memcpy(&len, head + 16, 4);
    return read_payload(fd, len, req.payload);
}

bool board_send_reply(int fd, const BoardReply &rep) {
    uint8_t head[16];
    auto len = static_cast<uint32_t>(rep.payload.size());
    std::memcpy(head, &rep.result, 8);
    std::memcpy(head + 8, &rep.err, 4);
    std::memcpy(head + 12, &len, 4);
    return write_all(fd, head, sizeof head) && (len == 0 || write_all(fd, rep.payload.data(), len));
}

bool board_recv_reply(int fd, BoardReply &rep) {
    uint8_t head[16];
    uint32_t len = 0;
    if (!read_all(fd, head, sizeof head))
        return false;
    std::memcpy(&rep.result, head, 8);
    std::memcpy(&rep.err, head + 8, 4);
    std::memcpy(&len, head + 12, 4);
    return read_payload(fd, len, rep.payload);
}

int board_connect(const std::string &root) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root + "/" + BOARD_SOCKET_NAME;
    // A path as long as sun_path is refused too, since the terminating NUL needs a byte.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, and the caller is to see why connect failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int board_control_call(const std::string &root, const std::vector<std::string> &words,
                       std::string &reply) {
    int fd = board_connect(root);
    if (fd < 0)
        return -1;
    BoardRequest req;
    req.op = BOARD_OP_CONTROL;
    for (const auto &w : words) {
        req.payload.insert(req.payload.end(), w.begin(), w.end());
        // The NUL keeps word borders: "fail", "x" travels as 7 bytes, 5 for the first word and 2
        // for the second.
        req.payload.push_back(0);
    }
    BoardReply rep;
    bool ok = board_send_request(fd, req) && board_recv_reply(fd, rep);
    ::close(fd);
    // `reply` is left as it was when the exchange breaks off.
    if (!ok)
        return -1;
    reply.assign(rep.payload.begin(), rep.payload.end());
    return static_cast<int>(rep.result);
}
