// Reader bus layer against the /dev/pn512 model: request codes and blocks, lengths, failures,
// and context checks.
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"
#include "sim/models/rc523_model.h"
#include "tests/support/sim_fixture.h"

#include <fcntl.h>

namespace {
class ReaderBusTest : public SimBoardTest {
  protected:
    // The base set-up runs first because the chip model and the open need a board. The descriptor
    // goes into `bus` before ReaderBus_Init, which must leave it in place; both contexts then
    // share one open device.
    void SetUp() override {
        SimBoardTest::SetUp();
        chip = board_model<Rc523Model>(board());
        // The device-level operations act on the process's bus, the exchanges on the test's.
        pn512_bus = ReaderBus_Context{};
        pn512_bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
        ASSERT_GE(pn512_bus.iDeviceFd, 0);
        bus.iDeviceFd = pn512_bus.iDeviceFd;
        ASSERT_EQ(ReaderBus_Init(&bus, sizeof bus), 0);
    }
    // The close result is ignored because a test may have closed the descriptor already. Clearing
    // the global context keeps a stale descriptor number from the next test.
    void TearDown() override {
        (void)plat_close(pn512_bus.iDeviceFd);
        pn512_bus = ReaderBus_Context{};
    }
    ReaderBus_Context bus{};
    Rc523Model *chip = nullptr;
};

// A size one byte off is refused before anything is written, so the identifier 0x4242 survives;
// 0x0108 is what the successful call in SetUp stored.
TEST_F(ReaderBusTest, InitRefusesAWrongSize) {
    ReaderBus_Context other{0x4242};
    EXPECT_EQ(ReaderBus_Init(&other, sizeof other + 1), 0x0120);
    EXPECT_EQ(other.wIdentifier, 0x4242);
    EXPECT_EQ(bus.wIdentifier, 0x0108);
    // The descriptor handed over before the set-up stays.
    EXPECT_EQ(bus.iDeviceFd, pn512_bus.iDeviceFd);
}

TEST_F(ReaderBusTest, ReceiveSizeSelectsReadOrWriteWhateverTheLengthsSay) {
    const uint8_t write[3] = {0x2D, 0x5A, 0x77};
    uint16_t rx_len = 99;
    // Receive size 0 means a write of the register and value in the first two bytes; the third,
    // 0x77, is not stored there. The stale rx_len of 99 must become 0.
    ASSERT_EQ(ReaderBus_Exchange(&bus, 0, write, 3, 0, nullptr, &rx_len), 0);
    EXPECT_EQ(rx_len, 0);
    EXPECT_EQ(chip->peek(0x2D), 0x5A);
    const uint8_t read[3] = {0x2D, 0x00, 0x00};
    uint8_t rx[5] = {};
    // A nonzero receive size means a read, even with 3 bytes to send. One byte comes back although
    // 5 were asked for.
    ASSERT_EQ(ReaderBus_Exchange(&bus, 0, read, 3, 5, rx, &rx_len), 0);
    EXPECT_EQ(rx_len, 1);
    EXPECT_EQ(rx[0], 0x5A);
    EXPECT_EQ(chip->bus_reads, 1u);
    EXPECT_EQ(chip->bus_writes, 1u);
}

TEST_F(ReaderBusTest, DriverFailureIsAnInterfaceError) {
    uint8_t io[2] = {0x37, 0};
    uint16_t rx_len = 99;
    chip->fail_next(1, EIO);
    EXPECT_EQ(ReaderBus_Exchange(&bus, 0, io, 2, 0, nullptr, &rx_len), 0x010B);
    EXPECT_EQ(rx_len, 0);
    chip->fail_next(1, EIO);
    EXPECT_EQ(ReaderBus_Exchange(&bus, 0, io, 1, 1, io, &rx_len), 0x010B);
    // The length is set by direction even on failure: 0 for a write, 1 for a read. Callers must
    // check the status before using the received byte.
    EXPECT_EQ(rx_len, 1);
    uint8_t value = 0;
    EXPECT_EQ(pn512_read_reg(0x37, &value), 0);
    EXPECT_EQ(value, RC523_VARIANT_PN512_V2.version);
}

TEST_F(ReaderBusTest, ForeignContextDoesNotTouchTheDevice) {
    // The identifier is not the 0x0108 that ReaderBus_Init sets, so the exchange must stop before
    // any bus access.
    ReaderBus_Context foreign{0x0208};
    uint8_t io[2] = {0x37, 0};
    uint16_t rx_len = 0;
    EXPECT_EQ(ReaderBus_Exchange(&foreign, 0, io, 1, 1, io, &rx_len), 0x0120);
    EXPECT_EQ(chip->bus_reads, 0u);
}

TEST_F(ReaderBusTest, ClosedDescriptorFails) {
    ASSERT_EQ(plat_close(pn512_bus.iDeviceFd), 0);
    uint8_t value = 0;
    EXPECT_EQ(pn512_read_reg(0x37, &value), PN512_BUS_FAIL);
    EXPECT_EQ(pn512_write_reg(0x2D, 1), PN512_BUS_FAIL);
}

TEST_F(ReaderBusTest, ThirdRequestReachesTheDriver) {
    EXPECT_EQ(pn512_ioctl3(0x2C, 0x12, 0x34), 0);
    // An injected driver error can only surface if the request gets that far, which shows that the
    // 0 above was not returned without a call.
    chip->fail_next(1, EIO);
    EXPECT_EQ(pn512_ioctl3(0x2C, 0x12, 0x34), PN512_BUS_FAIL);
}
} // namespace
