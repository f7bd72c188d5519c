// The door contact: whether the door is really shut.
//
// A reed or magnetic contact on the door, wired to a spare input pin of the I/O expander. Which
// pin, and the level the pin carries while the door is open, are settings of the unit in the
// parameter store, read on every loop pass as the hold time is:
//
//   parameter  name                        value                        missing or empty
//   "14106"    P_DOOR_CONTACT_PIN          "Pxy": port x 0-2, bit y 0-7  no contact
//   "14107"    P_DOOR_CONTACT_OPEN_LEVEL   "1" or "0": the pin's level   1
//                                          while the door is open
//
// The pin must be one the unit's signals leave free (not P01 P02 P06 P07 P12 P17 P20 P21 P22);
// a pin or level that cannot be taken is logged once and the unit runs without a contact. A unit
// without a contact does exactly what it did before: nothing here reads, writes or sends a thing.
//
// The level is read from the expander's input port register (TCA6424A_REG_INPUT0 + port, the
// pin's level XOR its polarity bit); the pin is made an input when the contact is configured.
// The loop reads it once per pass (door_contact_pass) and every DOOR_CONTACT_SAMPLE_US inside
// the wait (door_contact_sample). A reading counts only once a second reading at least
// DOOR_CONTACT_SETTLE_US later agrees, so a contact that bounces back within that time makes one
// change, or none, and a change is seen within DOOR_CONTACT_SAMPLE_US + DOOR_CONTACT_SETTLE_US
// (100 ms; plus the reader's poll when one falls in between). The first reading (at start-up,
// or after the settings changed) is taken as the door is found, without an event: a door found
// open counts as a granted opening.
//
// Door states (the unit's status: door_contact_state, sent to the site agent as
// SITE_EVENT_DOOR_STATE on every change):
//
//   state     contact  relay / grant                         left by
//   locked    closed   off                                   a grant (unlocked), an opening
//   unlocked  closed   on (a grant or an open request)       the hold's end (locked), an opening
//   open      open     the opening was granted: relay on, or a grant within the hold time
//   forced    open     opened while locked, no grant or open request within the hold time
//   held      open     granted, still open "14102" s after the hold ended (0 or less: never)
//   fault     -        the contact cannot be read (retried once per pass)
//
//   closed -> open     door_contact_sample sees the contact open: open when granted (line
//                      DOOR_OPENED_LINE), else forced (DOOR_FORCED_LINE, SITE_EVENT_DOOR_FORCED)
//   open -> held       door_contact_pass: the current second exceeds the grant's switch-on second
//                      + hold time + "14102" (DOOR_HELD_LINE, SITE_EVENT_DOOR_HELD)
//   forced/held -> open  a grant or an open request while the door is open: the opening is
//                      granted from then on (its hold, its held-open time)
//   open/forced/held -> closed  the contact closes (DOOR_CLOSED_LINE, SITE_EVENT_DOOR_CLOSED).
//                      A granted opening is used up: the relay goes off at once (relock on close,
//                      so nobody follows on the same opening) and its grant no longer counts.
//   any -> fault       a read fails (DOOR_CONTACT_FAULT_LINE once); never taken as closed: no
//                      relock and no "closed" until a reading says so. The relay keeps its hold
//                      timing (check_door_close), so the door fails closed.
//
// Times: seconds of plat_time (as openwait, unsigned, wrapping), the settling on the monotonic
// clock. A clock stepped back behind a grant makes the grant count no more.
#pragma once

#include <cstdint>

// The door contact's parameters.
constexpr const char *DOOR_CONTACT_PIN_PARAM = "14106";        // P_DOOR_CONTACT_PIN
constexpr const char *DOOR_CONTACT_OPEN_LEVEL_PARAM = "14107"; // P_DOOR_CONTACT_OPEN_LEVEL
// The held-open time in seconds (door_params.doorMagneticCheckTm), re-read on every pass of a
// unit with a contact.
constexpr const char *DOOR_HELD_PARAM = "14102"; // P_DOOR_MAGNETIC_CHECK

// Time between two readings of the contact inside the loop's wait.
constexpr long DOOR_CONTACT_SAMPLE_US = 50000;
// How long a reading must hold to count.
constexpr long DOOR_CONTACT_SETTLE_US = 50000;

// The door's state; the values are those of SITE_EVENT_DOOR_STATE's detail.
enum DoorState : int32_t {
    DOOR_STATE_NONE = -1, // no contact configured
    DOOR_STATE_LOCKED = 0,
    DOOR_STATE_UNLOCKED = 1,
    DOOR_STATE_OPEN = 2,
    DOOR_STATE_FORCED = 3,
    DOOR_STATE_HELD = 4,
    DOOR_STATE_FAULT = 5,
};

constexpr const char *DOOR_OPENED_LINE = "\nThe door opened*********";
constexpr const char *DOOR_FORCED_LINE = "\nThe door forced open*********";
constexpr const char *DOOR_HELD_LINE = "\nThe door held open*********";
constexpr const char *DOOR_CLOSED_LINE = "\nThe door closed*********";
constexpr const char *DOOR_CONTACT_FAULT_LINE = "door contact read error ";

// The state's name as the unit's status shows it ("locked", ..., "fault"; "none").
const char *door_state_name(int32_t state);

// Once per loop pass, after check_door_close: reads the contact's parameters (a change sets the
// contact up afresh) and, with a contact, the held-open time "14102", reads the contact (retrying
// one that failed), and decides held open. `openwait` is the loop's: a granted opening that closes
// switches the relay off and sets it to 0. Does nothing without a contact.
void door_contact_pass(uint32_t *openwait);

// One reading inside the wait, at most every DOOR_CONTACT_SAMPLE_US; same effects as the
// reading of door_contact_pass. Does nothing without a contact, or while its reads fail (left
// to the next pass).
void door_contact_sample(uint32_t *openwait);

// Whether a contact is configured and read (the wait then samples it).
bool door_contact_sampling();

// A grant or an open request came now (open_the_door calls it whatever it then switches).
void door_contact_granted();

// The door's state now (DOOR_STATE_NONE without a contact).
int32_t door_contact_state();

// Forgets the contact, its settings and its state (a fresh unit in tests).
void door_contact_reset();
