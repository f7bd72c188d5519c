// The sim-remote backend of the platform seam: `doord-sim` on the simulated board.
//
// Device files are served by the board server of the board root (environment variable
// DOORD_BOARD_ROOT, default "./board"): each open device is one connection to the server's
// socket, and the connection's descriptor is the device descriptor the system holds, so
// close(2) ends it. Unit paths are mapped into the board root. Time and sleeps are real; the
// unit's time zone is DOORD_BOARD_TZ (sim_zone.h: a POSIX rule or a zone name; default
// universal time), whatever the zone of the machine.
#include "platform/platform.h"
#include "sim/board_protocol.h"
#include "sim/ioctl_wire.h"
#include "sim/sim_zone.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
std::set<int> g_device_fds;

const std::string &board_root() {
    static const std::string root = [] {
        const char *env = std::getenv("DOORD_BOARD_ROOT");
        return std::string(env && *env ? env : "./board");
    }();
    return root;
}

bool is_device(int fd) {
    return g_device_fds.count(fd) != 0;
}

// One request/reply round trip on a device connection. Result false (errno EIO) when the
// board server is gone.
bool call(int fd, const BoardRequest &req, BoardReply &rep) {
    if (!board_send_request(fd, req) || !board_recv_reply(fd, rep)) {
        errno = EIO;
        return false;
    }
    return true;
}
} // namespace

int plat_open(const char *path, int flags) {
    if (std::strncmp(path, "/dev/", 5) != 0) {
        char mapped[4096];
        if (plat_map_path(path, mapped, sizeof mapped) != 0)
            return -1;
        return ::open(mapped, flags, 0644);
    }
    int fd = board_connect(board_root());
    if (fd < 0) {
        errno = ENOENT; // no board, no device
        return -1;
    }
    BoardRequest req;
    req.op = BOARD_OP_OPEN;
    req.flags = static_cast<uint32_t>(flags);
    req.payload.assign(path, path + std::strlen(path));
    BoardReply rep;
    if (!call(fd, req, rep) || rep.result < 0) {
        int err = rep.result < 0 ? rep.err : errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    g_device_fds.insert(fd);
    return fd;
}

int plat_close(int fd) {
    g_device_fds.erase(fd);
    return ::close(fd);
}

int plat_ioctl(int fd, unsigned long request, void *arg) {
    if (!is_device(fd))
        return ::ioctl(fd, request, arg);
    BoardRequest req;
    req.op = BOARD_OP_IOCTL;
    req.request = request;
    if (!ioctl_wire_pack(request, arg, req.payload)) {
        errno = EFAULT;
        return -1;
    }
    BoardReply rep;
    if (!call(fd, req, rep))
        return -1;
    ioctl_wire_unpack(request, arg, rep.payload);
    if (rep.result < 0)
        errno = rep.err;
    return static_cast<int>(rep.result);
}

ssize_t plat_read(int fd, void *buf, size_t len_bytes) {
    if (!is_device(fd))
        return ::read(fd, buf, len_bytes);
    if (len_bytes > BOARD_MAX_PAYLOAD)
        len_bytes = BOARD_MAX_PAYLOAD;
    BoardRequest req;
    req.op = BOARD_OP_READ;
    const auto *bytes = static_cast<const uint8_t *>(buf);
    req.payload.assign(bytes, bytes + len_bytes);
    BoardReply rep;
    if (!call(fd, req, rep))
        return -1;
    std::memcpy(buf, rep.payload.data(), std::min(rep.payload.size(), len_bytes));
    if (rep.result < 0)
        errno = rep.err;
    return static_cast<ssize_t>(rep.result);
}

void *plat_mmap(void *addr, size_t len_bytes, int prot, int flags, int fd, off_t offset) {
    if (!is_device(fd))
        return ::mmap(addr, len_bytes, prot, flags, fd, offset);
    BoardRequest req;
    req.op = BOARD_OP_MMAP;
    BoardReply rep;
    if (!call(fd, req, rep))
        return MAP_FAILED;
    if (rep.result < 0) {
        errno = rep.err;
        return MAP_FAILED;
    }
    std::string file(rep.payload.begin(), rep.payload.end());
    int file_fd = ::open(file.c_str(), ((prot & PROT_WRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (file_fd < 0)
        return MAP_FAILED;
    void *map = ::mmap(addr, len_bytes, prot, flags, file_fd, offset);
    int saved = errno;
    ::close(file_fd);
    errno = saved;
    return map;
}

int plat_munmap(void *addr, size_t len_bytes) {
    return ::munmap(addr, len_bytes);
}

time_t plat_time(time_t *t) {
    return ::time(t);
}

tm *plat_localtime(const time_t *t, tm *out) {
    static const std::string zone = [] {
        const char *env = std::getenv("DOORD_BOARD_TZ");
        return std::string(env && *env ? env : SIM_ZONE_DEFAULT);
    }();
    return sim_zone_localtime(zone, t, out);
}

uint64_t plat_monotonic_us() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int plat_usleep(useconds_t delay_us) {
    return ::usleep(delay_us);
}

int plat_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
    return ::select(nfds, readfds, writefds, exceptfds, timeout);
}

int plat_map_path(const char *unit_path, char *out, size_t out_size) {
    std::string mapped = board_root() + unit_path;
    if (mapped.size() + 1 > out_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, mapped.c_str(), mapped.size() + 1);
    return 0;
}
