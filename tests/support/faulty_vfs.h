// A SQLite file system for tests, made the default, that passes everything to the one it
// replaces but can fail one read of a database file: once armed with `skip`, the read after
// `skip` more reads answers SQLITE_IOERR_READ, as a failing flash page does.
//
// It offers version 1 methods only: no shared memory (the unit's database is in
// rollback-journal mode) and no memory mapping, so every page read of a connection opened
// after faulty_vfs_install goes through it. One process-wide state; not for several threads.
#pragma once

// Makes the file system the default one (registered once per process; a failed registration
// fails the test) and disarms it.
void faulty_vfs_install();

// Arms the failure: read `skip` from now (0 = the next read) fails, one read only.
void faulty_vfs_fail_read(long skip);

// Whether the armed failure has happened. Ends it either way.
bool faulty_vfs_failure_spent();
