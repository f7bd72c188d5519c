// Card events and the access decision. See card_events.h.
#include "app/card_events.h"

#include "app/access_rules.h"
#include "app/door.h"
#include "app/door_keys.h"
#include "app/local_socket.h"
#include "app/nvram.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "devices/mp3309a.h"
#include "devices/rfid125k.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "reader/tools/print_util.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t CARD_125K_NONE = 0;
constexpr uint32_t CARD_125K_ALL_ONES = 0xFFFFFFFF;
// A DESFire card's UID: 7 bytes, the only length a secured ID can be proven for.
constexpr size_t PROVABLE_UID_BYTES = 7;

// How a handler reports its access decision: the two handlers have always logged it in their
// own order and words, and the log is read by people and tools that know them.
struct DecisionLog {
    bool found_line_before_prompt; // "The card uid exist database" before the prompt is sent
    bool print_open_second;        // "### tm = N ### " with the second the door opened
    const char *unknown_line;      // the line for a card that is not enrolled
};

constexpr DecisionLog DECISION_LOG_125K = {
    true, false, "\nThe operate_id125k_log uid not exist database*********"};
constexpr DecisionLog DECISION_LOG_PN512 = {false, true,
                                            "\nThe card uid not exist database*********"};

// What the handler knows of the card in the field beyond its ID text: the family detect_card
// returned (CARD_NONE for a 125 kHz card) and the UID it handed back.
struct PresentedCard {
    uint32_t family;
    const uint8_t *uid;
    uint8_t uid_len;
};

constexpr PresentedCard CARD_125K_PRESENTED = {CARD_NONE, nullptr, 0};

// Whether the card in the field proves the key of its UID (door_keys.h): a DESFire card, still
// active from this poll's detection, the door key file accepted, and the proof passed within the
// poll's time budget. The keys are read for this card and wiped after it.
bool card_proven(const PresentedCard &card) {
    if (card.family != CARD_DESFIRE)
        return false;
    phpalI14443p4_Context *ctx = detect_card_session();
    if (!ctx)
        return false;
    DesfireSettings keys{};
    char message[512];
    int proven = -1;
    if (door_keys_load(DOOR_KEYS_PATH, &keys, message, sizeof message) != 0)
        std::printf("%s\n", message);
    else
        proven = door_card_prove(ctx, &keys, card.uid, card.uid_len);
    detect_card_session_end();
    desfire_settings_clear(&keys);
    return proven == 0;
}

// Whether enrolled ID `id` must prove its card: its mark says so, or its mark cannot be read
// (fail closed), or the database has no marks table at all while the unit has a door key file
// and the ID is a DESFire card's (14 digits: a 7-byte UID). Such a unit has secured its cards;
// a database put in place without the marks (a replacement renamed over the file holding
// `userinfo` alone) must not let a copy of a marked UID in, so every DESFire ID then proves its
// card until the marks are back. Other IDs cannot be proven (no DESFire card has their UID
// length) and keep the decision they always had.
bool proof_required(const char *id) {
    const int secured = DB_Is_Secured(id);
    if (secured != USERDB_NO_MARKS_TABLE)
        return secured != 0;
    if (std::strlen(id) != 2 * PROVABLE_UID_BYTES || !door_keys_present(DOOR_KEYS_PATH))
        return false;
    std::printf("DB_Is_Secured database %s has no door_secured table and this unit has %s: "
                "DESFire ID %s must prove its card \n",
                USERDB_PATH, DOOR_KEYS_PATH, id);
    return true;
}

// What the rules of enrolled ID `id` (access_rules.h) say now: -1 when they let it in (or it has
// none), otherwise the SiteRefusedReason. A database that cannot answer refuses (fail closed), as
// does a schedule the unit does not know. The unknown schedule gets a line of its own.
int32_t rules_refusal(const char *id) {
    AccessRules rules{};
    const int has = DB_Access_Rules(id, &rules);
    if (has == 0)
        return -1;
    if (has < 0)
        return SITE_REFUSED_DATABASE_ERROR;
    AccessWindow windows[ACCESS_WINDOWS_MAX];
    size_t count = 0;
    if (rules.schedule[0] != '\0' &&
        DB_Schedule_Windows(rules.schedule, rules.set_by, windows, ACCESS_WINDOWS_MAX, &count) != 0)
        return SITE_REFUSED_DATABASE_ERROR;
    const time_t now = plat_time(nullptr);
    tm local{};
    const tm *local_now = plat_localtime(&now, &local);
    const AccessVerdict verdict = access_rules_check(
        rules, windows, count, static_cast<int64_t>(now), local_now, ACCESS_CLOCK_FLOOR_S);
    switch (verdict) {
    case ACCESS_ALLOWED:
        return -1;
    case ACCESS_NOT_YET_VALID:
        return SITE_REFUSED_NOT_YET_VALID;
    case ACCESS_EXPIRED:
        return SITE_REFUSED_EXPIRED;
    case ACCESS_CLOCK_NOT_SET:
        std::printf("the clock (%lld) is before this build's date (%lld): not set\n",
                    static_cast<long long>(now), static_cast<long long>(ACCESS_CLOCK_FLOOR_S));
        return SITE_REFUSED_CLOCK_NOT_SET;
    case ACCESS_OUTSIDE_SCHEDULE:
        if (rules.schedule[0] != '\0' && count == 0)
            std::printf("schedule %s is not known at this unit (or has no window)\n",
                        rules.schedule);
        return SITE_REFUSED_OUTSIDE_SCHEDULE;
    }
    return SITE_REFUSED_OUTSIDE_SCHEDULE;
}

// The access decision for the card ID text `id`: looks it up in the user table, tells the audio
// player which prompt to play and, for an enrolled card, opens the door with the hold time
// (*openwait takes a non-zero result of open_the_door). An enrolled ID that is secured (or whose
// mark cannot be read) opens only for a card that proves its key; any other card gets prompt 2
// and "The card uid failed its proof". `log` gives the handler's lines.
void access_decide(const char *id, const PresentedCard &card, const DecisionLog &log,
                   uint32_t *openwait) {
    const int found = DB_Lookup_User(id);
    if (found != 1) {
        site_event_presented(SITE_EVENT_REFUSED, id,
                             found < 0 ? SITE_REFUSED_DATABASE_ERROR : SITE_REFUSED_UNKNOWN);
        (void)local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_UNKNOWN);
        std::puts(log.unknown_line);
        return;
    }
    if (proof_required(id) && !card_proven(card)) {
        site_event_presented(SITE_EVENT_PROOF_FAILED, id, 0);
        (void)local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_UNKNOWN);
        std::puts(CARD_PROOF_FAILED_LINE);
        return;
    }
    // The rules come after the proof: a copied card of a secured ID is reported as what it is,
    // whatever the hour.
    const int32_t refusal = rules_refusal(id);
    if (refusal >= 0) {
        site_event_presented(SITE_EVENT_REFUSED, id, refusal);
        (void)local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_UNKNOWN);
        std::printf(CARD_RULES_REFUSED_LINE, site_refused_reason_name(refusal));
        return;
    }
    // The decision is what the site hears of, whether or not the relay then switches (the relay's
    // own event follows when it does).
    site_event_presented(SITE_EVENT_GRANTED, id, 0);
    if (log.found_line_before_prompt)
        std::puts("\nThe card uid exist database*********");
    (void)local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_ENROLLED);
    if (!log.found_line_before_prompt)
        std::puts("\nThe card uid exist database*********");
    const uint32_t opened = open_the_door(*openwait, static_cast<uint32_t>(door_params.openHoldTm));
    if (opened == 0)
        return;
    if (log.print_open_second)
        std::printf("### tm = %d ### \n", static_cast<int>(opened));
    *openwait = opened;
}
} // namespace

void card_125k_text(uint32_t number, char out[CARD_125K_TEXT_BYTES]) {
    std::snprintf(out, CARD_125K_TEXT_BYTES, "%02x%02x%02x%02x", (number >> 24) & 0xFFu,
                  (number >> 16) & 0xFFu, (number >> 8) & 0xFFu, number & 0xFFu);
}

int card_uid_text(const uint8_t *uid, size_t len_bytes, char out[CARD_UID_TEXT_BYTES]) {
    out[0] = '\0';
    if (!uid || (len_bytes != 4 && len_bytes != 7 && len_bytes != 10))
        return -1;
    for (size_t i = 0; i < len_bytes; ++i)
        std::snprintf(out + 2 * i, 3, "%02X", uid[i]);
    return 0;
}

int operate_id125k_log(uint32_t *openwait) {
    uint32_t carId = 0;
    (void)rfid125k_get_card(&carId); // on failure carId stays 0: no card
    if (carId == CARD_125K_NONE || carId == CARD_125K_ALL_ONES) {
        site_events_presentation_end();
        return 0;
    }
    backlight_on();
    std::printf("operate_id125k_log carId is:%d*********\n", static_cast<int32_t>(carId));
    char uid_str[CARD_125K_TEXT_BYTES];
    card_125k_text(carId, uid_str);
    std::printf("\nUid uid_str is:%s*********\n", uid_str);
    access_decide(uid_str, CARD_125K_PRESENTED, DECISION_LOG_125K, openwait);
    return 0;
}

int operate_pn512_log(uint32_t *openwait) {
    uint8_t uid[DETECT_UID_BYTES] = {};
    uint8_t uid_len = 0;
    const uint32_t card = detect_card(uid, &uid_len);
    if (card == CARD_NONE) {
        site_events_presentation_end();
        return 0;
    }
    if (card == CARD_DESFIRE)
        std::puts("\nCardType is mifare DESFire");
    else if (card == CARD_MFC_1K)
        std::puts("\nCardType is mifare classic 1K");
    else if (card == CARD_MFC_4K)
        std::puts("\nCardType is mifare classic 4K");
    std::printf("\nUid len is:%d*********\n", uid_len);
    std::printf("\nThe card type ID is:%d\n", static_cast<int>(card));
    print_title("\nThe card uid is:");
    print_hex_bytes(uid, uid_len);
    std::printf("\n");

    char uid_str[CARD_UID_TEXT_BYTES];
    if (card_uid_text(uid, uid_len, uid_str) != 0) {
        std::puts("\nThe uid len error*********");
        return -1;
    }
    backlight_on();
    access_decide(uid_str, PresentedCard{card, uid, uid_len}, DECISION_LOG_PN512, openwait);
    return static_cast<int>(card);
}
