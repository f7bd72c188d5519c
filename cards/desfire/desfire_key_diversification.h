// Card key diversification: a 16-byte key that belongs to one card, from its UID and a name.
//
// key = AES-128 under MD5(name) of (M XOR (M << 1)), where M is the UID, the filler text of the
// UID's length (from the library settings) and its terminating zero, zero-filled to 16 bytes,
// and the shift is taken over the UID, filler and zero only (16, 15 or 13 bytes). The result is
// used as the 16 bytes of a two-key triple-DES key. Pure computation; nothing is printed but
// the refusal of a UID length.
//
// A site may choose the stronger scheme instead (settings key_scheme 01, desfire_settings.h):
// the AES-128 key diversification by CMAC (as NXP's application note AN10922 describes it), from
// a random 16-byte master key of the site. A card key is then the CMAC, under the master key,
// of 0x01 || M with M = UID || AID || system identifier:
//
// | part              | bytes  | value                                                       |
// | 0x01              | 1      | the diversification constant of an AES-128 key              |
// | UID               | 4/7/10 | the card's UID                                              |
// | AID               | 3      | 00 00 00 for the card-level key; EF CD AB (0xABCDEF, first  |
// |                   |        | byte first as sent) for the application's keys              |
// | system identifier | 11     | "doord key " and the key's letter: P card level, A, B, R    |
//
// 0x01 || M is 19, 22 or 25 bytes: the CMAC pads it with 80 00 .. to 32 bytes and takes subkey
// K2 for the last block (NIST SP 800-38B), as the note pads the input to two blocks. The result
// is used as the 16 bytes of a two-key triple-DES key, as the names' keys are, so the card's
// layout stays the same under either scheme. A door that holds read_master_key alone computes
// key 1 of every card and nothing else.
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

// The AES-128 CMAC key diversification: CMAC (NIST SP 800-38B, subkeys K1/K2) under `master`
// (16 bytes) of 0x01 || `m` (`m_len` bytes, 16 to 31: the input then fills two blocks, padded
// when short, exactly as the note pads it). Writes 16 bytes to `key_out`. Result 0; -1 for
// another length or a failure of the library, `key_out` untouched.
[[nodiscard]] int desfire_cmac_diversify(const uint8_t master[16], const uint8_t *m, size_t m_len,
                                         uint8_t key_out[16]);

// The keys of a card of this system.
enum class DesfireKeyRole : uint8_t {
    Picc, // the card-level key
    KeyA, // application keys 0 and 2 (and 1 without a read key)
    KeyB, // application key 3
    Read, // application key 1, the read key a door proves cards with
};

// The 16 bytes of `role`'s key for the card `uid` (`uid_len` bytes: 4, 7 or 10), by the scheme
// `settings` name: under key_scheme 00 mifare_desfire_make_key with the role's name (Read:
// app_key_name_read, or app_key_name_a when the settings name no read key); under 01
// desfire_cmac_diversify of the role's M (above) under site_master_key (Read: under
// read_master_key, or as KeyA when the settings hold no read master key). Result 0; -1 for a
// UID length, settings not loaded or without what the role needs ("card key settings missing"),
// `key_out` untouched. Nothing secret is printed.
[[nodiscard]] int desfire_card_key(const DesfireSettings *settings, const uint8_t *uid,
                                   size_t uid_len, DesfireKeyRole role, uint8_t key_out[16]);
