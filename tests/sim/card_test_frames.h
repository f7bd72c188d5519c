// Reader frames for driving card models directly through RfCard::receive, as the reader chip
// puts them on the air.
#pragma once

#include "sim/cards/iso14443a_card.h"

#include <array>
#include <string>
#include <vector>

namespace card_test {

inline RfFrame short_frame(uint8_t command) {
    RfFrame f;
    f.bytes = {command};
    f.last_bits = 7;
    return f;
}

inline RfFrame crc_frame(std::vector<uint8_t> bytes) {
    RfFrame f;
    f.bytes = std::move(bytes);
    f.crc = true;
    return f;
}

inline RfFrame plain_frame(std::vector<uint8_t> bytes) {
    RfFrame f;
    f.bytes = std::move(bytes);
    return f;
}

// ANTICOLLISION of cascade level `level` (0-based) with the first `known_bits` bits of `bits`.
inline RfFrame anticollision(unsigned level, const std::array<uint8_t, 5> &bits,
                             unsigned known_bits) {
    RfFrame f;
    const unsigned nvb_bytes = 2 + known_bits / 8, nvb_bits = known_bits % 8;
    f.bytes = {ISO14443A_SEL[level], static_cast<uint8_t>(nvb_bytes << 4 | nvb_bits)};
    for (unsigned i = 0; i < (known_bits + 7) / 8; ++i) {
        uint8_t b = bits[i];
        if (i == known_bits / 8 && nvb_bits)
            b = static_cast<uint8_t>(b & ((1u << nvb_bits) - 1));
        f.bytes.push_back(b);
    }
    f.last_bits = static_cast<uint8_t>(nvb_bits);
    return f;
}

inline RfFrame select(unsigned level, const std::array<uint8_t, 5> &bits) {
    return crc_frame({ISO14443A_SEL[level], 0x70, bits[0], bits[1], bits[2], bits[3], bits[4]});
}

inline RfFrame hlta() {
    return crc_frame({ISO14443A_HLTA, 0x00});
}

// The bytes of an answer frame ({} when silent).
inline std::vector<uint8_t> answer_bytes(const RfAnswer &a) {
    return a.kind == RfAnswerKind::Silent ? std::vector<uint8_t>{} : a.frame.bytes;
}

// REQA (or WUPA), then ANTICOLLISION and SELECT at each level; the SAKs in order. Stops at the
// first silent answer.
inline std::vector<uint8_t> activate(Iso14443aCard &card, uint8_t wake = ISO14443A_REQA) {
    std::vector<uint8_t> saks;
    if (card.receive(short_frame(wake)).kind != RfAnswerKind::Frame)
        return saks;
    const unsigned levels = iso14443a_cascade_levels(card.family().uid_bytes);
    for (unsigned level = 0; level < levels; ++level) {
        RfAnswer ac = card.receive(anticollision(level, {}, 0));
        if (ac.kind != RfAnswerKind::Frame || ac.frame.bytes.size() != 5)
            return saks;
        std::array<uint8_t, 5> bits{};
        std::copy(ac.frame.bytes.begin(), ac.frame.bytes.end(), bits.begin());
        RfAnswer sak = card.receive(select(level, bits));
        if (sak.kind != RfAnswerKind::Frame || sak.frame.bytes.size() != 1)
            return saks;
        saks.push_back(sak.frame.bytes[0]);
    }
    return saks;
}

} // namespace card_test
