// The named cards of boardctl's card commands: what each kind builds (ATQA and SAK as a card
// gives them at REQA and SELECT), the overrides, and the refusals that leave the field as it was.
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "tests/sim/card_test_frames.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace card_test;

namespace {

// Splits on whitespace as operator>> does: runs of blanks count as one and an empty line gives no
// words. Quotes have no meaning here, so `a"b` stays one word and no argument can hold a space.
std::vector<std::string> split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// A fresh board per test and per row (SimBoardTest builds one in SetUp).
class FieldCardsTest : public SimBoardTest {
  protected:
    // Two outcomes are kept apart: the EXPECT_TRUE covers the bool of field_cards_control(), while
    // the verdict on the command comes back as the result, for the test to judge. `reply` may be
    // null when the text does not matter.
    FieldCardsResult run(const std::string &line, std::string *reply = nullptr) {
        std::string text;
        FieldCardsResult result = FieldCardsResult::Ok;
        EXPECT_TRUE(field_cards_control(board(), split(line), text, result)) << line;
        if (reply)
            *reply = text;
        return result;
    }
    std::string listing() {
        std::string text;
        EXPECT_EQ(run("cards", &text), FieldCardsResult::Ok);
        return text;
    }
};

// What a card answers to REQA (its ATQA) and the final SAK of a select run through every level.
struct Identity {
    std::vector<uint8_t> atqa;
    // 0xFF stands for a select that got no answer; none of the rows below expects that value, so
    // silence shows up as a mismatch.
    uint8_t sak;
};

// Powers the card first so that REQA meets it in IDLE, then selects level by level from 0, since a
// card takes the next cascade level after the one before. A 4-byte UID needs one level, 7 bytes
// two, 10 bytes three.
Identity identify(Iso14443aCard &card) {
    card.power(true);
    Identity id{answer_bytes(card.receive(short_frame(ISO14443A_REQA))), 0};
    const unsigned levels = iso14443a_cascade_levels(static_cast<unsigned>(card.uid().size()));
    for (unsigned level = 0; level < levels; ++level) {
        std::vector<uint8_t> sak =
            answer_bytes(card.receive(select(level, card.cascade_level_bytes(level))));
        // Overwritten at each level, so the last one stays. The SAK of an earlier level has the
        // cascade bit 0x04 set and says nothing of the card's family.
        id.sak = sak.empty() ? 0xFF : sak[0];
    }
    return id;
}

TEST(FieldCardMake, EachKindAnswersWithItsFamilyIdentity) {
    struct Row {
        const char *kind;
        size_t uid_bytes;
        std::vector<uint8_t> atqa;
        // The SAK after the last level. In `atqa` above, the first byte is the one sent first; its
        // top two bits give the UID size, so the 7-byte rows have 0x44 where a 4-byte row has
        // 0x04.
        uint8_t sak;
    } rows[] = {
        {"classic-mini", 4, {0x04, 0x00}, 0x09}, {"classic-1k", 4, {0x04, 0x00}, 0x08},
        {"classic-4k", 4, {0x02, 0x00}, 0x18},   {"ultralight", 7, {0x44, 0x00}, 0x00},
        {"plus-sl2", 4, {0x04, 0x00}, 0x10},     {"plus-sl3", 7, {0x44, 0x00}, 0x20},
        {"desfire-ev1", 7, {0x44, 0x03}, 0x20},  {"iso14443-4", 4, {0x04, 0x00}, 0x20},
    };
    // Ties the table to the list of kinds: a kind added without a row here fails the test before a
    // card is built.
    ASSERT_EQ(field_card_kinds().size(), std::size(rows));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        std::string error;
        // The empty UID and the two nullopts ask for the kind's own defaults, which is what the
        // rows describe.
        auto card = field_card_make(row.kind, {}, std::nullopt, std::nullopt, error);
        ASSERT_NE(card, nullptr) << error;
        EXPECT_EQ(card->uid().size(), row.uid_bytes);
        Identity id = identify(*card);
        EXPECT_EQ(id.atqa, row.atqa);
        EXPECT_EQ(id.sak, row.sak);
    }
}

// The top two bits of the first ATQA byte code the UID size: 00 for 4 bytes, 01 for 7, 10 for 10.
// Over the 0x04 of a classic-1k that gives 0x04, 0x44 and 0x84.
TEST(FieldCardMake, UidLengthSetsTheAtqaSizeBitsAndTheCascade) {
    struct Row {
        std::vector<uint8_t> uid;
        uint8_t atqa0;
    } rows[] = {
        {{0x11, 0x22, 0x33, 0x44}, 0x04},
        {{0x04, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 0x44},
        {{0x04, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}, 0x84},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.uid.size());
        std::string error;
        auto card = field_card_make("classic-1k", row.uid, std::nullopt, std::nullopt, error);
        ASSERT_NE(card, nullptr) << error;
        EXPECT_EQ(card->uid(), row.uid);
        Identity id = identify(*card);
        EXPECT_EQ(id.atqa, (std::vector<uint8_t>{row.atqa0, 0x00}));
        // The same SAK for each length shows that the cascade ran to its end; stopping a level
        // early would leave a SAK with bit 0x04 set.
        EXPECT_EQ(id.sak, 0x08);
    }
}

// Both values differ from the 04 00 and 08 that a classic-1k gives by default, so a match can come
// only from the overrides.
TEST(FieldCardMake, AtqaAndSakOverridesReplaceTheFamilyValues) {
    std::string error;
    auto card =
        field_card_make("classic-1k", {}, std::array<uint8_t, 2>{0x08, 0x00}, uint8_t{0x28}, error);
    ASSERT_NE(card, nullptr) << error;
    Identity id = identify(*card);
    EXPECT_EQ(id.atqa, (std::vector<uint8_t>{0x08, 0x00}));
    EXPECT_EQ(id.sak, 0x28);
}

TEST_F(FieldCardsTest, AddedCardsAreListedAndInTheChipField) {
    ASSERT_EQ(run("card add c1 classic-1k uid=04a2b3c4"), FieldCardsResult::Ok);
    ASSERT_EQ(run("card add d1 desfire-ev1"), FieldCardsResult::Ok);
    // One line per card in the order of adding, each ended by a newline. d1 was added without
    // `uid=`, so its line shows the default UID of its kind.
    EXPECT_EQ(listing(), "c1 classic-1k 04a2b3c4\nd1 desfire-ev1 045a1c72e13f80\n");
    auto *chip = board_model<Rc523Model>(board());
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->field().card_count(), 2u);
    // The text searched for opens the array, so c1 must be its first element; what follows c1 is
    // left open.
    EXPECT_NE(board_status_json(board()).find("\"cards\":[{\"name\":\"c1\",\"kind\":\"classic-1k\","
                                              "\"uid\":\"04a2b3c4\"}"),
              std::string::npos);

    ASSERT_EQ(run("card remove c1"), FieldCardsResult::Ok);
    EXPECT_EQ(listing(), "d1 desfire-ev1 045a1c72e13f80\n");
    EXPECT_EQ(chip->field().card_count(), 1u);
    ASSERT_EQ(run("card remove all"), FieldCardsResult::Ok);
    EXPECT_EQ(listing(), "");
    EXPECT_EQ(chip->field().card_count(), 0u);
}

// The input history times the unit from the outside: each card's entry and exit carries the
// board time it happened at; a refused command leaves no entry.
TEST_F(FieldCardsTest, CardsEnteringAndLeavingTheFieldsAreStamped) {
    // Times are compared relative to this reading, so the test does not depend on the clock
    // starting at zero.
    const uint64_t t0 = board_now_us(board());
    ASSERT_EQ(run("card add c1 classic-1k"), FieldCardsResult::Ok);
    board_advance_us(board(), 1500);
    ASSERT_EQ(run("card add d1 desfire-ev1"), FieldCardsResult::Ok);
    // These two refusals fall at t0 + 1500. An entry left by either would make the history longer
    // than the six expected below.
    EXPECT_EQ(run("card add c1 classic-4k"), FieldCardsResult::Refused);
    EXPECT_EQ(run("card remove nobody"), FieldCardsResult::Refused);
    board_advance_us(board(), 2500);
    std::string reply;
    // Starts as true, so that the EXPECT_FALSE after the call proves board_control() cleared it.
    bool failed = true;
    ASSERT_TRUE(board_control(board(), split("card125k 0x00ab12cd"), reply, failed));
    EXPECT_FALSE(failed);
    board_advance_us(board(), 1000);
    // One command, but one exit per card: c1 and d1 both leave at t0 + 1500 + 2500 + 1000 = t0 +
    // 5000, in the order they came.
    ASSERT_EQ(run("card remove all"), FieldCardsResult::Ok);
    ASSERT_TRUE(board_control(board(), split("card125k none"), reply, failed));
    EXPECT_FALSE(failed);

    struct Entry {
        uint64_t time_us;
        const char *signal;
        // For `card:<name>` 1 is an entry and 0 an exit; `card125k` carries the number of the card
        // itself, and 0 for `none`.
        long value;
    };
    const Entry expected[] = {
        {t0, "card:c1", 1},        {t0 + 1500, "card:d1", 1}, {t0 + 4000, "card125k", 0x00AB12CD},
        {t0 + 5000, "card:c1", 0}, {t0 + 5000, "card:d1", 0}, {t0 + 5000, "card125k", 0},
    };
    // Must stop the test on a mismatch, because the loop indexes `inputs` by the length of
    // `expected`.
    ASSERT_EQ(board().inputs.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(board().inputs[i].time_us, expected[i].time_us);
        EXPECT_EQ(board().inputs[i].signal, expected[i].signal);
        EXPECT_EQ(board().inputs[i].value, expected[i].value);
    }
    // Inputs are not outputs: the output history holds none of them.
    for (const SimEvent &e : board().events)
        EXPECT_EQ(e.signal.rfind("card", 0), std::string::npos) << e.signal;
}

TEST_F(FieldCardsTest, DumpShowsMemoryButNeverKeys) {
    ASSERT_EQ(run("card add c1 classic-mini uid=04a2b3c4"), FieldCardsResult::Ok);
    ASSERT_EQ(run("card add u1 ultralight"), FieldCardsResult::Ok);
    ASSERT_EQ(run("card add d1 desfire-ev1"), FieldCardsResult::Ok);
    std::string text;
    ASSERT_EQ(run("card dump c1", &text), FieldCardsResult::Ok);
    // Block 0 starts with the UID; the factory trailer's access bytes show, its keys do not.
    EXPECT_NE(text.find("block 0   04a2b3c4"), std::string::npos) << text;
    // A mini has 5 sectors of 4 blocks, so block 19 is the last trailer: 6 bytes of key A masked,
    // 4 access bytes shown, 6 bytes of key B masked.
    EXPECT_NE(text.find("block 19  xxxxxxxxxxxxff078069xxxxxxxxxxxx"), std::string::npos) << text;
    // Searches the whole dump, so a factory key showing in another sector's trailer fails too.
    EXPECT_EQ(text.find("ffffffffffff"), std::string::npos) << text;
    ASSERT_EQ(run("card dump u1", &text), FieldCardsResult::Ok);
    // An Ultralight has 16 pages, so page 15 shows that the dump reaches the end.
    EXPECT_NE(text.find("page 15 "), std::string::npos) << text;
    ASSERT_EQ(run("card dump d1", &text), FieldCardsResult::Ok);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(run("card dump nobody", &text), FieldCardsResult::Refused);
}

// Usage is for a line that is malformed or does not suit the kind, such as a 3-byte UID, an odd
// digit count or a 4-byte UID for a DESFire. Refused is for a well-formed line that the present
// field does not allow. The name `all` is turned down as well, being the word that `card remove
// all` uses.
TEST(FieldCardsControl, RefusalsLeaveTheFieldAsItWas) {
    struct Row {
        const char *line;
        FieldCardsResult result;
    } rows[] = {
        {"card add x1 classic-2k", FieldCardsResult::Usage},
        {"card add x1 classic-1k uid=04a2b3", FieldCardsResult::Usage},
        {"card add x1 classic-1k uid=04a2b3c", FieldCardsResult::Usage},
        {"card add x1 classic-1k uid=04a2b3cz", FieldCardsResult::Usage},
        {"card add x1 classic-1k atqa=04", FieldCardsResult::Usage},
        {"card add x1 classic-1k sak=0800", FieldCardsResult::Usage},
        {"card add x1 classic-1k colour=red", FieldCardsResult::Usage},
        {"card add x1 desfire-ev1 uid=04a2b3c4", FieldCardsResult::Usage},
        {"card add x1 ultralight uid=04a2b3c4", FieldCardsResult::Usage},
        {"card add all classic-1k", FieldCardsResult::Usage},
        {"card add a\"b classic-1k", FieldCardsResult::Usage},
        {"card add", FieldCardsResult::Usage},
        {"card add c1 classic-4k", FieldCardsResult::Refused}, // the name is taken
        {"card remove nobody", FieldCardsResult::Refused},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        TempDir dir; // a fresh board per row
        ASSERT_EQ(sim_local_reset(dir.path()), 0);
        Board &board = sim_local_board();
        std::string reply;
        FieldCardsResult result = FieldCardsResult::Ok;
        // Puts one card in first, so that a refused line has something it could wrongly replace or
        // remove, and the name c1 is taken.
        ASSERT_TRUE(field_cards_control(board, split("card add c1 classic-1k"), reply, result));
        ASSERT_EQ(result, FieldCardsResult::Ok);

        ASSERT_TRUE(field_cards_control(board, split(row.line), reply, result));
        // `result` still holds Ok from the first add, so a refusal that did not set it would fail
        // here.
        EXPECT_EQ(result, row.result);
        EXPECT_FALSE(reply.empty());
        ASSERT_EQ(board.field_cards.size(), 1u);
        // The count alone would miss a replacement: had `card add c1 classic-4k` swapped the card,
        // there would still be one, but of another kind.
        EXPECT_EQ(board.field_cards[0].kind, "classic-1k");
        // The board's list and the chip's field are counted separately, so a card that reached
        // just one of them is noticed.
        const Rc523Model *chip = board_model<Rc523Model>(board);
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->field().card_count(), 1u);
    }
}

} // namespace
