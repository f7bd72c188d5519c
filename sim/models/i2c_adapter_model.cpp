// Model of the plain I2C adapters. Behaviour: i2c_adapter_model.h.
#include "sim/models/i2c_adapter_model.h"

#include "sim/board.h"
#include "sim/ioctl_wire.h"
#include "sim/models/tca6424a_model.h"

// Plays the messages of one flattened transfer against the expander in order. Each message works
// in place on its slice of `arg`, so bytes the chip supplies land directly in the caller's block.
SimResult I2cAdapterModel::ioctl(unsigned long request, std::vector<uint8_t> &arg) {
    SimResult fault;
    if (take_fault(fault))
        return fault;
    if (request != I2C_MODEL_RDWR)
        return sim_fail(ENOTTY);
    std::vector<IoctlI2cMsg> msgs;
    if (!ioctl_wire_i2c_messages(arg, msgs))
        return sim_fail(EINVAL);
    Tca6424aModel *expander = bus_ == 2 ? board_model<Tca6424aModel>(board_) : nullptr;
    for (const IoctlI2cMsg &m : msgs) {
        uint8_t *data = arg.data() + m.data_offset;
        if (!expander || m.addr != TCA6424A_I2C_ADDRESS)
            return sim_fail(ENXIO);
        bool acked = (m.flags & I2C_MODEL_M_RD) ? expander->bus_read(data, m.len)
                                                : expander->bus_write(data, m.len);
        if (!acked)
            return sim_fail(ENXIO);
        // Logged after the access, so for a read the copy holds the bytes the chip supplied, not
        // the buffer's earlier contents.
        log_.push_back(I2cWireMessage{m.addr, m.flags, std::vector<uint8_t>(data, data + m.len)});
    }
    // The kernel answers the number of messages transferred.
    return sim_ok(static_cast<long>(msgs.size()));
}
