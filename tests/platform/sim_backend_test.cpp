// The simulated platform backends: argument marshalling, descriptors and virtual time.
#include "platform/platform.h"
#include "sim/ioctl_wire.h"
#include "sim/models/nvram_model.h"
#include "tests/support/sim_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>

namespace {

// Linux ioctl codes hold the argument size in bits 16 to 29, so 0x40025464 carries 2 bytes and
// 0x80044D03 carries 4. Packing must follow that size even though the buffer here is longer.
TEST(IoctlWire, SizeCodedRequestsCarryExactlyTheirArgumentBlock) {
    struct Row {
        unsigned long request;
        size_t size;
    };
    const Row rows[] = {
        {0x40025464, 2}, {0x80025465, 2}, {0x40045201, 4}, {0x40045002, 4}, {0x80044D03, 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        uint8_t arg[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        std::vector<uint8_t> block;
        ASSERT_TRUE(ioctl_wire_pack(row.request, arg, block));
        EXPECT_EQ(block, std::vector<uint8_t>(arg, arg + row.size));
        // Inverting the block makes every written-back byte differ from its old value. For size 2,
        // arg[1] turns from 0x22 into 0xDD while arg[2] keeps 0x33, so a copy one byte too long or
        // too short shows up.
        for (auto &b : block)
            b = static_cast<uint8_t>(~b);
        ioctl_wire_unpack(row.request, arg, block);
        EXPECT_EQ(arg[0], 0xEE);
        EXPECT_EQ(arg[row.size - 1], static_cast<uint8_t>(~(0x11 * row.size)));
        EXPECT_EQ(arg[row.size], static_cast<uint8_t>(0x11 * (row.size + 1))); // untouched
    }
}

TEST(IoctlWire, I2cTransferIsFlattenedAndOnlyReadMessagesComeBack) {
    uint8_t reg = 0x04;
    uint8_t value = 0xAA;
    i2c_msg msgs[2] = {{0x23, 0, 1, &reg}, {0x23, I2C_M_RD, 1, &value}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    std::vector<uint8_t> block;
    ASSERT_TRUE(ioctl_wire_pack(I2C_RDWR, &data, block));
    // Layout, with low bytes first: a 4-byte message count, then for each message a 2-byte
    // address, 2-byte flags, 2-byte length and its data. The read message's buffer travels too,
    // here as 0xAA, which leaves room in the block for the answer. The data bytes sit at offsets
    // 10 and 17.
    const std::vector<uint8_t> expected = {2, 0,    0,    0, 0x23, 0, 0, 0, 1,
                                           0, 0x04, 0x23, 0, 1,    0, 1, 0, 0xAA};
    EXPECT_EQ(block, expected);

    std::vector<IoctlI2cMsg> parsed;
    ASSERT_TRUE(ioctl_wire_i2c_messages(block, parsed));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1].flags, I2C_M_RD);
    // The driver fills the read message and (wrongly) scribbles on the write message.
    block[parsed[1].data_offset] = 0x5C;
    block[parsed[0].data_offset] = 0x99;
    // Unpacking goes by the flags in the caller's own messages: the I2C_M_RD buffer takes 0x5C,
    // while reg keeps 0x04 although its byte in the block changed.
    ioctl_wire_unpack(I2C_RDWR, &data, block);
    EXPECT_EQ(value, 0x5C);
    EXPECT_EQ(reg, 0x04);
}

TEST(IoctlWire, MalformedArgumentsAreRefused) {
    std::vector<uint8_t> block;
    EXPECT_FALSE(ioctl_wire_pack(0x40025464, nullptr, block));
    EXPECT_FALSE(ioctl_wire_pack(I2C_RDWR, nullptr, block));
    // Linux takes at most 42 messages in one I2C_RDWR call. The message pointer is null, so the
    // refusal must come without reading the array.
    i2c_rdwr_ioctl_data too_many{nullptr, 43};
    EXPECT_FALSE(ioctl_wire_pack(I2C_RDWR, &too_many, block));
    std::vector<IoctlI2cMsg> parsed;
    // One message for address 0x23 that claims 5 data bytes while only 2 follow; the parser must
    // check each length against the bytes left.
    const std::vector<uint8_t> truncated = {1, 0, 0, 0, 0x23, 0, 0, 0, 5, 0, 1, 2};
    EXPECT_FALSE(ioctl_wire_i2c_messages(truncated, parsed));
}

class SimLocalBackend : public SimBoardTest {};

TEST_F(SimLocalBackend, DevicesOpenAndCloseThroughTheBoard) {
    EXPECT_EQ(plat_open("/dev/no-such-device", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = plat_open("/dev/nvram", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim_local_open_devices(), 1);
    uint8_t arg[2] = {};
    EXPECT_EQ(plat_ioctl(fd, 0x40025464, arg), -1); // the store has no ioctls
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(sim_local_open_devices(), 0);

    NvramModel *store = board_model<NvramModel>(board());
    ASSERT_NE(store, nullptr);
    // Clearing `present` makes the node vanish: the open then fails with ENOENT, just as for a
    // path the board has never had.
    store->present = false;
    EXPECT_EQ(plat_open("/dev/nvram", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimLocalBackend, ResetForgetsDescriptorsOfTheOldBoard) {
    int fd = plat_open("/dev/nvram", O_RDWR);
    ASSERT_GE(fd, 0);
    // The descriptor is deliberately left open across the reset. Its number must then give EBADF
    // instead of reaching the store of the new board.
    ASSERT_EQ(sim_local_reset(root()), 0);
    EXPECT_EQ(sim_local_open_devices(), 0);
    char buf[8] = "14101";
    EXPECT_EQ(plat_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SimLocalBackend, StoreMappingIsReadOnlyAndShared) {
    NvramModel *store = board_model<NvramModel>(board());
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->set("14101", "5"), 0);
    int fd = plat_open("/dev/nvram", O_RDWR);
    ASSERT_GE(fd, 0);
    void *map = plat_mmap(nullptr, NVRAM_IMAGE_BYTES, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    char request[16] = "14101";
    // The buffer works both ways: the key goes in with its terminating NUL (6 bytes), and the
    // first 4 bytes come back overwritten with the value's offset in the mapping, hence the result
    // 4.
    ASSERT_EQ(plat_read(fd, request, 6), 4);
    uint32_t offset = 0;
    std::memcpy(&offset, request, 4);
    const char *value = static_cast<const char *>(map) + offset;
    EXPECT_STREQ(value, "5");
    // The pointer is not looked up again, so a longer value must land at the same offset and be
    // visible through the existing mapping.
    ASSERT_EQ(store->set("14101", "60"), 0);
    EXPECT_STREQ(value, "60");
    // A count that cannot carry the 4-byte answer is refused.
    EXPECT_EQ(plat_read(fd, request, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    plat_munmap(map, NVRAM_IMAGE_BYTES);
    plat_close(fd);
}

TEST_F(SimLocalBackend, SleepsAdvanceVirtualTimeWithoutWaiting) {
    EXPECT_EQ(plat_time(nullptr), static_cast<time_t>(BOARD_START_TIME_US / 1000000));
    plat_usleep(1500000);
    time_t now = 0;
    // plat_time counts whole seconds, so a sleep of 1.5 s moves it by 1. This holds only while the
    // start time's fraction of a second is below one half.
    EXPECT_EQ(plat_time(&now), static_cast<time_t>(BOARD_START_TIME_US / 1000000 + 1));
    EXPECT_EQ(now, plat_time(nullptr));
    EXPECT_EQ(board_now_us(board()), BOARD_START_TIME_US + 1500000);
}

TEST_F(SimLocalBackend, MonotonicClockIsTheBoardClock) {
    const uint64_t start_us = plat_monotonic_us();
    EXPECT_EQ(start_us, BOARD_START_TIME_US);
    plat_usleep(250);
    EXPECT_EQ(plat_monotonic_us(), start_us + 250);
    timeval timeout{0, 800000};
    // With no descriptor sets, select is a plain sleep: it returns 0 for the time-out and moves
    // the clock by the full 800000 us, on top of the 250 us slept before.
    EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &timeout), 0);
    EXPECT_EQ(plat_monotonic_us(), start_us + 250 + 800000);
}

TEST_F(SimLocalBackend, UnitPathsAreMappedIntoTheBoardRoot) {
    char out[256];
    ASSERT_EQ(plat_map_path("/usrdata/userdb.db3", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root() + "/usrdata/userdb.db3");
    // The unit path alone is 19 characters, so 8 bytes are too few whatever the length of the
    // board root.
    char tiny[8];
    EXPECT_EQ(plat_map_path("/usrdata/userdb.db3", tiny, sizeof tiny), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
