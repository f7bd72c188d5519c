// The ISO/IEC 14443-3 type A base of the card models, driven directly through RfCard::receive:
// states and transitions, REQA versus WUPA, anticollision with partial bytes, cascade levels,
// HLTA, the family table and every fault of the fault plan.
#include "sim/cards/card_families.h"
#include "sim/cards/iso14443a_card.h"
#include "tests/sim/card_test_frames.h"

#include <gtest/gtest.h>
#include <memory>

using namespace card_test;

namespace {

// The ATQA's top two bits encode the UID size: 0x84 >> 6 is 2, so three cascade levels, matching
// 10 UID bytes. The first two SAKs carry the cascade bit 0x04 and the last, 0x20, does not.
const CardFamily TRIPLE = {"test-triple",       {0x84, 0x00}, 10, {0x04, 0x04, 0x20}, {}, 0,
                           CardModelKind::Plain};

// The BCC of a single-size UID is the XOR of its four bytes: DE ^ AD = 73, BE ^ EF = 51, 73 ^ 51 =
// 22. That 0x22 recurs in the expected frames below.
const std::vector<uint8_t> UID4 = {0xDE, 0xAD, 0xBE, 0xEF};
const std::vector<uint8_t> UID7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Level 1 is the cascade tag 88 with 01 02 03, level 2 is 88 with 04 05 06, and level 3 holds the
// last four bytes without a tag.
const std::vector<uint8_t> UID10 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

// A plain 3A card of `kind`, powered.
std::unique_ptr<Iso14443aCard> powered_card(const char *kind, const std::vector<uint8_t> &uid) {
    const CardFamily *family = card_family(kind);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. An unknown kind therefore fails the test here and
    // goes on with TRIPLE instead of dereferencing null.
    EXPECT_NE(family, nullptr) << kind;
    auto card = std::make_unique<Iso14443aCard>(family ? *family : TRIPLE, uid);
    card->power(true);
    return card;
}

// The five bytes of one cascade level as they go over the air, BCC last. Tests feed them back into
// select() and anticollision(), so the card's own UID data drives the exchange.
std::array<uint8_t, 5> level_bits(const Iso14443aCard &card, unsigned level) {
    return card.cascade_level_bytes(level);
}

// Walks a complete activation for each UID size. Each SELECT moves the card one level on, so the
// levels have to be visited in ascending order on the same card.
TEST(Iso14443aCardTest, CascadeLevelsCarryTagUidAndBcc) {
    struct Row {
        const char *what;
        const CardFamily *family;
        std::vector<uint8_t> uid;
        // One entry per cascade level. Each starts with the tag 0x88 except the last, and ends
        // with the XOR of the four bytes before it, for example 88 ^ 04 ^ 11 ^ 22 = BF.
        std::vector<std::array<uint8_t, 5>> levels;
    } rows[] = {
        {"single", card_family("classic-1k"), UID4, {{0xDE, 0xAD, 0xBE, 0xEF, 0x22}}},
        {"double",
         card_family("ultralight"),
         UID7,
         {{0x88, 0x04, 0x11, 0x22, 0xBF}, {0x33, 0x44, 0x55, 0x66, 0x44}}},
        {"triple",
         &TRIPLE,
         UID10,
         {{0x88, 0x01, 0x02, 0x03, 0x88},
          {0x88, 0x04, 0x05, 0x06, 0x8F},
          {0x07, 0x08, 0x09, 0x0A, 0x0C}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // card_family() returns null for an unknown kind, so the pointer is checked before the
        // row's card is built from it.
        ASSERT_NE(row.family, nullptr);
        Iso14443aCard card(*row.family, row.uid);
        card.power(true);
        ASSERT_EQ(card.receive(short_frame(ISO14443A_REQA)).frame.bytes,
                  std::vector<uint8_t>(row.family->atqa.begin(), row.family->atqa.end()));
        for (unsigned level = 0; level < row.levels.size(); ++level) {
            SCOPED_TRACE(level);
            const auto &expected = row.levels[level];
            // With no bits known the card sends the whole level, 40 bits. last_bits 0 means the
            // final byte is complete, and there is no CRC_A because the BCC is the only check in
            // an anticollision answer.
            RfAnswer ac = card.receive(anticollision(level, {}, 0));
            EXPECT_EQ(ac.frame.bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
            EXPECT_EQ(ac.frame.last_bits, 0);
            EXPECT_FALSE(ac.frame.crc);
            RfAnswer sak = card.receive(select(level, expected));
            ASSERT_EQ(sak.kind, RfAnswerKind::Frame);
            EXPECT_TRUE(sak.frame.crc);
            // For the 7-byte UID, level 0 is not the last: its SAK has the cascade bit set and the
            // card stays READY. Level 1 is the last: the bit is clear and the card becomes ACTIVE.
            const bool last = level + 1 == row.levels.size();
            EXPECT_EQ(sak.frame.bytes, std::vector<uint8_t>{row.family->sak[level]});
            EXPECT_EQ((sak.frame.bytes[0] & ISO14443A_SAK_CASCADE) != 0, !last);
            EXPECT_EQ(card.state(), last ? Iso14443aState::Active : Iso14443aState::Ready);
        }
    }
}

// Each step: a frame and the answer bytes it must get ({} = silent); then the state.
struct Step {
    RfFrame frame;
    std::vector<uint8_t> answer;
};

// A table of frame sequences, each run on a new card. A frame that the current state does not
// accept sends the card back to IDLE, or to HALT if it was woken from HALT, and gets no answer.
TEST(Iso14443aCardTest, StatesFollowWakeUpHaltAndUnexpectedFrames) {
    const std::vector<uint8_t> atqa = {0x04, 0x00};
    const std::array<uint8_t, 5> cl = {0xDE, 0xAD, 0xBE, 0xEF, 0x22};
    // Three variants of HLTA differ in how the CRC travels: missing here, written out as the last
    // two data bytes in the next frame, and requested by the flag in hlta(). The card must accept
    // the last two and refuse this one.
    RfFrame hlta_no_crc = plain_frame({0x50, 0x00});
    RfFrame hlta_in_band = plain_frame({0x50, 0x00, 0x57, 0xCD});
    RfFrame other_rate = short_frame(ISO14443A_REQA);
    // Frames at another bit rate or in another framing are not received at all. Both are built
    // from a REQA, which would otherwise wake the card, so the silence can come only from the
    // changed field.
    other_rate.speed = 1;
    RfFrame type_b = short_frame(ISO14443A_REQA);
    type_b.framing = 3;
    RfFrame crypto_hlta = hlta();
    crypto_hlta.crypto = true;
    // The starred states remember the halt. After HLTA and WUPA the card is in READY*, a SELECT
    // takes it to ACTIVE*, and a bad frame then leads to HALT, where the same frame in ACTIVE
    // leads to IDLE.
    struct Row {
        const char *what;
        // True starts the steps from ACTIVE, false from IDLE. The activation frames are not part
        // of the steps.
        bool activate_first;
        std::vector<Step> steps;
        Iso14443aState state;
    } rows[] = {
        {"REQA wakes IDLE", false, {{short_frame(0x26), atqa}}, Iso14443aState::Ready},
        {"WUPA wakes IDLE", false, {{short_frame(0x52), atqa}}, Iso14443aState::Ready},
        {"IDLE ignores other frames",
         false,
         {{hlta(), {}}, {short_frame(0x27), {}}},
         Iso14443aState::Idle},
        {"REQA as a full byte is no REQA",
         false,
         {{plain_frame({0x26}), {}}},
         Iso14443aState::Idle},
        {"other bit rate is not heard", false, {{other_rate, {}}}, Iso14443aState::Idle},
        {"type B framing is not heard", false, {{type_b, {}}}, Iso14443aState::Idle},
        {"HLTA halts", true, {{hlta(), {}}}, Iso14443aState::Halt},
        {"HLTA with its CRC in the bytes halts", true, {{hlta_in_band, {}}}, Iso14443aState::Halt},
        {"HLTA without CRC does not halt",
         true,
         {{hlta_no_crc, {}}, {short_frame(0x26), atqa}},
         Iso14443aState::Ready},
        {"HLTA under Crypto1 the card does not run is garbage",
         true,
         {{crypto_hlta, {}}},
         Iso14443aState::Idle},
        {"REQA does not wake HALT",
         true,
         {{hlta(), {}}, {short_frame(0x26), {}}},
         Iso14443aState::Halt},
        {"WUPA wakes HALT to READY*",
         true,
         {{hlta(), {}}, {short_frame(0x52), atqa}},
         Iso14443aState::ReadyStar},
        {"READY* selects to ACTIVE*",
         true,
         {{hlta(), {}}, {short_frame(0x52), atqa}, {select(0, cl), {0x08}}},
         Iso14443aState::ActiveStar},
        {"ACTIVE* falls back to HALT",
         true,
         {{hlta(), {}}, {short_frame(0x52), atqa}, {select(0, cl), {0x08}}, {hlta_no_crc, {}}},
         Iso14443aState::Halt},
        {"READY falls back to IDLE on HLTA",
         false,
         {{short_frame(0x26), atqa}, {hlta(), {}}},
         Iso14443aState::Idle},
        {"READY falls back on REQA",
         false,
         {{short_frame(0x26), atqa}, {short_frame(0x26), {}}},
         Iso14443aState::Idle},
        {"READY* falls back to HALT",
         true,
         {{hlta(), {}}, {short_frame(0x52), atqa}, {plain_frame({0x30, 0x00}), {}}},
         Iso14443aState::Halt},
        {"READY: SEL of another level falls back",
         false,
         {{short_frame(0x26), atqa}, {anticollision(1, {}, 0), {}}},
         Iso14443aState::Idle},
        {"READY: SELECT without CRC falls back",
         false,
         {{short_frame(0x26), atqa}, {plain_frame({0x93, 0x70, 0xDE, 0xAD, 0xBE, 0xEF, 0x22}), {}}},
         Iso14443aState::Idle},
        {"READY: SELECT of another UID is not answered",
         false,
         {{short_frame(0x26), atqa}, {select(0, {1, 2, 3, 4, 4}), {}}},
         Iso14443aState::Ready},
        {"READY: NVB beyond 40 bits falls back",
         false,
         {{short_frame(0x26), atqa},
          {plain_frame({0x93, 0x71, 0xDE, 0xAD, 0xBE, 0xEF, 0x22, 0}), {}}},
         Iso14443aState::Idle},
        {"READY: NVB not matching the length falls back",
         false,
         {{short_frame(0x26), atqa}, {plain_frame({0x93, 0x30}), {}}},
         Iso14443aState::Idle},
        {"ACTIVE falls back to IDLE on what it does not understand",
         true,
         {{plain_frame({0x30, 0x04}), {}}},
         Iso14443aState::Idle},
        {"ACTIVE falls back on REQA", true, {{short_frame(0x26), {}}}, Iso14443aState::Idle},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A new card per row keeps the state reached by one sequence out of the next.
        auto card = powered_card("classic-1k", UID4);
        if (row.activate_first) {
            ASSERT_EQ(activate(*card), std::vector<uint8_t>{0x08});
        }
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // Silence compares equal to an empty vector, so a step with {} fails if the card sends
            // any bytes.
            EXPECT_EQ(answer_bytes(card->receive(row.steps[i].frame)), row.steps[i].answer);
        }
        // The state is checked once, after the last step. Comparing names instead of enum values
        // makes a failure print a readable state.
        EXPECT_STREQ(iso14443a_state_name(card->state()), iso14443a_state_name(row.state));
    }
}

// Tries every split of the 40 bits at all three levels, 120 cases. The known count stops at 39,
// since with all 40 bits given the frame is a SELECT and is answered by a SAK.
TEST(Iso14443aCardTest, AnticollisionAnswersExactlyTheBitsNotYetKnown) {
    for (unsigned level = 0; level < 3; ++level) {
        for (unsigned known = 0; known < 40; ++known) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", known bits " << known);
            Iso14443aCard card(TRIPLE, UID10);
            card.power(true);
            // Bring the card to `level` with full anticollision rounds and SELECTs.
            ASSERT_EQ(answer_bytes(card.receive(short_frame(ISO14443A_REQA))).size(), 2u);
            // A SELECT with all five bytes is enough to pass a level, without an ANTICOLLISION
            // before it. Both lower levels of TRIPLE answer SAK 04, which tells the reader that
            // the UID is not complete.
            for (unsigned l = 0; l < level; ++l)
                ASSERT_EQ(answer_bytes(card.receive(select(l, level_bits(card, l)))),
                          std::vector<uint8_t>{0x04});
            const auto bits = level_bits(card, level);
            RfAnswer a = card.receive(anticollision(level, bits, known));
            ASSERT_EQ(a.kind, RfAnswerKind::Frame);
            const unsigned rest = 40 - known;
            // With 20 known bits, 20 remain: (20 + 7) / 8 gives 3 bytes and 20 % 8 gives 4 valid
            // bits in the last one. With 8 known bits, 32 remain, which is 4 bytes and last_bits
            // 0.
            EXPECT_EQ(a.frame.bytes.size(), (rest + 7) / 8);
            EXPECT_EQ(a.frame.last_bits, rest % 8);
            // The answer's bit i is the level's bit known + i.
            for (unsigned i = 0; i < rest; ++i) {
                // Bits are counted from the least significant bit of each byte, and the answer is
                // packed from its own bit 0 whatever the split. With 20 known bits, answer bit 0
                // is bit 4 of level byte 2.
                const unsigned got = (a.frame.bytes[i / 8] >> (i % 8)) & 1u;
                const unsigned own = (bits[(known + i) / 8] >> ((known + i) % 8)) & 1u;
                ASSERT_EQ(got, own) << "answer bit " << i;
            }
            // A differing last known bit: another card's branch, this one keeps quiet.
            if (known > 0) {
                // Flips the last bit that the reader claims to know. For 20 known bits that is bit
                // 19, which is bit 3 of byte 2, so the mask is 0x08. With no known bits there is
                // nothing to flip.
                auto other = bits;
                other[(known - 1) / 8] ^= static_cast<uint8_t>(1u << ((known - 1) % 8));
                EXPECT_EQ(card.receive(anticollision(level, other, known)).kind,
                          RfAnswerKind::Silent);
                // A well-formed frame for another UID leaves the card in READY, unlike a malformed
                // one, so it can still be selected in a later round of the same anticollision
                // loop.
                EXPECT_EQ(card.state(), Iso14443aState::Ready);
            }
        }
    }
}

TEST(Iso14443aCardTest, FieldOffLosesTheStateAndFieldOnStartsIdle) {
    auto card = powered_card("classic-1k", UID4);
    ASSERT_EQ(activate(*card), std::vector<uint8_t>{0x08});
    // Halted on purpose: HALT is the state that REQA cannot leave, so a REQA answered after the
    // power cycle proves that the state was lost.
    ASSERT_EQ(card->receive(hlta()).kind, RfAnswerKind::Silent);
    card->power(false);
    EXPECT_EQ(card->state(), Iso14443aState::PowerOff);
    // WUPA would wake even a halted card, so silence here means that the card has no power.
    EXPECT_EQ(card->receive(short_frame(ISO14443A_WUPA)).kind, RfAnswerKind::Silent);
    card->power(true);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
    EXPECT_EQ(card->frames_since_power_on(), 0u);
    // Out of HALT by the power cycle: REQA wakes it again.
    EXPECT_EQ(answer_bytes(card->receive(short_frame(ISO14443A_REQA))),
              (std::vector<uint8_t>{0x04, 0x00}));
    // A second field-on while on changes nothing.
    card->power(true);
    // The REQA just before put the card in READY. If a repeated field-on started the card again,
    // the state would be IDLE.
    EXPECT_EQ(card->state(), Iso14443aState::Ready);
}

// A single-size UID starting with 0x08 is a random ID: the card answers the anticollision with
// a new uid1..uid3 (and its BCC) after each power-up, keeping uid0. Any other UID, of any
// length, stays what it is, 0x08 at the start of a 7-byte UID included.
TEST(Iso14443aCardTest, RandomIdCardDrawsANewUidAtEachPowerUp) {
    // The four rows separate the two conditions for a random ID, a 4-byte length and a first byte
    // of 0x08. The last two rows each break one of them.
    struct Row {
        const char *what;
        const char *kind;
        std::vector<uint8_t> uid;
        bool random;
    } rows[] = {
        {"random ID", "classic-1k", {0x08, 0x12, 0x34, 0x56}, true},
        {"random ID, layer-4 family", "iso14443-4", {0x08, 0x12, 0x34, 0x56}, true},
        {"fixed single-size UID", "classic-1k", UID4, false},
        {"double-size UID starting with 0x08",
         "ultralight",
         {0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = powered_card(row.kind, row.uid);
        std::vector<std::vector<uint8_t>> seen;
        // The helper already made the first power-up, so the loop cycles the field from the second
        // pass on and records four UIDs.
        for (int power_up = 0; power_up < 4; ++power_up) {
            SCOPED_TRACE(power_up);
            if (power_up > 0) {
                card->power(false);
                card->power(true);
            }
            // Held as a copy, so the comparison at the end of the pass is with the value at this
            // power-up and not with whatever the card holds by then.
            const std::vector<uint8_t> uid = card->uid();
            ASSERT_EQ(uid.size(), row.uid.size());
            EXPECT_EQ(uid[0], row.uid[0]);
            // The drawn UID works on the air: a whole activation with it (BCC included), and
            // the level-1 anticollision answer of the card woken from HALT carries it.
            ASSERT_EQ(activate(*card).size(),
                      iso14443a_cascade_levels(static_cast<unsigned>(row.uid.size())));
            ASSERT_EQ(card->receive(hlta()).kind, RfAnswerKind::Silent);
            // The card is halted, so it takes WUPA to wake it. This second wake-up within one
            // power-up shows that the UID stays the same between activations.
            ASSERT_EQ(card->receive(short_frame(ISO14443A_WUPA)).kind, RfAnswerKind::Frame);
            const RfAnswer ac = card->receive(anticollision(0, {}, 0));
            const auto level = card->cascade_level_bytes(0);
            EXPECT_EQ(ac.frame.bytes, std::vector<uint8_t>(level.begin(), level.end()));
            // Only a single-size UID fills level 0 by itself. A double-size one starts with the
            // cascade tag and has three UID bytes there, so this direct comparison would fail.
            if (row.uid.size() == 4) {
                EXPECT_EQ(ac.frame.bytes,
                          (std::vector<uint8_t>{uid[0], uid[1], uid[2], uid[3], level[4]}));
            }
            EXPECT_EQ(card->uid(), uid) << "a new UID at power-up only, not at each activation";
            seen.push_back(uid);
        }
        EXPECT_EQ(seen[0], row.uid) << "the first power-up answers the UID the card was made with";
        for (size_t i = 1; i < seen.size(); ++i) {
            if (row.random) {
                // Compares neighbouring power-ups. A value from further back may return without
                // failing the test, but two in a row must differ.
                EXPECT_NE(seen[i], seen[i - 1]) << "power-up " << i;
            } else {
                EXPECT_EQ(seen[i], row.uid) << "power-up " << i;
            }
        }
    }
}

// Cross-checks each entry's UID size, ATQA, SAKs and ATS against one another, so a new family with
// contradictory values fails here instead of confusing a reader later.
TEST(Iso14443aCardTest, FamilyTableIsConsistent) {
    for (const CardFamily &f : card_families()) {
        SCOPED_TRACE(f.kind);
        // The number of cascade levels follows from the UID length: 4 bytes need one, 7 need two,
        // 10 need three. It also says which SAK is the last one in use.
        const unsigned levels = iso14443a_cascade_levels(f.uid_bytes);
        // ATQA bits 7..6 of the first byte: UID size.
        EXPECT_EQ((f.atqa[0] >> 6) + 1u, levels);
        // A SAK before the last level must announce another level. Without the bit, a reader would
        // take a partial UID for the complete one.
        for (unsigned l = 0; l + 1 < levels; ++l)
            EXPECT_TRUE(f.sak[l] & ISO14443A_SAK_CASCADE) << "level " << l;
        EXPECT_FALSE(f.sak[levels - 1] & ISO14443A_SAK_CASCADE);
        // SAK bit 5 announces ISO/IEC 14443-4 exactly when the family has an ATS.
        EXPECT_EQ((f.sak[levels - 1] & 0x20) != 0, !f.ats.empty());
        if (!f.ats.empty()) {
            // The first ATS byte is the length and counts itself: the DESFire ATS below has six
            // bytes and starts with 06.
            EXPECT_EQ(f.ats[0], f.ats.size());
        }
        // Compares addresses, not contents. The lookup must return this very entry, which also
        // fails if two entries share a kind.
        EXPECT_EQ(card_family(f.kind), &f);
    }
    // Fixed values for one family, since the loop above proves only that an entry agrees with
    // itself. Here 0x44 >> 6 is 1, so two cascade levels.
    const CardFamily *desfire = card_family("desfire-ev1");
    ASSERT_NE(desfire, nullptr);
    EXPECT_EQ(desfire->atqa, (std::array<uint8_t, 2>{0x44, 0x03}));
    EXPECT_EQ(desfire->ats, (std::vector<uint8_t>{0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
    EXPECT_EQ(card_family("no-such-card"), nullptr);
}

// ---- faults -----------------------------------------------------------------------------

TEST(Iso14443aCardFaultTest, AnswerFaultsChangeOnlyTheAnswerTheyHit) {
    // The SELECT (frame 3 after REQA and ANTICOLLISION) answers SAK 08 + CRC_A.
    const std::vector<uint8_t> sak_crc = {0x08, 0xB6, 0xDD};
    struct Row {
        const char *what;
        // The initialisers read: kind, trigger, frame number, command byte, number of firings,
        // argument. The argument depends on the kind: the bit to flip, the bits to keep, the delay
        // in microseconds or the bytes to add.
        CardFault fault;
        RfAnswerKind kind;
        // On the air the clean answer is 08 B6 DD. Flipping bit 5 gives 28. Bit 8 is the first CRC
        // bit and turns B6 into B7. Cutting after 12 bits leaves 08 and the low half of B6, which
        // is 06.
        std::vector<uint8_t> bytes; // the answer's bytes
        // A fault that touches the CRC itself needs the CRC bytes written out in the frame, so the
        // flag is then false. The other faults leave it set.
        bool crc;                   // still flagged with a CRC_A
        uint8_t last_bits;
        uint32_t delay_us;
    } rows[] = {
        {"silent once",
         {CardFaultKind::SilentOnce, CardFaultTrigger::FrameSincePowerOn, 3},
         RfAnswerKind::Silent,
         {},
         false,
         0,
         0},
        {"flipped bit in the data",
         {CardFaultKind::FlipBit, CardFaultTrigger::FrameSincePowerOn, 3, 0, 1, 5},
         RfAnswerKind::Frame,
         {0x28},
         true,
         0,
         0},
        {"flipped bit in the CRC",
         {CardFaultKind::FlipBit, CardFaultTrigger::FrameSincePowerOn, 3, 0, 1, 8},
         RfAnswerKind::Frame,
         {0x08, 0xB7, 0xDD},
         false,
         0,
         0},
        {"cut after 12 bits",
         {CardFaultKind::CutAfterBits, CardFaultTrigger::FrameSincePowerOn, 3, 0, 1, 12},
         RfAnswerKind::Frame,
         {0x08, 0x06},
         false,
         4,
         0},
        {"parity error",
         {CardFaultKind::ParityError, CardFaultTrigger::FrameSincePowerOn, 3},
         RfAnswerKind::ParityError,
         {0x08},
         true,
         0,
         0},
        {"CRC error",
         {CardFaultKind::CrcError, CardFaultTrigger::FrameSincePowerOn, 3},
         RfAnswerKind::CrcError,
         {0x08},
         true,
         0,
         0},
        {"late answer",
         {CardFaultKind::LateAnswer, CardFaultTrigger::FrameSincePowerOn, 3, 0, 1, 700},
         RfAnswerKind::Frame,
         {0x08},
         true,
         0,
         700},
        {"longer answer",
         {CardFaultKind::LongerAnswer, CardFaultTrigger::FrameAbsolute, 3, 0, 1, 2},
         RfAnswerKind::Frame,
         {0x08, 0xA5, 0xA6},
         true,
         0,
         0},
        {"broken start of frame",
         {CardFaultKind::BrokenStart, CardFaultTrigger::FrameSincePowerOn, 3},
         RfAnswerKind::ProtocolError,
         {0x08},
         true,
         0,
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = powered_card("classic-1k", UID4);
        // The card has received nothing since power-on, so REQA is frame 1, ANTICOLLISION frame 2
        // and SELECT frame 3. The absolute count is the same here, because the field has come on
        // once.
        card->fault_plan = {row.fault};
        ASSERT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
        // The ANTICOLLISION answer (frame 2) is untouched.
        RfAnswer ac = card->receive(anticollision(0, {}, 0));
        EXPECT_EQ(answer_bytes(ac), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x22}));
        RfAnswer a = card->receive(select(0, {0xDE, 0xAD, 0xBE, 0xEF, 0x22}));
        EXPECT_EQ(a.kind, row.kind);
        EXPECT_EQ(answer_bytes(a), row.bytes);
        // A silent answer has no frame or delay worth comparing.
        if (a.kind != RfAnswerKind::Silent) {
            EXPECT_EQ(a.frame.crc, row.crc);
            EXPECT_EQ(a.frame.last_bits, row.last_bits);
            EXPECT_EQ(a.delay_us, row.delay_us);
        }
        // The card did what the frame asked; the fault fired once.
        EXPECT_EQ(card->state(), Iso14443aState::Active);
        EXPECT_EQ(card->fault_plan[0].fired, 1u);
        // One more halt and wake-up shows that answers after the faulty one are normal again.
        ASSERT_EQ(card->receive(hlta()).kind, RfAnswerKind::Silent);
        EXPECT_EQ(answer_bytes(card->receive(short_frame(ISO14443A_WUPA))),
                  (std::vector<uint8_t>{0x04, 0x00}));
    }
    // The raw forms above must carry exactly the bits of SAK 08 and its CRC_A.
    EXPECT_EQ(rf_crc_a(sak_crc.data(), 1), 0xDDB6);
}

TEST(Iso14443aCardFaultTest, SilenceAndDeafnessDifferInTheStateTheyLeave) {
    // Deaf: the SELECT is not heard, the card stays READY. Silent once: it is obeyed, unanswered.
    for (CardFaultKind kind : {CardFaultKind::Deaf, CardFaultKind::SilentOnce}) {
        SCOPED_TRACE(card_fault_kind_name(kind));
        auto card = powered_card("classic-1k", UID4);
        card->fault_plan = {{kind, CardFaultTrigger::Command, 0, 0x93, 0}}; // every SEL frame
        ASSERT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
        // The reader sees the same silence in both cases, so the state alone tells whether the
        // SELECT was carried out.
        EXPECT_EQ(card->receive(select(0, {0xDE, 0xAD, 0xBE, 0xEF, 0x22})).kind,
                  RfAnswerKind::Silent);
        EXPECT_EQ(card->state(),
                  kind == CardFaultKind::Deaf ? Iso14443aState::Ready : Iso14443aState::Active);
    }
}

TEST(Iso14443aCardFaultTest, SilentForGoodMutesEveryLaterAnswerUntilCleared) {
    auto card = powered_card("classic-1k", UID4);
    // Triggers on frame 2, so the first REQA is still answered and the ANTICOLLISION is the first
    // answer lost.
    card->fault_plan = {{CardFaultKind::SilentForGood, CardFaultTrigger::FrameSincePowerOn, 2}};
    EXPECT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
    EXPECT_EQ(card->receive(anticollision(0, {}, 0)).kind, RfAnswerKind::Silent);
    // The mute outlasts power cycles, although the frame count restarts with each one. The card
    // still processes what it hears, so each unanswered REQA leaves it in READY.
    for (int cycle = 0; cycle < 2; ++cycle) {
        card->power(false);
        card->power(true);
        EXPECT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Silent);
    }
    // Clearing the faults gives back the voice but not the state. The first WUPA meets a card in
    // READY and drops it to IDLE, and the second one wakes it.
    card->clear_faults();
    EXPECT_EQ(card->receive(short_frame(ISO14443A_WUPA)).kind, RfAnswerKind::Silent)
        << "READY after the muted REQA: WUPA falls back";
    EXPECT_EQ(card->receive(short_frame(ISO14443A_WUPA)).kind, RfAnswerKind::Frame);
}

TEST(Iso14443aCardFaultTest, RemovedCardIsGoneUntilPutBackAndKeepsNoState) {
    auto card = powered_card("classic-1k", UID4);
    card->fault_plan = {{CardFaultKind::Removal, CardFaultTrigger::FrameSincePowerOn, 3}};
    ASSERT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
    ASSERT_EQ(card->receive(anticollision(0, {}, 0)).kind, RfAnswerKind::Frame);
    EXPECT_EQ(card->receive(select(0, {0xDE, 0xAD, 0xBE, 0xEF, 0x22})).kind, RfAnswerKind::Silent);
    EXPECT_FALSE(card->present());
    // A removed card behaves as one without a field, whatever the reader does with the field.
    EXPECT_EQ(card->state(), Iso14443aState::PowerOff);
    // Field cycles while it is away do not bring it back.
    card->power(false);
    card->power(true);
    EXPECT_EQ(card->receive(short_frame(ISO14443A_WUPA)).kind, RfAnswerKind::Silent);
    const uint32_t total = card->frames_total();
    // The field came on again while the card was away, so putting it back powers it at once and it
    // starts in IDLE.
    card->put_back();
    EXPECT_TRUE(card->present());
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
    EXPECT_EQ(card->frames_total(), total) << "frames sent while away never reached it";
    EXPECT_EQ(activate(*card), std::vector<uint8_t>{0x08});
}

TEST(Iso14443aCardFaultTest, PutBackWithTheFieldOffWaitsForTheField) {
    auto card = powered_card("classic-1k", UID4);
    card->fault_plan = {{CardFaultKind::Removal, CardFaultTrigger::FrameSincePowerOn, 1}};
    // The frame that triggers the removal gets no answer, even though it is a REQA to an idle
    // card.
    EXPECT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Silent);
    card->power(false);
    // Here the field is off when the card returns, so it stays in PowerOff until the next
    // field-on.
    card->put_back();
    EXPECT_EQ(card->state(), Iso14443aState::PowerOff);
    card->power(true);
    EXPECT_EQ(card->state(), Iso14443aState::Idle);
}

TEST(Iso14443aCardFaultTest, FrameTriggersCountAsDocumented) {
    // Since power-on restarts with every field-on; absolute does not. `times` 0 fires each time.
    auto card = powered_card("classic-1k", UID4);
    card->fault_plan = {
        {CardFaultKind::SilentOnce, CardFaultTrigger::FrameSincePowerOn, 1, 0, 0},
        {CardFaultKind::LateAnswer, CardFaultTrigger::FrameAbsolute, 2, 0, 1, 50},
    };
    // Each cycle sends two frames, so the absolute numbers are 1 and 2, then 3 and 4, then 5 and
    // 6. Frame 1 since power-on comes up three times, absolute frame 2 once.
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Silent);
        // Answered although the REQA was met with silence: the muted card still went to READY.
        RfAnswer second = card->receive(anticollision(0, {}, 0));
        ASSERT_EQ(second.kind, RfAnswerKind::Frame);
        EXPECT_EQ(second.delay_us, cycle == 0 ? 50u : 0u);
        card->power(false);
        card->power(true);
    }
    EXPECT_EQ(card->fault_plan[0].fired, 3u);
    // Three cycles of two frames. Power cycles do not reset this counter, and frames with a
    // suppressed answer count too.
    EXPECT_EQ(card->frames_total(), 6u);
}

TEST(Iso14443aCardFaultTest, BitLevelFaultsWorkOnBitOrientedAnswers) {
    // An ANTICOLLISION answer after 20 known bits: 20 bits, no CRC.
    struct Row {
        const char *what;
        CardFault fault;
        size_t bits;      // answer length in bits
        // 99 lies beyond the longest answer compared, so no index matches it and every compared
        // bit must be unchanged.
        unsigned flipped; // bit that differs from the clean answer (or 99)
    } rows[] = {
        {"flip", {CardFaultKind::FlipBit, CardFaultTrigger::Command, 0, 0x93, 1, 3}, 20, 3},
        {"cut", {CardFaultKind::CutAfterBits, CardFaultTrigger::Command, 0, 0x93, 1, 9}, 9, 99},
        {"longer", {CardFaultKind::LongerAnswer, CardFaultTrigger::Command, 0, 0x93, 1, 1}, 28, 99},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto card = powered_card("classic-1k", UID4);
        ASSERT_EQ(card->receive(short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
        const auto bits = level_bits(*card, 0);
        // Recorded before the fault plan is set. The same ANTICOLLISION can be repeated because
        // the card stays in READY after answering, so both answers come from one card in one
        // state.
        const auto clean = rf_frame_air_bits(card->receive(anticollision(0, bits, 20)).frame);
        card->fault_plan = {row.fault};
        const auto got = rf_frame_air_bits(card->receive(anticollision(0, bits, 20)).frame);
        // The cut keeps 9 of the 20 bits. The longer answer adds one whole byte after the 20 bits,
        // giving 28.
        ASSERT_EQ(got.size(), row.bits);
        // Stops at the shorter of the two answers: 9 bits for the cut and 20 for the longer one,
        // whose extra bits have no clean counterpart.
        for (size_t i = 0; i < std::min(got.size(), clean.size()); ++i)
            EXPECT_EQ(got[i] != clean[i], i == row.flipped) << "bit " << i;
    }
}

} // namespace
