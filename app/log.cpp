// The daemon's log helpers; see log.h.
#include "app/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void log_init() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void log_perror(const char *what) {
    int err = errno;
    std::printf("%s: %s\n", what, std::strerror(err));
    errno = err;
}
