// The device models on their own: power-on values, register behaviour the system does not
// exercise, and the control commands of boardctl. No driver takes part: the tests work the
// models' registers, buses and ioctls directly.
#include "sim/board.h"
#include "sim/models/mp3309a_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the expander, backlight and 125 kHz reader models by calling them directly and comparing
// registers, named signals and status text. The accessors fetch the models from the fixture's
// simulated board, whose clock, wires and event log they share. Models affect one another through
// it: an expander output bit raises the backlight's enable line, and output changes reach wire
// followers and the log. Expected values build on the expander's state after its driver probe, so
// a step that changes a latch or direction register affects the checks after it.
class ModelTest : public SimBoardTest {
  protected:
    Tca6424aModel &expander() { return model<Tca6424aModel>(); }
    Mp3309aModel &backlight() { return model<Mp3309aModel>(); }
    Rfid125kModel &reader125k() { return model<Rfid125kModel>(); }
};

TEST_F(ModelTest, ExpanderPowersOnAsTheChipThenTheDriverProbes) {
    Tca6424aModel &chip = expander();
    chip.power_on_reset();
    for (const Tca6424aRegister &r : TCA6424A_REGISTERS) {
        SCOPED_TRACE(r.name);
        // Input registers are left out because they follow the pins instead of a stored reset
        // value; they are checked one by one below.
        if (r.writable) {
            EXPECT_EQ(chip.reg(r.addr), r.reset_value);
        }
    }
    // Every pin an input: the inputs read the pull levels of the signals wired there.
    EXPECT_EQ(chip.reg(0x00), 0x80); // reader reset pulled up
    EXPECT_EQ(chip.reg(0x01), 0x80); // indicator 3 pulled up (dark)
    EXPECT_EQ(chip.reg(0x02), 0x03); // indicators 1 and 2 pulled up
    chip.driver_probe();
    EXPECT_EQ(chip.reg(0x04), 0xB9); // relays off, 13.56 MHz powered, reset high
    // A 0 in a direction register makes the pin an output: 0x39 has bits 7, 6, 2 and 1 clear, so
    // the latch value 0xB9 drives the reset line high and the other three pins low.
    EXPECT_EQ(chip.reg(0x0C), 0x39);
    EXPECT_EQ(chip.reg(0x06), 0xFB); // backlight enable low
    EXPECT_EQ(chip.reg(0x0E), 0xFB);
    EXPECT_EQ(chip.reg(0x0D), 0xFF); // indicators left as inputs
    // The indicator pins read 1 above, yet their signals are 0 here, because an indicator lights
    // at a low level.
    for (const char *name : {"door_relay", "relay2", "reader_power_125k", "backlight_enable",
                             "indicator1_lit", "indicator2_lit", "indicator3_lit"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(chip.signal(name), 0);
    }
    EXPECT_EQ(chip.signal("reader_reset"), 1);
    EXPECT_TRUE(board().events.empty());
}

TEST_F(ModelTest, ExpanderOutputsDriveTheBoardWires) {
    Tca6424aModel &chip = expander();
    std::vector<int> heard;
    // A follower hears changes and not the present level, which is why the expected list starts
    // with 1 and lacks the initial 0.
    board_wire_follow(board(), "reader_power_125k", this,
                      [&](int level) { heard.push_back(level); });
    ASSERT_EQ(board_wire_level(board(), "reader_power_125k"), 0);
    ASSERT_EQ(board_wire_level(board(), "reader_reset"), 1);

    ASSERT_TRUE(chip.reg_write(0x04, static_cast<uint8_t>(chip.reg(0x04) | 0x40)));
    ASSERT_TRUE(chip.reg_write(0x04, chip.reg(0x04))); // same level: no news
    ASSERT_TRUE(chip.reg_write(0x0C, static_cast<uint8_t>(chip.reg(0x0C) | 0x40))); // input: pull 0
    EXPECT_EQ(heard, (std::vector<int>{1, 0}));
    EXPECT_EQ(board_wire_level(board(), "reader_power_125k"), 0);
    EXPECT_EQ(board_wire_level(board(), "no_such_wire"), -1);
}

TEST_F(ModelTest, ExpanderInputsFollowPinsAndPolarity) {
    Tca6424aModel &chip = expander();
    const int p12 = tca6424a_pin(1, 2);
    uint8_t v = 0;
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0);
    chip.set_external_level(p12, 1);
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0x04);
    // An input register shows the pin level XOR its polarity bit, so level 1 with the bit set
    // reads 0.
    ASSERT_TRUE(chip.reg_write(0x09, 0x04)); // invert P12
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0);
    ASSERT_TRUE(chip.reg_write(0x01, 0xFF)); // input ports ignore writes
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0);
    EXPECT_FALSE(chip.reg_write(0x03, 0)); // no such register
    EXPECT_FALSE(chip.reg_read(0x10, v));
}

TEST_F(ModelTest, ExpanderOutputLatchDrivesThePinOnlyAsOutput) {
    Tca6424aModel &chip = expander();
    ASSERT_TRUE(chip.reg_write(0x0C, 0xFF)); // every port-0 pin an input again
    // The latch keeps 0x02 while the pins are inputs. Once the direction changes, bit 1 switches
    // the relay on and bit 7, which is 0, pulls the reset line low.
    ASSERT_TRUE(chip.reg_write(0x04, 0x02));
    EXPECT_EQ(chip.signal("door_relay"), 0);
    ASSERT_TRUE(chip.reg_write(0x0C, 0x39));
    EXPECT_EQ(chip.signal("door_relay"), 1);
    EXPECT_EQ(chip.signal("reader_reset"), 0);
}

TEST_F(ModelTest, ExpanderBusAutoIncrementStaysInItsBank) {
    Tca6424aModel &chip = expander();
    // Bit 7 of the command byte turns on auto-increment. From 0x05 the three bytes go to 0x05,
    // 0x06 and, wrapping inside the output bank, 0x04.
    const uint8_t write[] = {0x80 | 0x05, 0x11, 0x22, 0x33};
    ASSERT_TRUE(chip.bus_write(write, sizeof write));
    EXPECT_EQ(chip.reg(0x05), 0x11);
    EXPECT_EQ(chip.reg(0x06), 0x22);
    EXPECT_EQ(chip.reg(0x04), 0x33);
    const uint8_t plain[] = {0x0A, 0x01, 0x02};
    ASSERT_TRUE(chip.bus_write(plain, sizeof plain)); // no auto-increment: same register
    EXPECT_EQ(chip.reg(0x0A), 0x02);
    EXPECT_EQ(chip.reg(0x08), 0x00);
    // A command byte without data just moves the register pointer; the read then visits 0x06, 0x04
    // and 0x05.
    const uint8_t point[] = {0x80 | 0x06};
    ASSERT_TRUE(chip.bus_write(point, 1));
    uint8_t read[3] = {};
    ASSERT_TRUE(chip.bus_read(read, 3));
    EXPECT_EQ(read[0], 0x22);
    EXPECT_EQ(read[1], 0x33);
    EXPECT_EQ(read[2], 0x11);
    const uint8_t bad[] = {0x07, 0x00};
    EXPECT_FALSE(chip.bus_write(bad, sizeof bad));
}

TEST_F(ModelTest, ExpanderRecordsEachChangeOnceWithItsTime) {
    Tca6424aModel &chip = expander();
    board_advance_us(board(), 250);
    ASSERT_TRUE(chip.reg_write(0x04, 0xBB)); // door relay on
    ASSERT_TRUE(chip.reg_write(0x04, 0xBB)); // no change, no event
    board_advance_us(board(), 750);
    ASSERT_TRUE(chip.reg_write(0x04, 0xB9));
    using Changes = std::vector<std::pair<uint64_t, long>>;
    // The second time is the sum of both advances: 250 + 750 = 1000 us.
    EXPECT_EQ(changes("door_relay"), (Changes{{250, 1}, {1000, 0}}));
    EXPECT_EQ(board().events.size(), 2u);
    std::string json;
    chip.status(json);
    EXPECT_NE(json.find("\"door_relay\":0"), std::string::npos);
    EXPECT_NE(json.find("\"reader_reset\":1"), std::string::npos);
}

TEST_F(ModelTest, BacklightPowersOnDarkAndDecodesReversedBits) {
    Mp3309aModel &chip = backlight();
    for (const Mp3309aRegister &r : MP3309A_REGISTERS) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(chip.reg(r.addr), r.reset_value);
    }
    EXPECT_EQ(chip.level(), 0);
    // Byte 0 of the block is the register address, byte 1 the value. brightness() decodes the
    // register, while level() stays 0 until the enable line is high and PWM dimming is off.
    std::vector<uint8_t> arg = {0, 0x83 | 0x40, 0, 0}; // bit 6 = level bit 0
    ASSERT_EQ(chip.ioctl(MP3309A_MODEL_IOCTL_WRITE, arg).result, 0);
    EXPECT_EQ(chip.brightness(), 1);
    EXPECT_EQ(chip.level(), 0); // enable low
    // The enable line is bit 2 of this port, so going from 0xFB to 0xFF raises it.
    ASSERT_TRUE(expander().reg_write(0x06, 0xFF));
    EXPECT_EQ(chip.level(), 0); // still in PWM dimming mode
    arg = {1, 0x00, 0, 0};
    ASSERT_EQ(chip.ioctl(MP3309A_MODEL_IOCTL_WRITE, arg).result, 0);
    EXPECT_EQ(chip.level(), 1);
    arg = {2, 0, 0, 0};
    EXPECT_EQ(chip.ioctl(MP3309A_MODEL_IOCTL_READ, arg).err, EIO);
}

TEST_F(ModelTest, Reader125kControlCommand) {
    struct Row {
        std::vector<std::string> words;
        bool known;
        bool failed;
        const char *card; // status member after
    };
    // The rows share one board and run in order: "none" removes the card, so each refused value
    // after it must leave null. 0x100000000 is one past the 32-bit range.
    const Row rows[] = {
        {{"card125k", "11211469"}, true, false, "\"card125k\":11211469"},
        {{"card125k", "0x80000001"}, true, false, "\"card125k\":2147483649"},
        {{"card125k", "none"}, true, false, "\"card125k\":null"},
        {{"card125k", "0x100000000"}, true, true, "\"card125k\":null"},
        {{"card125k", "-1"}, true, true, "\"card125k\":null"},
        {{"card125k", "12ab"}, true, true, "\"card125k\":null"},
        {{"card125k"}, true, true, "\"card125k\":null"},
        {{"card"}, false, false, "\"card125k\":null"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.words.back());
        std::string reply;
        bool failed = false;
        EXPECT_EQ(board_control(board(), row.words, reply, failed), row.known);
        EXPECT_EQ(failed, row.failed);
        EXPECT_EQ(reply.empty(), !row.failed);
        std::string json;
        reader125k().status(json);
        EXPECT_NE(json.find(row.card), std::string::npos) << json;
    }
}
} // namespace
