// The RF field on its own: which cards hear the reader's frames, which answers stay on the air,
// and what the receiver hears from the moment it listens.
#include "sim/rf_field.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {
// Every expected time in these tests is counted from this instant, in carrier cycles (1/fc).
constexpr uint64_t REQA_END_FC = 10000;

// Only 7 bits of 0x26 go on the air, least significant first: 0 1 1 0 0 1 0. The last is a 0,
// which is why the tests add RF_FDT_LAST_ZERO_FC to find the first answer.
RfFrame reqa() {
    RfFrame f;
    f.bytes = {0x26};
    f.last_bits = 7;
    return f;
}

// `delay_us` comes on top of the frame delay time, so 0 gives the earliest start.
RfAnswer answer(uint8_t byte, uint32_t delay_us) {
    RfAnswer a = rf_answer_frame({byte});
    a.delay_us = delay_us;
    return a;
}

// The 8 data bits of `byte`, least significant first.
std::vector<uint8_t> bits_of(uint8_t byte) {
    // 0xA1 becomes 1 0 0 0 0 1 0 1.
    std::vector<uint8_t> bits;
    for (int b = 0; b < 8; ++b)
        bits.push_back(static_cast<uint8_t>((byte >> b) & 1));
    return bits;
}

// Both answers are pending once this is constructed. The members' initializers run before the
// constructor body, so the cards exist when it adds them.
struct TwoCards {
    TwoCards() {
        field.add_card(early);
        field.add_card(late);
        // The power must be on before the REQA is sent, since cards in a dead field do not hear
        // it.
        field.set_on(true);
        early->script.push_back(answer(0xA1, 0));
        late->script.push_back(answer(0x5B, 500));
        field.send(reqa(), REQA_END_FC);
    }
    RfField field;
    std::shared_ptr<ScriptCard> early = std::make_shared<ScriptCard>();
    std::shared_ptr<ScriptCard> late = std::make_shared<ScriptCard>();
};

TEST(RfField, ReceiverLocksOnTheFirstAnswerThatBeginsWhileItListens) {
    // The REQA ends on a 0: the first answer begins (9 x 128 + 20)/fc later, the other 500 us
    // (6780/fc) after that.
    const uint64_t first_fc = REQA_END_FC + RF_FDT_LAST_ZERO_FC;
    const uint64_t second_fc = first_fc + 6780;
    struct Row {
        const char *what;
        uint64_t listen_fc;
        bool heard;
        uint64_t start_fc;
        uint8_t byte;
    } rows[] = {
        {"listening from the end of the frame", REQA_END_FC, true, first_fc, 0xA1},
        {"listening from the first answer's start", first_fc, true, first_fc, 0xA1},
        {"listening once the first answer is under way", first_fc + 1, true, second_fc, 0x5B},
        {"listening once both are under way", second_fc + 1, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own field and cards, so no row depends on an earlier `hear`.
        TwoCards t;
        const RfHeard heard = t.field.hear(row.listen_fc, RfReceiverSetup{});
        EXPECT_EQ(heard.heard, row.heard);
        if (!row.heard)
            continue;
        EXPECT_EQ(heard.start_fc, row.start_fc);
        EXPECT_EQ(heard.bits, bits_of(row.byte));
        EXPECT_EQ(heard.first_collision, -1);
        // Start bit, 8 data bits, parity bit, then a bit period without modulation.
        EXPECT_EQ(heard.air_bits, 10u);
        // With the first answer at 11172 that is 11172 + 11 x 128 = 12580, well before the second
        // begins at 17952, so the two never collide.
        EXPECT_EQ(heard.end_fc, row.start_fc + 11 * RF_BIT_106_FC);
    }
}

TEST(RfField, AnswersStillToComeLeaveWithTheirCardOrThePower) {
    struct Row {
        const char *what;
        void (*act)(TwoCards &);
        bool early_heard;
        bool late_heard;
    } rows[] = {
        {"nothing happens", [](TwoCards &) {}, true, true},
        {"the early card is taken away", [](TwoCards &t) { t.field.remove_card(t.early.get()); },
         false, true},
        {"every card is taken away", [](TwoCards &t) { t.field.remove_all_cards(); }, false, false},
        {"the field goes off", [](TwoCards &t) { t.field.set_on(false); }, false, false},
        {"the reader sends a new frame nobody answers",
         [](TwoCards &t) { t.field.send(reqa(), REQA_END_FC + 100); }, false, false},
    };
    const uint64_t first_fc = REQA_END_FC + RF_FDT_LAST_ZERO_FC;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TwoCards t;
        // The REQA has been sent but no answer has begun, so the action meets both while they are
        // pending.
        row.act(t);
        const RfHeard from_start = t.field.hear(REQA_END_FC, RfReceiverSetup{});
        // One cycle past the first start rules out the early answer, so whatever is heard here is
        // the late one.
        const RfHeard after_first = t.field.hear(first_fc + 1, RfReceiverSetup{});
        // The bits must be compared too: with the early card gone, this `hear` still succeeds, but
        // on the late card's 0x5B.
        EXPECT_EQ(from_start.heard && from_start.bits == bits_of(0xA1), row.early_heard);
        EXPECT_EQ(after_first.heard, row.late_heard);
    }
}

TEST(RfField, OnlyPoweredCardsHearTheReader) {
    RfField field;
    auto card = std::make_shared<ScriptCard>();
    field.add_card(card);
    field.send(reqa(), REQA_END_FC);
    EXPECT_TRUE(card->received.empty());
    EXPECT_FALSE(card->powered);
    field.set_on(true);
    EXPECT_TRUE(card->powered);
    auto placed_later = std::make_shared<ScriptCard>();
    field.add_card(placed_later);
    EXPECT_TRUE(placed_later->powered);
    field.send(reqa(), REQA_END_FC);
    // The count is 1, not 2: the frame sent while the field was off is not delivered when power
    // comes on.
    EXPECT_EQ(card->received.size(), 1u);
    EXPECT_EQ(placed_later->received.size(), 1u);
    const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t uid[4] = {1, 2, 3, 4};
    EXPECT_EQ(field.authenticate(0x60, 4, key, uid).size(), 2u); // both ScriptCards accept
    field.set_on(false);
    EXPECT_TRUE(field.authenticate(0x60, 4, key, uid).empty());
    EXPECT_FALSE(card->powered);
}
} // namespace
