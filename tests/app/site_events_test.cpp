// The access events the daemon hands to the site agent, on the in-process unit in virtual time,
// with a real datagram socket that the test binds at the unit's agent path and reads when it
// chooses. Each decision and each relay switch reaches the agent once, in order, stamped with the
// second it happened; an agent that is missing, full or replaced by something else at its path
// costs the door nothing, and the events wait in the ring (the newest SITE_EVENT_RING of them)
// until an agent takes them. Every row runs on a fresh simulated board.
#include "app/card_events.h"
#include "app/local_socket.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "reader/reader.h"
#include "sim/board.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/agent_socket.h"
#include "tests/support/loop_unit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t HOLD_S = 5;

const std::vector<uint8_t> ENROLLED_UID = {0x04, 0xA2, 0xB3, 0xC4};
const char ENROLLED_ID[] = "04A2B3C4";
const std::vector<uint8_t> UNKNOWN_UID = {0x3C, 0x11, 0x52, 0x9E};
const char UNKNOWN_ID[] = "3C11529E";
const std::vector<uint8_t> SECURED_UID = {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80};
const char SECURED_ID[] = "04527A9A123480";
constexpr uint32_t ENROLLED_125K = 0x00AB12CD;
constexpr uint32_t UNKNOWN_125K = 0x00C0FFEE;

// The log lines of the agent's spells (the daemon's own texts).
const char AGENT_UNREACHABLE_LINE[] = "site agent /run/door-agent/events.sock unreachable";
const char AGENT_REACHABLE_LINE[] = "site agent reachable again";
const char RING_DROPS_LINE[] = "dropping the oldest";

// What the test compares of one event: its kind, card ID text and detail.
struct EventSeen {
    int kind;
    std::string id;
    int32_t detail;
    bool operator==(const EventSeen &) const = default;
};

void PrintTo(const EventSeen &e, std::ostream *os) {
    *os << "{kind " << e.kind << ", id \"" << e.id << "\", detail " << e.detail << "}";
}

// The kind, ID and detail of each record, after checking what every record must hold: the
// version, a zero reserved field and an ID text whose NUL is followed only by NULs.
std::vector<EventSeen> seen(const std::vector<SiteEventMsg> &msgs) {
    std::vector<EventSeen> out;
    for (const SiteEventMsg &msg : msgs) {
        EXPECT_EQ(msg.version, SITE_EVENT_VERSION);
        EXPECT_EQ(msg.reserved, 0);
        const size_t len = strnlen(msg.id, sizeof msg.id);
        EXPECT_LT(len, sizeof msg.id) << "ID text without its NUL";
        for (size_t i = len; i < sizeof msg.id; ++i)
            EXPECT_EQ(msg.id[i], '\0') << "byte " << i << " after the ID text";
        out.push_back({msg.kind, std::string(msg.id, len), msg.detail});
    }
    return out;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The wall-clock second of a board change recorded `since_start_us` after the board started (the
// tests here never step the wall clock).
int64_t change_second(uint64_t since_start_us) {
    return static_cast<int64_t>((BOARD_START_TIME_US + since_start_us) / 1000000u);
}

void secure(LoopUnit &unit, const char *id) {
    unit.db_exec(std::string("CREATE TABLE door_secured(ID TEXT PRIMARY KEY);"
                             "INSERT INTO door_secured VALUES('") +
                 id + "')");
}

bool send_alm_type(LoopUnit &unit, int32_t alm_type) {
    return unit.send_datagram(&alm_type, sizeof alm_type);
}

// ---------------------------------------------------------------------------------------------
// Each decision and each relay switch, once, in order.

struct KindRow {
    const char *name;
    UnitReader reader;
    std::function<void(LoopUnit &)> setup; // on the fresh board, before the daemon starts
    std::function<void(LoopUnit &)> act;   // after the start
    std::vector<EventSeen> expected;
};

void PrintTo(const KindRow &row, std::ostream *os) {
    *os << row.name;
}

void enrol_13m(LoopUnit &unit) {
    unit.enrol({ENROLLED_ID});
}

void present_and_pass(LoopUnit &unit, const std::vector<uint8_t> &uid, const char *kind) {
    unit.present(kind, uid);
    EXPECT_EQ(unit.pass(), 0);
    unit.take_away();
}

const EventSeen DOOR_OPENED = {SITE_EVENT_DOOR, "", 1};
const EventSeen DOOR_CLOSED = {SITE_EVENT_DOOR, "", 0};
const EventSeen GRANTED_13M = {SITE_EVENT_GRANTED, ENROLLED_ID, 0};

const KindRow KIND_ROWS[] = {
    {"EnrolledCard",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) { present_and_pass(u, ENROLLED_UID, "classic-1k"); },
     {GRANTED_13M, DOOR_OPENED}},
    {"UnknownCard",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) { present_and_pass(u, UNKNOWN_UID, "classic-1k"); },
     {{SITE_EVENT_REFUSED, UNKNOWN_ID, 0}}},
    // No user table at all: the lookup fails, and the card is refused as an unknown one.
    {"LookupThatFails",
     UnitReader::Reader13m,
     {},
     [](LoopUnit &u) { present_and_pass(u, ENROLLED_UID, "classic-1k"); },
     {{SITE_EVENT_REFUSED, ENROLLED_ID, SITE_REFUSED_DATABASE_ERROR}}},
    {"SecuredIdOnACardWithoutItsKey",
     UnitReader::Reader13m,
     [](LoopUnit &u) {
         u.enrol({SECURED_ID});
         secure(u, SECURED_ID);
     },
     [](LoopUnit &u) { present_and_pass(u, SECURED_UID, "ultralight"); },
     {{SITE_EVENT_PROOF_FAILED, SECURED_ID, 0}}},
    {"SipDatagram",
     UnitReader::Reader13m,
     {},
     [](LoopUnit &u) {
         ASSERT_TRUE(u.send_sip());
         EXPECT_EQ(u.pass(), 0);
     },
     {{SITE_EVENT_DATAGRAM_OPEN, "", ALM_TYPE_SIP_CALL}, DOOR_OPENED}},
    {"AlarmDatagram",
     UnitReader::Reader13m,
     {},
     [](LoopUnit &u) {
         ASSERT_TRUE(send_alm_type(u, ALM_TYPE_ALARM));
         EXPECT_EQ(u.pass(), 0);
     },
     {{SITE_EVENT_DATAGRAM_OPEN, "", ALM_TYPE_ALARM}, DOOR_OPENED}},
    {"IgnoredDatagram",
     UnitReader::Reader13m,
     {},
     [](LoopUnit &u) {
         ASSERT_TRUE(send_alm_type(u, 3));
         EXPECT_EQ(u.pass(), 0);
     },
     {}},
    {"HoldTimeOver",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) {
         present_and_pass(u, ENROLLED_UID, "classic-1k");
         u.advance_s(HOLD_S + 1);
         EXPECT_EQ(u.pass(), 0);
     },
     {GRANTED_13M, DOOR_OPENED, DOOR_CLOSED}},
    // The second read falls within the hold: the decision is reported, the relay is not switched.
    // The rules of an enrolled ID refuse it: the reason goes with the event.
    {"EnrolledCardWithRulesOnAnUnsetClock",
     UnitReader::Reader13m,
     [](LoopUnit &u) {
         enrol_13m(u);
         u.db_exec(DOOR_RULES_CREATE_SQL);
         u.db_exec(std::string("INSERT INTO door_rules(ID, valid_from) VALUES('") + ENROLLED_ID +
                   "', 0)");
     },
     [](LoopUnit &u) { present_and_pass(u, ENROLLED_UID, "classic-1k"); },
     {{SITE_EVENT_REFUSED, ENROLLED_ID, SITE_REFUSED_CLOCK_NOT_SET}}},
    // A card resting on the reader is decided (and logged) on every pass, but it is one
    // presentation: one event.
    {"EnrolledCardHeldInTheField",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) {
         u.present("classic-1k", ENROLLED_UID);
         for (int i = 0; i < 3; ++i)
             EXPECT_EQ(u.pass(), 0);
         EXPECT_EQ(count(u.log(), "The card uid exist database"), 3u);
     },
     {GRANTED_13M, DOOR_OPENED}},
    {"UnknownCardHeldInTheField",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) {
         u.present("classic-1k", UNKNOWN_UID);
         for (int i = 0; i < 3; ++i)
             EXPECT_EQ(u.pass(), 0);
         EXPECT_EQ(count(u.log(), "The card uid not exist database"), 3u);
     },
     {{SITE_EVENT_REFUSED, UNKNOWN_ID, SITE_REFUSED_UNKNOWN}}},
    // Taken away (a pass finds the field empty) and presented again: a new presentation.
    {"EnrolledCardTakenAwayAndPresentedAgain",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) {
         u.present("classic-1k", ENROLLED_UID);
         EXPECT_EQ(u.pass(), 0);
         u.take_away();
         EXPECT_EQ(u.pass(), 0);
         u.present("classic-1k", ENROLLED_UID);
         EXPECT_EQ(u.pass(), 0);
     },
     {GRANTED_13M, DOOR_OPENED, GRANTED_13M}},
    // Another card right after the first, with no empty pass between: its own event.
    {"AnotherCardWithoutAnEmptyPass",
     UnitReader::Reader13m,
     enrol_13m,
     [](LoopUnit &u) {
         u.present("classic-1k", UNKNOWN_UID);
         EXPECT_EQ(u.pass(), 0);
         u.present("classic-1k", ENROLLED_UID);
         EXPECT_EQ(u.pass(), 0);
     },
     {{SITE_EVENT_REFUSED, UNKNOWN_ID, SITE_REFUSED_UNKNOWN}, GRANTED_13M, DOOR_OPENED}},
    {"EnrolledCard125k",
     UnitReader::Reader125k,
     [](LoopUnit &u) { u.enrol({"00ab12cd"}); },
     [](LoopUnit &u) {
         u.present_125k(ENROLLED_125K);
         EXPECT_EQ(u.pass(), 0);
     },
     {{SITE_EVENT_GRANTED, "00ab12cd", 0}, DOOR_OPENED}},
    {"UnknownCard125k",
     UnitReader::Reader125k,
     [](LoopUnit &u) { u.enrol({"00ab12cd"}); },
     [](LoopUnit &u) {
         u.present_125k(UNKNOWN_125K);
         EXPECT_EQ(u.pass(), 0);
     },
     {{SITE_EVENT_REFUSED, "00c0ffee", 0}}},
    // The decision is what is reported: granted, though the relay could not be switched.
    {"EnrolledCardWhileTheRelayFails",
     UnitReader::Reader125k,
     [](LoopUnit &u) { u.enrol({"00ab12cd"}); },
     [](LoopUnit &u) {
         u.model<Tca6424aModel>().fail_next(1000, EIO);
         u.present_125k(ENROLLED_125K);
         EXPECT_EQ(u.pass(), 0);
         u.model<Tca6424aModel>().fail_next(0, EIO);
         EXPECT_EQ(u.relay(), 0);
     },
     {{SITE_EVENT_GRANTED, "00ab12cd", 0}}},
};

class SiteEventKindTest : public testing::TestWithParam<KindRow> {};

TEST_P(SiteEventKindTest, EachEventReachesTheAgentOnceInOrder) {
    const KindRow &row = GetParam();
    LoopUnit unit;
    unit.set_door_params(HOLD_S, row.reader);
    unit.start_player(AudioPlayerMode::Normal);
    if (row.setup)
        row.setup(unit);
    AgentSocket agent(unit.root());
    ASSERT_EQ(unit.start(), 0);
    const int64_t from_s = unit.now_s();
    row.act(unit);
    const int64_t to_s = unit.now_s();

    const std::vector<SiteEventMsg> msgs = agent.receive();
    EXPECT_EQ(seen(msgs), row.expected);
    EXPECT_EQ(site_events_queued(), 0u);
    EXPECT_EQ(site_events_dropped(), 0u);

    // Each event carries the second it happened: within the row's actions, never earlier than
    // the one before, and a relay event the second of the relay's recorded change.
    const auto relay_changes = unit.changes("door_relay");
    size_t door_events = 0;
    int64_t previous_s = from_s;
    for (const SiteEventMsg &msg : msgs) {
        EXPECT_GE(msg.time_s, previous_s);
        EXPECT_LE(msg.time_s, to_s);
        previous_s = msg.time_s;
        if (msg.kind != SITE_EVENT_DOOR)
            continue;
        ASSERT_LT(door_events, relay_changes.size()) << "a door event without a relay change";
        EXPECT_EQ(msg.time_s, change_second(relay_changes[door_events].first));
        EXPECT_EQ(msg.detail, relay_changes[door_events].second);
        ++door_events;
    }
    EXPECT_EQ(door_events, relay_changes.size()) << "a relay change without its event";
    // The agent took every event at once: nothing for the log.
    EXPECT_EQ(count(unit.log(), "site agent"), 0u) << unit.log();
}

INSTANTIATE_TEST_SUITE_P(Decisions, SiteEventKindTest, testing::ValuesIn(KIND_ROWS),
                         [](const testing::TestParamInfo<KindRow> &row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Whatever is at the agent's path, the door serves alike.

// What a person at the door and the site see of one run of the door scenario.
struct DoorRun {
    std::vector<int> pass_results;
    std::vector<uint64_t> pass_us;
    std::vector<std::pair<uint64_t, long>> relay;
    std::vector<int32_t> prompts;
    size_t queued = 0;
    uint64_t dropped = 0;
    std::vector<EventSeen> delivered;
    std::string log;
};

// The events of the door scenario, in order.
const std::vector<EventSeen> DOOR_SCENARIO_EVENTS = {
    GRANTED_13M,
    DOOR_OPENED,
    {SITE_EVENT_REFUSED, UNKNOWN_ID, 0},
    DOOR_CLOSED,
    {SITE_EVENT_DATAGRAM_OPEN, "", ALM_TYPE_SIP_CALL},
    DOOR_OPENED,
    DOOR_CLOSED,
};

// A 13.56 MHz unit with ENROLLED_ID: the enrolled card opens, an unknown card is refused, the hold
// runs out, a SIP call opens and its hold runs out. `at_agent_path` puts what the row has at the
// agent's path before the daemon starts; `read_agent` (may be empty) reads the agent at the end.
DoorRun run_door_scenario(const std::function<void(LoopUnit &)> &at_agent_path,
                          const std::function<std::vector<SiteEventMsg>()> &read_agent) {
    DoorRun run;
    LoopUnit unit;
    unit.set_door_params(HOLD_S, UnitReader::Reader13m);
    unit.enrol({ENROLLED_ID});
    unit.start_player(AudioPlayerMode::Normal);
    at_agent_path(unit);
    EXPECT_EQ(unit.start(), 0);
    auto pass = [&] {
        run.pass_results.push_back(unit.pass());
        run.pass_us.push_back(unit.last_pass_us());
    };
    unit.present("classic-1k", ENROLLED_UID);
    pass();
    unit.take_away();
    unit.present("classic-1k", UNKNOWN_UID);
    pass();
    unit.take_away();
    unit.advance_s(HOLD_S + 1);
    pass();
    EXPECT_TRUE(unit.send_sip());
    pass();
    unit.advance_s(HOLD_S + 1);
    pass();
    run.relay = unit.changes("door_relay");
    run.prompts = unit.player().prompts();
    run.queued = site_events_queued();
    run.dropped = site_events_dropped();
    if (read_agent)
        run.delivered = seen(read_agent());
    run.log = unit.log();
    return run;
}

struct AgentPathRow {
    const char *name;
    std::function<void(const std::string &root)> make; // what is at the path
};

TEST(SiteEventAgentPathTest, WhateverIsAtTheAgentPathTheDoorServesAlike) {
    // The control: an agent that takes every event.
    std::unique_ptr<AgentSocket> agent;
    const DoorRun control = run_door_scenario(
        [&](LoopUnit &unit) { agent = std::make_unique<AgentSocket>(unit.root()); },
        [&] { return agent->receive(); });
    agent.reset();
    ASSERT_EQ(control.delivered, DOOR_SCENARIO_EVENTS);
    ASSERT_EQ(control.queued, 0u);
    ASSERT_EQ(control.relay.size(), 4u);

    // A local user who could write in the agent's directory, or no agent at all.
    int stream_fd = -1;
    const AgentPathRow rows[] = {
        {"NoAgent", [](const std::string &root) { make_agent_dir(root); }},
        {"NoAgentDirectory", [](const std::string &) {}},
        {"RegularFile",
         [](const std::string &root) {
             make_agent_dir(root);
             const int fd = ::open(agent_path(root).c_str(), O_CREAT | O_WRONLY, 0666);
             ASSERT_GE(fd, 0);
             ::close(fd);
         }},
        {"Directory",
         [](const std::string &root) {
             make_agent_dir(root);
             ASSERT_EQ(::mkdir(agent_path(root).c_str(), 0777), 0);
         }},
        {"ListeningStreamSocket",
         [&stream_fd](const std::string &root) {
             make_agent_dir(root);
             stream_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(stream_fd, 0);
             const sockaddr_un addr = unix_address(agent_path(root));
             ASSERT_EQ(::bind(stream_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr),
                       0);
             ASSERT_EQ(::listen(stream_fd, 1), 0);
         }},
    };
    for (const AgentPathRow &row : rows) {
        SCOPED_TRACE(row.name);
        const DoorRun run = run_door_scenario([&](LoopUnit &unit) { row.make(unit.root()); }, {});
        if (stream_fd >= 0)
            ::close(stream_fd);
        stream_fd = -1;
        EXPECT_EQ(run.pass_results, control.pass_results);
        // The same passes, to the microsecond of virtual time: the sends cost the loop nothing.
        EXPECT_EQ(run.pass_us, control.pass_us);
        EXPECT_EQ(run.relay, control.relay);
        EXPECT_EQ(run.prompts, control.prompts);
        // Every event waits for an agent, and the log stays quiet.
        EXPECT_EQ(run.queued, DOOR_SCENARIO_EVENTS.size());
        EXPECT_EQ(run.dropped, 0u);
        EXPECT_EQ(count(run.log, "site agent"), 0u) << run.log;
    }
}

// ---------------------------------------------------------------------------------------------
// Events wait for the agent.

// A 13.56 MHz unit with ENROLLED_ID, its player running, the daemon not started.
class SiteEventUnitTest : public testing::Test {
  protected:
    void SetUp() override {
        unit_.set_door_params(HOLD_S, UnitReader::Reader13m);
        unit_.enrol({ENROLLED_ID});
        unit_.start_player(AudioPlayerMode::Normal);
    }
    void pass() { EXPECT_EQ(unit_.pass(), 0); }

    LoopUnit unit_;
};

TEST_F(SiteEventUnitTest, EventsWaitForTheAgentAndKeepTheirSecond) {
    ASSERT_EQ(unit_.start(), 0);
    const int64_t before_s = unit_.now_s();
    unit_.present("classic-1k", ENROLLED_UID);
    pass();
    unit_.take_away();
    unit_.advance_s(HOLD_S + 1);
    pass();
    ASSERT_EQ(unit_.relay(), 0);
    const auto relay_changes = unit_.changes("door_relay");
    ASSERT_EQ(relay_changes.size(), 2u);
    EXPECT_EQ(site_events_queued(), 3u);

    // Passes go on without an agent; what waits stays as it is.
    unit_.advance_s(60);
    for (int i = 0; i < 3; ++i)
        pass();
    EXPECT_EQ(site_events_queued(), 3u);

    AgentSocket agent(unit_.root());
    EXPECT_TRUE(agent.receive().empty()) << "events before a pass";
    pass();
    const std::vector<SiteEventMsg> msgs = agent.receive();
    EXPECT_EQ(seen(msgs), (std::vector<EventSeen>{GRANTED_13M, DOOR_OPENED, DOOR_CLOSED}));
    EXPECT_EQ(site_events_queued(), 0u);
    // Each carries the second of its decision or switch, not that of its late sending.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_GE(msgs[0].time_s, before_s);
    EXPECT_LE(msgs[0].time_s, msgs[1].time_s);
    EXPECT_EQ(msgs[1].time_s, change_second(relay_changes[0].first));
    EXPECT_EQ(msgs[2].time_s, change_second(relay_changes[1].first));
    EXPECT_LT(msgs[2].time_s, static_cast<int64_t>(unit_.now_s()) - 60);
    EXPECT_EQ(count(unit_.log(), "site agent"), 0u) << unit_.log();
}

TEST_F(SiteEventUnitTest, AnAgentThatRestartsGetsWhatItMissed) {
    auto agent = std::make_unique<AgentSocket>(unit_.root());
    ASSERT_EQ(unit_.start(), 0);
    ASSERT_TRUE(unit_.send_sip());
    pass();
    EXPECT_EQ(seen(agent->receive()),
              (std::vector<EventSeen>{{SITE_EVENT_DATAGRAM_OPEN, "", 1}, DOOR_OPENED}));

    // The agent stops: its socket goes with it. The events of the next passes wait, and the log
    // says so once.
    agent.reset();
    unit_.advance_s(HOLD_S + 1);
    pass();
    unit_.present("classic-1k", UNKNOWN_UID);
    pass();
    unit_.take_away();
    ASSERT_TRUE(send_alm_type(unit_, ALM_TYPE_ALARM));
    pass();
    pass();
    EXPECT_EQ(site_events_queued(), 4u);
    EXPECT_EQ(count(unit_.log(), AGENT_UNREACHABLE_LINE), 1u) << unit_.log();

    // A new agent makes a new socket at the same path: the next pass hands it everything, oldest
    // first, and the log says so once.
    agent = std::make_unique<AgentSocket>(unit_.root());
    pass();
    EXPECT_EQ(seen(agent->receive()),
              (std::vector<EventSeen>{DOOR_CLOSED,
                                      {SITE_EVENT_REFUSED, UNKNOWN_ID, 0},
                                      {SITE_EVENT_DATAGRAM_OPEN, "", ALM_TYPE_ALARM},
                                      DOOR_OPENED}));
    EXPECT_EQ(site_events_queued(), 0u);
    EXPECT_EQ(count(unit_.log(), AGENT_UNREACHABLE_LINE), 1u) << unit_.log();
    EXPECT_EQ(count(unit_.log(), AGENT_REACHABLE_LINE), 1u) << unit_.log();
}

// An agent whose queue is full (it hangs, or a local user filled it): the loop keeps its pace,
// the ring keeps the newest events and counts the rest, and once the queue is drained the kept
// events arrive oldest first.
TEST(SiteEventFullAgentTest, AFullAgentKeepsTheNewestEvents) {
    LoopUnit unit;
    unit.set_door_params(HOLD_S, UnitReader::Reader125k);
    unit.enrol({"00ab12cd"});
    unit.start_player(AudioPlayerMode::Normal);
    AgentSocket agent(unit.root());
    ASSERT_NO_FATAL_FAILURE(agent.fill());
    ASSERT_EQ(unit.start(), 0);

    // One refused card per pass, each with a number of its own.
    constexpr size_t EXTRA = 20;
    constexpr size_t CARDS = SITE_EVENT_RING + EXTRA;
    std::vector<EventSeen> all;
    size_t prompts = 0;
    for (size_t i = 0; i < CARDS; ++i) {
        const uint32_t number = 0x10000u + static_cast<uint32_t>(i);
        char id[CARD_125K_TEXT_BYTES];
        card_125k_text(number, id);
        all.push_back({SITE_EVENT_REFUSED, id, 0});
        unit.present_125k(number);
        ASSERT_EQ(unit.pass(), 0);
        unit.take_away();
        prompts += unit.player().prompts().size();
    }
    EXPECT_LE(unit.longest_pass_us(), READER_POLL_BUDGET_US + DOOR_LOOP_WAIT_US);
    EXPECT_EQ(site_events_queued(), SITE_EVENT_RING);
    EXPECT_EQ(site_events_dropped(), EXTRA);
    EXPECT_EQ(count(unit.log(), RING_DROPS_LINE), 1u) << "one line, not one per event";
    EXPECT_EQ(prompts, CARDS) << "every card was still served";

    // The enrolled card still opens the door while the agent is full.
    unit.present_125k(ENROLLED_125K);
    ASSERT_EQ(unit.pass(), 0);
    unit.take_away();
    EXPECT_EQ(unit.relay(), 1);
    all.push_back({SITE_EVENT_GRANTED, "00ab12cd", 0});
    all.push_back(DOOR_OPENED);

    // The test drains the queue between passes until the ring is empty.
    std::vector<SiteEventMsg> msgs;
    for (size_t round = 0; round < 2 * SITE_EVENT_RING && site_events_queued() > 0; ++round) {
        for (const SiteEventMsg &msg : agent.receive())
            msgs.push_back(msg);
        ASSERT_EQ(unit.pass(), 0);
    }
    for (const SiteEventMsg &msg : agent.receive())
        msgs.push_back(msg);
    EXPECT_EQ(site_events_queued(), 0u);
    const std::vector<EventSeen> newest(all.end() - SITE_EVENT_RING, all.end());
    EXPECT_EQ(seen(msgs), newest);
    EXPECT_EQ(site_events_dropped(), EXTRA + 2);
    // A full agent is a busy one, not a missing one: the drop line is the log's only word.
    EXPECT_EQ(count(unit.log(), RING_DROPS_LINE), 1u);
    EXPECT_EQ(count(unit.log(), "site agent"), 1u) << unit.log();
}

} // namespace
