// Settings files of the unit's programs: the one reader of their "name=value" lines, the digits
// of their hexadecimal values, and the bounded read of a settings file to its end.
//
// The daemon's key file and the DESFire library's settings (desfire_settings.h), door-agent's
// and door-site's settings (agent_config.h) and doortool's provisioning settings share one line
// syntax, read here: lines end at '\n'; blanks (space, tab, carriage return) around a line, a
// name and a value do not count; an empty line and a line whose first character is '#' are
// skipped; every other line is "name=value", split at its first '='. What a name may be, what
// a value means and what a line without '=' or a repeated name costs is the caller's: each
// program keeps its own rules and messages.
//
// No state of its own, no allocation: a line is a view into the caller's text.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

// One line of a settings text that is neither empty nor a comment.
struct SettingsLine {
    size_t line_no;         // 1 for the first line of the text
    std::string_view text;  // the whole line, blanks around it removed
    bool has_equals;        // false: the line holds no '=' (then name and value are empty)
    std::string_view name;  // before the first '=', blanks around it removed
    std::string_view value; // after the first '=', blanks around it removed
};

// A reading of the lines of a settings text: `rest` is the text not read yet (start it with the
// whole text), `line_no` the number of the last line read (start it at 0).
struct SettingsLines {
    std::string_view rest;
    size_t line_no = 0;
};

// The next line of `lines` that is neither empty nor a comment, into *line. Result true; false
// (*line untouched) once the text is read to its end.
bool settings_next_line(SettingsLines *lines, SettingsLine *line);

// The value 0..15 of the hexadecimal digit `c` (either case), or -1 for another character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the open file `fd` to its end into `buf` (`buf_size` bytes) through the platform seam,
// retrying interrupted reads. Result: the bytes read; -1 with errno set on a failed read, or
// EFBIG when the file holds `buf_size` bytes or more (what was read stays in `buf`). The
// descriptor is not closed.
ssize_t settings_read_fd(int fd, char *buf, size_t buf_size);
