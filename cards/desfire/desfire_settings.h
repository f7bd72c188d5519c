// Settings of the DESFire library: the secrets that every reader recomputing the cards' keys
// must share, kept out of the binary and read from a settings file whose path the caller gives.
//
// File format (text, one setting per line):
//
//     # a comment: '#' as the first non-blank character; blank lines are ignored
//     diversification_filler_4 = 0123456789abcdef0123ab
//
// Each line is `name = value`, blanks allowed around the name, the '=' and the value. The
// value is hexadecimal, two digits per byte (either case), with nothing else on the line.
// Every name below must appear exactly once with exactly its number of bytes:
//
// | name                       | bytes | meaning                                          |
// | diversification_filler_4   | 11    | filler text after a 4-byte UID (no zero byte)    |
// | diversification_filler_7   | 7     | filler text after a 7-byte UID (no zero byte)    |
// | diversification_filler_10  | 2     | filler text after a 10-byte UID (no zero byte)   |
//
// The factory keys that automatic authentication tries, one per key version a card's key may
// report, are optional: a file without one loads, and an authentication that needs it fails
// with a message naming it. (Version 0x00, the all-zero DES key, is public and built in.)
//
// | name             | bytes | key made from it                                       |
// | default_key_42   | 16    | AES key, version 0x42                                  |
// | default_key_55   | 24    | 3K3DES key (version 0x55 in the low bits of bytes 0-7) |
// | default_key_aa   | 8     | DES key (version bits kept)                            |
// | default_key_c7   | 16    | 2K3DES key                                             |
//
// The provisioning of cards for this system (desfire_provisioning.h) needs four more settings,
// optional for the rest of the library: a provisioning run refuses to start without them.
//
// | name               | bytes | meaning                                                 |
// | picc_key_name      | 15    | name text of the card-level key (no zero byte)          |
// | app_key_name_a     | 6     | name text of application keys 0, 1 and 2 (no zero byte) |
// | app_key_name_b     | 6     | name text of application key 3 (no zero byte)           |
// | card_identity_text | 34    | identity text written to file 15 of the application     |
//
// One more is optional for provisioning too: the name of a separate read key. With it, key 1
// of the application (the key that reads the value files and that a door proves a card with)
// is diversified from this name instead of app_key_name_a, so a door can hold the read key
// without holding key A, which changes the application. Without it, keys 0, 1 and 2 are key A.
//
// | app_key_name_read  | 6     | name text of application key 1 (no zero byte)           |
//
// The fillers are texts used with their terminating zero, so they may not contain a zero byte.
// A missing or unreadable file, an unknown or repeated name, a malformed or mis-sized value
// and a missing required name are errors; nothing falls back to a built-in value. Values never
// appear in the error messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct DesfireSettings {
    int32_t loaded; // non-zero once filled by a successful `desfire_settings_load`
    std::array<uint8_t, 11> diversification_filler_4;
    std::array<uint8_t, 7> diversification_filler_7;
    std::array<uint8_t, 2> diversification_filler_10;
    // Optional factory keys; each `has_` flag is non-zero when the file gave the key.
    int32_t has_default_key_42;
    std::array<uint8_t, 16> default_key_42;
    int32_t has_default_key_55;
    std::array<uint8_t, 24> default_key_55;
    int32_t has_default_key_aa;
    std::array<uint8_t, 8> default_key_aa;
    int32_t has_default_key_c7;
    std::array<uint8_t, 16> default_key_c7;
    // Provisioning; each `has_` flag is non-zero when the file gave the setting.
    int32_t has_picc_key_name;
    std::array<uint8_t, 15> picc_key_name;
    int32_t has_app_key_name_a;
    std::array<uint8_t, 6> app_key_name_a;
    int32_t has_app_key_name_b;
    std::array<uint8_t, 6> app_key_name_b;
    int32_t has_card_identity_text;
    std::array<uint8_t, 34> card_identity_text;
    // Optional read key (application key 1) name.
    int32_t has_app_key_name_read;
    std::array<uint8_t, 6> app_key_name_read;
};

// Reads the settings file at `path` into `settings`. Result: 0 on success; -1 on any error,
// with `settings` untouched and a one-line description (file, line, what is wrong) written to
// `message` (`message_size` bytes, always terminated; may be null to skip it).
[[nodiscard]] int desfire_settings_load(const char *path, DesfireSettings *settings, char *message,
                                        size_t message_size);

// As desfire_settings_load, from the open descriptor `fd` (read to its end, not closed); `path`
// names the file in the messages. For a caller that checks the file (owner, mode) on the
// descriptor it then reads, so that the file checked is the file read.
[[nodiscard]] int desfire_settings_load_fd(int fd, const char *path, DesfireSettings *settings,
                                           char *message, size_t message_size);

// Wipes the settings record (its secrets included) and marks it not loaded.
void desfire_settings_clear(DesfireSettings *settings);
