// Reader chip bus access; see reader_bus.h.
#include "reader/bus/reader_bus.h"

#include "platform/platform.h"

// Starts with identifier 0 and descriptor -1. ReaderBus_Exchange refuses it until ReaderBus_Init
// has run, whereas the pn512_* operations never look at the identifier and need only the
// descriptor.
ReaderBus_Context pn512_bus{};

namespace {
// Any ioctl result other than 0, positive ones included, becomes 0x0B.
uint8_t pn512_request(const ReaderBus_Context *bus, unsigned long request, Pn512Request &block) {
    return plat_ioctl(bus->iDeviceFd, request, &block) == 0 ? 0 : PN512_BUS_FAIL;
}

uint8_t bus_read_reg(const ReaderBus_Context *bus, uint8_t address, uint8_t *value) {
    // The value byte starts at 0, so a failed request that leaves the block alone yields 0.
    Pn512Request block{address, 0, 0, 0};
    uint8_t result = pn512_request(bus, PN512_IOCTL_READ_REG, block);
    *value = block.bValue;
    return result;
}

uint8_t bus_write_reg(const ReaderBus_Context *bus, uint8_t address, uint8_t value) {
    Pn512Request block{address, value, 0, 0};
    return pn512_request(bus, PN512_IOCTL_WRITE_REG, block);
}
} // namespace

uint8_t pn512_read_reg(uint8_t address, uint8_t *value) {
    return bus_read_reg(&pn512_bus, address, value);
}

uint8_t pn512_write_reg(uint8_t address, uint8_t value) {
    return bus_write_reg(&pn512_bus, address, value);
}

uint8_t pn512_ioctl3(uint8_t address, uint8_t value1, uint8_t value2) {
    Pn512Request block{address, 0, value1, value2};
    return pn512_request(&pn512_bus, PN512_IOCTL_3, block);
}

ReaderStatus ReaderBus_Init(ReaderBus_Context *ctx, uint16_t size) {
    // Compared before the first write, so a caller with another record layout gets its memory back
    // unchanged.
    if (size != sizeof(ReaderBus_Context))
        return COMP_BUS | ERR_WRONG_CONTEXT;
    ctx->wIdentifier = READERBUS_ID;
    return SUCCESS;
}

ReaderStatus ReaderBus_Exchange(ReaderBus_Context *ctx, uint16_t /*option*/, const uint8_t *tx,
                                uint16_t /*tx_len*/, uint16_t rx_size, uint8_t *rx,
                                uint16_t *rx_len) {
    // The high byte must be the component and the low byte 0x08, which together make READERBUS_ID,
    // 0x0108.
    if ((ctx->wIdentifier >> 8) != (COMP_BUS >> 8) || (ctx->wIdentifier & 0xFF) != 0x08)
        return COMP_BUS | ERR_WRONG_CONTEXT;
    uint8_t result;
    // rx_size only picks the direction: 5 still reads a single register into rx[0]. A write needs
    // two bytes in tx.
    if (rx_size == 0) {
        result = bus_write_reg(ctx, tx[0], tx[1]);
        *rx_len = 0;
    } else {
        result = bus_read_reg(ctx, tx[0], &rx[0]);
        *rx_len = 1;
    }
    // Adds the component to a bare driver error, 0x0B becoming 0x010B.
    return reader_status_add_component(result, COMP_BUS);
}
