// The backlight and indicators. See mp3309a.h.
#include "devices/mp3309a.h"

#include "devices/tca6424a.h"
#include "platform/platform.h"

#include <cstdio>
#include <fcntl.h>

Mp3309a mp3309a_backlight{};

namespace {

// One indicator channel: configuration and output register and the pin's bit in both.
struct LedPin {
    uint8_t config_reg;
    uint8_t output_reg;
    uint8_t bit;
};
constexpr LedPin LED_PINS[3] = {
    {TCA6424A_REG_CONFIG2, TCA6424A_REG_OUTPUT2, 0x02}, // channel 1: P21
    {TCA6424A_REG_CONFIG2, TCA6424A_REG_OUTPUT2, 0x01}, // channel 2: P20
    {TCA6424A_REG_CONFIG1, TCA6424A_REG_OUTPUT1, 0x80}, // channel 3: P17
};

// Sets the `mask` bits of expander register `reg` to those of `value`, writing the register even
// when they are set already (the enable and the indicators are asserted on every call). Result 0,
// or -1 after "tca6424a_read_reg error " or "mp3309a_write_reg error ".
int expander_write_bits(uint8_t reg, uint8_t mask, uint8_t value) {
    const int result = tca6424a_write_bits(mp3309a_backlight.expander, reg, mask, value);
    if (result == TCA6424A_RMW_READ_FAILED)
        std::puts("tca6424a_read_reg error ");
    if (result == TCA6424A_RMW_WRITE_FAILED)
        std::puts("mp3309a_write_reg error ");
    return result == 0 ? 0 : -1;
}

uint32_t now_s() {
    return static_cast<uint32_t>(plat_time(nullptr));
}

// Programs the chip for a level of 1..31 on an open descriptor. Result 0, or -1 (message
// printed; the caller closes the descriptor).
int mp3309a_program(uint32_t level) {
    uint8_t value = 0;
    if (mp3309a_read_reg(MP3309A_REG_CONFIG, &value) != 0) {
        std::puts("mp3309a_read_reg error ");
        return -1;
    }
    if (mp3309a_write_reg(MP3309A_REG_CONFIG,
                          static_cast<uint8_t>(value & ~MP3309A_DIMMING_MODE)) != 0) {
        std::puts("mp3309a_write_reg error ");
        return -1;
    }
    if (mp3309a_read_reg(MP3309A_REG_BRIGHTNESS, &value) != 0) {
        std::puts("mp3309a_read_reg error ");
        return -1;
    }
    value = static_cast<uint8_t>((value & 0x83) | (bit_reverse5(static_cast<uint8_t>(level)) << 2));
    if (mp3309a_write_reg(MP3309A_REG_BRIGHTNESS, value) != 0) {
        std::puts("mp3309a_write_reg error ");
        return -1;
    }
    return 0;
}
} // namespace

int mp3309a_open() {
    Mp3309a &b = mp3309a_backlight;
    if (b.fd > 0)
        return 0;
    b.fd = plat_open(MP3309A_PATH, O_RDWR);
    if (b.fd > 0)
        return 0;
    std::printf("open %s error \n", MP3309A_PATH);
    return -1;
}

void mp3309a_close() {
    Mp3309a &b = mp3309a_backlight;
    if (b.fd >= 0)
        plat_close(b.fd);
    b.fd = -1;
}

int mp3309a_read_reg(uint8_t reg, uint8_t *out) {
    if (!out)
        return -1;
    Mp3309aRegArg arg{reg, 0, {0, 0}};
    if (plat_ioctl(mp3309a_backlight.fd, MP3309A_IOCTL_READ, &arg) != 0)
        return -1;
    *out = arg.value;
    return 0;
}

int mp3309a_write_reg(uint8_t reg, uint8_t value) {
    Mp3309aRegArg arg{reg, value, {0, 0}};
    return plat_ioctl(mp3309a_backlight.fd, MP3309A_IOCTL_WRITE, &arg) != 0 ? -1 : 0;
}

uint8_t bit_reverse5(uint8_t level) {
    uint8_t result = 0;
    for (int i = 0; i < 5; ++i)
        if (level & (1u << i))
            result = static_cast<uint8_t>(result | (1u << (4 - i)));
    return result;
}

int mp3309a_set_level(uint32_t level) {
    if (level > static_cast<uint32_t>(MP3309A_LEVEL_MAX)) {
        std::printf("input level error %d \n", static_cast<int>(level));
        return -1;
    }
    if (expander_write_bits(TCA6424A_REG_OUTPUT2, TCA6424A_P22_BACKLIGHT_EN,
                            level == 0 ? 0 : TCA6424A_P22_BACKLIGHT_EN) != 0)
        return -1;
    if (level == 0)
        return 0;
    if (mp3309a_backlight.fd <= 0 && mp3309a_open() != 0)
        return -1;
    int result = mp3309a_program(level);
    mp3309a_close();
    return result;
}

void backlight_on() {
    (void)mp3309a_set_level(BACKLIGHT_CARD_LEVEL);
    mp3309a_backlight.on_s = now_s();
    mp3309a_backlight.on_flag = 1;
}

long backlight_timeout_check() {
    Mp3309a &b = mp3309a_backlight;
    uint32_t now = now_s();
    if (b.on_flag != 1 || now - b.on_s <= BACKLIGHT_LIT_MAX_S)
        return static_cast<long>(now);
    // A switch-off that failed leaves the backlight lit: the next pass tries again.
    int result = mp3309a_set_level(0);
    if (result == 0) {
        b.on_s = now;
        b.on_flag = 0;
    }
    return result;
}

int exgpio_led_set(int channel, int on) {
    if (channel < 1 || channel > 3)
        return -1;
    const LedPin &pin = LED_PINS[channel - 1];
    // The pin is made an output (configuration bit 0), then driven: low lights the indicator.
    if (expander_write_bits(pin.config_reg, pin.bit, 0) != 0)
        return -1;
    return expander_write_bits(pin.output_reg, pin.bit, on == 1 ? 0 : pin.bit);
}

int exgpio_led_pattern_set(int pattern) {
    int sum = 0;
    sum += exgpio_led_set(1, (pattern & 1) ? 1 : 0);
    sum += exgpio_led_set(2, (pattern & 2) ? 1 : 0);
    sum += exgpio_led_set(3, (pattern & 4) ? 1 : 0);
    mp3309a_backlight.led_pattern = pattern;
    return sum;
}
