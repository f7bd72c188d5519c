// The built-in table of devices on the unit's plain I2C adapters (/dev/i2c-0 to /dev/i2c-2), which
// i2c_dev.h's register access works on. The table owns each entry's descriptor; its users open
// an entry's adapter and store the descriptor before its first transfer. Messages go to standard
// output.
#pragma once

#include <cstdint>

// One device on a plain I2C adapter.
struct I2cDevice {
    int32_t flag;     // 1 for an entry that names a device; read by no operation
    int fd;           // the adapter's descriptor, -1 while closed
    int32_t address;  // 7-bit slave address
    const char *path; // adapter device
    const char *name; // device name, empty for an adapter without a named device
};

constexpr int I2C_DEV_TABLE_ENTRIES = 3;

// The built-in device table: /dev/i2c-0, /dev/i2c-1 (no named device) and the expander chip
// "TCA6424A" at 0x23 on /dev/i2c-2. Every descriptor starts at -1; a user opens the entry's
// path and stores the descriptor before its first transfer.
extern I2cDevice i2c_dev_table[I2C_DEV_TABLE_ENTRIES];

// The first table entry whose name equals `name`, or null (also for a null name, printing
// "input name is NULL ").
I2cDevice *i2c_dev_find(const char *name);
