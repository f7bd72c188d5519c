// The I2C device table. See i2c_table.h.
#include "devices/i2c_table.h"

#include <cstdio>
#include <cstring>

I2cDevice i2c_dev_table[I2C_DEV_TABLE_ENTRIES] = {
    {0, -1, 0, "/dev/i2c-0", ""},
    {0, -1, 0, "/dev/i2c-1", ""},
    {1, -1, 0x23, "/dev/i2c-2", "TCA6424A"},
};

I2cDevice *i2c_dev_find(const char *name) {
    if (!name) {
        std::puts("input name is NULL ");
        return nullptr;
    }
    for (I2cDevice &dev : i2c_dev_table)
        if (std::strcmp(dev.name, name) == 0)
            return &dev;
    return nullptr;
}
