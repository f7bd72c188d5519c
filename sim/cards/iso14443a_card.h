// ISO/IEC 14443-3 type A card: the base of every 13.56 MHz card model of the simulated board.
//
// It owns the card's identity (family and UID), its 3A state machine, its frame counters and its
// fault plan; the memory and the commands of an ACTIVE card belong to the derived models
// (MIFARE Classic, Ultralight, the ISO 14443-4 cards), which see only frames that the 3A layer
// does not handle itself.
//
// States and transitions (ISO/IEC 14443-3; a frame at another bit rate or framing is not heard):
//   POWER-OFF --field on--> IDLE                                       (power)
//   IDLE   --REQA or WUPA: ATQA--> READY                               (receive)
//   HALT   --WUPA: ATQA--> READY*                                      (receive)
//   READY  --ANTICOLLISION of its level, known bits match: the rest--> READY
//          --ANTICOLLISION or SELECT whose bits do not match: silent--> READY
//          --SELECT of its level, not the last: intermediate SAK--> READY (next level)
//          --SELECT of its last level: SAK--> ACTIVE
//   ACTIVE --HLTA (50 00 with a valid CRC_A): silent--> HALT          (go_halt)
//          --any other frame--> on_active_frame() of the model
//   ACTIVE in ISO/IEC 14443-4 (in_layer4(): after RATS) --every frame, HLTA and MFAuthent
//          included--> on_active_frame(); only the layer-4 model leaves this state (S(DESELECT)
//          to HALT); what is not a valid block there is ignored
//   READY, ACTIVE --anything else: silent--> IDLE                      (fall_back)
//   READY*, ACTIVE* behave as READY, ACTIVE but fall back to HALT.
//   any --field off--> POWER-OFF: protocol state lost, memory kept   (power, on_power)
// IDLE ignores everything but REQA/WUPA, HALT everything but WUPA. A frame whose Crypto1 flag
// differs from the card's (see set_crypto) is garbage to the card: an ACTIVE card falls back.
//
// The answer of every frame then goes through the fault plan (card_faults.h), so each model gets
// the faults without code of its own.
//
// Random ID (ISO/IEC 14443-3: a single-size UID whose uid0 is 0x08 is a random number the card
// generates dynamically): such a card draws uid1..uid3 afresh each time it is powered up. The
// UID it was made with is the one of its first power-up, so a test places the card it means;
// later draws come from a generator seeded from that UID, so a run repeats exactly.
#pragma once

#include "sim/cards/card_faults.h"
#include "sim/cards/rf_card.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// What the card model implements on top of the 3A layer.
enum class CardModelKind {
    Plain,         // 3A only: an ACTIVE card understands nothing
    MifareClassic, // MIFARE Classic memory and commands
    Ultralight,    // MIFARE Ultralight pages
    Iso14443_4,    // an ISO/IEC 14443-4 card (ATS below); behaviour in the layer-4 models
};

// A card family as data. ATQA as received (first byte first); SAK per cascade level: sak[0] at
// level 1 ... sak[levels - 1] is the final SAK (levels = 1, 2, 3 for 4, 7, 10 UID bytes).
struct CardFamily {
    const char *kind; // "classic-1k", ...
    std::array<uint8_t, 2> atqa;
    uint8_t uid_bytes; // 4, 7 or 10
    std::array<uint8_t, 3> sak;
    std::vector<uint8_t> ats; // TL first, no CRC; empty without ISO/IEC 14443-4
    uint32_t memory_bytes;    // user-visible memory, 0 when not modelled
    CardModelKind model;
    uint8_t memory_sectors = 0; // MIFARE Classic: sectors (the 4K has 40)
};

// Cascade levels for a UID length (1 for 4 bytes, 2 for 7, 3 for 10).
unsigned iso14443a_cascade_levels(unsigned uid_bytes);

// The 3A states (READY*, ACTIVE* are READY, ACTIVE reached from HALT).
enum class Iso14443aState { PowerOff, Idle, Ready, Active, Halt, ReadyStar, ActiveStar };

const char *iso14443a_state_name(Iso14443aState state);

// Short frames and the HLTA.
constexpr uint8_t ISO14443A_REQA = 0x26;
constexpr uint8_t ISO14443A_WUPA = 0x52;
constexpr uint8_t ISO14443A_HLTA = 0x50;
constexpr uint8_t ISO14443A_CASCADE_TAG = 0x88;
constexpr uint8_t ISO14443A_SAK_CASCADE = 0x04; // UID not complete
constexpr uint8_t ISO14443A_SEL[3] = {0x93, 0x95, 0x97};
// uid0 of a single-size UID that is a random ID (RID).
constexpr uint8_t ISO14443A_UID0_RANDOM_ID = 0x08;

class Iso14443aCard : public RfCard {
  public:
    // `uid` must have family.uid_bytes bytes.
    Iso14443aCard(const CardFamily &family, std::vector<uint8_t> uid);

    // The 3A layer, the counters and the fault plan; models extend the protected hooks below
    // instead of overriding these.

    void power(bool on) override;
    RfAnswer receive(const RfFrame &frame) override;
    RfAuthAnswer authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                              const uint8_t *uid) override;

    // The UID the card answers with now (a random-ID card's changes at each power-up).
    const std::vector<uint8_t> &uid() const { return uid_; }
    // A single-size UID starting with 0x08: the card draws a new one at each power-up.
    bool random_id() const { return uid_.size() == 4 && uid_[0] == ISO14443A_UID0_RANDOM_ID; }
    const char *kind() const { return family_.kind; }
    const CardFamily &family() const { return family_; }
    Iso14443aState state() const { return state_; }
    bool powered() const { return state_ != Iso14443aState::PowerOff; }

    // Another ATQA or final SAK than the family's, for trying odd cards on the board. The
    // intermediate SAKs stay.
    void set_atqa(std::array<uint8_t, 2> atqa) { family_.atqa = atqa; }
    void set_final_sak(uint8_t sak);

    // The 40 bits of cascade level `level` (0-based): 4 UID bytes (or the cascade tag and 3) and
    // their BCC.
    std::array<uint8_t, 5> cascade_level_bytes(unsigned level) const;

    // Fault plan, applied to every later frame. SilentForGood keeps the card mute until
    // clear_faults().
    std::vector<CardFault> fault_plan;
    void clear_faults();

    // Removal: whether the card is in the field, and putting it back (powered at once when the
    // field is on; it then starts in IDLE).
    bool present() const { return present_; }
    void put_back();

    // Frames received (including frames not heard or not understood, and MFAuthent's first
    // frame): since the card was last powered, and since it was made.
    uint32_t frames_since_power_on() const { return frames_since_power_on_; }
    uint32_t frames_total() const { return frames_total_; }

  protected:
    // A frame for the ACTIVE card (ACTIVE or ACTIVE*) that is not a valid HLTA. The default
    // does what a 3A card does with a frame it does not understand: back to IDLE (HALT), silent.
    virtual RfAnswer on_active_frame(const RfFrame &frame);
    // MFAuthent's first frame reached the ACTIVE card (60/61, block; key and UID as the reader
    // used them). The default is a card without MIFARE authentication: it falls back, silent.
    virtual RfAuthAnswer on_authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                         const uint8_t *uid);
    // Field on (true) or off (false). Models drop their protocol state here; memory stays.
    virtual void on_power(bool on);
    // True once the ACTIVE card speaks ISO/IEC 14443-4 (it took a RATS): the 3A layer then
    // neither halts it on HLTA nor drops it on a frame it cannot read; every frame goes to
    // on_active_frame(). The default: a card without layer 4.
    virtual bool in_layer4() const { return false; }
    // The card left ACTIVE (HLTA, a fall-back, field off, removal): models drop their
    // authentication and pending operations here. The default does nothing.
    virtual void on_leave_active();

    // Leaving ACTIVE: to HALT, to IDLE, or back where the card came from (IDLE, or HALT for a
    // card woken from HALT). Each drops the Crypto1 state and the bit rate.
    void go_halt();
    void go_idle();
    void fall_back();
    bool came_from_halt() const {
        return state_ == Iso14443aState::ReadyStar || state_ == Iso14443aState::ActiveStar;
    }
    bool active() const {
        return state_ == Iso14443aState::Active || state_ == Iso14443aState::ActiveStar;
    }

    // Crypto1 between reader and card: after an authentication frames must carry the crypto
    // flag (and before it must not).
    void set_crypto(bool on) { crypto_ = on; }
    bool crypto() const { return crypto_; }

    // Bit rate the card receives and sends at (0 = 106 kbit/s ... 3 = 848), for PPS.
    void set_bit_rate(uint8_t speed) { speed_ = speed; }
    uint8_t bit_rate() const { return speed_; }

    // The last 4 UID bytes: what a card checks against the reader's MFAuthent UID.
    std::array<uint8_t, 4> auth_uid() const;

    // The frame's bytes as the card reads them: the payload when a valid CRC_A ends the frame
    // (sent by the chip, or appended by the reader's software), false otherwise (no CRC, a wrong
    // one, a partial last byte or no parity).
    static bool frame_payload(const RfFrame &frame, std::vector<uint8_t> &payload);
    // Answers: a frame with CRC_A, a 4-bit ACK/NAK, silence.
    static RfAnswer answer_with_crc(std::vector<uint8_t> bytes);
    static RfAnswer answer_4bit(uint8_t code);

  private:
    struct FrameFaults {
        bool removed = false;
        bool deaf = false;
        std::vector<const CardFault *> on_answer;
    };
    FrameFaults take_frame_faults(bool has_command, uint8_t command);
    RfAnswer run_3a(const RfFrame &frame);
    RfAnswer ready_frame(const RfFrame &frame);
    void enter_power_off();
    void enter(Iso14443aState state);

    CardFamily family_;
    std::vector<uint8_t> uid_;
    Iso14443aState state_ = Iso14443aState::PowerOff;
    unsigned level_ = 0; // cascade level being resolved in READY
    bool crypto_ = false;
    uint8_t speed_ = 0;
    bool field_on_ = false;
    bool present_ = true;
    bool mute_ = false;
    uint32_t frames_since_power_on_ = 0;
    uint32_t frames_total_ = 0;
    uint32_t power_ups_ = 0;
    std::mt19937 random_id_rng_; // draws of a random-ID card, seeded from its first UID
};
