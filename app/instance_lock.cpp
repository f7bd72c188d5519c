// The instance lock; see instance_lock.h.
#include "app/instance_lock.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The module's record: one per process, made fresh by instance_lock_release.
struct InstanceLock {
    int fd = -1; // descriptor of the lock this process holds; -1 while it holds none
};
InstanceLock g;

// Makes each missing directory of unit path `dir` ("/run", then "/run/doord"): the last one
// owner only, those above it as /run itself is. Result 0, or -1 (errno set).
int make_lock_dir(const char *dir) {
    const std::string unit_dir = dir;
    for (size_t end = 1; end <= unit_dir.size(); ++end) {
        if (end < unit_dir.size() && unit_dir[end] != '/')
            continue;
        char mapped[4096];
        if (plat_map_path(unit_dir.substr(0, end).c_str(), mapped, sizeof mapped) != 0)
            return -1;
        const mode_t mode = end == unit_dir.size() ? 0700 : 0755;
        if (plat_mkdir(mapped, mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

// Opens the lock file, made when missing, without following a link at its last step or at the
// directory's; refuses anything but a regular file. Result: the descriptor, or -1 (errno set).
int open_lock_file() {
    if (make_lock_dir(INSTANCE_LOCK_DIR) != 0)
        return -1;
    char mapped_dir[4096];
    if (plat_map_path(INSTANCE_LOCK_DIR, mapped_dir, sizeof mapped_dir) != 0)
        return -1;
    const int dir_fd =
        plat_openat(AT_FDCWD, mapped_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dir_fd < 0)
        return -1;
    const char *name = INSTANCE_LOCK_PATH + std::strlen(INSTANCE_LOCK_DIR) + 1;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open; it is refused below.
    const int fd =
        plat_openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const int saved = errno;
    plat_close(dir_fd);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    if (plat_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        plat_close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The process id written in the lock file, or 0 when none is.
long read_holder(int fd) {
    char text[32] = {};
    const ssize_t got = plat_pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

// Replaces the file's content with this process's id and a line end.
void write_holder(int fd) {
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(plat_getpid()));
    if (plat_ftruncate(fd, 0) != 0 || plat_pwrite(fd, text, static_cast<size_t>(len), 0) != len)
        std::printf("instance lock %s: cannot write the process id \n", INSTANCE_LOCK_PATH);
}
} // namespace

int instance_lock_try(long *holder_pid) {
    if (holder_pid)
        *holder_pid = 0;
    if (g.fd >= 0)
        return 0;
    const int fd = open_lock_file();
    if (fd < 0) {
        const int saved = errno;
        std::printf("instance lock %s cannot be opened: %s \n", INSTANCE_LOCK_PATH,
                    std::strerror(saved));
        errno = saved;
        return -1;
    }
    if (plat_flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        if (saved == EWOULDBLOCK && holder_pid)
            *holder_pid = read_holder(fd);
        plat_close(fd);
        if (saved == EWOULDBLOCK)
            return 1;
        std::printf("instance lock %s cannot be locked: %s \n", INSTANCE_LOCK_PATH,
                    std::strerror(saved));
        errno = saved;
        return -1;
    }
    write_holder(fd);
    g.fd = fd;
    return 0;
}

int instance_lock_wait(bool (*stop_requested)()) {
    bool waited = false;
    for (;;) {
        if (stop_requested && stop_requested())
            return 1;
        long holder = 0;
        const int rc = instance_lock_try(&holder);
        if (rc < 0)
            return -1;
        if (rc == 0) {
            if (waited)
                std::puts("instance lock taken");
            return 0;
        }
        if (!waited)
            std::printf("instance lock held by pid %ld: waiting\n", holder);
        waited = true;
        (void)plat_usleep(INSTANCE_LOCK_RETRY_US);
    }
}

void instance_lock_release() {
    if (g.fd >= 0)
        (void)plat_close(g.fd);
    g = InstanceLock{};
}
