// Reader chip bus access: the lowest layer of the contactless reader stack.
//
// Carries single register reads and writes of the RC523/PN512 to its kernel driver, /dev/pn512,
// one ioctl per register access, on the reader device descriptor held in the bus context. The
// layer owns no state beyond that descriptor (handed over by the program that opened the device,
// never checked here before use; the daemon's reader start-up opens it and its shut-down closes
// it, reader/reader.h); it offers no burst or FIFO transfer of its own.
#pragma once

#include "reader/reader_status.h"

#include <cstddef>
#include <cstdint>

// Driver request block, 4 bytes, passed by address as the ioctl argument:
//
//   byte  read request            write request    third request
//   0     register (0x00-0x3F)    register         register
//   1     value (filled by driver) value to write  not used (0)
//   2     not used                not used         first value byte
//   3     not used                not used         second value byte
struct Pn512Request {
    uint8_t bAddress;
    uint8_t bValue;
    uint8_t bValue1;
    uint8_t bValue2;
};
static_assert(sizeof(Pn512Request) == 4, "the driver takes a 4-byte block");
static_assert(offsetof(Pn512Request, bValue) == 1 && offsetof(Pn512Request, bValue2) == 3,
              "driver request block layout");

// Driver request codes (magic 'P', 4-byte argument). The direction bits of the first two are the
// reverse of their use; the driver matches the whole number, so these exact values are sent.
constexpr unsigned long PN512_IOCTL_READ_REG = 0x40045002;  // _IOW('P', 2, 4 bytes)
constexpr unsigned long PN512_IOCTL_WRITE_REG = 0x80045003; // _IOR('P', 3, 4 bytes)
constexpr unsigned long PN512_IOCTL_3 = 0x40045004;         // _IOW('P', 4, 4 bytes)

// Device-level result of the pn512_* operations: 0, or this bare interface error.
constexpr uint8_t PN512_BUS_FAIL = 0x0B;

constexpr uint16_t READERBUS_ID = 0x0108; // COMP_BUS, implementation 8

struct ReaderBus_Context {
    uint16_t wIdentifier;
    // The reader device descriptor (/dev/pn512) the context's requests go to, handed over by the
    // program that opened the device before the first exchange; -1 while none was.
    int iDeviceFd = -1;
};

// The process's reader bus: the context the device-level operations below act on. The daemon's
// reader start-up (reader.h) hands it the device it opened and its shut-down takes it back; a
// program or test that opens the device itself sets iDeviceFd. A test makes it fresh with
// `pn512_bus = ReaderBus_Context{}`.
extern ReaderBus_Context pn512_bus;

// Reads register `address` of pn512_bus's device into *value (byte 1 of the block, copied also
// when the request failed). Result 0, or 0x0B when the ioctl did not return 0.
uint8_t pn512_read_reg(uint8_t address, uint8_t *value);

// Writes `value` to register `address` of pn512_bus's device. Result 0 or 0x0B.
uint8_t pn512_write_reg(uint8_t address, uint8_t value);

// Third driver request on pn512_bus's device: register address plus two value bytes; its effect
// is the driver's. Result 0 or 0x0B.
uint8_t pn512_ioctl3(uint8_t address, uint8_t value1, uint8_t value2);

// Initialises the context: sets the identifier word and keeps the device descriptor it holds, so
// the descriptor may be handed over before or after. `size` other than sizeof(ReaderBus_Context)
// gives 0x0120 and leaves the record untouched. Result 0.
[[nodiscard]] ReaderStatus ReaderBus_Init(ReaderBus_Context *ctx, uint16_t size);

// One register access on the context's device. `rx_size` 0: write tx[1] to register tx[0],
// *rx_len = 0. `rx_size` not 0: read register tx[0] into rx[0], *rx_len = 1. `option` and `tx_len`
// are not used. Result 0; 0x010B when the driver failed (*rx_len is set in both cases); 0x0120 for
// a foreign context (the device is not touched).
[[nodiscard]] ReaderStatus ReaderBus_Exchange(ReaderBus_Context *ctx, uint16_t option,
                                              const uint8_t *tx, uint16_t tx_len, uint16_t rx_size,
                                              uint8_t *rx, uint16_t *rx_len);
