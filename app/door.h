// Door control: the door relay and its hold time.
//
// The door lock is driven by relay output channel 0 of the I/O expander (P01, output register 4
// bit 1): on, the door opens. `open_the_door` switches it on and returns the second it did so,
// which the main loop keeps as `openwait`; `check_door_close`, at the top of every loop pass,
// switches it off once the hold time (parameter "14101", re-read on every pass) has passed.
// The site agent hears of every open_the_door that switched the relay on (a hold restarted
// included) and of every switch-off that turned it from on to off (SITE_EVENT_DOOR,
// site_events.h).
// The door's position (a door contact, door_contact.h) is not read here: every open_the_door
// tells the contact module of a grant, and the contact module switches the relay off through
// close_the_door when a granted opening closes. The relay state itself lives only in the expander's
// output register; this module keeps none. The relays are switched through the expander record
// the door is handed (Door::expander, the process's expander, tca6424a.h).
//
// Door states: closed (openwait 0, relay off) and held open (openwait = second of the last
// switch-on, relay on).
//   closed -> held open      open_the_door succeeds
//   held open -> held open   open_the_door succeeds again (later openwait)
//   held open -> closed      check_door_close finds the hold time over, close_the_door succeeds
//
// All time arithmetic is unsigned 32-bit seconds: openwait + hold wraps modulo 2^32.
#pragma once

#include "devices/tca6424a.h"

#include <cstddef>
#include <cstdint>

// The door's state.
struct Door {
    Tca6424a *expander = &tca6424a_expander; // the expander the relays are on
    bool lock_pending = false;               // a switch-off door_lock could not make yet
};

// The process's door, on which the operations below act. A test makes it fresh with
// `door_state = Door{}`.
extern Door door_state;

// Once per loop pass: takes the current second, refreshes the hold time, switches the relay
// off and sets *openwait to 0 when *openwait is not 0 and the current second is greater than
// *openwait + hold or earlier than *openwait (the clock was stepped back: the door fails
// closed). A failed switch-off leaves *openwait, so the next pass tries again; with *openwait 0
// it retries a switch-off that door_lock could not make. Then runs the backlight time-out.
// Result: that of backlight_timeout_check (callers ignore it).
long check_door_close(uint32_t *openwait);

// Locks the door whatever the door state is thought to be (at start-up, the relay may have been
// left on by an earlier run; at stop): switches relay channel 0 off. When that fails, every
// later check_door_close with openwait 0 tries again until it succeeds. Result 0, or -1.
int door_lock();

// Switches relay channel 0 on unless the current second is not later than openwait + hold_s
// (unsigned). Result: the current second when the relay was switched on (the caller's new
// openwait); 0 when nothing was done or the switch failed.
uint32_t open_the_door(uint32_t openwait, uint32_t hold_s);

// Handles one received open-door datagram: its first four bytes are almType (little-endian,
// signed; bytes beyond `len_bytes` read as 0). almType 1 (a SIP call) or 2 (an alarm) prints its
// line and opens the door with hold 0, so that a request restarts the hold of a door already
// held open unless it was opened within the same second; *openwait takes a non-zero result of
// open_the_door. Any other almType is only printed. Result: the datagram's almType.
int32_t door_datagram_handle(const unsigned char *datagram, size_t len_bytes, uint32_t *openwait);

// Switches relay channel 0 off when it is on. Result 0 when the relay is off afterwards, -1
// when it cannot be read or written.
int close_the_door();

// Latched output bit of relay `channel` (0 or 1): 0 or 1, or -1 (unknown channel, read failed).
int exgpio_alarm_out_get(int channel);

// Switches relay `channel` (0 or 1) on (`on` 1) or off (any other value) by a read-modify-write
// of register 4 that writes only when the bit changes. Result 0, or -1.
int exgpio_alarm_out_set(int channel, int on);

// Bit 2 of expander output register 5 (0 or 1), or -1.
int exgpio_p1_bit2_get();
