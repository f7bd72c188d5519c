// Key store of the reader stack: secret keys in memory by key number and key version, each
// entry with a type that fixes its length, and usage counters that limit how often a key is
// handed out.
//
// The store owns nothing: its creator lends the arrays of entries, version slots and counters,
// which must outlive the context. It never allocates and never touches a file or device.
#pragma once

#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t KEYSTORE_ID = 0xE201; // COMP_KEYSTORE, implementation 1

constexpr uint16_t KEYTYPE_MIFARE = 6; // 12-byte MIFARE Classic key record
constexpr uint16_t KEYTYPE_MAX = 6;    // highest key type
constexpr uint16_t KEYTYPE_NOT_FORMATTED = 0xFFFF;
constexpr uint16_t KEYSTORE_NO_COUNTER = 0xFFFF;
constexpr uint16_t KEYSTORE_KEY_BYTES = 32; // key buffer of one version slot

struct KeyEntry {
    uint16_t wKeyType;   // KEYTYPE_NOT_FORMATTED until given a type
    uint16_t wCounterNo; // KEYSTORE_NO_COUNTER: not counted
};

struct KeyVersionSlot {
    uint8_t abKey[KEYSTORE_KEY_BYTES]; // the key occupies the first bytes, as its type says
    uint16_t wVersion;
};

struct KeyUsageCounter {
    uint32_t dwLimit; // a key may be handed out while dwCount < dwLimit
    uint32_t dwCount;
};

struct phKeyStore_Context {
    uint16_t wIdentifier; // KEYSTORE_ID after init
    KeyEntry *pKeyEntries;
    KeyVersionSlot *pKeyVersionSlots; // entry n, position p at n * wSlotsPerEntry + p
    uint16_t wNumKeyEntries;
    uint16_t wSlotsPerEntry;
    KeyUsageCounter *pKeyUsageCounters;
    uint16_t wNumUsageCounters;
};

// Length in bytes of a key of `key_type`: 16 24 32 8 16 24 12 for types 0..6, 0 above.
uint16_t phKeyStore_KeyLength(uint16_t key_type);

// Initialises the store on the caller's arrays. `size` must be sizeof(phKeyStore_Context), else
// 0xE220 and nothing is written. Every entry becomes type 0xFFFF without counter, every slot
// version 0 (key bytes untouched), every counter limit 0xFFFFFFFF and count 0. Result 0.
[[nodiscard]] ReaderStatus phKeyStore_Sw_Init(phKeyStore_Context *ctx, uint16_t size,
                                              KeyEntry *entries, uint16_t num_entries,
                                              KeyVersionSlot *slots, uint16_t slots_per_entry,
                                              KeyUsageCounter *counters, uint16_t num_counters);

// Every operation below first checks the identifier word (0xE220 when wrong), then its
// arguments (0xE221 for a key number, slot position or counter number out of range, a type
// above 6 or differing from the entry's, no slot with the version asked for); nothing changes
// before the checks pass.

// Gives entry `key_no` the type `key_type`, removes its counter and zeroes every slot (version 0,
// 32 zero bytes). Result 0.
[[nodiscard]] ReaderStatus phKeyStore_ClearEntry(phKeyStore_Context *ctx, uint16_t key_no,
                                                 uint16_t key_type);

// Replaces the key in the first slot of `key_no` holding `old_version` by `key` (as many bytes
// as the type is long) with `new_version`. `key_type` must equal the entry's type. Result 0.
[[nodiscard]] ReaderStatus phKeyStore_ReplaceKey(phKeyStore_Context *ctx, uint16_t key_no,
                                                 uint16_t old_version, uint16_t key_type,
                                                 const uint8_t *key, uint16_t new_version);

// Writes `key` with `version` into slot `position` of `key_no`; the type must equal the entry's.
[[nodiscard]] ReaderStatus phKeyStore_SetKeyAtSlot(phKeyStore_Context *ctx, uint16_t key_no,
                                                   uint16_t position, uint16_t key_type,
                                                   const uint8_t *key, uint16_t version);

// Makes the keys of `key_no` count against counter `counter_no` from now on. Result 0.
[[nodiscard]] ReaderStatus phKeyStore_BindCounter(phKeyStore_Context *ctx, uint16_t key_no,
                                                  uint16_t counter_no);

// Sets type and counter of `key_no` and fills slots 0..num_keys-1 with key i (bytes i * length
// onwards of `keys`) and version i of `versions`; later slots keep their contents. `num_keys`
// must not exceed the slots per entry. Result 0.
[[nodiscard]] ReaderStatus phKeyStore_LoadEntry(phKeyStore_Context *ctx, uint16_t num_keys,
                                                uint16_t key_no, uint16_t counter_no,
                                                uint16_t key_type, const uint8_t *keys,
                                                const uint16_t *versions);

// Writes the version of every slot of `key_no` into `versions` (buffer of `size_bytes`), the
// number of slots and the entry's type. A buffer below 2 bytes per slot gives 0xE204.
[[nodiscard]] ReaderStatus phKeyStore_GetEntryInfo(phKeyStore_Context *ctx, uint16_t key_no,
                                                   uint16_t size_bytes, uint16_t *versions,
                                                   uint16_t *num_slots, uint16_t *key_type);

// Copies the key of `key_no` with `version` into `key` (buffer of `size_bytes`) and its type
// into `*key_type`. A bound usage counter is checked and counted first: exhausted gives 0xE226;
// a buffer shorter than the key then gives 0xE204 with the use still counted. Result 0.
[[nodiscard]] ReaderStatus phKeyStore_GetKey(phKeyStore_Context *ctx, uint16_t key_no,
                                             uint16_t version, uint16_t size_bytes, uint8_t *key,
                                             uint16_t *key_type);

// Sets the limit of counter `counter_no` (its count stays). Result 0.
[[nodiscard]] ReaderStatus phKeyStore_SetCounterLimit(phKeyStore_Context *ctx, uint16_t counter_no,
                                                      uint32_t limit);

// Reads limit and count of counter `counter_no`. Result 0.
[[nodiscard]] ReaderStatus phKeyStore_GetCounter(phKeyStore_Context *ctx, uint16_t counter_no,
                                                 uint32_t *limit, uint32_t *count);

// Operations of the generic key-store interface that this store does not provide: each answers
// 0xE223 after the identifier check and does nothing.
[[nodiscard]] ReaderStatus phKeyStore_FormatKeyEntry(phKeyStore_Context *ctx, uint16_t key_no,
                                                     uint16_t key_type);
[[nodiscard]] ReaderStatus phKeyStore_SetFullKeyEntry(phKeyStore_Context *ctx, uint16_t num_keys,
                                                      uint16_t key_no);
[[nodiscard]] ReaderStatus phKeyStore_SetConfig(phKeyStore_Context *ctx, uint16_t config,
                                                uint16_t value);
[[nodiscard]] ReaderStatus phKeyStore_GetConfig(phKeyStore_Context *ctx, uint16_t config,
                                                uint16_t *value);
