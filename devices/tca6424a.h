// The TCA6424A I/O expander: the unit's discrete outputs, /dev/tca6424a.
//
// Owns the expander record (Tca6424a: the descriptor), one per process, handed to every user of
// the expander (door relay, reader power switch and reset line, backlight enable, indicators,
// door contact). The register
// primitives open it whenever it is not open and close it after a failed request, so a device
// that failed once (or whose open failed) is opened again at its next use. The readers' power
// switch and the reader chip's reset line are driven through it by reader_power.h; the table of
// devices on the plain I2C adapters is i2c_table.h.
//
// Pin map (Pxy = port x, bit y; register = output port register):
//
//   pin  register, bit   signal                           level meaning
//   P01  4, 0x02         relay channel 0: the door relay  1 = on, door open
//   P02  4, 0x04         relay channel 1                  1 = on
//   P06  4, 0x40         reader power select              0 = 13.56 MHz, 1 = 125 kHz powered
//   P07  4, 0x80         13.56 MHz reader chip reset      pulsed low at reader start-up
//   P12  5, 0x04         read back only
//   P17  5, 0x80         indicator 3 (config 13 bit 7)    0 = lit
//   P20  6, 0x01         indicator 2 (config 14 bit 0)    0 = lit
//   P21  6, 0x02         indicator 1 (config 14 bit 1)    0 = lit
//   P22  6, 0x04         backlight enable                 1 = enabled
//
// Every pin change is a read-modify-write of its whole 8-bit register (tca6424a_update_bits), so
// the other bits keep their values. Messages go to standard output.
#pragma once

#include <cstdint>

// Register numbers (the TCA6424A command byte) that the system uses.
constexpr uint8_t TCA6424A_REG_INPUT0 = 0;   // input port 0: pin levels P00-P07 (read-only;
                                             // ports 1, 2 at 1, 2), each XOR its polarity bit
constexpr uint8_t TCA6424A_REG_CONFIG0 = 12; // configuration port 0 (ports 1, 2 at 13, 14)
constexpr uint8_t TCA6424A_REG_OUTPUT0 = 4;  // output port 0: latched output levels P00-P07
constexpr uint8_t TCA6424A_REG_OUTPUT1 = 5;  // output port 1: P10-P17
constexpr uint8_t TCA6424A_REG_OUTPUT2 = 6;  // output port 2: P20-P27
constexpr uint8_t TCA6424A_REG_CONFIG1 = 13; // configuration port 1: 0 = output, 1 = input
constexpr uint8_t TCA6424A_REG_CONFIG2 = 14; // configuration port 2: 0 = output, 1 = input

// Output port 0 bits.
constexpr uint8_t TCA6424A_P01_DOOR_RELAY = 0x02;  // 1 = door relay on
constexpr uint8_t TCA6424A_P02_RELAY2 = 0x04;      // 1 = second relay on
constexpr uint8_t TCA6424A_P06_POWER_125K = 0x40;  // 1 = 125 kHz reader powered, 0 = 13.56 MHz
constexpr uint8_t TCA6424A_P07_PN512_RESET = 0x80; // 0 = reader chip held in reset
// Output port 2 bit.
constexpr uint8_t TCA6424A_P22_BACKLIGHT_EN = 0x04; // 1 = backlight driver enabled

// Driver request codes: _IOR('T', 0x64, 2 bytes) and _IOW('T', 0x65, 2 bytes), as the driver
// defines them.
constexpr unsigned long TCA6424A_IOCTL_READ = 0x40025464;
constexpr unsigned long TCA6424A_IOCTL_WRITE = 0x80025465;

// Argument block of both requests.
//
//   offset  size  meaning
//   0       1     register number (command byte)
//   1       1     value: written by the caller (write), filled by the driver (read)
struct Tca6424aRegArg {
    uint8_t reg;
    uint8_t value;
};
static_assert(sizeof(Tca6424aRegArg) == 2);

// Result value of the register primitives and tca6424a_open on failure.
constexpr int TCA6424A_FAIL = 11;

constexpr const char *TCA6424A_PATH = "/dev/tca6424a";

// The expander record: the descriptor of /dev/tca6424a, shared by every user of the expander in
// the process (door relay, reader power switch and reset line, backlight enable, indicators,
// door contact). 0 or negative means not open.
struct Tca6424a {
    int fd = -1;
};

// The process's expander, handed to the door, the backlight, the door contact and the readers;
// the operations without a record argument act on it. A test makes it fresh with
// `tca6424a_expander = Tca6424a{}` (after closing it).
extern Tca6424a tca6424a_expander;

// Opens `path` read-write into the record's descriptor (stored even when the open fails).
// Result 0 when the descriptor is greater than 0; otherwise prints "open %s error \n" and
// returns 11.
int tca6424a_open(Tca6424a *dev, const char *path);
int tca6424a_open(const char *path);

// tca6424a_open(path) when the record's descriptor is 0 or negative; else 0 at once.
int tca6424a_ensure_open(Tca6424a *dev, const char *path);
int tca6424a_ensure_open(const char *path);

// Closes the record's descriptor when it is greater than 0 and sets it to -1, returning the
// result of close; otherwise returns the descriptor's value unchanged.
int tca6424a_close(Tca6424a *dev);
int tca6424a_close();

// Reads register `reg` into *out, opening the device first when it is not open. Result 0; 11
// when `out` is null, the device cannot be opened or the driver fails (*out then not to be
// used; a failed request closes the descriptor).
[[nodiscard]] int tca6424a_read_reg(Tca6424a *dev, uint8_t reg, uint8_t *out);
[[nodiscard]] int tca6424a_read_reg(uint8_t reg, uint8_t *out);

// Writes `value` to register `reg`, opening the device first when it is not open. Result 0; 11
// when the device cannot be opened or the driver fails (a failed request closes the
// descriptor).
[[nodiscard]] int tca6424a_write_reg(Tca6424a *dev, uint8_t reg, uint8_t value);
[[nodiscard]] int tca6424a_write_reg(uint8_t reg, uint8_t value);

// Register read and write with the system's 0/-1 results and messages naming the register
// (and value). `out` is an output.
[[nodiscard]] int i2c_read(Tca6424a *dev, uint8_t reg, uint8_t *out);
[[nodiscard]] int i2c_read(uint8_t reg, uint8_t *out);
[[nodiscard]] int i2c_write(Tca6424a *dev, uint8_t reg, uint8_t value);
[[nodiscard]] int i2c_write(uint8_t reg, uint8_t value);

// Result values of the read-modify-writes below besides 0.
constexpr int TCA6424A_RMW_READ_FAILED = 1;  // the read failed: nothing was written
constexpr int TCA6424A_RMW_WRITE_FAILED = 2; // the write failed: the register may be as before

// The one read-modify-write of an expander register: reads register `reg` and gives the bits
// that `mask` selects the values of those bits in `value`, keeping the others. The register is
// written only when a selected bit changes: a register that already holds the wanted bits is
// read and left alone. Opens the device first when it is not open; a failed request prints the
// primitive's message and closes the descriptor (see tca6424a_read_reg, tca6424a_write_reg).
// `written` (may be null) is an output: the register value written (or tried), or, when nothing
// needed writing, the value read; untouched when the read fails. Result 0, TCA6424A_RMW_READ_FAILED
// or TCA6424A_RMW_WRITE_FAILED.
[[nodiscard]] int tca6424a_update_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value,
                                       uint8_t *written = nullptr);

// tca6424a_update_bits that writes the register even when no selected bit changes, for the
// callers that assert a state on every call (the backlight enable and the indicators).
[[nodiscard]] int tca6424a_write_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value,
                                      uint8_t *written = nullptr);

// tca6424a_update_bits with the messages of i2c_read and i2c_write: "i2c_read %x error \n" after
// a failed read, "i2c_write %x to %x error \n" (value, register) after a failed write. Same
// results and output.
[[nodiscard]] int i2c_update_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value,
                                  uint8_t *written = nullptr);
