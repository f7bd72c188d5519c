// The ISO/IEC 14443-4 side of a test card (plugged into TypeACard::app): RATS and its ATS, PPS
// (frames afterwards must come at the agreed rate), I-blocks with chaining both ways (its own
// blocks no larger than the FSD the reader announced), R(ACK) / R(NAK) by the card rules of
// ISO/IEC 14443-4 7.5.4, S(WTX) before an answer, S(DESELECT). The command assembled from the
// reader's I-blocks goes to `apdu`, whose answer the card sends back.
//
// Frame faults (a frame the card never heard, a damaged answer) come from the fault plan of the
// TypeACard it is attached to (sim/cards/card_faults.h), which covers the frames it answers.
#pragma once

#include "sim/cards/rf_card.h"
#include "type_a_card.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

class Iso4Card {
  public:
    using Bytes = std::vector<uint8_t>;

    explicit Iso4Card(Bytes ats_bytes = {0x05, 0x78, 0x80, 0x70, 0x02})
        : ats(std::move(ats_bytes)) {}

    // Places the card's answers on `card` (SAK 0x20 cards).
    void attach(TypeACard &card) {
        card.app = [this](const RfFrame &f) { return receive(f); };
    }

    RfAnswer receive(const RfFrame &f) {
        frames.push_back(f.bytes);
        if (!active) {
            if (f.crc && f.bytes.size() == 2 && f.bytes[0] == 0xE0) {
                fsd = FSIZE[std::min<unsigned>(f.bytes[1] >> 4, 8)];
                cid = f.bytes[1] & 0x0F;
                active = true;
                block_no = 1;
                return answer(ats);
            }
            return rf_answer_silent();
        }
        if (!f.crc || f.bytes.empty())
            return rf_answer_silent();
        const uint8_t pcb = f.bytes[0];
        size_t pos = 1;
        if (!pps_done && (pcb & 0xF0) == 0xD0 && f.bytes.size() == 3 && f.bytes[1] == 0x11) {
            pps_done = true;
            const RfAnswer a = answer({pcb});
            tx_speed = f.bytes[2] & 0x03;
            return a;
        }
        pps_done = true;
        reply_cid = (pcb & 0x08) != 0;
        if (reply_cid) { // CID follows
            if (f.bytes.size() < 2 || (f.bytes[1] & 0x0F) != cid)
                return rf_answer_silent();
            pos = 2;
        } else if (cid != 0) {
            return rf_answer_silent(); // blocks without CID are for a card with CID 0
        }
        if ((pcb & 0xC0) == 0x00) { // I-block
            if (in.empty())         // the first block of a command names the node, if any
                reply_nad = (pcb & 0x04) != 0 ? f.bytes[pos] : -1;
            if (pcb & 0x04)
                nads.push_back(f.bytes[pos++]);
            block_no ^= 1;
            in.insert(in.end(), f.bytes.begin() + static_cast<long>(pos), f.bytes.end());
            if (pcb & 0x10)
                return send_block(r_block(0xA2));
            out = apdu ? apdu(in) : in;
            in.clear();
            out_pos = 0;
            wtx_left = wtx_count;
            return next_answer();
        }
        if ((pcb & 0xE0) == 0xA0) { // R-block
            const bool nak = (pcb & 0x10) != 0;
            if ((pcb & 0x01) == block_no)
                return send_block(last); // the reader lost our last block
            if (nak)
                return send_block(r_block(0xA2));
            if (chaining) {
                block_no ^= 1;
                return next_answer();
            }
            return rf_answer_silent();
        }
        if ((pcb & 0xF7) == 0xF2 && f.bytes.size() == pos + 1) { // S(WTX) answer
            return next_answer();
        }
        if ((pcb & 0xF7) == 0xC2) { // S(DESELECT)
            active = false;
            deselected = true;
            return send_block(f.bytes);
        }
        return rf_answer_silent();
    }

    Bytes ats;
    std::function<Bytes(const Bytes &)> apdu; // echo when empty
    unsigned wtx_count = 0;                   // S(WTX) requests before each answer
    uint8_t wtxm = 1;
    bool chain_empty_forever = false; // answer with empty chained I-blocks for ever

    // Observations.
    std::vector<Bytes> frames;
    bool active = false;
    bool deselected = false;
    uint8_t tx_speed = 0; // rate of reader frames (DRI after PPS)
    uint16_t fsd = 0;
    uint8_t cid = 0;
    std::vector<uint8_t> nads;    // NAD bytes received
    uint32_t answer_delay_us = 0; // extra delay of the I-block answers that follow an S(WTX)

  private:
    static constexpr uint16_t FSIZE[9] = {16, 24, 32, 40, 48, 64, 96, 128, 256};

    RfAnswer answer(Bytes bytes) { return rf_answer_frame(std::move(bytes), true); }

    Bytes header(uint8_t pcb) const {
        const bool with_cid = reply_cid;
        Bytes h = {static_cast<uint8_t>(pcb | (with_cid ? 0x08 : 0x00))};
        if (with_cid)
            h.push_back(cid);
        return h;
    }

    Bytes r_block(uint8_t pcb) const { return header(static_cast<uint8_t>(pcb | block_no)); }

    RfAnswer send_block(Bytes block) {
        last = block;
        RfAnswer a = answer(std::move(block));
        if (after_wtx)
            a.delay_us = answer_delay_us;
        after_wtx = false;
        return a;
    }

    RfAnswer next_answer() {
        if (wtx_left > 0) {
            --wtx_left;
            after_wtx = true;
            Bytes s = header(0xF2);
            s.push_back(wtxm);
            return answer(s); // an S-block is not kept for re-sending
        }
        Bytes block = header(static_cast<uint8_t>(0x02 | block_no));
        if (out_pos == 0 && reply_nad >= 0) { // the first block of the answer names the node
            block[0] |= 0x04;
            block.push_back(static_cast<uint8_t>(reply_nad));
        }
        if (chain_empty_forever) {
            block[0] |= 0x10;
            chaining = true;
            return send_block(block);
        }
        const size_t room = fsd - 2 - block.size();
        const size_t take = std::min(room, out.size() - out_pos);
        chaining = out_pos + take < out.size();
        if (chaining)
            block[0] |= 0x10;
        block.insert(block.end(), out.begin() + static_cast<long>(out_pos),
                     out.begin() + static_cast<long>(out_pos + take));
        out_pos += take;
        return send_block(block);
    }

    uint8_t block_no = 1;
    bool reply_cid = false;
    int reply_nad = -1;
    bool after_wtx = false;
    bool pps_done = false;
    Bytes in, out, last;
    size_t out_pos = 0;
    bool chaining = false;
    unsigned wtx_left = 0;
};
