// Helpers shared by the HAL's translation units (not part of its interface).
#pragma once

#include "reader/hal/hal_rc523.h"
#include "reader/reader_status.h"

#include <limits>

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

// What hal_time_left_us answers while no deadline is set.
constexpr uint64_t HAL_NO_DEADLINE = std::numeric_limits<uint64_t>::max();
// The most a programmed timer runs beyond the time-out asked for: the receive bias (at most
// 9.44 x 4.8 = 45.3 us) and the FeliCa extension (240 us), rounded up.
constexpr uint64_t HAL_TIMEOUT_EXTRA_MAX_US = 300;

// Microseconds left before the context's deadline (0 once it has passed), or HAL_NO_DEADLINE.
[[nodiscard]] uint64_t hal_time_left_us(const phhalHw_Rc523_Context *ctx);

// True once RC523_DEADLINE_GRACE_US have passed after the context's deadline.
[[nodiscard]] bool hal_past_grace(const phhalHw_Rc523_Context *ctx);

// Shortens the chip timer to the time left before the deadline when the time-out in force would
// run past it, and sets a timer cut short earlier to the time-out in force again once the
// deadline is lifted (nothing is written otherwise). Register access errors.
[[nodiscard]] ReaderStatus hal_fit_timeout_to_deadline(phhalHw_Rc523_Context *ctx);
