// MIFARE Classic and Ultralight card models, driven directly through RfCard::receive and
// RfCard::authenticate: geometry and factory memory, authentication, the memory commands with
// their ACK, NAK and silence, memory across power cycles.
#include "sim/cards/card_families.h"
#include "sim/cards/mifare_classic_card.h"
#include "sim/cards/ultralight_card.h"
#include "tests/sim/card_test_frames.h"

#include <gtest/gtest.h>
#include <memory>

using namespace card_test;

namespace {

const std::vector<uint8_t> UID4 = {0xDE, 0xAD, 0xBE, 0xEF};
const std::vector<uint8_t> UID7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Equal to key A in the factory trailer, so it opens each sector of a card whose trailers have not
// been changed.
const uint8_t FACTORY_KEY[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t OTHER_KEY[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// The family pointer is dereferenced without a check, so `kind` must be in the family table.
std::unique_ptr<MifareClassicCard> classic(const char *kind, const std::vector<uint8_t> &uid) {
    auto card = std::make_unique<MifareClassicCard>(*card_family(kind), uid);
    card->power(true);
    return card;
}

// A frame under Crypto1 (the reader's Crypto1 unit on after MFAuthent).
RfFrame enc(std::vector<uint8_t> bytes) {
    // The bytes stay in clear and the flag alone marks them as sent under Crypto1. CRC_A is
    // requested as for a plain frame, so a command needs both flags to be accepted by an
    // authenticated card.
    RfFrame f = crc_frame(std::move(bytes));
    f.crypto = true;
    return f;
}

// A 4-bit answer's code, -1 for silence, -2 for any other answer.
int code_of(const RfAnswer &a) {
    if (a.kind == RfAnswerKind::Silent)
        return -1;
    // ACK and NAK are single 4-bit values without a CRC. Valid codes are 0 to 15, so the negative
    // results cannot be mistaken for one. A 16-byte READ answer ends up as -2.
    if (a.frame.bytes.size() == 1 && a.frame.last_bits == 4 && !a.frame.crc)
        return a.frame.bytes[0];
    return -2;
}

// Selects the card and authenticates block `block` with key A FF..FF.
void open_sector(MifareClassicCard &card, uint8_t block) {
    // activate() returns one SAK per cascade level, so the count shows that the card was selected
    // completely. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(activate(card).size(), iso14443a_cascade_levels(card.family().uid_bytes));
    const auto &uid = card.uid();
    // Authentication uses the last four UID bytes: offset 0 for a 4-byte UID, offset 3 for a
    // 7-byte one. 0x60 selects key A.
    ASSERT_EQ(card.authenticate(0x60, block, FACTORY_KEY, uid.data() + uid.size() - 4),
              RfAuthAnswer::Accept);
}

// Turns a block into a vector, so it can be compared with frame bytes and with the expected values
// in the tables.
std::vector<uint8_t> bytes16(const std::array<uint8_t, 16> &a) {
    return {a.begin(), a.end()};
}

// Compares three sizes with the family table. The 4K card has 32 sectors of 4 blocks and 8 of 16,
// so 128 + 128 = 256 blocks and 4096 bytes.
TEST(MifareClassicCardTest, GeometryAndFactoryMemoryFollowTheFamily) {
    struct Row {
        const char *kind;
        unsigned blocks;
        unsigned last_trailer;
    } rows[] = {{"classic-mini", 20, 19}, {"classic-1k", 64, 63}, {"classic-4k", 256, 255}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        auto card = classic(row.kind, UID4);
        EXPECT_EQ(card->block_count(), row.blocks);
        EXPECT_EQ(card->block_count() * 16, card->family().memory_bytes);
        // The last sector's trailer must be the card's last block. This ties the sector count to
        // the block count even where the sectors differ in size.
        EXPECT_EQ(MifareClassicCard::trailer_block(card->sector_count() - 1), row.last_trailer);
        // The factory trailer is key A, the access bytes FF 07 80, the byte 69 and key B. Both
        // keys are FF..FF, which the authentication tests rely on.
        for (unsigned s = 0; s < card->sector_count(); ++s)
            EXPECT_EQ(bytes16(card->block(MifareClassicCard::trailer_block(s))),
                      (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80,
                                            0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
                << "sector " << s;
        const auto b0 = card->block(0);
        // Block 0 starts with the UID and its BCC, then the SAK and the two ATQA bytes. The
        // remaining eight bytes are left unchecked.
        EXPECT_EQ(std::vector<uint8_t>(b0.begin(), b0.begin() + 8),
                  (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x22, card->family().sak[0],
                                        card->family().atqa[0], card->family().atqa[1]}));
    }
    // 4K: sectors 32-39 have 16 blocks.
    EXPECT_EQ(MifareClassicCard::sector_of_block(127), 31u);
    // Block 128 is the first of the large sectors: 32 * 4 = 128. Sector 32 runs to 143, its
    // trailer, and 144 opens sector 33.
    EXPECT_EQ(MifareClassicCard::sector_of_block(128), 32u);
    EXPECT_EQ(MifareClassicCard::sector_of_block(143), 32u);
    EXPECT_EQ(MifareClassicCard::sector_of_block(144), 33u);
    EXPECT_EQ(MifareClassicCard::trailer_block(32), 143u);
}

// The result depends on the reason for failure: a NAK for a block outside the card, WrongKey for a
// key or UID that does not fit, silence if the card is not selected. Each of them leaves the card
// in IDLE.
TEST(MifareClassicCardTest, AuthenticationNeedsTheSelectedCardItsUidAndTheKey) {
    const uint8_t last4_of_uid7[4] = {0x33, 0x44, 0x55, 0x66};
    const uint8_t first4_of_uid7[4] = {0x04, 0x11, 0x22, 0x33};
    struct Row {
        const char *what;
        const char *kind;
        std::vector<uint8_t> uid;
        int select_steps; // -1 only powered, 0 REQA (READY), 1 selected
        uint8_t command;
        // Blocks count from 0, so 64 is the first one beyond a 1K card and 20 the first beyond a
        // Mini, while 255 is still the last trailer of a 4K card.
        uint8_t block;
        const uint8_t *key;
        // The four UID bytes that the reader puts into the authentication. For the 7-byte UID the
        // last four must work and the first four must not.
        const uint8_t *auth_uid;
        RfAuthAnswer answer;
        Iso14443aState state;
    } rows[] = {
        {"key A", "classic-1k", UID4, 1, 0x60, 7, FACTORY_KEY, UID4.data(), RfAuthAnswer::Accept,
         Iso14443aState::Active},
        // The factory trailer (FF 07 80) lets key B read back: it is no key then.
        {"key B that reads back", "classic-1k", UID4, 1, 0x61, 7, FACTORY_KEY, UID4.data(),
         RfAuthAnswer::WrongKey, Iso14443aState::Idle},
        {"wrong key", "classic-1k", UID4, 1, 0x60, 7, OTHER_KEY, UID4.data(),
         RfAuthAnswer::WrongKey, Iso14443aState::Idle},
        {"other UID", "classic-1k", UID4, 1, 0x60, 7, FACTORY_KEY, first4_of_uid7,
         RfAuthAnswer::WrongKey, Iso14443aState::Idle},
        {"block beyond the card", "classic-1k", UID4, 1, 0x60, 64, FACTORY_KEY, UID4.data(),
         RfAuthAnswer::Nak, Iso14443aState::Idle},
        {"4K block 255", "classic-4k", UID4, 1, 0x60, 255, FACTORY_KEY, UID4.data(),
         RfAuthAnswer::Accept, Iso14443aState::Active},
        {"Mini block 20", "classic-mini", UID4, 1, 0x60, 20, FACTORY_KEY, UID4.data(),
         RfAuthAnswer::Nak, Iso14443aState::Idle},
        {"not selected: IDLE", "classic-1k", UID4, -1, 0x60, 7, FACTORY_KEY, UID4.data(),
         RfAuthAnswer::Silent, Iso14443aState::Idle},
        {"not selected: READY falls back", "classic-1k", UID4, 0, 0x60, 7, FACTORY_KEY, UID4.data(),
         RfAuthAnswer::Silent, Iso14443aState::Idle},
        {"7-byte UID: its last 4 bytes", "classic-1k-7b", UID7, 1, 0x60, 4, FACTORY_KEY,
         last4_of_uid7, RfAuthAnswer::Accept, Iso14443aState::Active},
        {"7-byte UID: its first 4 bytes", "classic-1k-7b", UID7, 1, 0x60, 4, FACTORY_KEY,
         first4_of_uid7, RfAuthAnswer::WrongKey, Iso14443aState::Idle},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = classic(row.kind, row.uid);
        // -1 takes neither branch and leaves the card in IDLE. With 0 the REQA leaves it in READY,
        // where the authentication attempt makes it fall back.
        if (row.select_steps == 0) {
            ASSERT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
        } else if (row.select_steps == 1) {
            ASSERT_FALSE(activate(*card).empty());
        }
        EXPECT_EQ(card->authenticate(row.command, row.block, row.key, row.auth_uid), row.answer);
        EXPECT_STREQ(iso14443a_state_name(card->state()), iso14443a_state_name(row.state));
        // Acceptance is the single result that sets up the encrypted session.
        EXPECT_EQ(card->authenticated(), row.answer == RfAuthAnswer::Accept);
    }
}

TEST(MifareClassicCardTest, AuthenticatedCardRefusesFramesWithoutCrypto) {
    auto card = classic("classic-1k", UID4);
    open_sector(*card, 4);
    // The READ has a valid CRC and an address in the open sector, so the missing Crypto1 flag is
    // the reason for the refusal. It costs the card both its selection and its authentication.
    EXPECT_EQ(card->receive(crc_frame({0x30, 0x04})).kind, RfAnswerKind::Silent);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
    EXPECT_FALSE(card->authenticated());
    // A plain HLTA is no HLTA to it either; a halted card would not answer REQA.
    open_sector(*card, 4);
    EXPECT_EQ(card->receive(hlta()).kind, RfAnswerKind::Silent);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
    // The HLTA under Crypto1 halts it.
    open_sector(*card, 4);
    // The same HLTA bytes under Crypto1 are obeyed. HLTA gets no answer in either case, so the
    // state is what tells obeyed from refused.
    EXPECT_EQ(card->receive(enc({0x50, 0x00})).kind, RfAnswerKind::Silent);
    EXPECT_EQ(card->state(), Iso14443aState::Halt);
}

TEST(MifareClassicCardTest, TrailerReadsKeyAAsZerosAndKeyBOnlyWhereAllowed) {
    // Trailer access 001 (factory): key B readable; 011 (7F 07 88): not readable.
    struct Row {
        const char *what;
        // Each access bit is stored plain and inverted, and the trailer uses bit 3 of each nibble.
        // In 7F 07 88 the last byte gives C3 = 8 and C2 = 8, and the high nibble 0 of 07 gives C1
        // = 0, so the trailer reads 011.
        std::array<uint8_t, 3> access;
        bool key_b_visible;
    } rows[] = {{"factory 001", {0xFF, 0x07, 0x80}, true},
                {"011", {0x7F, 0x07, 0x88}, false},
                {"000", {0xFF, 0x0F, 0x00}, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = classic("classic-1k", UID4);
        // Key A stays at the factory value so that open_sector() still works after the change. Key
        // B is 1 to 6, all non-zero, so a visible key cannot be confused with a masked one.
        std::array<uint8_t, 16> t = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, row.access[0], row.access[1], row.access[2], 0x69,
            1,    2,    3,    4,    5,    6};
        // Writes straight to memory without a session, so the access conditions are in place
        // before the authentication.
        card->set_block(7, t);
        open_sector(*card, 7);
        RfAnswer a = card->receive(enc({0x30, 0x07}));
        ASSERT_EQ(a.kind, RfAnswerKind::Frame);
        EXPECT_TRUE(a.frame.crc);
        // Used as a factor: 1 keeps key B as 1 to 6, and 0 turns it into the zeros expected when
        // it is hidden. Key A is expected as zeros in each row.
        const uint8_t b = row.key_b_visible ? 1 : 0;
        EXPECT_EQ(a.frame.bytes, (std::vector<uint8_t>{
                                     0, 0, 0, 0, 0, 0, row.access[0], row.access[1], row.access[2],
                                     0x69, uint8_t(b * 1), uint8_t(b * 2), uint8_t(b * 3),
                                     uint8_t(b * 4), uint8_t(b * 5), uint8_t(b * 6)}));
    }
}

// A session step: a frame under Crypto1 and the 4-bit code (or -1 silent, -2 data) it gets.
struct Cmd {
    std::vector<uint8_t> frame;
    int code;
};

TEST(MifareClassicCardTest, MemoryCommandsAnswerAckNakOrSilence) {
    // A value block holding 100 with address byte 5. The address byte travels with the value, so a
    // TRANSFER to block 6 is expected to leave 90 there with address 5.
    const auto v100 = mfc_value_block(100, 5);
    const std::vector<uint8_t> v100b(v100.begin(), v100.end());
    const std::vector<uint8_t> data16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Row {
        const char *what;
        // WRITE and the value operations take two frames. The data step of a WRITE is
        // acknowledged, but a correct operand gets silence, so -1 there means success, while for
        // an unknown command it means refusal.
        std::vector<Cmd> cmds;
        unsigned check_block;
        // INCREMENT, DECREMENT and RESTORE work on a transfer buffer, and a block changes only
        // with TRANSFER. The operand is four bytes, low byte first: 100 + 7 = 107, 100 - 10 = 90,
        // and 100 - 0x65 (101) = -1.
        std::vector<uint8_t> check; // the block afterwards ({} = not checked)
        Iso14443aState state;
    } rows[] = {
        {"READ of the sector", {{{0x30, 0x05}, -2}}, 5, v100b, Iso14443aState::Active},
        {"READ of another sector", {{{0x30, 0x08}, MFC_NAK_INVALID}}, 5, {}, Iso14443aState::Idle},
        {"READ beyond the card", {{{0x30, 0x40}, MFC_NAK_INVALID}}, 5, {}, Iso14443aState::Idle},
        {"WRITE in two steps",
         {{{0xA0, 0x04}, MFC_ACK}, {data16, MFC_ACK}},
         4,
         data16,
         Iso14443aState::Active},
        {"WRITE with a short second step",
         {{{0xA0, 0x04}, MFC_ACK}, {{1, 2, 3}, MFC_NAK_INVALID}},
         4,
         std::vector<uint8_t>(16, 0),
         Iso14443aState::Idle},
        {"INCREMENT then TRANSFER",
         {{{0xC1, 0x05}, MFC_ACK}, {{0x07, 0, 0, 0}, -1}, {{0xB0, 0x05}, MFC_ACK}},
         5,
         bytes16(mfc_value_block(107, 5)),
         Iso14443aState::Active},
        {"DECREMENT then TRANSFER elsewhere in the sector",
         {{{0xC0, 0x05}, MFC_ACK}, {{0x0A, 0, 0, 0}, -1}, {{0xB0, 0x06}, MFC_ACK}},
         6,
         bytes16(mfc_value_block(90, 5)),
         Iso14443aState::Active},
        {"DECREMENT below zero",
         {{{0xC0, 0x05}, MFC_ACK}, {{0x65, 0, 0, 0}, -1}, {{0xB0, 0x05}, MFC_ACK}},
         5,
         bytes16(mfc_value_block(-1, 5)),
         Iso14443aState::Active},
        {"RESTORE then TRANSFER copies",
         {{{0xC2, 0x05}, MFC_ACK}, {{0, 0, 0, 0}, -1}, {{0xB0, 0x04}, MFC_ACK}},
         4,
         v100b,
         Iso14443aState::Active},
        {"INCREMENT of a data block",
         {{{0xC1, 0x04}, MFC_NAK_INVALID}},
         4,
         {},
         Iso14443aState::Idle},
        {"INCREMENT of the trailer",
         {{{0xC1, 0x07}, MFC_NAK_INVALID}},
         4,
         {},
         Iso14443aState::Idle},
        {"INCREMENT with a short operand",
         {{{0xC1, 0x05}, MFC_ACK}, {{0x07, 0}, MFC_NAK_INVALID}},
         5,
         v100b,
         Iso14443aState::Idle},
        {"TRANSFER without a value operation",
         {{{0xB0, 0x05}, MFC_NAK_INVALID}},
         5,
         v100b,
         Iso14443aState::Idle},
        {"NAK while the transfer buffer is valid",
         {{{0xC1, 0x05}, MFC_ACK}, {{1, 0, 0, 0}, -1}, {{0x30, 0x08}, MFC_NAK_INVALID_TB_VALID}},
         5,
         v100b,
         Iso14443aState::Idle},
        {"unknown command", {{{0x77, 0x05}, -1}}, 5, v100b, Iso14443aState::Idle},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = classic("classic-1k", UID4);
        // Block 5 is the one value block in the sector, and block 4 keeps its factory zeros. An
        // INCREMENT of block 4 is therefore refused, because its content is not a value.
        card->set_block(5, v100);
        // Opens sector 1, blocks 4 to 7. Block 8 belongs to the next sector and block 0x40 lies
        // beyond the card, so a READ of either gets a NAK and ends the session.
        open_sector(*card, 4);
        for (size_t i = 0; i < row.cmds.size(); ++i) {
            SCOPED_TRACE(i);
            // Each frame goes out under Crypto1 with a CRC. No step follows a NAK in these rows,
            // since the card has dropped to IDLE by then.
            EXPECT_EQ(code_of(card->receive(enc(row.cmds[i].frame))), row.cmds[i].code);
        }
        if (!row.check.empty()) {
            EXPECT_EQ(bytes16(card->block(row.check_block)), row.check);
        }
        EXPECT_STREQ(iso14443a_state_name(card->state()), iso14443a_state_name(row.state));
    }
}

TEST(MifareClassicCardTest, Block0IsReadOnly) {
    auto card = classic("classic-1k", UID4);
    const auto before = card->block(0);
    open_sector(*card, 0);
    // Refused at the first step, before any data is sent, even with the right key for the sector.
    EXPECT_EQ(code_of(card->receive(enc({0xA0, 0x00}))), MFC_NAK_INVALID);
    EXPECT_EQ(card->block(0), before);
}

TEST(MifareClassicCardTest, TransmissionErrorsAnswerTheirNak) {
    auto card = classic("classic-1k", UID4);
    open_sector(*card, 4);
    RfFrame bad = enc({0x30, 0x04, 0x00, 0x00}); // a CRC_A of zeros, sent as data
    // With the flag off, the four bytes are the whole frame and the card takes the last two as its
    // CRC. Zeros are not the CRC of 30 04, so the card reports a transmission error.
    bad.crc = false;
    EXPECT_EQ(code_of(card->receive(bad)), MFC_NAK_CRC);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
    // Without authentication a read is an invalid operation.
    ASSERT_FALSE(activate(*card).empty());
    // The CRC is right this time, so the NAK is the one for an invalid operation. The CRC check
    // and the permission check answer with different codes.
    EXPECT_EQ(code_of(card->receive(crc_frame({0x30, 0x04}))), MFC_NAK_INVALID);
    // The HLTA without its CRC on a selected card: a transmission error, not a halt.
    ASSERT_FALSE(activate(*card).empty());
    // The plain type A card stays silent on this frame, while a Classic answers with its CRC NAK.
    // Both end in IDLE.
    EXPECT_EQ(code_of(card->receive(plain_frame({0x50, 0x00}))), MFC_NAK_CRC);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
}

TEST(MifareClassicCardTest, PlainAuthenticationFrameGetsANonceAndNothingMore) {
    auto card = classic("classic-1k", UID4);
    ASSERT_FALSE(activate(*card).empty());
    // MFAuthent sent as an ordinary frame gets the first step of the handshake, four nonce bytes
    // without a CRC. The model completes an authentication through authenticate(), so the eight
    // bytes sent next lead nowhere.
    RfAnswer nonce = card->receive(crc_frame({0x60, 0x04}));
    ASSERT_EQ(nonce.kind, RfAnswerKind::Frame);
    EXPECT_EQ(nonce.frame.bytes.size(), 4u);
    EXPECT_FALSE(nonce.frame.crc);
    EXPECT_EQ(card->receive(plain_frame({1, 2, 3, 4, 5, 6, 7, 8})).kind, RfAnswerKind::Silent);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
    EXPECT_FALSE(card->authenticated());
}

TEST(MifareClassicCardTest, MemorySurvivesTheFieldButPendingStepsDoNot) {
    auto card = classic("classic-4k", UID4);
    const std::vector<uint8_t> data(16, 0x5A);
    // Blocks 200 and 201 share sector 36, which covers 192 to 207, so one authentication serves
    // both writes.
    open_sector(*card, 200);
    ASSERT_EQ(code_of(card->receive(enc({0xA0, 200}))), MFC_ACK);
    ASSERT_EQ(code_of(card->receive(enc(data))), MFC_ACK);
    // The first step of a second WRITE, left open on purpose when the field goes off.
    ASSERT_EQ(code_of(card->receive(enc({0xA0, 201}))), MFC_ACK);
    card->power(false);
    card->power(true);
    EXPECT_FALSE(card->authenticated());
    open_sector(*card, 200);
    // The second step of the WRITE before the power cycle is no command now.
    EXPECT_EQ(card->receive(enc(data)).kind, RfAnswerKind::Silent);
    EXPECT_EQ(bytes16(card->block(201)), std::vector<uint8_t>(16, 0));
    // The unexpected data frame ended the session, so the card has to be selected and
    // authenticated again before the read.
    open_sector(*card, 200);
    RfAnswer a = card->receive(enc({0x30, 200}));
    EXPECT_EQ(answer_bytes(a), data);
}

// ---- Ultralight -------------------------------------------------------------------------

std::unique_ptr<UltralightCard> ultralight() {
    auto card = std::make_unique<UltralightCard>(*card_family("ultralight"), UID7);
    card->power(true);
    // Two SAKs, 04 with the cascade bit and then 00, because the 7-byte UID takes two levels. The
    // card is handed over in ACTIVE, ready for memory commands.
    EXPECT_EQ(activate(*card), (std::vector<uint8_t>{0x04, 0x00}));
    return card;
}

TEST(UltralightCardTest, ReadWrapsToPageZeroAndRefusesBadAddresses) {
    auto card = ultralight();
    card->set_page(15, {0xF0, 0xF1, 0xF2, 0xF3});
    // A READ returns four pages. From page 14 these are 14, 15, 0 and 1: zeros, the page just set,
    // UID bytes 0 to 2 with BCC0 = BF, then UID bytes 3 to 6.
    RfAnswer a = card->receive(crc_frame({0x30, 0x0E}));
    EXPECT_EQ(answer_bytes(a), (std::vector<uint8_t>{0, 0, 0, 0, 0xF0, 0xF1, 0xF2, 0xF3, 0x04, 0x11,
                                                     0x22, 0xBF, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_TRUE(a.frame.crc);
    // Page 2: BCC1, internal byte, no locks.
    EXPECT_EQ(card->page(2), (std::array<uint8_t, 4>{0x44, 0x48, 0x00, 0x00}));
    // 0x10 is page 16, one past the end. A start address outside the card is refused, while a read
    // that merely runs past the end wraps.
    EXPECT_EQ(code_of(card->receive(crc_frame({0x30, 0x10}))), UL_NAK_INVALID);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
}

// Each row sends its frames to a new card and then looks at one page. Refused writes are checked
// too, so a NAK that still changed memory would fail.
TEST(UltralightCardTest, WritesFollowPagesLocksAndOtp) {
    struct Row {
        const char *what;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<int> codes;
        unsigned page;
        // OTP and lock bytes are ORed with what is there: 01 then 02 gives 03, and 10 then 20
        // gives 30. Block-lock bit 02 freezes the lock bits of pages 4 to 9, so F0 FF adds nothing
        // to the first byte and only FC to the second.
        std::array<uint8_t, 4> expect;
    } rows[] = {
        {"WRITE user page", {{0xA2, 4, 1, 2, 3, 4}}, {UL_ACK}, 4, {1, 2, 3, 4}},
        {"WRITE UID page", {{0xA2, 1, 1, 2, 3, 4}}, {UL_NAK_INVALID}, 1, {0x33, 0x44, 0x55, 0x66}},
        {"WRITE beyond page 15", {{0xA2, 16, 1, 2, 3, 4}}, {UL_NAK_INVALID}, 4, {0, 0, 0, 0}},
        {"COMPATIBILITY WRITE stores 4 of 16",
         {{0xA0, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}},
         {UL_ACK, UL_ACK},
         9,
         {9, 8, 7, 6}},
        {"COMPATIBILITY WRITE bad address", {{0xA0, 16}}, {UL_NAK_INVALID}, 4, {0, 0, 0, 0}},
        {"OTP bits only get set",
         {{0xA2, 3, 0x01, 0, 0, 0x80}, {0xA2, 3, 0x02, 0, 0, 0x00}},
         {UL_ACK, UL_ACK},
         3,
         {0x03, 0, 0, 0x80}},
        {"lock bits only get set; bytes 0-1 of page 2 stay",
         {{0xA2, 2, 0xEE, 0xEE, 0x10, 0x01}, {0xA2, 2, 0, 0, 0x20, 0x00}},
         {UL_ACK, UL_ACK},
         2,
         {0x44, 0x48, 0x30, 0x01}},
        {"locked page refuses WRITE",
         {{0xA2, 2, 0, 0, 0x10, 0}, {0xA2, 4, 1, 2, 3, 4}},
         {UL_ACK, UL_NAK_INVALID},
         4,
         {0, 0, 0, 0}},
        {"lock1 locks page 8",
         {{0xA2, 2, 0, 0, 0, 0x01}, {0xA2, 8, 1, 1, 1, 1}},
         {UL_ACK, UL_NAK_INVALID},
         8,
         {0, 0, 0, 0}},
        {"L-OTP locks the OTP page",
         {{0xA2, 2, 0, 0, 0x08, 0}, {0xA2, 3, 1, 0, 0, 0}},
         {UL_ACK, UL_NAK_INVALID},
         3,
         {0, 0, 0, 0}},
        {"block-lock bits freeze the lock bits they cover",
         {{0xA2, 2, 0, 0, 0x02, 0}, {0xA2, 2, 0, 0, 0xF0, 0xFF}},
         {UL_ACK, UL_ACK},
         2,
         {0x44, 0x48, 0x02, 0xFC}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = ultralight();
        for (size_t i = 0; i < row.frames.size(); ++i) {
            SCOPED_TRACE(i);
            // A refused command drops the card to IDLE, where it hears no memory command, so it is
            // activated again if needed. An active card is left alone, because a wake-up would
            // make it fall back and lose a pending COMPATIBILITY WRITE.
            if (card->state() != Iso14443aState::Active) {
                ASSERT_FALSE(activate(*card).empty());
            }
            EXPECT_EQ(code_of(card->receive(crc_frame(row.frames[i]))), row.codes[i]);
        }
        EXPECT_EQ(card->page(row.page), row.expect);
    }
}

TEST(UltralightCardTest, MemorySurvivesTheFieldButACompatibilityWriteDoesNot) {
    auto card = ultralight();
    ASSERT_EQ(code_of(card->receive(crc_frame({0xA2, 5, 1, 2, 3, 4}))), UL_ACK);
    // Announces a COMPATIBILITY WRITE to page 6 and stops there. The 16 data bytes follow after
    // the power cycle and must be taken as an unknown command.
    ASSERT_EQ(code_of(card->receive(crc_frame({0xA0, 6}))), UL_ACK);
    card->power(false);
    card->power(true);
    ASSERT_FALSE(activate(*card).empty());
    EXPECT_EQ(card->receive(crc_frame(std::vector<uint8_t>(16, 7))).kind, RfAnswerKind::Silent);
    EXPECT_EQ(card->page(5), (std::array<uint8_t, 4>{1, 2, 3, 4}));
    // Page 6 keeps its zeros, where a surviving first step would have stored 07 four times.
    EXPECT_EQ(card->page(6), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // No MIFARE authentication on an Ultralight.
    ASSERT_FALSE(activate(*card).empty());
    // The key is the factory one and the pointer addresses the last four UID bytes, so these
    // arguments would suit a Classic with this UID. The silence comes from the card type, and the
    // attempt still costs the card its selection.
    EXPECT_EQ(card->authenticate(0x60, 4, FACTORY_KEY, UID7.data() + 3), RfAuthAnswer::Silent);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
}

} // namespace
