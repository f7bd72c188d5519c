// The 125 kHz reader module against the reader and expander models.
#include "tests/devices/device_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using Rfid125kTest = DeviceTest;

// One init must do for all the reads that follow. A read that finds no new card still returns 0
// and stores 0, so callers tell "no card" by the number and not by the result.
TEST_F(Rfid125kTest, InitPowersTheReaderAndReadsEachPresentationOnce) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(rfid125k_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Change Power to ht \n");
    EXPECT_EQ(expander().signal("reader_power_125k"), 1);
    EXPECT_TRUE(reader125k().powered());

    struct Row {
        const char *what;
        bool present;
        uint32_t number;
        uint32_t expected;
    };
    // The rows run in order on one reader: the third presents nothing and relies on the card of
    // the second, whose number has already been delivered.
    const Row rows[] = {
        {"empty field", false, 0, 0},
        {"card", true, 0x00AB12CD, 0x00AB12CD},
        {"same card, still in the field", false, 0, 0},
        {"high bit", true, 0x80000001, 0x80000001},
        {"driver reports all ones", true, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.present)
            reader125k().present_card(row.number);
        // No row expects this value, so an expected 0 must really have been written by the call.
        uint32_t number = 0x12345678;
        EXPECT_EQ(rfid125k_get_card(&number), 0);
        EXPECT_EQ(number, row.expected);
    }
    EXPECT_EQ(sim_local_open_devices(), 2); // expander and reader, each opened once
}

// Each failing call must leave the caller's number alone: it stays 7 until a read succeeds and
// stores 42.
TEST_F(Rfid125kTest, UnpoweredOrFailingReaderLeavesTheNumber) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    reader125k().present_card(42);
    uint32_t number = 7;
    EXPECT_EQ(rfid125k_read_id(&number), -1); // 13.56 MHz reader powered
    EXPECT_EQ(number, 7u);
    ASSERT_EQ(change_power("ht"), 0);
    // The queued error is used up by the next read. That read does not consume the card, so the
    // one after it delivers 42.
    reader125k().fail_next(1, EIO);
    EXPECT_EQ(rfid125k_get_card(&number), -1);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(rfid125k_get_card(&number), 0); // the card waited in the field
    EXPECT_EQ(number, 42u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rfid125k_read_id(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input params is NULL \n");
}

// Init fails at the reader, after the power switch. The following read tries the open again, which
// is why the two error lines appear twice, and once the device exists a read succeeds without
// another init.
TEST_F(Rfid125kTest, AbsentDeviceIsRetriedOnEveryRead) {
    reader125k().present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(rfid125k_init(), -1);
    uint32_t number = 0;
    EXPECT_EQ(rfid125k_get_card(&number), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Change Power to ht \nopen /dev/rfid125k error \nrfid125k_open error \n"
              "open /dev/rfid125k error \nrfid125k_open error \n");
    reader125k().present = true; // driver loaded later
    reader125k().present_card(5);
    EXPECT_EQ(rfid125k_get_card(&number), 0);
    EXPECT_EQ(number, 5u);
}

TEST_F(Rfid125kTest, PowerSwitchFailureClosesTheExpander) {
    // Opened beforehand so that the queued error hits the register read inside the power switch.
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rfid125k_init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Change Power to ht \ntca6424a_read_reg failure \ntca6424a_read_reg error \n"
              "change_power to rfid_125k error \n");
    // The descriptor opened at the top of the test is gone as well: the failed switch closes the
    // expander.
    EXPECT_EQ(sim_local_open_devices(), 0);
}

TEST_F(Rfid125kTest, CloseAndExitReleaseTheDescriptors) {
    EXPECT_EQ(rfid125k_close(), -1);
    ASSERT_EQ(rfid125k_init(), 0);
    // Opening a reader that is already open succeeds without a second descriptor, so the count
    // stays 2. Close then releases the reader alone (1), while exit releases the expander too (0).
    EXPECT_EQ(rfid125k_open(), 0);
    EXPECT_EQ(sim_local_open_devices(), 2);
    EXPECT_EQ(rfid125k_close(), 0);
    EXPECT_EQ(sim_local_open_devices(), 1);
    EXPECT_EQ(rfid125k_open(), 0);
    EXPECT_EQ(rfid125k_exit(), 0);
    EXPECT_EQ(sim_local_open_devices(), 0);
}
} // namespace
