// CRC tools; see crc_tools.h.
//
// One generic bit-by-bit engine serves the four widths: the register is kept in a 32-bit word
// and masked to its width after every shift.
#include "reader/tools/crc_tools.h"

#include <cstring>

namespace {
// Computes checksums and adds or strips the parity bit of each byte in a bit stream, keeping
// nothing between calls. The 8-, 16- and 32-bit CRCs share one template that takes its width from
// the result type; the 5-bit CRC prepares its register itself, and both paths end in the same
// shift loop. The parity pair works out the output length and compares it with the caller's size
// before writing any data. Bit b of data byte j sits at stream bit 9j + b, its parity bit at 9j +
// 8.
constexpr uint8_t CRC_OPT_ALL = CRC_OPT_INVERT | CRC_OPT_MSB_FIRST | CRC_OPT_BIT_LENGTH;
constexpr ReaderStatus TOOLS_INVALID = COMP_TOOLS | ERR_INVALID_PARAMETER;
constexpr ReaderStatus TOOLS_OVERFLOW = COMP_TOOLS | ERR_BUFFER_OVERFLOW;
constexpr ReaderStatus TOOLS_INTEGRITY = COMP_TOOLS | ERR_INTEGRITY;

// Runs the CRC of `width_bits` (8, 16 or 32). `clear_partial` selects the 5/8-bit behaviour of
// clearing the unused bits of a partial last byte before it enters the register.
uint32_t crc_run(uint8_t option, uint32_t reg, uint32_t polynomial, unsigned width_bits,
                 bool clear_partial, const uint8_t *data, uint16_t length) {
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = width_bits == 32 ? 0xFFFFFFFFu : ((1u << width_bits) - 1u);
    const uint32_t top_bit = 1u << (width_bits - 1);
    const bool msb_first = (option & CRC_OPT_MSB_FIRST) != 0;
    uint32_t remaining = length;
    for (size_t i = 0; remaining > 0; ++i) {
        unsigned bits = 8;
        if (option & CRC_OPT_BIT_LENGTH) {
            // A length of 12 bits takes two passes, of 8 and then 4 bits.
            bits = remaining < 8 ? remaining : 8;
            remaining -= bits;
        } else {
            remaining -= 1;
        }
        uint32_t byte = data[i];
        // The valid bits are the ones shifted out first: for 3 bits the mask is 0xE0 when MSB
        // first and 0x07 when reflected.
        if (clear_partial && bits < 8)
            byte &= msb_first ? (0xFFu << (8 - bits)) & 0xFFu : 0xFFu >> (8 - bits);
        if (msb_first) {
            // Lines the byte up with the top of the register, for example a shift of 8 for width
            // 16.
            reg ^= byte << (width_bits - 8);
            for (unsigned b = 0; b < bits; ++b)
                reg = ((reg & top_bit) ? (reg << 1) ^ polynomial : reg << 1) & mask;
        } else {
            reg ^= byte;
            // Right shifts cannot carry past the width, so no mask is needed here. With 0x6363 and
            // polynomial 0x8408, a set low bit gives 0x31B1 ^ 0x8408 = 0xB5B9.
            for (unsigned b = 0; b < bits; ++b)
                reg = (reg & 1u) ? (reg >> 1) ^ polynomial : reg >> 1;
        }
    }
    return reg & mask;
}

// The CRC-8, -16 or -32 (the width of `Crc`) of the data: the options checked (TOOLS_INVALID,
// `*crc` untouched), the register run from `preset` and inverted where asked, into `*crc`.
template <typename Crc>
ReaderStatus crc_whole_bytes(uint8_t option, uint32_t preset, uint32_t polynomial,
                             const uint8_t *data, uint16_t length, Crc *crc) {
    constexpr unsigned width_bits = 8 * sizeof(Crc);
    if (option & ~CRC_OPT_ALL)
        return TOOLS_INVALID;
    uint32_t reg = crc_run(option, preset, polynomial, width_bits, width_bits == 8, data, length);
    // This flips all 32 bits; the cast below cuts the result back to the width of Crc.
    if (option & CRC_OPT_INVERT)
        reg = ~reg;
    *crc = static_cast<Crc>(reg);
    return SUCCESS;
}

uint8_t parity_bit(uint8_t parity_type, uint8_t byte) {
    // For 0x07 (three ones) even parity gives 1 and odd parity gives 0.
    return static_cast<uint8_t>((parity_type + __builtin_popcount(byte)) & 1);
}

bool stream_bit(const uint8_t *stream, uint32_t bit) {
    return (stream[bit >> 3] >> (bit & 7)) & 1;
}

// Can only set bits, never clear them, so the stream must be zeroed beforehand.
void set_stream_bit(uint8_t *stream, uint32_t bit) {
    stream[bit >> 3] = static_cast<uint8_t>(stream[bit >> 3] | (1u << (bit & 7)));
}
} // namespace

ReaderStatus CrcTools_Crc5(uint8_t option, uint8_t preset, uint8_t polynomial, const uint8_t *data,
                           uint16_t length, uint8_t *crc) {
    if (option & ~CRC_OPT_ALL)
        return TOOLS_INVALID;
    uint32_t reg = preset;
    uint32_t poly = polynomial;
    if (option & CRC_OPT_MSB_FIRST) { // the 5-bit register occupies bits 7..3
        reg = (reg << 3) & 0xFFu;
        poly = (poly << 3) & 0xFFu;
    }
    *crc = static_cast<uint8_t>(reg);
    // The 5-bit register runs at width 8. MSB first, a preset of 0x1F enters as 0xF8, so its top
    // bit is the one the loop tests, and the shift below brings the result back to bits 4..0.
    reg = crc_run(option, reg, poly, 8, true, data, length);
    if (option & CRC_OPT_MSB_FIRST)
        reg >>= 3;
    if (option & CRC_OPT_INVERT)
        reg ^= 0x1Fu;
    *crc = static_cast<uint8_t>(reg);
    return SUCCESS;
}

ReaderStatus CrcTools_Crc8(uint8_t option, uint8_t preset, uint8_t polynomial, const uint8_t *data,
                           uint16_t length, uint8_t *crc) {
    return crc_whole_bytes(option, preset, polynomial, data, length, crc);
}

ReaderStatus CrcTools_Crc16(uint8_t option, uint16_t preset, uint16_t polynomial,
                            const uint8_t *data, uint16_t length, uint16_t *crc) {
    return crc_whole_bytes(option, preset, polynomial, data, length, crc);
}

ReaderStatus CrcTools_Crc32(uint8_t option, uint32_t preset, uint32_t polynomial,
                            const uint8_t *data, uint16_t length, uint32_t *crc) {
    return crc_whole_bytes(option, preset, polynomial, data, length, crc);
}

ReaderStatus CrcTools_EncodeParity(uint8_t parity_type, const uint8_t *data,
                                   uint16_t data_len_bytes, uint8_t last_bits,
                                   uint16_t out_size_bytes, uint8_t *out, uint16_t *out_len_bytes,
                                   uint8_t *out_last_bits) {
    // A partial byte needs a byte to live in.
    if (last_bits > 7 || parity_type > 1 || (data_len_bytes == 0 && last_bits != 0))
        return TOOLS_INVALID;
    const uint32_t full = last_bits ? data_len_bytes - 1u : data_len_bytes;
    // The stream has 9 * full + last_bits bits, and 8 * full of them fill whole bytes, so only
    // full + last_bits decides the rest. Three bytes with last_bits 4 give full 2, 22 bits,
    // tail_bits 6 and len 3.
    const uint32_t tail_bits = (full + last_bits) & 7u;
    const uint32_t len = full + (full + last_bits) / 8u + (tail_bits ? 1u : 0u);
    // The length is returned in 16 bits: 58253 full bytes need 65535 and pass, 58254 need 65536
    // and do not.
    if (len > 0xFFFFu)
        return TOOLS_INVALID;
    if (len > out_size_bytes) {
        *out_len_bytes = 0;
        return TOOLS_OVERFLOW;
    }
    // Clears the output before data is read, so the two buffers must not overlap.
    if (len)
        std::memset(out, 0, len);
    for (uint32_t j = 0; j < data_len_bytes; ++j) {
        const bool partial = j == full;
        const unsigned bits = partial ? last_bits : 8u;
        for (unsigned b = 0; b < bits; ++b)
            if ((data[j] >> b) & 1)
                set_stream_bit(out, 9 * j + b);
        if (!partial && parity_bit(parity_type, data[j]))
            set_stream_bit(out, 9 * j + 8);
    }
    *out_len_bytes = static_cast<uint16_t>(len);
    *out_last_bits = static_cast<uint8_t>(tail_bits);
    return SUCCESS;
}

ReaderStatus CrcTools_DecodeParity(uint8_t parity_type, const uint8_t *stream,
                                   uint16_t stream_len_bytes, uint8_t last_bits,
                                   uint16_t out_size_bytes, uint8_t *out, uint16_t *out_len_bytes,
                                   uint8_t *out_last_bits) {
    if (last_bits > 7 || parity_type > 1)
        return TOOLS_INVALID;
    if (stream_len_bytes == 0) {
        if (last_bits != 0)
            return TOOLS_INVALID;
        *out_len_bytes = 0;
        *out_last_bits = 0;
        return SUCCESS;
    }
    const uint32_t n = last_bits ? stream_len_bytes - 1u : stream_len_bytes;
    const uint32_t groups_left = n % 9u;
    const uint32_t groups = n / 9u;
    auto f = static_cast<uint8_t>(groups_left + 8u * groups); // 8-bit on purpose, as the unit
    uint32_t len = f;
    // Each full data byte uses one bit beyond a stream byte, and last_bits must cover those of the
    // open group; otherwise the last data byte is incomplete. For 9 stream bytes with last_bits 4
    // (68 bits), n and groups_left are 8, f drops from 8 to 7, valid_bits is (4 - 7) & 7 = 5 and
    // len ends at 8.
    if (last_bits < groups_left) {
        len = static_cast<uint8_t>(f - 1u);
        f = static_cast<uint8_t>(f - 1u);
    }
    const auto valid_bits = static_cast<uint8_t>((last_bits - f) & 7);
    if (valid_bits)
        len += 1;
    if (len > out_size_bytes) {
        *out_len_bytes = 0;
        return TOOLS_OVERFLOW;
    }
    // Bounds every stream read below; data bits past this end count as 0.
    const uint32_t stream_bits = last_bits ? 8u * n + last_bits : 8u * n;
    for (uint32_t i = 0; i < len; ++i) {
        const bool partial = valid_bits && i == len - 1;
        uint8_t byte = 0;
        for (unsigned b = 0; b < 8; ++b) {
            const uint32_t at = 9 * i + b;
            if (at < stream_bits && stream_bit(stream, at))
                byte = static_cast<uint8_t>(byte | (1u << b));
        }
        if (partial)
            byte &= static_cast<uint8_t>(0xFFu >> (8 - valid_bits));
        // Decoding in place works: later reads start at bit 9i + 8, which lies in stream byte i +
        // 1 or higher.
        out[i] = byte;
        const uint32_t parity_at = 9 * i + 8;
        // On a mismatch the failing byte is already in out, and neither output length has been
        // set.
        if (!partial && parity_at < stream_bits &&
            parity_bit(parity_type, byte) != (stream_bit(stream, parity_at) ? 1 : 0))
            return TOOLS_INTEGRITY;
    }
    *out_len_bytes = static_cast<uint16_t>(len);
    *out_last_bits = valid_bits;
    return SUCCESS;
}
