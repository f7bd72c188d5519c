// The backlight and indicator module against the MP3309A and expander models.
#include "tests/devices/device_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
// Drives the backlight and indicator functions against simulated chips and checks register
// contents, pin signals, return codes and exact printed text. A lit backlight needs two things the
// tests watch separately: the enable pin on the expander and the brightness code in the backlight
// chip. The level functions set the pin first and then open, program and close the chip, so a
// failure part way leaves a distinct mix of states. Time comes from the board's simulated clock,
// which the timeout tests move by hand. The expander is opened in the set-up, before a test body
// arms faults or captures output.
class BacklightTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without an
        // open expander.
        ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    }
    // Truncates board microseconds to whole seconds, the unit in which backlight_timeout_check
    // returns the time while the light is on.
    uint32_t now_s() { return static_cast<uint32_t>(board_now_us(board()) / 1000000u); }
    // The ull factor makes the product 64 bits wide; in 32 bits it would wrap from 4295 seconds
    // on.
    void advance_s(uint32_t seconds) { board_advance_us(board(), seconds * 1000000ull); }
};

// The chip's level field holds the level with its bit order reversed. For example 5 is 00101,
// which becomes 10100, or 20. The pairs 1/16 and 5/20 appear again, shifted left by two, in the
// register values of SET_LEVEL_ROWS.
TEST(BitReverse5, ReversesTheFiveLowBits) {
    const std::pair<uint8_t, uint8_t> rows[] = {{0, 0},   {1, 16}, {5, 20}, {16, 1},
                                                {31, 31}, {6, 12}, {3, 24}};
    for (auto [level, expected] : rows) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(bit_reverse5(level), expected);
    }
}

struct SetLevelRow {
    uint32_t level;
    int result;
    uint8_t reg0; // register 0 after (before: 0x83 | a different level)
    int enable;   // P22 after
    int lit;      // the level the board shows
};

// GoogleTest finds PrintTo through the row's namespace and uses it to describe a failing row;
// without it the row is printed as raw bytes.
void PrintTo(const SetLevelRow &row, std::ostream *os) {
    *os << "level " << row.level;
}

class SetLevelTest : public BacklightTest, public testing::WithParamInterface<SetLevelRow> {};

// The level sits in bits 2 to 6, so the expected value is 0x83 | bit_reverse5(level) << 2. Level 5
// reverses to 20, and 20 << 2 is 0x50. Levels 0 and 32 leave the old code 0x24 in place: 0 only
// drops the enable pin, and 32 is rejected before the brightness changes.
const SetLevelRow SET_LEVEL_ROWS[] = {
    {1, 0, 0x83 | 0x40, 1, 1},   {5, 0, 0x83 | 0x50, 1, 5},
    {16, 0, 0x83 | 0x04, 1, 16}, {31, 0, 0x83 | 0x7C, 1, 31},
    {0, 0, 0x83 | 0x24, 0, 0},   {32, -1, 0x83 | 0x24, 1, 0}, // 32: still PWM mode
};

TEST_P(SetLevelTest, ProgramsTheChipAndTheEnablePin) {
    const SetLevelRow &row = GetParam();
    // Start lit with code 0x24 (level 18) and the chip's other bits set.
    ASSERT_EQ(mp3309a_set_level(9), 0);
    // Raw register access needs its own open and close here, because mp3309a_set_level does not
    // leave the chip open.
    ASSERT_EQ(mp3309a_open(), 0);
    ASSERT_EQ(mp3309a_write_reg(0, 0x83 | 0x24), 0);
    // With all bits set, the later check for 0xBF shows both that bit 6 was cleared and that its
    // neighbours survived.
    ASSERT_EQ(mp3309a_write_reg(1, 0xFF), 0);
    mp3309a_close();
    testing::internal::CaptureStdout();
    EXPECT_EQ(mp3309a_set_level(row.level), row.result);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(backlight().reg(0), row.reg0);
    EXPECT_EQ(expander().signal("backlight_enable"), row.enable);
    EXPECT_EQ(backlight().level(), row.lit);
    if (row.level >= 1 && row.level <= 31) {
        EXPECT_EQ(backlight().reg(1), 0xBF); // dimming mode bit cleared, rest kept
    }
    if (row.level == 32) {
        EXPECT_EQ(out, "input level error 32 \n");
    }
    // Holds for the rejected level as well: the early return must not leak a descriptor.
    EXPECT_EQ(backlight().open_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SetLevelTest, testing::ValuesIn(SET_LEVEL_ROWS));

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
// One row covers either function: a negative level selects the indicator call, and then channel
// and on apply. The preset registers are chosen so that a disturbed neighbouring pin shows up in
// the written byte.
struct PinRow {
    const char *what;
    int level;   // mp3309a_set_level(level) when 0 or more, else exgpio_led_set
    int channel; // indicator channel and its `on`
    int on;
    uint8_t config1, config2, output1, output2; // registers 13, 14, 5, 6 before
    Writes writes;                              // the expander writes, in order
};

void PrintTo(const PinRow &row, std::ostream *os) {
    *os << row.what;
}

class EnableAndIndicatorTest : public BacklightTest, public testing::WithParamInterface<PinRow> {};

// Backlight enable is bit 2 of port 2, indicators 1 and 2 are bits 1 and 0 of that port, and
// indicator 3 is bit 7 of port 1. Indicators are active low: lighting 1 turns 0x07 into 0x05. They
// also clear their configuration bit first, making the pin an output before it is driven. The
// writes happen even when the byte is unchanged, as in the second row; the backlight path leaves
// the configuration alone.
const PinRow PIN_ROWS[] = {
    {"level 0 from all set", 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, {{6, 0xFB}}},
    {"level 0, enable already low", 0, 0, 0, 0xFF, 0xF8, 0xFF, 0x03, {{6, 0x03}}},
    {"level 5 keeps indicators", 5, 0, 0, 0xFF, 0xF8, 0xFF, 0x03, {{6, 0x07}}},
    {"indicator 1 lit", -1, 1, 1, 0xFF, 0xFB, 0xFF, 0x07, {{14, 0xF9}, {6, 0x05}}},
    {"indicator 2 dark", -1, 2, 0, 0xFF, 0xF8, 0xFF, 0x04, {{14, 0xF8}, {6, 0x05}}},
    {"indicator 3 lit", -1, 3, 1, 0xFF, 0xFB, 0xFF, 0xFF, {{13, 0x7F}, {5, 0x7F}}},
    {"indicator 3 dark", -1, 3, 0, 0x05, 0xFB, 0x04, 0x00, {{13, 0x05}, {5, 0x84}}},
};

TEST_P(EnableAndIndicatorTest, ChangesKeepTheOtherPins) {
    const PinRow &row = GetParam();
    // These presets go straight to the chip model, so they do not show up in the driver log that
    // expander_writes reads.
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_CONFIG1, row.config1));
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_CONFIG2, row.config2));
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT1, row.output1));
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT2, row.output2));
    if (row.level >= 0) {
        EXPECT_EQ(mp3309a_set_level(static_cast<uint32_t>(row.level)), 0);
    } else {
        EXPECT_EQ(exgpio_led_set(row.channel, row.on), 0);
    }
    // Compares the whole sequence, so an extra write or a swapped configuration and output write
    // fails too.
    EXPECT_EQ(expander_writes(), row.writes);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnableAndIndicatorTest, testing::ValuesIn(PIN_ROWS));

TEST_F(BacklightTest, BoardShowsTheLevelOnlyWhileEnabled) {
    ASSERT_EQ(mp3309a_set_level(5), 0);
    EXPECT_EQ(backlight().level(), 5);
    ASSERT_EQ(mp3309a_set_level(0), 0);
    EXPECT_EQ(backlight().level(), 0);
    EXPECT_EQ(backlight().brightness(), 5); // the chip keeps its brightness
    using Changes = std::vector<std::pair<uint64_t, long>>;
    // Both changes carry time 0 because nothing in the test advances the board clock.
    EXPECT_EQ(changes("backlight_level"), (Changes{{0, 5}, {0, 0}}));
}

TEST_F(BacklightTest, LevelZeroNeedsNoChip) {
    // Only the expander is needed to go dark, so a missing chip cannot keep the light on.
    backlight().present = false;
    EXPECT_EQ(mp3309a_set_level(0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mp3309a_set_level(3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/mp3309a error \n");
    EXPECT_EQ(expander().signal("backlight_enable"), 1); // enable was set first
}

// write and reg pick the single chip request that fails. reg1_after tells how far the sequence
// got: 0x40 means the mode bit was still set, 0x00 that register 1 had already been rewritten.
struct ChipFailureRow {
    bool write;
    uint8_t reg;
    const char *message;
    uint8_t reg1_after;
};

void PrintTo(const ChipFailureRow &row, std::ostream *os) {
    *os << (row.write ? "write " : "read ") << int(row.reg);
}

class ChipFailureTest : public BacklightTest, public testing::WithParamInterface<ChipFailureRow> {};

// The four chip requests in their order: read 1, write 1, read 0, write 0.
const ChipFailureRow CHIP_FAILURE_ROWS[] = {{false, 1, "mp3309a_read_reg error \n", 0x40},
                                            {true, 1, "mp3309a_write_reg error \n", 0x40},
                                            {false, 0, "mp3309a_read_reg error \n", 0x00},
                                            {true, 0, "mp3309a_write_reg error \n", 0x00}};

TEST_P(ChipFailureTest, ReportsClosesAndKeepsTheEnable) {
    const ChipFailureRow &row = GetParam();
    backlight().fail_access(row.write, row.reg, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mp3309a_set_level(7), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.message);
    EXPECT_EQ(expander().signal("backlight_enable"), 1);
    EXPECT_EQ(backlight().reg(1), row.reg1_after);
    EXPECT_EQ(backlight().brightness(), 0); // the chip's level stays
    EXPECT_EQ(backlight().open_count(), 0); // closed on every path
}

INSTANTIATE_TEST_SUITE_P(Rows, ChipFailureTest, testing::ValuesIn(CHIP_FAILURE_ROWS));

// The two halves fail the read and then the write of the enable pin's update. Either one ends the
// call before the chip is opened, so brightness and open count stay 0.
TEST_F(BacklightTest, ExpanderFailureStopsBeforeTheChip) {
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mp3309a_set_level(5), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tca6424a_read_reg failure \ntca6424a_read_reg error \n");
    expander().fail_next_writes(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mp3309a_set_level(5), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tca6424a_write_reg failure \nmp3309a_write_reg error \n");
    EXPECT_EQ(backlight().brightness(), 0);
    EXPECT_EQ(backlight().open_count(), 0);
}

// The limit is inclusive: checks at 0, 1 and 2 seconds return the current time and keep the light,
// and the check at 3 seconds returns 0 and darkens.
TEST_F(BacklightTest, TimeoutDarkensAfterThreeSeconds) {
    (void)backlight_timeout_check(); // the start-up check darkens
    EXPECT_EQ(expander().signal("backlight_enable"), 0);
    backlight_on();
    EXPECT_EQ(backlight().level(), 5);
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(backlight_timeout_check(), static_cast<long>(now_s()));
        EXPECT_EQ(backlight().level(), 5);
        advance_s(1);
    }
    EXPECT_EQ(backlight_timeout_check(), 0);
    EXPECT_EQ(backlight().level(), 0);
    // Drops the events of the switch-off, so the final check sees only what the later call does.
    board().events.clear();
    advance_s(10);
    (void)backlight_timeout_check(); // dark: nothing more to do
    EXPECT_TRUE(board().events.empty());
}

TEST_F(BacklightTest, FreshBacklightIsDarkenedByTheFirstCheck) {
    // A new process's backlight counts as lit since second 0, whatever the clock says now.
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT2, TCA6424A_P22_BACKLIGHT_EN));
    advance_s(1);
    EXPECT_EQ(backlight_timeout_check(), 0);
    EXPECT_EQ(expander().signal("backlight_enable"), 0);
    EXPECT_EQ(mp3309a_backlight.on_flag, 0);
    EXPECT_EQ(backlight_timeout_check(), static_cast<long>(now_s())); // nothing more is due
}

TEST_F(BacklightTest, PinsAreDrivenThroughTheExpanderRecordItIsHanded) {
    Tca6424a other;
    mp3309a_backlight.expander = &other;
    const int own_fd = tca6424a_expander.fd;
    EXPECT_EQ(mp3309a_set_level(0), 0); // opens the record it was handed
    EXPECT_GT(other.fd, 0);
    EXPECT_EQ(tca6424a_expander.fd, own_fd);
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(exgpio_led_set(1, 1), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.fd, -1); // the failed request closed the handed record only
    EXPECT_EQ(tca6424a_expander.fd, own_fd);
    mp3309a_backlight.expander = &tca6424a_expander;
}

TEST_F(BacklightTest, FailedSwitchOffIsTriedAgainAtTheNextCheck) {
    backlight_on();
    advance_s(3);
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(backlight_timeout_check(), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander().signal("backlight_enable"), 1);
    // The clock has not moved since the failed attempt, so success here shows that the expired
    // timeout was kept pending and not dropped with the error.
    EXPECT_EQ(backlight_timeout_check(), 0);
    EXPECT_EQ(expander().signal("backlight_enable"), 0) << "the backlight stayed lit for good";
}

// Lit at 0 and again at 2 seconds. At 4 seconds the first start would have expired, but the second
// is only 2 seconds old; at 5 seconds it reaches the limit.
TEST_F(BacklightTest, SecondCardRestartsTheTimeout) {
    backlight_on();
    advance_s(2);
    backlight_on();
    advance_s(2);
    (void)backlight_timeout_check();
    EXPECT_EQ(backlight().level(), 5);
    advance_s(1);
    (void)backlight_timeout_check();
    EXPECT_EQ(backlight().level(), 0);
}

TEST_F(BacklightTest, IndicatorPatternDrivesActiveLowPins) {
    // Bit 0 of the pattern is indicator 1, bit 1 is indicator 2 and bit 2 is indicator 3, so 5
    // (binary 101) lights the outer two.
    EXPECT_EQ(exgpio_led_pattern_set(5), 0);
    EXPECT_EQ(expander().signal("indicator1_lit"), 1);
    EXPECT_EQ(expander().signal("indicator2_lit"), 0);
    EXPECT_EQ(expander().signal("indicator3_lit"), 1);
    EXPECT_EQ(expander().reg(TCA6424A_REG_CONFIG2) & 0x03, 0); // made outputs
    EXPECT_EQ(expander().reg(TCA6424A_REG_CONFIG1) & 0x80, 0);
    // Bit 0 high is the dark indicator 2, bit 1 low is the lit indicator 1, and bit 2 low is the
    // enable pin left as it was.
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT2) & 0x07, 0x01); // backlight enable untouched
    EXPECT_EQ(exgpio_led_set(2, 1), 0);
    EXPECT_EQ(expander().signal("indicator2_lit"), 1);
    // Closing first forces the next call to open the device again, which is where the missing
    // expander is noticed.
    tca6424a_close();
    expander().present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(exgpio_led_pattern_set(0), -3);
    testing::internal::GetCapturedStdout();
}
} // namespace
