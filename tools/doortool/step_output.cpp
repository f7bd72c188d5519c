// Line-by-line forwarding of standard output without long byte dumps. See step_output.h.
#include "tools/doortool/step_output.h"

#include "platform/platform.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

// Routes standard output through a pipe while the object lives: a thread cuts the stream into
// lines, drops long runs of hex bytes and writes the rest to the saved descriptor. The first flush
// sends text buffered earlier to the original output, unfiltered.
StepOutput::StepOutput() {
    std::fflush(stdout);
    int fds[2];
    if (plat_pipe(fds) != 0)
        return;
    saved_ = plat_dup(STDOUT_FILENO);
    read_fd_ = fds[0];
    plat_dup2(fds[1], STDOUT_FILENO);
    plat_close(fds[1]);
    reader_ = std::thread([this] { forward(); });
}

// The order matters: the flush fills the pipe, restoring stdout ends the reader's input, and only
// after the join may the descriptors it uses be closed.
StepOutput::~StepOutput() {
    if (saved_ < 0)
        return;
    std::fflush(stdout);
    plat_dup2(saved_, STDOUT_FILENO); // closes the pipe's last write end
    reader_.join();
    plat_close(read_fd_);
    plat_close(saved_);
}

std::string StepOutput::without_long_dumps(const std::string &line) {
    // "0x1F" counts as an item, "0x1F2" does not; the length test comes first and guards the
    // indexing.
    auto item_at = [&](size_t i) {
        return i + 4 <= line.size() && line[i] == '0' && line[i + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(line[i + 3])) &&
               (i + 4 == line.size() || !std::isalnum(static_cast<unsigned char>(line[i + 4])));
    };
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (!item_at(i)) {
            out.push_back(line[i++]);
            continue;
        }
        size_t end = i;
        size_t items = 0;
        while (item_at(end)) {
            // In "key 0x01 0x02 ok" the run has two items and ends at "ok"; a dropped run takes
            // its trailing spaces along.
            ++items;
            end += 4;
            while (end < line.size() && line[end] == ' ')
                ++end;
        }
        if (items < LONG_DUMP_BYTES)
            out.append(line, i, end - i);
        i = end;
    }
    return out;
}

void StepOutput::forward() {
    std::string line;
    char buf[512];
    for (;;) {
        const ssize_t got = plat_read(read_fd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            line.push_back(buf[i]);
            if (buf[i] == '\n')
                emit(line);
        }
    }
    // Passes on a last line that had no newline.
    emit(line);
    OPENSSL_cleanse(buf, sizeof buf);
}

void StepOutput::emit(std::string &line) {
    std::string shown = without_long_dumps(line);
    const char *p = shown.data();
    size_t left = shown.size();
    while (left > 0) {
        const ssize_t put = plat_write(saved_, p, left);
        if (put <= 0)
            break;
        p += put;
        left -= static_cast<size_t>(put);
    }
    // Wiping must precede clear(), which sets the size to zero.
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(shown.data(), shown.size());
    line.clear();
}
