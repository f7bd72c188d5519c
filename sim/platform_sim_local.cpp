// The sim-local backend of the platform seam; see sim_local.h.
//
// Device descriptors are real descriptors (of /dev/null) so that their numbers never collide
// with the sockets and files the system opens itself; a table maps each to its model.
#include "platform/platform.h"
#include "sim/ioctl_wire.h"
#include "sim/sim_local.h"
#include "sim/sim_zone.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
Board g_board;
std::map<int, DeviceModel *> g_open_devices;
std::function<void(useconds_t)> g_sleep_hook;
int g_calls_in_progress = 0;
std::string g_zone = SIM_ZONE_DEFAULT;
SimFault g_call_faults[4];

SimFault &call_fault(SimCall call) {
    return g_call_faults[static_cast<int>(call)];
}

// Whether this call of kind `call` fails by the fault plan (errno set).
bool call_fails(SimCall call) {
    int err = 0;
    if (!call_fault(call).take(err))
        return false;
    errno = err;
    return true;
}

// Marks one platform call as running for as long as it lives.
class SeamCall {
  public:
    SeamCall() { ++g_calls_in_progress; }
    ~SeamCall() { --g_calls_in_progress; }
    SeamCall(const SeamCall &) = delete;
    SeamCall &operator=(const SeamCall &) = delete;
};

DeviceModel *open_device(int fd) {
    auto it = g_open_devices.find(fd);
    return it == g_open_devices.end() ? nullptr : it->second;
}

void forget_devices() {
    for (auto &[fd, model] : g_open_devices) {
        model->close();
        ::close(fd);
    }
    g_open_devices.clear();
}
} // namespace

Board &sim_local_board() {
    return g_board;
}

int sim_local_reset(const std::string &root) {
    forget_devices();
    g_sleep_hook = nullptr;
    g_zone = SIM_ZONE_DEFAULT;
    for (SimFault &fault : g_call_faults)
        fault = SimFault{};
    return board_init(g_board, root, false);
}

int sim_local_calls_in_progress() {
    return g_calls_in_progress;
}

int sim_local_open_devices() {
    return static_cast<int>(g_open_devices.size());
}

int plat_open(const char *path, int flags) {
    SeamCall seam_call;
    if (std::strncmp(path, "/dev/", 5) != 0) {
        char mapped[4096];
        if (plat_map_path(path, mapped, sizeof mapped) != 0)
            return -1;
        return ::open(mapped, flags, 0644);
    }
    DeviceModel *model = board_device(g_board, path);
    if (!model || !model->present) {
        errno = ENOENT;
        return -1;
    }
    SimResult r = model->open(flags);
    if (r.result < 0) {
        errno = r.err;
        return -1;
    }
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        model->close();
        return -1;
    }
    g_open_devices[fd] = model;
    return fd;
}

int plat_close(int fd) {
    SeamCall seam_call;
    if (DeviceModel *model = open_device(fd)) {
        model->close();
        g_open_devices.erase(fd);
    }
    return ::close(fd);
}

int plat_ioctl(int fd, unsigned long request, void *arg) {
    SeamCall seam_call;
    DeviceModel *model = open_device(fd);
    if (!model)
        return ::ioctl(fd, request, arg);
    // One argument block for every request: the chip is reached register by register, and a
    // fresh block per access would be most of the backend's own cost.
    static std::vector<uint8_t> block;
    if (!ioctl_wire_pack(request, arg, block)) {
        errno = EFAULT;
        return -1;
    }
    SimResult r = model->ioctl(request, block);
    ioctl_wire_unpack(request, arg, block);
    if (r.result < 0)
        errno = r.err;
    return static_cast<int>(r.result);
}

ssize_t plat_read(int fd, void *buf, size_t len_bytes) {
    SeamCall seam_call;
    DeviceModel *model = open_device(fd);
    if (!model)
        return ::read(fd, buf, len_bytes);
    auto *bytes = static_cast<uint8_t *>(buf);
    std::vector<uint8_t> io(bytes, bytes + len_bytes);
    SimResult r = model->read(io);
    std::memcpy(buf, io.data(), std::min(io.size(), len_bytes));
    if (r.result < 0)
        errno = r.err;
    return r.result;
}

void *plat_mmap(void *addr, size_t len_bytes, int prot, int flags, int fd, off_t offset) {
    SeamCall seam_call;
    DeviceModel *model = open_device(fd);
    if (!model)
        return ::mmap(addr, len_bytes, prot, flags, fd, offset);
    std::string file = model->mmap_file();
    if (file.empty()) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    int file_fd = ::open(file.c_str(), (prot & PROT_WRITE) ? O_RDWR : O_RDONLY);
    if (file_fd < 0)
        return MAP_FAILED;
    void *map = ::mmap(addr, len_bytes, prot, flags, file_fd, offset);
    int saved = errno;
    ::close(file_fd);
    errno = saved;
    return map;
}

int plat_munmap(void *addr, size_t len_bytes) {
    SeamCall seam_call;
    return ::munmap(addr, len_bytes);
}

time_t plat_time(time_t *t) {
    SeamCall seam_call;
    auto now = static_cast<time_t>(board_wall_now_us(g_board) / 1000000u);
    if (t)
        *t = now;
    return now;
}

tm *plat_localtime(const time_t *t, tm *out) {
    SeamCall seam_call;
    return sim_zone_localtime(g_zone, t, out);
}

void sim_local_set_time_zone(const std::string &zone) {
    g_zone = zone;
}

// The board's virtual clock: it only ever moves forward (sleeps, waits, chip accesses, tests).
uint64_t plat_monotonic_us() {
    SeamCall seam_call;
    return board_now_us(g_board);
}

int plat_usleep(useconds_t delay_us) {
    SeamCall seam_call;
    board_advance_us(g_board, delay_us);
    if (g_sleep_hook)
        g_sleep_hook(delay_us);
    return 0;
}

int plat_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
    SeamCall seam_call;
    if (!timeout)
        return ::select(nfds, readfds, writefds, exceptfds, nullptr);
    // Look without waiting; when nothing is ready, the time-out passes in virtual time (the
    // sleep hook may act meanwhile, e.g. send a datagram) and the descriptors are looked at once
    // more, as a wait that lasted the whole time-out would find them.
    fd_set sets[3];
    fd_set *given[3] = {readfds, writefds, exceptfds};
    for (int i = 0; i < 3; ++i)
        if (given[i])
            sets[i] = *given[i];
    timeval now{0, 0};
    int ready = ::select(nfds, readfds, writefds, exceptfds, &now);
    if (ready != 0)
        return ready;
    const uint64_t wait_us =
        static_cast<uint64_t>(timeout->tv_sec) * 1000000u + static_cast<uint64_t>(timeout->tv_usec);
    board_advance_us(g_board, wait_us);
    if (g_sleep_hook)
        g_sleep_hook(static_cast<useconds_t>(wait_us));
    for (int i = 0; i < 3; ++i)
        if (given[i])
            *given[i] = sets[i];
    *timeout = timeval{0, 0};
    now = timeval{0, 0};
    return ::select(nfds, readfds, writefds, exceptfds, &now);
}

void sim_local_set_sleep_hook(std::function<void(useconds_t)> hook) {
    g_sleep_hook = std::move(hook);
}

int plat_map_path(const char *unit_path, char *out, size_t out_size) {
    SeamCall seam_call;
    if (g_board.root.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string mapped = g_board.root + unit_path;
    if (mapped.size() + 1 > out_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, mapped.c_str(), mapped.size() + 1);
    return 0;
}

void sim_local_fail_call(SimCall call, long skip, int count, int err) {
    call_fault(call).arm(skip, count, err);
}

int sim_local_call_faults_pending(SimCall call) {
    return call_fault(call).count;
}

int plat_poll(pollfd *fds, nfds_t nfds, int timeout_ms) {
    SeamCall seam_call;
    if (timeout_ms < 0)
        return ::poll(fds, nfds, -1);
    // As plat_select: look, let the time-out pass in virtual time, look once more.
    int ready = ::poll(fds, nfds, 0);
    if (ready != 0 || timeout_ms == 0)
        return ready;
    const uint64_t wait_us = static_cast<uint64_t>(timeout_ms) * 1000u;
    board_advance_us(g_board, wait_us);
    if (g_sleep_hook)
        g_sleep_hook(static_cast<useconds_t>(wait_us));
    return ::poll(fds, nfds, 0);
}

int plat_stat(const char *path, struct stat *st) {
    SeamCall seam_call;
    return call_fails(SimCall::Stat) ? -1 : ::stat(path, st);
}

int plat_lstat(const char *path, struct stat *st) {
    SeamCall seam_call;
    return call_fails(SimCall::Stat) ? -1 : ::lstat(path, st);
}

int plat_fstat(int fd, struct stat *st) {
    SeamCall seam_call;
    return call_fails(SimCall::Stat) ? -1 : ::fstat(fd, st);
}

int plat_socket(int domain, int type, int protocol) {
    SeamCall seam_call;
    return call_fails(SimCall::Socket) ? -1 : ::socket(domain, type, protocol);
}

ssize_t plat_send(int fd, const void *buf, size_t len_bytes, int flags) {
    SeamCall seam_call;
    return call_fails(SimCall::Send) ? -1 : ::send(fd, buf, len_bytes, flags);
}

ssize_t plat_sendto(int fd, const void *buf, size_t len_bytes, int flags, const sockaddr *addr,
                    socklen_t addr_len) {
    SeamCall seam_call;
    return call_fails(SimCall::Send) ? -1 : ::sendto(fd, buf, len_bytes, flags, addr, addr_len);
}

ssize_t plat_recv(int fd, void *buf, size_t len_bytes, int flags) {
    SeamCall seam_call;
    return call_fails(SimCall::Receive) ? -1 : ::recv(fd, buf, len_bytes, flags);
}

ssize_t plat_recvfrom(int fd, void *buf, size_t len_bytes, int flags, sockaddr *addr,
                      socklen_t *addr_len) {
    SeamCall seam_call;
    return call_fails(SimCall::Receive) ? -1
                                        : ::recvfrom(fd, buf, len_bytes, flags, addr, addr_len);
}

ssize_t plat_recvmsg(int fd, msghdr *msg, int flags) {
    SeamCall seam_call;
    return call_fails(SimCall::Receive) ? -1 : ::recvmsg(fd, msg, flags);
}
