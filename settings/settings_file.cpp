// Settings files of the unit's programs. See settings_file.h.
#include "settings/settings_file.h"

#include "platform/platform.h"

#include <cerrno>

namespace {

// Splits settings text into trimmed lines and name/value pairs as views into the caller's buffer,
// which must outlive them, and reads a descriptor to its end into a fixed buffer.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

bool settings_next_line(SettingsLines *lines, SettingsLine *line) {
    while (!lines->rest.empty()) {
        const size_t nl = lines->rest.find('\n');
        const std::string_view text = trim(lines->rest.substr(0, nl));
        // A last line without a newline leaves the rest empty, which ends the next call.
        lines->rest =
            nl == std::string_view::npos ? std::string_view{} : lines->rest.substr(nl + 1);
        // Counted before the skip below, so blank and comment lines keep their numbers.
        ++lines->line_no;
        if (text.empty() || text.front() == '#')
            continue;
        *line = SettingsLine{lines->line_no, text, false, {}, {}};
        // Only the first '=' splits: "a = b=c" gives name "a", value "b=c".
        const size_t eq = text.find('=');
        if (eq != std::string_view::npos) {
            line->has_equals = true;
            line->name = trim(text.substr(0, eq));
            line->value = trim(text.substr(eq + 1));
        }
        return true;
    }
    return false;
}

ssize_t settings_read_fd(int fd, char *buf, size_t buf_size) {
    size_t used = 0;
    for (;;) {
        // Exactly buf_size bytes also fail, since the end shows only in a further read returning
        // 0.
        if (used == buf_size) {
            errno = EFBIG;
            return -1;
        }
        const ssize_t got = plat_read(fd, buf + used, buf_size - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(used);
}
