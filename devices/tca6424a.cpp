// The TCA6424A I/O expander. See tca6424a.h.
#include "devices/tca6424a.h"

#include "platform/platform.h"

#include <cstdio>
#include <fcntl.h>

Tca6424a tca6424a_expander{};

namespace {
// Whether the expander can take a request: a descriptor that is not open (never opened, its
// open failed, or it was closed after a failed request or a failed power switch) is opened
// again here, so one failure of the device never leaves the relay and the backlight dead until
// the daemon restarts.
bool expander_ready(Tca6424a *dev) {
    return dev->fd > 0 || tca6424a_open(dev, TCA6424A_PATH) == 0;
}

// The read-modify-write behind tca6424a_update_bits (`force` false) and tca6424a_write_bits.
int update_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value, bool force,
                uint8_t *written) {
    uint8_t old_value = 0;
    if (tca6424a_read_reg(dev, reg, &old_value) != 0)
        return TCA6424A_RMW_READ_FAILED;
    const uint8_t new_value = static_cast<uint8_t>((old_value & ~mask) | (value & mask));
    if (written)
        *written = new_value;
    if (new_value == old_value && !force)
        return 0;
    return tca6424a_write_reg(dev, reg, new_value) == 0 ? 0 : TCA6424A_RMW_WRITE_FAILED;
}

} // namespace

int tca6424a_open(Tca6424a *dev, const char *path) {
    dev->fd = plat_open(path, O_RDWR);
    if (dev->fd > 0)
        return 0;
    std::printf("open %s error \n", path);
    return TCA6424A_FAIL;
}

int tca6424a_open(const char *path) {
    return tca6424a_open(&tca6424a_expander, path);
}

int tca6424a_ensure_open(Tca6424a *dev, const char *path) {
    if (dev->fd <= 0)
        return tca6424a_open(dev, path);
    return 0;
}

int tca6424a_ensure_open(const char *path) {
    return tca6424a_ensure_open(&tca6424a_expander, path);
}

int tca6424a_close(Tca6424a *dev) {
    if (dev->fd > 0) {
        int result = plat_close(dev->fd);
        dev->fd = -1;
        return result;
    }
    return dev->fd;
}

int tca6424a_close() {
    return tca6424a_close(&tca6424a_expander);
}

int tca6424a_read_reg(Tca6424a *dev, uint8_t reg, uint8_t *out) {
    if (!out || !expander_ready(dev)) {
        std::puts("input param NULL or device not open ");
        return TCA6424A_FAIL;
    }
    Tca6424aRegArg arg{reg, 0};
    if (plat_ioctl(dev->fd, TCA6424A_IOCTL_READ, &arg) != 0) {
        std::puts("tca6424a_read_reg failure ");
        (void)tca6424a_close(dev); // opened afresh at the next use
        return TCA6424A_FAIL;
    }
    *out = arg.value;
    return 0;
}

int tca6424a_read_reg(uint8_t reg, uint8_t *out) {
    return tca6424a_read_reg(&tca6424a_expander, reg, out);
}

int tca6424a_write_reg(Tca6424a *dev, uint8_t reg, uint8_t value) {
    if (!expander_ready(dev)) {
        std::puts("device not open ");
        return TCA6424A_FAIL;
    }
    Tca6424aRegArg arg{reg, value};
    if (plat_ioctl(dev->fd, TCA6424A_IOCTL_WRITE, &arg) != 0) {
        std::puts("tca6424a_write_reg failure ");
        (void)tca6424a_close(dev); // opened afresh at the next use
        return TCA6424A_FAIL;
    }
    return 0;
}

int tca6424a_write_reg(uint8_t reg, uint8_t value) {
    return tca6424a_write_reg(&tca6424a_expander, reg, value);
}

int i2c_read(Tca6424a *dev, uint8_t reg, uint8_t *out) {
    if (!out) {
        std::puts("input reg_val NULL ");
        return -1;
    }
    if (tca6424a_read_reg(dev, reg, out) != 0) {
        std::printf("i2c_read %x error \n", reg);
        return -1;
    }
    return 0;
}

int i2c_read(uint8_t reg, uint8_t *out) {
    return i2c_read(&tca6424a_expander, reg, out);
}

int i2c_write(Tca6424a *dev, uint8_t reg, uint8_t value) {
    if (tca6424a_write_reg(dev, reg, value) != 0) {
        std::printf("i2c_write %x to %x error \n", value, reg);
        return -1;
    }
    return 0;
}

int i2c_write(uint8_t reg, uint8_t value) {
    return i2c_write(&tca6424a_expander, reg, value);
}

int tca6424a_update_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value,
                         uint8_t *written) {
    return update_bits(dev, reg, mask, value, false, written);
}

int tca6424a_write_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value, uint8_t *written) {
    return update_bits(dev, reg, mask, value, true, written);
}

int i2c_update_bits(Tca6424a *dev, uint8_t reg, uint8_t mask, uint8_t value, uint8_t *written) {
    uint8_t new_value = 0;
    const int result = update_bits(dev, reg, mask, value, false, &new_value);
    if (result == TCA6424A_RMW_READ_FAILED)
        std::printf("i2c_read %x error \n", reg);
    if (result == TCA6424A_RMW_WRITE_FAILED)
        std::printf("i2c_write %x to %x error \n", new_value, reg);
    if (written && result != TCA6424A_RMW_READ_FAILED)
        *written = new_value;
    return result;
}
