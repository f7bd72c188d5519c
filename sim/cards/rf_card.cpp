// RF interface helpers and the scriptable card; see rf_card.h.
#include "sim/cards/rf_card.h"

// CRC_A's preset and polynomial are the standard's, written once for the reader and the board
// (the CRC tools' tests pin them to the ISO/IEC 14443-3 vectors); the register below is the
// board's own, so the reader's CRC routine is still checked against another one.
#include "reader/tools/crc_tools.h"

#include <cstring>

uint16_t rf_crc16_update(uint16_t reg, uint8_t byte, bool msb_first) {
    if (msb_first) {
        reg = static_cast<uint16_t>(reg ^ (byte << 8));
        for (int b = 0; b < 8; ++b)
            reg = (reg & 0x8000u) ? static_cast<uint16_t>((reg << 1) ^ 0x1021u)
                                  : static_cast<uint16_t>(reg << 1);
        return reg;
    }
    reg = static_cast<uint16_t>(reg ^ byte);
    for (int b = 0; b < 8; ++b)
        reg = (reg & 1u) ? static_cast<uint16_t>((reg >> 1) ^ CRC_A_POLYNOMIAL)
                         : static_cast<uint16_t>(reg >> 1);
    return reg;
}

uint16_t rf_crc_a(const uint8_t *bytes, size_t len_bytes) {
    uint16_t reg = CRC_A_PRESET;
    for (size_t i = 0; i < len_bytes; ++i)
        reg = rf_crc16_update(reg, bytes[i], false);
    return reg;
}

RfAnswer rf_answer_frame(std::vector<uint8_t> bytes, bool crc, uint8_t last_bits) {
    RfAnswer a;
    a.kind = RfAnswerKind::Frame;
    a.frame.bytes = std::move(bytes);
    a.frame.crc = crc;
    a.frame.last_bits = last_bits;
    return a;
}

RfAnswer rf_answer_silent() {
    return RfAnswer{};
}

void ScriptCard::power(bool on) {
    // Repeating the current state changes nothing, so the counters count real transitions; on, on,
    // off gives one of each.
    if (on == powered)
        return;
    powered = on;
    if (on) {
        ++power_ons;
    } else {
        ++power_offs;
        authenticated = false;
    }
}

RfAnswer ScriptCard::receive(const RfFrame &frame) {
    received.push_back(frame);
    // Queued answers win over the responder, which runs only once the queue is empty.
    if (!script.empty()) {
        RfAnswer a = script.front();
        script.pop_front();
        return a;
    }
    if (responder)
        return responder(frame);
    return rf_answer_silent();
}

RfAuthAnswer ScriptCard::authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                      const uint8_t *uid) {
    // Recorded before any check, so refused attempts show up too: 2 + 6 + 4 = 12 bytes, replacing
    // the previous record.
    last_auth = {auth_command, block};
    last_auth.insert(last_auth.end(), key, key + 6);
    last_auth.insert(last_auth.end(), uid, uid + 4);
    if (auth_silent)
        return RfAuthAnswer::Silent;
    // Both ends are inclusive: with the default 0 to 63, block 63 goes on to the key check and 64
    // gets a NAK.
    if (block < auth_first_block || block > auth_last_block)
        return RfAuthAnswer::Nak;
    if (std::memcmp(key, auth_key, sizeof auth_key) != 0) {
        authenticated = false;
        return on_wrong_key;
    }
    authenticated = true;
    return RfAuthAnswer::Accept;
}
