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
#include <sys/select.h>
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

// Maps a unit path ("/tmp/door_ns", "/usrdata/userdb.db3") to the path this backend uses for
// it. Writes the NUL-terminated result to `out` (size `out_size`). Result: 0, or -1 when the
// mapped path does not fit (errno ENAMETOOLONG).
int plat_map_path(const char *unit_path, char *out, size_t out_size);
