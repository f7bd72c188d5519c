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

// Typed handles on the models of the one board the base fixture owns. The models share that
// board's wires and event list, so a register written on the expander can change what another
// model, such as the backlight, reports.
class ModelTest : public SimBoardTest {
  protected:
    Tca6424aModel &expander() { return model<Tca6424aModel>(); }
    Mp3309aModel &backlight() { return model<Mp3309aModel>(); }
    Rfid125kModel &reader125k() { return model<Rfid125kModel>(); }
};

TEST_F(ModelTest, ExpanderPowersOnAsTheChipThenTheDriverProbes) {
    Tca6424aModel &chip = expander();
    // The fixture's board arrives with the driver's set-up already applied, as the tests below
    // rely on; the reset takes the chip back to bare power-on state before its registers are
    // compared.
    chip.power_on_reset();
    for (const Tca6424aRegister &r : TCA6424A_REGISTERS) {
        SCOPED_TRACE(r.name);
        // The input ports have no fixed reset value, since they show the levels at the pins; they
        // are checked by number after the loop.
        if (r.writable) {
            EXPECT_EQ(chip.reg(r.addr), r.reset_value);
        }
    }
    // Every pin an input: the inputs read the pull levels of the signals wired there.
    EXPECT_EQ(chip.reg(0x00), 0x80); // reader reset pulled up
    EXPECT_EQ(chip.reg(0x01), 0x80); // indicator 3 pulled up (dark)
    EXPECT_EQ(chip.reg(0x02), 0x03); // indicators 1 and 2 pulled up
    chip.driver_probe();
    // In the direction registers a 0 bit makes an output. 0x39 is 0011 1001, so bits 1, 2, 6 and 7
    // of port 0 drive, and of those 0xB9 (1011 1001) sets only bit 7, the reader reset, high.
    EXPECT_EQ(chip.reg(0x04), 0xB9); // relays off, 13.56 MHz powered, reset high
    EXPECT_EQ(chip.reg(0x0C), 0x39);
    EXPECT_EQ(chip.reg(0x06), 0xFB); // backlight enable low
    EXPECT_EQ(chip.reg(0x0E), 0xFB);
    EXPECT_EQ(chip.reg(0x0D), 0xFF); // indicators left as inputs
    // The indicator signals are inverted against their pins: the pulled-up pins read 1 above, and
    // the lit signals read 0.
    for (const char *name : {"door_relay", "relay2", "reader_power_125k", "backlight_enable",
                             "indicator1_lit", "indicator2_lit", "indicator3_lit"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(chip.signal(name), 0);
    }
    EXPECT_EQ(chip.signal("reader_reset"), 1);
    // Neither the reset nor the probe may record an event; tests that compare the event list
    // exactly count on starting from an empty one.
    EXPECT_TRUE(board().events.empty());
}

TEST_F(ModelTest, ExpanderOutputsDriveTheBoardWires) {
    Tca6424aModel &chip = expander();
    std::vector<int> heard;
    // Following a wire does not report its present level: the wire is at 0 here, yet the list at
    // the end is {1, 0} with no leading 0.
    board_wire_follow(board(), "reader_power_125k", this,
                      [&](int level) { heard.push_back(level); });
    ASSERT_EQ(board_wire_level(board(), "reader_power_125k"), 0);
    ASSERT_EQ(board_wire_level(board(), "reader_reset"), 1);

    // Only bit 6 is added to the latch read back, so the other outputs of port 0 keep their levels
    // and the callback hears a single rise to 1.
    ASSERT_TRUE(chip.reg_write(0x04, static_cast<uint8_t>(chip.reg(0x04) | 0x40)));
    ASSERT_TRUE(chip.reg_write(0x04, chip.reg(0x04))); // same level: no news
    // The latch still holds 1, but as an input the pin no longer drives the wire, which falls to
    // its pull level. That is the 0 the callback hears.
    ASSERT_TRUE(chip.reg_write(0x0C, static_cast<uint8_t>(chip.reg(0x0C) | 0x40))); // input: pull 0
    EXPECT_EQ(heard, (std::vector<int>{1, 0}));
    EXPECT_EQ(board_wire_level(board(), "reader_power_125k"), 0);
    EXPECT_EQ(board_wire_level(board(), "no_such_wire"), -1);
}

TEST_F(ModelTest, ExpanderInputsFollowPinsAndPolarity) {
    Tca6424aModel &chip = expander();
    // P12 is bit 2 of port 1, hence input register 0x01 and mask 0x04 in the reads that follow.
    const int p12 = tca6424a_pin(1, 2);
    uint8_t v = 0;
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0);
    chip.set_external_level(p12, 1);
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0x04);
    // 0x09 is the polarity register of port 1. The pin stays at 1 and the read gives 1 XOR 1 = 0.
    ASSERT_TRUE(chip.reg_write(0x09, 0x04)); // invert P12
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0);
    ASSERT_TRUE(chip.reg_write(0x01, 0xFF)); // input ports ignore writes
    ASSERT_TRUE(chip.reg_read(0x01, v));
    EXPECT_EQ(v & 0x04, 0);
    // Each bank holds three registers and starts at a multiple of four, so 0x03 is the gap after
    // the inputs 0x00 to 0x02, and 0x10 lies past the last bank.
    EXPECT_FALSE(chip.reg_write(0x03, 0)); // no such register
    EXPECT_FALSE(chip.reg_read(0x10, v));
}

TEST_F(ModelTest, ExpanderOutputLatchDrivesThePinOnlyAsOutput) {
    Tca6424aModel &chip = expander();
    ASSERT_TRUE(chip.reg_write(0x0C, 0xFF)); // every port-0 pin an input again
    // A latch of 0x02 sets bit 1, the door relay, and clears bit 7, the reader reset. Neither
    // counts until the direction register makes the pins outputs, when the relay goes to 1 and the
    // reset to 0.
    ASSERT_TRUE(chip.reg_write(0x04, 0x02));
    EXPECT_EQ(chip.signal("door_relay"), 0);
    ASSERT_TRUE(chip.reg_write(0x0C, 0x39));
    EXPECT_EQ(chip.signal("door_relay"), 1);
    EXPECT_EQ(chip.signal("reader_reset"), 0);
}

TEST_F(ModelTest, ExpanderBusAutoIncrementStaysInItsBank) {
    Tca6424aModel &chip = expander();
    // Bit 7 of the command byte turns on auto-increment. The three bytes go to 0x05, 0x06 and then
    // 0x04: the address wraps inside the output bank and does not run on to 0x07.
    const uint8_t write[] = {0x80 | 0x05, 0x11, 0x22, 0x33};
    ASSERT_TRUE(chip.bus_write(write, sizeof write));
    EXPECT_EQ(chip.reg(0x05), 0x11);
    EXPECT_EQ(chip.reg(0x06), 0x22);
    EXPECT_EQ(chip.reg(0x04), 0x33);
    const uint8_t plain[] = {0x0A, 0x01, 0x02};
    ASSERT_TRUE(chip.bus_write(plain, sizeof plain)); // no auto-increment: same register
    EXPECT_EQ(chip.reg(0x0A), 0x02);
    // Without the flag the second byte overwrote the first in 0x0A; a wrap would have put it in
    // 0x08.
    EXPECT_EQ(chip.reg(0x08), 0x00);
    // A write of the command byte alone just sets the register pointer for the read after it. The
    // flag holds for that read too, which returns 0x06, 0x04, 0x05 in this order.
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
    // Events carry the board's simulated time, counted from its start: 250 for the first change,
    // then 250 + 750 = 1000 for the second.
    board_advance_us(board(), 250);
    ASSERT_TRUE(chip.reg_write(0x04, 0xBB)); // door relay on
    ASSERT_TRUE(chip.reg_write(0x04, 0xBB)); // no change, no event
    board_advance_us(board(), 750);
    ASSERT_TRUE(chip.reg_write(0x04, 0xB9));
    using Changes = std::vector<std::pair<uint64_t, long>>;
    EXPECT_EQ(changes("door_relay"), (Changes{{250, 1}, {1000, 0}}));
    // The relay's two changes are the whole list, so the repeated write left no event under
    // another signal name either.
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
    // The request is {register, value, 0, 0}. The level bits are stored in reverse, so value bit 6
    // alone gives brightness 1 and not 64.
    std::vector<uint8_t> arg = {0, 0x83 | 0x40, 0, 0}; // bit 6 = level bit 0
    ASSERT_EQ(chip.ioctl(MP3309A_MODEL_IOCTL_WRITE, arg).result, 0);
    EXPECT_EQ(chip.brightness(), 1);
    EXPECT_EQ(chip.level(), 0); // enable low
    // Raises bit 2 of port 2, the backlight enable, which the probe left low. The backlight model
    // sees it through the board and not through a call of its own.
    ASSERT_TRUE(expander().reg_write(0x06, 0xFF));
    EXPECT_EQ(chip.level(), 0); // still in PWM dimming mode
    // Clearing register 1 leaves PWM dimming mode. With the enable high as well, the stored
    // brightness of 1 at last becomes the level.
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
    // The rows run in order on one board, so a refused value must leave the null set by "none".
    // 0x80000001 needs the full unsigned 32 bits, and 0x100000000 is one past them.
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
        // The return value tells whether the command word is known at all; a known command with a
        // bad argument still returns true and reports through failed and the reply text.
        EXPECT_EQ(board_control(board(), row.words, reply, failed), row.known);
        EXPECT_EQ(failed, row.failed);
        EXPECT_EQ(reply.empty(), !row.failed);
        std::string json;
        reader125k().status(json);
        EXPECT_NE(json.find(row.card), std::string::npos) << json;
    }
}
// The door contact as the driver reads it: the input port register of its pin carries the level
// its wiring gives the door's position (XOR the pin's polarity bit), an output pin reads its own
// latch instead, and a chip reset leaves the door where it is.
TEST_F(ModelTest, DoorContactDrivesItsInputPin) {
    struct Row {
        int pin;
        uint8_t open_level;
    };
    // The rows cover one pin of each port and both wirings: with an open level of 0, a closed door
    // reads 1.
    for (const Row &row : {Row{tca6424a_pin(1, 0), 1}, Row{tca6424a_pin(1, 0), 0},
                           Row{tca6424a_pin(0, 3), 1}, Row{tca6424a_pin(2, 7), 0}}) {
        SCOPED_TRACE(row.pin);
        // A board of its own for each row, so that wiring, door position and recorded events do
        // not carry over from the row before.
        Board board{};
        ASSERT_EQ(board_init(board, root(), false), 0);
        Tca6424aModel &chip = *board_model<Tca6424aModel>(board);
        // Pins are numbered through the ports: pin 23 is port 23 / 8 = 2 and bit 23 % 8 = 7, mask
        // 0x80.
        const auto port = static_cast<uint8_t>(row.pin / 8);
        const auto mask = static_cast<uint8_t>(1u << (row.pin % 8));
        const auto level = [&] {
            std::vector<uint8_t> arg = {port, 0};
            EXPECT_EQ(chip.ioctl(TCA6424A_MODEL_IOCTL_READ, arg).result, 0);
            return (arg[1] & mask) ? 1 : 0;
        };
        ASSERT_TRUE(chip.door_contact_wire(row.pin, row.open_level));
        EXPECT_EQ(level(), row.open_level ^ 1) << "a closed door";
        EXPECT_TRUE(chip.door_contact_set(true));
        EXPECT_FALSE(chip.door_contact_set(true)) << "no change, no event";
        EXPECT_EQ(level(), row.open_level);
        ASSERT_TRUE(chip.reg_write(static_cast<uint8_t>(0x08 + port), mask)); // inverted
        EXPECT_EQ(level(), row.open_level ^ 1);
        // The polarity goes back to normal first, otherwise the latch level read below would come
        // back inverted.
        ASSERT_TRUE(chip.reg_write(static_cast<uint8_t>(0x08 + port), 0));
        // As an output the pin carries (and reads back) its latch, whatever the door does.
        ASSERT_TRUE(chip.reg_write(static_cast<uint8_t>(0x04 + port), 0));
        // Clearing the mask bit makes the pin an output at the latch's 0. The rows with an open
        // level of 1 carry the proof, because there the open door would read 1.
        ASSERT_TRUE(chip.reg_write(static_cast<uint8_t>(0x0C + port),
                                   static_cast<uint8_t>(chip.reg(0x0C + port) & ~mask)));
        EXPECT_EQ(level(), 0);
        chip.power_on_reset(); // every pin an input again; the door stays open
        EXPECT_EQ(level(), row.open_level);
        EXPECT_TRUE(chip.door_contact_open());
        EXPECT_TRUE(chip.door_contact_set(false));
        EXPECT_EQ(level(), row.open_level ^ 1);
        // One opening and one closing are recorded; the repeated open, the polarity changes, the
        // spell as an output and the reset add nothing.
        std::vector<long> recorded;
        for (const SimEvent &e : board.events)
            if (e.signal == "door_contact")
                recorded.push_back(e.value);
        EXPECT_EQ(recorded, (std::vector<long>{1, 0}));
    }
}

TEST_F(ModelTest, DoorContactTakesOnlyASparePinAndFailsItsReadOnRequest) {
    Tca6424aModel &chip = expander();
    // The pins from 1 to 18 in this list already carry signals of the board; 24 is one past the
    // last of 3 x 8 pins, and -1 is below the first.
    for (int used : {1, 2, 6, 7, 10, 15, 16, 17, 18, 24, -1})
        EXPECT_FALSE(chip.door_contact_wire(used, 1)) << used;
    EXPECT_FALSE(chip.door_contact_wire(tca6424a_pin(1, 1), 2));
    // The refused wirings, including the one with a level that is neither 0 nor 1, leave the
    // default pin in place.
    EXPECT_EQ(chip.door_contact_pin(), TCA6424A_CONTACT_PIN_DEFAULT);

    struct Row {
        std::vector<std::string> words;
        bool failed;
        const char *status;
    };
    // The rows build on each other: once P13 is wired, a pin in use (P01) or a bad level must
    // leave the contact on P13, and a bad word must leave the door closed.
    const Row rows[] = {
        {{"door", "open"}, false, "\"door_contact\":1,\"door_contact_pin\":\"P10\""},
        {{"door", "close"}, false, "\"door_contact\":0"},
        {{"door", "wire", "P13", "0"},
         false,
         "\"door_contact_pin\":\"P13\",\"door_contact_open_level\":0"},
        {{"door", "wire", "P01"}, true, "\"door_contact_pin\":\"P13\""},
        {{"door", "wire", "P13", "5"}, true, "\"door_contact_pin\":\"P13\""},
        {{"door", "ajar"}, true, "\"door_contact\":0"},
        {{"door"}, true, "\"door_contact\":0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.words.back());
        std::string reply;
        bool failed = false;
        EXPECT_TRUE(board_control(board(), row.words, reply, failed));
        EXPECT_EQ(failed, row.failed);
        EXPECT_EQ(reply.empty(), !row.failed);
        std::string json;
        chip.status(json);
        EXPECT_NE(json.find(row.status), std::string::npos) << json;
    }

    // A read fault of one register: its reads fail, every other request passes.
    chip.fail_next_reads(0x01, 2, EIO);
    std::vector<uint8_t> input1 = {0x01, 0};
    std::vector<uint8_t> output0 = {0x04, 0};
    EXPECT_EQ(chip.ioctl(TCA6424A_MODEL_IOCTL_READ, input1).err, EIO);
    EXPECT_EQ(chip.ioctl(TCA6424A_MODEL_IOCTL_READ, output0).result, 0);
    // The read of 0x04 in between did not use up one of the two faults, so this second read of
    // 0x01 still fails and the third one passes.
    EXPECT_EQ(chip.ioctl(TCA6424A_MODEL_IOCTL_READ, input1).err, EIO);
    EXPECT_EQ(chip.ioctl(TCA6424A_MODEL_IOCTL_READ, input1).result, 0);
}
} // namespace
