// Model of the MP3309A backlight LED driver and of its kernel driver /dev/mp3309a.
//
// Registers (I2C register address = the driver's register number):
//
//   addr  name        power-on  meaning
//   0x00  brightness  0x00      bits 6..2: brightness code, bit-reversed (bit 6 = level bit 0,
//                               bit 2 = level bit 4); bits 7, 1, 0 stored, not decoded here
//   0x01  config      0x40      bit 6: dimming mode, 0 = the brightness register sets the level,
//                               1 = the external PWM input does (this board leaves it low, so
//                               the LEDs stay dark); other bits stored, not decoded here
//
// Any other register is not acknowledged: the driver answers EIO.
//
// The chip lights the LEDs only while its enable input, the board wire "backlight_enable"
// (expander pin P22), is high. The lit level (status "backlight_level", event
// "backlight_level") is therefore: enable high and register dimming mode -> the decoded
// brightness, otherwise 0. The model follows the wire and recomputes the level on each change.
//
// Driver requests: _IOR('M', 2, 4) reads and _IOW('M', 3, 4) writes one register; argument
// block: offset 0 register number, offset 1 value, offsets 2..3 unused.
#pragma once

#include "sim/device_model.h"

#include <array>
#include <cstdint>
#include <string>

struct Mp3309aRegister {
    uint8_t addr;
    const char *name;
    uint8_t reset_value;
};

constexpr std::array<Mp3309aRegister, 2> MP3309A_REGISTERS = {{
    {0x00, "brightness", 0x00},
    {0x01, "config", 0x40},
}};

constexpr unsigned long MP3309A_MODEL_IOCTL_READ = 0x40044D02;
constexpr unsigned long MP3309A_MODEL_IOCTL_WRITE = 0x80044D03;

class Mp3309aModel : public DeviceModel {
  public:
    explicit Mp3309aModel(Board &board);
    ~Mp3309aModel() override;

    const char *path() const override { return "/dev/mp3309a"; }
    SimResult open(int flags) override;
    void close() override;
    SimResult ioctl(unsigned long request, std::vector<uint8_t> &arg) override;
    void status(std::string &json) const override;

    // Makes the next read (write false) or write (write true) of register `addr` fail with
    // `err`, as a chip that stops acknowledging does.
    void fail_access(bool write, uint8_t addr, int err) {
        fault_armed_ = true;
        fault_write_ = write;
        fault_addr_ = addr;
        fault_err_ = err;
    }

    // Every register from MP3309A_REGISTERS; records no event.
    void power_on_reset();
    // Recomputes the lit level from the enable pin and the registers; records a change.
    void refresh_output();

    // The brightness 0..31 as the chip reads register 0.
    int brightness() const;
    // The level the LEDs are lit at (0 = dark).
    int level() const { return level_; }
    uint8_t reg(uint8_t addr) const { return regs_[addr & 1]; }
    int open_count() const { return open_count_; }

  private:
    std::array<uint8_t, 2> regs_{};
    int level_ = 0;
    int open_count_ = 0;
    bool fault_armed_ = false;
    bool fault_write_ = false;
    uint8_t fault_addr_ = 0;
    int fault_err_ = EIO;
};
