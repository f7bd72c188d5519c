// MIFARE Classic authentication through the chip's crypto unit, the key-number variant through
// the key store, and the auxiliary chip commands with their refusals.
#include "hal_fixture.h"

#include "reader/tools/crc_tools.h"

#include <cstring>

using namespace rc523reg;

namespace {
// Exercises card authentication and the chip's own commands through the HAL, with a model card and
// chip showing the effect. Authentication takes its key either from the caller or from the key
// store, and after success the crypto unit stays on until it is switched off through the
// configuration. The CRC, transmit, receive and configure commands work on the same chip state, so
// several tests check that one call leaves nothing behind that would disturb the next.
const uint8_t KEY_FF[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t KEY_OTHER[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const uint8_t UID[4] = {0xDE, 0xAD, 0xBE, 0xEF};

class HalAuxTest : public HalTest {
  protected:
    void SetUp() override {
        HalTest::SetUp();
        start_type_a();
    }
};

TEST_F(HalAuxTest, MfcAuthenticateOutcomes) {
    // Silence and a NAK give different statuses: 0x0201 when nothing comes back and 0x0207 when
    // the card answers NAK.
    struct Row {
        const char *what;
        const uint8_t *key;
        bool card_silent;
        RfAuthAnswer on_wrong_key;
        ReaderStatus status;
    } rows[] = {
        {"right key", KEY_FF, false, RfAuthAnswer::WrongKey, 0},
        {"wrong key, card silent after the token", KEY_OTHER, false, RfAuthAnswer::WrongKey,
         0x0201},
        {"wrong key, card answers NAK", KEY_OTHER, false, RfAuthAnswer::WrongKeyNak, 0x0207},
        {"silent card", KEY_FF, true, RfAuthAnswer::WrongKey, 0x0201},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = place_card();
        card->auth_silent = row.card_silent;
        card->on_wrong_key = row.on_wrong_key;
        EXPECT_EQ(phhalHw_MfcAuthenticate(&hal, 7, MFC_KEY_B, row.key, UID), row.status);
        uint16_t crypto_off = 0;
        ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_CRYPTO1_OFF, &crypto_off), 0);
        // The entry reads 0 while the crypto unit is on, so only the right key with an answering
        // card gives 0.
        EXPECT_EQ(crypto_off, row.status == 0 ? 0 : 1);
        if (!row.card_silent) {
            // The command is 12 bytes: 0x61 for key B, the block number, six key bytes and four
            // UID bytes.
            std::vector<uint8_t> expected = {0x61, 7};
            expected.insert(expected.end(), row.key, row.key + 6);
            expected.insert(expected.end(), UID, UID + 4);
            EXPECT_EQ(card->last_auth, expected);
        }
        EXPECT_EQ(chip->fifo_level(), 0u);
        // A successful row leaves the crypto on; without this the next row would start encrypted,
        // and its crypto check would not show its own result.
        ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_CRYPTO1_OFF, 1), 0);
        chip->remove_all_cards();
    }
}

TEST_F(HalAuxTest, CryptoStaysOnUntilSwitchedOff) {
    place_card();
    ASSERT_EQ(phhalHw_MfcAuthenticate(&hal, 4, MFC_KEY_A, KEY_FF, UID), 0);
    EXPECT_TRUE(reg(Status2Reg) & 0x08);
    // Writing 0 is accepted and leaves bit 3, the crypto flag, set; writing 1 clears it.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_CRYPTO1_OFF, 0), 0);
    EXPECT_TRUE(reg(Status2Reg) & 0x08);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_CRYPTO1_OFF, 1), 0);
    EXPECT_FALSE(reg(Status2Reg) & 0x08);
}

TEST_F(HalAuxTest, WrongKeyTypeIsRefusedWithoutChipAccess) {
    const uint64_t before = accesses();
    EXPECT_EQ(phhalHw_MfcAuthenticate(&hal, 4, 0x0C, KEY_FF, UID), 0x0221);
    EXPECT_EQ(accesses(), before);
}

TEST_F(HalAuxTest, KeyNumberVariantTakesTheKeyFromTheStore) {
    place_card();
    hal.pKeyStoreCtx = nullptr;
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 0, 0, UID), 0x0225);
    hal.pKeyStoreCtx = &ks;
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 2, 0, UID), 0x0221);
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 0, 0, UID), 0x0221); // unformatted
    ASSERT_EQ(phKeyStore_ClearEntry(&ks, 1, KEYTYPE_MIFARE), 0);
    uint8_t record[12] = {};
    std::memcpy(record, KEY_FF, 6);
    // Stored as version 3, the number the calls below ask for. The first six bytes of the record
    // serve key A.
    ASSERT_EQ(phKeyStore_ReplaceKey(&ks, 1, 0, KEYTYPE_MIFARE, record, 3), 0);
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, 0x0C, 1, 3, UID), 0x0221);
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 1, 3, UID), 0);
    ASSERT_EQ(phKeyStore_BindCounter(&ks, 1, 0), 0);
    ASSERT_EQ(phKeyStore_SetCounterLimit(&ks, 0, 1), 0);
    // The limit of 1 counts from the binding: the success before it is not charged, this one uses
    // it up and the next gets 0xE226.
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 1, 3, UID), 0);
    EXPECT_EQ(phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 1, 3, UID), 0xE226);
}

TEST_F(HalAuxTest, ChipCrcMatchesTheCrcToolsAndRefusesBadLengths) {
    uint16_t crc = 0;
    const uint8_t data[64] = {0x12, 0x34};
    EXPECT_EQ(phhalHw_Rc523_CalcCrc(&hal, data, 0, &crc), 0x0221);
    EXPECT_EQ(phhalHw_Rc523_CalcCrc(&hal, data, 65, &crc), 0x0221);
    // CalcCRC runs on until Idle is written; computations back to back must each start afresh.
    for (uint16_t len : {uint16_t{2}, uint16_t{64}, uint16_t{2}}) {
        SCOPED_TRACE(len);
        // Cleared so that a result left from the previous length cannot pass.
        crc = 0;
        ASSERT_EQ(phhalHw_Rc523_CalcCrc(&hal, data, len, &crc), 0);
        uint16_t expected = 0;
        ASSERT_EQ(CrcTools_Crc16(0, 0x0000, 0x8408, data, len, &expected), 0); // ModeReg 0x00
        EXPECT_EQ(crc, expected);
        EXPECT_NE(crc, 0);
    }
    ASSERT_EQ(phhalHw_WriteRegister(&hal, ModeReg, 0x01), 0); // preset 0x6363: CRC_A
    ASSERT_EQ(phhalHw_Rc523_CalcCrc(&hal, data, 2, &crc), 0);
    // The CRC_A of 12 34 is sent as 26 CF, low byte first, which makes the value 0xCF26.
    EXPECT_EQ(crc, 0xCF26);
}

TEST_F(HalAuxTest, AuthenticationRightAfterACrcComputation) {
    auto card = place_card();
    uint16_t crc = 0;
    const uint8_t data[2] = {0x30, 0x04};
    ASSERT_EQ(phhalHw_Rc523_CalcCrc(&hal, data, 2, &crc), 0);
    EXPECT_EQ(phhalHw_MfcAuthenticate(&hal, 4, MFC_KEY_A, KEY_FF, UID), 0);
    std::vector<uint8_t> expected = {0x60, 4};
    expected.insert(expected.end(), KEY_FF, KEY_FF + 6);
    expected.insert(expected.end(), UID, UID + 4);
    // Bytes of the CRC input left in the FIFO would shift the command compared here.
    EXPECT_EQ(card->last_auth, expected);
}

TEST_F(HalAuxTest, TransmitOnlyRestoresTAutoAndRefusesReservedOptions) {
    auto card = place_card();
    const uint8_t frame[2] = {0x50, 0x00};
    EXPECT_EQ(phhalHw_Rc523_TransmitOnly(&hal, 0x0001, frame, 2), 0x0221);
    ASSERT_EQ(phhalHw_Rc523_TransmitOnly(&hal, EXCHANGE_OPT_BUFFER, frame, 2), 0);
    EXPECT_TRUE(chip->air_log.empty());
    // TAuto must be set even when nothing was sent, since later exchanges rely on the timer
    // starting by itself.
    EXPECT_EQ(reg(TModeReg) & 0x80, 0x80);
    EXPECT_EQ(hal.wTxLen, 2);
    // Length 0 adds nothing, so the card gets exactly the two bytes buffered before.
    ASSERT_EQ(phhalHw_Rc523_TransmitOnly(&hal, EXCHANGE_OPT_APPEND, frame, 0), 0);
    ASSERT_EQ(card->received.size(), 1u);
    EXPECT_EQ(card->received[0].bytes, (std::vector<uint8_t>{0x50, 0x00}));
    EXPECT_EQ(reg(TModeReg) & 0x80, 0x80);
    EXPECT_FALSE(chip->events.empty());
}

TEST_F(HalAuxTest, ReceiveOnlyWithoutRunningTimerTimesOutAtOnce) {
    const uint8_t rx_sel = reg(RxSelReg);
    uint8_t *rx = nullptr;
    uint16_t rx_len = 7;
    EXPECT_EQ(phhalHw_Rc523_ReceiveOnly(&hal, 0x0020, &rx, &rx_len), 0x0221);
    // With no timer running there is nothing to wait for; the status is the time-out and the stale
    // length 7 becomes 0.
    EXPECT_EQ(phhalHw_Rc523_ReceiveOnly(&hal, 0, &rx, &rx_len), 0x0201);
    EXPECT_EQ(rx_len, 0);
    EXPECT_EQ(reg(RxSelReg), rx_sel);
    EXPECT_EQ(phhalHw_Rc523_ReceiveOnly(&hal, HAL_OPT_KEEP_TIMER, &rx, &rx_len), 0x0201);
    EXPECT_EQ(reg(RxSelReg), rx_sel);
}

TEST_F(HalAuxTest, ConfigureLoadsAndReadsBackTheCardEmulationBlock) {
    uint8_t block[25];
    for (uint8_t i = 0; i < 25; ++i)
        block[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t out[25] = {};
    EXPECT_EQ(phhalHw_Rc523_Configure(&hal, block, 24, out), 0x0221);
    ASSERT_EQ(phhalHw_Rc523_Configure(&hal, block, 25, nullptr), 0);
    EXPECT_EQ(0, std::memcmp(chip->internal_buffer().data(), block, 25));
    ASSERT_EQ(phhalHw_Rc523_Configure(&hal, nullptr, 0, out), 0);
    EXPECT_EQ(0, std::memcmp(out, block, 25));
    const uint8_t sens[2] = {0x04, 0x00}, nfcid1[3] = {1, 2, 3}, pol[18] = {9};
    ASSERT_EQ(phhalHw_Rc523_ConfigureListen(&hal, sens, nfcid1, 0x20, pol, 0x77), 0);
    // Two SENS bytes and three of NFCID1 put the next byte at 5; the 18 bytes after it end at 23,
    // so the last lands at 24.
    EXPECT_EQ(chip->internal_buffer()[5], 0x20);
    EXPECT_EQ(chip->internal_buffer()[24], 0x77);
}

TEST_F(HalAuxTest, GenerateRandomIdFillsTheInternalBuffer) {
    const auto before = chip->internal_buffer();
    ASSERT_EQ(phhalHw_Rc523_GenerateRandomId(&hal), 0);
    EXPECT_NE(chip->internal_buffer(), before);
}
} // namespace
