// The expander module against the TCA6424A model: register access, the reader power switch, the
// 13.56 MHz reader's opening and reset pulse, the device table.
#include "tests/devices/device_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

class ExpanderTest : public DeviceTest {
  protected:
    // Opens the expander and loads output port 0 with `reg4` (through the chip, not the driver).
    void start_with(uint8_t reg4) {
        ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
        ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, reg4));
    }
};

struct SelectRow {
    const char *name;
    uint8_t reg4;
    Writes writes;
    uint8_t reg4_after;
};

void PrintTo(const SelectRow &row, std::ostream *os) {
    *os << row.name << " from " << int(row.reg4);
}

class ChangePowerSelectTest : public ExpanderTest, public testing::WithParamInterface<SelectRow> {};

const SelectRow SELECT_ROWS[] = {
    {"pn512", 0x42, {{4, 0x02}}, 0x02}, // relay stays on
    {"pn512", 0xC6, {{4, 0x86}}, 0x86}, // relays and reset line kept
    {"pn512", 0x02, {}, 0x02},          // already selected: one read, no write
    {"ht", 0x40, {}, 0x40},
    {"ht", 0x86, {{4, 0xC6}}, 0xC6},
    {"my-pn512-reader", 0x40, {{4, 0x00}}, 0x00}, // substring selects 13.56 MHz
    {"PN512", 0x00, {{4, 0x40}}, 0x40},           // the match is case-sensitive
};

TEST_P(ChangePowerSelectTest, RewritesOnlyTheSelectBit) {
    const SelectRow &row = GetParam();
    start_with(row.reg4);
    EXPECT_EQ(change_power(row.name), 0);
    EXPECT_EQ(expander_writes(), row.writes);
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), row.reg4_after);
    ASSERT_FALSE(expander().driver_log().empty());
    EXPECT_FALSE(expander().driver_log()[0].write);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangePowerSelectTest, testing::ValuesIn(SELECT_ROWS));

TEST_F(ExpanderTest, ChangePowerOpensTheExpanderAndSwitchesThePin) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(change_power("ht"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Change Power to ht \n");
    EXPECT_EQ(expander().signal("reader_power_125k"), 1);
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

class ChangePowerFailureTest : public ExpanderTest,
                               public testing::WithParamInterface<PowerFailureRow> {};

const PowerFailureRow POWER_FAILURE_ROWS[] = {
    {"absent", 0, true, "open /dev/tca6424a error \ntca6424a_open /dev/tca6424a error \n"},
    {"read fails", 1, false,
     "Change Power to ht \ntca6424a_read_reg failure \ntca6424a_read_reg error \n"},
};

TEST_P(ChangePowerFailureTest, ReportsAndLeavesThePins) {
    const PowerFailureRow &row = GetParam();
    expander().present = !row.absent;
    expander().fail_next(row.fail_requests, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(change_power("ht"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.output);
    EXPECT_EQ(expander().signal("reader_power_125k"), 0);
    EXPECT_TRUE(board().events.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangePowerFailureTest, testing::ValuesIn(POWER_FAILURE_ROWS));

TEST_F(ExpanderTest, ChangePowerWriteFailureReports) {
    start_with(0x02);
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

TEST_F(ExpanderTest, PrimitivesReportFailures) {
    uint8_t value = 0x5A;
    expander().present = false; // the device file cannot be opened
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(4, &value), TCA6424A_FAIL);
    EXPECT_EQ(tca6424a_write_reg(4, 1), TCA6424A_FAIL);
    EXPECT_EQ(i2c_read(4, &value), -1);
    EXPECT_EQ(i2c_write(4, 0x46), -1);
    EXPECT_EQ(i2c_read(4, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/tca6424a error \n"
                                                      "input param NULL or device not open \n"
                                                      "open /dev/tca6424a error \n"
                                                      "device not open \n"
                                                      "open /dev/tca6424a error \n"
                                                      "input param NULL or device not open \n"
                                                      "i2c_read 4 error \n"
                                                      "open /dev/tca6424a error \n"
                                                      "device not open \n"
                                                      "i2c_write 46 to 4 error \n"
                                                      "input reg_val NULL \n");
    EXPECT_EQ(value, 0x5A);
    EXPECT_TRUE(expander_writes().empty());

    // Once the device is there, the next use opens it.
    expander().present = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_write_reg(4, 0x46), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), 0x46);

    // A failed request closes the descriptor; the next request opens it afresh and is served.
    expander().fail_next(2, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(4, &value), TCA6424A_FAIL);
    EXPECT_EQ(tca6424a_write_reg(4, 1), TCA6424A_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tca6424a_read_reg failure \ntca6424a_write_reg failure \n");
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(sim_local_open_devices(), 0) << "a failed request left the device open";
    EXPECT_EQ(tca6424a_read_reg(4, &value), 0);
    EXPECT_EQ(value, 0x46);
    // An address the chip does not have is refused by the driver.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(3, &value), TCA6424A_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander().refused_count(), 1);
}

struct UpdateBitsRow {
    const char *what;
    bool force; // tca6424a_write_bits instead of tca6424a_update_bits
    uint8_t reg4;
    uint8_t mask;
    uint8_t value;
    Writes writes;
    uint8_t written; // the output: the value written, or read when nothing was written
};

void PrintTo(const UpdateBitsRow &row, std::ostream *os) {
    *os << row.what;
}

class UpdateBitsTest : public ExpanderTest, public testing::WithParamInterface<UpdateBitsRow> {};

const UpdateBitsRow UPDATE_BITS_ROWS[] = {
    {"set one bit", false, 0x40, 0x02, 0x02, {{4, 0x42}}, 0x42},
    {"clear one bit", false, 0x46, 0x04, 0x00, {{4, 0x42}}, 0x42},
    {"bits outside the mask ignored", false, 0x00, 0x80, 0xFF, {{4, 0x80}}, 0x80},
    {"several bits both ways", false, 0xF0, 0x3C, 0x0C, {{4, 0xCC}}, 0xCC},
    {"already set: read only", false, 0x42, 0x02, 0x02, {}, 0x42},
    {"already clear: read only", false, 0x40, 0x06, 0x00, {}, 0x40},
    {"empty mask: read only", false, 0x5A, 0x00, 0xFF, {}, 0x5A},
    {"forced, unchanged", true, 0x42, 0x02, 0x02, {{4, 0x42}}, 0x42},
    {"forced, changed", true, 0x42, 0x02, 0x00, {{4, 0x40}}, 0x40},
};

TEST_P(UpdateBitsTest, WritesOnlyTheMaskedBitsAndOnlyOnChange) {
    const UpdateBitsRow &row = GetParam();
    start_with(row.reg4);
    uint8_t written = 0xEE;
    testing::internal::CaptureStdout();
    const int result =
        row.force ? tca6424a_write_bits(&tca6424a_expander, 4, row.mask, row.value, &written)
                  : tca6424a_update_bits(&tca6424a_expander, 4, row.mask, row.value, &written);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(expander_writes(), row.writes);
    EXPECT_EQ(written, row.written);
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), row.written);
    // The same through the message-printing form, without the output.
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, row.reg4));
    if (!row.force) {
        EXPECT_EQ(i2c_update_bits(&tca6424a_expander, 4, row.mask, row.value), 0);
        EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), row.written);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateBitsTest, testing::ValuesIn(UPDATE_BITS_ROWS));

TEST_F(ExpanderTest, UpdateBitsFailuresSayWhichStepFailed) {
    start_with(0x40);
    uint8_t written = 0xEE;
    // A failed read writes nothing, leaves the output alone and closes the descriptor.
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_update_bits(&tca6424a_expander, 4, 0x02, 0x02, &written),
              TCA6424A_RMW_READ_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tca6424a_read_reg failure \n");
    EXPECT_EQ(written, 0xEE);
    EXPECT_TRUE(expander_writes().empty());
    EXPECT_EQ(sim_local_open_devices(), 0);

    // The next call opens the device again; its failed write reports the value it tried.
    expander().fail_next_writes(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_write_bits(&tca6424a_expander, 4, 0x02, 0x02, &written),
              TCA6424A_RMW_WRITE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tca6424a_write_reg failure \n");
    EXPECT_EQ(written, 0x42);
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), 0x40);
    EXPECT_EQ(sim_local_open_devices(), 0);

    // The message-printing form adds the register calls' own lines.
    written = 0xEE;
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_update_bits(&tca6424a_expander, 4, 0x02, 0x02, &written),
              TCA6424A_RMW_READ_FAILED);
    expander().fail_next_writes(1, EIO);
    EXPECT_EQ(i2c_update_bits(&tca6424a_expander, 4, 0x06, 0x06, &written),
              TCA6424A_RMW_WRITE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tca6424a_read_reg failure \n"
                                                      "i2c_read 4 error \n"
                                                      "tca6424a_write_reg failure \n"
                                                      "i2c_write 46 to 4 error \n");
    EXPECT_EQ(written, 0x46);
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), 0x40);

    // A device that cannot be opened fails at the read.
    expander().present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_update_bits(&tca6424a_expander, 4, 0x02, 0x02), TCA6424A_RMW_READ_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open /dev/tca6424a error \ninput param NULL or device not open \n");
}

TEST_F(ExpanderTest, OpenCloseKeepOneDescriptor) {
    EXPECT_EQ(tca6424a_close(), -1); // not open: the descriptor's value
    EXPECT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    EXPECT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    EXPECT_EQ(sim_local_open_devices(), 1);
    EXPECT_EQ(tca6424a_close(), 0);
    EXPECT_EQ(sim_local_open_devices(), 0);
    expander().present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_open(TCA6424A_PATH), TCA6424A_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/tca6424a error \n");
}

TEST_F(ExpanderTest, EachRecordKeepsItsOwnDescriptor) {
    // A record handed to a user is the one its requests and failures act on.
    Tca6424a other;
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    ASSERT_EQ(tca6424a_ensure_open(&other, TCA6424A_PATH), 0);
    EXPECT_NE(other.fd, tca6424a_expander.fd);
    EXPECT_EQ(sim_local_open_devices(), 2);
    expander().fail_next(1, EIO);
    uint8_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(&other, 4, &value), TCA6424A_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.fd, -1);
    EXPECT_GT(tca6424a_expander.fd, 0);
    EXPECT_EQ(sim_local_open_devices(), 1);
    EXPECT_EQ(i2c_write(&other, 4, 0x42), 0); // opened again by its next use
    EXPECT_EQ(i2c_read(4, &value), 0);
    EXPECT_EQ(value, 0x42);
    EXPECT_EQ(tca6424a_close(&other), 0);
}

TEST_F(ExpanderTest, ResetPulseIsLowForHalfASecondAndEndsHigh) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, 0x06)); // reset low, relays on
    board().events.clear();
    EXPECT_EQ(pn512_reset_pulse(), 0);
    using Changes = std::vector<std::pair<uint64_t, long>>;
    EXPECT_EQ(changes("reader_reset"), (Changes{{0, 1}, {500000, 0}, {1000000, 1}}));
    EXPECT_EQ(expander_writes(), (Writes{{4, 0x86}, {4, 0x06}, {4, 0x86}}));
    EXPECT_TRUE(changes("door_relay").empty());
}

TEST_F(ExpanderTest, ResetPulseStepWithFailedReadWritesNothing) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    expander().fail_next(1, EIO); // the first step's read
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_reset_pulse(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander_writes(), (Writes{{4, 0x39}, {4, 0xB9}}));
}

TEST_F(ExpanderTest, Pn512OpenPowersTheReaderFirst) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, 0xC2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_open("/dev/no-such-reader"), -1); // powered, but no device there
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander().reg(TCA6424A_REG_OUTPUT0), 0x82);
    EXPECT_EQ(sim_local_open_devices(), 1); // the expander stays open

    tca6424a_close();
    expander().present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_open("/dev/no-such-reader"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open /dev/tca6424a error \nopen /dev/tca6424a error \n"
              "tca6424a_open /dev/tca6424a error \nchange_power to pn512 error \n");
    EXPECT_EQ(sim_local_open_devices(), 0);
}

TEST_F(ExpanderTest, DeviceTableLookup) {
    EXPECT_EQ(i2c_dev_find("TCA6424A"), &i2c_dev_table[2]);
    EXPECT_EQ(i2c_dev_table[2].address, 0x23);
    EXPECT_STREQ(i2c_dev_table[2].path, "/dev/i2c-2");
    EXPECT_EQ(i2c_dev_find(""), &i2c_dev_table[0]);
    EXPECT_EQ(i2c_dev_find("tca6424a"), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_dev_find(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input name is NULL \n");
}
} // namespace
