// Helpers shared by the HAL's translation units (not part of its interface).
#pragma once

#include "reader/hal/hal_rc523.h"
#include "reader/reader_status.h"

// Returns the status of `expr` from the enclosing function when it is not success.
#define HAL_CHECK(expr)                                                                            \
    do {                                                                                           \
        ReaderStatus hal_check_status_ = (expr);                                                   \
        if (hal_check_status_ != SUCCESS)                                                          \
            return hal_check_status_;                                                              \
    } while (0)

// A bare code of the HAL's own routines, marked with COMP_HAL (0 stays 0).
constexpr ReaderStatus hal_status(uint16_t code) {
    return reader_status_add_component(code, COMP_HAL);
}

// The state every command that sends or receives starts from: Idle, FIFO flushed, every
// interrupt flag cleared. First failure returned.
[[nodiscard]] ReaderStatus hal_reset_command_state(phhalHw_Rc523_Context *ctx);

// Transmit-buffer step of a send. Without EXCHANGE_OPT_APPEND the buffer is emptied first. In
// buffered mode (EXCHANGE_OPT_BUFFER, or SPI / I2C addressing, where the whole frame is sent
// from the buffer) the data is appended and *length becomes 0; data that does not fit empties
// the buffer and gives 0x0204. Outside buffered mode nothing is copied.
[[nodiscard]] bool hal_buffered_mode(const phhalHw_Rc523_Context *ctx, uint16_t option);
void hal_tx_buffer_start(phhalHw_Rc523_Context *ctx, uint16_t option);
[[nodiscard]] ReaderStatus hal_tx_buffer_append(phhalHw_Rc523_Context *ctx, const uint8_t *data,
                                                uint16_t length);

// ErrorReg bits of a receiving command to the bare error code, by the chip's precedence: WrErr
// 0x08, TempErr 0x09, BufferOvfl 0x04, CollErr 0x03 (only when `collisions`: the caller
// analyses it), ProtocolErr 0x06, ParityErr or CRCErr 0x02; SUCCESS when none of these is set.
[[nodiscard]] uint8_t hal_receive_error_code(uint8_t error_reg, bool collisions);
