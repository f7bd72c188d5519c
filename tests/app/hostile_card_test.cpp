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
#include "tests/app/door_app_fixture.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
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

class HostileCardLoopTest : public DoorAppTest, public testing::WithParamInterface<size_t> {
  protected:
    void SetUp() override {
        DoorAppTest::SetUp();
        set_param("14100", "0");
        set_param("14101", std::to_string(HOLD_S).c_str());
        set_param("14102", "0");
        set_param("14103", "0");
        set_param("14105", "1");
        enrol({"04A2B3C4"}); // the hostile card is not enrolled
        chip_ = board_model<Rc523Model>(board());
        ASSERT_NE(chip_, nullptr);
        testing::internal::CaptureStdout();
        const int started = door_loop_start(&loop_);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(started, 0) << log;
        card_ = row().make();
        chip_->add_card(card_);
    }
    void TearDown() override {
        if (loop_.sock > 0)
            ::close(loop_.sock);
        testing::internal::CaptureStdout();
        (void)pn512_exit();
        (void)testing::internal::GetCapturedStdout();
        DoorAppTest::TearDown();
    }
    const HostileCardRow &row() const { return hostile_card_rows()[GetParam()]; }

    // One pass of the loop, its log discarded; checks that it goes on and how long it took.
    void pass() {
        const uint64_t start_us = board_now_us(board());
        testing::internal::CaptureStdout();
        const int result = door_loop_pass(&loop_);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0) << "the loop ended";
        const uint64_t took_us = board_now_us(board()) - start_us;
        longest_pass_us = std::max(longest_pass_us, took_us);
        EXPECT_LE(took_us, READER_POLL_BUDGET_US + DOOR_LOOP_WAIT_US) << "a pass overran";
    }

    // Sends a SIP-call open-door datagram to the door socket, as the SIP process does.
    void send_sip_call() {
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = root() + DOOR_SOCKET_PATH;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        AlarmMsg msg{};
        msg.almType = ALM_TYPE_SIP_CALL;
        EXPECT_EQ(
            ::sendto(sock, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
            static_cast<ssize_t>(sizeof msg));
        ::close(sock);
    }

    int relay() { return expander().signal("door_relay"); }
    // Board time (since the board started) of the last change of the relay to `value`.
    uint64_t relay_changed_to(long value) {
        uint64_t at = 0;
        for (const auto &[time_us, v] : changes("door_relay"))
            if (v == value)
                at = time_us;
        return at;
    }

    DoorLoop loop_{};
    Rc523Model *chip_ = nullptr;
    std::shared_ptr<Iso14443aCard> card_;
    uint64_t longest_pass_us = 0;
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
        EXPECT_GE(longest_pass_us, DOOR_LOOP_WAIT_US + READER_POLL_BUDGET_US / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, HostileCardLoopTest, testing::ValuesIn(attacking_rows()), row_name);

} // namespace
