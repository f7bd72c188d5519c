// Card events and the access decision.
//
// Once per loop pass the daemon polls its one card reader. A card number becomes a card ID
// text; the backlight is raised; the ID is looked up in the user database; the audio player is
// told which prompt to play (PROMPT_CARD_ENROLLED or PROMPT_CARD_UNKNOWN, local_socket.h) and
// an enrolled card opens the door with the hold time. Enrolment is the whole decision: the
// existence of a `userinfo` row with the ID opens the door, whatever the row's other columns.
// An enrolled ID may be marked secured (userdb.h): it then opens the door only when the card
// in the field is a DESFire card that proves the key diversified from its UID (door_keys.h),
// inside the poll's time budget; any other card carrying the ID gets prompt 2, the door is not
// touched and CARD_PROOF_FAILED_LINE is logged (never a key or a random number). On a unit with a
// door key file, a database without the marks table (`door_secured`) makes every DESFire ID
// (14 digits) prove its card: the marks cannot vanish with a database replaced by one that
// holds `userinfo` alone.
// An enrolled ID that may open (proof included) is then held to its rules (access_rules.h):
// validity and a weekly schedule, by the unit's clock and time zone. A rule that refuses gets
// prompt 2, the door is not touched and CARD_RULES_REFUSED_LINE names the reason; an ID without
// rules opens as it always has.
// Each decision is handed to the site agent as one event per presentation (site_events.h):
// granted, refused with its reason (SiteRefusedReason), or failed its proof. A card resting on
// the reader is decided, prompted and logged on every pass as before, but the site hears of it
// once; a poll that finds no card ends the presentation.
// The handlers keep no state between polls beyond that; `openwait` belongs to the main loop.
//
// Card ID texts:
//   13.56 MHz UID of 4, 7 or 10 bytes   8, 14 or 20 upper-case digits, UID byte 0 first
//   125 kHz card number                 8 lower-case digits, most significant byte first
#pragma once

#include <cstddef>
#include <cstdint>

// The log line of an enrolled, secured ID whose card failed its proof.
constexpr const char *CARD_PROOF_FAILED_LINE = "\nThe card uid failed its proof*********";

// The log line of an enrolled ID its rules refuse now (printf format: the reason's name,
// site_refused_reason_name).
constexpr const char *CARD_RULES_REFUSED_LINE =
    "\nThe card uid refused by its rules: %s*********\n";

// Buffer sizes of the ID texts, terminating NUL included.
constexpr size_t CARD_UID_TEXT_BYTES = 21;
constexpr size_t CARD_125K_TEXT_BYTES = 9;

// Writes the 125 kHz ID text of `number` to `out` (CARD_125K_TEXT_BYTES).
void card_125k_text(uint32_t number, char out[CARD_125K_TEXT_BYTES]);

// Writes the upper-case ID text of the `len_bytes`-byte UID to `out` (CARD_UID_TEXT_BYTES).
// Result 0; -1 (`out` empty) for a length other than 4, 7 or 10.
int card_uid_text(const uint8_t *uid, size_t len_bytes, char out[CARD_UID_TEXT_BYTES]);

// Polls the 125 kHz reader once. A number other than 0 and 0xFFFFFFFF is a card event: the
// backlight is raised, the ID looked up, the prompt sent and, for an enrolled card, the door
// opened with the hold time (*openwait takes a non-zero result of open_the_door). A failed
// read counts as no card. Result 0.
int operate_id125k_log(uint32_t *openwait);

// Polls the 13.56 MHz reader once (detect_card) and logs what it found. A card with a UID of 4,
// 7 or 10 bytes is a card event as above (ID text in upper case). Result: 0 when no card was
// found; -1 when the poll returned a card or a reader failure without a usable UID (nothing
// else happens then); otherwise the card family code detect_card returned.
int operate_pn512_log(uint32_t *openwait);
