// The reader stack works in fixed buffers: a poll of the field takes no heap memory, whether the
// field is empty, holds a card of any family and UID length, or a card leaves in the middle of a
// dialogue. Counted with the allocation counter on a fresh sim-local board per test and per
// table row; what the chip and card models take inside the platform calls is the board's.
#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A fresh board with the reader started as the daemon starts it, standard output unbuffered as
// the daemon's log makes it. One per test or table row.
class ReaderUnit {
  public:
    ReaderUnit() {
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        chip = board_model<Rc523Model>(sim_local_board());
        EXPECT_NE(chip, nullptr);
        testing::internal::CaptureStdout();
        started = pn512_init() == 0;
        log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(started) << log;
    }
    ~ReaderUnit() {
        testing::internal::CaptureStdout();
        (void)pn512_exit();
        (void)testing::internal::GetCapturedStdout();
    }
    ReaderUnit(const ReaderUnit &) = delete;
    ReaderUnit &operator=(const ReaderUnit &) = delete;

    std::shared_ptr<Iso14443aCard> add(const std::string &kind,
                                       const std::vector<uint8_t> &card_uid) {
        std::string error;
        auto card = field_card_make(kind, card_uid, std::nullopt, std::nullopt, error);
        EXPECT_NE(card, nullptr) << kind << ": " << error;
        if (card && chip)
            chip->add_card(card);
        return card;
    }

    // One poll as the card handler makes it; its heap allocations in `allocations`, the log
    // in `log`. With `allocate_on_purpose` the poll is followed, inside the count, by one
    // allocation of the test's own: a count that did not see it could not see the stack's.
    uint32_t poll(bool allocate_on_purpose = false) {
        std::fill(std::begin(uid), std::end(uid), 0);
        uid_len = 0;
        testing::internal::CaptureStdout();
        uint32_t code = 0;
        {
            AllocCount count;
            code = detect_card(uid, &uid_len);
            if (allocate_on_purpose)
                on_purpose_ = std::make_unique<int>(1);
            allocations = count.stop();
        }
        log = testing::internal::GetCapturedStdout();
        return code;
    }

    Rc523Model *chip = nullptr;
    bool started = false;
    uint8_t uid[DETECT_UID_BYTES]{};
    uint8_t uid_len = 0;
    uint64_t allocations = 0;
    std::string log;

  private:
    TempDir dir_;
    std::unique_ptr<int> on_purpose_;
};

// `len_bytes` bytes of UID, byte 0 0x04 (NXP) and the rest distinct.
std::vector<uint8_t> uid_of(size_t len_bytes) {
    std::vector<uint8_t> uid(len_bytes);
    for (size_t i = 0; i < len_bytes; ++i)
        uid[i] = static_cast<uint8_t>(i == 0 ? 0x04 : 0x10 * i + 3);
    return uid;
}

// Polls of an empty field take nothing, from the first on.
TEST(ReaderAllocations, EmptyFieldPollTakesNoHeapMemory) {
    ReaderUnit unit;
    ASSERT_TRUE(unit.started);
    for (int poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        EXPECT_EQ(unit.poll(), CARD_NONE) << unit.log;
        EXPECT_EQ(unit.allocations, 0u);
        std::printf("poll of the empty field %d: heap allocations %llu\n", poll,
                    static_cast<unsigned long long>(unit.allocations));
    }
}

struct FamilyRow {
    const char *kind;
    size_t uid_bytes;
    bool identified;          // false: the identification table has no row for its ATQA (0)
    bool allocate_on_purpose; // the control row: the count must see the test's own allocation
};

// Every family the field offers, with every UID length it takes. A MIFARE Plus in security
// level 2 and a generic ISO 14443-4 card with a 10-byte UID (ATQA 84 00) are activated, then
// fall through the identification table.
const FamilyRow FAMILY_ROWS[] = {
    {"classic-mini", 4, true, false},  {"classic-mini", 7, true, false},
    {"classic-mini", 10, true, false}, {"classic-1k", 4, true, false},
    {"classic-1k", 7, true, false},    {"classic-1k", 10, true, false},
    {"classic-4k", 4, true, false},    {"classic-4k", 7, true, false},
    {"classic-4k", 10, true, false},   {"ultralight", 7, true, false},
    {"plus-sl2", 4, true, false},      {"plus-sl2", 7, true, false},
    {"plus-sl2", 10, false, false},    {"plus-sl3", 4, true, false},
    {"plus-sl3", 7, true, false},      {"desfire-ev1", 7, true, false},
    {"iso14443-4", 4, true, false},    {"iso14443-4", 7, true, false},
    {"iso14443-4", 10, false, false},  {"classic-1k", 4, true, true},
    {"desfire-ev1", 7, true, true},
};

TEST(ReaderAllocations, TheTableHoldsEveryFamilyOfTheField) {
    std::set<std::string> kinds;
    for (const FamilyRow &row : FAMILY_ROWS)
        kinds.insert(row.kind);
    for (const std::string &kind : field_card_kinds())
        EXPECT_EQ(kinds.count(kind), 1u) << kind << " has no row";
}

// Detecting a card of each family takes nothing, on the first poll that finds it and on the
// next; the control rows prove the count would have seen an allocation.
TEST(ReaderAllocations, DetectingEachFamilyTakesNoHeapMemory) {
    for (const FamilyRow &row : FAMILY_ROWS) {
        const std::string name = std::string(row.kind) + " " + std::to_string(row.uid_bytes) +
                                 "-byte UID" + (row.allocate_on_purpose ? " (control)" : "");
        SCOPED_TRACE(name);
        ReaderUnit unit;
        ASSERT_TRUE(unit.started);
        ASSERT_NE(unit.add(row.kind, uid_of(row.uid_bytes)), nullptr);
        const uint64_t expected = row.allocate_on_purpose ? 1 : 0;
        for (int poll = 0; poll < 2; ++poll) {
            SCOPED_TRACE(poll == 0 ? "first poll" : "second poll");
            const uint32_t code = unit.poll(row.allocate_on_purpose);
            // The poll went the whole way: the card was activated and a family found (or the
            // table's end reached), not a failure or an empty field.
            EXPECT_LT(code, 0x0100u) << unit.log;
            if (row.identified)
                EXPECT_NE(code, CARD_NONE) << unit.log;
            else
                EXPECT_NE(unit.log.find("card detected"), std::string::npos) << unit.log;
            EXPECT_EQ(unit.allocations, expected) << unit.log;
            std::printf("poll %s, %s: code 0x%02x, heap allocations %llu\n", name.c_str(),
                        poll == 0 ? "first" : "second", static_cast<unsigned>(code),
                        static_cast<unsigned long long>(unit.allocations));
        }
    }
}

// A card that leaves in the middle of the DESFire version exchange ends the poll with a
// time-out status: the failure path takes nothing either.
TEST(ReaderAllocations, CardLeavingMidDialogueTakesNoHeapMemory) {
    ReaderUnit unit;
    ASSERT_TRUE(unit.started);
    auto card = unit.add("desfire-ev1", uid_of(7));
    ASSERT_NE(card, nullptr);
    CardFault removal;
    removal.kind = CardFaultKind::Removal;
    removal.trigger = CardFaultTrigger::FrameSincePowerOn;
    removal.frame = 8; // the second part of the version answer
    card->fault_plan.push_back(removal);
    const uint32_t code = unit.poll();
    EXPECT_GE(code, 0x0100u) << unit.log;
    EXPECT_EQ(unit.allocations, 0u) << unit.log;
}

// The chip stops answering its bus at access k of one poll, for every k: whatever status the
// poll ends with, the failure path takes nothing.
TEST(ReaderAllocations, BusFailureAtAnyAccessTakesNoHeapMemory) {
    for (const char *kind : {"classic-1k", "desfire-ev1"}) {
        SCOPED_TRACE(kind);
        long accesses = 0;
        {
            ReaderUnit unit;
            ASSERT_NE(unit.add(kind, {}), nullptr);
            const uint64_t before = unit.chip->bus_reads + unit.chip->bus_writes;
            ASSERT_NE(unit.poll(), CARD_NONE) << unit.log;
            accesses = static_cast<long>(unit.chip->bus_reads + unit.chip->bus_writes - before);
        }
        ASSERT_GT(accesses, 100);
        uint64_t failed_polls = 0;
        for (long k = 0; k < accesses; ++k) {
            SCOPED_TRACE(k);
            ReaderUnit unit;
            ASSERT_NE(unit.add(kind, {}), nullptr);
            unit.chip->fail_after(k, 1, EIO);
            const uint32_t code = unit.poll();
            failed_polls += code == CARD_NONE || code >= 0x0100u;
            EXPECT_EQ(unit.allocations, 0u) << unit.log;
            if (testing::Test::HasFailure())
                break;
        }
        // The failures did reach the poll's error paths.
        EXPECT_GT(failed_polls, 0u);
    }
}

} // namespace
