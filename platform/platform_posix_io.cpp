// The calls of the platform seam that the simulated board's fault plan can fail (sim-local):
// here, for the `linux` and `sim-remote` backends, the system calls themselves.
#include "platform/platform.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

int plat_poll(pollfd *fds, nfds_t nfds, int timeout_ms) {
    return ::poll(fds, nfds, timeout_ms);
}

int plat_stat(const char *path, struct stat *st) {
    return ::stat(path, st);
}

int plat_lstat(const char *path, struct stat *st) {
    return ::lstat(path, st);
}

int plat_fstat(int fd, struct stat *st) {
    return ::fstat(fd, st);
}

int plat_socket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}

ssize_t plat_send(int fd, const void *buf, size_t len_bytes, int flags) {
    return ::send(fd, buf, len_bytes, flags);
}

ssize_t plat_sendto(int fd, const void *buf, size_t len_bytes, int flags, const sockaddr *addr,
                    socklen_t addr_len) {
    return ::sendto(fd, buf, len_bytes, flags, addr, addr_len);
}

ssize_t plat_recv(int fd, void *buf, size_t len_bytes, int flags) {
    return ::recv(fd, buf, len_bytes, flags);
}

ssize_t plat_recvfrom(int fd, void *buf, size_t len_bytes, int flags, sockaddr *addr,
                      socklen_t *addr_len) {
    return ::recvfrom(fd, buf, len_bytes, flags, addr, addr_len);
}

ssize_t plat_recvmsg(int fd, msghdr *msg, int flags) {
    return ::recvmsg(fd, msg, flags);
}
