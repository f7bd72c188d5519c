// The sim-local backend of the platform seam: the unit's devices are served by the device
// models of one simulated board inside the calling process, unit paths are mapped into the
// board's root directory, and time is the board's virtual clock (a sleep advances it; nothing
// waits). Unit tests link this backend and drive the board through these calls.
#pragma once

#include "sim/board.h"

#include <functional>
#include <string>
#include <unistd.h>

// The process-wide board of the backend.
Board &sim_local_board();

// Replaces the board by a fresh one whose root is `root` (an existing directory): every model in
// its power-on state, virtual time at BOARD_START_TIME_US, every device descriptor the system
// still holds forgotten (they fail with EBADF). Result 0, or -1.
int sim_local_reset(const std::string &root);

// The unit's time zone from now on (sim_zone.h: a POSIX rule or a zone name), what plat_localtime
// turns the virtual wall clock into; a reset sets SIM_ZONE_DEFAULT again.
void sim_local_set_time_zone(const std::string &zone);

// Number of device descriptors the system holds open on the board.
int sim_local_open_devices();

// Calls `hook` (after virtual time has advanced) on every plat_usleep and on every plat_select
// whose time-out passes with nothing ready, until the next reset or
// a null hook: lets a test act as the world does while the system sleeps (a peer reading a
// socket, a card arriving).
void sim_local_set_sleep_hook(std::function<void(useconds_t)> hook);

// Number of platform calls of this backend now running (more than one while a sleep hook calls
// the seam itself). Whatever happens while it is above 0 (the device models' work, the sleep
// hook's) belongs to the simulated board, not to the system that made the call: lets a test
// tell the system's own work, its heap allocations say, from the board's.
int sim_local_calls_in_progress();

// The system calls the fault plan can fail, as it fails a device's driver requests
// (DeviceModel::fail_after): a socket's creation (plat_socket), a send (plat_send,
// plat_sendto), a receive (plat_recv, plat_recvfrom, plat_recvmsg) and a look at a file
// (plat_stat, plat_lstat, plat_fstat).
enum class SimCall { Socket, Send, Receive, Stat };

// After `skip` calls of kind `call` made normally, the next `count` fail with `err` (errno, the
// call's result -1). Count 0 ends the fault; a reset ends every one.
void sim_local_fail_call(SimCall call, long skip, int count, int err);

// Injected failures of kind `call` still to come.
int sim_local_call_faults_pending(SimCall call);
