// Helpers shared by the source files of the DESFire EV1 card model (desfire_ev1_card.h): byte
// order of the native commands (little-endian, 3-byte sizes and offsets), the card's modes and
// access right values, key kinds, CRCs of cryptograms and the file classes. Only the model's
// own files include it.
#pragma once

#include "sim/cards/desfire_crypto_evp.h"
#include "sim/cards/desfire_ev1_card.h"

#include <algorithm>
#include <cstdint>

namespace desfire_card_util {

// Communication modes of file data (and of the secured part of a command).
constexpr uint8_t MODE_PLAIN = 0;
constexpr uint8_t MODE_MACED = 1;
constexpr uint8_t MODE_ENCIPHERED = 3;
// Access right values beside key numbers 0-D: F no key may, E anyone may.
constexpr unsigned NO_KEY = 0xF;
constexpr unsigned FREE = 0xE;
// Key settings bits of the card and of each application.
constexpr uint8_t KEY_SETTINGS_MASTER_CHANGEABLE = 0x01;
constexpr uint8_t KEY_SETTINGS_FREE_LISTING = 0x02;
constexpr uint8_t KEY_SETTINGS_FREE_CREATE_DELETE = 0x04;
constexpr uint8_t KEY_SETTINGS_CHANGEABLE = 0x08;

inline uint32_t get24(const Bytes &b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16;
}

inline int32_t get_s32(const Bytes &b, size_t at) {
    return static_cast<int32_t>(uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 |
                                uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24);
}

inline void put24(Bytes &b, uint32_t v) {
    for (int i = 0; i < 3; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes slice(const Bytes &b, size_t from, size_t len) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

inline Bytes rotate_left(const Bytes &b) {
    Bytes out(b.begin() + 1, b.end());
    out.push_back(b[0]);
    return out;
}

inline size_t padded(size_t len, size_t block) {
    return (len + block - 1) / block * block;
}

inline size_t key_bytes(DesfireKeyKind kind) {
    return kind == DesfireKeyKind::K3Des ? 24 : 16;
}

inline OracleKey oracle_type(DesfireKeyKind kind) {
    switch (kind) {
    case DesfireKeyKind::K3Des:
        return OracleKey::ThreeKey3Des;
    case DesfireKeyKind::Aes:
        return OracleKey::Aes;
    case DesfireKeyKind::Des2k:
        break;
    }
    return OracleKey::TwoKey3Des;
}

inline uint8_t kind_flags(DesfireKeyKind kind) {
    switch (kind) {
    case DesfireKeyKind::K3Des:
        return 0x40;
    case DesfireKeyKind::Aes:
        return 0x80;
    case DesfireKeyKind::Des2k:
        break;
    }
    return 0x00;
}

// Version of a DES-family key: bit 7 is the low bit of byte 0 ... bit 0 the low bit of byte 7.
inline uint8_t parity_version(const Bytes &key) {
    uint8_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = static_cast<uint8_t>(v << 1 | (key[i] & 1u));
    return v;
}

inline Bytes crc_a_bytes(const Bytes &data) {
    const uint16_t crc = oracle_crc_a(data);
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

inline Bytes crc32_bytes(const Bytes &data) {
    Bytes out;
    put32(out, oracle_crc32_no_final_xor(data));
    return out;
}

inline bool all_zero(const Bytes &b, size_t from) {
    return std::all_of(b.begin() + static_cast<long>(from), b.end(),
                       [](uint8_t x) { return x == 0; });
}

inline uint64_t allocation_of(uint64_t bytes) {
    return (bytes + DESFIRE_ALLOCATION_BYTES - 1) / DESFIRE_ALLOCATION_BYTES *
           DESFIRE_ALLOCATION_BYTES;
}

inline bool is_error(uint8_t status) {
    return status != DESFIRE_STATUS_OK && status != DESFIRE_STATUS_ADDITIONAL_FRAME &&
           status != DESFIRE_STATUS_NO_CHANGES;
}

inline bool is_data_file(DesfireFileType t) {
    return t == DesfireFileType::StdData || t == DesfireFileType::BackupData;
}

inline bool is_record_file(DesfireFileType t) {
    return t == DesfireFileType::LinearRecord || t == DesfireFileType::CyclicRecord;
}

inline bool is_value_file(DesfireFileType t) {
    return t == DesfireFileType::Value;
}

// A range of `length` items from `offset` inside `limit` items: the offset inside, and the end
// at most the limit (a zero length, "up to the end", passes when the offset does).
inline bool in_bounds(size_t offset, size_t length, size_t limit) {
    return offset < limit && offset + length <= limit;
}

} // namespace desfire_card_util
