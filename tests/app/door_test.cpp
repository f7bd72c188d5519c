// Door control on the virtual clock: when the relay goes on and off.
#include "app/card_events.h"
#include "app/door.h"
#include "app/local_socket.h"
#include "tests/app/door_app_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using DoorTest = DoorAppTest;

// Sip and Alarm send the same kind of datagram and differ only in its type. SetHold changes the
// stored parameter and calls nothing in the door code.
enum class Op { Pass, Card, Sip, Alarm, SetHold };

// One step of a scenario at second `at_s` after the start. `openwait_at` is the expected
// openwait as a second after the start, or CLOSED for 0.
constexpr int64_t CLOSED = -1;
struct Step {
    // Steps run in order, so this may repeat but never decrease within a scenario.
    uint32_t at_s;
    Op op;
    // Null for the other operations, which do not read it.
    const char *hold; // SetHold: the new parameter text
    // Checked after the step has run, as is the relay.
    int64_t openwait_at;
    int relay;
};

struct Scenario {
    const char *name;
    // The hold time as the parameter store keeps it, as text, in force before the first step.
    const char *hold;
    std::vector<Step> steps;
};

void PrintTo(const Scenario &sc, std::ostream *os) {
    *os << sc.name;
}

// The door as the main loop drives it: close checks, the card handler with an enrolled card
// and open-door datagrams, each on a fresh board.
class DoorScenarioTest : public DoorAppTest, public testing::WithParamInterface<Scenario> {
  protected:
    // As eight lower-case hex digits this is 00ab12cd, the ID enrolled in SetUp.
    static constexpr uint32_t ENROLLED_CARD = 0x00AB12CD;

    // The hold time is left to the test body because it differs between scenarios. No audio player
    // is started, so the cards here are served without one.
    void SetUp() override {
        DoorAppTest::SetUp();
        ASSERT_EQ(change_power("ht"), 0);
        enrol({"00ab12cd"});
        ASSERT_EQ(DB_Open(), 0);
    }

    // The datagram's four almType bytes, little-endian.
    static std::vector<unsigned char> datagram(int32_t alm_type) {
        // Converting to unsigned first keeps the shifts well defined for a negative type. A type
        // of 1 gives the bytes 1, 0, 0, 0.
        const auto v = static_cast<uint32_t>(alm_type);
        return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    }
};

// A close check acts when the seconds since openwait exceed the hold, not when they reach it.
// Opened at 0 with hold 5, the door is on at second 5 and off at 6; reopened at 6, it is on at 11
// and off at 12. A datagram at 3 moves openwait to 3, so the door closes at 9 and not at 6. With
// hold 0 the age must reach 1, and with hold -1 an age of 0 is already too much.
const Scenario DOOR_SCENARIOS[] = {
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
      {3, Op::Sip, nullptr, 3, 1},
      {8, Op::Pass, nullptr, 3, 1},
      {9, Op::Pass, nullptr, CLOSED, 0}}},
    {"alarm datagram opens a closed door",
     "5",
     {{2, Op::Alarm, nullptr, 2, 1},
      {7, Op::Pass, nullptr, 2, 1},
      {8, Op::Pass, nullptr, CLOSED, 0}}},
    {"two datagrams in one second",
     "5",
     {{0, Op::Sip, nullptr, 0, 1}, {0, Op::Alarm, nullptr, 0, 1}}},
    {"hold 0 closes in the next second",
     "0",
     {{0, Op::Card, nullptr, 0, 1},
      {0, Op::Pass, nullptr, 0, 1},
      {1, Op::Pass, nullptr, CLOSED, 0}}},
    {"negative hold: a card never opens, a datagram is closed at once",
     "-1",
     {{0, Op::Card, nullptr, CLOSED, 0},
      {1, Op::Sip, nullptr, 1, 1},
      {1, Op::Pass, nullptr, CLOSED, 0}}},
    {"hold changed while the door is held is used from the next pass",
     "10",
     {{0, Op::Card, nullptr, 0, 1},
      {3, Op::Pass, nullptr, 0, 1},
      {3, Op::SetHold, "2", 0, 1},
      {3, Op::Pass, nullptr, CLOSED, 0}}},
};

TEST_P(DoorScenarioTest, HoldTimeCardsAndDatagramsDecideTheRelay) {
    const Scenario &sc = GetParam();
    set_param("14101", sc.hold);
    // Reads the stored hold into the daemon before the first step, since a scenario may begin with
    // a card and not with a close check.
    ASSERT_EQ(get_open_hold_tm(), 0);
    const uint32_t start = now_s();
    // One openwait is carried through all the steps, so each operation sees what the earlier ones
    // left in it.
    uint32_t openwait = 0;
    for (const Step &step : sc.steps) {
        SCOPED_TRACE(step.at_s);
        // The difference below is unsigned: a step lying in the past would wrap round to an
        // advance of billions of seconds, so the test stops here first.
        ASSERT_GE(start + step.at_s, now_s());
        advance_s(start + step.at_s - now_s());
        testing::internal::CaptureStdout();
        switch (step.op) {
        case Op::Pass:
            (void)check_door_close(&openwait);
            break;
        case Op::Card:
            reader125k().present_card(ENROLLED_CARD);
            EXPECT_EQ(operate_id125k_log(&openwait), 0);
            break;
        case Op::Sip:
        case Op::Alarm: {
            const int32_t type = step.op == Op::Sip ? ALM_TYPE_SIP_CALL : ALM_TYPE_ALARM;
            const std::vector<unsigned char> bytes = datagram(type);
            // The handler returns the type it read, and an opening shows only in openwait and the
            // relay.
            EXPECT_EQ(door_datagram_handle(bytes.data(), bytes.size(), &openwait), type);
            break;
        }
        case Op::SetHold:
            // Nothing is polled here, so openwait and the relay must stay as they were. Three
            // seconds into a hold of 10 the new value 2 is stored, and the Pass that follows in
            // the same second closes the door.
            set_param("14101", step.hold);
            break;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(openwait, step.openwait_at == CLOSED ? 0u : start + step.openwait_at);
        EXPECT_EQ(expander().signal("door_relay"), step.relay);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DoorScenarioTest, testing::ValuesIn(DOOR_SCENARIOS));

// Datagrams as they arrive: short ones read the missing bytes as 0, only the first four bytes
// count, and only types 1 and 2 open the door.
struct DatagramRow {
    std::vector<unsigned char> bytes;
    // The type as the handler must read it, which is also what it must return.
    int32_t alm_type;
    // The text that the handler's output must begin with; an opening prints more after it.
    const char *line;
    bool opens;
};

void PrintTo(const DatagramRow &row, std::ostream *os) {
    *os << row.bytes.size() << " bytes, almType " << row.alm_type;
}

class DoorDatagramTest : public DoorAppTest, public testing::WithParamInterface<DatagramRow> {};

// The bytes are taken as one little-endian number and compared whole: {1, 1} is 1 + 256 = 257,
// which does not open although its first byte is 1. Four 0xFF bytes make -1, and an empty datagram
// makes 0.
const DatagramRow DATAGRAM_ROWS[] = {
    {{1}, 1, "\nThe sip call open door*********\n", true},
    {{2, 0, 0}, 2, "\nThe alarm open door*********\n", true},
    {{1, 0, 0, 0, 9, 9, 9}, 1, "\nThe sip call open door*********\n", true},
    {{3, 0, 0, 0}, 3, "almType = 3 \n", false},
    {{1, 1}, 257, "almType = 257 \n", false},
    {{0, 0, 0, 1}, 1 << 24, "almType = 16777216 \n", false},
    {{0xFF, 0xFF, 0xFF, 0xFF}, -1, "almType = -1 \n", false},
    {{}, 0, "almType = 0 \n", false},
};

TEST_P(DoorDatagramTest, TypeDecidesWhetherTheDoorOpens) {
    const DatagramRow &row = GetParam();
    // A byte after the datagram's length that would make it a SIP call must not be read.
    std::vector<unsigned char> buffer = row.bytes;
    buffer.push_back(1);
    uint32_t openwait = 0;
    testing::internal::CaptureStdout();
    // The length passed is the row's own, one less than the buffer's. For the empty row, reading
    // the extra byte would give type 1 and open the door; for {1} it would give 257 and leave it
    // closed.
    EXPECT_EQ(door_datagram_handle(buffer.data(), row.bytes.size(), &openwait), row.alm_type);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only there, so this checks that the output
    // starts with the line.
    EXPECT_EQ(out.rfind(row.line, 0), 0u) << out;
    EXPECT_EQ(out.find("open_the_door is close") != std::string::npos, row.opens) << out;
    EXPECT_EQ(openwait, row.opens ? now_s() : 0u);
    EXPECT_EQ(expander().signal("door_relay"), row.opens ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, DoorDatagramTest, testing::ValuesIn(DATAGRAM_ROWS));

TEST_F(DoorTest, CloseCheckPrintsAndRetriesAFailedClose) {
    set_param("14101", "1");
    uint32_t openwait = open_the_door(0, 1);
    ASSERT_NE(openwait, 0u);
    // Two seconds are more than the hold of 1, so the next check has to close the door.
    advance_s(2);
    // Only one write fails, so the first check cannot close the door and the second can.
    expander().fail_next_writes(1, EIO);
    testing::internal::CaptureStdout();
    (void)check_door_close(&openwait);
    std::string out = testing::internal::GetCapturedStdout();
    // The age and hold are printed first, then one message from each layer the failed write passes
    // through. The whole text is compared, so an added or reordered message fails the test.
    EXPECT_EQ(out, "nowTm = " + std::to_string(now_s()) +
                       ",holdtime = 1, openwait = " + std::to_string(now_s() - 2) +
                       " \ntca6424a_write_reg failure \ni2c_write b9 to 4 error \n"
                       "tca6424a_write b9 to reg_4 error \nexgpio_alarm_out_get ret ffffffff "
                       "error  \n");
    // openwait stays set after a failed close. If it were zeroed here, the relay would still be on
    // but later checks would take the door for closed and never try again.
    EXPECT_NE(openwait, 0u);
    EXPECT_EQ(expander().signal("door_relay"), 1);
    testing::internal::CaptureStdout();
    (void)check_door_close(&openwait);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(openwait, 0u);
    EXPECT_EQ(expander().signal("door_relay"), 0);
}

// A clock stepped back while the door is held open (by an administrator or a time daemon):
// the door fails closed at the next close check, the backlight times out, and afterwards a
// datagram and a card open the door as usual.
class ClockStepBackTest : public DoorAppTest, public testing::WithParamInterface<int64_t> {};

TEST_P(ClockStepBackTest, DoorClosesAndOpensAgainAfterTheStep) {
    const int64_t step_s = GetParam();
    set_param("14101", "5");
    ASSERT_EQ(get_open_hold_tm(), 0);
    ASSERT_EQ(change_power("ht"), 0);
    enrol({"00ab12cd"});
    ASSERT_EQ(DB_Open(), 0);
    testing::internal::CaptureStdout();
    // The backlight is lit before the step so that its time-out can be checked along with the
    // door.
    backlight_on();
    uint32_t openwait = open_the_door(0, 5);
    ASSERT_NE(openwait, 0u);
    // Now openwait lies in the future: after a step of 1 second the door's age is -1. Waiting for
    // the clock to catch up would keep the door open for the length of the step plus the hold, ten
    // years in the longest row.
    board_step_wall_clock_us(board(), -step_s * 1000000);
    (void)check_door_close(&openwait);
    EXPECT_EQ(openwait, 0u);
    EXPECT_EQ(expander().signal("door_relay"), 0) << "the door stayed open after the step";
    // No call but the close check was made since the step, so that one call has to deal with the
    // backlight as well as the relay.
    EXPECT_EQ(expander().signal("backlight_enable"), 0) << "the backlight stayed lit";

    const std::vector<unsigned char> sip = {ALM_TYPE_SIP_CALL, 0, 0, 0};
    EXPECT_EQ(door_datagram_handle(sip.data(), sip.size(), &openwait), ALM_TYPE_SIP_CALL);
    EXPECT_EQ(expander().signal("door_relay"), 1) << "a datagram no longer opens the door";
    EXPECT_NE(openwait, 0u);
    // Six seconds exceed the hold of 5. The door must be closed again before the card is shown, or
    // the card would fall inside the hold and prove nothing.
    advance_s(6);
    (void)check_door_close(&openwait);
    EXPECT_EQ(expander().signal("door_relay"), 0);
    reader125k().present_card(0x00AB12CD);
    EXPECT_EQ(operate_id125k_log(&openwait), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander().signal("door_relay"), 1) << "a card no longer opens the door";
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepBackTest,
                         testing::Values(1, 3600, int64_t{10} * 365 * 24 * 3600));

TEST_F(DoorTest, MissingHoldParameterKeepsThePreviousHold) {
    set_param("14101", "5");
    ASSERT_EQ(get_open_hold_tm(), 0);
    uint32_t openwait = open_the_door(0, 5);
    ASSERT_EQ(model<NvramModel>().erase("14101"), 0);
    // An age of 5 does not exceed the remembered hold of 5, so the door stays on. Had the failed
    // read set the hold to 0, this check would have closed it.
    advance_s(5);
    testing::internal::CaptureStdout();
    (void)check_door_close(&openwait);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error get P_OPEN_DOOR_HOLD_TM!");
    EXPECT_EQ(expander().signal("door_relay"), 1);
}

struct RelayRow {
    int channel;
    int on;
    // The register's content before the call.
    uint8_t reg4;
    // The expected writes as register and value pairs; an empty list means that the call must not
    // write.
    std::vector<std::pair<uint8_t, uint8_t>> writes;
};

void PrintTo(const RelayRow &row, std::ostream *os) {
    *os << "channel " << row.channel << " on " << row.on << " reg4 " << int(row.reg4);
}

class RelaySetTest : public DoorAppTest, public testing::WithParamInterface<RelayRow> {};

// Channel 0 is bit 1 of register 4 and channel 1 is bit 2. Turning channel 1 on changes 0x02 to
// 0x06, and turning channel 0 off changes 0x46 to 0x44, with the other bits kept. A bit that
// already has the wanted value causes no write. Only 1 means on: the value 7 clears channel 0,
// from 0x02 to 0x00.
const RelayRow RELAY_ROWS[] = {
    {1, 1, 0x02, {{4, 0x06}}}, {0, 0, 0x46, {{4, 0x44}}}, {0, 1, 0xC0, {{4, 0xC2}}},
    {0, 1, 0x02, {}},          {0, 7, 0x02, {{4, 0x00}}}, {1, 0, 0x42, {}},
};

TEST_P(RelaySetTest, ChannelsReadModifyWriteRegisterFour) {
    const RelayRow &row = GetParam();
    // Set directly in the model, so that this preparation is not among the writes compared below.
    ASSERT_TRUE(expander().reg_write(4, row.reg4));
    EXPECT_EQ(exgpio_alarm_out_set(row.channel, row.on), 0);
    EXPECT_EQ(expander_writes(), row.writes);
}

INSTANTIATE_TEST_SUITE_P(Rows, RelaySetTest, testing::ValuesIn(RELAY_ROWS));

TEST_F(DoorTest, RelayReadsAndTheirFailures) {
    // 0x04 has bit 2 set and bit 1 clear, so channel 1 reads on and channel 0 off.
    ASSERT_TRUE(expander().reg_write(4, 0x04));
    // Every bit but the wanted one is set, and further down only that one, so reading a wrong bit
    // fails in one of the two cases.
    ASSERT_TRUE(expander().reg_write(5, 0xFB)); // every bit of output port 1 but P12
    EXPECT_EQ(exgpio_alarm_out_get(0), 0);
    EXPECT_EQ(exgpio_alarm_out_get(1), 1);
    EXPECT_EQ(exgpio_p1_bit2_get(), 0);
    ASSERT_TRUE(expander().reg_write(5, 0x04));
    EXPECT_EQ(exgpio_p1_bit2_get(), 1);
    testing::internal::CaptureStdout();
    // Only channels 0 and 1 exist; others are reported and give -1, which cannot be mistaken for a
    // relay state.
    EXPECT_EQ(exgpio_alarm_out_get(2), -1);
    EXPECT_EQ(exgpio_alarm_out_get(-1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error channel = 2 \nerror channel = -1 \n");

    testing::internal::CaptureStdout();
    // Channel 0 is already off, so closing again counts as success and only prints that the door
    // is closed.
    EXPECT_EQ(close_the_door(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "close_the_door is closed \n");

    // A closed expander (as after a failed reader start-up) is opened again by the next use:
    // the door is not dead until a restart.
    tca6424a_close();
    testing::internal::CaptureStdout();
    EXPECT_NE(open_the_door(0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open_the_door is close \n");
    EXPECT_EQ(expander().signal("door_relay"), 1);

    // While the device cannot be opened, both fail with the expander's messages.
    tca6424a_close();
    expander().present = false;
    testing::internal::CaptureStdout();
    // The two calls report failure differently: closing gives -1, while opening gives 0, the
    // openwait value of a door not held open. The open error appears twice in the text below
    // because each call tries the device afresh.
    EXPECT_EQ(close_the_door(), -1);
    EXPECT_EQ(open_the_door(0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open /dev/tca6424a error \ninput param NULL or device not open \n"
              "i2c_read 4 error \n"
              "tca6424a_read reg 4 error  \nexgpio_alarm_out_get ret ffffffff error  \n"
              "open_the_door is close \n"
              "open /dev/tca6424a error \ninput param NULL or device not open \n"
              "i2c_read 4 error \n"
              "tca6424a_read reg 4 error  \nexgpio_alarm_out_get ret ffffffff error  \n");
}
} // namespace
