// The calls of the platform seam that every backend makes as the system calls themselves:
// descriptors of files and sockets the system opens (never device files), paths already mapped.
#include "platform/platform.h"

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

// A relative path is resolved from dir_fd, an absolute one ignores it. The mode counts only when
// flags can create a file, and the umask cuts it: 0666 under umask 022 gives 0644.
int plat_openat(int dir_fd, const char *path, int flags, mode_t mode) {
    return ::openat(dir_fd, path, flags, mode);
}

// May write fewer than len_bytes; nothing is retried here, so the caller has to continue with the
// rest.
ssize_t plat_write(int fd, const void *buf, size_t len_bytes) {
    return ::write(fd, buf, len_bytes);
}

// Leaves the descriptor's file position where it was; 0 means end of file.
ssize_t plat_pread(int fd, void *buf, size_t len_bytes, off_t offset) {
    return ::pread(fd, buf, len_bytes, offset);
}

ssize_t plat_pwrite(int fd, const void *buf, size_t len_bytes, off_t offset) {
    return ::pwrite(fd, buf, len_bytes, offset);
}

int plat_ftruncate(int fd, off_t len_bytes) {
    return ::ftruncate(fd, len_bytes);
}

// Commands that need a pointer, such as F_SETLK, do not fit through the int argument.
int plat_fcntl(int fd, int cmd, int arg) {
    return ::fcntl(fd, cmd, arg);
}

// The lock belongs to the open file description, so descriptors made by plat_dup share it.
int plat_flock(int fd, int operation) {
    return ::flock(fd, operation);
}

int plat_dup(int fd) {
    return ::dup(fd);
}

// An open fd2 is closed first; equal descriptors are left alone.
int plat_dup2(int fd, int fd2) {
    return ::dup2(fd, fd2);
}

int plat_pipe(int fds[2]) {
    return ::pipe(fds);
}

int plat_chmod(const char *path, mode_t mode) {
    return ::chmod(path, mode);
}

int plat_unlink(const char *path) {
    return ::unlink(path);
}

int plat_mkdir(const char *path, mode_t mode) {
    return ::mkdir(path, mode);
}

int plat_bind(int fd, const sockaddr *addr, socklen_t addr_len) {
    return ::bind(fd, addr, addr_len);
}

int plat_connect(int fd, const sockaddr *addr, socklen_t addr_len) {
    return ::connect(fd, addr, addr_len);
}

int plat_setsockopt(int fd, int level, int name, const void *value, socklen_t value_len) {
    return ::setsockopt(fd, level, name, value, value_len);
}

pid_t plat_getpid() {
    return ::getpid();
}

uid_t plat_geteuid() {
    return ::geteuid();
}

// Returns the error number itself, not -1. An unknown name gives 0 with *found null. The strings
// of *entry lie in buf, which must outlive them.
int plat_getpwnam_r(const char *name, passwd *entry, char *buf, size_t buf_size, passwd **found) {
    return ::getpwnam_r(name, entry, buf, buf_size, found);
}

int plat_sigaction(int sig, const struct sigaction *action, struct sigaction *old_action) {
    return ::sigaction(sig, action, old_action);
}
