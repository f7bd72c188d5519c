// The daemon's life: start-up, then one loop pass after another.
//
// Start-up brings up the one card reader the parameter store selects, opens the user database,
// reads the door parameters and creates the door socket on which the unit's other processes
// ask for the door to be opened. Each pass, in this order: close the door once its hold time is
// over, poll the reader once, and wait at most 800 ms (`DOOR_LOOP_WAIT_US`) for an open-door
// datagram. The wait goes through the platform seam, so on the sim-local board a pass runs in
// virtual time.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

constexpr long DOOR_LOOP_WAIT_US = 800000;

// Everything the loop keeps from one pass to the next.
struct DoorLoop {
    int reader_type;     // 0: the 125 kHz reader; any other value: the 13.56 MHz reader
    int sock;            // the door socket, non-blocking
    sockaddr_un address; // bind address; then receives each sender's address (not used)
    socklen_t length;
    uint32_t openwait; // second the relay was last switched on; 0: door not held open
};

// Start-up. Result 0, or -1 when the door socket cannot be created (nothing else stops it).
int door_loop_start(DoorLoop *loop);

// One pass. Result 0 to go on, or -1 when the wait or a receive failed for a reason other than
// an interruption or a momentarily empty socket: the daemon ends.
int door_loop_pass(DoorLoop *loop);
