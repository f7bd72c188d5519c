// The door contact. See door_contact.h.
//
// Owns the contact's settings as last read, its debounced reading and the door's state. Reads the
// pin through the door's expander record (Door::expander, door.h) and switches the relay only
// through close_the_door.
#include "app/door_contact.h"

#include "app/door.h"
#include "app/nvram.h"
#include "app/site_events.h"
#include "devices/tca6424a.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

enum Reading { READING_UNKNOWN = -1, READING_CLOSED = 0, READING_OPEN = 1 };

struct Contact {
    // Settings: the parameter texts last read (a change sets the contact up afresh).
    bool settings_read = false;
    char pin_text[8] = {};
    char level_text[8] = {};
    int pin = -1; // 0..23; -1: no contact
    uint8_t open_level = 1;
    bool input_made = false; // the pin was made an input

    // The reading: `stable` is what counts; `candidate` a different reading seen since
    // candidate_us that has not held for DOOR_CONTACT_SETTLE_US yet.
    int stable = READING_UNKNOWN;
    int candidate = READING_UNKNOWN;
    uint64_t candidate_us = 0;
    bool fault = false;
    bool recovering = false; // read again after a fault, the reading not settled yet

    // The door.
    int32_t opening = DOOR_STATE_NONE; // open, forced or held while the contact is open
    uint32_t opened_s = 0;             // second the contact opened
    bool opening_granted = false;      // the opening is of a grant: relock on close
    bool grant_valid = false;          // a grant that no opening has used yet
    bool grant_new = false;            // ... that came since the last reading
    uint32_t grant_s = 0;
    uint32_t switch_on_s = 0; // the relay's last switch-on second (openwait), kept after it ends
    int32_t reported = DOOR_STATE_NONE; // the state the site agent was last told
};

Contact g;

uint32_t now_s() {
    return static_cast<uint32_t>(plat_time(nullptr));
}

// The hold time as a grant's cover: a negative one (which opens nothing) covers nothing.
uint32_t hold_s() {
    return door_params.openHoldTm > 0 ? static_cast<uint32_t>(door_params.openHoldTm) : 0;
}

// Whether the latest grant still covers an opening at `now`: within the hold time of it, and
// not used by an earlier opening. A clock stepped back behind it ends it.
bool grant_covers(uint32_t now) {
    return g.grant_valid && now >= g.grant_s && now - g.grant_s <= hold_s();
}

// Parses "Pxy". Result the pin, or -1.
int pin_parse(const char *text) {
    if (std::strlen(text) != 3 || (text[0] != 'P' && text[0] != 'p') || text[1] < '0' ||
        text[1] > '2' || text[2] < '0' || text[2] > '7')
        return -1;
    return (text[1] - '0') * 8 + (text[2] - '0');
}

// Whether `pin` carries none of the unit's signals (devices/tca6424a.h's pin map).
bool pin_spare(int pin) {
    static constexpr int USED[] = {1, 2, 6, 7, 10, 15, 16, 17, 18};
    for (int used : USED)
        if (pin == used)
            return false;
    return pin >= 0 && pin < 24;
}

void copy_text(char (&out)[8], const char *text) {
    std::memset(out, 0, sizeof out);
    std::strncpy(out, text ? text : "", sizeof out - 1);
}

// Reads the two parameters; a change (or the first reading) sets the contact up afresh. A store
// that fails keeps the settings as they are, as a missing hold time keeps its value.
void settings_read() {
    const char *pin_value = nvram_get(DOOR_CONTACT_PIN_PARAM);
    if (!pin_value && nvram_store_failed())
        return;
    // Without a pin the level does not matter: a unit without a contact looks up one name.
    const char *level_value =
        pin_value && pin_value[0] ? nvram_get(DOOR_CONTACT_OPEN_LEVEL_PARAM) : nullptr;
    if (!level_value && pin_value && pin_value[0] && nvram_store_failed())
        return;
    char pin_text[8];
    char level_text[8];
    copy_text(pin_text, pin_value);
    copy_text(level_text, level_value);
    if (g.settings_read && std::strcmp(pin_text, g.pin_text) == 0 &&
        std::strcmp(level_text, g.level_text) == 0)
        return;
    const int32_t reported = g.reported;
    door_contact_reset();
    g.reported = reported;
    g.settings_read = true;
    std::memcpy(g.pin_text, pin_text, sizeof pin_text);
    std::memcpy(g.level_text, level_text, sizeof level_text);
    if (pin_text[0] == '\0')
        return; // no contact
    const int pin = pin_parse(pin_text);
    const bool level_ok = level_text[0] == '\0' || std::strcmp(level_text, "0") == 0 ||
                          std::strcmp(level_text, "1") == 0;
    if (pin < 0 || !pin_spare(pin) || !level_ok) {
        std::printf("door contact %s (open level %s) refused: the pin must be a spare expander "
                    "pin, the level 0 or 1; no door contact \n",
                    pin_text, level_text[0] ? level_text : "1");
        return;
    }
    g.pin = pin;
    g.open_level = level_text[0] == '0' ? 0 : 1;
    std::printf("door contact on P%d%d, open at level %d \n", pin / 8, pin % 8, g.open_level);
}

// Makes the contact's pin an input (a pin left an output would read back its own latch).
// Result: whether it is one.
bool input_make() {
    if (g.input_made)
        return true;
    const auto port = static_cast<uint8_t>(g.pin / 8);
    const auto mask = static_cast<uint8_t>(1u << (g.pin % 8));
    g.input_made =
        tca6424a_update_bits(door_state.expander, static_cast<uint8_t>(TCA6424A_REG_CONFIG0 + port),
                             mask, mask) == 0;
    return g.input_made;
}

// Reads the contact. Result READING_OPEN, READING_CLOSED, or READING_UNKNOWN when the read
// failed.
int contact_read() {
    if (!input_make())
        return READING_UNKNOWN;
    uint8_t value = 0;
    if (tca6424a_read_reg(door_state.expander,
                          static_cast<uint8_t>(TCA6424A_REG_INPUT0 + g.pin / 8), &value) != 0)
        return READING_UNKNOWN;
    const int level = (value >> (g.pin % 8)) & 1;
    return level == g.open_level ? READING_OPEN : READING_CLOSED;
}

int32_t state_now(const uint32_t *openwait) {
    if (g.pin < 0)
        return DOOR_STATE_NONE;
    if (g.fault || g.recovering || g.stable == READING_UNKNOWN)
        return DOOR_STATE_FAULT;
    if (g.stable == READING_OPEN)
        return g.opening;
    return *openwait != 0 ? DOOR_STATE_UNLOCKED : DOOR_STATE_LOCKED;
}

// Tells the site agent of a changed state.
void state_report(const uint32_t *openwait) {
    const int32_t state = state_now(openwait);
    if (state == g.reported || state == DOOR_STATE_NONE)
        return;
    g.reported = state;
    site_event_emit(SITE_EVENT_DOOR_STATE, nullptr, state);
}

void door_opened(uint32_t now, const uint32_t *openwait) {
    g.opened_s = now;
    g.grant_new = false;
    if (*openwait != 0 || grant_covers(now)) {
        g.opening = DOOR_STATE_OPEN;
        g.opening_granted = true;
        g.grant_valid = false; // this opening uses it
        std::puts(DOOR_OPENED_LINE);
        return;
    }
    g.opening = DOOR_STATE_FORCED;
    g.opening_granted = false;
    std::puts(DOOR_FORCED_LINE);
    site_event_emit(SITE_EVENT_DOOR_FORCED, nullptr, 0);
}

void door_closed(uint32_t now, uint32_t *openwait) {
    const uint32_t open_s = now >= g.opened_s ? now - g.opened_s : 0;
    std::printf("%s open %u s\n", DOOR_CLOSED_LINE, static_cast<unsigned>(open_s));
    site_event_emit(SITE_EVENT_DOOR_CLOSED, nullptr, static_cast<int32_t>(open_s));
    // A granted opening is used up: nobody follows on it. A relay that cannot be switched off
    // now keeps its hold timing (check_door_close).
    if (g.opening_granted && *openwait != 0 && close_the_door() == 0)
        *openwait = 0;
    g.opening = DOOR_STATE_NONE;
    g.opening_granted = false;
    g.grant_valid = false;
}

// A grant or request while the door is open makes the opening a granted one.
void grant_while_open(uint32_t now) {
    if (!g.grant_new || g.stable != READING_OPEN)
        return;
    g.grant_new = false;
    if (!grant_covers(now))
        return;
    g.opening = DOOR_STATE_OPEN;
    g.opening_granted = true;
    g.grant_valid = false;
}

// Held open: a granted opening still open "14102" s after the hold of its grant ended.
void held_check(uint32_t now) {
    // A closing that is settling is no door held open.
    if (g.stable != READING_OPEN || g.opening != DOOR_STATE_OPEN || g.candidate != READING_UNKNOWN)
        return;
    const int32_t held_param = door_params.doorMagneticCheckTm;
    if (held_param <= 0)
        return;
    // The hold runs from the relay's switch-on (or the grant, when the relay could not switch).
    const uint32_t since = g.switch_on_s > g.grant_s ? g.switch_on_s : g.grant_s;
    if (now < since || now - since <= hold_s() + static_cast<uint32_t>(held_param))
        return;
    g.opening = DOOR_STATE_HELD;
    const uint32_t open_s = now - g.opened_s;
    std::printf("%s open %u s\n", DOOR_HELD_LINE, static_cast<unsigned>(open_s));
    site_event_emit(SITE_EVENT_DOOR_HELD, nullptr, static_cast<int32_t>(open_s));
}

// One reading and what follows from it.
void sample(uint32_t *openwait) {
    const uint32_t now = now_s();
    if (*openwait != 0)
        g.switch_on_s = *openwait;
    const int reading = contact_read();
    if (reading == READING_UNKNOWN) {
        if (!g.fault)
            std::printf("%s P%d%d: the door's position is unknown \n", DOOR_CONTACT_FAULT_LINE,
                        g.pin / 8, g.pin % 8);
        g.fault = true;
        g.candidate = READING_UNKNOWN;
        state_report(openwait);
        return;
    }
    if (g.fault) {
        std::printf("door contact P%d%d read again \n", g.pin / 8, g.pin % 8);
        g.recovering = true; // until its reading has settled
    }
    g.fault = false;
    const uint64_t now_us = plat_monotonic_us();
    if (g.stable == READING_UNKNOWN) {
        // The first reading: the door is as it is found, without an event.
        g.stable = reading;
        g.recovering = false;
        if (reading == READING_OPEN) {
            g.opened_s = now;
            g.opening = DOOR_STATE_OPEN;
            g.opening_granted = *openwait != 0;
            g.switch_on_s = g.switch_on_s ? g.switch_on_s : now;
        }
    } else if (reading == g.stable) {
        g.candidate = READING_UNKNOWN;
        g.recovering = false;
    } else if (g.candidate != reading || now_us < g.candidate_us) {
        g.candidate = reading;
        g.candidate_us = now_us;
    } else if (now_us - g.candidate_us >= static_cast<uint64_t>(DOOR_CONTACT_SETTLE_US)) {
        g.stable = reading;
        g.candidate = READING_UNKNOWN;
        g.recovering = false;
        if (reading == READING_OPEN)
            door_opened(now, openwait);
        else
            door_closed(now, openwait);
    }
    grant_while_open(now);
    state_report(openwait);
}

} // namespace

const char *door_state_name(int32_t state) {
    switch (state) {
    case DOOR_STATE_LOCKED:
        return "locked";
    case DOOR_STATE_UNLOCKED:
        return "unlocked";
    case DOOR_STATE_OPEN:
        return "open";
    case DOOR_STATE_FORCED:
        return "forced";
    case DOOR_STATE_HELD:
        return "held";
    case DOOR_STATE_FAULT:
        return "fault";
    default:
        return "none";
    }
}

// Re-reads "14102", the held-open time, as the hold time is re-read: a missing parameter keeps
// the value it had.
static void held_time_read() {
    if (const char *text = nvram_get(DOOR_HELD_PARAM))
        door_params.doorMagneticCheckTm = nvram_text_to_int(text);
}

void door_contact_pass(uint32_t *openwait) {
    settings_read();
    if (g.pin < 0)
        return;
    held_time_read();
    sample(openwait);
    if (!g.fault) {
        held_check(now_s());
        state_report(openwait);
    }
}

void door_contact_sample(uint32_t *openwait) {
    if (g.pin < 0 || g.fault)
        return;
    sample(openwait);
}

bool door_contact_sampling() {
    return g.pin >= 0 && !g.fault;
}

void door_contact_granted() {
    g.grant_valid = true;
    g.grant_new = true;
    g.grant_s = now_s();
}

int32_t door_contact_state() {
    return g.pin < 0 ? DOOR_STATE_NONE : g.reported;
}

void door_contact_reset() {
    g = Contact{};
}
