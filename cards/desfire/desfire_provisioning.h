// Provisioning of DESFire cards for this system: a card-level master key diversified from the
// card's UID, a format, and one application (AID 0xABCDEF) with four diversified keys and four
// files: 15 a standard data file holding the identity text (locked after writing), 4 and 5
// value files, 0 a backup data file. File 4 is exercised with a credit of 2 and a debit of 1.
//
// A blank card (a factory key at card level) is initialised; a card that already holds this
// system's card-level key is reset (formatted) and built again, so an interrupted run is
// repeated from the start. Every step prints its outcome; keys, random numbers and session
// keys are never printed and are wiped after use.
//
// The card must be activated (ISO 14443-4) on `ctx` before the call.
#pragma once

#include "cards/desfire/desfire_crypto.h"
#include "cards/desfire/desfire_settings.h"
#include "reader/pal/i14443p4.h"

#include <cstddef>
#include <cstdint>

// The application every provisioned card carries.
constexpr uint32_t PROVISIONED_AID = 0xABCDEF;
// Where the identity text lies in file 15.
constexpr uint8_t PROVISIONED_IDENTITY_FILE = 15;
constexpr uint32_t PROVISIONED_IDENTITY_OFFSET = 10;
constexpr uint32_t PROVISIONED_IDENTITY_BYTES = 34;

// Provisions the card whose UID is `uid` (`uid_len` bytes) with the names and identity text of
// `settings`. The card must report that UID in its version information (7 bytes, not all
// zero), else nothing is changed. The initialisation path is taken only when the card refuses
// the diversified card-level key with a status; a transport failure ends the run.
// Result: 0 when the card holds the complete layout, -1 otherwise.
[[nodiscard]] int provision_desfire_card(phpalI14443p4_Context *ctx,
                                         const DesfireSettings *settings, const uint8_t *uid,
                                         size_t uid_len);

// The two paths of provision_desfire_card, for a tag that is active, of DESFire type, with its
// UID and `picc_key` set. Result: 0 or -1.
[[nodiscard]] int init_desfire_card(phpalI14443p4_Context *ctx, const DesfireSettings *settings,
                                    DesfireTag *tag);
[[nodiscard]] int reset_desfire_card(phpalI14443p4_Context *ctx, const DesfireSettings *settings,
                                     DesfireTag *tag);

// Replaces every zero byte among the first `length` bytes of `buffer` by a space and puts a
// zero byte after them. Never writes at or past `capacity`: with `length` >= `capacity` the
// last byte of the buffer becomes the terminating zero. Nothing is done for capacity 0.
void desfire_printable(char *buffer, size_t length, size_t capacity);
