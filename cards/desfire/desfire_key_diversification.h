// Card key diversification: a 16-byte key that belongs to one card, from its UID and a name.
//
// key = AES-128 under MD5(name) of (M XOR (M << 1)), where M is the UID, the filler text of the
// UID's length (from the library settings) and its terminating zero, zero-filled to 16 bytes,
// and the shift is taken over the UID, filler and zero only (16, 15 or 13 bytes). The result is
// used as the 16 bytes of a two-key triple-DES key. Pure computation; nothing is printed but
// the refusal of a UID length.
#pragma once

#include "cards/desfire/desfire_settings.h"

#include <cstddef>
#include <cstdint>

// Diversifies `name` (zero-terminated, any length, empty allowed) for the card `uid` of
// `uid_len` bytes (4, 7 or 10) with the fillers of `settings`, writing 16 bytes to `key_out`.
// Result: 0; -1 for another UID length (after "uidLen error") or settings that were not loaded
// (after "diversification settings not loaded"), `key_out` untouched.
[[nodiscard]] int mifare_desfire_make_key(const DesfireSettings *settings, const uint8_t *uid,
                                          size_t uid_len, const char *name, uint8_t key_out[16]);
