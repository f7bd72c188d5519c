// MIFARE layer: the ways a MIFARE product command reaches a card. At ISO 14443-3 level with the
// answer's CRC checked in software, so that the 4-bit ACK/NAK of MIFARE Classic and Ultralight
// can be told from data; through the ISO 14443-4 block protocol; as an I-block built here whose
// answer CRC runs over command and answer; and as a bit-oriented frame without parity or CRC.
// Also MIFARE Classic sector authentication through the HAL's crypto unit, and the MIFARE
// Classic block and value commands (with the Ultralight page write) on the layer-3 exchange.
//
// Owns nothing but its context (bound to the HAL and, optionally, the ISO 14443-4 layer). The
// HAL's CRC and parity settings are left as each exchange describes.
#pragma once

#include "reader/hal/hal.h"
#include "reader/pal/i14443p4.h"
#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t MIFARE_ID = 0x0702; // COMP_MIFARE, implementation 2

// 4-bit answers of MIFARE Classic and Ultralight.
constexpr uint8_t MIFARE_ACK = 0x0A;
constexpr uint8_t MIFARE_NAK0 = 0x00; // invalid operation, transfer buffer valid
constexpr uint8_t MIFARE_NAK1 = 0x01; // parity or CRC error, transfer buffer valid
constexpr uint8_t MIFARE_NAK4 = 0x04; // invalid operation, transfer buffer invalid
constexpr uint8_t MIFARE_NAK5 = 0x05; // parity or CRC error, transfer buffer invalid

struct phpalMifare_Context {
    uint16_t wIdentifier;                   // MIFARE_ID after init
    phhalHw_Rc523_Context *pHalCtx;         // not owned
    phpalI14443p4_Context *pPalI14443p4Ctx; // not owned; null disables the layer-4 exchanges
};

// 0x0720 for a size other than sizeof(phpalMifare_Context) (nothing written); else 0.
[[nodiscard]] ReaderStatus phpalMifare_Sw_Init(phpalMifare_Context *ctx, uint16_t size,
                                               phhalHw_Rc523_Context *hal,
                                               phpalI14443p4_Context *p4);

// Every operation returns 0x0720 when the identifier word is not MIFARE_ID. The out arguments of
// the exchanges may be null; *rx points into the HAL receive buffer.

// Layer-3 exchange: transmit CRC on, receive CRC off (left so). A 4-bit ACK gives 0 (length 1,
// byte 0x0A); NAKs give 0x0780..0x0783; other incomplete answers and answers of 2 bytes or
// fewer 0x0706; otherwise the last two bytes are the card's CRC_A, removed from the length
// before they are checked (0x0702 on a mismatch). With EXCHANGE_OPT_BUFFER only buffers.
[[nodiscard]] ReaderStatus phpalMifare_ExchangeL3(phpalMifare_Context *ctx, uint16_t option,
                                                  const uint8_t *data, uint16_t length,
                                                  uint8_t **rx, uint16_t *rx_len);
// Both CRCs on, then the ISO 14443-4 exchange; 0x0724 without that layer (nothing sent).
[[nodiscard]] ReaderStatus phpalMifare_ExchangeL4(phpalMifare_Context *ctx, uint16_t option,
                                                  const uint8_t *data, uint16_t length,
                                                  uint8_t **rx, uint16_t *rx_len);
// An I-block (PCB, CID, NAD from the layer-4 state) sent without CRC; the answer's CRC_A runs
// over the command and the answer. 0x0706 answer shorter than 2 bytes, 0x0702 CRC mismatch; on
// success the layer-4 block number toggles. 0x0724 without the layer-4 context.
[[nodiscard]] ReaderStatus phpalMifare_ExchangeRunningCrc(phpalMifare_Context *ctx, uint16_t option,
                                                          const uint8_t *data, uint16_t length,
                                                          uint8_t **rx, uint16_t *rx_len);
// Bit-oriented frame with parity and CRC off (CRCs left off, parity restored): `tx_last_bits`
// valid bits of the last byte sent (0 = 8, above 7: 0x0721); *rx_last_bits is written only for
// an answer with an incomplete last byte.
[[nodiscard]] ReaderStatus phpalMifare_ExchangeBits(phpalMifare_Context *ctx, uint16_t option,
                                                    const uint8_t *data, uint16_t length,
                                                    uint8_t tx_last_bits, uint8_t **rx,
                                                    uint16_t *rx_len, uint8_t *rx_last_bits);
// MIFARE Classic authentication (key type 0x0A / 0x0B) with a 6-byte key and the 4 UID bytes
// the card checks. The HAL's 0x0207 and 0x0221 come back as 0x0707 and 0x0721.
[[nodiscard]] ReaderStatus phpalMifare_MfcAuthenticate(phpalMifare_Context *ctx, uint8_t block,
                                                       uint8_t key_type, const uint8_t *key,
                                                       const uint8_t *uid);
[[nodiscard]] ReaderStatus phpalMifare_MfcAuthenticateKeyNo(phpalMifare_Context *ctx, uint8_t block,
                                                            uint8_t key_type, uint16_t key_no,
                                                            uint16_t key_version,
                                                            const uint8_t *uid);

// ---- MIFARE Classic block and value commands ----------------------------------------------
//
// The MIFARE Classic block and value commands, and the Ultralight page write, sent to an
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
