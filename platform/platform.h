// The seam between the system and the operating system.
//
// Every access of the system to the unit's device files, to the unit's fixed paths (the user
// database, the sockets under /tmp), to the clock and to sleeps goes through these calls. They
// behave as the POSIX calls of the same name (results, errno). Three backends exist, chosen at
// link time: `linux` (the calls themselves, paths unchanged: what runs on the unit),
// `sim-local` (device models in the same process, virtual clock) and `sim-remote` (device
// files served by the board server, unit paths mapped into the board's root directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <poll.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// open(2) of a device file or a unit path. Result: descriptor, or -1 with errno set.
int plat_open(const char *path, int flags);

// close(2) of any descriptor the system holds (device, socket, file).
int plat_close(int fd);

// ioctl(2) with a pointer argument. Result: the driver's result, -1 with errno on failure.
int plat_ioctl(int fd, unsigned long request, void *arg);

// read(2).
ssize_t plat_read(int fd, void *buf, size_t len_bytes);

// mmap(2) / munmap(2).
void *plat_mmap(void *addr, size_t len_bytes, int prot, int flags, int fd, off_t offset);
int plat_munmap(void *addr, size_t len_bytes);

static_assert(sizeof(time_t) == 8,
              "the unit's clock must not end in 2038: build with _TIME_BITS=64");

// time(2): seconds since the epoch; stored in *t as well when t is not null.
time_t plat_time(time_t *t);

// localtime_r(3): the wall-clock time of `*t` in the unit's time zone (daylight-saving time
// included), in *out. Result out, or null with errno (out untouched). Which zone is the
// backend's: the system's own on the unit (`linux`), one a test or the board sets in the
// simulated backends.
tm *plat_localtime(const time_t *t, tm *out);

// A clock that never steps back (CLOCK_MONOTONIC), in microseconds from an arbitrary origin:
// for bounding how long something takes, never for the date (plat_time may step either way).
uint64_t plat_monotonic_us();

// usleep(3): sleeps `delay_us` microseconds. Result 0, or -1 with errno.
int plat_usleep(useconds_t delay_us);

// select(2) on the system's own descriptors (sockets). Its time-out is a sleep: a backend with a
// virtual clock lets that clock run the time-out when nothing is ready.
int plat_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout);

// poll(2) on the system's own descriptors. Its time-out is a sleep as plat_select's.
int plat_poll(pollfd *fds, nfds_t nfds, int timeout_ms);

// Files, sockets and the process, as the POSIX calls of the same name. Unlike plat_open, these
// take paths as they are: a unit path is mapped by the caller (plat_map_path) first, a path the
// user named (a key file on doortool's command line) is used unchanged.
int plat_openat(int dir_fd, const char *path, int flags, mode_t mode); // AT_FDCWD: as open(2)
ssize_t plat_write(int fd, const void *buf, size_t len_bytes);
ssize_t plat_pread(int fd, void *buf, size_t len_bytes, off_t offset);
ssize_t plat_pwrite(int fd, const void *buf, size_t len_bytes, off_t offset);
int plat_ftruncate(int fd, off_t len_bytes);
int plat_fcntl(int fd, int cmd, int arg); // the commands taking an int (F_GETFL, F_SETFL, ...)
int plat_flock(int fd, int operation);
int plat_dup(int fd);
int plat_dup2(int fd, int fd2);
int plat_pipe(int fds[2]);
int plat_stat(const char *path, struct stat *st);
int plat_lstat(const char *path, struct stat *st);
int plat_fstat(int fd, struct stat *st);
int plat_chmod(const char *path, mode_t mode);
int plat_unlink(const char *path);
int plat_mkdir(const char *path, mode_t mode);
int plat_socket(int domain, int type, int protocol);
int plat_bind(int fd, const sockaddr *addr, socklen_t addr_len);
int plat_connect(int fd, const sockaddr *addr, socklen_t addr_len);
int plat_setsockopt(int fd, int level, int name, const void *value, socklen_t value_len);
ssize_t plat_send(int fd, const void *buf, size_t len_bytes, int flags);
ssize_t plat_sendto(int fd, const void *buf, size_t len_bytes, int flags, const sockaddr *addr,
                    socklen_t addr_len);
ssize_t plat_recv(int fd, void *buf, size_t len_bytes, int flags);
ssize_t plat_recvfrom(int fd, void *buf, size_t len_bytes, int flags, sockaddr *addr,
                      socklen_t *addr_len);
ssize_t plat_recvmsg(int fd, msghdr *msg, int flags);
pid_t plat_getpid();
uid_t plat_geteuid();
int plat_getpwnam_r(const char *name, passwd *entry, char *buf, size_t buf_size, passwd **found);
int plat_sigaction(int sig, const struct sigaction *action, struct sigaction *old_action);

// Maps a unit path ("/tmp/door_ns", "/usrdata/userdb.db3") to the path this backend uses for
// it. Writes the NUL-terminated result to `out` (size `out_size`). Result: 0, or -1 when the
// mapped path does not fit (errno ENAMETOOLONG).
int plat_map_path(const char *unit_path, char *out, size_t out_size);
