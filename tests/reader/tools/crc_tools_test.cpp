// CRC tools: the ISO/IEC 14443-3 CRC_A and CRC_B vectors, catalogue check values of the other
// widths, CRC-32 against a table-driven computation, and the parity coding.
#include "reader/tools/crc_tools.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// Calls the CRC and parity functions of crc_tools.h on fixed inputs and compares status, output
// value and output length with expected constants. The nine ASCII digits in CHECK are the input
// for which CRC catalogues publish their check values, so most widths are tested against a known
// result. CRC-32 is also compared with the table-driven computation below, which shares no code
// with the function under test. The parity tests first fix the layout of the encoded stream, then
// feed an encoded stream to the decoder, so a layout error shows up in the encoder tests first.
const std::vector<uint8_t> CHECK = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The status check is EXPECT because gtest's ASSERT macros need a function returning void. After a
// failing call the test goes on with whatever crc holds, which is 0 if nothing was written.
uint16_t crc16(uint8_t option, uint16_t preset, uint16_t poly, const std::vector<uint8_t> &data) {
    uint16_t crc = 0;
    EXPECT_EQ(
        CrcTools_Crc16(option, preset, poly, data.data(), static_cast<uint16_t>(data.size()), &crc),
        0);
    return crc;
}

// Reflected CRC-32 computed byte-wise from a 256-entry table: a second, independent way.
uint32_t crc32_by_table(uint32_t preset, const std::vector<uint8_t> &data) {
    // Entry i is the remainder left after byte i has been shifted out bit by bit, so one lookup
    // replaces eight shift steps. For example table[0] is 0 and table[1] is 0x77073096.
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    // The preset goes in unchanged and the result comes out without a final complement. That
    // matches CrcTools_Crc32 with option 0, and empty data returns the preset itself.
    uint32_t crc = preset;
    for (uint8_t b : data)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

// CRC_A and CRC_B share one reflected polynomial and differ in preset and final inversion, so the
// rows vary only those two. The last row runs the same generator most significant bit first.
TEST(CrcTools, CrcAAndCrcBMatchTheIso14443Vectors) {
    struct Row {
        const char *what;
        uint8_t option;
        uint16_t preset;
        std::vector<uint8_t> data;
        uint16_t crc; // low byte first on the air
    } rows[] = {
        {"CRC_A 00 00", 0, CRC_A_PRESET, {0x00, 0x00}, 0x1EA0},
        {"CRC_A 12 34", 0, CRC_A_PRESET, {0x12, 0x34}, 0xCF26},
        {"CRC_A HLTA 50 00", 0, CRC_A_PRESET, {0x50, 0x00}, 0xCD57},
        {"CRC_A check value", 0, CRC_A_PRESET, CHECK, 0xBF05},
        {"CRC_B 00 00 00", CRC_OPT_INVERT, 0xFFFF, {0x00, 0x00, 0x00}, 0xC6CC},
        {"CRC_B 0F AA FF", CRC_OPT_INVERT, 0xFFFF, {0x0F, 0xAA, 0xFF}, 0xD1FC},
        {"CRC_B check value", CRC_OPT_INVERT, 0xFFFF, CHECK, 0x906E},
        {"CCITT MSB first check value", CRC_OPT_MSB_FIRST, 0xFFFF, CHECK, 0x29B1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The shift direction fixes how the polynomial must be written: 0x1021 is the generator in
        // normal bit order, and the same generator bit-reversed is 0x8408.
        const uint16_t poly = (row.option & CRC_OPT_MSB_FIRST) ? 0x1021 : CRC_A_POLYNOMIAL;
        EXPECT_EQ(crc16(row.option, row.preset, poly, row.data), row.crc);
    }
}

TEST(CrcTools, Crc32MatchesATableDrivenComputation) {
    std::vector<uint8_t> data;
    // The cast keeps the low 8 bits: i = 36 gives 253, i = 37 gives 260, stored as 4. As 7 is odd,
    // the first 256 bytes are all different, so the 300-byte case contains every byte value.
    for (int i = 0; i < 300; ++i)
        data.push_back(static_cast<uint8_t>(i * 7 + 1));
    // Length 0 must give back the preset, and 300 does not fit in 8 bits: a length cut to one byte
    // would cover just 44 bytes.
    for (size_t len : {size_t{0}, size_t{1}, size_t{9}, size_t{300}}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(len));
        uint32_t crc = 0;
        ASSERT_EQ(CrcTools_Crc32(0, 0xFFFFFFFF, 0xEDB88320, part.data(), static_cast<uint16_t>(len),
                                 &crc),
                  0);
        EXPECT_EQ(crc, crc32_by_table(0xFFFFFFFF, part));
    }
    uint32_t check = 0;
    // The published check value includes the final complement, hence CRC_OPT_INVERT. Without it
    // the same input gives 0x340BC6D9.
    ASSERT_EQ(CrcTools_Crc32(CRC_OPT_INVERT, 0xFFFFFFFF, 0xEDB88320, CHECK.data(), 9, &check), 0);
    EXPECT_EQ(check, 0xCBF43926u);
}

// The reflected calls take the bit-reversed polynomial: 0x31 becomes 0x8C in eight bits and 0x05
// becomes 0x14 in five.
TEST(CrcTools, SmallWidthsMatchCatalogueCheckValues) {
    uint8_t crc = 0;
    ASSERT_EQ(CrcTools_Crc8(CRC_OPT_MSB_FIRST, 0x00, 0x07, CHECK.data(), 9, &crc), 0);
    EXPECT_EQ(crc, 0xF4); // CRC-8/SMBUS
    ASSERT_EQ(CrcTools_Crc8(0, 0x00, 0x8C, CHECK.data(), 9, &crc), 0);
    EXPECT_EQ(crc, 0xA1); // CRC-8/MAXIM, reflected
    // crc still holds 0xA1 from the call before, so the expected 0 also shows that the output was
    // written.
    ASSERT_EQ(CrcTools_Crc5(CRC_OPT_MSB_FIRST, 0x09, 0x09, CHECK.data(), 9, &crc), 0);
    EXPECT_EQ(crc, 0x00); // CRC-5/EPC-C1G2
    ASSERT_EQ(CrcTools_Crc5(CRC_OPT_INVERT, 0x1F, 0x14, CHECK.data(), 9, &crc), 0);
    EXPECT_EQ(crc, 0x19); // CRC-5/USB, reflected
}

TEST(CrcTools, BitLengthUsesOnlyTheValidBitsOfTheLastByte) {
    const uint8_t a[2] = {0x5A, 0x03};
    const uint8_t b[2] = {0x5A, 0xF3}; // high nibble differs only
    uint8_t crc_a = 0, crc_b = 0, crc_c = 0;
    // With CRC_OPT_BIT_LENGTH the length counts bits: 12 covers 0x5A and the low four bits of the
    // second byte. 0x03 and 0xF3 agree in those bits, while 0x02 below differs in bit 0 and must
    // change the CRC.
    ASSERT_EQ(CrcTools_Crc8(CRC_OPT_BIT_LENGTH, 0x00, 0x8C, a, 12, &crc_a), 0);
    ASSERT_EQ(CrcTools_Crc8(CRC_OPT_BIT_LENGTH, 0x00, 0x8C, b, 12, &crc_b), 0);
    EXPECT_EQ(crc_a, crc_b);
    const uint8_t c[2] = {0x5A, 0x02};
    ASSERT_EQ(CrcTools_Crc8(CRC_OPT_BIT_LENGTH, 0x00, 0x8C, c, 12, &crc_c), 0);
    EXPECT_NE(crc_a, crc_c);
    uint8_t whole = 0;
    // Eight bits and one byte describe the same input, so both ways of giving the length must
    // agree.
    ASSERT_EQ(CrcTools_Crc8(CRC_OPT_BIT_LENGTH, 0x00, 0x8C, a, 8, &whole), 0);
    uint8_t bytes = 0;
    ASSERT_EQ(CrcTools_Crc8(0, 0x00, 0x8C, a, 1, &bytes), 0);
    EXPECT_EQ(whole, bytes);
}

TEST(CrcTools, RefusedOptionsAndEmptyInput) {
    const uint8_t data[1] = {0};
    // Recognisable start values show that a refused option leaves the output as it was.
    uint8_t c8 = 0x77;
    uint16_t c16 = 0x7777;
    uint32_t c32 = 0x77777777;
    EXPECT_EQ(CrcTools_Crc5(0x08, 0, 0, data, 1, &c8), 0xE321);
    EXPECT_EQ(CrcTools_Crc8(0x08, 0, 0, data, 1, &c8), 0xE321);
    EXPECT_EQ(CrcTools_Crc16(0x08, 0, 0, data, 1, &c16), 0xE321);
    EXPECT_EQ(CrcTools_Crc32(0x08, 0, 0, data, 1, &c32), 0xE321);
    EXPECT_EQ(c8, 0x77);
    EXPECT_EQ(c16, 0x7777);
    EXPECT_EQ(c32, 0x77777777u);
    // With no data the register never moves: the result is the preset, or its complement when
    // inverted, 0x6363 giving 0x9C9C. For CRC-5 the complement stays within five bits, so 0x05
    // gives 0x1A.
    ASSERT_EQ(CrcTools_Crc16(0, 0x6363, 0x8408, data, 0, &c16), 0);
    EXPECT_EQ(c16, 0x6363);
    ASSERT_EQ(CrcTools_Crc16(CRC_OPT_INVERT, 0x6363, 0x8408, data, 0, &c16), 0);
    EXPECT_EQ(c16, 0x9C9C);
    ASSERT_EQ(CrcTools_Crc5(CRC_OPT_INVERT, 0x05, 0x14, data, 0, &c8), 0);
    EXPECT_EQ(c8, 0x1A);
}

// Each whole byte takes nine stream bits and a partial last byte gets no parity bit. One byte is 9
// bits, so 2 bytes with 1 bit used; eight bytes are 72 bits, exactly 9 bytes; three bytes and 4
// bits are 27 + 4 = 31 bits, so 4 bytes with 7 used.
TEST(CrcTools, ParityEncodingLengthsAndBits) {
    struct Row {
        const char *what;
        std::vector<uint8_t> data;
        uint8_t last_bits;
        uint16_t out_len;
        uint8_t out_last_bits;
    } rows[] = {
        {"one byte", {0x00}, 0, 2, 1},
        {"eight bytes", std::vector<uint8_t>(8, 0x5A), 0, 9, 0},
        {"three bytes and 4 bits", {1, 2, 3, 0x0F}, 4, 4, 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        uint8_t out[16] = {};
        uint16_t len = 0;
        // Starts at 0xFF so that the expected 0 for a stream ending on a byte boundary must have
        // been written by the call.
        uint8_t bits = 0xFF;
        ASSERT_EQ(CrcTools_EncodeParity(PARITY_ODD, row.data.data(),
                                        static_cast<uint16_t>(row.data.size()), row.last_bits,
                                        sizeof out, out, &len, &bits),
                  0);
        EXPECT_EQ(len, row.out_len);
        EXPECT_EQ(bits, row.out_last_bits);
    }
    // 0x00 with odd parity: 8 zero bits then parity 1 at stream bit 8.
    uint8_t out[2] = {};
    uint16_t len = 0;
    uint8_t bits = 0;
    const uint8_t zero = 0x00;
    ASSERT_EQ(CrcTools_EncodeParity(PARITY_ODD, &zero, 1, 0, 2, out, &len, &bits), 0);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);
    ASSERT_EQ(CrcTools_EncodeParity(PARITY_EVEN, &zero, 1, 0, 2, out, &len, &bits), 0);
    EXPECT_EQ(out[1], 0x00);
    // Nine bits need two bytes, so room for one is refused and the length is reset to 0. The two
    // calls after it show that parity mode 2 and a last-bit count of 8 are refused as parameters.
    EXPECT_EQ(CrcTools_EncodeParity(PARITY_ODD, &zero, 1, 0, 1, out, &len, &bits), 0xE304);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(CrcTools_EncodeParity(2, &zero, 1, 0, 2, out, &len, &bits), 0xE321);
    EXPECT_EQ(CrcTools_EncodeParity(PARITY_ODD, &zero, 1, 8, 2, out, &len, &bits), 0xE321);
}

TEST(CrcTools, ParityDecodingRestoresTheDataAndCatchesFlippedBits) {
    const std::vector<uint8_t> data = {0x26, 0x93, 0x20, 0xFF, 0x00, 0x12, 0x34, 0x88};
    uint8_t stream[16] = {};
    uint16_t stream_len = 0;
    uint8_t stream_bits = 0;
    ASSERT_EQ(CrcTools_EncodeParity(PARITY_ODD, data.data(), 8, 0, sizeof stream, stream,
                                    &stream_len, &stream_bits),
              0);
    ASSERT_EQ(stream_len, 9);
    uint8_t out[16] = {};
    uint16_t out_len = 0;
    uint8_t out_bits = 0;
    ASSERT_EQ(CrcTools_DecodeParity(PARITY_ODD, stream, stream_len, stream_bits, sizeof out, out,
                                    &out_len, &out_bits),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), data);
    EXPECT_EQ(out_bits, 0);

    const uint8_t one_byte_stream[2] = {0x5A, 0x01}; // 0x5A has 4 ones: odd parity bit 1
    ASSERT_EQ(CrcTools_DecodeParity(PARITY_ODD, one_byte_stream, 2, 1, sizeof out, out, &out_len,
                                    &out_bits),
              0);
    EXPECT_EQ(out_len, 1);
    EXPECT_EQ(out[0], 0x5A);

    // Byte 3, bit 2 is stream bit 26 = 9 * 2 + 8, the parity position of the third byte, 0x20.
    // Changing any single bit of a nine-bit group, data or parity, breaks its odd count of ones,
    // which gives 0xE302.
    stream[3] ^= 0x04; // one data bit flipped
    EXPECT_EQ(CrcTools_DecodeParity(PARITY_ODD, stream, stream_len, stream_bits, sizeof out, out,
                                    &out_len, &out_bits),
              0xE302);
    // The stream still carries the flipped bit, yet room for 7 of the 8 decoded bytes gives
    // 0xE304, so the size is refused before parity is reported. A stream of no bytes but 3 last
    // bits is a parameter error.
    EXPECT_EQ(CrcTools_DecodeParity(PARITY_ODD, stream, 9, 0, 7, out, &out_len, &out_bits), 0xE304);
    EXPECT_EQ(out_len, 0);
    EXPECT_EQ(CrcTools_DecodeParity(PARITY_ODD, stream, 0, 3, 7, out, &out_len, &out_bits), 0xE321);
}
} // namespace
