// Card side of ISO/IEC 14443-4; see iso14443_4_engine.h.
//
// Block layouts (PCB first, then CID if PCB bit 3, then NAD if PCB bit 2 (I-blocks only), then
// INF; the CRC_A is the air's, not part of the bytes here):
//   I-block  000C CN1b  C = chaining (0x10), C = CID follows (0x08), N = NAD follows (0x04),
//                       b = block number
//   R-block  101K C01b  K = 1 for NAK (0x10)
//   S-block  11tt C010  tt = 00 DESELECT, 11 WTX (INF: one byte, WTXM in bits 5..0)
#include "sim/cards/iso14443_4_engine.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::array<uint16_t, 9> FRAME_SIZE_BYTES = {16, 24, 32, 40, 48, 64, 96, 128, 256};

constexpr uint8_t RATS_START = 0xE0;
constexpr uint8_t PPSS_MASK = 0xF0; // PPSS: 1101 + CID
constexpr uint8_t PPSS = 0xD0;
constexpr uint8_t PPS0_PPS1_FOLLOWS = 0x11;
constexpr uint8_t PPS0_NO_PPS1 = 0x01;

constexpr uint8_t PCB_BLOCK_NUMBER = 0x01;
constexpr uint8_t PCB_NAD = 0x04;
constexpr uint8_t PCB_CID = 0x08;
constexpr uint8_t PCB_CHAINING = 0x10; // I-blocks
constexpr uint8_t PCB_NAK = 0x10;      // R-blocks
constexpr uint8_t PCB_I_MASK = 0xE2;   // bits 7..5 000, bit 1 set
constexpr uint8_t PCB_I = 0x02;
constexpr uint8_t PCB_R_MASK = 0xE6; // bits 7..5 101, bit 2 clear, bit 1 set
constexpr uint8_t PCB_R = 0xA2;
constexpr uint8_t PCB_S_MASK = 0xC7; // bits 7..6 11, bits 2..0 010
constexpr uint8_t PCB_S = 0xC2;
constexpr uint8_t PCB_S_KIND = 0x30;
constexpr uint8_t PCB_S_DESELECT = 0x00;
constexpr uint8_t PCB_S_WTX = 0x30;
constexpr uint8_t WTXM_MASK = 0x3F; // bits 7..6 of the WTX byte carry a power level
constexpr uint8_t CID_MASK = 0x0F;  // bits 7..6 power level, 5..4 zero

constexpr uint8_t CRC_BYTES = 2;

Iso4Result silent() {
    return Iso4Result{};
}

Iso4Result not_understood() {
    Iso4Result r;
    r.outcome = Iso4Outcome::NotUnderstood;
    return r;
}

// ISO/IEC 7816-3 node address: destination in bits 2..0, source in bits 6..4.
uint8_t swap_nad(uint8_t nad) {
    return static_cast<uint8_t>(((nad & 0x07) << 4) | ((nad >> 4) & 0x07));
}

} // namespace

uint16_t iso4_frame_size_bytes(uint8_t fsi) {
    return FRAME_SIZE_BYTES[std::min<size_t>(fsi, FRAME_SIZE_BYTES.size() - 1)];
}

Iso4AtsParams iso4_parse_ats(const std::vector<uint8_t> &ats) {
    Iso4AtsParams p;
    const size_t len = std::min<size_t>(ats.size(), ats.empty() ? 0 : ats[0]);
    if (len < 2)
        return p;
    const uint8_t t0 = ats[1];
    p.fsci = static_cast<uint8_t>(t0 & 0x0F);
    size_t pos = 2;
    if ((t0 & 0x10) && pos < len) {
        p.ta_present = true;
        p.ta = ats[pos++];
    }
    if ((t0 & 0x20) && pos < len) {
        const uint8_t tb = ats[pos++];
        p.fwi = static_cast<uint8_t>(tb >> 4);
        p.sfgi = static_cast<uint8_t>(tb & 0x0F);
    }
    if ((t0 & 0x40) && pos < len) {
        const uint8_t tc = ats[pos++];
        p.cid_supported = (tc & 0x02) != 0;
        p.nad_supported = (tc & 0x01) != 0;
    }
    return p;
}

Iso14443_4Engine::Iso14443_4Engine(std::vector<uint8_t> ats, Iso4Application application)
    : ats_(std::move(ats)), params_(iso4_parse_ats(ats_)), application_(std::move(application)) {}

void Iso14443_4Engine::reset() {
    state_ = Iso4State::WaitRats;
    phase_ = Phase::Idle;
    pps_allowed_ = false;
    block_number_ = 1;
    cid_ = 0;
    fsd_bytes_ = 256;
    dr_ = 0;
    ds_ = 0;
    command_.clear();
    answer_.clear();
    answer_pos_ = 0;
    answer_nad_pending_ = false;
    wtx_left_ = 0;
    last_block_.clear();
}

Iso4Result Iso14443_4Engine::receive(const RfFrame &frame) {
    // A frame the card's receiver cannot take: another bit rate or framing, a bit-oriented or
    // Crypto1 frame, a parity or CRC it does not find. Layer 4 always travels with CRC_A.
    const bool readable = frame.framing == 0 && frame.speed == dr_ && frame.parity &&
                          frame.last_bits == 0 && frame.crc && !frame.crypto &&
                          !frame.bytes.empty();
    switch (state_) {
    case Iso4State::WaitRats:
        if (!readable)
            return not_understood();
        return on_rats(frame);
    case Iso4State::Protocol:
        if (!readable)
            return silent();
        if (pps_allowed_ && (frame.bytes[0] & PPSS_MASK) == PPSS)
            return on_pps(frame);
        return on_block(frame);
    case Iso4State::Deselected:
        break;
    }
    return silent();
}

Iso4Result Iso14443_4Engine::on_rats(const RfFrame &frame) {
    const auto &b = frame.bytes;
    // CID 15 is reserved: such a RATS is not one the card takes.
    if (b.size() != 2 || b[0] != RATS_START || (b[1] & 0x0F) == 0x0F)
        return not_understood();
    fsd_bytes_ = iso4_frame_size_bytes(static_cast<uint8_t>(b[1] >> 4));
    cid_ = params_.cid_supported ? static_cast<uint8_t>(b[1] & 0x0F) : 0;
    state_ = Iso4State::Protocol;
    phase_ = Phase::Idle;
    pps_allowed_ = true;
    block_number_ = 1;
    Iso4Result r;
    r.outcome = Iso4Outcome::Answer;
    r.answer = rf_answer_frame(ats_, true);
    r.answer.frame.speed = ds_;
    return r;
}

Iso4Result Iso14443_4Engine::on_pps(const RfFrame &frame) {
    const auto &b = frame.bytes;
    if ((b[0] & CID_MASK) != cid_)
        return silent();
    uint8_t dri = 0;
    uint8_t dsi = 0;
    if (b.size() == 3 && b[1] == PPS0_PPS1_FOLLOWS) {
        if (b[2] & 0xF0)
            return silent();
        dsi = static_cast<uint8_t>((b[2] >> 2) & 0x03);
        dri = static_cast<uint8_t>(b[2] & 0x03);
    } else if (!(b.size() == 2 && b[1] == PPS0_NO_PPS1)) {
        return silent();
    }
    // TA(1): bits 2..0 the reader-to-card divisors 2, 4, 8 (DRI 1..3), bits 6..4 the
    // card-to-reader ones (DSI 1..3), bit 7 the same divisor both ways only.
    const uint8_t ta = params_.ta_present ? params_.ta : 0x00;
    const bool dr_ok = dri == 0 || (ta & (1u << (dri - 1)));
    const bool ds_ok = dsi == 0 || (ta & (1u << (dsi + 3)));
    const bool same_ok = !(ta & 0x80) || dri == dsi;
    if (!dr_ok || !ds_ok || !same_ok)
        return silent();
    Iso4Result r;
    r.outcome = Iso4Outcome::Answer;
    r.answer = rf_answer_frame({b[0]}, true);
    r.answer.frame.speed = ds_; // the answer still travels at the old rate
    dr_ = dri;
    ds_ = dsi;
    pps_allowed_ = false;
    return r;
}

Iso4Result Iso14443_4Engine::on_block(const RfFrame &frame) {
    const auto &b = frame.bytes;
    // A block larger than the card's frame size is not one the card can hold.
    if (b.size() + CRC_BYTES > iso4_frame_size_bytes(params_.fsci))
        return silent();
    const uint8_t pcb = b[0];
    const bool is_i = (pcb & PCB_I_MASK) == PCB_I;
    const bool is_r = (pcb & PCB_R_MASK) == PCB_R;
    const bool is_s = (pcb & PCB_S_MASK) == PCB_S;
    if (!is_i && !is_r && !is_s)
        return silent();
    const bool with_cid = (pcb & PCB_CID) != 0;
    if (with_cid) {
        if (!params_.cid_supported || b.size() < 2 || (b[1] & CID_MASK) != cid_)
            return silent();
    } else if (params_.cid_supported && cid_ != 0) {
        return silent(); // a card with a CID other than 0 takes only blocks naming it
    }
    size_t offset = with_cid ? 2 : 1;
    if (is_i) {
        if (pcb & PCB_NAD) {
            if (!params_.nad_supported || b.size() < offset + 1)
                return silent();
            ++offset;
        }
        pps_allowed_ = false;
        return on_i_block(pcb, b.data() + offset, b.size() - offset, with_cid);
    }
    if (is_r) {
        if (b.size() != offset)
            return silent();
        pps_allowed_ = false;
        return on_r_block(pcb, with_cid);
    }
    pps_allowed_ = false;
    return on_s_block(pcb, b.data() + offset, b.size() - offset, with_cid);
}

Iso4Result Iso14443_4Engine::on_i_block(uint8_t pcb, const uint8_t *inf, size_t inf_len,
                                        bool with_cid) {
    block_number_ ^= 1;
    if (phase_ != Phase::ReceivingChain) {
        // A new command; whatever answer was still to send is dropped.
        command_.clear();
        answer_.clear();
        answer_pos_ = 0;
        command_nad_ = (pcb & PCB_NAD) != 0;
        command_nad_value_ = command_nad_ ? inf[-1] : 0;
    }
    command_.insert(command_.end(), inf, inf + inf_len);
    answer_cid_ = with_cid;
    if (pcb & PCB_CHAINING) {
        phase_ = Phase::ReceivingChain;
        return send(header(static_cast<uint8_t>(PCB_R | block_number_), with_cid));
    }
    phase_ = Phase::Idle;
    std::optional<std::vector<uint8_t>> answer;
    if (application_)
        answer = application_(command_);
    command_.clear();
    if (!answer) {
        last_block_.clear();
        return silent();
    }
    answer_ = std::move(*answer);
    answer_pos_ = 0;
    answer_nad_pending_ = command_nad_;
    return start_answer(with_cid);
}

Iso4Result Iso14443_4Engine::on_r_block(uint8_t pcb, bool with_cid) {
    const uint8_t number = pcb & PCB_BLOCK_NUMBER;
    const bool nak = (pcb & PCB_NAK) != 0;
    if (number == block_number_)
        return resend_last();
    if (nak) {
        // The reader missed the card's last block or the card missed the reader's: tell the
        // reader which block the card is at. Not a block to re-send later.
        return send(header(static_cast<uint8_t>(PCB_R | block_number_), with_cid), 0, false);
    }
    if (phase_ != Phase::SendingChain)
        return silent();
    block_number_ ^= 1;
    answer_cid_ = with_cid;
    return next_answer_block(with_cid, false);
}

Iso4Result Iso14443_4Engine::on_s_block(uint8_t pcb, const uint8_t *inf, size_t inf_len,
                                        bool with_cid) {
    switch (pcb & PCB_S_KIND) {
    case PCB_S_DESELECT: {
        if (inf_len != 0)
            return silent();
        Iso4Result r = send(header(PCB_S, with_cid));
        r.outcome = Iso4Outcome::Deselect;
        state_ = Iso4State::Deselected;
        return r;
    }
    case PCB_S_WTX:
        if (phase_ != Phase::WaitingWtx || inf_len != 1 ||
            (inf[0] & WTXM_MASK) != (behaviour.wtxm & WTXM_MASK))
            return silent();
        answer_cid_ = with_cid;
        if (behaviour.wtx_never_ends || --wtx_left_ > 0) {
            std::vector<uint8_t> block = header(static_cast<uint8_t>(PCB_S | PCB_S_WTX), with_cid);
            block.push_back(behaviour.wtxm);
            return send(std::move(block));
        }
        return next_answer_block(with_cid, true);
    default:
        return silent();
    }
}

Iso4Result Iso14443_4Engine::start_answer(bool with_cid) {
    if (behaviour.wtx_never_ends || behaviour.wtx_per_answer > 0) {
        wtx_left_ = std::max<unsigned>(behaviour.wtx_per_answer, 1);
        phase_ = Phase::WaitingWtx;
        std::vector<uint8_t> block = header(static_cast<uint8_t>(PCB_S | PCB_S_WTX), with_cid);
        block.push_back(behaviour.wtxm);
        return send(std::move(block));
    }
    return next_answer_block(with_cid, true);
}

Iso4Result Iso14443_4Engine::next_answer_block(bool with_cid, bool first) {
    const uint32_t delay_us = first ? behaviour.answer_delay_us : 0;
    if (behaviour.empty_chain_never_ends) {
        phase_ = Phase::SendingChain;
        return send(header(static_cast<uint8_t>(PCB_I | PCB_CHAINING | block_number_), with_cid),
                    delay_us);
    }
    const bool nad = answer_nad_pending_;
    const size_t header_len = 1u + (with_cid ? 1u : 0u) + (nad ? 1u : 0u);
    // The reader's frame size (FSD) holds the header, the INF and the two CRC bytes.
    const size_t room = fsd_bytes_ - CRC_BYTES - header_len;
    const size_t remaining = answer_.size() - answer_pos_;
    const bool chaining = remaining > room;
    const size_t chunk = chaining ? room : remaining;
    uint8_t pcb = static_cast<uint8_t>(PCB_I | block_number_);
    if (chaining)
        pcb |= PCB_CHAINING;
    if (nad)
        pcb |= PCB_NAD;
    std::vector<uint8_t> block = header(pcb, with_cid);
    if (nad)
        block.push_back(behaviour.swap_nad ? swap_nad(command_nad_value_) : command_nad_value_);
    const auto from = answer_.begin() + static_cast<std::ptrdiff_t>(answer_pos_);
    block.insert(block.end(), from, from + static_cast<std::ptrdiff_t>(chunk));
    answer_pos_ += chunk;
    answer_nad_pending_ = false;
    phase_ = chaining ? Phase::SendingChain : Phase::Idle;
    return send(std::move(block), delay_us);
}

Iso4Result Iso14443_4Engine::send(std::vector<uint8_t> block, uint32_t delay_us, bool keep) {
    if (keep)
        last_block_ = block;
    Iso4Result r;
    r.outcome = Iso4Outcome::Answer;
    r.answer = rf_answer_frame(std::move(block), true);
    r.answer.frame.speed = ds_;
    r.answer.delay_us = delay_us;
    return r;
}

Iso4Result Iso14443_4Engine::resend_last() {
    if (last_block_.empty())
        return silent();
    Iso4Result r;
    r.outcome = Iso4Outcome::Answer;
    r.answer = rf_answer_frame(last_block_, true);
    r.answer.frame.speed = ds_;
    return r;
}

std::vector<uint8_t> Iso14443_4Engine::header(uint8_t pcb, bool with_cid) const {
    if (!with_cid)
        return {pcb};
    return {static_cast<uint8_t>(pcb | PCB_CID), cid_};
}
