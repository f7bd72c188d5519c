// Model of the TCA6424A 24-bit I2C I/O expander and of its kernel driver /dev/tca6424a.
//
// One chip, reached two ways: through the driver's register requests (TCA6424A_IOCTL_READ /
// _WRITE, 2-byte block: register, value) and as I2C slave 0x23 on /dev/i2c-2 (the adapter model
// calls tca6424a_bus_write / tca6424a_bus_read, the chip's own bus framing).
//
// Register map (command byte bits 6..0; bit 7 = auto-increment):
//
//   addr  register                 power-on  access
//   0x00  input port 0             pins      read-only: pin levels XOR polarity inversion
//   0x01  input port 1             pins      read-only
//   0x02  input port 2             pins      read-only
//   0x04  output port 0            0xFF      read/write: latched output levels
//   0x05  output port 1            0xFF      read/write
//   0x06  output port 2            0xFF      read/write
//   0x08  polarity inversion 0     0x00      read/write: 1 = input port bit inverted
//   0x09  polarity inversion 1     0x00      read/write
//   0x0A  polarity inversion 2     0x00      read/write
//   0x0C  configuration 0          0xFF      read/write: 1 = pin is an input, 0 = output
//   0x0D  configuration 1          0xFF      read/write
//   0x0E  configuration 2          0xFF      read/write
//
// Any other address is refused: the chip does not acknowledge it, the driver answers EIO.
// Writes to an input port are acknowledged and change nothing. With auto-increment the address
// advances within its bank of three (0x06 -> 0x04); without it every data byte goes to the same
// register.
//
// Pin levels: a pin configured as output carries its output latch; an input pin carries what
// the board drives on it (the pull resistor of the signal wired there, or a level a test sets).
// The unit's driver, when it probes the chip at boot, sets the latches of the relays, the reader
// power select, the reader reset and the backlight enable to their idle levels and then makes
// those pins outputs; the indicator pins stay inputs until the system configures them.
//
// Observable signals (status members and event names, value = signal level as named):
//   door_relay (P01), relay2 (P02), reader_power_125k (P06), reader_reset (P07),
//   backlight_enable (P22), indicator1_lit (P21), indicator2_lit (P20), indicator3_lit (P17)
//
// The door contact: a reed contact on the door, wired by the installer to a spare input pin (P10
// on a fresh board) and read through the input port registers. Its wiring says which level the
// pin carries while the door is open (1 on a fresh board: the contact, closed to ground while the
// door is shut, lets the pull-up raise the pin when the door opens, so a cut wire reads open).
// The door's position is the board's own state: a chip reset does not move it. Status members
// door_contact (1 open, 0 closed), door_contact_pin ("P10") and door_contact_open_level; event
// door_contact on every change of the door's position.
#pragma once

#include "sim/device_model.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One register of the chip.
struct Tca6424aRegister {
    uint8_t addr;
    const char *name;
    uint8_t reset_value; // power-on value (input ports: computed from the pins)
    bool writable;
};

constexpr std::array<Tca6424aRegister, 12> TCA6424A_REGISTERS = {{
    {0x00, "input0", 0x00, false},
    {0x01, "input1", 0x00, false},
    {0x02, "input2", 0x00, false},
    {0x04, "output0", 0xFF, true},
    {0x05, "output1", 0xFF, true},
    {0x06, "output2", 0xFF, true},
    {0x08, "polarity0", 0x00, true},
    {0x09, "polarity1", 0x00, true},
    {0x0A, "polarity2", 0x00, true},
    {0x0C, "config0", 0xFF, true},
    {0x0D, "config1", 0xFF, true},
    {0x0E, "config2", 0xFF, true},
}};

constexpr uint8_t TCA6424A_AUTO_INCREMENT = 0x80;

// The driver's requests: _IOR('T', 0x64, 2) reads and _IOW('T', 0x65, 2) writes one register;
// argument block: offset 0 register number, offset 1 value.
constexpr unsigned long TCA6424A_MODEL_IOCTL_READ = 0x40025464;
constexpr unsigned long TCA6424A_MODEL_IOCTL_WRITE = 0x80025465;
constexpr uint8_t TCA6424A_I2C_ADDRESS = 0x23;

// A pin number: port * 8 + bit.
constexpr int tca6424a_pin(int port, int bit) {
    return port * 8 + bit;
}

// One board signal wired to a pin.
struct Tca6424aSignal {
    int pin;
    const char *name;     // status member and event name
    uint8_t pull_level;   // level of the pin while nothing drives it
    bool active_low;      // the signal's value is 1 while the pin is low
    bool output_at_probe; // made an output by the driver at boot, latch at pull_level
};

constexpr std::array<Tca6424aSignal, 8> TCA6424A_SIGNALS = {{
    {tca6424a_pin(0, 1), "door_relay", 0, false, true},
    {tca6424a_pin(0, 2), "relay2", 0, false, true},
    {tca6424a_pin(0, 6), "reader_power_125k", 0, false, true},
    {tca6424a_pin(0, 7), "reader_reset", 1, false, true},
    {tca6424a_pin(2, 2), "backlight_enable", 0, false, true},
    {tca6424a_pin(2, 1), "indicator1_lit", 1, true, false},
    {tca6424a_pin(2, 0), "indicator2_lit", 1, true, false},
    {tca6424a_pin(1, 7), "indicator3_lit", 1, true, false},
}};

// The door contact's wiring on a fresh board.
constexpr int TCA6424A_CONTACT_PIN_DEFAULT = tca6424a_pin(1, 0);
constexpr uint8_t TCA6424A_CONTACT_OPEN_LEVEL_DEFAULT = 1;

// Whether `pin` (0..23) is free for the door contact: a pin of the chip that no signal of
// TCA6424A_SIGNALS and not the read-back pin P12 uses.
bool tca6424a_pin_spare(int pin);

// One driver request as the model received it.
struct Tca6424aDriverAccess {
    bool write;
    uint8_t reg;
    uint8_t value; // written, or answered
};

class Tca6424aModel : public DeviceModel {
  public:
    explicit Tca6424aModel(Board &board);

    const char *path() const override { return "/dev/tca6424a"; }
    SimResult ioctl(unsigned long request, std::vector<uint8_t> &arg) override;
    void status(std::string &json) const override;

    // Chip power-on: every register from TCA6424A_REGISTERS, every undriven pin at its pull
    // level, bus state cleared. Records no events.
    void power_on_reset();
    // What the unit's driver does when it probes the chip (see above).
    void driver_probe();

    // Register access as the chip's register handlers see it. `addr` without the
    // auto-increment bit. Result false for an address the chip does not have.
    bool reg_read(uint8_t addr, uint8_t &value);
    bool reg_write(uint8_t addr, uint8_t value);

    // I2C framing of slave 0x23: a write message (command byte, then data bytes) and a read
    // message (bytes from the current command pointer). Result false when the chip does not
    // acknowledge (unknown register); a write of no bytes is acknowledged and changes nothing.
    bool bus_write(const uint8_t *bytes, size_t len);
    bool bus_read(uint8_t *bytes, size_t len);

    // Level of pin `pin` (0..23) as the outside world sees it.
    uint8_t pin_level(int pin) const;
    // Value of the named signal (see TCA6424A_SIGNALS), or -1 for an unknown name.
    int signal(const std::string &name) const;
    // Drives the level of input pin `pin` from outside (e.g. the read-back pin P12).
    void set_external_level(int pin, uint8_t level);

    // The door contact (see above): opens (true) or closes the door; the pin follows at once
    // (a change is recorded as event door_contact). Result: whether the position changed.
    bool door_contact_set(bool open);
    bool door_contact_open() const { return contact_open_; }
    // Wires the contact to `pin` with `open_level`. Result false (nothing changed) for a pin that
    // is not spare (tca6424a_pin_spare) or a level other than 0 and 1.
    bool door_contact_wire(int pin, uint8_t open_level);
    int door_contact_pin() const { return contact_pin_; }

    // boardctl: "door open", "door close", "door wire Pxy [OPEN_LEVEL]".
    bool control(const std::vector<std::string> &words, std::string &reply, bool &failed) override;

    // Raw register contents, for tests.
    uint8_t reg(uint8_t addr) const { return regs_[addr & 0x0F]; }
    // Makes the next `count` driver write requests fail with `err` (reads still pass), as a
    // chip that stops acknowledging data bytes does.
    void fail_next_writes(int count, int err) {
        write_fault_count_ = count;
        write_fault_errno_ = err;
    }

    // Makes the next `count` driver reads of register `reg` fail with `err` (every other request
    // passes), as a chip whose input port read is lost on the bus does. Count 0 ends the fault.
    void fail_next_reads(uint8_t reg, int count, int err) {
        read_fault_reg_ = reg;
        read_fault_count_ = count;
        read_fault_errno_ = err;
    }

    // Every driver request served since power-on (refused and faulted ones excluded), for tests.
    const std::vector<Tca6424aDriverAccess> &driver_log() const { return driver_log_; }
    // Requests the chip refused (unknown register) since power-on.
    int refused_count() const { return refused_count_; }

  private:
    void compute_inputs();
    void recompute_outputs();
    // Drives the contact's pin from the door's position (external_ only).
    void contact_drive();

    std::array<uint8_t, 16> regs_{};
    std::array<uint8_t, 3> external_{}; // levels the board drives on input pins
    std::array<int, TCA6424A_SIGNALS.size()> signal_values_{};
    uint8_t command_ = 0; // I2C command pointer, with its auto-increment bit
    int refused_count_ = 0;
    std::vector<Tca6424aDriverAccess> driver_log_;
    int write_fault_count_ = 0;
    int write_fault_errno_ = EIO;
    uint8_t read_fault_reg_ = 0;
    int read_fault_count_ = 0;
    int read_fault_errno_ = EIO;
    int contact_pin_ = TCA6424A_CONTACT_PIN_DEFAULT;
    uint8_t contact_open_level_ = TCA6424A_CONTACT_OPEN_LEVEL_DEFAULT;
    bool contact_open_ = false;
};
