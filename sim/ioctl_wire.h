// Marshalling of ioctl argument blocks between the system's memory and a device model.
//
// Most request codes of the unit's drivers encode the size of their argument block (Linux
// _IOC_SIZE); that many bytes are copied in and copied back. I2C_RDWR carries pointers and is
// flattened:
//
//   offset  size  meaning (little-endian host order)
//   0       4     message count n
//   then n times:
//     +0    2     7-bit slave address
//     +2    2     flags (I2C_M_RD = 1: the driver fills the bytes)
//     +4    2     length in bytes
//     +6    len   the message's bytes
//
// Both simulated backends use this one flattening, so a model sees the same bytes whichever
// backend carries the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Flattens the argument of `request` at `arg` into `out`. Result false when the argument
// cannot be read (null pointer, message count beyond 42 as the kernel allows).
bool ioctl_wire_pack(unsigned long request, const void *arg, std::vector<uint8_t> &out);

// Copies what the driver left in `in` back to the caller's memory at `arg`.
void ioctl_wire_unpack(unsigned long request, void *arg, const std::vector<uint8_t> &in);

// Reads message `index` of a flattened I2C_RDWR block: result false when the block is shorter
// than its header says. `data_offset` receives the offset of the message's bytes in `block`.
struct IoctlI2cMsg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    size_t data_offset;
};
bool ioctl_wire_i2c_messages(const std::vector<uint8_t> &block, std::vector<IoctlI2cMsg> &msgs);
