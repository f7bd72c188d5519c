// CRC tools: table-free, bit-by-bit checksums with 5-, 8-, 16- and 32-bit registers whose preset,
// polynomial, bit order, length unit and final inversion the caller chooses, and the parity-bit
// coding of ISO/IEC 14443 type A frames (8 data bits and one parity bit per byte).
//
// No context and no state. Failures are ReaderStatus values with component COMP_TOOLS (0xE3);
// results go to out parameters.
#pragma once

#include "reader/reader_status.h"

#include <cstdint>

// CRC option byte; only bits 0..2 may be set.
constexpr uint8_t CRC_OPT_INVERT = 0x01;     // invert the final register (5-bit: XOR 0x1F)
constexpr uint8_t CRC_OPT_MSB_FIRST = 0x02;  // 1: non-reflected (shift left); 0: reflected
constexpr uint8_t CRC_OPT_BIT_LENGTH = 0x04; // 1: the length counts bits; 0: bytes

// Parity types.
constexpr uint8_t PARITY_EVEN = 0;
constexpr uint8_t PARITY_ODD = 1; // ISO/IEC 14443 type A

// CRC_A of ISO/IEC 14443-3 with the 16-bit routine: option 0, this preset and polynomial
// (reflected form of x^16 + x^12 + x^5 + 1); the low byte of the result is sent first.
constexpr uint16_t CRC_A_PRESET = 0x6363;
constexpr uint16_t CRC_A_POLYNOMIAL = 0x8408;

// The CRC routines run over `length` units (bytes, or bits with CRC_OPT_BIT_LENGTH) of `data`
// from the register `preset`. Result 0 with the CRC in `*crc`, or 0xE321 for an option byte
// above 7 (then `*crc` is untouched). A length of 0 gives the preset (inverted when asked).
// The 5-bit routine keeps its register in the low 5 bits of the result; with
// CRC_OPT_MSB_FIRST its preset and polynomial are given as 5-bit values too. The 5- and 8-bit
// routines clear the unused bits of a partial last byte; the 16- and 32-bit routines XOR the
// whole byte in and only shift the valid bits.
[[nodiscard]] ReaderStatus CrcTools_Crc5(uint8_t option, uint8_t preset, uint8_t polynomial,
                                         const uint8_t *data, uint16_t length, uint8_t *crc);
[[nodiscard]] ReaderStatus CrcTools_Crc8(uint8_t option, uint8_t preset, uint8_t polynomial,
                                         const uint8_t *data, uint16_t length, uint8_t *crc);
[[nodiscard]] ReaderStatus CrcTools_Crc16(uint8_t option, uint16_t preset, uint16_t polynomial,
                                          const uint8_t *data, uint16_t length, uint16_t *crc);
[[nodiscard]] ReaderStatus CrcTools_Crc32(uint8_t option, uint32_t preset, uint32_t polynomial,
                                          const uint8_t *data, uint16_t length, uint32_t *crc);

// Inserts a parity bit of `parity_type` after every full data byte. `data_len_bytes` bytes of
// `data`, the last with `last_bits` valid bits (0 = all 8; a partial byte gets no parity bit).
// The stream packs each byte's bits least significant first, then its parity bit, into output
// bytes least significant bit first. Outputs: `*out_len_bytes` and `*out_last_bits` (valid bits
// of the last output byte, 0 = all 8). Results: 0; 0xE321 (last bits above 7, parity type above
// 1, an output longer than 65535 bytes, or a partial byte with no data byte); 0xE304 when the
// output does not fit `out_size_bytes` (then `*out_len_bytes` = 0).
[[nodiscard]] ReaderStatus CrcTools_EncodeParity(uint8_t parity_type, const uint8_t *data,
                                                 uint16_t data_len_bytes, uint8_t last_bits,
                                                 uint16_t out_size_bytes, uint8_t *out,
                                                 uint16_t *out_len_bytes, uint8_t *out_last_bits);

// Checks and removes the parity bits of a stream made as above. Results: 0; 0xE321 (bits or type
// out of range, 0 stream bytes with last bits); 0xE304 when the output does not fit (output
// length 0); 0xE302 when a parity bit does not match (the bytes before it are already written).
[[nodiscard]] ReaderStatus CrcTools_DecodeParity(uint8_t parity_type, const uint8_t *stream,
                                                 uint16_t stream_len_bytes, uint8_t last_bits,
                                                 uint16_t out_size_bytes, uint8_t *out,
                                                 uint16_t *out_len_bytes, uint8_t *out_last_bits);
