// The layer-4 card models in the field of the RC523 model, reached through its registers:
// DESFire EV1 identity and GetVersion, MIFARE Plus SL3 activation, the generic scripted card,
// PPS rate changes on the air, DESELECT to HALT, chaining and WTX in chip time.
#include "sim/cards/card_families.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/iso14443_4_card.h"
#include "tests/sim/card_test_frames.h"
#include "tests/sim/chip_reader.h"
#include "tests/support/sim_fixture.h"

#include <array>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes DESFIRE_UID = {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80};

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fresh simulated board with the field on (RAII: one per test, or one per table row).
class Field {
  public:
    Field() {
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        chip = board_model<Rc523Model>(sim_local_board());
        if (!chip) {
            ADD_FAILURE() << "no reader chip on the board";
            return;
        }
        reader = std::make_unique<ChipReader>(*chip);
        reader->field_on();
    }

    template <typename Card> Card &place(std::shared_ptr<Card> card) {
        chip->add_card(card);
        return *card;
    }
    // Type A activation, then RATS with FSDI and CID 0, CRC on from then on; the ATS, or
    // nothing when a step got no answer.
    Bytes activate_layer4(uint8_t fsdi = 8, uint8_t cid = 0) {
        Bytes uid;
        if (reader->activate(uid) == 0xFF)
            return {};
        reader->set_framing(true);
        ChipRx ats = reader->transceive({0xE0, static_cast<uint8_t>(fsdi << 4 | cid)});
        if (ats.timeout || ats.errors)
            return {};
        return ats.bytes;
    }
    // One exchange (CRC both ways as set); the answer's bytes, or nothing after a time-out.
    Bytes exchange(const Bytes &block) {
        ChipRx rx = reader->transceive(block);
        EXPECT_EQ(rx.errors, 0) << "ErrorReg";
        return rx.timeout ? Bytes{} : rx.bytes;
    }

    Rc523Model *chip = nullptr;
    std::unique_ptr<ChipReader> reader;

  private:
    TempDir dir_;
};

TEST(DesfireEv1Card, AnswersWithItsIdentityAndTheThreeVersionFrames) {
    Field f;
    ASSERT_NE(f.chip, nullptr);
    f.place(std::make_shared<DesfireEv1Card>(DESFIRE_UID));
    Bytes uid, atqa;
    EXPECT_EQ(f.reader->activate(uid, false, &atqa), 0x20);
    EXPECT_EQ(atqa, (Bytes{0x44, 0x03}));
    EXPECT_EQ(uid, DESFIRE_UID);
    f.reader->set_framing(true);
    EXPECT_EQ(f.exchange({0xE0, 0x80}), (Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));

    const DesfireVersion &v = DESFIRE_EV1_4K_VERSION;
    EXPECT_EQ(f.exchange({0x02, 0x60}),
              cat({0x02, 0xAF}, Bytes(v.hardware.begin(), v.hardware.end())));
    EXPECT_EQ(f.exchange({0x03, 0xAF}),
              cat({0x03, 0xAF}, Bytes(v.software.begin(), v.software.end())));
    EXPECT_EQ(f.exchange({0x02, 0xAF}),
              cat(cat(cat({0x02, 0x00}, DESFIRE_UID), Bytes(v.batch.begin(), v.batch.end())),
                  {v.week, v.year}));
}

TEST(DesfireEv1Card, RefusesWhatItDoesNotKnow) {
    struct Row {
        const char *what;
        std::vector<Bytes> commands; // INF of each I-block
        Bytes last_answer;           // INF of the answer to the last one
    } rows[] = {
        {"unknown command", {{0x10}}, {0x1C}},
        {"continuation without GetVersion", {{0xAF}}, {0x1C}},
        {"GetVersion with a parameter", {{0x60, 0x00}}, {0x7E}},
        {"another command ends GetVersion", {{0x60}, {0x6A}, {0xAF}}, {0x1C}},
        {"empty command", {{}}, {0x7E}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Field f;
        ASSERT_NE(f.chip, nullptr);
        f.place(std::make_shared<DesfireEv1Card>(DESFIRE_UID));
        ASSERT_FALSE(f.activate_layer4().empty());
        uint8_t block = 0;
        Bytes answer;
        for (const Bytes &inf : row.commands) {
            answer = f.exchange(cat({static_cast<uint8_t>(0x02 | block)}, inf));
            ASSERT_FALSE(answer.empty());
            block ^= 1;
        }
        EXPECT_EQ(Bytes(answer.begin() + 1, answer.end()), row.last_answer);
    }
}

// A generic layer-4 card of the DESFire's type A identity with an ATS of its own.
std::shared_ptr<GenericIso4Card> generic_card(const Bytes &ats) {
    CardFamily family = *card_family("desfire-ev1");
    family.ats = ats;
    return std::make_shared<GenericIso4Card>(family, DESFIRE_UID);
}

// Driven directly (the frames carry their bit rate): after PPS the card hears only the new
// reader-to-card rate and answers at the new card-to-reader rate, until it leaves ACTIVE.
TEST(Layer4Card, PpsChangesTheRatesTheCardHearsAndAnswersAt) {
    DesfireEv1Card card(DESFIRE_UID);
    card.power(true);
    ASSERT_EQ(card.receive(card_test::short_frame(ISO14443A_REQA)).kind, RfAnswerKind::Frame);
    for (unsigned level = 0; level < 2; ++level)
        ASSERT_EQ(card.receive(card_test::select(level, card.cascade_level_bytes(level))).kind,
                  RfAnswerKind::Frame);
    ASSERT_EQ(card.receive(card_test::crc_frame({0xE0, 0x80})).frame.bytes.size(), 6u);
    const RfAnswer pps = card.receive(card_test::crc_frame({0xD0, 0x11, 0x0B})); // DSI 2, DRI 3
    EXPECT_EQ(pps.frame.bytes, Bytes{0xD0});
    EXPECT_EQ(pps.frame.speed, 0);

    RfFrame block = card_test::crc_frame({0x02, 0x60});
    EXPECT_EQ(card.receive(block).kind, RfAnswerKind::Silent) << "still at 106 kbit/s";
    block.speed = 3;
    const RfAnswer version = card.receive(block);
    ASSERT_EQ(version.kind, RfAnswerKind::Frame);
    EXPECT_EQ(version.frame.bytes[1], 0xAF);
    EXPECT_EQ(version.frame.speed, 2);

    RfFrame deselect = card_test::crc_frame({0xC2});
    deselect.speed = 3;
    const RfAnswer deselected = card.receive(deselect);
    EXPECT_EQ(deselected.frame.bytes, Bytes{0xC2});
    EXPECT_EQ(deselected.frame.speed, 2);
    EXPECT_EQ(card.state(), Iso14443aState::Halt);
    const RfAnswer atqa = card.receive(card_test::short_frame(ISO14443A_WUPA));
    EXPECT_EQ(atqa.frame.bytes, (Bytes{0x44, 0x03})) << "woken at 106 kbit/s again";
    EXPECT_EQ(atqa.frame.speed, 0);
}

TEST(Layer4Card, ChainsBothWaysAtSmallFrameSizes) {
    Field f;
    ASSERT_NE(f.chip, nullptr);
    auto &card = f.place(generic_card({0x02, 0x00})); // FSC 16
    Bytes answer(40);
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(0xC0 + i);
    card.script.push_back(answer);
    ASSERT_EQ(f.activate_layer4(0), (Bytes{0x02, 0x00})); // FSD 16
    Bytes command(30);
    for (size_t i = 0; i < command.size(); ++i)
        command[i] = static_cast<uint8_t>(i);
    // 13 + 13 + 4 bytes in three I-blocks; the card acknowledges the first two.
    EXPECT_EQ(f.exchange(cat({0x12}, Bytes(command.begin(), command.begin() + 13))), Bytes{0xA2});
    EXPECT_EQ(f.exchange(cat({0x13}, Bytes(command.begin() + 13, command.begin() + 26))),
              Bytes{0xA3});
    Bytes block = f.exchange(cat({0x02}, Bytes(command.begin() + 26, command.end())));
    Bytes got;
    uint8_t reader_block = 0;
    for (int i = 0; i < 10 && !block.empty(); ++i) {
        got.insert(got.end(), block.begin() + 1, block.end());
        EXPECT_LE(block.size() + 2, 16u) << "the card keeps to the reader's FSD";
        EXPECT_EQ(block[0] & 0x01, reader_block) << "block " << i;
        reader_block ^= 1;
        if (!(block[0] & 0x10))
            break;
        block = f.exchange({static_cast<uint8_t>(0xA2 | reader_block)});
    }
    EXPECT_EQ(got, answer);
    EXPECT_EQ(card.commands, std::vector<Bytes>{command});
}

TEST(Layer4Card, DeselectSendsTheCardToHaltUntilWupa) {
    Field f;
    ASSERT_NE(f.chip, nullptr);
    f.place(std::make_shared<DesfireEv1Card>(DESFIRE_UID));
    ASSERT_FALSE(f.activate_layer4().empty());
    ASSERT_EQ(f.exchange({0x02, 0x60})[1], 0xAF);
    EXPECT_EQ(f.exchange({0xC2}), Bytes{0xC2});
    Bytes uid;
    EXPECT_EQ(f.reader->activate(uid), 0xFF) << "REQA does not wake a halted card";
    EXPECT_EQ(f.reader->activate(uid, true), 0x20);
    f.reader->set_framing(true);
    EXPECT_EQ(f.exchange({0xE0, 0x80}).size(), 6u);
    // A new activation: block numbers start over and the GetVersion under way is gone.
    EXPECT_EQ(f.exchange({0x02, 0xAF}), (Bytes{0x02, 0x1C}));
}

// Once the card took a RATS it speaks ISO/IEC 14443-4, where only S(DESELECT) ends the state:
// HLTA, a Crypto1 frame, MFAuthent or a wake-up are no valid blocks and are ignored, and the
// protocol goes on where it was. Before RATS the card is a plain type A card that HLTA halts.
TEST(Layer4Card, OnlyDeselectLeavesTheLayer4State) {
    RfFrame crypto_block = card_test::crc_frame({0x02, 0x60});
    crypto_block.crypto = true;
    struct Row {
        const char *what;
        bool rats;
        std::function<RfAnswer(DesfireEv1Card &)> send;
        Iso14443aState after;
        bool answered; // the frame got an answer
    } rows[] = {
        {"HLTA before RATS halts", false,
         [](DesfireEv1Card &c) { return c.receive(card_test::hlta()); }, Iso14443aState::Halt,
         false},
        {"HLTA after RATS is ignored", true,
         [](DesfireEv1Card &c) { return c.receive(card_test::hlta()); }, Iso14443aState::Active,
         false},
        {"a Crypto1 frame after RATS is ignored", true,
         [&](DesfireEv1Card &c) { return c.receive(crypto_block); }, Iso14443aState::Active, false},
        {"WUPA after RATS is ignored", true,
         [](DesfireEv1Card &c) { return c.receive(card_test::short_frame(ISO14443A_WUPA)); },
         Iso14443aState::Active, false},
        {"MFAuthent after RATS is ignored", true,
         [](DesfireEv1Card &c) {
             const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
             const std::array<uint8_t, 5> uid4 = c.cascade_level_bytes(1);
             const RfAuthAnswer a = c.authenticate(0x60, 4, key, uid4.data());
             return a == RfAuthAnswer::Silent ? rf_answer_silent() : rf_answer_frame({0x00});
         },
         Iso14443aState::Active, false},
        {"S(DESELECT) after RATS halts", true,
         [](DesfireEv1Card &c) { return c.receive(card_test::crc_frame({0xC2})); },
         Iso14443aState::Halt, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        DesfireEv1Card card(DESFIRE_UID);
        card.power(true);
        ASSERT_EQ(card_test::activate(card).size(), 2u);
        if (row.rats) {
            ASSERT_EQ(card.receive(card_test::crc_frame({0xE0, 0x80})).frame.bytes.size(), 6u);
        }
        EXPECT_EQ(row.send(card).kind != RfAnswerKind::Silent, row.answered);
        EXPECT_EQ(card.state(), row.after);
        if (row.after != Iso14443aState::Active)
            continue;
        // The protocol goes on: the card's block number is still 1 and it answers GetVersion.
        const RfAnswer version = card.receive(card_test::crc_frame({0x02, 0x60}));
        ASSERT_EQ(version.kind, RfAnswerKind::Frame);
        EXPECT_EQ(version.frame.bytes[0], 0x02);
        EXPECT_EQ(version.frame.bytes[1], 0xAF);
    }
}

TEST(Layer4Card, FrameOtherThanRatsAfterSelectSendsTheCardToIdle) {
    Field f;
    ASSERT_NE(f.chip, nullptr);
    f.place(std::make_shared<DesfireEv1Card>(DESFIRE_UID));
    Bytes uid;
    ASSERT_EQ(f.reader->activate(uid), 0x20);
    f.reader->set_framing(true);
    EXPECT_TRUE(f.exchange({0x02, 0x60}).empty());
    EXPECT_TRUE(f.exchange({0xE0, 0x80}).empty()) << "back in IDLE: no RATS";
    EXPECT_EQ(f.reader->activate(uid), 0x20) << "REQA wakes it again";
    f.reader->set_framing(true);
    EXPECT_EQ(f.exchange({0xE0, 0x80}).size(), 6u);
}

TEST(Layer4Card, FieldOffEndsTheProtocol) {
    Field f;
    ASSERT_NE(f.chip, nullptr);
    f.place(std::make_shared<DesfireEv1Card>(DESFIRE_UID));
    ASSERT_FALSE(f.activate_layer4().empty());
    ASSERT_EQ(f.exchange({0x02, 0x60})[1], 0xAF);
    f.reader->field_off();
    f.reader->field_on();
    ASSERT_FALSE(f.activate_layer4().empty());
    EXPECT_EQ(f.exchange({0x02, 0xAF}), (Bytes{0x02, 0x1C}));
}

// A card that needs 12 ms for its answer asks for WTXM 3 (FWI 4: 3 x 4.8 ms). A reader that
// keeps to the plain FWT misses the answer and gets it with R(NAK); one that grants the
// extension receives it 12 ms or more after the WTX answer.
TEST(Layer4Card, WtxBuysTheCardTimeOnTheChipClock) {
    struct Row {
        const char *what;
        uint32_t timeout_us;
        bool in_time;
    } rows[] = {
        {"plain FWT", 5000, false},
        {"FWT x WTXM", 3 * 4833 + 100, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Field f;
        ASSERT_NE(f.chip, nullptr);
        auto &card = f.place(generic_card({0x03, 0x20, 0x40})); // FWI 4, SFGI 0
        card.responder = [](const Bytes &) { return Bytes{0x90, 0x00}; };
        card.layer4().wtx_per_answer = 1;
        card.layer4().wtxm = 3;
        card.layer4().answer_delay_us = 12000;
        ASSERT_FALSE(f.activate_layer4().empty());
        ASSERT_EQ(f.exchange({0x02, 0x01}), (Bytes{0xF2, 0x03}));
        f.reader->set_timeout_us(row.timeout_us);
        const double before_us = f.chip->now_us();
        const Bytes answer = f.exchange({0xF2, 0x03});
        if (row.in_time) {
            EXPECT_EQ(answer, (Bytes{0x02, 0x90, 0x00}));
            EXPECT_GE(f.chip->now_us() - before_us, 12000.0);
        } else {
            EXPECT_TRUE(answer.empty());
            f.reader->set_timeout_us(row.timeout_us + 15000);
            EXPECT_EQ(f.exchange({0xB2}), (Bytes{0x02, 0x90, 0x00}));
        }
        EXPECT_EQ(card.commands.size(), 1u);
    }
}

TEST(MifarePlusSl3Card, AnswersRatsAndRefusesItsCommands) {
    Field f;
    ASSERT_NE(f.chip, nullptr);
    const CardFamily &family = *card_family("plus-sl3-7b");
    f.place(std::make_shared<MifarePlusSl3Card>(DESFIRE_UID));
    Bytes uid, atqa;
    EXPECT_EQ(f.reader->activate(uid, false, &atqa), 0x20);
    EXPECT_EQ(atqa, (Bytes{family.atqa[0], family.atqa[1]}));
    EXPECT_EQ(uid, DESFIRE_UID);
    f.reader->set_framing(true);
    EXPECT_EQ(f.exchange({0xE0, 0x80}), family.ats);
    EXPECT_EQ(f.exchange({0x02, 0x33, 0x00, 0x00, 0x01}), (Bytes{0x02, 0x0B}));
}

} // namespace
