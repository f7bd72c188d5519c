// Reader start-up on the board: the 13.56 MHz reader is powered once, its device opened once
// the power has settled, its chip's reset line pulsed, and the chip answers.
#include "reader/bus/reader_bus.h"
#include "reader/reader.h"
#include "tests/devices/device_fixture.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
class ReaderStartTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        pn512_reader = Pn512Reader{};
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        (void)pn512_exit();
        testing::internal::GetCapturedStdout();
        pn512_reader = Pn512Reader{};
        DeviceTest::TearDown();
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

using Accesses = std::vector<std::tuple<bool, uint8_t, uint8_t>>;
using Changes = std::vector<std::pair<uint64_t, long>>;

TEST_F(ReaderStartTest, PowersTheReaderOnceThenResetsItsChip) {
    // The 125 kHz reader powered and the door relay on, as an earlier run may leave them.
    ASSERT_TRUE(expander().reg_write(TCA6424A_REG_OUTPUT0, 0x42));
    board().events.clear();
    testing::internal::CaptureStdout();
    const int result = pn512_init();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0) << log;
    EXPECT_EQ(count(log, "Change Power to pn512 \n"), 1u) << log;
    EXPECT_NE(log.find("The version number of the reader IC is:"), std::string::npos);

    // One read-modify-write of the power switch, then the three steps of the reset pulse; the
    // door relay keeps its bit throughout.
    Accesses accesses;
    for (const Tca6424aDriverAccess &a : expander().driver_log())
        accesses.emplace_back(a.write, a.reg, a.value);
    EXPECT_EQ(accesses, (Accesses{{false, 4, 0x42},
                                  {true, 4, 0x02},
                                  {false, 4, 0x02},
                                  {true, 4, 0x82},
                                  {false, 4, 0x82},
                                  {true, 4, 0x02},
                                  {false, 4, 0x02},
                                  {true, 4, 0x82}}));
    EXPECT_EQ(changes("reader_power_125k"), (Changes{{0, 0}}));
    // The power settles for 20 ms before the reset line is first driven.
    EXPECT_EQ(changes("reader_reset"), (Changes{{20000, 1}, {520000, 0}, {1020000, 1}}));
    EXPECT_TRUE(changes("door_relay").empty());
    EXPECT_GT(pn512_bus.iDeviceFd, 0);
}

TEST_F(ReaderStartTest, PinsAreDrivenThroughTheExpanderRecordItIsHanded) {
    Tca6424a other;
    pn512_reader.expander = &other;
    testing::internal::CaptureStdout();
    const int result = pn512_init();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0) << log;
    EXPECT_GT(other.fd, 0);
    EXPECT_EQ(tca6424a_expander.fd, -1);           // the process's record was not opened
    EXPECT_EQ(changes("reader_reset").size(), 2u); // low, then high again
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_exit(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.fd, -1); // the shut-down closes the record the reader holds
    EXPECT_EQ(sim_local_open_devices(), 0);
}

TEST_F(ReaderStartTest, PowerSwitchFailureClosesTheExpanderAndOpensNoReader) {
    ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    expander().fail_next(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pn512_init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Change Power to pn512 \ntca6424a_read_reg failure \ntca6424a_read_reg error \n"
              "change_power to pn512 error \n");
    EXPECT_EQ(sim_local_open_devices(), 0);
    EXPECT_TRUE(changes("reader_reset").empty());
}
} // namespace
