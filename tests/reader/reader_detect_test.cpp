// Reader start-up and card detection against the card models in the chip model's field, on a
// fresh sim-local board per test and per table row: every row of the identification table, two
// cards at once, a card leaving in the middle of the version exchange, hostile version answers,
// a bus failure at every register access of one poll, and the time budget of a poll against
// hostile cards and a chip that stops raising its interrupt.
#include "platform/platform.h"
#include "reader/reader.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/hostile_cards.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tests/reader/reader_bench.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::vector<uint8_t> UID4 = {0x04, 0xA2, 0xB3, 0xC4};
const std::vector<uint8_t> UID7 = {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80};
const std::vector<uint8_t> UID10 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

TEST(DetectCard, EveryRowOfTheIdentificationTable) {
    using A = std::array<uint8_t, 2>;
    struct Row {
        const char *name;
        const char *kind;
        std::vector<uint8_t> uid;
        std::optional<A> atqa;
        std::optional<uint8_t> sak;
        uint32_t code;
        size_t uid_len;   // what the caller's length says (0: not written)
        const char *line; // a line the log must hold ("" for none)
    } rows[] = {
        {"Classic 1K",
         "classic-1k",
         UID4,
         {},
         {},
         CARD_MFC_1K,
         4,
         "UID complete but not support ISO1443-4"},
        {"Classic 1K 10-byte UID",
         "classic-1k",
         UID10,
         {},
         {},
         CARD_MFC_1K,
         10,
         "Mifare Classic 1K or Plus sec1 2K card detected"},
        {"Classic 1K NUID",
         "classic-1k",
         UID7,
         {},
         {},
         CARD_MFC_1K_NUID,
         0,
         "Mifare Classic 1K or Plus sec1 2K NUID card detected"},
        {"Classic Mini",
         "classic-mini",
         UID4,
         {},
         {},
         CARD_MFC_MINI,
         4,
         "Mifare Classic Mini card detected"},
        {"Classic Mini NUID",
         "classic-mini",
         UID7,
         {},
         {},
         CARD_MFC_MINI_NUID,
         0,
         "Mifare Classic Mini NUID card detected"},
        {"Classic 4K",
         "classic-4k",
         UID4,
         {},
         {},
         CARD_MFC_4K,
         4,
         "Mifare Classic or Plus sec1 4K card detected"},
        {"Classic 4K NUID",
         "classic-4k",
         UID7,
         {},
         {},
         CARD_MFC_4K_NUID,
         0,
         "Mifare Classic or Plus sec1 4K NUID card detected"},
        {"Plus sec2 4-byte",
         "plus-sl2",
         UID4,
         {},
         {},
         CARD_MFP_SEC2_UID4,
         4,
         "Mifare Plus  sec2 UID=4byte card detected"},
        {"Plus sec2 7-byte",
         "plus-sl2",
         UID7,
         {},
         {},
         CARD_MFP_SEC2_UID7,
         7,
         "Mifare Plus  sec2 UID=7byte card detected"},
        {"Plus sec2 SAK 11 4-byte", "plus-sl2", UID4, A{0x02, 0x00}, 0x11, CARD_MFP_SEC2_SAK11_UID4,
         4, "Mifare Plus  sec2 UID=4byte card detected"},
        {"Plus sec2 SAK 11 7-byte",
         "plus-sl2",
         UID7,
         {},
         0x11,
         CARD_MFP_SEC2_SAK11_UID7,
         7,
         "Mifare Plus  sec2 UID=7byte card detected"},
        {"Plus sec2 odd ATQA",
         "plus-sl2",
         UID4,
         A{0x08, 0x00},
         {},
         CARD_NONE,
         0,
         "Mifare Plus sec2 card detected"},
        {"Plus sec3 4-byte",
         "plus-sl3",
         UID4,
         {},
         {},
         CARD_MFP_SEC3_UID4,
         4,
         "Mifare Plus  sec3 UID=4byte card detected"},
        {"Plus sec3 7-byte",
         "plus-sl3",
         UID7,
         {},
         {},
         CARD_MFP_SEC3_UID7,
         7,
         "Mifare Plus  sec3 UID=7byte card detected"},
        {"Plus sec3 odd ATQA",
         "plus-sl3",
         UID4,
         A{0x08, 0x00},
         {},
         CARD_NONE,
         0,
         "Mifare Plus sec3 card detected"},
        {"SAK 0x28 takes the sec3 row",
         "classic-1k",
         UID4,
         {},
         0x28,
         CARD_MFP_SEC3_UID4,
         4,
         "Mifare Plus  sec3 UID=4byte card detected"},
        {"Ultralight", "ultralight", UID7, {}, {}, CARD_MFUL, 7, "Mifare UltraLight card detected"},
        {"DESFire EV1",
         "desfire-ev1",
         UID7,
         {},
         {},
         CARD_DESFIRE,
         7,
         "phpalI14443p4a_DesfireAuthenticate end"},
        {"SAK 0x01: no family", "classic-1k", UID4, {}, 0x01, CARD_NONE, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ReaderBench bench;
        auto card = bench.add(row.kind, row.uid, row.atqa, row.sak);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(bench.poll_logged(), row.code) << bench.log;
        EXPECT_EQ(bench.uid_len, row.uid_len);
        // A successful activation writes the UID whether or not the length is handed over.
        EXPECT_EQ(std::vector<uint8_t>(bench.uid, bench.uid + row.uid.size()), row.uid);
        EXPECT_NE(bench.log.find(row.line), std::string::npos) << bench.log;
        // A card that stays in the field is found the same way on the next poll.
        EXPECT_EQ(bench.poll(), row.code);
    }
}

TEST(DetectCard, EmptyFieldIsNoCardAndPrintsNoCardLine) {
    ReaderBench bench;
    EXPECT_EQ(bench.poll_logged(), CARD_NONE);
    EXPECT_EQ(bench.uid_len, 0);
    EXPECT_EQ(bench.log.find("detected"), std::string::npos) << bench.log;
}

TEST(DetectCard, DesfireHandsOverTheUidOfItsVersionInformation) {
    ReaderBench bench;
    ASSERT_NE(bench.add("desfire-ev1", UID7), nullptr);
    ASSERT_EQ(bench.poll_logged(), CARD_DESFIRE);
    EXPECT_EQ(bench.handed_uid(), UID7);
    // RATS E0 00 (FSDI 0, CID 0), no PPS, then GetVersion and two additional frames.
    bool rats = false;
    for (const Rc523AirFrame &f : bench.chip->air_log) {
        if (f.frame.bytes == std::vector<uint8_t>{0xE0, 0x00})
            rats = true;
        EXPECT_NE(f.frame.bytes.empty() ? 0 : f.frame.bytes[0], 0xD0) << "no PPS is sent";
    }
    EXPECT_TRUE(rats);
    EXPECT_NE(bench.log.find("The vendor ID is:"), std::string::npos);
    EXPECT_NE(bench.log.find("The UID is:\n0x04 0x5a 0x1c 0x72 0xe1 0x3f 0x80"), std::string::npos)
        << bench.log;
}

TEST(DetectCard, TwoCardsAreFoundOneAfterTheOther) {
    ReaderBench bench;
    auto first = bench.add("classic-1k", {0x04, 0x10, 0x20, 0x30});
    auto second = bench.add("classic-4k", {0x04, 0x10, 0x20, 0xB0});
    const uint32_t code = bench.poll();
    ASSERT_TRUE(code == CARD_MFC_1K || code == CARD_MFC_4K) << code;
    auto found = code == CARD_MFC_1K ? first : second;
    auto other = code == CARD_MFC_1K ? second : first;
    EXPECT_EQ(bench.handed_uid(), found->uid());
    EXPECT_EQ(bench.poll(), code) << "the same card wins every poll";

    bench.chip->remove_card(found.get());
    EXPECT_EQ(bench.poll(), code == CARD_MFC_1K ? CARD_MFC_4K : CARD_MFC_1K);
    EXPECT_EQ(bench.handed_uid(), other->uid());
}

// Frames a DESFire card receives in one poll, counted from the field coming on: REQA,
// anticollision and select of two levels, RATS, GetVersion, and the two additional frames.
constexpr uint32_t FRAME_SECOND_VERSION_PART = 8;

TEST(DetectCard, CardLeavingInTheVersionExchangeGivesTheStatusAndNoUid) {
    ReaderBench bench;
    auto card = bench.add("desfire-ev1", UID7);
    CardFault removal;
    removal.kind = CardFaultKind::Removal;
    removal.trigger = CardFaultTrigger::FrameSincePowerOn;
    removal.frame = FRAME_SECOND_VERSION_PART;
    card->fault_plan.push_back(removal);
    const uint32_t code = bench.poll_logged();
    EXPECT_GE(code, 0x0100u) << bench.log;
    EXPECT_EQ(code & 0xFF, 0x01u) << "the exchange timed out";
    EXPECT_EQ(bench.uid_len, 0);
    EXPECT_EQ(bench.log.find("DesfireAuthenticate end"), std::string::npos);

    card->put_back();
    EXPECT_EQ(bench.poll(), CARD_DESFIRE);
    EXPECT_EQ(bench.handed_uid(), UID7);
}

DesfireFault fault(DesfireFaultKind kind, uint32_t command_number, uint32_t value) {
    DesfireFault f;
    f.kind = kind;
    f.number = command_number;
    f.value = value;
    return f;
}

// A card whose version answers are cut short or carry the wrong status: the bytes where its UID
// should be would be left over from an earlier frame, so no UID is handed over.
TEST(DetectCard, HostileVersionAnswersHandOverNoUid) {
    struct Row {
        const char *name;
        DesfireFault fault;
    } rows[] = {
        {"first part 00", fault(DesfireFaultKind::Status, 1, 0x00)},
        {"second part 00", fault(DesfireFaultKind::Status, 2, 0x00)},
        {"last part AF", fault(DesfireFaultKind::Status, 3, 0xAF)},
        {"first part without data", fault(DesfireFaultKind::AnswerBytes, 1, 0)},
        {"second part 1 byte", fault(DesfireFaultKind::AnswerBytes, 2, 1)},
        {"first part 5 bytes", fault(DesfireFaultKind::AnswerBytes, 1, 5)},
        {"last part 10 bytes", fault(DesfireFaultKind::AnswerBytes, 3, 10)},
        {"first part 300 bytes", fault(DesfireFaultKind::AnswerBytes, 1, 300)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ReaderBench bench;
        auto card = bench.add("desfire-ev1", UID7);
        auto *desfire = dynamic_cast<DesfireEv1Card *>(card.get());
        ASSERT_NE(desfire, nullptr);
        desfire->desfire_faults.push_back(row.fault);
        const uint32_t code = bench.poll_logged();
        EXPECT_GE(code, 0x0100u) << bench.log;
        EXPECT_EQ(bench.uid_len, 0);
    }
}

// The chip stops answering its bus at access k of one poll, for every k: the poll ends with a
// status or 0 and the next poll finds the card.
TEST(DetectCard, BusFailureAtAnyAccessOfAPollIsSurvived) {
    for (const char *kind : {"classic-1k", "desfire-ev1"}) {
        SCOPED_TRACE(kind);
        long accesses = 0;
        {
            ReaderBench bench;
            bench.add(kind);
            const uint64_t before = bench.chip->bus_reads + bench.chip->bus_writes;
            ASSERT_NE(bench.poll(), CARD_NONE);
            accesses = static_cast<long>(bench.chip->bus_reads + bench.chip->bus_writes - before);
        }
        ASSERT_GT(accesses, 100);
        for (long k = 0; k < accesses; ++k) {
            SCOPED_TRACE(k);
            ReaderBench bench;
            auto card = bench.add(kind);
            const uint32_t expected = bench.poll();
            bench.chip->fail_after(k, 1, EIO);
            const uint32_t code = bench.poll();
            EXPECT_TRUE(code == CARD_NONE || code >= 0x0100u || code == expected) << code;
            EXPECT_EQ(bench.poll(), expected);
            if (testing::Test::HasFailure())
                break;
        }
    }
}

// Whatever a card answers, one poll ends within READER_POLL_BUDGET_US of board time: a card
// announcing 5 s waiting times, answering late, asking for more time or chaining empty blocks
// for ever. Cards that would hold the poll longer are cut at the budget; the genuine control
// card is read in a small part of it. Nothing of the attack stays: the next card is read.
TEST(DetectCard, HostileCardsEndThePollWithinTheBudget) {
    for (const HostileCardRow &row : hostile_card_rows()) {
        SCOPED_TRACE(row.name);
        ReaderBench bench;
        auto card = row.make();
        bench.chip->add_card(card);
        const uint64_t start_us = plat_monotonic_us();
        const uint32_t code = bench.poll_logged();
        const uint64_t took_us = plat_monotonic_us() - start_us;
        EXPECT_LE(took_us, READER_POLL_BUDGET_US);
        if (row.genuine) {
            EXPECT_EQ(code, CARD_DESFIRE) << bench.log;
            EXPECT_EQ(bench.handed_uid(), hostile_card_uid());
            EXPECT_LT(took_us, READER_POLL_BUDGET_US / 10);
        } else {
            EXPECT_TRUE(code == CARD_NONE || code >= 0x0100u) << code;
            EXPECT_EQ(bench.uid_len, 0);
            EXPECT_EQ(bench.log.find("DesfireAuthenticate end"), std::string::npos);
        }
        if (row.outlasts_budget) {
            EXPECT_GE(took_us, READER_POLL_BUDGET_US / 2) << "the budget, not the card, ends it";
        }

        bench.chip->remove_card(card.get());
        bench.add("desfire-ev1", UID7);
        EXPECT_EQ(bench.poll(), CARD_DESFIRE);
        EXPECT_EQ(bench.handed_uid(), UID7);
    }
}

// A chip that stops raising its interrupt in the middle of a poll: the poll still ends within
// the budget (and not after the longest time-out the chip timer can hold).
TEST(DetectCard, ChipRaisingNoInterruptEndsThePollWithinTheBudget) {
    ReaderBench bench;
    bench.add("desfire-ev1", UID7);
    bench.chip->faults.irq_never = true;
    const uint64_t start_us = plat_monotonic_us();
    const uint32_t code = bench.poll();
    EXPECT_LE(plat_monotonic_us() - start_us, READER_POLL_BUDGET_US);
    EXPECT_TRUE(code == CARD_NONE || code >= 0x0100u) << code;
    bench.chip->faults.irq_never = false;
    EXPECT_EQ(bench.poll(), CARD_DESFIRE);
}

} // namespace
