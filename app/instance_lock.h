// The instance lock: doord and doortool share the reader, the expander and the user database,
// and exclude each other by an advisory lock (flock) on one file, INSTANCE_LOCK_PATH.
//
// The lock is held for as long as its descriptor is open, so a process that dies releases it
// with no file left to clean up; the holder writes its process id into the file, so that a
// process refused can name it. The path is a unit path, mapped through the platform seam (on
// the simulated board it lies in the board's root). Its directory is the daemon's runtime
// directory: systemd makes it (RuntimeDirectory=doord) writable by the sandboxed daemon; a
// process that finds it missing makes it, owner only. /run is writable by root alone, so no
// other local user can put a file or a link there in the lock's place (as one could in /tmp).
//
// This module owns the descriptor of the lock it holds (at most one per process).
#pragma once

// The lock file, and its directory (made when missing, mode 0700).
constexpr const char *INSTANCE_LOCK_DIR = "/run/doord";
constexpr const char *INSTANCE_LOCK_PATH = "/run/doord/doord.lock";

// Pause between two tries of a waiting instance_lock_wait.
constexpr unsigned INSTANCE_LOCK_RETRY_US = 500000;

// Takes the lock without waiting and writes this process's id into the file. The file (mode
// 0600) and its directory are made when missing; no symbolic link is followed and anything but
// a regular file is refused. Results:
//   0   taken: held until the process ends (a second call while held returns 0 at once);
//   1   held by another process; *holder_pid (if not null) its process id as written in the
//       file, 0 when none is written yet;
//   -1  the file cannot be made, opened or locked (errno set; a message printed).
[[nodiscard]] int instance_lock_try(long *holder_pid);

// The daemon's start-up: takes the lock, waiting while another process holds it. Prints
// "instance lock held by pid N: waiting" (doortool, as a rule) once, tries again every
// INSTANCE_LOCK_RETRY_US (platform sleep) and prints "instance lock taken" once it has it after
// a wait. Before each try it asks `stop_requested` (when not null) whether to give up. Result 0
// with the lock held; 1 when it gave up; -1 when the lock cannot be made or taken at all
// (message printed): the caller goes on without it, since the door matters more than the
// exclusion.
int instance_lock_wait(bool (*stop_requested)());

// Lets the lock go (its descriptor closed), as the end of the process does: the module as a
// fresh process has it, for tests that take the lock more than once.
void instance_lock_release();
