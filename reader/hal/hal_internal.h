// Helpers shared by the HAL's translation units (not part of its interface).
//
// The HAL is built in layers, and calls only go down:
//   hal.cpp                  generic entries: check the context identifier, forward
//   hal_rc523_aux.cpp        MIFARE Classic authentication, auxiliary chip commands
//   hal_rc523_exchange.cpp   exchange engine: transmit buffer, transmit and receive phases
//   hal_rc523_config.cpp     configuration: SetConfig / GetConfig, protocol settings
//   hal_rc523.cpp            chip primitives: context, register access through the bus layer,
//                            FIFO, command start and stop, interrupt wait, timer, field
// The auxiliary commands use the engine and the primitives; the engine and the configuration
// each use only the primitives (neither calls the other); the primitives use only the bus layer
// and the platform clock.
#pragma once

#include "reader/hal/hal_rc523.h"
#include "reader/reader_status.h"

#include <limits>

// A bare code of the HAL's own routines, marked with COMP_HAL (0 stays 0).
constexpr ReaderStatus hal_status(uint16_t code) {
    return reader_status_add_component(code, COMP_HAL);
}

// ---- Chip primitives (hal_rc523.cpp) ----

// Sets (`set`) or clears `mask` in the register at `address`, writing only when the value
// changes. Register access errors.
[[nodiscard]] ReaderStatus hal_update_bit(phhalHw_Rc523_Context *ctx, uint8_t address, uint8_t mask,
                                          bool set);

// The state every command that sends or receives starts from: Idle, FIFO flushed, every
// interrupt flag cleared. First failure returned.
[[nodiscard]] ReaderStatus hal_reset_command_state(phhalHw_Rc523_Context *ctx);
// Stops the command running (Idle) and flushes the FIFO. First failure returned.
[[nodiscard]] ReaderStatus hal_stop_command(phhalHw_Rc523_Context *ctx);

// Framing settings that hold for one frame or are part of a chip command's own result; each
// writes its register as SetConfig does and keeps the shadow. TxLastBits (0..7, not checked):
// BitFramingReg bits 2..0, read and written back. CRC (`id` HWCFG_TX_CRC or HWCFG_RX_CRC):
// TxModeReg / RxModeReg bit 7, written only when it changes; the shadow keeps `value`.
[[nodiscard]] ReaderStatus hal_set_tx_last_bits(phhalHw_Rc523_Context *ctx, uint16_t bits);
[[nodiscard]] ReaderStatus hal_set_crc(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value);

// The transmit buffer as phhalHw_Rc523_GetTxBuffer shows it: where it starts (after the
// receive start position when both buffers are one) and its capacity from there.
[[nodiscard]] uint8_t *hal_tx_view_start(phhalHw_Rc523_Context *ctx);
[[nodiscard]] uint16_t hal_tx_view_capacity(const phhalHw_Rc523_Context *ctx);

// What hal_time_left_us answers while no deadline is set.
constexpr uint64_t HAL_NO_DEADLINE = std::numeric_limits<uint64_t>::max();
// The most a programmed timer runs beyond the time-out asked for: the receive bias (at most
// 9.44 x 4.8 = 45.3 us) and the FeliCa extension (240 us), rounded up.
constexpr uint64_t HAL_TIMEOUT_EXTRA_MAX_US = 300;

// Microseconds left before the context's deadline (0 once it has passed), or HAL_NO_DEADLINE.
[[nodiscard]] uint64_t hal_time_left_us(const phhalHw_Rc523_Context *ctx);

// True once RC523_DEADLINE_GRACE_US have passed after the context's deadline.
[[nodiscard]] bool hal_past_grace(const phhalHw_Rc523_Context *ctx);

// The receive bias of the receive rate in force (shadow of HWCFG_RX_RATE), in microseconds:
// 9.44 / (rate + 1) x 4.8.
[[nodiscard]] float hal_receive_bias_us(const phhalHw_Rc523_Context *ctx);
// True when the timer carries the FeliCa extension (RC523_FELICA_EXTENSION_US): the FeliCa
// protocol, or the passive initiator at 212 or 424 kbit/s.
[[nodiscard]] bool hal_felica_timing(const phhalHw_Rc523_Context *ctx);

// Programs the chip timer for the receive time-out in force (the shadow, in its unit).
[[nodiscard]] ReaderStatus hal_program_timeout_in_force(phhalHw_Rc523_Context *ctx);

// Shortens the chip timer to the time left before the deadline when the time-out in force would
// run past it, and sets a timer cut short earlier to the time-out in force again once the
// deadline is lifted (nothing is written otherwise). Register access errors.
[[nodiscard]] ReaderStatus hal_fit_timeout_to_deadline(phhalHw_Rc523_Context *ctx);

// ---- Exchange engine (hal_rc523_exchange.cpp), also used by the auxiliary commands ----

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

// Drains the FIFO of a receiving command into the receive buffer until one of `end_irqs` is
// set in ComIrqReg (read before each FIFO read, so that nothing that came in before the end is
// left behind) and the FIFO is empty. `dest` is the receive area, *space the room left in it,
// *count the bytes received so far (both updated); *irq receives the last ComIrqReg read. With
// `log_bytes` each chunk read is printed as hex. FIFO overflow (0x0204) and register access
// errors.
[[nodiscard]] ReaderStatus hal_drain_fifo(phhalHw_Rc523_Context *ctx, uint8_t end_irqs,
                                          uint8_t *dest, uint16_t *space, uint16_t *count,
                                          uint8_t *irq, bool log_bytes);

// The bare code of a receiving command that ended with the interrupt flags `irq` after `count`
// bytes: the error flags first (hal_receive_error_code when `irq` has Err), else 0x01 when
// nothing came, else SUCCESS or 0x72 with wAddInfo = the valid bits of the last byte. A
// collision (only with `collisions`) comes back as 0x03 for the caller to analyse. Register
// access errors.
[[nodiscard]] ReaderStatus hal_received_frame_code(phhalHw_Rc523_Context *ctx, uint8_t irq,
                                                   uint16_t count, bool collisions, uint8_t *code);
