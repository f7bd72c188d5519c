// Register access over a plain I2C adapter. See i2c_dev.h.
#include "devices/i2c_dev.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

// Each transfer builds its messages on the stack and hands them to the kernel in a single I2C_RDWR
// request. The functions share only the descriptor in the caller's entry: closing sets it to -1,
// which makes later reads and writes fail until a new one is stored.
int i2c_dev_read_reg(uint8_t reg, uint8_t *out, I2cDevice *dev) {
    if (!out || !dev) {
        std::puts("input i2c/reg_value is NULL ");
        return -1;
    }
    // Zero counts as not open too, so a zero-filled entry is refused.
    if (dev->fd <= 0) {
        std::printf("i2c %s not init \n", dev->path);
        return -1;
    }
    uint8_t reg_byte = reg;
    // Received locally first, so *out keeps its old value when the transfer fails.
    uint8_t value = 0;
    // Both messages go in one request, so no other transfer on the adapter can come between
    // selecting the register and reading it.
    i2c_msg msgs[2] = {
        {static_cast<__u16>(dev->address), 0, 1, &reg_byte},
        {static_cast<__u16>(dev->address), I2C_M_RD, 1, &value},
    };
    i2c_rdwr_ioctl_data data{msgs, 2};
    int result = plat_ioctl(dev->fd, I2C_RDWR, &data);
    if (result < 0) {
        std::fprintf(stderr, "Error: Read error:%d\n", result);
        return result;
    }
    *out = value;
    return 0;
}

int i2c_dev_write_reg(uint8_t reg, uint8_t value, I2cDevice *dev) {
    if (!dev) {
        std::puts("input i2c is NULL ");
        return -1;
    }
    if (dev->fd <= 0) {
        std::printf("i2c %s not init \n", dev->path);
        return -1;
    }
    // Register number first, then its value: reg 0x04 with value 0xFF sends 04 FF.
    uint8_t bytes[2] = {reg, value};
    i2c_msg msg{static_cast<__u16>(dev->address), 0, 2, bytes};
    i2c_rdwr_ioctl_data data{&msg, 1};
    if (plat_ioctl(dev->fd, I2C_RDWR, &data) >= 0)
        return 0;
    std::fprintf(stderr, "Error: Transaction failed: %s\n", std::strerror(errno));
    return -1;
}

int i2c_dev_close(I2cDevice *dev) {
    if (dev) {
        plat_close(dev->fd);
        dev->fd = -1;
    }
    return 0;
}
