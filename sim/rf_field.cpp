// The RF field: cards, their power, their answers on the air and how the receiver hears them
// merged. See rf_field.h for the air model.
#include "sim/rf_field.h"

#include <algorithm>

namespace {
constexpr uint64_t FC_PER_100_US = 1356;

// Bit periods a frame with a broken start of frame (or at a foreign bit rate) is taken to last:
// the receiver demodulates what looks like a start bit and 4 bits before it finds no valid
// frame in them.
constexpr size_t BROKEN_FRAME_PERIODS = 5;

bool odd_parity_bit(unsigned ones) {
    return (ones & 1u) == 0;
}

// What one bit period of the merged frame carries: whether some card sent a 0 there, a 1.
struct Period {
    bool any0 = false;
    bool any1 = false;
};

void put(std::vector<Period> &periods, size_t at, bool one) {
    if (periods.size() <= at)
        periods.resize(at + 1);
    (one ? periods[at].any1 : periods[at].any0) = true;
}

// The data bits of an answer in air order (data bytes, then its CRC_A when it carries one; the
// last byte cut to `last_bits` when there is no CRC).
std::vector<uint8_t> data_bits_of(const RfAnswer &a) {
    std::vector<uint8_t> bytes = a.frame.bytes;
    if (a.frame.crc) {
        uint16_t crc = rf_crc_a(bytes.data(), bytes.size());
        if (a.kind == RfAnswerKind::CrcError)
            crc = static_cast<uint16_t>(crc ^ 0x0001u);
        bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
        bytes.push_back(static_cast<uint8_t>(crc >> 8));
    }
    std::vector<uint8_t> bits;
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned n = 8;
        if (i + 1 == bytes.size() && !a.frame.crc && a.frame.last_bits)
            n = a.frame.last_bits;
        for (unsigned b = 0; b < n; ++b)
            bits.push_back(static_cast<uint8_t>((bytes[i] >> b) & 1));
    }
    return bits;
}

// Whether the receiver's framing puts a parity bit after data bit `k` (0-based): at each byte
// boundary of the FIFO, whose first byte starts at bit `rx_align`.
bool parity_follows(const RfReceiverSetup &rx, size_t k) {
    return rx.parity && (rx.rx_align + k + 1) % 8 == 0;
}

// Lays an answer's bit periods from `offset` on: start bit, data bits, parity bits.
void lay_answer(std::vector<Period> &periods, size_t offset, const std::vector<uint8_t> &bits,
                const RfAnswer &a, const RfReceiverSetup &rx) {
    put(periods, offset, true); // start bit
    size_t at = offset + 1;
    unsigned ones = 0;
    size_t byte_index = 0;
    for (size_t k = 0; k < bits.size(); ++k) {
        put(periods, at++, bits[k] != 0);
        ones += bits[k];
        if (parity_follows(rx, k)) {
            bool parity = odd_parity_bit(ones);
            if (a.kind == RfAnswerKind::ParityError && byte_index == a.fault_byte)
                parity = !parity;
            put(periods, at++, parity);
            ones = 0;
            ++byte_index;
        }
    }
}
} // namespace

uint64_t rf_bit_fc(uint8_t speed) {
    return speed <= 3 ? RF_BIT_106_FC >> speed : RF_BIT_106_FC;
}

void RfField::set_on(bool on) {
    if (on == on_)
        return;
    on_ = on;
    for (const auto &card : cards_)
        card->power(on);
    if (!on)
        answers_.clear();
}

void RfField::add_card(std::shared_ptr<RfCard> card) {
    if (on_)
        card->power(true);
    cards_.push_back(std::move(card));
}

void RfField::remove_card(const RfCard *card) {
    answers_.erase(std::remove_if(answers_.begin(), answers_.end(),
                                  [card](const OnAir &a) { return a.card == card; }),
                   answers_.end());
    for (auto it = cards_.begin(); it != cards_.end(); ++it)
        if (it->get() == card) {
            (*it)->power(false);
            cards_.erase(it);
            return;
        }
}

void RfField::remove_all_cards() {
    answers_.clear();
    for (const auto &card : cards_)
        card->power(false);
    cards_.clear();
}

void RfField::send(const RfFrame &frame, uint64_t end_fc) {
    answers_.clear();
    if (!on_ || frame.bytes.empty())
        return;
    // The frame delay time counts from the last bit on the air: a data bit of a short or
    // bit-oriented frame, else the parity bit (or the last data bit without parity).
    bool last_one;
    {
        std::vector<uint8_t> air = frame.bytes;
        if (frame.crc) {
            const uint16_t crc = rf_crc_a(air.data(), air.size());
            air.push_back(static_cast<uint8_t>(crc & 0xFF));
            air.push_back(static_cast<uint8_t>(crc >> 8));
        }
        const uint8_t last = air.back();
        const bool partial = !frame.crc && frame.last_bits != 0;
        last_one = partial        ? ((last >> (frame.last_bits - 1)) & 1) != 0
                   : frame.parity ? odd_parity_bit(static_cast<unsigned>(__builtin_popcount(last)))
                                  : (last & 0x80) != 0;
    }
    const uint64_t fdt = last_one ? RF_FDT_LAST_ONE_FC : RF_FDT_LAST_ZERO_FC;
    for (const auto &card : cards_) {
        RfAnswer a = card->receive(frame);
        if (a.kind == RfAnswerKind::Silent ||
            (a.kind != RfAnswerKind::ProtocolError && a.frame.bytes.empty()))
            continue;
        const uint64_t start = end_fc + fdt + uint64_t{a.delay_us} * FC_PER_100_US / 100;
        answers_.push_back(OnAir{card.get(), std::move(a), start});
    }
}

std::vector<RfAuthAnswer> RfField::authenticate(uint8_t auth_command, uint8_t block,
                                                const uint8_t *key, const uint8_t *uid) {
    answers_.clear();
    std::vector<RfAuthAnswer> out;
    if (!on_)
        return out;
    for (const auto &card : cards_) {
        const RfAuthAnswer a = card->authenticate(auth_command, block, key, uid);
        if (a != RfAuthAnswer::Silent)
            out.push_back(a);
    }
    return out;
}

RfHeard RfField::hear(uint64_t listen_fc, const RfReceiverSetup &rx) const {
    RfHeard out;
    std::vector<const OnAir *> due;
    for (const OnAir &a : answers_)
        if (a.start_fc >= listen_fc)
            due.push_back(&a);
    if (due.empty())
        return out;
    std::stable_sort(due.begin(), due.end(),
                     [](const OnAir *x, const OnAir *y) { return x->start_fc < y->start_fc; });

    const uint64_t bit = rf_bit_fc(rx.speed);
    out.heard = true;
    out.start_fc = due.front()->start_fc;
    std::vector<Period> periods;
    size_t length = 0; // bit periods of the frame heard so far
    bool any_data = false;
    for (const OnAir *a : due) {
        const size_t offset = static_cast<size_t>((a->start_fc - out.start_fc + bit / 2) / bit);
        if (a != due.front() && offset >= length)
            continue; // began after the frame ended: a frame of its own
        const bool understood = a->answer.kind != RfAnswerKind::ProtocolError &&
                                a->answer.frame.speed == rx.speed &&
                                a->answer.frame.framing == rx.framing;
        if (!understood) {
            out.protocol_error = true;
            length = std::max(length, offset + BROKEN_FRAME_PERIODS);
            continue;
        }
        const std::vector<uint8_t> bits = data_bits_of(a->answer);
        lay_answer(periods, offset, bits, a->answer, rx);
        length = std::max(length, periods.size());
        any_data = true;
        if (a->answer.kind == RfAnswerKind::ParityError && rx.parity)
            out.parity_error = true;
    }
    if (!any_data) {
        out.air_bits = length;
        out.end_fc = out.start_fc + (length + 1) * bit;
        return out;
    }
    periods.resize(std::max(periods.size(), length));

    // Read the merged periods with the receiver's framing, from the start bit of the frame.
    const bool detect_collisions = rx.speed == 0;
    size_t at = 1;
    for (size_t k = 0; at < periods.size(); ++k) {
        const Period &p = periods[at];
        out.bits.push_back(p.any1 ? 1 : 0);
        out.bit_done_fc.push_back(out.start_fc + (at + 1) * bit);
        if (detect_collisions && p.any0 && p.any1 && out.first_collision < 0)
            out.first_collision = static_cast<long>(k);
        ++at;
        if (parity_follows(rx, k) && at < periods.size()) {
            const Period &q = periods[at];
            if (detect_collisions && q.any0 && q.any1 && out.first_collision < 0) {
                out.first_collision = static_cast<long>(k + 1);
                out.collision_in_parity = true;
            }
            ++at;
        }
    }
    out.air_bits = periods.size();
    out.end_fc = out.start_fc + (periods.size() + 1) * bit;
    return out;
}
