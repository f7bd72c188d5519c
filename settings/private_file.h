// The one check that a settings or key file is private: what the daemon's door key file,
// door-agent's settings and TLS keys and doortool's provisioning settings must be before they
// are read, because each holds a secret (a key, a key name, a password) that lets whoever reads
// it open doors or be the unit, and whoever writes it choose them.
//
// The check looks at a file's status only: a regular file (where the caller asks for one),
// owned by a user the caller accepts, with no permission bit for group or others. Callers check
// the descriptor they then read (fstat), so the file checked is the file read, and word their
// own refusal for each result.
#pragma once

#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

// What a private file must be.
struct PrivateFileRule {
    bool regular_file = true;                       // no directory, FIFO, device or socket
    std::function<bool(uid_t owner)> owner_allowed; // empty: any owner
};

// The first check a file fails, in the order they are made, or Private.
enum class PrivateFile {
    Private,      // every check passed
    NoStatus,     // fstat failed (errno tells why)
    NotRegular,   // not a regular file, and the rule asks for one
    WrongOwner,   // owned by a user the rule does not accept
    OpenToOthers, // group or others have a permission bit (read, write or execute)
};

// Checks the status `st` of a file against `rule`. Never NoStatus.
PrivateFile private_file_check(const struct stat &st, const PrivateFileRule &rule);

// Checks the open file `fd` against `rule`. Its status goes to *st (may be null) when it could
// be taken; NoStatus leaves errno from fstat.
PrivateFile private_file_check_fd(int fd, const PrivateFileRule &rule, struct stat *st);
