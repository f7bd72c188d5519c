// The `linux` backend of the platform seam: what runs on the unit. Every call is the system
// call itself and unit paths are used unchanged.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int plat_open(const char *path, int flags) {
    return ::open(path, flags);
}

int plat_close(int fd) {
    return ::close(fd);
}

int plat_ioctl(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}

ssize_t plat_read(int fd, void *buf, size_t len_bytes) {
    return ::read(fd, buf, len_bytes);
}

void *plat_mmap(void *addr, size_t len_bytes, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, len_bytes, prot, flags, fd, offset);
}

int plat_munmap(void *addr, size_t len_bytes) {
    return ::munmap(addr, len_bytes);
}

time_t plat_time(time_t *t) {
    return ::time(t);
}

// The C library takes the system's zone (/etc/localtime) at its first use; a zone changed later
// is seen after a restart.
tm *plat_localtime(const time_t *t, tm *out) {
    tm local{};
    if (!::localtime_r(t, &local))
        return nullptr;
    *out = local;
    return out;
}

uint64_t plat_monotonic_us() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail for this clock
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int plat_usleep(useconds_t delay_us) {
    return ::usleep(delay_us);
}

int plat_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
    return ::select(nfds, readfds, writefds, exceptfds, timeout);
}

int plat_map_path(const char *unit_path, char *out, size_t out_size) {
    size_t len = std::strlen(unit_path);
    if (len + 1 > out_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, unit_path, len + 1);
    return 0;
}
