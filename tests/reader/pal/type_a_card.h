// The type A side of the layer-4 test card (iso4_card.h) of the protocol-layer tests, on the RF
// interface (the 3A tests themselves run on the card models of sim/cards): the
// states IDLE, READY (per cascade level), ACTIVE and HALT, REQA against WUPA, anticollision by
// NVB answering the remaining bits of the level, SELECT with CRC_A, HLTA only with a valid
// CRC_A, cascade tag 0x88 and BCC for 4-, 7- and 10-byte UIDs. A frame it does not expect sends
// it back to IDLE (or HALT) without an answer. In ACTIVE, frames other than HLTA go to `app`
// (for the layers above 3A), or reset the card when there is none.
//
// Frame faults come from the card models' fault plan (sim/cards/card_faults.h): `fault_plan`
// applies Deaf and the faults that bend an answer to every frame, those `app` answers
// included; frame numbers count since the card was last powered (FrameSincePowerOn) or made
// (FrameAbsolute). SilentForGood and Removal are for the card models themselves.
#pragma once

#include "sim/cards/card_faults.h"
#include "sim/cards/rf_card.h"

#include <cstring>
#include <functional>
#include <vector>

class TypeACard : public RfCard {
  public:
    enum class State { Off, Idle, Ready, Active, Halt };

    TypeACard(std::vector<uint8_t> uid_bytes, uint8_t atqa0, uint8_t atqa1, uint8_t final_sak)
        : uid(std::move(uid_bytes)), atqa{atqa0, atqa1}, sak(final_sak) {}

    void power(bool on) override {
        state = on ? State::Idle : State::Off;
        from_halt = false;
        authenticated = false;
        frames_since_power_on = 0;
    }

    RfAnswer receive(const RfFrame &f) override {
        received.push_back(f);
        if (state == State::Off)
            return rf_answer_silent();
        ++frames_since_power_on;
        ++frames_total;
        bool deaf = false;
        std::vector<const CardFault *> on_answer;
        for (CardFault &fault : fault_plan) {
            if (!card_fault_fires(fault, frames_since_power_on, frames_total, !f.bytes.empty(),
                                  f.bytes.empty() ? 0 : f.bytes[0]))
                continue;
            if (fault.kind == CardFaultKind::Deaf)
                deaf = true;
            else
                on_answer.push_back(&fault);
        }
        if (deaf)
            return rf_answer_silent(); // not heard: no state change either
        RfAnswer answer = run(f);
        for (const CardFault *fault : on_answer)
            card_fault_apply(*fault, answer);
        return answer;
    }

    RfAuthAnswer authenticate(uint8_t, uint8_t, const uint8_t *key, const uint8_t *uid4) override {
        if (state != State::Active)
            return RfAuthAnswer::Silent;
        const uint8_t *mine = uid.data() + uid.size() - 4;
        if (std::memcmp(uid4, mine, 4) != 0)
            return RfAuthAnswer::Silent;
        authenticated = std::memcmp(key, auth_key, 6) == 0;
        return authenticated ? RfAuthAnswer::Accept : RfAuthAnswer::WrongKey;
    }

    // The 5 bytes of cascade level `n`: UID CLn (with the cascade tag when the UID continues)
    // and BCC.
    std::vector<uint8_t> level_bytes(unsigned n) const {
        const unsigned levels = uid.size() == 4 ? 1 : uid.size() == 7 ? 2 : 3;
        std::vector<uint8_t> b;
        if (n + 1 < levels) {
            b = {0x88, uid[3 * n], uid[3 * n + 1], uid[3 * n + 2]};
        } else {
            b.assign(uid.end() - 4, uid.end());
        }
        b.push_back(static_cast<uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3]));
        return b;
    }
    unsigned levels() const { return uid.size() == 4 ? 1 : uid.size() == 7 ? 2 : 3; }

    std::vector<uint8_t> uid;
    uint8_t atqa[2];
    uint8_t sak;
    uint8_t auth_key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::function<RfAnswer(const RfFrame &)> app;
    std::vector<CardFault> fault_plan;
    std::vector<RfFrame> received;
    State state = State::Off;
    unsigned level = 0;
    bool from_halt = false;
    bool authenticated = false;
    uint32_t frames_since_power_on = 0;
    uint32_t frames_total = 0;

  private:
    // The card's own answer to a frame it heard, before any fault.
    RfAnswer run(const RfFrame &f) {
        const bool short_frame = f.bytes.size() == 1 && f.last_bits == 7 && !f.crc;
        if (short_frame && (f.bytes[0] == 0x26 || f.bytes[0] == 0x52)) {
            const bool wake = f.bytes[0] == 0x52;
            if (state == State::Idle || (wake && state == State::Halt)) {
                from_halt = state == State::Halt;
                state = State::Ready;
                level = 0;
                return rf_answer_frame({atqa[0], atqa[1]});
            }
            if (state == State::Idle || state == State::Halt)
                return rf_answer_silent();
            return fall_back();
        }
        if (state == State::Ready)
            return in_ready(f);
        if (state == State::Active) {
            if (f.crc && f.bytes.size() == 2 && f.bytes[0] == 0x50 && f.bytes[1] == 0x00) {
                state = State::Halt;
                return rf_answer_silent();
            }
            if (app)
                return app(f);
            return fall_back();
        }
        return rf_answer_silent(); // IDLE and HALT wait for REQA / WUPA
    }

    RfAnswer fall_back() {
        state = from_halt ? State::Halt : State::Idle;
        authenticated = false;
        return rf_answer_silent();
    }

    static uint8_t bit_of(const std::vector<uint8_t> &b, unsigned i) {
        return static_cast<uint8_t>((b[i / 8] >> (i % 8)) & 1);
    }

    RfAnswer in_ready(const RfFrame &f) {
        static constexpr uint8_t SEL[3] = {0x93, 0x95, 0x97};
        if (f.bytes.size() < 2 || f.bytes[0] != SEL[level])
            return fall_back();
        const std::vector<uint8_t> mine = level_bytes(level);
        const uint8_t nvb = f.bytes[1];
        if (nvb == 0x70) { // SELECT
            if (!f.crc || f.bytes.size() != 7)
                return fall_back();
            if (!std::equal(mine.begin(), mine.end(), f.bytes.begin() + 2))
                return rf_answer_silent(); // another card's UID: stay READY
            if (level + 1 < levels()) {
                ++level;
                return rf_answer_frame({0x04}, true);
            }
            state = State::Active;
            return rf_answer_frame({sak}, true);
        }
        if (f.crc || nvb < 0x20 || nvb > 0x67 || (nvb & 0x0F) > 7)
            return fall_back();
        const unsigned known = (nvb >> 4) * 8u + (nvb & 7u) - 16u;
        const std::vector<uint8_t> sent(f.bytes.begin() + 2, f.bytes.end());
        if (sent.size() * 8 < known)
            return fall_back();
        for (unsigned i = 0; i < known; ++i)
            if (bit_of(sent, i) != bit_of(mine, i))
                return rf_answer_silent(); // not this card: stay READY, silent
        std::vector<uint8_t> rest((40 - known + 7) / 8, 0);
        for (unsigned i = known; i < 40; ++i)
            rest[(i - known) / 8] = static_cast<uint8_t>(rest[(i - known) / 8] |
                                                         (bit_of(mine, i) << ((i - known) % 8)));
        return rf_answer_frame(rest, false, static_cast<uint8_t>((40 - known) % 8));
    }
};
