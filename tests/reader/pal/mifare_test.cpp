// The MIFARE layer against cards on the chip model: the 4-bit ACK/NAK answers and the software
// CRC check of layer-3 exchanges, the layer-4 exchange, the running-CRC I-block, bit frames, and
// MIFARE Classic authentication with a right key, a wrong key and an unselected card.
#include "pal_fixture.h"

#include "reader/pal/mifare.h"
#include "sim/cards/card_families.h"
#include "sim/cards/mifare_classic_card.h"

#include <string>

using namespace rc523reg;

namespace {

const uint8_t KEY_FF[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t KEY_OTHER[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

class MifareTest : public P4Test {
  protected:
    // The base set-up runs first because mf is built on hal and p4, which must be initialised by
    // then.
    void SetUp() override {
        P4Test::SetUp();
        ASSERT_EQ(phpalMifare_Sw_Init(&mf, sizeof mf, &hal, &p4), 0);
    }
    phpalMifare_Context mf{};
};

struct L3Row {
    const char *what;
    RfAnswer answer;
    ReaderStatus status;
    Bytes data; // what the caller gets (length included)
};

RfAnswer bits4(uint8_t value) {
    return rf_answer_frame({value}, false, 4);
}
// The payload stays whole in both cases; only the frame's kind marks the CRC as wrong, so the test
// can expect the same 16 bytes with either status.
RfAnswer read_answer(bool good_crc) {
    RfAnswer a = rf_answer_frame(Bytes(16, 0x42), true);
    if (!good_crc)
        a.kind = RfAnswerKind::CrcError;
    return a;
}

class MifareL3Test : public MifareTest, public ::testing::WithParamInterface<L3Row> {};

// The same read command meets each answer of the table, so the status depends on the answer alone.
// A row with empty data leaves the output pointer and length unchecked.
TEST_P(MifareL3Test, DecodesTheAnswer) {
    const L3Row &row = GetParam();
    auto script = place_card();
    script->script.push_back(row.answer);
    const uint8_t read[2] = {0x30, 0x04};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    EXPECT_EQ(phpalMifare_ExchangeL3(&mf, 0, read, 2, &rx, &rx_len), row.status);
    ASSERT_EQ(script->received.size(), 1u);
    EXPECT_TRUE(script->received[0].crc); // the command carries its CRC_A
    if (!row.data.empty()) {
        ASSERT_NE(rx, nullptr);
        EXPECT_EQ(Bytes(rx, rx + rx_len), row.data);
    }
    // Bit 7 of RxModeReg makes the chip check the CRC. ACK and NAK have none, so the layer keeps
    // it off and checks longer answers itself.
    EXPECT_EQ(reg(RxModeReg) & 0x80, 0x00); // receive CRC stays off
}

// Four-bit answers 0, 1, 4 and 5 map to 0x0780 to 0x0783, and 0xA is success. The length counts as
// well: a whole byte 0x0A is no ACK and gives 0x0706. With a wrong CRC the 16 bytes still reach
// the caller, next to status 0x0702.
INSTANTIATE_TEST_SUITE_P(
    Answers, MifareL3Test,
    ::testing::Values(L3Row{"ReadWithItsCrc", read_answer(true), 0, Bytes(16, 0x42)},
                      L3Row{"ReadWithAWrongCrc", read_answer(false), 0x0702, Bytes(16, 0x42)},
                      L3Row{"Ack", bits4(0x0A), 0, {0x0A}}, L3Row{"Nak0", bits4(0x00), 0x0780, {}},
                      L3Row{"Nak1", bits4(0x01), 0x0781, {}},
                      L3Row{"Nak4", bits4(0x04), 0x0782, {}},
                      L3Row{"Nak5", bits4(0x05), 0x0783, {}},
                      L3Row{"FourBitsOutsideTheTable", bits4(0x02), 0x0706, {}},
                      L3Row{"SixBits", rf_answer_frame({0x02}, false, 6), 0x0706, {}},
                      L3Row{"WholeByteAck", rf_answer_frame({0x0A}), 0x0706, {}},
                      L3Row{"TwoBytes", rf_answer_frame({0x0A, 0x0B}), 0x0706, {}},
                      L3Row{"Silent", rf_answer_silent(), 0x0201, {}}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(MifareTest, LayerFourExchangeNeedsTheBlockProtocol) {
    phpalMifare_Context bare{};
    // Null stands in place of the block protocol layer: both exchanges that need it must refuse
    // before anything goes on the air.
    ASSERT_EQ(phpalMifare_Sw_Init(&bare, sizeof bare, &hal, nullptr), 0);
    const uint8_t cmd[1] = {0x60};
    EXPECT_EQ(phpalMifare_ExchangeL4(&bare, 0, cmd, 1, nullptr, nullptr), 0x0724);
    EXPECT_EQ(phpalMifare_ExchangeRunningCrc(&bare, 0, cmd, 1, nullptr, nullptr), 0x0724);
    EXPECT_TRUE(chip->air_log.empty());

    activate_model_iso4(5, 5);
    // Only the exact command byte 0x60 earns the three-byte answer; anything else gets 0x1C, so a
    // changed or longer command would show.
    model->responder = [](const Bytes &c) -> std::optional<Bytes> {
        return c.size() == 1 && c[0] == 0x60 ? Bytes{0xAF, 1, 2} : Bytes{0x1C};
    };
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    ASSERT_EQ(phpalMifare_ExchangeL4(&mf, 0, cmd, 1, &rx, &rx_len), 0);
    EXPECT_EQ(Bytes(rx, rx + rx_len), (Bytes{0xAF, 1, 2}));
}

// The command goes out without a CRC of its own. The card's answer ends in a CRC_A over both
// messages, command first, so it also vouches for the command.
TEST_F(MifareTest, RunningCrcCoversCommandAndAnswer) {
    auto script = place_card();
    const Bytes command = {0x03, 0x5A, 0x01};
    for (bool good : {true, false}) {
        SCOPED_TRACE(good);
        // Set anew for each pass, since a good exchange moves it from 1 to 0 and a failed one
        // leaves it. Block number 1 also explains the PCB 0x03: 0x02 for an I-block plus the
        // number in bit 0.
        ASSERT_EQ(phpalI14443p4_SetConfig(&p4, P4CFG_BLOCKNO, 1), 0);
        script->responder = [&](const RfFrame &f) {
            Bytes both = f.bytes;
            const Bytes reply = {0x03, 0x00, 0x11};
            both.insert(both.end(), reply.begin(), reply.end());
            uint16_t crc = rf_crc_a(both.data(), both.size());
            // Flips one bit in the second CRC byte, as the low byte is sent first.
            if (!good)
                crc ^= 0x0100;
            Bytes frame_bytes = reply;
            frame_bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
            frame_bytes.push_back(static_cast<uint8_t>(crc >> 8));
            return rf_answer_frame(frame_bytes);
        };
        uint8_t *rx = nullptr;
        uint16_t rx_len = 0;
        EXPECT_EQ(phpalMifare_ExchangeRunningCrc(&mf, 0, command.data() + 1, 2, &rx, &rx_len),
                  good ? 0 : 0x0702);
        const RfFrame &sent = script->received.back();
        EXPECT_EQ(sent.bytes, command); // PCB 0x03, then the data
        EXPECT_FALSE(sent.crc);
        // The answer keeps its PCB and loses the two CRC bytes, even when the check fails.
        EXPECT_EQ(Bytes(rx, rx + rx_len), (Bytes{0x03, 0x00, 0x11}));
        uint16_t block_no = 9;
        ASSERT_EQ(phpalI14443p4_GetConfig(&p4, P4CFG_BLOCKNO, &block_no), 0);
        EXPECT_EQ(block_no, good ? 0 : 1);
        EXPECT_EQ(reg(TxModeReg) & 0x80, 0x80); // CRCs back on
    }
}

TEST_F(MifareTest, BitFramesGoWithoutParityOrCrc) {
    auto script = place_card();
    script->script.push_back(bits4(0x0A));
    const uint8_t frame_bytes[2] = {0x40, 0x00};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    uint8_t rx_bits = 0xEE;
    // Eight bits in the last byte are refused, as is buffering a frame; neither attempt sends
    // anything.
    EXPECT_EQ(phpalMifare_ExchangeBits(&mf, 0, frame_bytes, 1, 8, &rx, &rx_len, &rx_bits), 0x0721);
    EXPECT_EQ(phpalMifare_ExchangeBits(&mf, EXCHANGE_OPT_BUFFER, frame_bytes, 1, 7, &rx, &rx_len,
                                       &rx_bits),
              0x0721);
    EXPECT_TRUE(script->received.empty());
    ASSERT_EQ(phpalMifare_ExchangeBits(&mf, 0, frame_bytes, 1, 7, &rx, &rx_len, &rx_bits), 0);
    EXPECT_EQ(rx_bits, 4);
    EXPECT_EQ(rx[0] & 0x0F, 0x0A);
    const RfFrame &sent = script->received.back();
    EXPECT_EQ(sent.last_bits, 7);
    EXPECT_FALSE(sent.parity);
    EXPECT_FALSE(sent.crc);
    // Bit 4 of ManualRCVReg switches parity off in the chip; left set, it would spoil the next
    // ordinary frame.
    EXPECT_EQ(reg(ManualRCVReg) & 0x10, 0x00); // parity on again
}

struct AuthRow {
    const char *what;
    bool select; // the card is selected first
    const uint8_t *key;
    // With the UID 04 21 22 23 24 25 26, offset 3 sends 23 24 25 26, the part the card expects,
    // and offset 0 sends 04 21 22 23, which must fail.
    size_t uid_offset; // which 4 UID bytes the reader sends
    ReaderStatus status;
};

class MifareAuthTest : public MifareTest, public ::testing::WithParamInterface<AuthRow> {};

TEST_P(MifareAuthTest, AuthenticatesOnlyTheSelectedCardWithItsKey) {
    const AuthRow &row = GetParam();
    auto mf_card = std::make_shared<MifareClassicCard>(
        *card_family("classic-1k-7b"), Bytes{0x04, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26});
    chip->add_card(mf_card);
    if (row.select) {
        ASSERT_EQ(activate(), 0);
    }
    uint16_t crypto_off = 0;
    EXPECT_EQ(phpalMifare_MfcAuthenticate(&mf, 4, MFC_KEY_A, row.key,
                                          mf_card->uid().data() + row.uid_offset),
              row.status);
    // Authenticated, the card reads only frames sent through the crypto unit.
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_CRYPTO1_OFF, &crypto_off), 0);
    // HWCFG_CRYPTO1_OFF reads 0 while the crypto unit is on, so a failed authentication must leave
    // 1 there.
    EXPECT_EQ(crypto_off, row.status == 0 ? 0 : 1);
}

// The three failures look the same to the reader: the time-out 0x0201 comes up whether the key,
// the UID bytes or the selection is wrong.
INSTANTIATE_TEST_SUITE_P(Keys, MifareAuthTest,
                         ::testing::Values(AuthRow{"RightKey", true, KEY_FF, 3, 0},
                                           AuthRow{"WrongKey", true, KEY_OTHER, 3, 0x0201},
                                           AuthRow{"FirstFourUidBytesOfASevenByteUid", true, KEY_FF,
                                                   0, 0x0201},
                                           AuthRow{"UnselectedCard", false, KEY_FF, 3, 0x0201}),
                         [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(MifareTest, AuthenticationRefusalsAreRenamed) {
    auto script = place_card();
    // This card answers a wrong key with a NAK instead of silence, which gives 0x0707 and not a
    // time-out.
    script->on_wrong_key = RfAuthAnswer::WrongKeyNak;
    const uint8_t uid4[4] = {1, 2, 3, 4};
    EXPECT_EQ(phpalMifare_MfcAuthenticate(&mf, 4, MFC_KEY_B, KEY_OTHER, uid4), 0x0707);
    // 0x0C is neither key A nor key B; both calls, with the key itself or with a key number,
    // refuse it with 0x0721.
    EXPECT_EQ(phpalMifare_MfcAuthenticate(&mf, 4, 0x0C, KEY_FF, uid4), 0x0721);
    EXPECT_EQ(phpalMifare_MfcAuthenticateKeyNo(&mf, 4, 0x0C, 0, 0, uid4), 0x0721);
    phpalMifare_Context other = mf;
    other.wIdentifier = 0x0601;
    EXPECT_EQ(phpalMifare_MfcAuthenticate(&other, 4, MFC_KEY_A, KEY_FF, uid4), 0x0720);
    // A context size that does not match the structure gets the same 0x0720 as a wrong identifier.
    EXPECT_EQ(phpalMifare_Sw_Init(&other, sizeof other + 2, &hal, nullptr), 0x0720);
}
} // namespace
