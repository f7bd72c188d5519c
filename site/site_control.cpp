// The administration socket's requests and answers, and the command line's side of it. See
// site_control.h.
#include "site/site_control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Lowest byte first, made by shifting rather than by copying the integer's memory, so the wire
// order does not depend on the host. 258 (0x102) is appended as 02 01 00 00.
void put_u32(std::string *out, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out->push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Reads back what put_u32 wrote. It checks no bounds: the caller must know that four bytes from
// `at` are there.
uint32_t get_u32(const std::string &in, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(k)]);
    // Building goes from the highest byte down. The cast above to unsigned char matters: a plain
    // char of 0x80 or more could be sign-extended and set the upper bits of the result.
    return v;
}

// Writes to the service's socket. A service that closed it (one that refused this user) is an
// error (EPIPE) to report, not a SIGPIPE that ends the command line without a word.
bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A stream socket may take only part of the bytes, so each turn sends from where the last
        // one stopped.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string site_control_request(const std::vector<std::string> &words) {
    std::string out;
    put_u32(&out, static_cast<uint32_t>(words.size()));
    for (const std::string &w : words) {
        put_u32(&out, static_cast<uint32_t>(w.size()));
        out += w;
    }
    return out;
}

// Parsing starts again from the first byte at each call, so the caller keeps appending to the
// buffer and calls again after a 0. *out and *used are written only for a result of 1. The
// one-word request "ls" is 01 00 00 00, 02 00 00 00, 'l', 's' and gives *used = 10.
int site_control_parse(const std::string &buffer, std::vector<std::string> *out, size_t *used) {
    if (buffer.size() < 4)
        return 0;
    const uint32_t count = get_u32(buffer, 0);
    if (count == 0 || count > SITE_CONTROL_WORDS_MAX)
        return -1;
    size_t at = 4;
    std::vector<std::string> words;
    for (uint32_t i = 0; i < count; ++i) {
        if (buffer.size() < at + 4)
            return buffer.size() > SITE_CONTROL_REQUEST_MAX ? -1 : 0;
        const size_t len = get_u32(buffer, at);
        // Judged from the announced length, before the word's bytes have arrived, so an oversized
        // request is refused without being collected first.
        if (at + 4 + len > SITE_CONTROL_REQUEST_MAX)
            return -1;
        if (buffer.size() < at + 4 + len)
            return 0;
        words.emplace_back(buffer, at + 4, len);
        at += 4 + len;
    }
    *out = std::move(words);
    *used = at;
    return 1;
}

std::string site_control_frame(char type, const std::string &bytes) {
    std::string out(1, type);
    put_u32(&out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
    return out;
}

std::string site_terminal_safe(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence: 0xC3 means 2, while a stray
        // continuation byte such as 0x9B gives 0 and is escaped.
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        bool valid = len > 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // Overlong two-byte forms and the C1 controls (U+0080..U+009F) are escaped too.
        if (valid && len == 2 &&
            (c < 0xC2 || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)))
            valid = false;
        if (valid && len == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F))
            valid = false;
        // Only one byte is escaped and the scan moves on by one, so the bytes after it are judged
        // on their own: ESC "[2J" comes out as the plain text \x1b[2J.
        if (!valid) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

int site_control_run(const std::string &socket_path, const std::vector<std::string> &words) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its ending zero as well, which the copy below includes; hence >= and
    // not >.
    if (socket_path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "door-site: control socket path too long\n");
        return 1;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "door-site: cannot reach the service at %s: %s\n", socket_path.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    if (!write_all(fd, site_control_request(words))) {
        std::fprintf(stderr, "door-site: the service did not take the command: %s\n",
                     std::strerror(errno));
        ::close(fd);
        return 1;
    }
    const bool out_tty = ::isatty(1) != 0;
    const bool err_tty = ::isatty(2) != 0;
    std::string in;
    char buf[65536];
    for (;;) {
        // One read may bring several frames or a part of one, so every whole frame is handled
        // before the next read. Five bytes are the type and the length.
        while (in.size() >= 5) {
            const size_t len = get_u32(in, 1);
            if (in.size() < 5 + len)
                break;
            const char type = in[0];
            const std::string bytes = in.substr(5, len);
            in.erase(0, 5 + len);
            // The exit frame ends the run at once. The cast keeps a status such as 200 from
            // turning negative; an exit frame without a byte counts as failure.
            if (type == 'x') {
                ::close(fd);
                return bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]);
            }
            // Each stream is judged by itself: with output redirected to a file its bytes pass
            // unchanged, while errors still shown on a terminal are escaped.
            const bool tty = type == 'o' ? out_tty : err_tty;
            FILE *stream = type == 'o' ? stdout : stderr;
            const std::string shown = tty ? site_terminal_safe(bytes) : bytes;
            std::fwrite(shown.data(), 1, shown.size(), stream);
            std::fflush(stream);
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The connection ended before an exit frame came, so the command's outcome is not known
        // and the result is 1.
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::fprintf(stderr, "door-site: the service closed the connection\n");
    return 1;
}
