// The check that a settings or key file is private. See private_file.h.
#include "settings/private_file.h"

#include "platform/platform.h"

// Stops at the first failing check, in the order type, owner, permission bits; the descriptor
// variant takes the status with fstat and then applies the same checks.
PrivateFile private_file_check(const struct stat &st, const PrivateFileRule &rule) {
    if (rule.regular_file && !S_ISREG(st.st_mode))
        return PrivateFile::NotRegular;
    if (rule.owner_allowed && !rule.owner_allowed(st.st_uid))
        return PrivateFile::WrongOwner;
    // Mode 0640 fails on the group read bit; 0600 passes.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return PrivateFile::OpenToOthers;
    return PrivateFile::Private;
}

PrivateFile private_file_check_fd(int fd, const PrivateFileRule &rule, struct stat *st) {
    struct stat taken {};
    if (plat_fstat(fd, &taken) != 0)
        return PrivateFile::NoStatus;
    if (st)
        *st = taken;
    return private_file_check(taken, rule);
}
