// Access events for the site agent.
//
// Every access decision (a card granted, refused or failing its proof, a datagram that opened
// the door), every switch of the door relay and, on a unit with a door contact, every door
// forced open, held open or closed and every change of the door's state is handed to the site agent
// (door-agent) as one SiteEventMsg datagram on its socket SITE_EVENT_SOCKET_PATH (a unit path,
// mapped by the platform seam). The daemon never waits for the agent: the send does not block, and
// an event the agent cannot take now (no agent, its socket full) stays in a small ring of
// SITE_EVENT_RING events that every loop pass tries again, oldest first. A full ring drops its
// oldest event and counts it. The agent stores what it receives and carries it to the site.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *SITE_EVENT_SOCKET_PATH = "/run/door-agent/events.sock";

// Events the ring holds while the agent does not take them.
constexpr size_t SITE_EVENT_RING = 64;

constexpr uint8_t SITE_EVENT_VERSION = 1;

enum SiteEventKind : uint8_t {
    SITE_EVENT_GRANTED = 1,       // an enrolled card opened the door (id: the card ID text)
    SITE_EVENT_REFUSED = 2,       // a card refused (detail: SiteRefusedReason)
    SITE_EVENT_PROOF_FAILED = 3,  // an enrolled, secured ID whose card failed its proof
    SITE_EVENT_DATAGRAM_OPEN = 4, // an open-door datagram (detail: its almType, 1 or 2)
    SITE_EVENT_DOOR = 5,          // the relay was switched (detail: 1 on/open, 0 off/closed)
    // The door contact (door_contact.h), only on a unit that has one:
    SITE_EVENT_DOOR_FORCED = 6, // the door opened while locked and not granted (detail 0)
    SITE_EVENT_DOOR_HELD = 7,   // still open "14102" s after its hold (detail: seconds open)
    SITE_EVENT_DOOR_CLOSED = 8, // the door closed (detail: seconds it was open)
    SITE_EVENT_DOOR_STATE = 9,  // the door's state changed (detail: DoorState, door_contact.h)
};
// The highest kind the daemon sends.
constexpr uint8_t SITE_EVENT_KIND_LAST = SITE_EVENT_DOOR_STATE;

// Why a card was refused (the detail of SITE_EVENT_REFUSED). 0 is what a daemon without rules
// always sent: a card that is not enrolled. A failed proof has an event kind of its own
// (SITE_EVENT_PROOF_FAILED); the agent reports it as a refusal with SITE_REFUSED_PROOF_FAILED's
// name.
enum SiteRefusedReason : int32_t {
    SITE_REFUSED_UNKNOWN = 0,          // not enrolled
    SITE_REFUSED_EXPIRED = 1,          // at or after its valid_until
    SITE_REFUSED_NOT_YET_VALID = 2,    // before its valid_from
    SITE_REFUSED_OUTSIDE_SCHEDULE = 3, // outside every window of its schedule (or none known)
    SITE_REFUSED_PROOF_FAILED = 4,     // a secured ID whose card failed its proof
    SITE_REFUSED_DATABASE_ERROR = 5,   // the user database could not answer
    SITE_REFUSED_CLOCK_NOT_SET = 6,    // an ID with rules while the clock is not set
};

// The reason's name in the site's events and the daemon's log ("unknown", "expired",
// "not_yet_valid", "outside_schedule", "proof_failed", "database_error", "clock_not_set"); null
// for a value that is none of them.
const char *site_refused_reason_name(int32_t reason);

// One event as sent to the agent (the unit's byte order; both ends run on the unit):
//   offset  size  field
//   0       1     version: SITE_EVENT_VERSION
//   1       1     kind: SiteEventKind
//   2       2     reserved, 0
//   4       4     detail (see SiteEventKind)
//   8       8     time: wall-clock second of the event
//   16      24    id: card ID text, NUL-terminated; empty for datagram and door events
struct SiteEventMsg {
    uint8_t version;
    uint8_t kind;
    uint16_t reserved;
    int32_t detail;
    int64_t time_s;
    char id[24];
};
static_assert(sizeof(SiteEventMsg) == 40);
static_assert(offsetof(SiteEventMsg, detail) == 4);
static_assert(offsetof(SiteEventMsg, time_s) == 8);
static_assert(offsetof(SiteEventMsg, id) == 16);

// Makes the socket the events are sent from, at start-up: the one descriptor the module keeps
// for the process's life. A failure is tried again at the next send.
void site_events_open();

// Queues one event (time: now; `id` may be null; a longer text is cut to 23 bytes) and tries at
// once to hand every queued event to the agent. Never blocks.
void site_event_emit(SiteEventKind kind, const char *id, int32_t detail);

// The event of a card decision, once per presentation: a card that stays in the field is decided
// again on every pass, but the site hears of it once. It is queued as site_event_emit does unless
// the card presented on the last pass that had one had the same ID and the same decision (kind and
// detail) and no pass found the field empty since; a card taken away and presented again, another
// card, or a changed decision (a window that opened while the card rested) is a new event.
void site_event_presented(SiteEventKind kind, const char *id, int32_t detail);

// A poll found no card: the next decision is a new presentation.
void site_events_presentation_end();

// Tries to hand the queued events to the agent, oldest first, until one is refused. Never blocks.
// Called once per loop pass.
void site_events_flush();

// Events waiting in the ring, and events dropped from it since the process started.
size_t site_events_queued();
uint64_t site_events_dropped();

// Empties the ring, zeroes the count, forgets the card presented and closes the sending socket
// (a fresh unit in tests).
void site_events_reset();
