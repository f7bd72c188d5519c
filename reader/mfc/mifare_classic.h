// MIFARE Classic block and value commands, and the Ultralight page write, sent to an
// authenticated card through the MIFARE layer's layer-3 exchange (which appends the CRC, checks
// the CRC of data answers and turns the card's 4-bit ACK/NAK into results).
//
// Command frames (block = 8-bit block address on the card), each sent with
// EXCHANGE_OPT_DEFAULT:
//   operation               first frame      second frame
//   phpalMifare_Read        30 block
//   phpalMifare_Write       A0 block         16 data bytes
//   phpalMifare_Write4byte  A2 block d0..d3
//   phpalMifare_Transfer    B0 block
//   phpalMifare_Increment   C1 block         4 operand bytes, least significant first
//   phpalMifare_Decrement   C0 block         4 operand bytes, least significant first
//   phpalMifare_Restore     C2 block         00 00 00 00
//
// The card acknowledges a step with the 4-bit ACK; it refuses one with a 4-bit NAK and leaves
// its authenticated state. After the operand of a value command a card that succeeds stays
// silent (it only fills its transfer buffer), so there a time-out is success.
//
// Keeps no state; the card's authenticated sector and transfer buffer are the card's. Value
// block contents are carried unchanged, never built or checked here.
#pragma once

#include "reader/pal/mifare.h"
#include "reader/reader_status.h"

#include <cstdint>

// Every operation returns 0x0720 when the context's identifier word is not MIFARE_ID.

// READ: 0 with 16 bytes in `out`. An exchange error (a NAK among them) is returned with `out`
// untouched; a shorter answer copies its 1 to 15 bytes and gives 0x0720.
[[nodiscard]] ReaderStatus phpalMifare_Read(phpalMifare_Context *ctx, uint8_t block, uint8_t *out);

// WRITE in two steps. An exchange error of either step is returned; a first step answered with
// anything but the ACK gives 0x0720 and the data are not sent; a second step not acknowledged
// gives 0x0720. 0 when both steps are acknowledged.
[[nodiscard]] ReaderStatus phpalMifare_Write(phpalMifare_Context *ctx, uint8_t block,
                                             const uint8_t *data);

// One-step commands: 0 when acknowledged, the exchange error, or 0x0720 for another answer.
[[nodiscard]] ReaderStatus phpalMifare_Write4byte(phpalMifare_Context *ctx, uint8_t block,
                                                  const uint8_t *data);
[[nodiscard]] ReaderStatus phpalMifare_Transfer(phpalMifare_Context *ctx, uint8_t block);

// Value commands. First step: an exchange error (a NAK among them) is returned, another answer
// than the ACK gives 0x0720; either way the operand is not sent. Second step: silence (the
// exchange's time-out) or an ACK is success (0); a NAK gives its 0x0780..0x0783; a data frame
// 0x0720; any other exchange error is returned. `*value` is the operand.
[[nodiscard]] ReaderStatus phpalMifare_Increment(phpalMifare_Context *ctx, uint8_t block,
                                                 const uint32_t *value);
[[nodiscard]] ReaderStatus phpalMifare_Decrement(phpalMifare_Context *ctx, uint8_t block,
                                                 const uint32_t *value);
[[nodiscard]] ReaderStatus phpalMifare_Restore(phpalMifare_Context *ctx, uint8_t block);
