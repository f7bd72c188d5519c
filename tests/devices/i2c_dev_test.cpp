// Register access over the plain I2C adapters: the bytes that reach the expander at 0x23 on
// /dev/i2c-2, the same chip that /dev/tca6424a drives.
#include "tests/devices/device_fixture.h"

#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace {
// Drives register reads and writes through the I2C adapter table and checks them from both ends:
// the calls' results, and the transfer log, registers and pins of the simulated board.
// open_entry() looks a name up and opens its path, and the descriptor stays in the table entry
// that the register calls then take as an argument. Adapter 2 and the expander model are two views
// of one chip, so a byte written through the adapter must show in the model and in the expander
// driver.
class I2cDevTest : public DeviceTest {
  protected:
    // An unknown name gives null and opens nothing. The entry is returned even if the open fails,
    // so a non-null result alone does not prove that the adapter is open.
    I2cDevice *open_entry(const char *name) {
        I2cDevice *dev = i2c_dev_find(name);
        if (dev)
            dev->fd = plat_open(dev->path, O_RDWR);
        return dev;
    }
};

using Bytes = std::vector<uint8_t>;

TEST_F(I2cDevTest, ReadRegisterIsOneCombinedTransfer) {
    I2cDevice *dev = open_entry("TCA6424A");
    ASSERT_NE(dev, nullptr);
    ASSERT_GT(dev->fd, 0);
    uint8_t value = 0;
    EXPECT_EQ(i2c_dev_read_reg(4, &value, dev), 0);
    EXPECT_EQ(value, expander().reg(4));
    // The log has one entry per message: the register number written with flags 0, then one byte
    // read back.
    const auto &log = adapter(2).transfer_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].addr, 0x23);
    EXPECT_EQ(log[0].flags, 0);
    EXPECT_EQ(log[0].bytes, Bytes{0x04});
    EXPECT_EQ(log[1].addr, 0x23);
    EXPECT_EQ(log[1].flags, I2C_MODEL_M_RD);
    EXPECT_EQ(log[1].bytes, Bytes{value});
}

TEST_F(I2cDevTest, WriteReachesTheSameChipAsTheExpanderDriver) {
    I2cDevice *dev = open_entry("TCA6424A");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(i2c_dev_write_reg(4, 0x46, dev), 0);
    ASSERT_EQ(adapter(2).transfer_log().size(), 1u);
    EXPECT_EQ(adapter(2).transfer_log()[0].bytes, (Bytes{0x04, 0x46}));
    // 0x46 is 0x40 + 0x04 + 0x02: bit 1 switches the door relay and bit 6 the 125 kHz reader's
    // power.
    EXPECT_EQ(expander().signal("door_relay"), 1);
    EXPECT_EQ(expander().signal("reader_power_125k"), 1);
    // ... and the expander driver reads it back.
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    uint8_t value = 0;
    ASSERT_EQ(tca6424a_read_reg(4, &value), 0);
    EXPECT_EQ(value, 0x46);
}

TEST_F(I2cDevTest, AnAddressAloneIsAcknowledgedOnlyWhereAChipAnswers) {
    // A write of no bytes (the probe i2cdetect makes): the chip acknowledges its address and
    // changes nothing; at an address where nothing answers the transfer fails.
    I2cDevice *dev = open_entry("TCA6424A");
    ASSERT_NE(dev, nullptr);
    const uint8_t reg4 = expander().reg(4);
    i2c_msg probe{0x23, 0, 0, nullptr};
    i2c_rdwr_ioctl_data data{&probe, 1};
    EXPECT_EQ(plat_ioctl(dev->fd, I2C_RDWR, &data), 1);
    EXPECT_EQ(expander().reg(4), reg4);
    EXPECT_TRUE(board().events.empty());
    // The request holds a pointer to probe, so changing the address here redirects the next
    // transfer.
    probe.addr = 0x22;
    errno = 0;
    EXPECT_EQ(plat_ioctl(dev->fd, I2C_RDWR, &data), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(I2cDevTest, EntriesThatAreNotOpenAreRefused) {
    I2cDevice *dev = i2c_dev_find("TCA6424A");
    uint8_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_dev_read_reg(4, &value, dev), -1);
    EXPECT_EQ(i2c_dev_write_reg(4, 1, dev), -1);
    // The entry is still not open, yet the message expected is the one for null: the arguments are
    // checked before the descriptor.
    EXPECT_EQ(i2c_dev_read_reg(4, nullptr, dev), -1);
    EXPECT_EQ(i2c_dev_write_reg(4, 1, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "i2c /dev/i2c-2 not init \ni2c /dev/i2c-2 not init \n"
              "input i2c/reg_value is NULL \ninput i2c is NULL \n");
}

TEST_F(I2cDevTest, TransferFailuresGoToStandardError) {
    I2cDevice *empty = open_entry(""); // /dev/i2c-0: nothing answers at address 0
    ASSERT_GT(empty->fd, 0);
    uint8_t value = 0x11;
    testing::internal::CaptureStderr();
    EXPECT_EQ(i2c_dev_read_reg(4, &value, empty), -1);
    EXPECT_EQ(i2c_dev_write_reg(4, 1, empty), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Read error:-1\nError: Transaction failed: " + std::string(strerror(ENXIO)) +
                  "\n");
    EXPECT_EQ(value, 0x11);

    I2cDevice *dev = open_entry("TCA6424A");
    // This chip does answer, so the failure has to be injected; the relay bit in 0x46 must then
    // not reach the pin.
    adapter(2).fail_next(1, EIO);
    testing::internal::CaptureStderr();
    EXPECT_EQ(i2c_dev_write_reg(4, 0x46, dev), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(expander().signal("door_relay"), 0);
    EXPECT_EQ(i2c_dev_close(dev), 0);
    EXPECT_EQ(dev->fd, -1);
}

TEST_F(I2cDevTest, DeviceTableLookup) {
    // Comparing addresses shows that the lookup returns the table's own entry and not a copy, so a
    // descriptor stored through it is seen by later lookups.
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
