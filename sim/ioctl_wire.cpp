// Marshalling of ioctl argument blocks; layout in ioctl_wire.h.
#include "sim/ioctl_wire.h"

#include <asm/ioctl.h>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace {
constexpr uint32_t I2C_RDWR_MAX_MSGS = 42; // I2C_RDWR_IOCTL_MAX_MSGS of the kernel

// Appends the value's bytes in host order; ioctl_wire_i2c_messages() copies them back the same
// way, so both ends must share a byte order.
template <typename T> void put(std::vector<uint8_t> &out, T v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + sizeof v);
}
} // namespace

// For I2C_RDWR the pointers are followed and the messages flattened: a 4-byte count, then 6 header
// bytes and the data of each. One message of 2 bytes makes 4 + 6 + 2 = 12 bytes. After a false
// result `out` may be partly filled.
bool ioctl_wire_pack(unsigned long request, const void *arg, std::vector<uint8_t> &out) {
    out.clear();
    if (request == I2C_RDWR) {
        if (!arg)
            return false;
        const auto *data = static_cast<const i2c_rdwr_ioctl_data *>(arg);
        if (data->nmsgs > I2C_RDWR_MAX_MSGS || (data->nmsgs && !data->msgs))
            return false;
        put<uint32_t>(out, data->nmsgs);
        for (uint32_t i = 0; i < data->nmsgs; ++i) {
            const i2c_msg &m = data->msgs[i];
            put<uint16_t>(out, m.addr);
            put<uint16_t>(out, m.flags);
            put<uint16_t>(out, m.len);
            if (m.len && !m.buf)
                return false;
            // Read messages carry their buffer too, which keeps the layout the same in both
            // directions.
            out.insert(out.end(), m.buf, m.buf + m.len);
        }
        return true;
    }
    size_t size = _IOC_SIZE(request);
    // A request number that encodes no size has no block to carry, so a null `arg` is fine here.
    if (size == 0)
        return true;
    if (!arg)
        return false;
    const auto *p = static_cast<const uint8_t *>(arg);
    out.assign(p, p + size);
    return true;
}

// Walks the flattened block and checks each header and its data against the end before using them.
// The first header is at 4 and its data at 10; with 2 data bytes the next header is at 12.
bool ioctl_wire_i2c_messages(const std::vector<uint8_t> &block, std::vector<IoctlI2cMsg> &msgs) {
    msgs.clear();
    uint32_t count = 0;
    if (block.size() < 4)
        return false;
    std::memcpy(&count, block.data(), 4);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 6 > block.size())
            return false;
        IoctlI2cMsg m{};
        std::memcpy(&m.addr, &block[at], 2);
        std::memcpy(&m.flags, &block[at + 2], 2);
        std::memcpy(&m.len, &block[at + 4], 2);
        m.data_offset = at + 6;
        if (m.data_offset + m.len > block.size())
            return false;
        at = m.data_offset + m.len;
        msgs.push_back(m);
    }
    return true;
}

// Copies results back into the caller's memory. A block that does not fit the request's shape is
// dropped and the memory stays as it was.
void ioctl_wire_unpack(unsigned long request, void *arg, const std::vector<uint8_t> &in) {
    if (!arg)
        return;
    if (request == I2C_RDWR) {
        auto *data = static_cast<i2c_rdwr_ioctl_data *>(arg);
        std::vector<IoctlI2cMsg> msgs;
        if (!ioctl_wire_i2c_messages(in, msgs) || msgs.size() != data->nmsgs)
            return;
        // Just the read messages are copied back, and only at the length the caller gave, so its
        // buffers cannot be overrun.
        for (uint32_t i = 0; i < data->nmsgs; ++i)
            if ((data->msgs[i].flags & I2C_M_RD) && msgs[i].len == data->msgs[i].len)
                std::memcpy(data->msgs[i].buf, &in[msgs[i].data_offset], msgs[i].len);
        return;
    }
    size_t size = _IOC_SIZE(request);
    if (size && in.size() == size)
        std::memcpy(arg, in.data(), size);
}
