// DESFire authentication and card-level commands: the three mutual authentications and the
// automatic one that tries the factory key of the version a key reports, GetVersion,
// FormatPICC, GetKeySettings, ChangeKeySettings, ChangeKey, GetKeyVersion and the application
// commands (select, create, delete, list).
//
// Every command takes the ISO 14443-4 context and the card session record first and returns 0
// (or a count where stated) or -1. errno: ENXIO for a tag that is not active, ENODEV for a tag
// that is not a DESFire card, EINVAL for refused arguments, a missing authentication and failed
// answer checks, ENOMEM where an allocation failed. Card statuses other than 00 and 0xAF are
// logged and fail the command. Keys, random numbers and session keys are never printed.
//
// Session state of the tag: a successful authentication sets `auth_key_no`, `session_key`,
// `auth_scheme` and a zero IV; an authentication, successful or not, first drops the previous
// session. SelectApplication, FormatPICC, deleting the selected application and changing the
// session's own key free the session key (`auth_key_no` stays until the next authentication).
#pragma once

#include "cards/desfire/desfire_crypto.h"
#include "cards/desfire/desfire_exchange.h"
#include "cards/desfire/desfire_settings.h"

#include <cstddef>
#include <cstdint>

// Authentication commands.
constexpr uint8_t DF_CMD_AUTHENTICATE_NATIVE = 0x0A; // DES and 2K3DES keys, native chaining
constexpr uint8_t DF_CMD_AUTHENTICATE_ISO = 0x1A;    // DES-family keys, IV through the session
constexpr uint8_t DF_CMD_AUTHENTICATE_AES = 0xAA;    // AES keys, IV through the session

// GetVersion's 28 bytes.
struct DesfireVersionPart {
    uint8_t vendor_id;
    uint8_t type;
    uint8_t subtype;
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t storage_size; // 2^(n >> 1) bytes; bit 0 = between that and twice it
    uint8_t protocol;
};
struct DesfireVersionInfo {
    DesfireVersionPart hardware;
    DesfireVersionPart software;
    uint8_t uid[7];
    uint8_t batch_number[5];
    uint8_t production_week;
    uint8_t production_year;
};
static_assert(sizeof(DesfireVersionInfo) == 28, "GetVersion gathers 7 + 7 + 14 bytes");

// ---- Authentication ------------------------------------------------------------------------

// Mutual three-pass authentication with `command` (0x0A, 0x1A or 0xAA) and key number `key_no`
// under `key`. The card's and the reader's random numbers are 8 bytes for DES and 2K3DES keys
// and 16 for 3K3DES and AES keys; an answer of another size fails. Result: 0 with the session
// opened; -1 with the tag left unauthenticated (EINVAL for a null key, a key of invalid type or
// another command; the card's refusal, a random-number failure or a card that does not prove
// the key also fail). errno tells a refusal by the card (EACCES: a status other than the one
// expected, in either pass) from a failed exchange (EIO). Secrets are wiped on every path.
[[nodiscard]] int desfire_authenticate_cmd(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                           uint8_t command, uint8_t key_no, const DesfireKey *key);
// The command by key type: 0x0A for DES and 2K3DES, 0x1A for 3K3DES, 0xAA for AES.
[[nodiscard]] int mifare_desfire_authenticate(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                              uint8_t key_no, const DesfireKey *key);
// 0x1A and 0xAA whatever the key type.
[[nodiscard]] int desfire_authenticate_ev1_des(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                               uint8_t key_no, const DesfireKey *key);
[[nodiscard]] int desfire_authenticate_ev1_aes(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                               uint8_t key_no, const DesfireKey *key);
// Reads the version of key `key_no` and authenticates with the factory key of that version:
// 0x00 the all-zero DES key (0x0A); 0x42 AES (0xAA), 0x55 3K3DES (0x1A), 0xAA DES (0x0A) and
// 0xC7 2K3DES (0x0A) from `settings`. Result: 0; -1 for an unknown version ("Unknown master
// key."), a key the settings do not give (a message naming the setting), or a failure.
[[nodiscard]] int mifare_desfire_auto_authenticate(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                   uint8_t key_no, const DesfireSettings *settings);

// ---- Card-level commands -------------------------------------------------------------------

// GetVersion's three frames; `info` (not null) is written only when all arrived and verified.
[[nodiscard]] int mifare_desfire_get_version(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                             DesfireVersionInfo *info);
// FormatPICC; needs an authenticated tag (else EINVAL, nothing sent). Frees the session key,
// selects the card level and clears the file settings cache.
[[nodiscard]] int mifare_desfire_format_picc(phpalI14443p4_Context *ctx, DesfireTag *tag);
// Key settings byte and number of keys (low four bits of the second byte) of the selected
// level; either output may be null.
[[nodiscard]] int mifare_desfire_get_key_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                  uint8_t *settings, uint8_t *max_keys);
// ChangeKeySettings, the new byte enciphered; needs an authenticated tag.
[[nodiscard]] int mifare_desfire_change_key_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                     uint8_t settings);
// ChangeKey of key `key_no` to `new_key`; `old_key` (may be null: all zero) is the key's
// current value when another key than the session's is changed. Needs an authenticated tag.
// Changing the session's own key frees the session key.
[[nodiscard]] int mifare_desfire_change_key(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                            uint8_t key_no, const DesfireKey *new_key,
                                            const DesfireKey *old_key);
// Version of key `key_no` into `*version` (not null).
[[nodiscard]] int mifare_desfire_get_key_version(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                 uint8_t key_no, uint8_t *version);

// ---- Applications --------------------------------------------------------------------------

// Selects `aid`, or the card level for null. Frees the session key and clears the file
// settings cache whatever the card answers; `current_aid` follows on success.
[[nodiscard]] int mifare_desfire_select_application(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                    const DesfireAid *aid);
// CreateApplication with key settings and the number-of-keys byte (key-type flags included).
[[nodiscard]] int mifare_desfire_create_application(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                    const DesfireAid *aid, uint8_t settings,
                                                    uint8_t key_no);
// DeleteApplication (aid not null). Deleting the selected one frees the session key and selects
// the card level. Clears the file settings cache.
[[nodiscard]] int mifare_desfire_delete_application(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                    const DesfireAid *aid);
// The card's applications: `*aids` becomes a new null-terminated list (release it with
// `desfire_aid_list_free`) and `*count` their number. On failure `*aids` is null and `*count` 0.
[[nodiscard]] int mifare_desfire_get_application_ids(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                     DesfireAid ***aids, size_t *count);
