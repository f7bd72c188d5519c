// Door control on the virtual clock: when the relay goes on and off.
#include "app/door.h"
#include "tests/app/door_app_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using DoorTest = DoorAppTest;

enum class Op { Pass, Card, Datagram, SetHold };

// One step of a scenario at second `at_s` after the start. `openwait_at` is the expected
// openwait as a second after the start, or CLOSED for 0.
constexpr int64_t CLOSED = -1;
struct Step {
    uint32_t at_s;
    Op op;
    const char *hold; // SetHold: the new parameter text
    int64_t openwait_at;
    int relay;
};

TEST_F(DoorTest, HoldTimeAndDatagramsDecideTheRelay) {
    struct Scenario {
        const char *name;
        const char *hold;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        {"card, hold 5: on through second 5, off at 6",
         "5",
         {{0, Op::Card, nullptr, 0, 1},
          {0, Op::Pass, nullptr, 0, 1},
          {5, Op::Pass, nullptr, 0, 1},
          {6, Op::Pass, nullptr, CLOSED, 0}}},
        {"second card inside the hold changes nothing; after it, reopens",
         "5",
         {{0, Op::Card, nullptr, 0, 1},
          {3, Op::Card, nullptr, 0, 1},
          {5, Op::Card, nullptr, 0, 1}, // the hold's last second still counts as inside
          {6, Op::Pass, nullptr, CLOSED, 0},
          {6, Op::Card, nullptr, 6, 1},
          {11, Op::Pass, nullptr, 6, 1},
          {12, Op::Pass, nullptr, CLOSED, 0}}},
        {"datagram restarts a held door's hold",
         "5",
         {{0, Op::Card, nullptr, 0, 1},
          {3, Op::Datagram, nullptr, 3, 1},
          {8, Op::Pass, nullptr, 3, 1},
          {9, Op::Pass, nullptr, CLOSED, 0}}},
        {"two datagrams in one second",
         "5",
         {{0, Op::Datagram, nullptr, 0, 1}, {0, Op::Datagram, nullptr, 0, 1}}},
        {"hold 0 closes in the next second",
         "0",
         {{0, Op::Card, nullptr, 0, 1},
          {0, Op::Pass, nullptr, 0, 1},
          {1, Op::Pass, nullptr, CLOSED, 0}}},
        {"negative hold: a card never opens, a datagram is closed at once",
         "-1",
         {{0, Op::Card, nullptr, CLOSED, 0},
          {1, Op::Datagram, nullptr, 1, 1},
          {1, Op::Pass, nullptr, CLOSED, 0}}},
        {"hold changed while the door is held is used from the next pass",
         "10",
         {{0, Op::Card, nullptr, 0, 1},
          {3, Op::Pass, nullptr, 0, 1},
          {3, Op::SetHold, "2", 0, 1},
          {3, Op::Pass, nullptr, CLOSED, 0}}},
    };
    for (const Scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        SetUp();
        set_param("14101", sc.hold);
        ASSERT_EQ(get_open_hold_tm(), 0);
        const uint32_t start = now_s();
        uint32_t openwait = 0;
        for (const Step &step : sc.steps) {
            SCOPED_TRACE(step.at_s);
            ASSERT_GE(start + step.at_s, now_s());
            advance_s(start + step.at_s - now_s());
            testing::internal::CaptureStdout();
            switch (step.op) {
            case Op::Pass:
                (void)check_door_close(&openwait);
                break;
            case Op::Card:
                // The card handler: hold time from the parameters, openwait only on success.
                if (uint32_t t =
                        open_the_door(openwait, static_cast<uint32_t>(door_params.openHoldTm)))
                    openwait = t;
                break;
            case Op::Datagram:
                if (uint32_t t = open_the_door(openwait, 0))
                    openwait = t;
                break;
            case Op::SetHold:
                set_param("14101", step.hold);
                break;
            }
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(openwait, step.openwait_at == CLOSED ? 0u : start + step.openwait_at);
            EXPECT_EQ(expander().signal("door_relay"), step.relay);
        }
        TearDown();
    }
}

TEST_F(DoorTest, CloseCheckPrintsAndRetriesAFailedClose) {
    set_param("14101", "1");
    uint32_t openwait = open_the_door(0, 1);
    ASSERT_NE(openwait, 0u);
    advance_s(2);
    expander().fail_next_writes(1, EIO);
    testing::internal::CaptureStdout();
    (void)check_door_close(&openwait);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "nowTm = " + std::to_string(now_s()) +
                       ",holdtime = 1, openwait = " + std::to_string(now_s() - 2) +
                       " \ntca6424a_write_reg failure \ni2c_write b9 to 4 error \n"
                       "tca6424a_write b9 to reg_4 error \nexgpio_alarm_out_get ret ffffffff "
                       "error  \n");
    EXPECT_NE(openwait, 0u);
    EXPECT_EQ(expander().signal("door_relay"), 1);
    testing::internal::CaptureStdout();
    (void)check_door_close(&openwait);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(openwait, 0u);
    EXPECT_EQ(expander().signal("door_relay"), 0);
}

TEST_F(DoorTest, MissingHoldParameterKeepsThePreviousHold) {
    set_param("14101", "5");
    ASSERT_EQ(get_open_hold_tm(), 0);
    uint32_t openwait = open_the_door(0, 5);
    ASSERT_EQ(model<NvramModel>().erase("14101"), 0);
    advance_s(5);
    testing::internal::CaptureStdout();
    (void)check_door_close(&openwait);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error get P_OPEN_DOOR_HOLD_TM!");
    EXPECT_EQ(expander().signal("door_relay"), 1);
}

TEST_F(DoorTest, RelayChannelsReadModifyWriteRegisterFour) {
    struct Row {
        int channel;
        int on;
        uint8_t reg4;
        std::vector<std::pair<uint8_t, uint8_t>> writes;
    };
    const Row rows[] = {
        {1, 1, 0x02, {{4, 0x06}}}, {0, 0, 0x46, {{4, 0x44}}}, {0, 1, 0xC0, {{4, 0xC2}}},
        {0, 1, 0x02, {}},          {0, 7, 0x02, {{4, 0x00}}}, {1, 0, 0x42, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "channel " << row.channel << " on " << row.on << " reg4 " << int(row.reg4));
        SetUp();
        ASSERT_TRUE(expander().reg_write(4, row.reg4));
        EXPECT_EQ(exgpio_alarm_out_set(row.channel, row.on), 0);
        EXPECT_EQ(expander_writes(), row.writes);
        TearDown();
    }
}

TEST_F(DoorTest, RelayReadsAndTheirFailures) {
    ASSERT_TRUE(expander().reg_write(4, 0x04));
    ASSERT_TRUE(expander().reg_write(5, 0xFB)); // every bit of output port 1 but P12
    EXPECT_EQ(exgpio_alarm_out_get(0), 0);
    EXPECT_EQ(exgpio_alarm_out_get(1), 1);
    EXPECT_EQ(exgpio_p1_bit2_get(), 0);
    ASSERT_TRUE(expander().reg_write(5, 0x04));
    EXPECT_EQ(exgpio_p1_bit2_get(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(exgpio_alarm_out_get(2), -1);
    EXPECT_EQ(exgpio_alarm_out_get(-1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error channel = 2 \nerror channel = -1 \n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(close_the_door(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "close_the_door is closed \n");

    tca6424a_close(); // as after a failed reader start-up
    testing::internal::CaptureStdout();
    EXPECT_EQ(close_the_door(), -1);
    EXPECT_EQ(open_the_door(0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "input param NULL or device not open \ni2c_read 4 error \n"
              "tca6424a_read reg 4 error  \nexgpio_alarm_out_get ret ffffffff error  \n"
              "open_the_door is close \n"
              "input param NULL or device not open \ni2c_read 4 error \n"
              "tca6424a_read reg 4 error  \nexgpio_alarm_out_get ret ffffffff error  \n");
}
} // namespace
