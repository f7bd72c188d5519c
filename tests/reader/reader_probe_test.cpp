// The reader's probe for a newly arrived card (probe_card) against the card models in the chip
// model's field, on a fresh sim-local board per test and per table row: a new card of every
// family is heard, a card a poll read stays quiet until the next poll, two cards held together
// keep answering, the polls after probes find what they find without them, a card leaving in a
// probe, a bus failure at every register access of a probe, and the probe's time budget and bus
// time.
#include "platform/platform.h"
#include "reader/reader.h"
#include "sim/cards/hostile_cards.h"
#include "tests/reader/reader_bench.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID4 = {0x04, 0xA2, 0xB3, 0xC4};
const std::vector<uint8_t> UID7 = {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80};
const std::vector<uint8_t> UID10 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// Probes of one wait after the first (the loop probes every 100 ms of an 800 ms wait).
constexpr int LATER_PROBES = 6;

// One card family, or two cards held together (`second_kind`).
struct FieldRow {
    const char *name;
    const char *kind;
    std::vector<uint8_t> uid;
    const char *second_kind = nullptr;
    std::vector<uint8_t> second_uid = {};
};

const std::vector<FieldRow> &field_rows() {
    static const std::vector<FieldRow> rows = {
        {"Classic 1K", "classic-1k", UID4},
        {"Classic 1K 7-byte UID", "classic-1k", UID7},
        {"Classic 1K 10-byte UID", "classic-1k", UID10},
        {"Classic Mini", "classic-mini", UID4},
        {"Classic 4K", "classic-4k", UID4},
        {"Plus sec2", "plus-sl2", UID7},
        {"Plus sec3", "plus-sl3", UID4},
        {"Ultralight", "ultralight", UID7},
        {"DESFire EV1", "desfire-ev1", UID7},
        {"ISO 14443-4 card without DESFire", "iso14443-4", UID4},
        {"two cards colliding in the first UID byte",
         "classic-1k",
         {0x04, 0x10, 0x20, 0x30},
         "classic-4k",
         {0x0C, 0x10, 0x20, 0xB0}},
        {"Classic and DESFire together", "classic-1k", UID4, "desfire-ev1", UID7},
    };
    return rows;
}

void add_row_cards(ReaderBench &bench, const FieldRow &row) {
    ASSERT_NE(bench.add(row.kind, row.uid), nullptr);
    if (row.second_kind) {
        ASSERT_NE(bench.add(row.second_kind, row.second_uid), nullptr);
    }
}

// What a poll gives: code, handed UID and the UID buffer.
struct PollResult {
    uint32_t code;
    std::vector<uint8_t> handed;
    std::vector<uint8_t> buffer;
    bool operator==(const PollResult &) const = default;
};
void PrintTo(const PollResult &r, std::ostream *os) {
    *os << "code " << r.code << ", handed " << r.handed.size() << " bytes";
    for (uint8_t b : r.buffer)
        *os << ' ' << std::hex << int{b};
}
PollResult poll(ReaderBench &bench) {
    const uint32_t code = bench.poll();
    return {code, bench.handed_uid(), {bench.uid, bench.uid + DETECT_UID_BYTES}};
}

uint64_t accesses(const ReaderBench &bench) {
    return bench.chip->bus_reads + bench.chip->bus_writes;
}

TEST(ProbeCard, EmptyFieldIsQuietAndEveryNewCardIsHeard) {
    {
        ReaderBench bench;
        ASSERT_EQ(bench.poll(), CARD_NONE);
        EXPECT_EQ(probe_card(true), PROBE_QUIET);
        EXPECT_EQ(probe_card(false), PROBE_QUIET);
    }
    for (const FieldRow &row : field_rows()) {
        SCOPED_TRACE(row.name);
        ReaderBench bench;
        ASSERT_EQ(bench.poll(), CARD_NONE);
        EXPECT_EQ(probe_card(true), PROBE_QUIET);
        add_row_cards(bench, row); // arrives in the wait, after the poll
        EXPECT_EQ(probe_card(false), PROBE_CARD_HEARD);
    }
}

// The card a poll read is not heard by any probe of the wait: the first probe halts it. (Without
// the HLTA it would take the first REQA for a stray frame, fall back to IDLE and answer the
// second.) Two cards held together differ: the one the anticollision left aside is IDLE and
// answers the first probe, falls back to IDLE on the next REQA and answers every other probe.
TEST(ProbeCard, CardThePollReadStaysQuietUntilTheNextPoll) {
    for (const FieldRow &row : field_rows()) {
        SCOPED_TRACE(row.name);
        ReaderBench bench;
        add_row_cards(bench, row);
        const uint32_t code = bench.poll();
        if (!row.second_kind) {
            ASSERT_NE(code, CARD_NONE);
        }
        std::vector<uint32_t> heard = {probe_card(true)};
        for (int i = 0; i < LATER_PROBES; ++i)
            heard.push_back(probe_card(false));
        if (row.second_kind) {
            const std::vector<uint32_t> every_other = {1, 0, 1, 0, 1, 0, 1};
            EXPECT_EQ(heard, every_other);
        } else {
            EXPECT_EQ(heard, std::vector<uint32_t>(heard.size(), PROBE_QUIET));
        }
    }
}

// Probes never change what a poll finds: the same code, UID and UID buffer as on a board whose
// reader is never probed, for a card that arrived before the probes and for cards held through
// several waits.
TEST(ProbeCard, PollsAfterProbesFindWhatTheyFindWithout) {
    for (const FieldRow &row : field_rows()) {
        SCOPED_TRACE(row.name);
        std::vector<PollResult> without;
        {
            ReaderBench bench;
            add_row_cards(bench, row);
            for (int i = 0; i < 3; ++i)
                without.push_back(poll(bench));
        }
        if (!row.second_kind) {
            ASSERT_NE(without[0].code, CARD_NONE);
        }
        ReaderBench bench;
        ASSERT_EQ(bench.poll(), CARD_NONE);
        ASSERT_EQ(probe_card(true), PROBE_QUIET);
        add_row_cards(bench, row);
        EXPECT_EQ(probe_card(false), PROBE_CARD_HEARD);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(poll(bench), without[static_cast<size_t>(i)]);
            (void)probe_card(true);
            for (int p = 0; p < LATER_PROBES; ++p)
                (void)probe_card(false);
        }
    }
}

// A card that leaves the field in a probe (before its HLTA, or before its REQA): the probe hears
// nothing and the next poll finds the field empty, as it would without probes; back in the
// field, the card is read.
TEST(ProbeCard, CardLeavingInAProbeLeavesTheNextPollAsWithout) {
    struct Row {
        const char *name;
        bool read_first; // the card was read by a poll (the probe's HLTA) or is new (its REQA)
        uint8_t command;
    } rows[] = {
        {"held card leaves at the HLTA", true, 0x50},
        {"new card leaves at the REQA", false, 0x26},
    };
    for (const Row &row : rows) {
        for (const char *kind : {"classic-1k", "desfire-ev1"}) {
            SCOPED_TRACE(std::string(row.name) + ", " + kind);
            ReaderBench bench;
            auto card = bench.add(kind, UID7);
            ASSERT_NE(card, nullptr);
            const uint32_t expected = bench.poll();
            ASSERT_NE(expected, CARD_NONE);
            if (!row.read_first) {
                bench.chip->remove_card(card.get());
                ASSERT_EQ(bench.poll(), CARD_NONE);
                ASSERT_EQ(probe_card(true), PROBE_QUIET);
                bench.chip->add_card(card);
            }
            CardFault removal;
            removal.kind = CardFaultKind::Removal;
            removal.trigger = CardFaultTrigger::Command;
            removal.command = row.command;
            card->fault_plan.push_back(removal);
            EXPECT_EQ(probe_card(row.read_first), PROBE_QUIET); // first of its wait, or a later one
            EXPECT_EQ(card->fault_plan.back().fired, 1u) << "the card did not leave";
            EXPECT_EQ(bench.poll(), CARD_NONE);
            card->clear_faults();
            card->put_back();
            EXPECT_EQ(bench.poll(), expected);
        }
    }
}

// The chip stops answering its bus at access k of a probe (the first of a wait, or a later one),
// for every k: the probe gives the bus failure or nothing heard, never a card, and the next poll
// reads the held card as it would have without the probe.
TEST(ProbeCard, BusFailureAtAnyAccessOfAProbeLeavesTheNextPollAsWithout) {
    for (const char *kind : {"classic-1k", "desfire-ev1"}) {
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::string(kind) + (first ? ", first probe" : ", later probe"));
            long probe_accesses = 0;
            {
                ReaderBench bench;
                bench.add(kind);
                ASSERT_NE(bench.poll(), CARD_NONE);
                if (!first) {
                    ASSERT_EQ(probe_card(true), PROBE_QUIET);
                }
                const uint64_t before = accesses(bench);
                ASSERT_EQ(probe_card(first), PROBE_QUIET);
                probe_accesses = static_cast<long>(accesses(bench) - before);
            }
            ASSERT_GT(probe_accesses, 10);
            for (long k = 0; k < probe_accesses; ++k) {
                SCOPED_TRACE(k);
                ReaderBench bench;
                bench.add(kind);
                const PollResult expected = poll(bench);
                if (!first) {
                    ASSERT_EQ(probe_card(true), PROBE_QUIET);
                }
                bench.chip->fail_after(k, 1, EIO);
                const uint32_t probe = probe_card(first);
                EXPECT_TRUE(probe == PROBE_QUIET || (probe >= 0x0100u && (probe & 0xFF) == 0x0B))
                    << std::hex << probe;
                EXPECT_EQ(poll(bench), expected);
                if (testing::Test::HasFailure())
                    break;
            }
        }
    }
}

// Whatever is in the field, one probe ends within READER_PROBE_BUDGET_US of board time: every
// card of the hostile table (read by a poll first, then new in the field) and a chip that stops
// raising its interrupt.
TEST(ProbeCard, ProbeEndsWithinItsBudget) {
    for (const HostileCardRow &row : hostile_card_rows()) {
        for (bool read_first : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (read_first ? ", read by a poll" : ", new"));
            ReaderBench bench;
            auto card = row.make();
            if (read_first) {
                bench.chip->add_card(card);
                (void)bench.poll_logged();
            } else {
                ASSERT_EQ(bench.poll(), CARD_NONE);
                bench.chip->add_card(card);
            }
            for (int i = 0; i <= LATER_PROBES; ++i) {
                const uint64_t start_us = plat_monotonic_us();
                (void)probe_card(i == 0);
                EXPECT_LE(plat_monotonic_us() - start_us, READER_PROBE_BUDGET_US) << i;
            }
        }
    }
    ReaderBench bench;
    bench.add("desfire-ev1", UID7);
    ASSERT_EQ(bench.poll(), CARD_DESFIRE);
    bench.chip->faults.irq_never = true;
    const uint64_t start_us = plat_monotonic_us();
    const uint32_t probe = probe_card(true);
    EXPECT_LE(plat_monotonic_us() - start_us, READER_PROBE_BUDGET_US);
    EXPECT_NE(probe, PROBE_CARD_HEARD);
    bench.chip->faults.irq_never = false;
    EXPECT_EQ(bench.poll(), CARD_DESFIRE);
}

// The probes of one wait (the first with its HLTA and the REQA framing) take less than 6% of the
// 800 ms wait in bus time, at the chip's bus time per register access, in an empty field and
// with a card held.
TEST(ProbeCard, ProbesOfOneWaitTakeLittleBusTime) {
    constexpr uint64_t WAIT_US = 800000;
    for (const char *kind : {"", "classic-1k", "desfire-ev1"}) {
        SCOPED_TRACE(kind);
        ReaderBench bench;
        if (*kind)
            bench.add(kind);
        (void)bench.poll();
        const uint64_t before = accesses(bench);
        (void)probe_card(true);
        for (int i = 0; i < LATER_PROBES; ++i)
            ASSERT_EQ(probe_card(false), PROBE_QUIET);
        const uint64_t bus_us = (accesses(bench) - before) * bench.chip->bus_time_ns / 1000;
        EXPECT_LE(bus_us * 100, WAIT_US * 6) << bus_us << " us of bus time";
    }
}

} // namespace
