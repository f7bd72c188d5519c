// Card models in the field of the RC523/PN512 model, driven at the chip's registers the way a
// reader does: REQA, the bit-oriented anticollision loop with TxLastBits/RxAlign and CollReg,
// SELECT with CRC_A, HLTA; several cards colliding; MFAuthent and a READ under Crypto1.
#include "sim/cards/card_families.h"
#include "sim/cards/mifare_classic_card.h"
#include "sim/cards/ultralight_card.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace rc523;

namespace {

// A fresh simulated board in a temporary root, and a reader chip on it with the field on.
class FieldBench {
  public:
    // The chip is created in the body, not in an initialiser, because the board it is built on
    // exists only after the reset, and the reset needs the directories made first.
    FieldBench() {
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        chip = std::make_unique<Rc523Model>(sim_local_board());
        chip->write_register(TxControlReg, 0x83);
    }

    // The other fields are filled in only when got is true; after a silent exchange they keep
    // their zeros. A last_bits of 0 means that the last FIFO byte is complete.
    struct Rx {
        bool got = false;
        std::vector<uint8_t> fifo;
        uint8_t error = 0;
        uint8_t coll = 0;
        uint8_t last_bits = 0;
    };

    // One Transceive; no answer after 60 polls (6 ms of chip time, far beyond any answer here).
    Rx transceive(const std::vector<uint8_t> &bytes, uint8_t tx_last_bits, uint8_t rx_align,
                  bool crc) {
        // Any running command is stopped before the FIFO is flushed and the interrupt flags are
        // cleared. A receive flag left from the previous exchange would end the poll below at once
        // and pass old data off as the answer.
        wr(CommandReg, CMD_IDLE);
        wr(FIFOLevelReg, 0x80);
        wr(ComIrqReg, 0x7F);
        wr(TxModeReg, crc ? 0x80 : 0x00);
        wr(RxModeReg, crc ? 0x80 : 0x00);
        wr(CollReg, 0x00); // bits after a collision cleared
        for (uint8_t b : bytes)
            wr(FIFODataReg, b);
        // RxAlign goes into bits 4 to 6 and TxLastBits into bits 0 to 2, so 3 known bits give
        // 0x33. StartSend, bit 7, is set only after the Transceive command has been started,
        // because it has no effect before that.
        const uint8_t framing = static_cast<uint8_t>(rx_align << 4 | tx_last_bits);
        wr(BitFramingReg, framing);
        wr(CommandReg, CMD_TRANSCEIVE);
        wr(BitFramingReg, static_cast<uint8_t>(0x80 | framing));
        Rx r;
        for (int i = 0; i < 60 && !r.got; ++i)
            r.got = (rd(ComIrqReg) & IRQ_RX) != 0;
        if (r.got) {
            r.error = rd(ErrorReg);
            r.coll = rd(CollReg);
            r.last_bits = rd(ControlReg) & 0x07;
            // The level is read once, before the loop, because each read of FIFODataReg removes a
            // byte and lowers it.
            r.fifo.resize(rd(FIFOLevelReg) & 0x7F);
            for (auto &b : r.fifo)
                b = rd(FIFODataReg);
        }
        wr(CommandReg, CMD_IDLE);
        return r;
    }

    // Anticollision and SELECT of one cascade level, taking branch 1 at every collision. The
    // level's 5 bytes, or empty on a failure; counts collisions.
    std::vector<uint8_t> resolve_level(unsigned level, uint8_t &sak) {
        const uint8_t sel = ISO14443A_SEL[level];
        // Four UID bytes and their check byte, 40 bits sent lowest bit first. Bits are only ever
        // ORed in below, so the array has to start at zero.
        std::array<uint8_t, 5> cl{};
        unsigned known = 0;
        for (int round = 0; round < 32 && known < 40; ++round) {
            // The known bits are sent back as the start of the UID. With 20 known, align is 4 and
            // the second byte is 0x44: four whole bytes, counting the two of the header, and 4
            // more bits. Three bytes of cl follow, the last one partial.
            const uint8_t align = known % 8;
            std::vector<uint8_t> frame = {sel, static_cast<uint8_t>((2 + known / 8) << 4 | align)};
            for (unsigned i = 0; i < (known + 7) / 8; ++i)
                frame.push_back(cl[i]);
            // The same value serves as TxLastBits and RxAlign, so the answer's first bit lands in
            // the FIFO just above the bits already known.
            Rx r = transceive(frame, align, align, false);
            if (!r.got || r.fifo.empty())
                return {};
            const size_t fifo_bits = (r.fifo.size() - 1) * 8 + (r.last_bits ? r.last_bits : 8u);
            size_t usable = fifo_bits; // FIFO bit index limit
            bool collided = (r.error & ERR_COLL) != 0;
            if (collided) {
                // The collision position counts from 1 and wraps to 0 for 32. For 0x33 against
                // 0x3B in the third byte, the first differing bit is index 19, so the position
                // reads 20 and bits 0 to 18 are usable.
                const unsigned pos = (r.coll & 0x1F) ? (r.coll & 0x1F) : 32u;
                usable = pos - 1; // the collided bit's FIFO index
                ++collisions;
            }
            for (size_t j = align; j < usable; ++j) {
                const unsigned bit = known - align + static_cast<unsigned>(j);
                if ((r.fifo[j / 8] >> (j % 8)) & 1u)
                    cl[bit / 8] = static_cast<uint8_t>(cl[bit / 8] | (1u << (bit % 8)));
            }
            if (collided) {
                // The collided bit is set to 1 and counted as known, so cards with a 0 there drop
                // out of the next round. An answer without a collision completes the level
                // instead.
                const unsigned bit = known - align + static_cast<unsigned>(usable);
                cl[bit / 8] = static_cast<uint8_t>(cl[bit / 8] | (1u << (bit % 8)));
                known = bit + 1;
            } else {
                known = 40;
            }
        }
        // The check byte is the XOR of the four before it. A mismatch means the bits were put
        // together wrongly, and selecting with them would reach no card.
        if (known < 40 || (cl[0] ^ cl[1] ^ cl[2] ^ cl[3]) != cl[4])
            return {};
        Rx r = transceive({sel, 0x70, cl[0], cl[1], cl[2], cl[3], cl[4]}, 0, 0, true);
        if (!r.got || r.fifo.size() != 1 || r.error)
            return {};
        sak = r.fifo[0];
        return {cl.begin(), cl.end()};
    }

    // Activates one card after an answered REQA: its UID, or empty.
    std::vector<uint8_t> activate_one() {
        std::vector<uint8_t> uid;
        for (unsigned level = 0; level < 3; ++level) {
            uint8_t sak = 0;
            const std::vector<uint8_t> cl = resolve_level(level, sak);
            if (cl.empty())
                return {};
            // A set cascade bit means that the UID goes on at the next level. The first byte is
            // then the cascade tag, and only the three after it belong to the UID; the last level
            // gives four. Levels add up to 4, 7 or 10 bytes, and a third level that still asks for
            // more gives an empty result.
            if (sak & ISO14443A_SAK_CASCADE) {
                if (cl[0] != ISO14443A_CASCADE_TAG)
                    return {};
                uid.insert(uid.end(), cl.begin() + 1, cl.begin() + 4);
                continue;
            }
            uid.insert(uid.end(), cl.begin(), cl.begin() + 4);
            return uid;
        }
        return {};
    }

    std::unique_ptr<Rc523Model> chip;
    // Adds up over the life of the bench, through repeated activations.
    int collisions = 0;

    void wr(uint8_t a, uint8_t v) { chip->write_register(a, v); }
    uint8_t rd(uint8_t a) { return chip->read_register(a); }

  private:
    TempDir dir_;
};

// A 10-byte UID makes the loop run through the third level: the SAK is 0x04, with the cascade bit,
// at the first two levels and 0x20 at the last.
const CardFamily TRIPLE = {"test-triple",       {0x84, 0x00}, 10, {0x04, 0x04, 0x20}, {}, 0,
                           CardModelKind::Plain};

TEST(CardFieldTest, AnticollisionLoopFindsEveryCardOfTheField) {
    struct CardSpec {
        const CardFamily *family;
        std::vector<uint8_t> uid;
    };
    const CardFamily *c1k = card_family("classic-1k");
    const CardFamily *ul = card_family("ultralight");
    struct Row {
        const char *what;
        std::vector<CardSpec> cards;
        int min_collisions;
        bool atqa_collides;
    } rows[] = {
        {"one card", {{c1k, {0x11, 0x22, 0x33, 0x44}}}, 0, false},
        {"two cards, collision inside a byte",
         {{c1k, {0x11, 0x22, 0x33, 0x44}}, {c1k, {0x11, 0x22, 0x3B, 0x44}}},
         1,
         false},
        {"two cards, collision on the last bit of a byte",
         {{c1k, {0x11, 0x22, 0x33, 0x44}}, {c1k, {0x11, 0x22, 0xB3, 0x44}}},
         1,
         false},
        {"two cards, collision on the first bit of a byte",
         {{c1k, {0x11, 0x22, 0x33, 0x44}}, {c1k, {0x11, 0x22, 0x33, 0x45}}},
         1,
         false},
        {"three cards",
         {{c1k, {0x01, 0x02, 0x03, 0x04}},
          {c1k, {0x01, 0x02, 0x03, 0x84}},
          {c1k, {0x81, 0x02, 0x03, 0x04}}},
         2,
         false},
        {"7-byte UIDs behind a shared level 1",
         {{ul, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
          {ul, {0x04, 0x11, 0x22, 0x99, 0x44, 0x55, 0x66}}},
         1,
         false},
        {"10-byte UIDs behind shared levels 1 and 2",
         {{&TRIPLE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {&TRIPLE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}}},
         1,
         false},
        {"4-byte and 7-byte card: the ATQA collides",
         {{c1k, {0xDE, 0xAD, 0xBE, 0xEF}}, {ul, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}},
         1,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        FieldBench bench;
        std::vector<std::shared_ptr<Iso14443aCard>> cards;
        for (const CardSpec &c : row.cards) {
            cards.push_back(std::make_shared<Iso14443aCard>(*c.family, c.uid));
            bench.chip->add_card(cards.back());
        }
        std::vector<std::vector<uint8_t>> found;
        bool atqa_collided = false;
        // A REQA that finds no card: a card left READY by an earlier round falls back to IDLE
        // on it, so only two silent REQAs in a row mean the field is done.
        int silent = 0;
        // The attempt limit keeps a card that never halts from looping for ever. REQA is a short
        // frame of 7 bits without CRC.
        for (int attempt = 0; attempt < 12 && silent < 2; ++attempt) {
            FieldBench::Rx atqa = bench.transceive({ISO14443A_REQA}, 7, 0, false);
            if (!atqa.got) {
                ++silent;
                continue;
            }
            silent = 0;
            atqa_collided |= (atqa.error & ERR_COLL) != 0;
            std::vector<uint8_t> uid = bench.activate_one();
            ASSERT_FALSE(uid.empty()) << "attempt " << attempt;
            found.push_back(uid);
            // A halted card ignores REQA, so the next attempt reaches the cards still left. HLTA
            // itself is never answered.
            EXPECT_FALSE(bench.transceive({ISO14443A_HLTA, 0x00}, 0, 0, true).got);
        }
        std::vector<std::vector<uint8_t>> expected;
        for (const CardSpec &c : row.cards)
            expected.push_back(c.uid);
        // Cards turn up in the order of the collision branches, not in the order they were added:
        // of the three-card row, the UID starting with 0x81 is found first.
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        EXPECT_GE(bench.collisions, row.min_collisions);
        EXPECT_EQ(atqa_collided, row.atqa_collides);
        for (const auto &card : cards)
            EXPECT_EQ(card->state(), Iso14443aState::Halt);
    }
}

TEST(CardFieldTest, MfAuthentOpensTheSectorOnlyForTheSelectedCardsUid) {
    const std::vector<uint8_t> uid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    struct Row {
        const char *what;
        std::vector<uint8_t> auth_uid;
        bool opens;
    } rows[] = {{"the UID's last 4 bytes", {0x33, 0x44, 0x55, 0x66}, true},
                {"the UID's first 4 bytes", {0x04, 0x11, 0x22, 0x33}, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        FieldBench bench;
        auto card = std::make_shared<MifareClassicCard>(*card_family("classic-1k-7b"), uid7);
        card->set_block(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        bench.chip->add_card(card);
        ASSERT_TRUE(bench.transceive({ISO14443A_REQA}, 7, 0, false).got);
        ASSERT_EQ(bench.activate_one(), uid7);
        // MFAuthent takes 12 bytes from the FIFO: command, block, six key bytes and four UID
        // bytes. The FIFO and the flags are cleared first so that nothing from the SELECT is taken
        // for key data or for the end of the command.
        bench.wr(CommandReg, CMD_IDLE);
        bench.wr(FIFOLevelReg, 0x80);
        bench.wr(ComIrqReg, 0x7F);
        for (uint8_t b : std::vector<uint8_t>{0x60, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
            bench.wr(FIFODataReg, b);
        for (uint8_t b : row.auth_uid)
            bench.wr(FIFODataReg, b);
        bench.wr(CommandReg, CMD_MF_AUTHENT);
        bool idle = false;
        // The command ends by itself only on success. After a failure the flag stays clear for the
        // whole poll, which is what the second row expects.
        for (int i = 0; i < 60 && !idle; ++i)
            idle = (bench.rd(ComIrqReg) & IRQ_IDLE) != 0;
        EXPECT_EQ(idle, row.opens);
        EXPECT_EQ((bench.rd(Status2Reg) & ST2_CRYPTO1_ON) != 0, row.opens);
        EXPECT_EQ(card->authenticated(), row.opens);
        // transceive leaves Status2Reg alone, so encryption stays on for this READ. Without an
        // authentication the card gives no answer.
        FieldBench::Rx read = bench.transceive({0x30, 0x05}, 0, 0, true);
        EXPECT_EQ(read.got, row.opens);
        if (row.opens) {
            EXPECT_EQ(read.fifo, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                       14, 15, 16}));
            EXPECT_EQ(read.error, 0);
        }
    }
}

TEST(CardFieldTest, CardFaultsReachTheReaderAsTheChipSeesThem) {
    // The SELECT is the third frame after power-on, behind REQA and ANTICOLLISION, hence the 3 in
    // the fault rows. The first row ties its fault to 0x26, the REQA, so the SELECT's answer is
    // untouched. The cut after 20 bits falls behind the SAK byte but before the end of its two CRC
    // bytes.
    struct Row {
        const char *what;
        CardFault fault;
        bool got;
        uint8_t error; // ErrorReg bits expected on the SELECT's answer
    } rows[] = {
        {"clean", {CardFaultKind::LateAnswer, CardFaultTrigger::Command, 0, 0x26, 1, 10}, true, 0},
        {"CRC error",
         {CardFaultKind::CrcError, CardFaultTrigger::FrameSincePowerOn, 3},
         true,
         ERR_CRC},
        {"parity error",
         {CardFaultKind::ParityError, CardFaultTrigger::FrameSincePowerOn, 3},
         true,
         ERR_PARITY},
        {"silent", {CardFaultKind::SilentOnce, CardFaultTrigger::FrameSincePowerOn, 3}, false, 0},
        {"cut inside the CRC",
         {CardFaultKind::CutAfterBits, CardFaultTrigger::FrameSincePowerOn, 3, 0, 1, 20},
         true,
         ERR_CRC},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        FieldBench bench;
        auto card = std::make_shared<Iso14443aCard>(*card_family("classic-1k"),
                                                    std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF});
        card->fault_plan = {row.fault};
        bench.chip->add_card(card);
        ASSERT_TRUE(bench.transceive({ISO14443A_REQA}, 7, 0, false).got);
        ASSERT_TRUE(bench.transceive({0x93, 0x20}, 0, 0, false).got);
        FieldBench::Rx sak =
            bench.transceive({0x93, 0x70, 0xDE, 0xAD, 0xBE, 0xEF, 0x22}, 0, 0, true);
        EXPECT_EQ(sak.got, row.got);
        if (sak.got) {
            EXPECT_EQ(sak.error & (ERR_CRC | ERR_PARITY | ERR_PROTOCOL), row.error);
        }
        // The faults touch only the answer. The card has accepted the SELECT and is active even
        // when the reader heard nothing or saw an error.
        EXPECT_EQ(card->state(), Iso14443aState::Active);
    }
}

} // namespace
