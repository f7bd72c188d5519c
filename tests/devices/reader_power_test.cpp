// The readers' power switch, the 13.56 MHz reader's opening and its chip's reset pulse against
// the TCA6424A model.
#include "tests/devices/device_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Gives the tests a known value in output port 0, so that they can tell the bits the driver
// changes from those it must keep.
class ReaderPowerTest : public DeviceTest {
  protected:
    // Opens the expander and loads output port 0 with `reg4` (through the chip, not the driver).
    void start_with(uint8_t reg4) {
        // Opening comes first, so that nothing the driver does on opening can change the value
        // loaded next.
        ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
        ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, reg4));
    }
};

struct SelectRow {
    const char *name;
    uint8_t reg4;
    // The (register, value) writes expected from the driver, in order; start_with()'s own write to
    // the chip is not among them.
    Writes writes;
    uint8_t reg4_after;
};

// GoogleTest finds this overload by the row's type and uses it to describe a failing row. The cast
// to int makes reg4 print as a number; a uint8_t would go out as a character.
void PrintTo(const SelectRow &row, std::ostream *os) {
    *os << row.name << " from " << int(row.reg4);
}

class ChangePowerSelectTest : public ReaderPowerTest,
                              public testing::WithParamInterface<SelectRow> {};

const SelectRow SELECT_ROWS[] = {
    {"pn512", 0x42, {{4, 0x02}}, 0x02}, // relay stays on
    {"pn512", 0xC6, {{4, 0x86}}, 0x86}, // relays and reset line kept
    {"pn512", 0x02, {}, 0x02},          // already selected: one read, no write
    {"ht", 0x40, {}, 0x40},
    {"ht", 0x86, {{4, 0xC6}}, 0xC6},
    {"my-pn512-reader", 0x40, {{4, 0x00}}, 0x00}, // substring selects 13.56 MHz
    {"PN512", 0x00, {{4, 0x40}}, 0x40},           // the match is case-sensitive
};

// The select bit is 0x40: clear for the 13.56 MHz reader, set for the 125 kHz one. From 0xC6,
// "pn512" gives 0xC6 & ~0x40 = 0x86, and from 0x86, "ht" gives 0x86 | 0x40 = 0xC6.
TEST_P(ChangePowerSelectTest, RewritesOnlyTheSelectBit) {
    const SelectRow &row = GetParam();
    start_with(row.reg4);
    EXPECT_EQ(change_power(row.name), 0);
    EXPECT_EQ(expander_writes(), row.writes);
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), row.reg4_after);
    // The first request must be a read, because the other pins can only be kept if the new value
    // is built from the port's current one.
    ASSERT_FALSE(expander().driver_log().empty());
    EXPECT_FALSE(expander().driver_log()[0].write);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangePowerSelectTest, testing::ValuesIn(SELECT_ROWS));

TEST_F(ReaderPowerTest, ChangePowerOpensTheExpanderAndSwitchesThePin) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(change_power("ht"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Change Power to ht \n");
    EXPECT_EQ(expander().signal("reader_power_125k"), 1);
    // One change means that the pin went straight from 0 to 1, with no glitch in between.
    EXPECT_EQ(changes("reader_power_125k").size(), 1u);
}

struct PowerFailureRow {
    const char *what;
    int fail_requests; // requests of the expander that fail
    bool absent;
    const char *output;
};

void PrintTo(const PowerFailureRow &row, std::ostream *os) {
    *os << row.what;
}

class ChangePowerFailureTest : public ReaderPowerTest,
                               public testing::WithParamInterface<PowerFailureRow> {};

// The two rows fail on either side of the "Change Power" line: an absent chip stops the call at
// the open, before the line is printed, while a failed read comes after it.
const PowerFailureRow POWER_FAILURE_ROWS[] = {
    {"absent", 0, true, "open /dev/tca6424a error \ntca6424a_open /dev/tca6424a error \n"},
    {"read fails", 1, false,
     "Change Power to ht \ntca6424a_read_reg failure \ntca6424a_read_reg error \n"},
};

TEST_P(ChangePowerFailureTest, ReportsAndLeavesThePins) {
    const PowerFailureRow &row = GetParam();
    expander().present = !row.absent;
    // The absent row passes 0 here, so its only fault is the missing chip.
    expander().fail_next(row.fail_requests, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(change_power("ht"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.output);
    EXPECT_EQ(expander().signal("reader_power_125k"), 0);
    EXPECT_TRUE(board().events.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangePowerFailureTest, testing::ValuesIn(POWER_FAILURE_ROWS));

TEST_F(ReaderPowerTest, ChangePowerWriteFailureReports) {
    start_with(0x02);
    // Only writes fail, so the read before it succeeds and the error comes from the second half of
    // the read-modify-write.
    expander().fail_next_writes(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(change_power("ht"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Change Power to ht \ntca6424a_write_reg failure \ntca6424a_write_reg error \n");
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), 0x02);
    testing::internal::CaptureStdout();
    EXPECT_EQ(change_power(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input is NULL \n");
}

TEST_F(ReaderPowerTest, ResetPulseIsLowForHalfASecondAndEndsHigh) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, 0x06)); // reset low, relays on
    // Loading 0x06 has itself moved pins; clearing the events leaves only the pulse's own changes
    // to compare.
    board().events.clear();
    EXPECT_EQ(pn512_reset_pulse(), 0);
    using Changes = std::vector<std::pair<uint64_t, long>>;
    EXPECT_EQ(changes("reader_reset"), (Changes{{0, 1}, {500000, 0}, {1000000, 1}}));
    // The reset line is bit 7: 0x06 | 0x80 = 0x86 sets it high, 0x06 pulls it low and 0x86
    // releases it. The relay bits 0x06 are carried through all three writes, so the relays never
    // move.
    EXPECT_EQ(expander_writes(), (Writes{{4, 0x86}, {4, 0x06}, {4, 0x86}}));
    EXPECT_TRUE(changes("door_relay").empty());
}

// A step whose read fails has no value to build on and is skipped, but the later steps still run:
// the second clears bit 7 (0x39), the third sets it again (0xB9), and the pulse returns 0.
TEST_F(ReaderPowerTest, ResetPulseStepWithFailedReadWritesNothing) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    expander().fail_next(1, EIO); // the first step's read
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_reset_pulse(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander_writes(), (Writes{{4, 0x39}, {4, 0xB9}}));
}

TEST_F(ReaderPowerTest, Pn512OpenPowersTheReaderFirst) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    // 0xC2 has the 125 kHz select bit set; finding 0x82 afterwards shows that the power was
    // switched although the reader's device could not be opened.
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, 0xC2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_open("/dev/no-such-reader"), -1); // powered, but no device there
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), 0x82);
    EXPECT_EQ(sim_local_open_devices(), 1); // the expander stays open

    // With the expander closed, the next pn512_open() has to open it again and meets the absent
    // chip.
    tca6424a_close();
    expander().present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_open("/dev/no-such-reader"), -1);
    // The second and third lines are the pair that change_power() prints for an absent chip; the
    // first comes from an attempt to open it before that call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open /dev/tca6424a error \nopen /dev/tca6424a error \n"
              "tca6424a_open /dev/tca6424a error \nchange_power to pn512 error \n");
    EXPECT_EQ(sim_local_open_devices(), 0);
}
} // namespace
