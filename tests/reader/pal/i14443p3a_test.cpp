// The ISO 14443-3A layer against type A cards in the chip model's field: activation of 4-, 7-
// and 10-byte UIDs, collisions and which card is chosen, HALT and WUPA, hostile answers, and the
// refusals that send nothing.
#include "pal_fixture.h"

#include <string>

using namespace rc523reg;

namespace {

// Drives card activation at the ISO 14443-3A layer and checks both what the reader reports and
// what went on the air. Tests place cards in the simulated field, either modelled ones with a UID
// or scripted ones that give fixed answers, then run a whole activation or single steps. The
// chip's air log records the frames sent, so its size and contents show which steps ran and
// whether a refusal came before any transmission. Activation state lives in the layer's context
// and carries over between calls, which the halt and select-order tests depend on.
struct UidRow {
    const char *what;
    Bytes uid;
    uint8_t atqa0;
    uint8_t sak;
    size_t frames; // REQA, then anticollision and select per level
};

// The frame count is 1 + 2 per cascade level: one REQA, then an anticollision and a select for
// each level.
class P3aUidTest : public PalTest, public ::testing::WithParamInterface<UidRow> {};

TEST_P(P3aUidTest, ActivatesTheCardAndCollectsItsUid) {
    const UidRow &row = GetParam();
    auto card = place_type_a(row.uid, row.atqa0, 0x00, row.sak);
    ASSERT_EQ(activate(), 0);
    EXPECT_EQ(activated_uid(), row.uid);
    EXPECT_EQ(sak, row.sak); // only the last level's SAK comes back
    EXPECT_EQ(atqa[0], row.atqa0);
    EXPECT_EQ(more_cards, 0);
    EXPECT_EQ(card->state(), Iso14443aState::Active);
    EXPECT_EQ(chip->air_log.size(), row.frames);
    uint8_t serial[10] = {};
    uint8_t serial_len = 0;
    // The serial number is read back from the context, so it must match the UID that activation
    // returned through its own output arguments.
    ASSERT_EQ(phpalI14443p3a_GetSerialNo(&p3a, serial, &serial_len), 0);
    EXPECT_EQ(Bytes(serial, serial + serial_len), row.uid);
    // Ready for the card's higher protocol: CRC both ways, a 10 ms time-out.
    EXPECT_EQ(reg(TxModeReg) & 0x80, 0x80);
    EXPECT_EQ(reg(RxModeReg) & 0x80, 0x80);
    uint16_t timeout_ms = 0;
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_MS, &timeout_ms), 0);
    EXPECT_EQ(timeout_ms, 10);
    EXPECT_EQ(hal.bTimeoutUnitMs, 1);
}

// Bits 7 and 6 of the first ATQA byte give the UID size: 0x04 means single, 0x44 double and 0x84
// triple. A 7-byte UID takes two levels, 88 04 11 22 and then 33 44 55 66, where 0x88 is the
// cascade tag, so 5 frames are sent.
INSTANTIATE_TEST_SUITE_P(
    Lengths, P3aUidTest,
    ::testing::Values(UidRow{"single", {0xDE, 0xAD, 0xBE, 0xEF}, 0x04, 0x08, 3},
                      UidRow{"double", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x44, 0x00, 5},
                      UidRow{"triple", {0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x84, 0x20, 7}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// One field of several cards. The index in chosen refers to the order of the list, and the winner
// is placed first in some rows and later in others, so placement order cannot decide the result.
struct CollisionRow {
    const char *what;
    std::vector<std::pair<Bytes, uint8_t>> cards; // UID, ATQA byte 0
    size_t chosen;                                // the card with a 0 at every collision
};

class P3aCollisionTest : public PalTest, public ::testing::WithParamInterface<CollisionRow> {};

// The reader resolves each collision by continuing with a 0 bit, so the outcome is fixed by the
// UIDs. The cards that lost must not end up Active, which the loop checks for every card in the
// field.
TEST_P(P3aCollisionTest, ChoosesTheZeroBranchAndSelectsOneCard) {
    const CollisionRow &row = GetParam();
    std::vector<std::shared_ptr<Iso14443aCard>> cards;
    for (const auto &[card_uid, atqa0] : row.cards)
        cards.push_back(place_type_a(card_uid, atqa0));
    ASSERT_EQ(activate(), 0);
    EXPECT_EQ(more_cards, 1);
    EXPECT_EQ(activated_uid(), row.cards[row.chosen].first);
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i]->state() == Iso14443aState::Active, i == row.chosen);
    }
}

// Bits travel lowest first, so the lowest differing bit decides. 0x11 and 0x31 part at bit 5,
// where 0x11 has the 0. 0x33 and 0x35 part at bit 1, where 0x35 has the 0 although it is the
// larger number. In the last row the tag 0x88 meets 0x08 at bit 7, so the 4-byte card wins.
INSTANTIATE_TEST_SUITE_P(
    Fields, P3aCollisionTest,
    ::testing::Values(CollisionRow{"InsideAByte",
                                   {{{0x11, 0x22, 0x33, 0x44}, 4}, {{0x31, 0x22, 0x33, 0x44}, 4}},
                                   0},
                      CollisionRow{"InsideAByteOneBranch",
                                   {{{0x31, 0x22, 0x33, 0x44}, 4}, {{0x11, 0x22, 0x33, 0x44}, 4}},
                                   1},
                      CollisionRow{"OnAByteBoundary",
                                   {{{0x10, 0x21, 0x30, 0x40}, 4}, {{0x10, 0x20, 0x30, 0x40}, 4}},
                                   1},
                      CollisionRow{"ThreeCards",
                                   {{{0x18, 0x20, 0x30, 0x40}, 4},
                                    {{0x10, 0x21, 0x30, 0x40}, 4},
                                    {{0x10, 0x20, 0x30, 0x40}, 4}},
                                   2},
                      CollisionRow{"LevelTwoBehindASharedLevelOne",
                                   {{{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x44},
                                    {{0x04, 0x11, 0x22, 0x35, 0x44, 0x55, 0x66}, 0x44}},
                                   1},
                      CollisionRow{"LevelThreeBehindSharedLevels",
                                   {{{0x04, 1, 2, 3, 4, 5, 0x70, 0x71, 0x72, 0x7B}, 0x84},
                                    {{0x04, 1, 2, 3, 4, 5, 0x70, 0x71, 0x72, 0x73}, 0x84}},
                                   1},
                      CollisionRow{"InTheAtqaAndAgainstACascadeTag",
                                   {{{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x44},
                                    {{0x08, 0x22, 0x33, 0x44}, 0x04}},
                                   1}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// Follows one card through select, halt and wake-up. The card's state is checked after each step
// because the second activation is meant to fail without waking it.
TEST_F(PalTest, HaltedCardAnswersOnlyWupaAndAKnownUidSkipsAnticollision) {
    const Bytes card_uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    auto card = place_type_a(card_uid, 0x44);
    ASSERT_EQ(activate(), 0);
    ASSERT_EQ(phpalI14443p3a_HaltA(&p3a), 0);
    EXPECT_EQ(card->state(), Iso14443aState::Halt);
    const auto &hlta = chip->air_log.back().frame;
    EXPECT_EQ(hlta.bytes, (Bytes{0x50, 0x00}));
    EXPECT_TRUE(hlta.crc);

    EXPECT_EQ(activate(), 0x0201); // REQA: a halted card stays silent
    EXPECT_EQ(card->state(), Iso14443aState::Halt);
    // Taken after the failed REQA, so the frames compared below begin with the wake-up.
    const size_t first = chip->air_log.size();
    // Passing a known UID makes activation send WUPA (0x52) and go straight to the selects, with
    // no anticollision frame in between. The check byte is the XOR of the four before it: 88 ^ 04
    // ^ 11 ^ 22 = BF.
    ASSERT_EQ(activate(card_uid), 0);
    EXPECT_EQ(activated_uid(), card_uid);
    EXPECT_EQ(card->state(), Iso14443aState::ActiveStar);
    EXPECT_EQ(sent_frames(first), (std::vector<Bytes>{{0x52},
                                                      {0x93, 0x70, 0x88, 0x04, 0x11, 0x22, 0xBF},
                                                      {0x95, 0x70, 0x33, 0x44, 0x55, 0x66, 0x44}}));
}

// HLTA has to be sent as whole bytes with a CRC whatever step came before it. The request leaves
// the opposite settings behind, so a halt that relied on the current ones would go out malformed.
TEST_F(PalTest, HaltAfterARequestAloneStillGoesOutWithItsCrc) {
    auto card = place_type_a({0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_EQ(phpalI14443p3a_RequestA(&p3a, atqa), 0); // leaves 7-bit framing, CRC off
    ASSERT_EQ(phpalI14443p3a_HaltA(&p3a), 0);
    const auto &hlta = chip->air_log.back().frame;
    EXPECT_EQ(hlta.bytes, (Bytes{0x50, 0x00}));
    EXPECT_TRUE(hlta.crc);
    EXPECT_EQ(hlta.last_bits, 0);
}

// Silence is how a card accepts HLTA, so the halt succeeds when nothing comes back and any answer
// counts as an error.
TEST_F(PalTest, HaltAnsweredByACardIsAProtocolError) {
    auto card = place_card();
    card->script.push_back(rf_answer_frame({0x00}));
    EXPECT_EQ(phpalI14443p3a_HaltA(&p3a), 0x0306);
}

// Hostile or broken answers, each scripted frame by frame on a fresh board.
struct HostileRow {
    const char *what;
    std::vector<RfAnswer> answers;
    ReaderStatus status;
};

// The CRC is off by default because ATQA and anticollision answers carry none; rows that script a
// SAK pass true.
RfAnswer frame(Bytes bytes, bool crc = false) {
    return rf_answer_frame(std::move(bytes), crc);
}
// The three constants announce 4-, 7- and 10-byte UIDs in their top two bits.
const RfAnswer ATQA = frame({0x04, 0x00});
const RfAnswer ATQA7 = frame({0x44, 0x00});
const RfAnswer ATQA10 = frame({0x84, 0x00});

class P3aHostileTest : public PalTest, public ::testing::WithParamInterface<HostileRow> {};

// The scripted answers are used up in order, one per reader frame. Whatever the failure, no serial
// number may be readable afterwards and the collected length must stay within its bound.
TEST_P(P3aHostileTest, EndsTheActivationWithoutAUid) {
    const HostileRow &row = GetParam();
    auto card = place_card();
    card->script.assign(row.answers.begin(), row.answers.end());
    EXPECT_EQ(activate(), row.status);
    uint8_t serial[10] = {};
    uint8_t serial_len = 0;
    EXPECT_EQ(phpalI14443p3a_GetSerialNo(&p3a, serial, &serial_len), 0x0325);
    EXPECT_LE(p3a.bUidLength, I14443P3A_MAX_UID);
}

// Unless a row tests the check byte, it is correct, so that activation reaches the intended fault:
// 1 ^ 2 ^ 3 ^ 4 = 4 and 88 ^ 2 ^ 3 ^ 4 = 8D. SAK bit 0x04 says the UID is incomplete, which must
// agree with a leading 0x88 in the level's bytes; at level three the bit is an error because no
// further level exists.
INSTANTIATE_TEST_SUITE_P(
    Answers, P3aHostileTest,
    ::testing::Values(
        HostileRow{"AtqaOfOneByte", {frame({0x04})}, 0x0306},
        HostileRow{"AnticollisionAnswerTooLong",
                   {ATQA, frame({1, 2, 3, 4, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9})},
                   0x0306},
        HostileRow{"AnticollisionAnswerOfSixBytes", {ATQA, frame({1, 2, 3, 4, 4, 0})}, 0x0306},
        HostileRow{"AnticollisionAnswerWithoutBcc", {ATQA, frame({1, 2, 3, 4})}, 0x0306},
        HostileRow{"BadBcc", {ATQA, frame({1, 2, 3, 4, 5})}, 0x0305},
        HostileRow{"AnticollisionAnswerWithAnIncompleteByte",
                   {ATQA, rf_answer_frame({1, 2, 3, 4, 4}, false, 3)},
                   0x0306},
        HostileRow{
            "SakOfTwoBytes", {ATQA, frame({1, 2, 3, 4, 4}), frame({0x08, 0x00}, true)}, 0x0306},
        HostileRow{"SakWithAWrongCrc",
                   {ATQA, frame({1, 2, 3, 4, 4}),
                    [] {
                        // Starts from a well-formed SAK and changes just the kind, so the CRC is
                        // the sole fault in the answer.
                        RfAnswer a = rf_answer_frame({0x08}, true);
                        a.kind = RfAnswerKind::CrcError;
                        return a;
                    }()},
                   0x0202},
        HostileRow{"CascadeBitWithoutACascadeTag",
                   {ATQA, frame({1, 2, 3, 4, 4}), frame({0x04}, true)},
                   0x0306},
        HostileRow{"CascadeTagButACompleteSak",
                   {ATQA7, frame({0x88, 2, 3, 4, 0x8D}), frame({0x08}, true)},
                   0x0306},
        HostileRow{"CascadeBitAtLevelThree",
                   {ATQA10, frame({0x88, 2, 3, 4, 0x8D}), frame({0x04}, true),
                    frame({0x88, 5, 6, 7, 0x8C}), frame({0x04}, true), frame({7, 8, 9, 10, 0x0C}),
                    frame({0x04}, true)},
                   0x0306}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(PalTest, ACollisionThatRepeatsEndsWithinTheLevel) {
    // Two answers that differ in their first bit whatever the reader already knows: every round
    // learns one bit, none completes the level.
    auto a = place_card();
    auto b = place_card();
    // Frames with a CRC are selects here; both cards stay silent on those and answer everything
    // else, including the REQA.
    a->responder = [](const RfFrame &f) {
        return f.crc ? rf_answer_silent() : rf_answer_frame({0x00, 0x00}, false, 0);
    };
    b->responder = [](const RfFrame &f) {
        return f.crc ? rf_answer_silent() : rf_answer_frame({0x01, 0x00}, false, 0);
    };
    EXPECT_NE(activate(), 0);
    EXPECT_EQ(more_cards, 1);
    // The bound is one REQA, the allowed anticollision rounds and at most one select.
    EXPECT_LE(chip->air_log.size(), 1u + I14443P3A_MAX_ROUNDS + 1u);
    EXPECT_EQ(p3a.bUidComplete, 0);
}

// Each select that succeeds with a cascade tag adds three UID bytes, so 6 are held after levels
// one and two. If repeated selects were accepted, the length would grow past the buffer.
TEST_F(PalTest, SelectsOutOfOrderAreRefusedBeforeTheUidOverflows) {
    auto card = place_card();
    card->responder = [](const RfFrame &) { return rf_answer_frame({0x04}, true); };
    const uint8_t tagged[4] = {0x88, 1, 2, 3};
    const uint64_t before = chip->air_log.size();
    // Level two before level one is refused on the context's state alone, so the air log must not
    // grow.
    EXPECT_EQ(phpalI14443p3a_Select(&p3a, I14443P3A_SEL_CL2, tagged, &sak), 0x0325);
    EXPECT_EQ(chip->air_log.size(), before);
    ASSERT_EQ(phpalI14443p3a_Select(&p3a, I14443P3A_SEL_CL1, tagged, &sak), 0);
    ASSERT_EQ(phpalI14443p3a_Select(&p3a, I14443P3A_SEL_CL2, tagged, &sak), 0);
    EXPECT_EQ(p3a.bUidLength, 6);
    // Repeated to show that neither refusal changes the state. Level two is already done, and
    // level three fails each time because the card still sets the cascade bit, so no bytes are
    // added.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(phpalI14443p3a_Select(&p3a, I14443P3A_SEL_CL2, tagged, &sak), 0x0325);
        EXPECT_EQ(phpalI14443p3a_Select(&p3a, I14443P3A_SEL_CL3, tagged, &sak), 0x0306);
    }
    EXPECT_EQ(p3a.bUidLength, 6);
}

TEST_F(PalTest, StepsWithBadArgumentsSendNothing) {
    place_type_a({1, 2, 3, 4});
    uint8_t out[4] = {};
    uint8_t nvb = 0;
    const uint8_t known[10] = {};
    // The calls run while the table is built, before the air log is checked. NVB here holds whole
    // bytes in the high digit and extra bits in the low one, counting UID bits alone: 0x41 is one
    // bit more than the four bytes, and 0x18 has 8 extra bits where 7 is the most.
    struct Row {
        const char *what;
        ReaderStatus status;
    } rows[] = {
        {"activation with 5 known bytes",
         phpalI14443p3a_ActivateCard(&p3a, known, 5, uid, &uid_len, atqa, &sak, &more_cards)},
        {"NVB beyond the four bytes",
         phpalI14443p3a_Anticollision(&p3a, I14443P3A_SEL_CL1, known, 0x41, out, &nvb)},
        {"NVB with 8 extra bits",
         phpalI14443p3a_Anticollision(&p3a, I14443P3A_SEL_CL1, known, 0x18, out, &nvb)},
        {"unknown SEL code", phpalI14443p3a_Anticollision(&p3a, 0x99, known, 0x00, out, &nvb)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.status, 0x0321);
    }
    EXPECT_TRUE(chip->air_log.empty());
    // A copy takes the wrong identifier, so the fixture's own context stays usable for the last
    // check.
    phpalI14443p3a_Context other = p3a;
    other.wIdentifier = 0x0501;
    EXPECT_EQ(phpalI14443p3a_RequestA(&other, atqa), 0x0320);
    EXPECT_EQ(phpalI14443p3a_Sw_Init(&other, sizeof other - 1, &hal), 0x0320);
    uint8_t serial[10] = {};
    uint8_t serial_len = 0;
    EXPECT_EQ(phpalI14443p3a_GetSerialNo(&p3a, serial, &serial_len), 0x0325);
}

TEST_F(PalTest, AnticollisionStepReportsTheBitsUpToTheCollision) {
    place_type_a({0x11, 0x22, 0x33, 0x44});
    place_type_a({0x31, 0x22, 0x33, 0x44});
    ASSERT_EQ(phpalI14443p3a_RequestA(&p3a, atqa), 0);
    // Filled with ones so that the check on the first byte also shows that the bits past the
    // collision were cleared.
    uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t nvb = 0;
    const uint8_t none[4] = {};
    EXPECT_EQ(phpalI14443p3a_Anticollision(&p3a, I14443P3A_SEL_CL1, none, 0x00, out, &nvb), 0x0203);
    // 0x11 and 0x31 agree in their low five bits and differ in the sixth, so no whole byte and 5
    // bits are known.
    EXPECT_EQ(nvb, 0x05);
    EXPECT_EQ(out[0], 0x11 & 0x1F);
    // One more bit known (0): only the first card answers, the level completes.
    EXPECT_EQ(phpalI14443p3a_Anticollision(&p3a, I14443P3A_SEL_CL1, out, 0x06, out, &nvb), 0);
    // Four whole bytes, no extra bits. The call above used out for both the known bits and the
    // result, so the step must work in place.
    EXPECT_EQ(nvb, 0x40);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}
} // namespace
