// The card side of ISO/IEC 14443-4, fed frames directly as a selected card receives them:
// RATS/ATS, PPS and the bit rates, the block rules of 7.5.4 (block numbers, R(ACK)/R(NAK),
// chaining both ways), S(WTX), S(DESELECT), CID and NAD, and the two endless layer-4 faults.
#include "sim/cards/iso14443_4_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// TL is 6 and counts itself. T0 0x75 announces TA, TB and TC and holds FSCI 5, so the card takes
// frames of up to 64 bytes. TA 0x77 offers 212, 424 and 848 kbit/s each way, and the two ways may
// differ. TB 0x81 gives FWI 8 and SFGI 1. TC 0x02 means CID but no NAD.
const Bytes DESFIRE_ATS = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}; // FSCI 5, TA 77, CID

// A frame as the reader sends a layer-4 block: with CRC_A, full bytes, type A.
RfFrame reader_frame(Bytes bytes, uint8_t speed = 0) {
    RfFrame f;
    f.bytes = std::move(bytes);
    // The CRC is only a flag here and never part of `bytes`, so size checks against FSD or FSC
    // have to add 2 for it.
    f.crc = true;
    f.speed = speed;
    return f;
}

// One engine per test (or per table row), with an application that records each command and
// answers what `answer_for` makes of it.
struct Card {
    // The handler captures `this`, so a Card must stay where it was built; a copy or move would
    // leave the engine calling into the old object. `engine` is also the first member to be
    // constructed, before `commands`, `silent` and `answer_for`. The handler may therefore run
    // only once the constructor body is reached.
    explicit Card(Bytes ats = DESFIRE_ATS)
        : engine(std::move(ats), [this](const Bytes &cmd) -> std::optional<Bytes> {
              // Recorded before the `silent` check, so a test can tell a command that ran without
              // an answer from one that never reached the application.
              commands.push_back(cmd);
              if (silent)
                  return std::nullopt;
              return answer_for(cmd);
          }) {
        engine.reset();
    }

    Iso4Result rx(Bytes bytes, uint8_t speed = 0) {
        return engine.receive(reader_frame(std::move(bytes), speed));
    }
    // RATS with FSDI and CID; asserts the ATS came back.
    void activate(uint8_t fsdi = 8, uint8_t cid = 0) {
        // FSDI goes in the high nibble and CID in the low one: activate(8, 2) sends E0 82. The
        // caller must keep `cid` below 16 or it spills into FSDI.
        Iso4Result r = rx({0xE0, static_cast<uint8_t>(fsdi << 4 | cid)});
        // A failed ASSERT leaves only this function, not the calling test, which then runs on with
        // a card that is not activated.
        ASSERT_EQ(r.outcome, Iso4Outcome::Answer);
        ASSERT_EQ(r.answer.frame.bytes, engine.ats());
    }

    Iso14443_4Engine engine;
    std::vector<Bytes> commands;
    bool silent = false;
    // By default the command comes back with 90 appended, so an expected answer shows both which
    // INF bytes reached the application and that it ran. Tests that need a certain length replace
    // this.
    std::function<Bytes(const Bytes &)> answer_for = [](const Bytes &cmd) {
        Bytes a = cmd;
        a.push_back(0x90);
        return a;
    };
};

// Checks with EXPECT and returns the bytes regardless, so callers that index into the result need
// their own size check unless a block is certain. It accepts only the Answer outcome; a reply to
// S(DESELECT) has an outcome of its own and is compared directly.
Bytes answered(const Iso4Result &r) {
    EXPECT_EQ(r.outcome, Iso4Outcome::Answer);
    EXPECT_TRUE(r.answer.frame.crc);
    return r.answer.frame.bytes;
}

// Values count up from `first` and wrap after 0xFF, so filled(300) repeats its start from index
// 256. Shorter runs hold distinct bytes, which lets a comparison catch lost, doubled or swapped
// pieces.
Bytes filled(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An interface byte that is absent falls back to its default: FWI 4, SFGI 0, CID supported, NAD
// not. FSCI defaults to 2 only when T0 itself is missing. In the TB row, 0xE3 splits into FWI 14
// and SFGI 3. A T0 that announces bytes beyond TL yields the same defaults instead of reading past
// the end.
TEST(Iso4Ats, DecodesInterfaceBytesAndDefaults) {
    struct Row {
        const char *what;
        Bytes ats;
        uint8_t fsci, fwi, sfgi;
        bool ta, cid, nad;
    } rows[] = {
        {"TL only", {0x01}, 2, 4, 0, false, true, false},
        {"DESFire EV1", DESFIRE_ATS, 5, 8, 1, true, true, false},
        {"TB only", {0x03, 0x28, 0xE3}, 8, 14, 3, false, true, false},
        {"TC with NAD, no CID", {0x03, 0x40, 0x01}, 0, 4, 0, false, false, true},
        {"TL shorter than T0 announces", {0x02, 0x70}, 0, 4, 0, false, true, false},
        {"FSCI 15", {0x02, 0x0F}, 15, 4, 0, false, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Iso4AtsParams p = iso4_parse_ats(row.ats);
        EXPECT_EQ(p.fsci, row.fsci);
        EXPECT_EQ(p.fwi, row.fwi);
        EXPECT_EQ(p.sfgi, row.sfgi);
        EXPECT_EQ(p.ta_present, row.ta);
        EXPECT_EQ(p.cid_supported, row.cid);
        EXPECT_EQ(p.nad_supported, row.nad);
    }
    EXPECT_EQ(iso4_frame_size_bytes(0), 16);
    EXPECT_EQ(iso4_frame_size_bytes(5), 64);
    EXPECT_EQ(iso4_frame_size_bytes(8), 256);
    // The parser keeps a reserved code such as FSCI 15 as it is; it is the size conversion that
    // caps codes above 8 at 256 bytes.
    EXPECT_EQ(iso4_frame_size_bytes(12), 256);
}

// Until RATS is accepted a rejected frame yields NotUnderstood, whereas the activated card reports
// Silent. Rejection must also leave the state at WaitRats.
TEST(Iso4Activation, OnlyAValidRatsIsAnsweredBeforeActivation) {
    struct Row {
        const char *what;
        RfFrame frame;
        bool answered;
    } rows[] = {
        {"RATS", reader_frame({0xE0, 0x80}), true},
        {"RATS with CID 14", reader_frame({0xE0, 0x8E}), true},
        {"CID 15 is reserved", reader_frame({0xE0, 0x8F}), false},
        {"RATS without its parameter byte", reader_frame({0xE0}), false},
        {"RATS with a byte too many", reader_frame({0xE0, 0x80, 0x00}), false},
        {"another command", reader_frame({0x30, 0x04}), false},
        {"I-block before RATS", reader_frame({0x02, 0x60}), false},
        {"RATS at 212 kbit/s", reader_frame({0xE0, 0x80}, 1), false},
    };
    // These three carry the same valid RATS bytes and differ from an accepted frame in one flag
    // each, so a rejection can only come from that flag.
    RfFrame no_crc = reader_frame({0xE0, 0x80});
    no_crc.crc = false;
    RfFrame parity = reader_frame({0xE0, 0x80});
    parity.parity = false;
    RfFrame crypto = reader_frame({0xE0, 0x80});
    crypto.crypto = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh card for each row, since an accepted RATS would move the state on and spoil the
        // next row.
        Card card;
        const Iso4Result r = card.engine.receive(row.frame);
        EXPECT_EQ(r.outcome, row.answered ? Iso4Outcome::Answer : Iso4Outcome::NotUnderstood);
        EXPECT_EQ(card.engine.state(), row.answered ? Iso4State::Protocol : Iso4State::WaitRats);
    }
    for (const RfFrame &f : {no_crc, parity, crypto}) {
        Card card;
        EXPECT_EQ(card.engine.receive(f).outcome, Iso4Outcome::NotUnderstood);
    }
}

TEST(Iso4Activation, AtsComesBackWithCrcAndASecondRatsIsIgnored) {
    Card card;
    card.activate(8, 0);
    // The card starts at 1 and takes on the number of each I-block it accepts. The reader's first
    // block has number 0, so it counts as new.
    EXPECT_EQ(card.engine.block_number(), 1);
    // Once activated the card takes no RATS: E0 is no valid block.
    EXPECT_EQ(card.rx({0xE0, 0x80}).outcome, Iso4Outcome::Silent);
    EXPECT_EQ(card.engine.state(), Iso4State::Protocol);
}

TEST(Iso4Activation, FsdiOfRatsLimitsTheAnswerBlocks) {
    for (uint8_t fsdi = 0; fsdi < 16; ++fsdi) {
        SCOPED_TRACE("FSDI " + std::to_string(fsdi));
        Card card;
        // 300 bytes exceed even the largest frame of 256, so the first block is full and chained
        // for all sixteen FSDI values.
        card.answer_for = [](const Bytes &) { return filled(300); };
        card.activate(fsdi);
        const uint16_t fsd = iso4_frame_size_bytes(fsdi);
        EXPECT_EQ(card.engine.fsd_bytes(), fsd);
        const Bytes first = answered(card.rx({0x02, 0x01}));
        // PCB + INF + CRC fill the reader's frame exactly; the chaining bit says more follow.
        EXPECT_EQ(first.size() + 2, fsd);
        // 0x12 is an I-block with number 0 (0x02) plus the chaining bit 0x10.
        EXPECT_EQ(first[0], 0x12);
    }
}

// PPSS is D0 plus the CID, and bit 0x10 of PPS0 says that PPS1 follows. PPS1 holds the rate to the
// card in its two lowest bits and the rate back in the next two: 0x0B is binary 10 11, so 3 (848)
// to the card and 2 (424) back. TA lists the rates to the card in its low bits and those back in
// its high nibble, where 0x80 demands equal rates. With TA 0xB3, 0x09 asks for 1 and 2 and is
// refused, while 0x0A asks for 2 and 2 and passes.
TEST(Iso4Pps, RateChangeFollowsTheCardsCapabilities) {
    struct Row {
        const char *what;
        Bytes ats;
        Bytes pps;
        bool accepted;
        uint8_t dr, ds;
    } rows[] = {
        {"212 both ways", DESFIRE_ATS, {0xD0, 0x11, 0x05}, true, 1, 1},
        {"848 to the card, 424 back", DESFIRE_ATS, {0xD0, 0x11, 0x0B}, true, 3, 2},
        {"PPS0 without PPS1 keeps 106", DESFIRE_ATS, {0xD0, 0x01}, true, 0, 0},
        {"PPS1 high bits set", DESFIRE_ATS, {0xD0, 0x11, 0x15}, false, 0, 0},
        {"PPS0 says PPS1 follows but it does not", DESFIRE_ATS, {0xD0, 0x11}, false, 0, 0},
        {"PPSS of another CID", DESFIRE_ATS, {0xD1, 0x11, 0x05}, false, 0, 0},
        {"no TA: 106 only", {0x05, 0x60, 0x81, 0x02, 0x80}, {0xD0, 0x11, 0x05}, false, 0, 0},
        {"no TA: 106 both ways is fine",
         {0x05, 0x60, 0x81, 0x02, 0x80},
         {0xD0, 0x11, 0x00},
         true,
         0,
         0},
        {"TA 212 to the card only", {0x03, 0x10, 0x01}, {0xD0, 0x11, 0x01}, true, 1, 0},
        {"TA 212 to the card only, asked back",
         {0x03, 0x10, 0x01},
         {0xD0, 0x11, 0x04},
         false,
         0,
         0},
        {"TA same divisor only, different asked",
         {0x03, 0x10, 0xB3},
         {0xD0, 0x11, 0x09},
         false,
         0,
         0},
        {"TA same divisor only, same asked", {0x03, 0x10, 0xB3}, {0xD0, 0x11, 0x0A}, true, 2, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Card card(row.ats);
        card.activate();
        const Iso4Result r = card.rx(row.pps);
        if (row.accepted) {
            // The acknowledgement is the PPSS byte alone, without PPS0 or PPS1.
            EXPECT_EQ(answered(r), Bytes{row.pps[0]});
            EXPECT_EQ(r.answer.frame.speed, 0) << "the PPS answer travels at the old rate";
        } else {
            EXPECT_EQ(r.outcome, Iso4Outcome::Silent);
        }
        // Checked for refused rows too: a rejected PPS must leave both directions at 106 kbit/s.
        EXPECT_EQ(card.engine.reader_to_card_speed(), row.dr);
        EXPECT_EQ(card.engine.card_to_reader_speed(), row.ds);
    }
}

TEST(Iso4Pps, CardHearsAndAnswersOnlyAtTheNewRates) {
    Card card;
    card.activate();
    ASSERT_EQ(answered(card.rx({0xD0, 0x11, 0x0B})), Bytes{0xD0}); // DSI 2, DRI 3
    // The PPS has already taken effect for receiving, so a block that would be valid at 106 is
    // dropped before it reaches the application.
    EXPECT_EQ(card.rx({0x02, 0x01}).outcome, Iso4Outcome::Silent) << "a block at 106 kbit/s";
    EXPECT_TRUE(card.commands.empty());
    // Speed 3 is the new rate to the card, while the answer below must leave at 2; using one rate
    // for both directions would fail here.
    const Iso4Result r = card.rx({0x02, 0x01}, 3);
    EXPECT_EQ(answered(r), (Bytes{0x02, 0x01, 0x90}));
    EXPECT_EQ(r.answer.frame.speed, 2);
}

TEST(Iso4Pps, OnlyTheFirstFrameAfterTheAtsMayBeAPps) {
    Card card;
    card.activate();
    // An ordinary I-block that is accepted closes the window for PPS, even though no rate was ever
    // negotiated.
    ASSERT_EQ(answered(card.rx({0x02, 0x01})), (Bytes{0x02, 0x01, 0x90}));
    EXPECT_EQ(card.rx({0xD0, 0x11, 0x05}).outcome, Iso4Outcome::Silent);
    EXPECT_EQ(card.engine.reader_to_card_speed(), 0);
    // Nor a second PPS.
    Card twice;
    twice.activate();
    ASSERT_EQ(answered(twice.rx({0xD0, 0x11, 0x05})), Bytes{0xD0});
    // Sent at speed 1 because the card now listens at 212. At speed 0 it would be ignored for its
    // rate, and the test would prove nothing about a second PPS.
    EXPECT_EQ(twice.rx({0xD0, 0x11, 0x00}, 1).outcome, Iso4Outcome::Silent);
    EXPECT_EQ(twice.engine.reader_to_card_speed(), 1);
}

// 0x02 and 0x03 are plain I-blocks with numbers 0 and 1. Each answer repeats the number of the
// command it belongs to, and the third exchange is back at 0.
TEST(Iso4Blocks, BlockNumbersToggleFromOneAcrossExchanges) {
    Card card;
    card.activate();
    EXPECT_EQ(answered(card.rx({0x02, 0xAA})), (Bytes{0x02, 0xAA, 0x90}));
    EXPECT_EQ(answered(card.rx({0x03, 0xBB})), (Bytes{0x03, 0xBB, 0x90}));
    EXPECT_EQ(answered(card.rx({0x02})), (Bytes{0x02, 0x90})) << "an empty INF is a command";
    EXPECT_EQ(card.commands, (std::vector<Bytes>{{0xAA}, {0xBB}, {}}));
}

TEST(Iso4Blocks, ReaderChainingIsAcknowledgedAndJoined) {
    // FSCI 0: the card takes frames of 16 bytes with CRC, so 14 bytes of block.
    Card card({0x02, 0x00});
    card.activate();
    // 13 INF bytes plus the PCB and 2 CRC bytes make exactly 16, the largest frame this card
    // accepts. The different starting values make a wrong joining order visible.
    const Bytes part1 = filled(13, 0x00), part2 = filled(13, 0x40), part3 = filled(5, 0x80);
    EXPECT_EQ(answered(card.rx(cat({0x12}, part1))), Bytes{0xA2}) << "R(ACK) 0";
    EXPECT_EQ(answered(card.rx(cat({0x13}, part2))), Bytes{0xA3}) << "R(ACK) 1";
    EXPECT_TRUE(card.commands.empty());
    // 0x02 lacks the chaining bit, so this block ends the chain, and only now does the application
    // see the 31 joined bytes as one command.
    const Bytes last = answered(card.rx(cat({0x02}, part3)));
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0], cat(cat(part1, part2), part3));
    EXPECT_EQ(last, cat(cat({0x02}, card.commands[0]), {0x90})) << "answered in block 0";
}

TEST(Iso4Blocks, BlockLargerThanTheCardsFrameIsIgnored) {
    Card card({0x02, 0x00});
    card.activate();
    // PCB, 14 INF bytes and CRC come to 17, one more than FSCI 0 allows.
    EXPECT_EQ(card.rx(cat({0x02}, filled(14))).outcome, Iso4Outcome::Silent);
    // The number must not move on a dropped block, otherwise the retry below, again with number 0,
    // would not count as new.
    EXPECT_EQ(card.engine.block_number(), 1);
    EXPECT_TRUE(card.commands.empty());
    card.answer_for = [](const Bytes &) { return Bytes{0x90}; };
    EXPECT_EQ(answered(card.rx(cat({0x02}, filled(13)))), (Bytes{0x02, 0x90}));
}

// 40 bytes travel as 13 + 13 + 13 + 1. An R(ACK) whose number differs from the card's current one
// means the block arrived, so the card toggles and sends the next piece: at block 0, A3 brings 13,
// then A2 brings 12, then A3 brings the final 03 without the chaining bit.
TEST(Iso4Blocks, CardChainsItsAnswerByTheFsdAndContinuesOnAck) {
    Card card;
    const Bytes answer = filled(40, 0x10);
    card.answer_for = [&](const Bytes &) { return answer; };
    card.activate(0); // FSD 16: 13 INF bytes per block after a PCB
    Bytes got = answered(card.rx({0x02, 0x01}));
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0], 0x12);
    Bytes joined(got.begin() + 1, got.end());
    const uint8_t acks[] = {0xA3, 0xA2, 0xA3};
    const uint8_t pcbs[] = {0x13, 0x12, 0x03};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        got = answered(card.rx({acks[i]}));
        // Guards both got[0] and the begin() + 1 below, which need at least a PCB.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], pcbs[i]);
        joined.insert(joined.end(), got.begin() + 1, got.end());
    }
    EXPECT_EQ(joined, answer);
    // The last block had number 1, so A2 names the other number, which would have fetched more
    // inside a chain.
    EXPECT_EQ(card.rx({0xA2}).outcome, Iso4Outcome::Silent) << "no chain left to continue";
}

// ISO/IEC 14443-4 7.5.4: the card re-sends its last block on an R-block carrying its own
// number, answers R(NAK) with another number by R(ACK), and ignores an R(ACK) with another
// number when it is not chaining.
TEST(Iso4Blocks, RBlocksRecoverLostFramesByTheIsoRules) {
    Card card;
    card.activate();
    // The reader's command never arrived: the card is still at block 1.
    EXPECT_EQ(answered(card.rx({0xB2})), Bytes{0xA3});
    EXPECT_EQ(card.engine.block_number(), 1);
    EXPECT_TRUE(card.commands.empty());
    EXPECT_EQ(card.rx({0xA2}).outcome, Iso4Outcome::Silent);
    // The command again, answered; the answer is lost and asked for with R(NAK) 0.
    const Bytes answer = answered(card.rx({0x02, 0x55}));
    // Now the card is at 0 as well, so the same B2 that brought an R(ACK) before brings back the
    // whole last block.
    EXPECT_EQ(answered(card.rx({0xB2})), answer);
    EXPECT_EQ(answered(card.rx({0xA2})), answer) << "R(ACK) with the card's number too";
    EXPECT_EQ(card.commands.size(), 1u) << "re-sending does not run the command again";
    // Presence check of the reader (R(NAK) with its toggled number 1).
    EXPECT_EQ(answered(card.rx({0xB3})), Bytes{0xA2});
    // Answering a presence check must not toggle the number, or the reader's next I-block would be
    // out of step.
    EXPECT_EQ(card.engine.block_number(), 0);
}

TEST(Iso4Blocks, LostBlocksInsideChainsAreSentAgain) {
    Card card;
    card.answer_for = [](const Bytes &) { return filled(20); };
    card.activate(0);
    const Bytes first = answered(card.rx({0x02}));
    // The 20 bytes go out as 13 and 7. A2 carries the card's own number, so even inside a chain it
    // repeats the first block; only A3 moves on to the second.
    EXPECT_EQ(answered(card.rx({0xA2})), first) << "reader's R(ACK) 0: first block lost";
    const Bytes second = answered(card.rx({0xA3}));
    EXPECT_EQ(second[0], 0x03);
    EXPECT_EQ(answered(card.rx({0xB3})), second);

    // The card's R(ACK) to a chained command is lost: R(NAK) with that number re-sends it.
    Card chained;
    chained.activate();
    EXPECT_EQ(answered(chained.rx({0x12, 0x01})), Bytes{0xA2});
    EXPECT_EQ(answered(chained.rx({0xB2})), Bytes{0xA2});
    // The repeated R(ACK) must not store the first part twice: the command is 01 02, not 01 01 02.
    EXPECT_EQ(answered(chained.rx({0x03, 0x02})), (Bytes{0x03, 0x01, 0x02, 0x90}));
}

// A bad block is dropped without a reply, leaving recovery to the reader. The number and the
// stored commands must stay as they were, since the reader may repeat its block unchanged.
TEST(Iso4Blocks, InvalidOrDamagedBlocksGetNoAnswerAndChangeNothing) {
    struct Row {
        const char *what;
        RfFrame frame;
    } rows[] = {
        {"PCB bit 5 in an I-block", reader_frame({0x22, 0x01})},
        {"PCB bits 7..6 = 01", reader_frame({0x42})},
        {"I-block without bit 1", reader_frame({0x00, 0x01})},
        {"R-block with INF", reader_frame({0xA2, 0x00})},
        {"R-block with bit 2", reader_frame({0xA6})},
        {"S-block of a reserved kind", reader_frame({0xE2})},
        {"S(DESELECT) with INF", reader_frame({0xC2, 0x00})},
        {"S(WTX) answer nobody asked for", reader_frame({0xF2, 0x01})},
        {"NAD on a card without NAD", reader_frame({0x06, 0x00, 0x01})},
        {"CID bit without CID byte", reader_frame({0x0A})},
        {"wrong bit rate", reader_frame({0x02, 0x01}, 1)},
    };
    // Valid I-block bytes with one property spoilt in each frame: no CRC, wrong parity, or a last
    // byte of only 4 bits.
    RfFrame crc = reader_frame({0x02, 0x01});
    crc.crc = false;
    RfFrame parity = reader_frame({0x02, 0x01});
    parity.parity = false;
    RfFrame bits = reader_frame({0x02, 0x01});
    bits.last_bits = 4;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Card card;
        card.activate();
        EXPECT_EQ(card.engine.receive(row.frame).outcome, Iso4Outcome::Silent);
        EXPECT_EQ(card.engine.block_number(), 1);
        EXPECT_TRUE(card.commands.empty());
        // A good block 0 straight afterwards shows that the rejected one left no partial command
        // or changed number behind.
        EXPECT_EQ(answered(card.rx({0x02, 0x07})), (Bytes{0x02, 0x07, 0x90}));
    }
    for (const RfFrame &f : {crc, parity, bits}) {
        Card card;
        card.activate();
        EXPECT_EQ(card.engine.receive(f).outcome, Iso4Outcome::Silent);
        EXPECT_TRUE(card.commands.empty());
    }
}

TEST(Iso4Blocks, SilentApplicationLeavesNothingToResend) {
    Card card;
    card.silent = true;
    card.activate();
    EXPECT_EQ(card.rx({0x02, 0x01}).outcome, Iso4Outcome::Silent);
    // The card is at block 0 after the command, so R(NAK) 0 asks for its last block. There is
    // none, and it must neither invent an R(ACK) nor run the command again.
    EXPECT_EQ(card.rx({0xB2}).outcome, Iso4Outcome::Silent);
    EXPECT_EQ(card.commands.size(), 1u);
}

// Bit 0x08 of the PCB says that a CID byte follows, so 0A 03 is block 0 for CID 3. Only a card
// with CID 0 also takes blocks that name no CID. A card whose ATS rules out CID ignores the one
// given in RATS: it answers plain blocks and drops those with a CID byte. The two top bits of the
// byte are power level, so 0x43 still means CID 3 and is answered with 03.
TEST(Iso4Cid, CardAnswersOnlyBlocksForItsCid) {
    struct Row {
        const char *what;
        Bytes ats;
        uint8_t rats_cid;
        Bytes block;
        Bytes answer; // empty: silent
    } rows[] = {
        {"its CID", DESFIRE_ATS, 3, {0x0A, 0x03, 0x11}, {0x0A, 0x03, 0x11, 0x90}},
        {"power level bits ignored", DESFIRE_ATS, 3, {0x0A, 0x43, 0x11}, {0x0A, 0x03, 0x11, 0x90}},
        {"another CID", DESFIRE_ATS, 3, {0x0A, 0x04, 0x11}, {}},
        {"no CID while it has CID 3", DESFIRE_ATS, 3, {0x02, 0x11}, {}},
        {"no CID while it has CID 0", DESFIRE_ATS, 0, {0x02, 0x11}, {0x02, 0x11, 0x90}},
        {"CID 0 named", DESFIRE_ATS, 0, {0x0A, 0x00, 0x11}, {0x0A, 0x00, 0x11, 0x90}},
        {"card without CID, block with CID", {0x03, 0x40, 0x00}, 3, {0x0A, 0x03, 0x11}, {}},
        {"card without CID, plain block", {0x03, 0x40, 0x00}, 3, {0x02, 0x11}, {0x02, 0x11, 0x90}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Card card(row.ats);
        card.activate(8, row.rats_cid);
        const Iso4Result r = card.rx(row.block);
        // Empty can stand for silence because a real answer holds at least its PCB.
        if (row.answer.empty())
            EXPECT_EQ(r.outcome, Iso4Outcome::Silent);
        else
            EXPECT_EQ(answered(r), row.answer);
    }
}

TEST(Iso4Cid, PpsAndDeselectCarryTheCid) {
    Card card;
    card.activate(8, 5);
    // PPS has no CID byte; the CID sits in the low nibble of PPSS, giving D5. PPS1 of 00 keeps 106
    // kbit/s, so the frames that follow can stay at speed 0.
    EXPECT_EQ(answered(card.rx({0xD5, 0x11, 0x00})), Bytes{0xD5});
    const Iso4Result r = card.rx({0xCA, 0x05});
    EXPECT_EQ(r.outcome, Iso4Outcome::Deselect);
    EXPECT_EQ(r.answer.frame.bytes, (Bytes{0xCA, 0x05}));
    EXPECT_EQ(card.engine.state(), Iso4State::Deselected);
    // A correct block for the right CID is still ignored, since a deselected card needs reset()
    // and a new RATS first.
    EXPECT_EQ(card.rx({0x0A, 0x05, 0x01}).outcome, Iso4Outcome::Silent);
}

TEST(Iso4Deselect, AnswersAndEndsTheProtocolEvenMidChain) {
    Card card;
    card.answer_for = [](const Bytes &) { return filled(60); };
    card.activate(0);
    ASSERT_EQ(answered(card.rx({0x02}))[0], 0x12);
    const Iso4Result r = card.rx({0xC2});
    EXPECT_EQ(r.outcome, Iso4Outcome::Deselect);
    EXPECT_EQ(r.answer.frame.bytes, Bytes{0xC2});
    // With 60 bytes to send and FSD 16, A3 would have fetched the second block had the deselect
    // not dropped the chain.
    EXPECT_EQ(card.rx({0xA3}).outcome, Iso4Outcome::Silent);
    // A new activation starts over at block 1 and 106 kbit/s.
    card.engine.reset();
    card.activate();
    // The card was at block 0 when it was deselected, so 1 here shows that the number really was
    // set back.
    EXPECT_EQ(card.engine.block_number(), 1);
}

// Bit 0x04 of the PCB announces a NAD byte. The card returns it with its nibbles exchanged, 12
// becoming 21, as source and destination change places. 0x16 is block 0 with both the chaining and
// NAD bits.
TEST(Iso4Nad, AnswerCarriesTheSwappedNadInItsFirstBlockOnly) {
    Card card({0x03, 0x40, 0x01}); // FSCI 0, NAD supported, no CID
    card.answer_for = [](const Bytes &) { return filled(20); };
    card.activate(0);
    const Bytes first = answered(card.rx({0x06, 0x12, 0xAB}));
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], 0x16);
    EXPECT_EQ(first[1], 0x21);
    EXPECT_EQ(first.size(), 14u) << "PCB, NAD and 12 INF bytes fill FSD 16";
    // Without NAD the second block has room for 13 INF bytes, so the size calculation has to be
    // made for each block.
    const Bytes second = answered(card.rx({0xA3}));
    EXPECT_EQ(second[0], 0x03);
    EXPECT_EQ(second.size(), 9u) << "the other 8 bytes, no NAD";
    // The NAD is stripped before the application is called and is no part of the command.
    EXPECT_EQ(card.commands, std::vector<Bytes>{Bytes{0xAB}});

    Card echo({0x03, 0x40, 0x01});
    echo.engine.behaviour.swap_nad = false;
    echo.activate();
    EXPECT_EQ(answered(echo.rx({0x06, 0x12, 0xAB})), (Bytes{0x06, 0x12, 0xAB, 0x90}));
}

// S(WTX) is F2, or FA with the CID byte, followed by WTXM. The reader must send back the same WTXM
// before the card goes on. With two requests per answer the order is WTX, WTX, answer. The values
// 1 and 59 are the ends of the range the standard allows.
TEST(Iso4Wtx, CardAsksForMoreTimeThenAnswersLate) {
    for (uint8_t wtxm : {uint8_t{1}, uint8_t{59}}) {
        SCOPED_TRACE("WTXM " + std::to_string(wtxm));
        Card card;
        card.engine.behaviour.wtx_per_answer = 2;
        card.engine.behaviour.wtxm = wtxm;
        card.engine.behaviour.answer_delay_us = 20000;
        card.activate(8, 2);
        const Bytes wtx = {0xFA, 0x02, wtxm};
        const Iso4Result first = card.rx({0x0A, 0x02, 0x60});
        EXPECT_EQ(answered(first), wtx);
        // The configured delay belongs to the final answer alone; the WTX that buys the time goes
        // out at once.
        EXPECT_EQ(first.answer.delay_us, 0u);
        // A repeated WTX does not use up one of the two, as the second request is still due below.
        EXPECT_EQ(answered(card.rx({0xBA, 0x02})), wtx) << "R(NAK) with its number: WTX again";
        // Flipping the lowest bit gives 0 for 1 and 58 for 59. The wrong reply is ignored and the
        // request stays open, so the correct one still works on the next line.
        EXPECT_EQ(card.rx({0xFA, 0x02, static_cast<uint8_t>(wtxm ^ 0x01)}).outcome,
                  Iso4Outcome::Silent)
            << "an answer with another WTXM";
        EXPECT_EQ(answered(card.rx(wtx)), wtx) << "second WTX";
        const Iso4Result answer = card.rx(wtx);
        EXPECT_EQ(answered(answer), (Bytes{0x0A, 0x02, 0x60, 0x90}));
        EXPECT_EQ(answer.answer.delay_us, 20000u);
        EXPECT_EQ(card.rx(wtx).outcome, Iso4Outcome::Silent) << "no WTX pending any more";
    }
}

// Each correct WTX reply brings the same request again and the answer never comes. This lets a
// reader's own limit on waiting-time extensions be exercised; 200 rounds stand in for endless.
TEST(Iso4Faults, WtxThatNeverEnds) {
    Card card;
    card.engine.behaviour.wtx_never_ends = true;
    card.engine.behaviour.wtxm = 10;
    card.activate();
    EXPECT_EQ(answered(card.rx({0x02, 0x60})), (Bytes{0xF2, 0x0A}));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(answered(card.rx({0xF2, 0x0A})), (Bytes{0xF2, 0x0A})) << "round " << i;
    // A deselect still ends it.
    EXPECT_EQ(card.rx({0xC2}).outcome, Iso4Outcome::Deselect);
}

TEST(Iso4Faults, EmptyChainedBlocksThatNeverEnd) {
    Card card;
    card.engine.behaviour.empty_chain_never_ends = true;
    card.activate();
    // A PCB with the chaining bit and no INF: the reader is promised more data but gets none.
    EXPECT_EQ(answered(card.rx({0x02, 0x60})), Bytes{0x12});
    for (int i = 0; i < 200; ++i) {
        // The acknowledgement must name the number the card is not at, or it would only repeat its
        // last block. Round 0 sends A3 and expects 13, round 1 sends A2 and expects 12, and so on
        // in turn.
        const uint8_t reader_block = static_cast<uint8_t>((i + 1) & 1);
        const uint8_t expected = static_cast<uint8_t>(0x12 | reader_block);
        ASSERT_EQ(answered(card.rx({static_cast<uint8_t>(0xA2 | reader_block)})), Bytes{expected})
            << "round " << i;
    }
}

} // namespace
