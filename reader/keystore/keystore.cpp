// Key store; see keystore.h.
#include "reader/keystore/keystore.h"

#include <cstring>

namespace {
// Keeps keys in one flat array of version slots that the caller provides, found by key number and
// then by position or version. Initialisation must come first, because the later operations refuse
// a context without the identifier. An entry needs a type before single keys can be written:
// clearing sets it alone, while loading sets type, counter and keys in one step. Reading a key
// looks up its version, charges the entry's counter if one is bound, and copies the key out.
// Nothing here locks, so callers sharing a context must take turns.
constexpr ReaderStatus KS_WRONG_CONTEXT = COMP_KEYSTORE | ERR_WRONG_CONTEXT;
constexpr ReaderStatus KS_INVALID = COMP_KEYSTORE | ERR_INVALID_PARAMETER;
constexpr ReaderStatus KS_OVERFLOW = COMP_KEYSTORE | ERR_BUFFER_OVERFLOW;
constexpr ReaderStatus KS_UNSUPPORTED = COMP_KEYSTORE | ERR_UNSUPPORTED_PARAMETER;
constexpr ReaderStatus KS_KEY = COMP_KEYSTORE | ERR_KEY;

// Indexed by key type. No length may exceed KEYSTORE_KEY_BYTES, since the copies into a slot rely
// on this table alone for their size. A higher KEYTYPE_MAX without a new value here would give
// that type length 0.
constexpr uint16_t KEY_LENGTH_BY_TYPE[KEYTYPE_MAX + 1] = {16, 24, 32, 8, 16, 24, 12};

// The null test has to come first, as the second test reads through the pointer.
bool wrong_context(const phKeyStore_Context *ctx) {
    return ctx == nullptr || ctx->wIdentifier != KEYSTORE_ID;
}

// With 3 slots per entry, key 2 at position 1 is slot 2 * 3 + 1 = 7. The cast widens the product
// before it can overflow an int. Neither index is checked here, so callers must do that
// beforehand.
KeyVersionSlot *slot_at(phKeyStore_Context *ctx, uint16_t key_no, uint16_t position) {
    return &ctx->pKeyVersionSlots[static_cast<size_t>(key_no) * ctx->wSlotsPerEntry + position];
}

// The first slot of `key_no` holding `version`, or null.
KeyVersionSlot *slot_by_version(phKeyStore_Context *ctx, uint16_t key_no, uint16_t version) {
    // Versions need not be unique within an entry; the lowest position wins. Cleared slots carry
    // version 0, so replacing version 0 fills the first of them.
    for (uint16_t p = 0; p < ctx->wSlotsPerEntry; ++p)
        if (slot_at(ctx, key_no, p)->wVersion == version)
            return slot_at(ctx, key_no, p);
    return nullptr;
}
} // namespace

uint16_t phKeyStore_KeyLength(uint16_t key_type) {
    return key_type <= KEYTYPE_MAX ? KEY_LENGTH_BY_TYPE[key_type] : 0;
}

ReaderStatus phKeyStore_Sw_Init(phKeyStore_Context *ctx, uint16_t size, KeyEntry *entries,
                                uint16_t num_entries, KeyVersionSlot *slots,
                                uint16_t slots_per_entry, KeyUsageCounter *counters,
                                uint16_t num_counters) {
    // The size comparison catches a caller built with a different layout of the context, before
    // anything is written to it.
    if (size != sizeof(phKeyStore_Context))
        return KS_WRONG_CONTEXT;
    ctx->wIdentifier = KEYSTORE_ID;
    ctx->pKeyEntries = entries;
    ctx->pKeyVersionSlots = slots;
    ctx->wNumKeyEntries = num_entries;
    ctx->wSlotsPerEntry = slots_per_entry;
    ctx->pKeyUsageCounters = counters;
    ctx->wNumUsageCounters = num_counters;
    // slot_at works from the slot array and the slots per entry, so both must be stored in the
    // context before this loop.
    for (uint16_t n = 0; n < num_entries; ++n) {
        entries[n].wKeyType = KEYTYPE_NOT_FORMATTED;
        entries[n].wCounterNo = KEYSTORE_NO_COUNTER;
        for (uint16_t p = 0; p < slots_per_entry; ++p)
            slot_at(ctx, n, p)->wVersion = 0;
    }
    for (uint16_t c = 0; c < num_counters; ++c) {
        counters[c].dwLimit = 0xFFFFFFFFu;
        counters[c].dwCount = 0;
    }
    return SUCCESS;
}

ReaderStatus phKeyStore_ClearEntry(phKeyStore_Context *ctx, uint16_t key_no, uint16_t key_type) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    // The type check also refuses KEYTYPE_NOT_FORMATTED, so an entry cannot be turned back into an
    // unformatted one this way.
    if (key_no >= ctx->wNumKeyEntries || key_type > KEYTYPE_MAX)
        return KS_INVALID;
    ctx->pKeyEntries[key_no].wKeyType = key_type;
    ctx->pKeyEntries[key_no].wCounterNo = KEYSTORE_NO_COUNTER;
    for (uint16_t p = 0; p < ctx->wSlotsPerEntry; ++p) {
        KeyVersionSlot *slot = slot_at(ctx, key_no, p);
        slot->wVersion = 0;
        // Clears the whole buffer and not just the length of the type, so nothing of a longer
        // earlier key remains behind a shorter one.
        std::memset(slot->abKey, 0, sizeof slot->abKey);
    }
    return SUCCESS;
}

ReaderStatus phKeyStore_ReplaceKey(phKeyStore_Context *ctx, uint16_t key_no, uint16_t old_version,
                                   uint16_t key_type, const uint8_t *key, uint16_t new_version) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    if (key_no >= ctx->wNumKeyEntries || key_type != ctx->pKeyEntries[key_no].wKeyType)
        return KS_INVALID;
    // The slot is searched before anything is written, so an unknown old version leaves the entry
    // as it was.
    KeyVersionSlot *slot = slot_by_version(ctx, key_no, old_version);
    if (!slot)
        return KS_INVALID;
    // The length follows from the type, so `key` must point to at least that many bytes. Bytes of
    // the slot beyond it keep their contents.
    std::memcpy(slot->abKey, key, phKeyStore_KeyLength(key_type));
    slot->wVersion = new_version;
    return SUCCESS;
}

ReaderStatus phKeyStore_SetKeyAtSlot(phKeyStore_Context *ctx, uint16_t key_no, uint16_t position,
                                     uint16_t key_type, const uint8_t *key, uint16_t version) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    if (key_no >= ctx->wNumKeyEntries || position >= ctx->wSlotsPerEntry ||
        key_type != ctx->pKeyEntries[key_no].wKeyType)
        return KS_INVALID;
    // The slot is chosen by position alone and its present version is not looked at. Writing a
    // version that a lower position already holds makes this key unreachable by version.
    KeyVersionSlot *slot = slot_at(ctx, key_no, position);
    std::memcpy(slot->abKey, key, phKeyStore_KeyLength(key_type));
    slot->wVersion = version;
    return SUCCESS;
}

ReaderStatus phKeyStore_BindCounter(phKeyStore_Context *ctx, uint16_t key_no, uint16_t counter_no) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    // KEYSTORE_NO_COUNTER is always out of range here, because the number of counters is 16 bits
    // wide; a binding is removed by clearing the entry.
    if (key_no >= ctx->wNumKeyEntries || counter_no >= ctx->wNumUsageCounters)
        return KS_INVALID;
    // The count is not reset, and several entries may share one counter and so use up a common
    // limit.
    ctx->pKeyEntries[key_no].wCounterNo = counter_no;
    return SUCCESS;
}

ReaderStatus phKeyStore_LoadEntry(phKeyStore_Context *ctx, uint16_t num_keys, uint16_t key_no,
                                  uint16_t counter_no, uint16_t key_type, const uint8_t *keys,
                                  const uint16_t *versions) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    // A valid counter is required, so loading cannot produce an uncounted entry. Zero keys are
    // accepted and change only the type and the counter.
    if (key_no >= ctx->wNumKeyEntries || num_keys > ctx->wSlotsPerEntry ||
        counter_no >= ctx->wNumUsageCounters || key_type > KEYTYPE_MAX)
        return KS_INVALID;
    ctx->pKeyEntries[key_no].wKeyType = key_type;
    ctx->pKeyEntries[key_no].wCounterNo = counter_no;
    const uint16_t len = phKeyStore_KeyLength(key_type);
    for (uint16_t i = 0; i < num_keys; ++i) {
        KeyVersionSlot *slot = slot_at(ctx, key_no, i);
        // The keys lie packed at the length of their type, not at the slot size: for type 1, with
        // 24 bytes, key 2 starts at offset 48.
        std::memcpy(slot->abKey, keys + static_cast<size_t>(i) * len, len);
        slot->wVersion = versions[i];
    }
    return SUCCESS;
}

ReaderStatus phKeyStore_GetEntryInfo(phKeyStore_Context *ctx, uint16_t key_no, uint16_t size_bytes,
                                     uint16_t *versions, uint16_t *num_slots, uint16_t *key_type) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    if (key_no >= ctx->wNumKeyEntries)
        return KS_INVALID;
    // The size is in bytes but versions take two each, so 3 slots need at least 6.
    if (size_bytes < 2u * ctx->wSlotsPerEntry)
        return KS_OVERFLOW;
    for (uint16_t p = 0; p < ctx->wSlotsPerEntry; ++p)
        versions[p] = slot_at(ctx, key_no, p)->wVersion;
    *num_slots = ctx->wSlotsPerEntry;
    *key_type = ctx->pKeyEntries[key_no].wKeyType;
    return SUCCESS;
}

ReaderStatus phKeyStore_GetKey(phKeyStore_Context *ctx, uint16_t key_no, uint16_t version,
                               uint16_t size_bytes, uint8_t *key, uint16_t *key_type) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    if (key_no >= ctx->wNumKeyEntries)
        return KS_INVALID;
    // The lookup comes before the counting, so asking for a missing version does not cost a use.
    const KeyVersionSlot *slot = slot_by_version(ctx, key_no, version);
    if (!slot)
        return KS_INVALID;
    const KeyEntry &entry = ctx->pKeyEntries[key_no];
    if (entry.wCounterNo != KEYSTORE_NO_COUNTER) {
        if (entry.wCounterNo >= ctx->wNumUsageCounters)
            return KS_INVALID;
        KeyUsageCounter &counter = ctx->pKeyUsageCounters[entry.wCounterNo];
        // With limit 3 the calls at counts 0, 1 and 2 succeed and the fourth gives KS_KEY. Testing
        // with >= also holds when the limit was later set below the count.
        if (counter.dwCount >= counter.dwLimit)
            return KS_KEY;
        ++counter.dwCount;
    }
    // Slots do not record a length, so the entry's current type decides how many bytes are copied.
    const uint16_t len = phKeyStore_KeyLength(entry.wKeyType);
    if (len > size_bytes)
        return KS_OVERFLOW; // the use counted above stays counted
    std::memcpy(key, slot->abKey, len);
    *key_type = entry.wKeyType;
    return SUCCESS;
}

ReaderStatus phKeyStore_SetCounterLimit(phKeyStore_Context *ctx, uint16_t counter_no,
                                        uint32_t limit) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    if (counter_no >= ctx->wNumUsageCounters)
        return KS_INVALID;
    // A limit at or below the present count blocks the keys bound to this counter at once, and
    // raising it above the count releases them again.
    ctx->pKeyUsageCounters[counter_no].dwLimit = limit;
    return SUCCESS;
}

ReaderStatus phKeyStore_GetCounter(phKeyStore_Context *ctx, uint16_t counter_no, uint32_t *limit,
                                   uint32_t *count) {
    if (wrong_context(ctx))
        return KS_WRONG_CONTEXT;
    if (counter_no >= ctx->wNumUsageCounters)
        return KS_INVALID;
    *limit = ctx->pKeyUsageCounters[counter_no].dwLimit;
    *count = ctx->pKeyUsageCounters[counter_no].dwCount;
    return SUCCESS;
}

ReaderStatus phKeyStore_FormatKeyEntry(phKeyStore_Context *ctx, uint16_t, uint16_t) {
    return wrong_context(ctx) ? KS_WRONG_CONTEXT : KS_UNSUPPORTED;
}

ReaderStatus phKeyStore_SetFullKeyEntry(phKeyStore_Context *ctx, uint16_t, uint16_t) {
    return wrong_context(ctx) ? KS_WRONG_CONTEXT : KS_UNSUPPORTED;
}

ReaderStatus phKeyStore_SetConfig(phKeyStore_Context *ctx, uint16_t, uint16_t) {
    return wrong_context(ctx) ? KS_WRONG_CONTEXT : KS_UNSUPPORTED;
}

// The output is left untouched, so the caller must not read a value from it after this status.
ReaderStatus phKeyStore_GetConfig(phKeyStore_Context *ctx, uint16_t, uint16_t *) {
    return wrong_context(ctx) ? KS_WRONG_CONTEXT : KS_UNSUPPORTED;
}
