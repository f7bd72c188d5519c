// The expander module against the TCA6424A model: the expander record, register access and the
// read-modify-writes.
#include "tests/devices/device_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Checks the expander driver from its register primitives up to the functions that switch reader
// power and pulse the reader's reset line. These share output port 0, where one byte also holds
// the relay bits, so the tests look at whole written bytes to see that neighbours are kept.
// Presets go through the chip model and stay out of the driver log, which leaves only the driver's
// own traffic to compare. Faults are armed on the model just before the call they should hit, and
// a failed request closes the descriptor so that the next call opens it again.
class ExpanderTest : public DeviceTest {
  protected:
    // Opens the expander and loads output port 0 with `reg4` (through the chip, not the driver).
    void start_with(uint8_t reg4) {
        // A failed assertion here returns only from this helper; the calling test goes on.
        ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
        ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, reg4));
    }
};

// Walks through three states of the device: absent, present again, and present with failing
// requests. Output parameters must keep their old value after a failed read, which is why value
// starts at the recognisable 0x5A.
TEST_F(ExpanderTest, PrimitivesReportFailures) {
    uint8_t value = 0x5A;
    expander().present = false; // the device file cannot be opened
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(4, &value), TCA6424A_FAIL);
    EXPECT_EQ(tca6424a_write_reg(4, 1), TCA6424A_FAIL);
    EXPECT_EQ(i2c_read(4, &value), -1);
    EXPECT_EQ(i2c_write(4, 0x46), -1);
    EXPECT_EQ(i2c_read(4, nullptr), -1);
    // Each call with a usable argument tries to open the device again, hence the repeated open
    // lines. The i2c_ forms add a line of their own, with the value in hexadecimal. The null
    // pointer is rejected before an open is tried, so it yields one line only.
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
    // Two failures are armed, one for each call below. The write can consume the second only
    // because it reopens the device that the failed read closed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(4, &value), TCA6424A_FAIL);
    EXPECT_EQ(tca6424a_write_reg(4, 1), TCA6424A_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tca6424a_read_reg failure \ntca6424a_write_reg failure \n");
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(sim_local_open_devices(), 0) << "a failed request left the device open";
    EXPECT_EQ(tca6424a_read_reg(4, &value), 0);
    // Still 0x46, so the failed write of 1 did not reach the chip.
    EXPECT_EQ(value, 0x46);
    // An address the chip does not have is refused by the driver.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tca6424a_read_reg(3, &value), TCA6424A_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(expander().refused_count(), 1);
}

// The forced form writes even when the byte is unchanged; the plain form skips such a write.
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

// The new byte is (old & ~mask) | (value & mask). For 0xF0 with mask 0x3C and value 0x0C, 0xF0 &
// 0xC3 gives 0xC0, and adding 0x0C gives 0xCC. Value bits outside the mask drop out, so 0xFF under
// mask 0x80 sets just bit 7.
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
    // The second call finds the device open and must reuse it; the count of 1 below would be 2 if
    // it opened another descriptor.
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

} // namespace
