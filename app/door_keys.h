// The door's key file and the proof of a secured card.
//
// A card ID can be marked secured (userdb.h, table `door_secured`). For a secured ID a UID is
// not enough: the card in the field must be a DESFire card provisioned for this system
// (desfire_provisioning.h) that selects application PROVISIONED_AID and authenticates with its
// key 1, the read key, diversified from the card's own UID. A UID is public and can be put on
// any card; the diversified key cannot be read from a card.
//
// What the door holds, in its key file DOOR_KEYS_PATH (a unit path, mapped by the platform
// seam), in the format of the DESFire library's settings file (desfire_settings.h):
//   diversification_filler_4, _7, _10   the fillers of the diversification (required by it)
//   app_key_name_read                   the name from which key 1 of every card is diversified
// or, for a site whose cards use the AES-128 CMAC scheme (desfire_key_diversification.h):
//   key_scheme = 01, read_master_key    the master key of key 1 of every card
// and nothing else: a file that also names the card-level key, key A (key 0, which changes the
// application), key B, the site's master key, a factory key or the identity text is refused.
// The file must be a regular file owned by root with no permission bits for group or others;
// any other file is refused with a message, and every secured ID then fails closed. The door
// proves each card by the scheme its file names, so cards provisioned by names keep working
// at doors whose file holds the names' read key.
//
// What a stolen door key file gives: key 1 of every card of the system, so its holder can read
// the value files (read and read-and-write rights of key 1) and make a card that passes this
// door's proof for any UID it chooses (a copy of a card needs the read key and a DESFire card
// with a settable UID, or an emulator). It does not give the card-level key nor key A or key B:
// no card can be formatted, its application deleted or its keys changed, and the identity file
// stays locked. Installations therefore provision their cards with a read key name of its own
// (app_key_name_read); a door whose file had to name key A's name would hold the key that
// changes the application.
#pragma once

#include "cards/desfire/desfire_settings.h"

#include <cstddef>
#include <cstdint>

struct phpalI14443p4_Context;

constexpr const char *DOOR_KEYS_PATH = "/etc/doord/door-keys.conf";

// Reads the door key file at unit path `path` (mapped by the platform seam) into `keys`.
// Result 0; -1 with `keys` wiped and a one-line reason in `message` (`message_size` bytes, may
// be null) for a file that is missing, not a regular file, not owned by root, readable or
// writable by group or others, malformed, without app_key_name_read or with any key the door
// must not hold. No key appears in a message.
[[nodiscard]] int door_keys_load(const char *path, DesfireSettings *keys, char *message,
                                 size_t message_size);

// Whether the unit has a door key file: anything at unit path `path` (a file the door would
// refuse counts too, as does a path that cannot be looked at for another reason than its
// absence). Result true when something is there or it cannot be told; false only when nothing
// is there.
[[nodiscard]] bool door_keys_present(const char *path);

// As door_keys_load, for a path of the machine the program runs on (no mapping).
[[nodiscard]] int door_keys_load_host(const char *host_path, DesfireSettings *keys, char *message,
                                      size_t message_size);

// The proof: on `ctx` (an activated ISO 14443-4 card), SelectApplication PROVISIONED_AID, then
// the authentication of key 1 with the key diversified from `uid` (`uid_len` bytes) and the
// read key name of `keys`. One select and one authentication, nothing more. Result 0 when the
// card proved it holds the key; -1 for anything else (no such application, another key, a
// failed or interrupted exchange, keys not loaded). The key and the random numbers are wiped and
// never printed.
[[nodiscard]] int door_card_prove(phpalI14443p4_Context *ctx, const DesfireSettings *keys,
                                  const uint8_t *uid, size_t uid_len);
