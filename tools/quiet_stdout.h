// Standard output goes to /dev/null while a QuietStdout lives, for the programs that drive the
// system's modules and have output of their own: the installer's tool keeps the modules' log
// lines (the daemon's log) off its report, a benchmark off its table. The program prints once
// the object is gone.
#pragma once

#include "platform/platform.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = plat_dup(STDOUT_FILENO);
        const int null_fd = plat_openat(AT_FDCWD, "/dev/null", O_WRONLY, 0);
        if (null_fd >= 0) {
            plat_dup2(null_fd, STDOUT_FILENO);
            plat_close(null_fd);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            plat_dup2(saved_, STDOUT_FILENO);
            plat_close(saved_);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_ = -1;
};
