// The door contact on the in-process unit in virtual time: the real loop (door_loop_start,
// door_loop_pass) on a fresh sim-local board per row, the contact wired to P10 (the board's
// default wiring: level 1 while the door is open), the site agent's end of the events a real
// datagram socket. What a person does at the door (opening it, a card, a SIP call, a contact whose
// reads fail) happens while the loop waits, at the board time the row gives, through the
// backend's sleep hook; the door's events, states, log lines and relay are what the row expects.
#include "app/door_contact.h"
#include "app/local_socket.h"
#include "app/site_events.h"
#include "devices/tca6424a.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/agent_socket.h"
#include "tests/support/loop_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t ENROLLED_125K = 0x00AB12CD;
const std::vector<uint8_t> ENROLLED_UID = {0x04, 0xA2, 0xB3, 0xC4};

// The expander's input port of the contact's pin P10.
constexpr uint8_t CONTACT_INPUT_REG = TCA6424A_REG_INPUT0 + 1;

enum class Act { Open, Close, Card, CardAway, Sip, FailReads, ReadsBack, SetHeld };

// One thing done at the door, `after_ms` after the one before it was done (the first: after
// the daemon's start).
struct DoorAct {
    uint32_t after_ms;
    Act act;
    const char *value = nullptr; // SetHeld: the new "14102"
};

struct ContactRow {
    const char *name;
    UnitReader reader;
    uint32_t hold_s;
    const char *held_s; // "14102"
    std::vector<DoorAct> acts;
    uint32_t run_after_ms;       // the loop runs on this long after the last act
    std::vector<int> events;     // SITE_EVENT_DOOR_FORCED, _HELD, _CLOSED, in order
    std::vector<int32_t> states; // every SITE_EVENT_DOOR_STATE, in order
    bool relocks;                // the last Close switches the relay off within 100 ms
};

void PrintTo(const ContactRow &row, std::ostream *os) {
    *os << row.name;
}

constexpr int FORCED = SITE_EVENT_DOOR_FORCED;
constexpr int HELD = SITE_EVENT_DOOR_HELD;
constexpr int CLOSED = SITE_EVENT_DOOR_CLOSED;
constexpr int32_t LOCKED_ = DOOR_STATE_LOCKED;
constexpr int32_t UNLOCKED_ = DOOR_STATE_UNLOCKED;
constexpr int32_t OPEN_ = DOOR_STATE_OPEN;
constexpr int32_t FORCED_ = DOOR_STATE_FORCED;
constexpr int32_t HELD_ = DOOR_STATE_HELD;
constexpr int32_t FAULT_ = DOOR_STATE_FAULT;

const ContactRow CONTACT_ROWS[] = {
    {"OpenedWhileLockedIsForced",
     UnitReader::Reader125k,
     3,
     "4",
     {{1000, Act::Open}, {2000, Act::Close}},
     1000,
     {FORCED, CLOSED},
     {LOCKED_, FORCED_, LOCKED_},
     false},
    // The hold time is 3 s: the relay goes off when the door closes, 1 s after the grant.
    {"GrantedOpeningRelocksOnClose",
     UnitReader::Reader125k,
     3,
     "4",
     {{500, Act::Card}, {1000, Act::Open}, {1000, Act::Close}},
     1000,
     {CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, LOCKED_},
     true},
    {"GrantedOpeningRelocksOnCloseOn13MHzUnit",
     UnitReader::Reader13m,
     3,
     "4",
     {{500, Act::Card}, {1000, Act::CardAway}, {100, Act::Open}, {1000, Act::Close}},
     1000,
     {CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, LOCKED_},
     true},
    {"OpeningByRequestRelocksOnClose",
     UnitReader::Reader125k,
     3,
     "4",
     {{500, Act::Sip}, {1000, Act::Open}, {1000, Act::Close}},
     1000,
     {CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, LOCKED_},
     true},
    // A second person cannot follow on the same grant: the door is locked again at the close,
    // and opening it within the grant's hold time is forcing it.
    {"ReopeningAfterTheRelockIsForced",
     UnitReader::Reader125k,
     3,
     "4",
     {{500, Act::Card}, {500, Act::Open}, {500, Act::Close}, {500, Act::Open}, {1000, Act::Close}},
     1000,
     {CLOSED, FORCED, CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, LOCKED_, FORCED_, LOCKED_},
     false},
    // Relay on at the grant's second S, off after S + 3; held once the second exceeds S + 3 + 4.
    {"GrantedDoorLeftOpenIsHeld",
     UnitReader::Reader125k,
     3,
     "4",
     {{500, Act::Card}, {1000, Act::Open}, {10000, Act::Close}},
     1000,
     {HELD, CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, HELD_, LOCKED_},
     false},
    {"HeldTimeZeroNeverHolds",
     UnitReader::Reader125k,
     3,
     "0",
     {{500, Act::Card}, {1000, Act::Open}, {10000, Act::Close}},
     1000,
     {CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, LOCKED_},
     false},
    // "14102" is read again on every pass, as the hold time is.
    {"HeldTimeSetWhileRunning",
     UnitReader::Reader125k,
     3,
     "0",
     {{500, Act::SetHeld, "2"}, {500, Act::Card}, {1000, Act::Open}, {8000, Act::Close}},
     1000,
     {HELD, CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, HELD_, LOCKED_},
     false},
    // A grant while the door is open makes the opening a granted one: not forced any more, and
    // relocked on close.
    {"GrantWhileForcedOpen",
     UnitReader::Reader125k,
     3,
     "4",
     {{1000, Act::Open}, {1000, Act::Card}, {1000, Act::Close}},
     1000,
     {FORCED, CLOSED},
     {LOCKED_, FORCED_, OPEN_, LOCKED_},
     true},
    {"RequestWhileHeldOpen",
     UnitReader::Reader125k,
     3,
     "4",
     {{500, Act::Card}, {1000, Act::Open}, {8000, Act::Sip}, {1000, Act::Close}},
     1000,
     {HELD, CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, HELD_, OPEN_, LOCKED_},
     true},
    // Readings that do not hold for 50 ms: a short opening is none, a bounce in an opening does
    // not close it.
    {"OpeningShorterThanTheSettlingIsNone",
     UnitReader::Reader125k,
     3,
     "4",
     {{1000, Act::Open}, {50, Act::Close}},
     1000,
     {},
     {LOCKED_},
     false},
    {"BounceInAnOpeningIsOneChange",
     UnitReader::Reader125k,
     3,
     "4",
     {{1000, Act::Open}, {1000, Act::Close}, {50, Act::Open}, {1000, Act::Close}},
     1000,
     {FORCED, CLOSED},
     {LOCKED_, FORCED_, LOCKED_},
     false},
    {"BounceAtTheCloseIsOneChange",
     UnitReader::Reader125k,
     3,
     "4",
     {{1000, Act::Open}, {1000, Act::Close}, {200, Act::Open}, {50, Act::Close}},
     1000,
     {FORCED, CLOSED},
     {LOCKED_, FORCED_, LOCKED_},
     false},
    // A contact that cannot be read is never taken as closed: no relock and no close while its
    // reads fail (the relay keeps its hold time instead), the close once it is read again.
    {"FailingReadIsNeverAClose",
     UnitReader::Reader125k,
     3,
     "4",
     {{500, Act::Card},
      {1000, Act::Open},
      {500, Act::FailReads},
      {500, Act::Close},
      {5000, Act::ReadsBack}},
     1000,
     {CLOSED},
     {LOCKED_, UNLOCKED_, OPEN_, FAULT_, LOCKED_},
     false},
    // An opening while the contact cannot be read is seen once it is read again, as forced.
    {"OpeningDuringAFailingReadIsForcedOnceRead",
     UnitReader::Reader125k,
     3,
     "4",
     {{1000, Act::FailReads}, {500, Act::Open}, {2000, Act::ReadsBack}, {1000, Act::Close}},
     1000,
     {FORCED, CLOSED},
     {LOCKED_, FAULT_, FORCED_, LOCKED_},
     false},
};

class DoorContactTest : public testing::TestWithParam<ContactRow> {
  protected:
    void TearDown() override { sim_local_set_sleep_hook({}); }
};

TEST_P(DoorContactTest, ContactDecidesTheDoorsEventsAndState) {
    const ContactRow &row = GetParam();
    LoopUnit unit;
    unit.set_door_params(row.hold_s, row.reader);
    unit.set_param("14102", row.held_s);
    unit.set_param(DOOR_CONTACT_PIN_PARAM, "P10");
    unit.set_param(DOOR_CONTACT_OPEN_LEVEL_PARAM, "1");
    unit.enrol({"00ab12cd", "04A2B3C4"});
    unit.start_player(AudioPlayerMode::Normal);
    AgentSocket agent(unit.root());
    ASSERT_EQ(unit.start(), 0);

    Tca6424aModel &expander = unit.model<Tca6424aModel>();
    size_t next = 0;
    uint64_t last_act_us = board_now_us(unit.board());
    uint64_t last_close_us = 0;
    // The agent reads as it goes (its socket's queue is short; what it refuses waits in the
    // daemon's ring).
    std::vector<SiteEventMsg> received;
    const auto agent_reads = [&] {
        for (const SiteEventMsg &msg : agent.receive())
            received.push_back(msg);
    };
    sim_local_set_sleep_hook([&](useconds_t) {
        agent_reads();
        const uint64_t now_us = board_now_us(unit.board());
        while (next < row.acts.size() &&
               now_us >= last_act_us + row.acts[next].after_ms * 1000ull) {
            switch (row.acts[next].act) {
            case Act::Open:
                expander.door_contact_set(true);
                break;
            case Act::Close:
                expander.door_contact_set(false);
                last_close_us = now_us;
                break;
            case Act::Card:
                if (row.reader == UnitReader::Reader125k)
                    unit.present_125k(ENROLLED_125K);
                else
                    unit.present("classic-1k", ENROLLED_UID);
                break;
            case Act::CardAway:
                unit.take_away();
                break;
            case Act::Sip:
                EXPECT_TRUE(unit.send_sip());
                break;
            case Act::FailReads:
                expander.fail_next_reads(CONTACT_INPUT_REG, 1 << 30, EIO);
                break;
            case Act::ReadsBack:
                expander.fail_next_reads(CONTACT_INPUT_REG, 0, EIO);
                break;
            case Act::SetHeld:
                unit.set_param("14102", row.acts[next].value);
                break;
            }
            last_act_us = now_us;
            ++next;
        }
    });
    for (int passes = 0; passes < 200; ++passes) {
        ASSERT_EQ(unit.pass(), 0);
        if (next == row.acts.size() &&
            board_now_us(unit.board()) >= last_act_us + row.run_after_ms * 1000ull)
            break;
    }
    sim_local_set_sleep_hook({});
    ASSERT_EQ(next, row.acts.size()) << "the row's acts were not all done";

    for (agent_reads(); site_events_queued() > 0; agent_reads())
        site_events_flush();
    std::vector<int> events;
    std::vector<int32_t> states;
    for (const SiteEventMsg &msg : received) {
        if (msg.kind == SITE_EVENT_DOOR_FORCED || msg.kind == SITE_EVENT_DOOR_HELD ||
            msg.kind == SITE_EVENT_DOOR_CLOSED)
            events.push_back(msg.kind);
        if (msg.kind == SITE_EVENT_DOOR_STATE)
            states.push_back(msg.detail);
    }
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(states, row.states);

    // The log says each event, in the same order.
    std::vector<int> lines;
    const std::string &log = unit.log();
    for (size_t at = 0; at < log.size();) {
        size_t best = std::string::npos;
        int kind = 0;
        for (auto [text, k] : {std::pair{DOOR_FORCED_LINE, FORCED}, std::pair{DOOR_HELD_LINE, HELD},
                               std::pair{DOOR_CLOSED_LINE, CLOSED}}) {
            const size_t found = log.find(text, at);
            if (found < best) {
                best = found;
                kind = k;
            }
        }
        if (best == std::string::npos)
            break;
        lines.push_back(kind);
        at = best + 1;
    }
    EXPECT_EQ(lines, row.events);
    const bool faulted =
        std::find(row.states.begin(), row.states.end(), FAULT_) != row.states.end();
    EXPECT_EQ(log.find(DOOR_CONTACT_FAULT_LINE) != std::string::npos, faulted);

    // Relock on close: the relay goes off with the close, within the contact's 100 ms; without
    // it, no relay change follows the close so soon.
    const auto relay = unit.changes("door_relay");
    ASSERT_FALSE(relay.empty() && row.relocks);
    bool relocked = false;
    for (const auto &[at_us, value] : relay) {
        const uint64_t at = BOARD_START_TIME_US + at_us;
        if (value == 0 && at >= last_close_us && at - last_close_us <= 100000)
            relocked = true;
    }
    EXPECT_EQ(relocked, row.relocks);
    EXPECT_EQ(unit.relay(), 0) << "the door was left unlocked";
}

INSTANTIATE_TEST_SUITE_P(Rows, DoorContactTest, testing::ValuesIn(CONTACT_ROWS),
                         [](const testing::TestParamInfo<ContactRow> &row) {
                             return std::string(row.param.name);
                         });

// A unit without a contact (no parameter, an empty one, a pin the unit's signals use) reads no
// input port, makes no pin an input and tells the site agent no door state.
TEST(DoorContactSettingsTest, WithoutAUsableContactNothingIsRead) {
    struct Row {
        const char *name;
        const char *pin; // null: no parameter
        const char *level;
        bool refused_line;
    };
    const Row rows[] = {
        {"NoParameter", nullptr, nullptr, false}, {"EmptyPin", "", "1", false},
        {"RelayPin", "P01", "1", true},           {"ReadBackPin", "P12", "1", true},
        {"NoSuchPin", "P38", "1", true},          {"BadLevel", "P10", "2", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LoopUnit unit;
        unit.set_door_params(3, UnitReader::Reader125k);
        if (r.pin)
            unit.set_param(DOOR_CONTACT_PIN_PARAM, r.pin);
        if (r.level)
            unit.set_param(DOOR_CONTACT_OPEN_LEVEL_PARAM, r.level);
        AgentSocket agent(unit.root());
        ASSERT_EQ(unit.start(), 0);
        unit.model<Tca6424aModel>().door_contact_set(true);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(unit.pass(), 0);
        for (const Tca6424aDriverAccess &a : unit.model<Tca6424aModel>().driver_log())
            EXPECT_FALSE(a.reg <= 2 || (a.write && a.reg >= 12)) << "register " << int(a.reg);
        for (const SiteEventMsg &msg : agent.receive())
            EXPECT_LT(msg.kind, SITE_EVENT_DOOR_FORCED) << int(msg.kind);
        EXPECT_EQ(door_contact_state(), DOOR_STATE_NONE);
        EXPECT_EQ(unit.log().find("refused: the pin must be a spare") != std::string::npos,
                  r.refused_line)
            << unit.log();
    }
}

// The contact's level and pin are the unit's settings: with open level 0 the door is open while
// the pin is low, and a contact on another pin is read there (made an input first).
TEST(DoorContactSettingsTest, PinAndOpenLevelAreTheUnitsSettings) {
    struct Row {
        const char *pin;
        int pin_number;
        uint8_t level;
    };
    for (const Row &r : {Row{"P10", 8, 0}, Row{"P23", 19, 1}, Row{"P00", 0, 0}}) {
        SCOPED_TRACE(r.pin);
        LoopUnit unit;
        unit.set_door_params(3, UnitReader::Reader125k);
        unit.set_param(DOOR_CONTACT_PIN_PARAM, r.pin);
        unit.set_param(DOOR_CONTACT_OPEN_LEVEL_PARAM, std::to_string(r.level));
        Tca6424aModel &expander = unit.model<Tca6424aModel>();
        ASSERT_TRUE(expander.door_contact_wire(r.pin_number, r.level));
        // Whoever left the pin an output made it read its own latch, never the door.
        const auto config = static_cast<uint8_t>(0x0C + r.pin_number / 8);
        ASSERT_TRUE(expander.reg_write(
            config, static_cast<uint8_t>(expander.reg(config) & ~(1u << (r.pin_number % 8)))));
        ASSERT_EQ(unit.start(), 0);
        ASSERT_EQ(unit.pass(), 0);
        EXPECT_EQ(door_contact_state(), DOOR_STATE_LOCKED);
        expander.door_contact_set(true);
        ASSERT_EQ(unit.pass(), 0);
        EXPECT_EQ(door_contact_state(), DOOR_STATE_FORCED);
        expander.door_contact_set(false);
        ASSERT_EQ(unit.pass(), 0);
        EXPECT_EQ(door_contact_state(), DOOR_STATE_LOCKED);
        EXPECT_NE(unit.log().find(DOOR_CLOSED_LINE), std::string::npos) << unit.log();
    }
}

} // namespace
