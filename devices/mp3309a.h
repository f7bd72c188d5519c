// The backlight: the MP3309A LED driver, /dev/mp3309a, and the indicator outputs.
//
// Owns the backlight descriptor (opened for each brightness change and closed again), the
// backlight time-out (lit at level 5 on a card read, dark again 3 seconds later) and the last
// indicator pattern, all in one record (Mp3309a). The backlight enable input is expander pin P22
// and the indicators are expander pins P21, P20, P17 (active low), on the expander record the
// backlight is handed (tca6424a.h). Messages go to standard output.
//
// MP3309A registers used:
//   register 0  bits 6..2  brightness, bit-reversed: bit 2 carries the level's bit 4 and bit 6
//                          its bit 0; bits 7, 1, 0 keep their values
//   register 1  bit 6      dimming mode: cleared before every brightness change so that the
//                          brightness register sets the level; other bits keep their values
#pragma once

#include "devices/tca6424a.h"

#include <cstdint>

// Register requests: _IOR('M', 2, 4 bytes) and _IOW('M', 3, 4 bytes), as the driver defines
// them.
constexpr unsigned long MP3309A_IOCTL_READ = 0x40044D02;
constexpr unsigned long MP3309A_IOCTL_WRITE = 0x80044D03;

// Argument block of both requests.
//
//   offset  size  meaning
//   0       1     register number
//   1       1     value: written by the caller (write), filled by the driver (read)
//   2       2     unused
struct Mp3309aRegArg {
    uint8_t reg;
    uint8_t value;
    uint8_t unused[2];
};
static_assert(sizeof(Mp3309aRegArg) == 4);

constexpr const char *MP3309A_PATH = "/dev/mp3309a";

constexpr uint8_t MP3309A_REG_BRIGHTNESS = 0;
constexpr uint8_t MP3309A_REG_CONFIG = 1;
constexpr uint8_t MP3309A_BRIGHTNESS_MASK = 0x7C; // bits 6..2 of register 0
constexpr uint8_t MP3309A_DIMMING_MODE = 0x40;    // register 1 bit 6: 0 = brightness register
constexpr int MP3309A_LEVEL_MAX = 31;

// Level set by backlight_on, and seconds after which backlight_timeout_check darkens it (the
// check darkens on the first pass at which the seconds counter has advanced by more than 2).
constexpr int BACKLIGHT_CARD_LEVEL = 5;
constexpr uint32_t BACKLIGHT_LIT_MAX_S = 2;

// The backlight's state.
struct Mp3309a {
    int fd = -1;         // /dev/mp3309a, open only during a level change
    int on_flag = 1;     // 1 while the time-out runs; starts lit so the start-up check darkens it
    uint32_t on_s = 0;   // second backlight_on last ran (0 at start)
    int led_pattern = 0; // the last pattern of exgpio_led_pattern_set
    Tca6424a *expander = &tca6424a_expander; // the expander the enable and indicator pins are on
};

// The process's backlight, on which the operations below act. A test makes it fresh with
// `mp3309a_backlight = Mp3309a{}` (after mp3309a_close).
extern Mp3309a mp3309a_backlight;

// Opens /dev/mp3309a unless open. Result 0 when open (now or already), -1 ("open %s error \n").
int mp3309a_open();

// Closes the backlight descriptor when it is 0 or greater and sets it to -1.
void mp3309a_close();

// Register read into *out (an output) and register write. Result 0, or -1.
[[nodiscard]] int mp3309a_read_reg(uint8_t reg, uint8_t *out);
[[nodiscard]] int mp3309a_write_reg(uint8_t reg, uint8_t value);

// `level` (0..31) with its five low bits in reverse order.
uint8_t bit_reverse5(uint8_t level);

// Sets the backlight level 0..31. Level 0 only clears the enable pin; levels 1..31 set the
// enable pin and program the brightness (the device is opened and closed around it). Result 0,
// or -1 (level above 31: nothing changed; a failure after the enable pin was set leaves the pin
// set and the chip's brightness as it was).
int mp3309a_set_level(uint32_t level);

// Lights the backlight at level 5 and starts its time-out at the current second.
void backlight_on();

// Darkens the backlight once more than 2 seconds have passed since backlight_on (or since
// process start: the module starts lit at second 0, so the first check darkens it). Result:
// the current time when nothing was due, else the result of mp3309a_set_level(0). A clock
// stepped back behind the lit second counts as due. A switch-off that failed leaves the
// backlight counted as lit, so the next check tries again.
long backlight_timeout_check();

// Drives indicator `channel` (1..3): `on` 1 lights it (pin low), any other value darkens it;
// the pin is made an output first. Result 0, or -1.
int exgpio_led_set(int channel, int on);

// Drives channel 1 from bit 0, channel 2 from bit 1, channel 3 from bit 2 of `pattern` (1 =
// lit) and keeps the pattern. Result: the sum of the three exgpio_led_set results.
int exgpio_led_pattern_set(int pattern);
