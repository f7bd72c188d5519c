// Card faults: when a fault fires and what it does to an answer; see card_faults.h.
#include "sim/cards/card_faults.h"

// The switch has no default, so a compiler can warn when a new kind lacks a name. The "?" is
// reached only by a value outside the enumeration.
const char *card_fault_kind_name(CardFaultKind kind) {
    switch (kind) {
    case CardFaultKind::Deaf:
        return "deaf";
    case CardFaultKind::SilentOnce:
        return "silent-once";
    case CardFaultKind::SilentForGood:
        return "silent-for-good";
    case CardFaultKind::FlipBit:
        return "flip-bit";
    case CardFaultKind::CutAfterBits:
        return "cut-after-bits";
    case CardFaultKind::ParityError:
        return "parity-error";
    case CardFaultKind::CrcError:
        return "crc-error";
    case CardFaultKind::LateAnswer:
        return "late-answer";
    case CardFaultKind::LongerAnswer:
        return "longer-answer";
    case CardFaultKind::BrokenStart:
        return "broken-start";
    case CardFaultKind::Removal:
        return "removal";
    }
    return "?";
}

// Compares the trigger with the frame and counts a firing only on a match. Calling it is therefore
// not a mere query: ask once per fault and received frame, or `times` runs out early.
bool card_fault_fires(CardFault &fault, uint32_t since_power_on, uint32_t absolute,
                      bool has_command, uint8_t command) {
    // With `times` 2 the third matching frame is refused here and `fired` stays at 2. A `times` of
    // 0 skips the limit.
    if (fault.times != 0 && fault.fired >= fault.times)
        return false;
    bool match = false;
    switch (fault.trigger) {
    case CardFaultTrigger::FrameSincePowerOn:
        // The match is on equality, so a fault with `times` above 1 fires again only after a new
        // power-on has brought the count back to the same number.
        match = since_power_on == fault.frame;
        break;
    case CardFaultTrigger::FrameAbsolute:
        match = absolute == fault.frame;
        break;
    case CardFaultTrigger::Command:
        // An empty frame has no first byte; without `has_command` whatever stands in `command`
        // could match by chance.
        match = has_command && command == fault.command;
        break;
    }
    if (match)
        ++fault.fired;
    return match;
}

std::vector<uint8_t> rf_frame_air_bits(const RfFrame &frame) {
    std::vector<uint8_t> bytes = frame.bytes;
    // `last_bits` counts only for a frame without CRC; with the CRC flag every byte goes out
    // whole.
    const bool partial = frame.last_bits != 0 && !frame.crc;
    if (frame.crc) {
        // The CRC is taken over the data before it is appended, low byte first.
        const uint16_t crc = rf_crc_a(bytes.data(), bytes.size());
        bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
        bytes.push_back(static_cast<uint8_t>(crc >> 8));
    }
    std::vector<uint8_t> bits;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned n = (partial && i + 1 == bytes.size()) ? frame.last_bits : 8u;
        // Lowest bit first: byte 0x26 with `last_bits` 7 gives 0, 1, 1, 0, 0, 1, 0.
        for (unsigned b = 0; b < n; ++b)
            bits.push_back(static_cast<uint8_t>((bytes[i] >> b) & 1u));
    }
    return bits;
}

RfFrame rf_frame_from_bits(const std::vector<uint8_t> &bits) {
    RfFrame f;
    // Rounds up to whole bytes and clears them, so unused high bits of the last byte stay 0.
    // Twelve bits make 2 bytes with `last_bits` 4; sixteen make 2 bytes with `last_bits` 0, which
    // means a full last byte.
    f.bytes.assign((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            f.bytes[i / 8] = static_cast<uint8_t>(f.bytes[i / 8] | (1u << (i % 8)));
    f.last_bits = static_cast<uint8_t>(bits.size() % 8);
    return f;
}

namespace {
// The answer's frame with its CRC turned into plain bits, keeping speed and framing.
void make_raw(RfAnswer &answer) {
    // While the flag is set the CRC is derived from the data and has no bytes of its own to
    // change. A frame without the flag is already plain and stays as it is.
    if (!answer.frame.crc)
        return;
    RfFrame raw = rf_frame_from_bits(rf_frame_air_bits(answer.frame));
    raw.speed = answer.frame.speed;
    raw.framing = answer.frame.framing;
    if (answer.kind == RfAnswerKind::CrcError) { // keep the broken CRC in the bits
        // The flag's CRC is the correct one and only the kind said it was wrong, so the error must
        // move into the bytes: the second last byte is the low CRC byte. The kind is then free for
        // another fault.
        raw.bytes[raw.bytes.size() - 2] ^= 0x01;
        answer.kind = RfAnswerKind::Frame;
    }
    answer.frame = raw;
}

// Length of the answer in bits without a flagged CRC: 2 bytes with `last_bits` 4 count 12, and 2
// bytes with the CRC flag count 16.
size_t data_bits(const RfFrame &f) {
    if (f.bytes.empty())
        return 0;
    return f.last_bits != 0 && !f.crc ? (f.bytes.size() - 1) * 8 + f.last_bits : f.bytes.size() * 8;
}
} // namespace

// Works on the answer as earlier faults left it, so each case must cope with a kind that is
// already an error as well as with a normal frame.
void card_fault_apply(const CardFault &fault, RfAnswer &answer) {
    if (answer.kind == RfAnswerKind::Silent)
        return;
    switch (fault.kind) {
    case CardFaultKind::SilentOnce:
        answer = rf_answer_silent();
        return;
    case CardFaultKind::FlipBit: {
        if (answer.kind == RfAnswerKind::ProtocolError)
            return;
        // A bit inside the data is flipped with the CRC flag left on, so the CRC still fits the
        // changed data. Bit 10 is byte 1, mask 0x04.
        if (fault.value < data_bits(answer.frame)) {
            answer.frame.bytes[fault.value / 8] ^= static_cast<uint8_t>(1u << (fault.value % 8));
            return;
        }
        // Past the data the CRC itself is the target. For 2 data bytes with CRC, bit 17 becomes
        // byte 2, mask 0x02, of the 4 plain bytes; bit 40 lies beyond the end and flips nothing.
        make_raw(answer);
        if (fault.value < data_bits(answer.frame))
            answer.frame.bytes[fault.value / 8] ^= static_cast<uint8_t>(1u << (fault.value % 8));
        return;
    }
    case CardFaultKind::CutAfterBits: {
        if (answer.kind == RfAnswerKind::ProtocolError)
            return;
        if (fault.value == 0) {
            answer = rf_answer_silent();
            return;
        }
        // The cut may fall inside the CRC, so it has to be part of the bits first. Cutting those
        // 32 bits at 20 leaves 3 bytes with `last_bits` 4.
        make_raw(answer);
        std::vector<uint8_t> bits = rf_frame_air_bits(answer.frame);
        if (fault.value >= bits.size())
            return;
        bits.resize(fault.value);
        RfFrame cut = rf_frame_from_bits(bits);
        cut.speed = answer.frame.speed;
        cut.framing = answer.frame.framing;
        answer.frame = cut;
        return;
    }
    case CardFaultKind::ParityError:
        if (answer.kind == RfAnswerKind::ProtocolError)
            return;
        // The answer has one kind only, so an earlier CRC error is written into the bytes before
        // the kind becomes a parity error.
        if (answer.kind == RfAnswerKind::CrcError)
            make_raw(answer);
        answer.kind = RfAnswerKind::ParityError;
        answer.fault_byte = static_cast<uint16_t>(fault.value);
        return;
    case CardFaultKind::CrcError:
        if (!answer.frame.crc)
            return;
        if (answer.kind == RfAnswerKind::Frame) {
            answer.kind = RfAnswerKind::CrcError;
        } else if (answer.kind == RfAnswerKind::ParityError) {
            // The kind has to stay ParityError, so the CRC is broken in the bytes instead. An
            // answer that is already a CrcError is left alone, as a second flip could undo the
            // first.
            make_raw(answer);
            answer.frame.bytes[answer.frame.bytes.size() - 2] ^= 0x01;
        }
        return;
    case CardFaultKind::LateAnswer:
        // Adds to the delay, so several late faults on one frame sum up.
        answer.delay_us += fault.value;
        return;
    case CardFaultKind::LongerAnswer: {
        if (answer.kind == RfAnswerKind::ProtocolError)
            return;
        const bool keep_crc_error = answer.kind == RfAnswerKind::CrcError;
        // A partial last byte leaves no byte boundary, so the extra bytes follow bit by bit. Four
        // bits 0xA and one extra byte 0xA5 become 0x5A, 0x0A with `last_bits` 4.
        if (answer.frame.last_bits != 0 && !answer.frame.crc) {
            std::vector<uint8_t> bits = rf_frame_air_bits(answer.frame);
            for (uint32_t i = 0; i < fault.value; ++i)
                for (unsigned b = 0; b < 8; ++b)
                    bits.push_back(static_cast<uint8_t>(((0xA5u + i) >> b) & 1u));
            RfFrame longer = rf_frame_from_bits(bits);
            longer.speed = answer.frame.speed;
            longer.framing = answer.frame.framing;
            answer.frame = longer;
        } else {
            // The bytes join the data, so a flagged CRC is computed over them too. The counting
            // pattern wraps from 0xFF to 0x00.
            for (uint32_t i = 0; i < fault.value; ++i)
                answer.frame.bytes.push_back(static_cast<uint8_t>(0xA5u + i));
        }
        if (keep_crc_error)
            answer.kind = RfAnswerKind::CrcError;
        return;
    }
    // Replaces a parity or CRC error set earlier; later content faults then leave the answer
    // alone, while a delay or a silencing still takes effect.
    case CardFaultKind::BrokenStart:
        // Nothing after a start of frame the reader does not recognise is data to it.
        answer.kind = RfAnswerKind::ProtocolError;
        return;
    case CardFaultKind::Deaf:
    case CardFaultKind::SilentForGood:
    case CardFaultKind::Removal:
        return; // acted on by the card itself
    }
}
