// RC523 exchange engine: one frame to the card and its answer (transmit buffer, transmit and
// receive phases), the elapsed-time measurement.
//
// Drives the chip through the primitives of hal_rc523.h only: FIFO, interrupt flags (polled),
// timer, field; it never calls the configuration (SetConfig / GetConfig). Bit-oriented framing
// results (valid bits of the last byte, collision position) come back in wAddInfo.
#pragma once

#include "reader/hal/hal_rc523.h"

// Sends `data` (`length` bytes) with the framing in force and receives the answer. Option bits:
// EXCHANGE_OPT_APPEND keeps the transmit buffer's contents; EXCHANGE_OPT_BUFFER only adds to it.
// Outputs (each may be null): *rx = pRxBuf, *rx_len = wRxLen (includes wRxStart); valid until
// the next exchange. Results: 0; 0x0272 last byte incomplete (wAddInfo = valid bits); 0x0201
// no answer in time (received length wRxStart); 0x0202 parity/CRC; 0x0203 collision (wAddInfo =
// valid bits of the collision byte); 0x0204 buffer or FIFO overflow; 0x0206 protocol; 0x0208
// FIFO write conflict; 0x0209 temperature; 0x020B the chip ended early or stopped answering;
// 0x0221 option bits 13..0 set; 0x0225 passive target with one buffer; bus errors. With a
// deadline set (phhalHw_Rc523_SetDeadline) the answer is waited for until the deadline at the
// latest, and once it has passed a frame to send gives 0x0201 without any chip access.
[[nodiscard]] ReaderStatus phhalHw_Rc523_Exchange(phhalHw_Rc523_Context *ctx, uint16_t option,
                                                  const uint8_t *data, uint16_t length,
                                                  uint8_t **rx, uint16_t *rx_len);

// Transmit phase: preloads the FIFO, starts `command` (StartSend for Transceive and the passive
// target), feeds the rest while the chip sends, waits for Tx/Idle. The feeding loop gives up
// with 0x020B after RC523_POLL_BOUND_ACCESSES passes (a chip that stopped sending).
[[nodiscard]] ReaderStatus phhalHw_Rc523_TransmitPhase(phhalHw_Rc523_Context *ctx, uint8_t command,
                                                       const uint8_t *data, uint16_t length);

// Receive phase: waits for the answer, drains the FIFO, maps the chip's error flags.
[[nodiscard]] ReaderStatus phhalHw_Rc523_ReceivePhase(phhalHw_Rc523_Context *ctx, uint8_t **rx,
                                                      uint16_t *rx_len);

// Elapsed time of the last exchange from the chip timer, in microseconds (`code`: the
// exchange's bare code).
[[nodiscard]] ReaderStatus phhalHw_Rc523_MeasureElapsed(phhalHw_Rc523_Context *ctx, uint8_t code,
                                                        uint32_t *elapsed_us);
