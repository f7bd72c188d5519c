// The daemon's loop (door_loop_start, door_loop_pass) on a 13.56 MHz sim-local unit in virtual
// time, with a hostile card of the card models' table (sim/cards/hostile_cards.h) in the field
// for the whole test, one fresh unit per card: every pass still ends within one poll budget
// plus the datagram wait, a SIP datagram sent during the attack opens the door within one
// poll, and the close check switches the relay off no later than hold time + 3 s after it
// went on.
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "reader/reader.h"
#include "sim/cards/hostile_cards.h"
#include "sim/models/rc523_model.h"
#include "tests/support/loop_unit.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t HOLD_S = 3;
// The relay must be off again this long after it went on, at the latest.
constexpr uint64_t RELAY_OFF_BOUND_US = (HOLD_S + 3) * 1000000ull;

std::vector<size_t> attacking_rows() {
    std::vector<size_t> rows;
    for (size_t i = 0; i < hostile_card_rows().size(); ++i)
        if (!hostile_card_rows()[i].genuine)
            rows.push_back(i);
    return rows;
}

std::string row_name(const testing::TestParamInfo<size_t> &info) {
    std::string name;
    bool upper = true;
    for (char c : hostile_card_rows()[info.param].name) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

class HostileCardLoopTest : public testing::TestWithParam<size_t> {
  protected:
    void SetUp() override {
        unit_.set_door_params(HOLD_S, UnitReader::Reader13m);
        unit_.enrol({"04A2B3C4"}); // the hostile card is not enrolled
        chip_ = &unit_.model<Rc523Model>();
        ASSERT_EQ(unit_.start(), 0) << unit_.log();
        unit_.present(row().make());
    }
    const HostileCardRow &row() const { return hostile_card_rows()[GetParam()]; }

    // One pass of the loop; checks that it goes on and how long it took.
    void pass() {
        EXPECT_EQ(unit_.pass(), 0) << "the loop ended";
        EXPECT_LE(unit_.last_pass_us(), READER_POLL_BUDGET_US + DOOR_LOOP_WAIT_US)
            << "a pass overran";
    }

    // Sends a SIP-call open-door datagram (a whole request record) to the door socket, as the
    // SIP process does.
    void send_sip_call() {
        AlarmMsg msg{};
        msg.almType = ALM_TYPE_SIP_CALL;
        EXPECT_TRUE(unit_.send_datagram(&msg, sizeof msg));
    }

    int relay() { return unit_.relay(); }
    Board &board() { return unit_.board(); }
    // Board time (since the board started) of the last change of the relay to `value`.
    uint64_t relay_changed_to(long value) {
        uint64_t at = 0;
        for (const auto &[time_us, v] : unit_.changes("door_relay"))
            if (v == value)
                at = time_us;
        return at;
    }

    LoopUnit unit_;
    DoorLoop &loop_ = unit_.loop();
    Rc523Model *chip_ = nullptr;
};

TEST_P(HostileCardLoopTest, SipCallOpensTheDoorAndTheRelayGoesOffOnTime) {
    pass();
    pass();
    ASSERT_EQ(relay(), 0);

    const uint64_t sent_us = board_now_us(board()) - BOARD_START_TIME_US;
    send_sip_call();
    pass(); // the datagram waits at most for this pass's poll
    ASSERT_EQ(relay(), 1) << "the SIP call did not open the door";
    const uint64_t on_us = relay_changed_to(1);
    EXPECT_LE(on_us - sent_us, READER_POLL_BUDGET_US);

    for (int i = 0; i < 20 && relay() == 1; ++i)
        pass();
    ASSERT_EQ(relay(), 0) << "the relay stayed on";
    const uint64_t off_us = relay_changed_to(0);
    EXPECT_GE(off_us - on_us, HOLD_S * 1000000ull) << "closed before the hold time";
    EXPECT_LE(off_us - on_us, RELAY_OFF_BOUND_US);
    EXPECT_EQ(loop_.openwait, 0u);

    // The card was at the reader on every pass: it was engaged (RATS), and the cards that can
    // hold a poll did hold each pass up to the budget.
    size_t rats = 0;
    for (const Rc523AirFrame &f : chip_->air_log)
        if (!f.frame.bytes.empty() && f.frame.bytes[0] == 0xE0)
            ++rats;
    EXPECT_GE(rats, 5u);
    if (row().outlasts_budget) {
        EXPECT_GE(unit_.longest_pass_us(), DOOR_LOOP_WAIT_US + READER_POLL_BUDGET_US / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, HostileCardLoopTest, testing::ValuesIn(attacking_rows()), row_name);

} // namespace
