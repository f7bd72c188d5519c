// The daemon's own system calls failing, on the real loop (door_loop_start, door_loop_pass) of a
// sim-local unit in virtual time: the fault plan of the sim-local backend (sim_local.h) fails a
// socket's creation, a send or a receive as it fails a device's request.
//
// - The door socket's receive: a momentarily empty socket or an interruption leaves the datagram
//   for the next pass; any other failure ends the loop (the daemon), as a broken socket must.
// - Start-up's sockets (the door socket, the site events' sending socket) fail to be made, one at
//   a time: the door socket is made again after DOOR_SOCKET_RETRY_S, the events' socket at the
//   next event, and nothing is lost but the time.
// - Every socket creation and every send of a card event fails in turn (the prompt's socket, the
//   site event, the prompt): the loop goes on, the site event stays in the ring and reaches the
//   agent once, and the next card opens the door.
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "app/site_events.h"
#include "sim/sim_local.h"
#include "tests/support/agent_socket.h"
#include "tests/support/loop_unit.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t HOLD_S = 2;
const std::vector<uint8_t> CARD_UID = {0x04, 0xA2, 0xB3, 0xC4};
constexpr const char *CARD_ID = "04A2B3C4";
const std::vector<uint8_t> NEXT_UID = {0x3C, 0x11, 0x52, 0x9E};
constexpr const char *NEXT_ID = "3C11529E";

// A 13.56 MHz unit with both cards enrolled and a normal audio player; not started.
void prepare(LoopUnit &unit) {
    unit.set_door_params(HOLD_S, UnitReader::Reader13m);
    unit.enrol({CARD_ID, NEXT_ID});
    unit.start_player(AudioPlayerMode::Normal);
}

// Passes until the relay is on, at most `most`; every pass returns 0. Result: whether it came on.
bool passes_until_relay_on(LoopUnit &unit, int most) {
    for (int i = 0; i < most && unit.relay() != 1; ++i)
        EXPECT_EQ(unit.pass(), 0) << "the loop ended";
    return unit.relay() == 1;
}

// The granted events of card `id` among `events`.
size_t granted(const std::vector<SiteEventMsg> &events, const char *id) {
    size_t n = 0;
    for (const SiteEventMsg &e : events)
        if (e.kind == SITE_EVENT_GRANTED && std::strcmp(e.id, id) == 0)
            ++n;
    return n;
}

// The next enrolled card opens the door and its prompt reaches the player.
void next_card_opens(LoopUnit &unit) {
    for (int i = 0; i < 20 && unit.relay() != 0; ++i)
        ASSERT_EQ(unit.pass(), 0);
    (void)unit.player().prompts();
    unit.present("classic-1k", NEXT_UID);
    EXPECT_TRUE(passes_until_relay_on(unit, 3)) << "the next card did not open the door";
    EXPECT_EQ(unit.player().prompts(), std::vector<int32_t>{PROMPT_CARD_ENROLLED});
    unit.take_away();
}

struct ReceiveRow {
    const char *name;
    int err;
    bool loop_goes_on;
};

const ReceiveRow RECEIVE_ROWS[] = {
    {"Empty", EAGAIN, true},         {"Interrupted", EINTR, true},   {"IoError", EIO, false},
    {"NotASocket", ENOTSOCK, false}, {"OutOfMemory", ENOMEM, false},
};

void PrintTo(const ReceiveRow &row, std::ostream *os) {
    *os << row.name;
}

class DoorSocketReceive : public testing::TestWithParam<ReceiveRow> {};

TEST_P(DoorSocketReceive, OnlyABrokenSocketEndsTheLoop) {
    const ReceiveRow &row = GetParam();
    LoopUnit unit;
    prepare(unit);
    ASSERT_EQ(unit.start(), 0);
    ASSERT_EQ(unit.pass(), 0);
    ASSERT_TRUE(unit.send_sip());
    sim_local_fail_call(SimCall::Receive, 0, 1, row.err);
    const int result = unit.pass();
    EXPECT_EQ(sim_local_call_faults_pending(SimCall::Receive), 0) << "the pass received nothing";
    EXPECT_NE(unit.log().find("alarm read error "), std::string::npos) << unit.log();
    if (!row.loop_goes_on) {
        EXPECT_NE(result, 0) << "a broken door socket did not end the loop";
        EXPECT_EQ(unit.relay(), 0) << "the door opened on a failed receive";
        return;
    }
    EXPECT_EQ(result, 0) << "the loop ended";
    // The datagram is still in the socket: the next pass serves it.
    EXPECT_TRUE(passes_until_relay_on(unit, 2)) << "the SIP request was lost";
    next_card_opens(unit);
}

INSTANTIATE_TEST_SUITE_P(Errors, DoorSocketReceive, testing::ValuesIn(RECEIVE_ROWS),
                         [](const testing::TestParamInfo<ReceiveRow> &row) {
                             return std::string(row.param.name);
                         });

// Each socket start-up makes fails in turn (request `skip` of them), until start-up made no
// socket that could fail: within DOOR_SOCKET_RETRY_S and a few passes a SIP request opens the
// door, and the card's access event reaches the agent.
TEST(StartUpSockets, EverySocketOfStartUpFailsInTurnAndIsMadeAgain) {
    long skip = 0;
    for (;; ++skip) {
        SCOPED_TRACE("socket " + std::to_string(skip) + " of start-up fails");
        LoopUnit unit;
        prepare(unit);
        AgentSocket agent(unit.root());
        sim_local_fail_call(SimCall::Socket, skip, 1, EMFILE);
        ASSERT_EQ(unit.start(), 0);
        const bool spent = sim_local_call_faults_pending(SimCall::Socket) == 0;
        sim_local_fail_call(SimCall::Socket, 0, 0, 0);
        ASSERT_EQ(unit.pass(), 0);
        unit.advance_s(DOOR_SOCKET_RETRY_S);
        ASSERT_EQ(unit.pass(), 0);
        ASSERT_TRUE(unit.send_sip()) << "the door socket was not made again";
        EXPECT_TRUE(passes_until_relay_on(unit, 3)) << "a SIP request did not open the door";
        unit.present("classic-1k", CARD_UID);
        ASSERT_EQ(unit.pass(), 0);
        unit.take_away();
        ASSERT_EQ(unit.pass(), 0);
        EXPECT_EQ(granted(agent.receive(), CARD_ID), 1u)
            << "the card's event did not reach the agent";
        next_card_opens(unit);
        if (!spent || testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(skip, 1) << "start-up made fewer sockets than the door's and the events'";
}

// Call `skip` of a kind (a socket's creation, a send) of the card's event fails, for skip = 0, 1,
// ... until the event made no such call that could fail; each failure is one the system could
// meet (no descriptor left; the agent's queue full, the agent gone, the buffers short).
struct EventCallRow {
    const char *name;
    SimCall call;
    int err;
    long fewest; // calls of the kind every event makes: the prompt's socket; its send and the
                 // site event's
};

const EventCallRow EVENT_CALL_ROWS[] = {
    {"SocketNoDescriptorLeft", SimCall::Socket, EMFILE, 1},
    {"SendQueueFull", SimCall::Send, EAGAIN, 2},
    {"SendPeerGone", SimCall::Send, ECONNREFUSED, 2},
    {"SendBuffersShort", SimCall::Send, ENOBUFS, 2},
};

void PrintTo(const EventCallRow &row, std::ostream *os) {
    *os << row.name;
}

class CardEventCalls : public testing::TestWithParam<EventCallRow> {};

TEST_P(CardEventCalls, EveryCallOfTheEventFailsInTurn) {
    const EventCallRow &row = GetParam();
    long skip = 0;
    for (;; ++skip) {
        SCOPED_TRACE("call " + std::to_string(skip) + " of the event fails");
        LoopUnit unit;
        prepare(unit);
        AgentSocket agent(unit.root());
        ASSERT_EQ(unit.start(), 0);
        ASSERT_EQ(unit.pass(), 0);
        unit.present("classic-1k", CARD_UID);
        sim_local_fail_call(row.call, skip, 1, row.err);
        EXPECT_EQ(unit.pass(), 0) << "the loop ended";
        const bool spent = sim_local_call_faults_pending(row.call) == 0;
        sim_local_fail_call(row.call, 0, 0, 0);
        EXPECT_EQ(unit.relay(), 1) << "the enrolled card did not open the door";
        unit.take_away();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(unit.pass(), 0);
        // The ring keeps an event the socket refused: it arrives once, late at worst.
        EXPECT_EQ(granted(agent.receive(), CARD_ID), 1u);
        next_card_opens(unit);
        if (!spent || testing::Test::HasFailure())
            break;
    }
    EXPECT_GE(skip, row.fewest) << "the event made fewer calls of the kind than it must";
}

INSTANTIATE_TEST_SUITE_P(Calls, CardEventCalls, testing::ValuesIn(EVENT_CALL_ROWS),
                         [](const testing::TestParamInfo<EventCallRow> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
