// Key store: init, entry and slot management, lookup by version, usage counters, refusals.
#include "reader/keystore/keystore.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {
// Exercises a software key store through its public calls and, where a call must leave things
// alone, by reading the record arrays directly. The fixture owns those arrays and the context
// works on them in place, so a test can plant a slot version or inspect an entry without going
// through the store. The usual path is to clear an entry to give it a type, store keys under
// version numbers, then ask for a key by entry and version. A usage counter bound to an entry caps
// those requests. Status 0 is success; the 0xE2xx values are refusals.
const uint8_t MIFARE_KEY[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

// A store with the reader start-up's sizes (2 entries, 1 slot each, 1 counter), or larger.
class KeyStoreTest : public ::testing::Test {
  protected:
    // Sizes the three arrays, then initialises the context on them. assign may move a vector's
    // storage, so resizing an array later needs another init; a test that wants other sizes calls
    // this again. The slots form one flat array: make(2, 3, 1) gives 6 of them, with entry 1 at
    // indexes 3 to 5.
    void make(uint16_t entries, uint16_t slots, uint16_t counters) {
        entries_.assign(entries, KeyEntry{});
        slots_.assign(static_cast<size_t>(entries) * slots, KeyVersionSlot{});
        counters_.assign(counters, KeyUsageCounter{});
        ASSERT_EQ(phKeyStore_Sw_Init(&ks, sizeof ks, entries_.data(), entries, slots_.data(), slots,
                                     counters_.data(), counters),
                  0);
    }
    void SetUp() override { make(2, 1, 1); }

    phKeyStore_Context ks{};
    std::vector<KeyEntry> entries_;
    std::vector<KeyVersionSlot> slots_;
    std::vector<KeyUsageCounter> counters_;
};

// The size passed is one byte short. 0x1234 is a marker that a refused init must not overwrite,
// and the arrays passed are the ones SetUp prepared, so their initial values must survive as well.
TEST_F(KeyStoreTest, InitRefusesAWrongSizeAndLeavesTheRecord) {
    phKeyStore_Context other{};
    other.wIdentifier = 0x1234;
    EXPECT_EQ(phKeyStore_Sw_Init(&other, sizeof other - 1, entries_.data(), 2, slots_.data(), 1,
                                 counters_.data(), 1),
              0xE220);
    EXPECT_EQ(other.wIdentifier, 0x1234);
    EXPECT_EQ(entries_[0].wKeyType, KEYTYPE_NOT_FORMATTED);
    EXPECT_EQ(counters_[0].dwLimit, 0xFFFFFFFFu);
}

TEST_F(KeyStoreTest, FreshEntryHandsOutAnUnformattedEmptyKey) {
    uint8_t key[12] = {0x55};
    uint16_t type = 0;
    ASSERT_EQ(phKeyStore_GetKey(&ks, 0, 0, sizeof key, key, &type), 0);
    EXPECT_EQ(type, KEYTYPE_NOT_FORMATTED);
    EXPECT_EQ(key[0], 0x55); // nothing copied
}

TEST_F(KeyStoreTest, StoredKeyComesBackByVersion) {
    ASSERT_EQ(phKeyStore_ClearEntry(&ks, 1, KEYTYPE_MIFARE), 0);
    // The third argument is the version to replace, 0 after the clear, and the last is the version
    // the new key gets. The slot moves from 0 to 7, so the lookup of version 0 below finds
    // nothing.
    ASSERT_EQ(phKeyStore_ReplaceKey(&ks, 1, 0, KEYTYPE_MIFARE, MIFARE_KEY, 7), 0);
    uint8_t key[12] = {};
    uint16_t type = 0;
    ASSERT_EQ(phKeyStore_GetKey(&ks, 1, 7, sizeof key, key, &type), 0);
    EXPECT_EQ(type, KEYTYPE_MIFARE);
    EXPECT_EQ(0, memcmp(key, MIFARE_KEY, 12));
    EXPECT_EQ(phKeyStore_GetKey(&ks, 1, 0, sizeof key, key, &type), 0xE221);
}

TEST_F(KeyStoreTest, RefusalsComeBeforeAnyChange) {
    ASSERT_EQ(phKeyStore_ClearEntry(&ks, 0, KEYTYPE_MIFARE), 0);
    uint8_t key[32] = {};
    uint16_t versions[4] = {};
    uint16_t type = 0, slots = 0;
    uint32_t limit = 0, count = 0;
    // The calls run from top to bottom while this table is built; the loop afterwards compares
    // stored results. The checks at the end therefore see the combined effect of every row.
    struct Row {
        const char *what;
        ReaderStatus status;
        ReaderStatus expected;
    } rows[] = {
        {"key number 2", phKeyStore_GetKey(&ks, 2, 0, 32, key, &type), 0xE221},
        {"clear with type 7", phKeyStore_ClearEntry(&ks, 0, 7), 0xE221},
        {"slot position 1", phKeyStore_SetKeyAtSlot(&ks, 0, 1, KEYTYPE_MIFARE, MIFARE_KEY, 1),
         0xE221},
        {"type differs from the entry's", phKeyStore_ReplaceKey(&ks, 0, 0, 3, MIFARE_KEY, 1),
         0xE221},
        {"no slot with that version", phKeyStore_ReplaceKey(&ks, 0, 9, KEYTYPE_MIFARE, key, 1),
         0xE221},
        {"counter number 1", phKeyStore_BindCounter(&ks, 0, 1), 0xE221},
        {"counter 0xFFFF cannot detach", phKeyStore_BindCounter(&ks, 0, 0xFFFF), 0xE221},
        {"load detaching counter", phKeyStore_LoadEntry(&ks, 1, 0, 0xFFFF, 6, MIFARE_KEY, versions),
         0xE221},
        {"load more keys than slots", phKeyStore_LoadEntry(&ks, 2, 0, 0, 6, MIFARE_KEY, versions),
         0xE221},
        {"entry info buffer below 2 per slot",
         phKeyStore_GetEntryInfo(&ks, 0, 1, versions, &slots, &type), 0xE204},
        {"counter limit of counter 1", phKeyStore_SetCounterLimit(&ks, 1, 5), 0xE221},
        {"get counter 1", phKeyStore_GetCounter(&ks, 1, &limit, &count), 0xE221},
        {"not provided", phKeyStore_FormatKeyEntry(&ks, 0, 6), 0xE223},
        {"not provided", phKeyStore_SetFullKeyEntry(&ks, 1, 0), 0xE223},
        {"not provided", phKeyStore_SetConfig(&ks, 0, 0), 0xE223},
        {"not provided", phKeyStore_GetConfig(&ks, 0, &type), 0xE223},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.status, row.expected);
    }
    // Rows above offered another type, a counter and version 1 for this entry, so any partial
    // write would show here.
    EXPECT_EQ(entries_[0].wKeyType, KEYTYPE_MIFARE);
    EXPECT_EQ(entries_[0].wCounterNo, KEYSTORE_NO_COUNTER);
    EXPECT_EQ(slots_[0].wVersion, 0);
}

TEST_F(KeyStoreTest, ForeignIdentifierIsRefusedEverywhere) {
    ks.wIdentifier = 0xE202;
    uint8_t key[12];
    uint16_t type = 0;
    EXPECT_EQ(phKeyStore_GetKey(&ks, 0, 0, 12, key, &type), 0xE220);
    EXPECT_EQ(phKeyStore_ClearEntry(&ks, 0, 6), 0xE220);
    // With a valid context this call answers 0xE223, so 0xE220 shows that the identifier is
    // checked first.
    EXPECT_EQ(phKeyStore_SetConfig(&ks, 0, 0), 0xE220);
}

TEST_F(KeyStoreTest, UsageCounterLimitsHandOutsAndCountsTooSmallBuffers) {
    ASSERT_EQ(phKeyStore_ClearEntry(&ks, 0, KEYTYPE_MIFARE), 0);
    ASSERT_EQ(phKeyStore_BindCounter(&ks, 0, 0), 0);
    ASSERT_EQ(phKeyStore_SetCounterLimit(&ks, 0, 3), 0);
    uint8_t key[12];
    uint16_t type = 0;
    // Uses up the first of three requests. The two successes below bring the count to 3, and the
    // fourth request is refused without raising it.
    EXPECT_EQ(phKeyStore_GetKey(&ks, 0, 0, 8, key, &type), 0xE204); // counted nonetheless
    EXPECT_EQ(phKeyStore_GetKey(&ks, 0, 0, 12, key, &type), 0);
    EXPECT_EQ(phKeyStore_GetKey(&ks, 0, 0, 12, key, &type), 0);
    EXPECT_EQ(phKeyStore_GetKey(&ks, 0, 0, 12, key, &type), 0xE226);
    uint32_t limit = 0, count = 0;
    ASSERT_EQ(phKeyStore_GetCounter(&ks, 0, &limit, &count), 0);
    EXPECT_EQ(limit, 3u);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(phKeyStore_ClearEntry(&ks, 0, KEYTYPE_MIFARE), 0); // only clearing detaches
    EXPECT_EQ(phKeyStore_GetKey(&ks, 0, 0, 12, key, &type), 0);
}

TEST_F(KeyStoreTest, LoadEntryFillsLeadingSlotsAndLowestVersionWins) {
    make(2, 3, 1);
    const uint8_t keys[24] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                              2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    const uint16_t versions[3] = {5, 5, 6};
    // Has to follow make, which rewrites every slot.
    slots_[3 + 2].wVersion = 99; // slot 2 of entry 1 must stay as it was
    // Loads two keys of 8 bytes, the ones and the twos, both as version 5. The third key and
    // version 6 lie beyond the key count and must not reach slot 2.
    ASSERT_EQ(phKeyStore_LoadEntry(&ks, 2, 1, 0, 3, keys, versions), 0);
    uint16_t got_versions[3] = {};
    uint16_t slots = 0, type = 0;
    // The buffer size is in bytes: three slots at 2 bytes per version need 6.
    ASSERT_EQ(phKeyStore_GetEntryInfo(&ks, 1, sizeof got_versions, got_versions, &slots, &type), 0);
    EXPECT_EQ(slots, 3);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(got_versions[0], 5);
    EXPECT_EQ(got_versions[1], 5);
    EXPECT_EQ(got_versions[2], 99);
    uint8_t key[8] = {};
    ASSERT_EQ(phKeyStore_GetKey(&ks, 1, 5, sizeof key, key, &type), 0);
    EXPECT_EQ(key[0], 1); // the lower position of two equal versions
}
} // namespace
