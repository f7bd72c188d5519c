// The faulty SQLite file system; see faulty_vfs.h.
#include "tests/support/faulty_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// A file of this file system: the replaced file system's file record follows it in the same
// allocation (szOsFile covers both).
struct File {
    // Must stay the first member: SQLite passes a sqlite3_file pointer, which the x_ functions
    // cast back to File.
    sqlite3_file base;
    sqlite3_file *real; // the replaced file system's file, right behind this record
};

sqlite3_vfs *g_real = nullptr; // the file system replaced
// Counts down only while a failure is armed.
long g_skip = 0;               // reads still to pass before the armed one fails
int g_pending = 0;             // 1 while a failure is armed

sqlite3_file *real_of(sqlite3_file *f) {
    return reinterpret_cast<File *>(f)->real;
}
// Ends the real file only; the memory of both records belongs to SQLite.
int x_close(sqlite3_file *f) {
    return real_of(f)->pMethods->xClose(real_of(f));
}
int x_read(sqlite3_file *f, void *buf, int amount, sqlite3_int64 offset) {
    // The order of the two tests matters: a disarmed read leaves `g_skip` alone. Armed with skip
    // 2, the first read sees 2, the second 1, and the third sees 0 and fails. The failed read
    // never reaches the real file, and clearing `g_pending` lets a retry through.
    if (g_pending > 0 && g_skip-- == 0) {
        --g_pending;
        return SQLITE_IOERR_READ;
    }
    return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int x_write(sqlite3_file *f, const void *buf, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file *f, int flags) {
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file *f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file *f, int *out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file *f, int op, void *arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
// SQLite plans its journal writes by this answer and the next, so both come from the real file.
int x_sector_size(sqlite3_file *f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device_characteristics(sqlite3_file *f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// Version 1 methods only: no shared memory (the unit's database is in rollback-journal mode) and
// no memory mapping, so every page read goes through x_read.
const sqlite3_io_methods METHODS = {1,
                                    x_close,
                                    x_read,
                                    x_write,
                                    x_truncate,
                                    x_sync,
                                    x_file_size,
                                    x_lock,
                                    x_unlock,
                                    x_check_reserved,
                                    x_file_control,
                                    x_sector_size,
                                    x_device_characteristics,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
    auto *file = reinterpret_cast<File *>(f);
    // One File past the start of the allocation, which is the room that szOsFile reserves for the
    // real record.
    file->real = reinterpret_cast<sqlite3_file *>(file + 1);
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
    // SQLite calls xClose after a failed open too if pMethods is set. Copying the real file's null
    // or non-null state means x_close runs exactly when there is a real file to close.
    file->base.pMethods = file->real->pMethods ? &METHODS : nullptr;
    return rc;
}
// Here and below, the real file system receives `g_real` as its own argument, not this wrapper,
// because it may look up its private data there.
int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
    return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
int x_randomness(sqlite3_vfs *, int n, char *out) {
    return g_real->xRandomness(g_real, n, out);
}
int x_sleep(sqlite3_vfs *, int us) {
    return g_real->xSleep(g_real, us);
}
int x_current_time(sqlite3_vfs *, double *out) {
    return g_real->xCurrentTime(g_real, out);
}
int x_last_error(sqlite3_vfs *, int n, char *out) {
    return g_real->xGetLastError(g_real, n, out);
}

} // namespace

void faulty_vfs_install() {
    // Static because SQLite keeps the pointer after registration; the initialiser runs on the
    // first install only.
    static sqlite3_vfs vfs = [] {
        sqlite3_initialize();
        // Must come before the registration below: afterwards the default would be this file
        // system, and every call would forward to itself without end.
        g_real = sqlite3_vfs_find(nullptr);
        sqlite3_vfs v{};
        // With version 1, SQLite does not look for the later members, such as the 64-bit clock.
        v.iVersion = 1;
        // SQLite allocates this many bytes for each file. With a 16-byte File and a real record of
        // 120 bytes, that makes 136.
        v.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
        // SQLite sizes path buffers by this, and x_full_pathname lets the real file system fill
        // them.
        v.mxPathname = g_real->mxPathname;
        v.zName = "faulty-read";
        v.xOpen = x_open;
        v.xDelete = x_delete;
        v.xAccess = x_access;
        v.xFullPathname = x_full_pathname;
        v.xRandomness = x_randomness;
        v.xSleep = x_sleep;
        v.xCurrentTime = x_current_time;
        v.xGetLastError = x_last_error;
        return v;
    }();
    // The 1 makes it the default, used by connections that name no file system. The result is
    // kept, so a failed registration is reported at each install.
    static const int registered = sqlite3_vfs_register(&vfs, 1);
    EXPECT_EQ(registered, SQLITE_OK);
    g_pending = 0;
}

// Replaces a failure armed earlier that has not happened yet.
void faulty_vfs_fail_read(long skip) {
    g_skip = skip;
    g_pending = 1;
}

// Also true when nothing was armed, so the answer means something only after faulty_vfs_fail_read.
bool faulty_vfs_failure_spent() {
    const bool spent = g_pending == 0;
    g_pending = 0;
    return spent;
}
