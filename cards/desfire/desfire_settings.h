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
// The scheme of the key diversification, optional (a site chooses it once, for every card):
//
// | name             | bytes | meaning                                                     |
// | key_scheme       | 1     | 00: the names above (the default); 01: AES-128 CMAC         |
// | site_master_key  | 16    | 01: the site's master key of the card-level key, keys A, B  |
// | read_master_key  | 16    | 01: the master key of application key 1 (what doors hold)  |
//
// Under key_scheme 01 (desfire_key_diversification.h) each card key is the AES-128 CMAC key
// diversification of a random master key of the site with the card's UID, the application's ID
// and a system identifier naming the key; the fillers and the names are not used and may be
// left out (the fillers are required under 00 only). Provisioning needs site_master_key instead
// of the three names; read_master_key plays app_key_name_read's part.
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
    // The diversification scheme (DESFIRE_KEY_SCHEME_*; 00 when not given) and its master keys.
    int32_t has_key_scheme;
    std::array<uint8_t, 1> key_scheme;
    int32_t has_site_master_key;
    std::array<uint8_t, 16> site_master_key;
    int32_t has_read_master_key;
    std::array<uint8_t, 16> read_master_key;
};

// Values of key_scheme.
constexpr uint8_t DESFIRE_KEY_SCHEME_NAMES = 0x00;
constexpr uint8_t DESFIRE_KEY_SCHEME_AES_CMAC = 0x01;

// The scheme `settings` name (DESFIRE_KEY_SCHEME_NAMES when the file gave none).
uint8_t desfire_key_scheme(const DesfireSettings *settings);

// Whether a secret value is of low entropy, by this rule: a value of 6 bytes or more whose every
// byte is printable ASCII (0x20-0x7E: a word, a name or a code someone typed), or a value of 2
// bytes or more with fewer distinct byte values than half its length, rounded up, and never
// fewer than 2 (a run or a short repeated pattern: 000000..., ABABAB..., 2 equal bytes).
// A random value passes but rarely: a random 6-byte value is all printable ASCII about once in
// 390 draws, a random 7-byte one once in 1000; draw another. Result: null when the value
// passes, otherwise the reason ("typed text", "a run or a repeated pattern").
const char *desfire_secret_weak(const uint8_t *bytes, size_t len_bytes);

// The first secret setting of `settings` that desfire_secret_weak refuses: the fillers and the
// names in use under key_scheme 00, the master keys under 01. Result: its name, with the reason
// in *why; or null when every one passes.
const char *desfire_settings_weak(const DesfireSettings *settings, const char **why);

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
