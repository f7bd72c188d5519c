// Register access to a chip on a plain Linux I2C adapter (/dev/i2c-N) with the combined-transfer
// request I2C_RDWR.
//
// Works on entries of the built-in device table (i2c_dev_table, i2c_table.h): an entry supplies
// the adapter descriptor, the 7-bit slave address and the adapter path for messages. Nothing
// here opens an adapter: the user opens the entry's path read-write and stores the descriptor in
// the entry first. The two transfer errors go to standard error, the other messages to standard
// output.
#pragma once

#include "devices/i2c_table.h"

#include <cstdint>

// Reads register `reg` of the entry's device into *out (an output): one combined transfer of a
// 1-byte write (the register number) and a 1-byte read. Result 0; -1 for a null `out` or entry
// or an entry that is not open; the negative ioctl result when the transfer fails.
int i2c_dev_read_reg(uint8_t reg, uint8_t *out, I2cDevice *dev);

// Writes `value` to register `reg` of the entry's device: one 2-byte write message. Result 0,
// or -1.
int i2c_dev_write_reg(uint8_t reg, uint8_t value, I2cDevice *dev);

// Closes the entry's descriptor and sets it to -1. Result 0.
int i2c_dev_close(I2cDevice *dev);
