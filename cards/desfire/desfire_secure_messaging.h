// DESFire secure messaging: what an authenticated session adds to commands and checks on answers.
//
// Every DESFire command passes its frame through `mifare_cryto_prepare_data` before sending it
// and the card's answer through `mifare_cryto_postprocess_data` before using it. Native sessions
// (AUTH_NATIVE) use a 4-byte CBC-MAC and CRC_A inside enciphered data, every chaining call
// starting from a zero IV; EV1 sessions (AUTH_EV1) use an 8-byte CMAC and CRC-32, and the
// tag's IV runs through the whole session (every CMAC, even over plain frames, advances it).
// Without a session key both routines hand the bytes through unchanged.
//
// Owns nothing of its own: the output of a command lands in the tag's `crypto_buffer`, which
// only grows; the answer side works in the caller's buffer and, for EV1 enciphered answers,
// in the tag's `crypto_buffer`. Either may hold data in clear: the command procedure
// (desfire_exchange.h) wipes the work buffer once it has sent the frame or copied the answer.
#pragma once

#include "cards/desfire/desfire_crypto.h"

#include <sys/types.h>

// Prepares a command frame of `*nbytes` bytes in `data` for sending. The first `offset` bytes
// (command byte and header) stay in clear; MAC, fill and enciphering apply from there on.
// `comm_settings`: mode and flags (SM_*). Result: the frame to send, either `data` unchanged or
// the tag's `crypto_buffer`, with `*nbytes` updated. Null with `*nbytes` = -1 for an unknown
// mode ("Unknown communication settings"), an offset outside the frame or a negative length,
// a work buffer that could not grow (" assert_crypto_buffer_size falied"; the tag keeps its
// old buffer) or a failed CMAC allocation. `data` itself is never written.
[[nodiscard]] uint8_t *mifare_cryto_prepare_data(DesfireTag *tag, uint8_t *data, ssize_t *nbytes,
                                                 ssize_t offset, int comm_settings);

// Verifies the card's answer in `data`: its data bytes, then the MAC or CMAC the card
// appended (if any), then the status byte last; `*nbytes` counts all of them. Result: the
// verified answer (data followed by one trailing byte that callers ignore) with `*nbytes`
// counting that trailing byte, either `data` itself or the tag's `crypto_buffer`; null on a
// failed check (`last_check_error` = 1), a too short answer, an unknown mode, or a failed
// allocation, with `*nbytes` = -1 (left at the length without MAC after "malloc error!").
// Enciphered answers are deciphered in place in `data`.
[[nodiscard]] uint8_t *mifare_cryto_postprocess_data(DesfireTag *tag, uint8_t *data,
                                                     ssize_t *nbytes, int comm_settings);
