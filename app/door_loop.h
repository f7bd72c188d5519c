// The daemon's life: start-up, then one loop pass after another, until it is asked to stop.
//
// Start-up brings up the one card reader the parameter store selects, locks the door, opens the
// user database, reads the door parameters and creates the door socket on which the unit's
// other processes ask for the door to be opened. Each pass, in this order: hand the site agent
// the access events it could not take yet (site_events_flush, never waiting), close the door once
// its hold time is over, read the door contact (door_contact.h; a unit without one reads
// nothing), poll the reader once, and wait at most 800 ms (`DOOR_LOOP_WAIT_US`) for an open-door
// datagram, reading the door contact every DOOR_CONTACT_SAMPLE_US meanwhile. The wait goes
// through the platform seam, so on the sim-local board a pass runs in virtual time.
//
// A card should not wait for the next pass: on the 13.56 MHz unit the wait is cut into slices of
// `DOOR_PROBE_INTERVAL_US`, and between two slices the reader probes the field (probe_card: one
// REQA, which only a card that arrived since the poll answers). A probe that hears a card ends
// the wait, so the next pass polls at once. A datagram is served the moment it arrives, as
// without probes. The probes stay inside the wait: one starts only while its whole budget
// (READER_PROBE_BUDGET_US) is left, so a pass still ends within one poll and 800 ms. Cards held
// in the field cannot make the loop spin: a card the anticollision did not select answers every
// probe, so a probe ends at most one wait per `DOOR_LOOP_WAIT_US` (`early_end_us`), and the
// card the poll read is halted by the first probe of the wait, so it stays quiet until the next
// poll reads it again. Two quiet probes in a row lift that bound (cards held together answer
// every other probe), so a card presented soon after another was read is not held back. A reader
// that is down is not probed, nor is the 125 kHz reader (it has no cheap presence check).
//
// Nothing outside the daemon can stop the loop from serving: a reader whose start-up failed is
// started again on a later pass (at most once a second), a reader type that a failing parameter
// store kept from being read is read again (at most once a second) and the reader it names
// started, a door socket that could not be created
// (for example because another local user put a directory at its path) is created again on
// later passes while cards are served, and a device that failed is opened again at its next use.
// SIGTERM and SIGINT end the loop after the current pass; the door is locked on the way out.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

constexpr long DOOR_LOOP_WAIT_US = 800000;
// Time between two probes of the field inside the wait. The 7 probes of a wait cost 267 register
// accesses of reader bus time (26.7 ms at 100 us each), 3.3% of the wait.
constexpr long DOOR_PROBE_INTERVAL_US = 100000;
// Quiet probes in a row that show no card is held in the field, so that a probe may end the wait
// again before DOOR_LOOP_WAIT_US have passed since it last did.
constexpr int DOOR_PROBE_QUIET_TO_LIFT = 2;
// Seconds between two attempts to create the door socket while it is missing.
constexpr uint32_t DOOR_SOCKET_RETRY_S = 5;

// Everything the loop keeps from one pass to the next.
struct DoorLoop {
    int reader_type;        // 0: the 125 kHz reader; any other value: the 13.56 MHz reader
    bool reader_type_known; // read from a working store (else asked again once a second)
    uint32_t type_tried_s;  // second of the last lookup of the reader type
    int sock;               // the door socket, non-blocking; -1 while it could not be created
    sockaddr_un address;    // bind address; then receives each sender's address (not used)
    socklen_t length;
    uint32_t openwait;       // second the relay was last switched on; 0: door not held open
    bool reader_up;          // the reader started (and, 13.56 MHz, its chip answered since)
    uint32_t reader_tried_s; // second of the last reader start-up
    uint32_t socket_tried_s; // second of the last attempt to create the door socket
    uint64_t early_end_us;   // plat_monotonic_us when a probe last ended a wait; 0: never, or
                             // lifted by a quiet field
};

// Start-up. Result 0 (a reader, database or socket that failed is retried by later passes).
int door_loop_start(DoorLoop *loop);

// One pass. Result 0 to go on, or -1 when the wait or a receive failed for a reason other than
// an interruption or a momentarily empty socket: the daemon ends.
int door_loop_pass(DoorLoop *loop);

// Makes SIGTERM and SIGINT ask the loop to stop (door_loop_run ends after the current pass).
// Installed without SA_RESTART, so a signal also cuts the pass's wait short.
void door_loop_catch_stop_signals();

// Whether a stop was asked for (by a caught signal or door_loop_request_stop).
bool door_loop_stop_requested();

// Asks door_loop_run to end after the current pass (what the caught signals do).
void door_loop_request_stop();

// Runs passes until a stop is asked for or a pass fails, then locks the door. Result: the
// daemon's exit status: 0 after a stop with the door locked, 1 after a stop when the door could
// not be locked, -1 when a pass failed.
int door_loop_run(DoorLoop *loop);
