// ISO/IEC 14443-3 type A card: state machine, anticollision and the fault plan; see
// iso14443a_card.h for the states and transitions.
#include "sim/cards/iso14443a_card.h"

#include <cassert>
#include <cstring>

// Drives a simulated card from field-on to selection and passes frames of a selected card to the
// model built on top. receive() counts a frame and collects the faults it fires, lets run_3a() act
// on it by state, then applies those faults to the answer. run_3a() uses ready_frame() while the
// UID is being resolved and on_active_frame() afterwards; authenticate() is a second entry with
// the same counters and faults. Power must come first, because an unpowered or absent card neither
// counts nor answers. Drops to IDLE, HALT or POWER-OFF go through enter(), which clears the
// cascade level, cipher flag and bit rate together.
unsigned iso14443a_cascade_levels(unsigned uid_bytes) {
    return uid_bytes <= 4 ? 1u : uid_bytes <= 7 ? 2u : 3u;
}

const char *iso14443a_state_name(Iso14443aState state) {
    switch (state) {
    case Iso14443aState::PowerOff:
        return "POWER-OFF";
    case Iso14443aState::Idle:
        return "IDLE";
    case Iso14443aState::Ready:
        return "READY";
    case Iso14443aState::Active:
        return "ACTIVE";
    case Iso14443aState::Halt:
        return "HALT";
    case Iso14443aState::ReadyStar:
        return "READY*";
    case Iso14443aState::ActiveStar:
        return "ACTIVE*";
    }
    return "?";
}

// The card keeps its own CardFamily, so set_atqa() and set_final_sak() change this card alone. The
// checks read uid_ because the parameter has already been moved from.
Iso14443aCard::Iso14443aCard(const CardFamily &family, std::vector<uint8_t> uid)
    : family_(family), uid_(std::move(uid)) {
    assert(uid_.size() == family_.uid_bytes);
    assert(uid_.size() == 4 || uid_.size() == 7 || uid_.size() == 10);
    std::seed_seq seed(uid_.begin(), uid_.end());
    random_id_rng_.seed(seed);
}

void Iso14443aCard::set_final_sak(uint8_t sak) {
    // The final SAK sits at index levels - 1: for a 7-byte UID that is sak[1], and sak[0], the
    // intermediate one, stays as it was.
    family_.sak[iso14443a_cascade_levels(static_cast<unsigned>(uid_.size())) - 1] = sak;
}

// Requires level to be below the cascade level count, otherwise the UID is read past its end. A
// 7-byte UID gives the tag and uid0..uid2 at level 0, then uid3..uid6 at level 1.
std::array<uint8_t, 5> Iso14443aCard::cascade_level_bytes(unsigned level) const {
    std::array<uint8_t, 5> out{};
    const unsigned levels = iso14443a_cascade_levels(static_cast<unsigned>(uid_.size()));
    // Each level before the last carries three UID bytes, so the last level of a 10-byte UID
    // (level 2) starts at byte 6.
    const size_t first = 3 * size_t{level};
    if (level + 1 < levels) {
        out[0] = ISO14443A_CASCADE_TAG;
        for (size_t i = 0; i < 3; ++i)
            out[1 + i] = uid_[first + i];
    } else {
        for (size_t i = 0; i < 4; ++i)
            out[i] = uid_[first + i];
    }
    // The check byte covers the cascade tag too: 88 04 11 22 gives BF.
    out[4] = static_cast<uint8_t>(out[0] ^ out[1] ^ out[2] ^ out[3]);
    return out;
}

std::array<uint8_t, 4> Iso14443aCard::auth_uid() const {
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), uid_.data() + uid_.size() - 4, 4);
    return out;
}

// Ends muteness along with the plan, but a card taken away by a Removal fault stays away until
// put_back().
void Iso14443aCard::clear_faults() {
    fault_plan.clear();
    mute_ = false;
}

void Iso14443aCard::put_back() {
    if (present_)
        return;
    // Must be set before power(), which returns early for an absent card.
    present_ = true;
    if (field_on_)
        power(true);
}

// ---- power ------------------------------------------------------------------------------

void Iso14443aCard::power(bool on) {
    // Recorded even while the card is absent, so that put_back() knows whether to power it at
    // once.
    field_on_ = on;
    if (!present_)
        return;
    if (on) {
        // Switching on a field that is already on must not restart the card or draw a new random
        // UID.
        if (state_ != Iso14443aState::PowerOff)
            return;
        state_ = Iso14443aState::Idle;
        level_ = 0;
        crypto_ = false;
        speed_ = 0;
        frames_since_power_on_ = 0;
        // power_ups_ is still 0 at the first power-up, which keeps the given UID. The loop starts
        // at 1 so that uid0 stays 0x08 and random_id() remains true for later draws.
        if (random_id() && power_ups_ > 0)
            for (size_t i = 1; i < uid_.size(); ++i)
                uid_[i] = static_cast<uint8_t>(random_id_rng_() & 0xFF);
        ++power_ups_;
        on_power(true);
        return;
    }
    if (state_ != Iso14443aState::PowerOff)
        enter_power_off();
}

void Iso14443aCard::enter_power_off() {
    // enter() comes first, so a model that was ACTIVE gets on_leave_active() before
    // on_power(false).
    enter(Iso14443aState::PowerOff);
    on_power(false);
}

void Iso14443aCard::enter(Iso14443aState state) {
    // Read before state_ is overwritten, since active() looks at state_. The hook runs last, so
    // the model sees the new state with the cipher flag and bit rate already cleared.
    const bool was_active = active();
    state_ = state;
    level_ = 0;
    crypto_ = false;
    speed_ = 0;
    if (was_active)
        on_leave_active();
}

void Iso14443aCard::go_halt() {
    enter(Iso14443aState::Halt);
}

void Iso14443aCard::go_idle() {
    enter(Iso14443aState::Idle);
}

void Iso14443aCard::fall_back() {
    // The starred states remember that the card was woken from HALT. HALT itself is tested
    // separately because came_from_halt() does not include it.
    if (came_from_halt() || state_ == Iso14443aState::Halt)
        go_halt();
    else
        go_idle();
}

void Iso14443aCard::on_power(bool) {}

void Iso14443aCard::on_leave_active() {}

// ---- frames -----------------------------------------------------------------------------

// Counts a frame (a plain frame or MFAuthent's) and sorts the faults it fires: removal (the card
// leaves the field at once), deafness, muteness for good (kept in mute_), and the faults that
// bend the answer.
Iso14443aCard::FrameFaults Iso14443aCard::take_frame_faults(bool has_command, uint8_t command) {
    // Counted before the plan is consulted, so the first frame after power-up is matched as number
    // 1.
    ++frames_since_power_on_;
    ++frames_total_;
    FrameFaults out;
    for (CardFault &f : fault_plan) {
        if (!card_fault_fires(f, frames_since_power_on_, frames_total_, has_command, command))
            continue;
        switch (f.kind) {
        case CardFaultKind::Removal:
            out.removed = true;
            break;
        case CardFaultKind::Deaf:
            out.deaf = true;
            break;
        case CardFaultKind::SilentForGood:
            mute_ = true;
            break;
        default:
            // These pointers refer into fault_plan, so the plan must not be resized or cleared
            // until the current frame has been dealt with.
            out.on_answer.push_back(&f);
            break;
        }
    }
    // Done after the loop, so the remaining faults of the plan are still examined for this frame
    // and the power-off hooks run once even if several removals fire.
    if (out.removed) {
        present_ = false;
        enter_power_off();
    }
    return out;
}

RfAnswer Iso14443aCard::receive(const RfFrame &frame) {
    if (!present_ || state_ == Iso14443aState::PowerOff)
        return rf_answer_silent();
    const bool has_command = !frame.bytes.empty();
    // An empty frame passes command 0 with has_command false, which keeps it distinct from a real
    // command byte of 0.
    const FrameFaults faults = take_frame_faults(has_command, has_command ? frame.bytes[0] : 0);
    if (faults.removed || faults.deaf)
        return rf_answer_silent();

    const uint8_t speed = speed_; // an answer goes out at the rate the frame came in
    RfAnswer answer = run_3a(frame);
    if (answer.kind != RfAnswerKind::Silent) {
        answer.frame.speed = speed;
        answer.frame.framing = 0;
    }
    // Faults are applied in plan order, each to the result of the one before, and also when the
    // answer is already silent.
    for (const CardFault *f : faults.on_answer)
        card_fault_apply(*f, answer);
    // Tested after run_3a(), so a mute card still changes state as if it had answered. The frame
    // that fires SilentForGood is silenced as well.
    if (mute_)
        return rf_answer_silent();
    return answer;
}

RfAnswer Iso14443aCard::run_3a(const RfFrame &frame) {
    if (frame.framing != 0 || frame.speed != speed_)
        return rf_answer_silent(); // another modulation: nothing the card can demodulate
    // REQA and WUPA are 7-bit frames without CRC; the same value sent as a full byte does not wake
    // the card.
    const bool short_frame = frame.bytes.size() == 1 && frame.last_bits == 7 && !frame.crc;
    const uint8_t first = frame.bytes.empty() ? 0 : frame.bytes[0];
    switch (state_) {
    case Iso14443aState::PowerOff:
        return rf_answer_silent();
    case Iso14443aState::Idle:
    case Iso14443aState::Halt: {
        const bool wakes = short_frame && !frame.crypto &&
                           (first == ISO14443A_WUPA ||
                            (first == ISO14443A_REQA && state_ == Iso14443aState::Idle));
        if (!wakes)
            return rf_answer_silent();
        // Assigned without enter(), which would lose nothing here but also do nothing useful: the
        // card was not active, so no leave hook is due.
        state_ = state_ == Iso14443aState::Idle ? Iso14443aState::Ready : Iso14443aState::ReadyStar;
        level_ = 0;
        return rf_answer_frame({family_.atqa[0], family_.atqa[1]});
    }
    case Iso14443aState::Ready:
    case Iso14443aState::ReadyStar:
        return ready_frame(frame);
    case Iso14443aState::Active:
    case Iso14443aState::ActiveStar: {
        // In ISO/IEC 14443-4 only S(DESELECT) ends the state: an HLTA is no valid block there
        // and is ignored with everything else the layer-4 model does not take.
        if (in_layer4())
            return on_active_frame(frame);
        if (frame.crypto != crypto_) { // garbage to the card's (or the reader's) cipher
            fall_back();
            return rf_answer_silent();
        }
        std::vector<uint8_t> payload;
        // frame_payload() strips a CRC appended by software, so both ways of sending HLTA leave 50
        // 00 here. One with a wrong CRC goes on to the model as an ordinary frame.
        if (frame_payload(frame, payload) && payload.size() == 2 && payload[0] == ISO14443A_HLTA &&
            payload[1] == 0x00) {
            go_halt();
            return rf_answer_silent();
        }
        return on_active_frame(frame);
    }
    }
    return rf_answer_silent();
}

// READY: ANTICOLLISION and SELECT of the level being resolved. NVB counts the bytes (high nibble)
// and bits (low nibble) sent, SEL and NVB included; the known bits are the first ones of the
// level's 40, and the card answers the rest, starting with the first unknown bit.
RfAnswer Iso14443aCard::ready_frame(const RfFrame &frame) {
    const unsigned levels = iso14443a_cascade_levels(static_cast<unsigned>(uid_.size()));
    // The order matters: the size test protects the reads of bytes 0 and 1, and the level test
    // protects the index into ISO14443A_SEL.
    if (frame.crypto || frame.bytes.size() < 2 || !frame.parity || level_ >= levels ||
        frame.bytes[0] != ISO14443A_SEL[level_]) {
        fall_back();
        return rf_answer_silent();
    }
    const uint8_t nvb = frame.bytes[1];
    const unsigned nvb_bytes = nvb >> 4, nvb_bits = nvb & 0x0Fu;
    // SEL and NVB themselves count as two bytes, so 0x20 means no UID bits are known and 0x70
    // means all 40 are. 0x71 would exceed the level and is refused.
    if (nvb_bytes < 2 || nvb_bytes > 7 || nvb_bits > 7 || (nvb_bytes == 7 && nvb_bits != 0)) {
        fall_back();
        return rf_answer_silent();
    }
    const std::array<uint8_t, 5> level_bytes = cascade_level_bytes(level_);

    if (nvb == 0x70) { // SELECT: the whole 40 bits and a CRC_A
        std::vector<uint8_t> payload;
        // Seven bytes are SEL, NVB, four UID or tag bytes and the check byte, with the CRC already
        // removed.
        if (!frame_payload(frame, payload) || payload.size() != 7) {
            fall_back();
            return rf_answer_silent();
        }
        if (std::memcmp(payload.data() + 2, level_bytes.data(), 5) != 0)
            return rf_answer_silent(); // another card is being selected
        // The post-increment answers with the SAK of the level just selected, then moves on: a
        // 7-byte UID sends sak[0] and next expects SEL 0x95.
        if (level_ + 1 < levels)
            return answer_with_crc({family_.sak[level_++]});
        state_ =
            state_ == Iso14443aState::Ready ? Iso14443aState::Active : Iso14443aState::ActiveStar;
        level_ = 0;
        return answer_with_crc({family_.sak[levels - 1]});
    }

    // ANTICOLLISION: exactly the bits NVB announces, no CRC.
    const size_t expected_bytes = nvb_bytes + (nvb_bits ? 1u : 0u);
    // A partial byte adds one to the length: NVB 0x43 needs five bytes, the last holding 3 valid
    // bits.
    if (frame.crc || frame.bytes.size() != expected_bytes || frame.last_bits != nvb_bits) {
        fall_back();
        return rf_answer_silent();
    }
    // NVB 0x43 gives (4 - 2) * 8 + 3 = 19 known bits, leaving 21 to answer. The largest value
    // reaching this point, 0x67, gives 39, so at least one bit is always left.
    const unsigned known = (nvb_bytes - 2) * 8 + nvb_bits;
    for (unsigned i = 0; i < known; ++i) {
        // Bits are compared in transmission order, least significant first within each byte; the
        // offset 2 skips SEL and NVB.
        const unsigned sent = (frame.bytes[2 + i / 8] >> (i % 8)) & 1u;
        const unsigned own = (level_bytes[i / 8] >> (i % 8)) & 1u;
        if (sent != own)
            return rf_answer_silent(); // not this card's UID: it stays READY and listens
    }
    std::vector<uint8_t> rest;
    for (unsigned i = known; i < 40; ++i)
        rest.push_back(static_cast<uint8_t>((level_bytes[i / 8] >> (i % 8)) & 1u));
    RfAnswer answer;
    answer.kind = RfAnswerKind::Frame;
    answer.frame = rf_frame_from_bits(rest);
    return answer;
}

RfAnswer Iso14443aCard::on_active_frame(const RfFrame &) {
    fall_back();
    return rf_answer_silent();
}

// ---- MFAuthent --------------------------------------------------------------------------

RfAuthAnswer Iso14443aCard::authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                         const uint8_t *uid) {
    if (!present_ || state_ == Iso14443aState::PowerOff)
        return RfAuthAnswer::Silent;
    const FrameFaults faults = take_frame_faults(true, auth_command);
    // A card switched to a higher bit rate does not hear this exchange; it is counted, but the
    // state stays.
    if (faults.removed || faults.deaf || speed_ != 0)
        return RfAuthAnswer::Silent;
    // Kept as a flag instead of returning at once: the model still handles the authentication and
    // may change state, while the reader gets nothing.
    bool silenced = false;
    for (const CardFault *f : faults.on_answer) {
        switch (f->kind) {
        case CardFaultKind::SilentOnce:
        case CardFaultKind::CutAfterBits: // the nonce never arrives whole
        case CardFaultKind::ParityError:
        case CardFaultKind::CrcError:
        case CardFaultKind::FlipBit:
        case CardFaultKind::BrokenStart:
            silenced = true;
            break;
        default:
            break;
        }
    }

    RfAuthAnswer answer = RfAuthAnswer::Silent;
    switch (state_) {
    case Iso14443aState::Active:
    case Iso14443aState::ActiveStar:
        // MFAuthent's first frame is no valid block to a card in ISO/IEC 14443-4: ignored.
        if (!in_layer4())
            answer = on_authenticate(auth_command, block, key, uid);
        break;
    case Iso14443aState::Ready:
    case Iso14443aState::ReadyStar:
        fall_back(); // not a frame of the anticollision
        break;
    // IDLE and HALT ignore the command and keep their state.
    default:
        break;
    }
    if (silenced || mute_)
        return RfAuthAnswer::Silent;
    return answer;
}

RfAuthAnswer Iso14443aCard::on_authenticate(uint8_t, uint8_t, const uint8_t *, const uint8_t *) {
    fall_back();
    return RfAuthAnswer::Silent;
}

// ---- helpers ----------------------------------------------------------------------------

bool Iso14443aCard::frame_payload(const RfFrame &frame, std::vector<uint8_t> &payload) {
    // Cleared first, so a false result leaves the payload empty.
    payload.clear();
    if (frame.bytes.empty() || frame.last_bits != 0 || !frame.parity)
        return false;
    // With this flag the CRC is not part of bytes, so they are taken whole.
    if (frame.crc) {
        payload = frame.bytes;
        return true;
    }
    const size_t n = frame.bytes.size();
    // Two CRC bytes and at least one byte of data are needed; this also keeps n - 2 above zero.
    if (n < 3)
        return false;
    const uint16_t crc = rf_crc_a(frame.bytes.data(), n - 2);
    // CRC_A travels low byte first: for 50 00 it is 0xCD57, so the frame ends in 57 CD.
    if (frame.bytes[n - 2] != (crc & 0xFF) || frame.bytes[n - 1] != (crc >> 8))
        return false;
    payload.assign(frame.bytes.begin(), frame.bytes.end() - 2);
    return true;
}

RfAnswer Iso14443aCard::answer_with_crc(std::vector<uint8_t> bytes) {
    return rf_answer_frame(std::move(bytes), true);
}

RfAnswer Iso14443aCard::answer_4bit(uint8_t code) {
    // Four valid bits go out without a CRC, and the mask drops the high nibble: 0x1A is sent as
    // 0xA.
    return rf_answer_frame({static_cast<uint8_t>(code & 0x0F)}, false, 4);
}
