// MIFARE Classic card model; see mifare_classic_card.h for the memory layout and the commands.
#include "sim/cards/mifare_classic_card.h"

#include <cassert>
#include <cstring>

namespace {
constexpr uint8_t CMD_AUTH_A = 0x60;
constexpr uint8_t CMD_AUTH_B = 0x61;
constexpr uint8_t CMD_READ = 0x30;
constexpr uint8_t CMD_WRITE = 0xA0;
constexpr uint8_t CMD_DECREMENT = 0xC0;
constexpr uint8_t CMD_INCREMENT = 0xC1;
constexpr uint8_t CMD_RESTORE = 0xC2;
constexpr uint8_t CMD_TRANSFER = 0xB0;

constexpr std::array<uint8_t, 16> FACTORY_TRAILER = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

bool mfc_value_block_decode(const std::array<uint8_t, 16> &block, int32_t &value) {
    const uint32_t v = le32(&block[0]), inv = le32(&block[4]), copy = le32(&block[8]);
    if (v != copy || v != ~inv)
        return false;
    if (block[12] != block[14] || block[13] != block[15] ||
        block[12] != static_cast<uint8_t>(~block[13]))
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

std::array<uint8_t, 16> mfc_value_block(int32_t value, uint8_t address) {
    std::array<uint8_t, 16> b{};
    const uint32_t v = static_cast<uint32_t>(value);
    put_le32(&b[0], v);
    put_le32(&b[4], ~v);
    put_le32(&b[8], v);
    b[12] = b[14] = address;
    b[13] = b[15] = static_cast<uint8_t>(~address);
    return b;
}

MifareClassicCard::MifareClassicCard(const CardFamily &family, std::vector<uint8_t> uid)
    : Iso14443aCard(family, std::move(uid)) {
    assert(family.model == CardModelKind::MifareClassic);
    memory_.assign(size_t{block_count()} * 16, 0);
    for (unsigned s = 0; s < sector_count(); ++s)
        set_block(trailer_block(s), FACTORY_TRAILER);
    // Block 0: UID (and BCC for a 4-byte UID), SAK, ATQA, manufacturer bytes.
    const std::vector<uint8_t> &id = this->uid();
    std::vector<uint8_t> b0(id);
    if (id.size() == 4)
        b0.push_back(static_cast<uint8_t>(id[0] ^ id[1] ^ id[2] ^ id[3]));
    const unsigned levels = iso14443a_cascade_levels(static_cast<unsigned>(id.size()));
    b0.push_back(family.sak[levels - 1]);
    b0.push_back(family.atqa[0]);
    b0.push_back(family.atqa[1]);
    for (uint8_t i = 0; b0.size() < 16; ++i)
        b0.push_back(static_cast<uint8_t>(0x60 + i));
    std::memcpy(memory_.data(), b0.data(), 16);
}

// ---- geometry ---------------------------------------------------------------------------

unsigned MifareClassicCard::block_count() const {
    const unsigned s = sector_count();
    return s <= 32 ? 4 * s : 128 + 16 * (s - 32);
}

unsigned MifareClassicCard::sector_of_block(unsigned block) {
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

unsigned MifareClassicCard::first_block_of_sector(unsigned sector) {
    return sector < 32 ? 4 * sector : 128 + 16 * (sector - 32);
}

unsigned MifareClassicCard::blocks_in_sector(unsigned sector) {
    return sector < 32 ? 4 : 16;
}

unsigned MifareClassicCard::trailer_block(unsigned sector) {
    return first_block_of_sector(sector) + blocks_in_sector(sector) - 1;
}

std::array<uint8_t, 16> MifareClassicCard::block(unsigned block) const {
    std::array<uint8_t, 16> out{};
    if (block < block_count())
        std::memcpy(out.data(), memory_.data() + size_t{block} * 16, 16);
    return out;
}

void MifareClassicCard::set_block(unsigned block, const std::array<uint8_t, 16> &bytes) {
    if (block < block_count())
        std::memcpy(memory_.data() + size_t{block} * 16, bytes.data(), 16);
}

// ---- protocol state ---------------------------------------------------------------------

void MifareClassicCard::drop_protocol_state() {
    auth_sector_ = -1;
    auth_key_b_ = false;
    pending_ = Pending::None;
    transfer_valid_ = false;
}

void MifareClassicCard::on_power(bool) {
    drop_protocol_state();
}

void MifareClassicCard::on_leave_active() {
    drop_protocol_state();
}

// ---- access conditions ------------------------------------------------------------------

namespace {
// Rights of one operation: which keys may do it.
constexpr uint8_t KEY_A = 1, KEY_B = 2, KEY_AB = 3, NEVER = 0;

// Data blocks, by access value C1 C2 C3 (C1 the high bit): read, write, increment, and the
// column shared by decrement, transfer and restore.
constexpr uint8_t DATA_RIGHTS[8][4] = {
    {KEY_AB, KEY_AB, KEY_AB, KEY_AB}, // 000
    {KEY_AB, NEVER, NEVER, KEY_AB},   // 001
    {KEY_AB, NEVER, NEVER, NEVER},    // 010
    {KEY_B, KEY_B, NEVER, NEVER},     // 011
    {KEY_AB, KEY_B, NEVER, NEVER},    // 100
    {KEY_B, NEVER, NEVER, NEVER},     // 101
    {KEY_AB, KEY_B, KEY_B, KEY_AB},   // 110
    {NEVER, NEVER, NEVER, NEVER},     // 111
};

// Trailer, by the access value of its own block 3: write key A, read the access bits, write
// the access bits (with the general purpose byte), read key B, write key B. Key A never reads.
enum TrailerPart { WRITE_KEY_A, READ_ACCESS, WRITE_ACCESS, READ_KEY_B, WRITE_KEY_B };
constexpr uint8_t TRAILER_RIGHTS[8][5] = {
    {KEY_A, KEY_A, NEVER, KEY_A, KEY_A},  // 000
    {KEY_A, KEY_A, KEY_A, KEY_A, KEY_A},  // 001
    {NEVER, KEY_A, NEVER, KEY_A, NEVER},  // 010
    {KEY_B, KEY_AB, KEY_B, NEVER, KEY_B}, // 011
    {KEY_B, KEY_AB, NEVER, NEVER, KEY_B}, // 100
    {NEVER, KEY_AB, KEY_B, NEVER, NEVER}, // 101
    {NEVER, KEY_AB, NEVER, NEVER, NEVER}, // 110
    {NEVER, KEY_AB, NEVER, NEVER, NEVER}, // 111
};

// The access value of bit group `group` (0-2 data, 3 trailer) of a trailer; false when the
// inverted copies of C1, C2 and C3 do not match, which blocks the whole sector.
bool trailer_access_value(const std::array<uint8_t, 16> &t, unsigned group, unsigned &value) {
    const unsigned c1 = t[7] >> 4, c2 = t[8] & 0x0Fu, c3 = t[8] >> 4;
    const unsigned c1_inv = t[6] & 0x0Fu, c2_inv = t[6] >> 4, c3_inv = t[7] & 0x0Fu;
    if ((c1 ^ c1_inv) != 0x0Fu || (c2 ^ c2_inv) != 0x0Fu || (c3 ^ c3_inv) != 0x0Fu)
        return false;
    value = ((c1 >> group) & 1u) << 2 | ((c2 >> group) & 1u) << 1 | ((c3 >> group) & 1u);
    return true;
}

// Trailer values whose key B reads back (and so cannot authenticate): 000, 001, 010.
bool value_reads_key_b(unsigned trailer_value) {
    return trailer_value <= 2;
}
} // namespace

// Bit group of a block: its offset in a 4-block sector; in a 16-block sector blocks 0-4, 5-9
// and 10-14 share groups 0, 1 and 2, and the trailer is group 3.
unsigned MifareClassicCard::access_group(unsigned blk) {
    const unsigned sector = sector_of_block(blk);
    const unsigned offset = blk - first_block_of_sector(sector);
    if (blocks_in_sector(sector) == 4)
        return offset;
    return offset == 15 ? 3 : offset / 5;
}

bool MifareClassicCard::key_may(uint8_t rights) const {
    return (rights & (auth_key_b_ ? KEY_B : KEY_A)) != 0;
}

bool MifareClassicCard::trailer_part_allowed(unsigned sector, int part) const {
    unsigned value = 0;
    if (!trailer_access_value(block(trailer_block(sector)), 3, value))
        return false;
    return key_may(TRAILER_RIGHTS[value][part]);
}

bool MifareClassicCard::access_allows(MfcOperation op, unsigned blk) const {
    if (auth_sector_ < 0)
        return false;
    const unsigned sector = sector_of_block(blk);
    if (sector != static_cast<unsigned>(auth_sector_))
        return false;
    unsigned value = 0;
    const std::array<uint8_t, 16> t = block(trailer_block(sector));
    if (!trailer_access_value(t, access_group(blk), value))
        return false; // a sector with broken access bits refuses everything
    if (blk == trailer_block(sector)) {
        // A trailer reads where its access bits do and takes a write where any part of it may
        // be written; the parts not allowed stay as they are (second_step).
        if (op == MfcOperation::Read)
            return key_may(TRAILER_RIGHTS[value][READ_ACCESS]);
        if (op == MfcOperation::Write)
            return key_may(TRAILER_RIGHTS[value][WRITE_KEY_A] |
                           TRAILER_RIGHTS[value][WRITE_ACCESS] |
                           TRAILER_RIGHTS[value][WRITE_KEY_B]);
        return false;
    }
    const unsigned column = op == MfcOperation::Read        ? 0
                            : op == MfcOperation::Write     ? 1
                            : op == MfcOperation::Increment ? 2
                                                            : 3;
    return key_may(DATA_RIGHTS[value][column]);
}

// Key B reads back where the trailer's own access value is 000, 001 or 010.
bool MifareClassicCard::key_b_readable(unsigned sector) const {
    unsigned value = 0;
    return trailer_access_value(block(trailer_block(sector)), 3, value) && value_reads_key_b(value);
}

std::array<uint8_t, 16> MifareClassicCard::read_view(unsigned blk) const {
    std::array<uint8_t, 16> out = block(blk);
    const unsigned sector = sector_of_block(blk);
    if (blk == trailer_block(sector)) {
        std::fill(out.begin(), out.begin() + 6, uint8_t{0});
        if (!key_b_readable(sector) || !trailer_part_allowed(sector, READ_KEY_B))
            std::fill(out.begin() + 10, out.end(), uint8_t{0});
    }
    return out;
}

RfAnswer MifareClassicCard::nak_invalid() {
    const uint8_t code = transfer_valid_ ? MFC_NAK_INVALID_TB_VALID : MFC_NAK_INVALID;
    fall_back();
    return answer_4bit(code);
}

RfAnswer MifareClassicCard::nak_transmission() {
    const uint8_t code = transfer_valid_ ? MFC_NAK_CRC_TB_VALID : MFC_NAK_CRC;
    fall_back();
    return answer_4bit(code);
}

// ---- frames -----------------------------------------------------------------------------

RfAnswer MifareClassicCard::on_active_frame(const RfFrame &frame) {
    if (frame.bytes.empty() || frame.last_bits != 0) { // a short or bit frame: not a command
        fall_back();
        return rf_answer_silent();
    }
    if (pending_ == Pending::AuthToken) {
        // The reader's token (8 bytes, no CRC) to the nonce sent in clear: the model does not
        // run the cipher, so no token ever fits.
        fall_back();
        return rf_answer_silent();
    }
    std::vector<uint8_t> payload;
    if (!frame_payload(frame, payload))
        return nak_transmission();
    if (pending_ != Pending::None)
        return second_step(payload);
    return memory_command(payload);
}

RfAnswer MifareClassicCard::memory_command(const std::vector<uint8_t> &p) {
    const uint8_t command = p[0];
    if ((command == CMD_AUTH_A || command == CMD_AUTH_B) && p.size() == 2) {
        // The nonce goes out in clear; the reader's answer can only come through MFAuthent.
        nonce_seed_ = nonce_seed_ * 1103515245u + 12345u;
        std::vector<uint8_t> nonce(4);
        put_le32(nonce.data(), nonce_seed_);
        pending_ = Pending::AuthToken;
        auth_sector_ = -1;
        return rf_answer_frame(nonce);
    }
    const bool memory = command == CMD_READ || command == CMD_WRITE || command == CMD_INCREMENT ||
                        command == CMD_DECREMENT || command == CMD_RESTORE ||
                        command == CMD_TRANSFER;
    if (!memory) {
        fall_back(); // not a command of the card
        return rf_answer_silent();
    }
    if (p.size() != 2 || !authenticated() || p[1] >= block_count())
        return nak_invalid();
    const unsigned blk = p[1];
    const unsigned sector = sector_of_block(blk);
    const bool trailer = blk == trailer_block(sector);
    switch (command) {
    case CMD_READ:
        if (!access_allows(MfcOperation::Read, blk))
            return nak_invalid();
        {
            const std::array<uint8_t, 16> data = read_view(blk);
            return answer_with_crc(std::vector<uint8_t>(data.begin(), data.end()));
        }
    case CMD_WRITE:
        if (blk == 0 || !access_allows(MfcOperation::Write, blk))
            return nak_invalid();
        pending_ = Pending::Write;
        pending_block_ = blk;
        return answer_4bit(MFC_ACK);
    case CMD_INCREMENT:
    case CMD_DECREMENT:
    case CMD_RESTORE: {
        const MfcOperation op = command == CMD_INCREMENT   ? MfcOperation::Increment
                                : command == CMD_DECREMENT ? MfcOperation::Decrement
                                                           : MfcOperation::Restore;
        int32_t value = 0;
        if (blk == 0 || trailer || !mfc_value_block_decode(block(blk), value) ||
            !access_allows(op, blk))
            return nak_invalid();
        pending_ = Pending::Value;
        pending_command_ = command;
        pending_block_ = blk;
        return answer_4bit(MFC_ACK);
    }
    case CMD_TRANSFER:
        if (blk == 0 || trailer || !transfer_valid_ || !access_allows(MfcOperation::Transfer, blk))
            return nak_invalid();
        set_block(blk, transfer_);
        return answer_4bit(MFC_ACK);
    default:
        break;
    }
    fall_back();
    return rf_answer_silent();
}

RfAnswer MifareClassicCard::second_step(const std::vector<uint8_t> &p) {
    const Pending pending = pending_;
    pending_ = Pending::None;
    switch (pending) {
    case Pending::Write: {
        if (p.size() != 16)
            return nak_invalid();
        std::array<uint8_t, 16> data{};
        std::copy(p.begin(), p.end(), data.begin());
        const unsigned sector = sector_of_block(pending_block_);
        if (pending_block_ == trailer_block(sector)) {
            // Each part is written only where the key may write it; the rest stays. The rights
            // are those of the access bits before this write.
            std::array<uint8_t, 16> merged = block(pending_block_);
            if (trailer_part_allowed(sector, WRITE_KEY_A))
                std::copy(data.begin(), data.begin() + 6, merged.begin());
            if (trailer_part_allowed(sector, WRITE_ACCESS))
                std::copy(data.begin() + 6, data.begin() + 10, merged.begin() + 6);
            if (trailer_part_allowed(sector, WRITE_KEY_B))
                std::copy(data.begin() + 10, data.end(), merged.begin() + 10);
            data = merged;
        }
        set_block(pending_block_, data);
        return answer_4bit(MFC_ACK);
    }
    case Pending::Value: {
        if (p.size() != 4)
            return nak_invalid();
        std::array<uint8_t, 16> src = block(pending_block_);
        int32_t value = 0;
        if (!mfc_value_block_decode(src, value))
            return nak_invalid();
        const uint32_t operand = le32(p.data());
        uint32_t v = static_cast<uint32_t>(value);
        if (pending_command_ == CMD_INCREMENT)
            v += operand;
        else if (pending_command_ == CMD_DECREMENT)
            v -= operand;
        transfer_ = mfc_value_block(static_cast<int32_t>(v), src[12]);
        transfer_valid_ = true;
        return rf_answer_silent(); // success has no answer: the reader's time-out is normal
    }
    case Pending::AuthToken:
    case Pending::None:
        break;
    }
    return memory_command(p);
}

// ---- MFAuthent --------------------------------------------------------------------------

// The card answers the authentication command of any block it has with its nonce. The reader's
// key and UID enter the cipher: when either differs from the card's, the reader's token does not
// decrypt and the card stays silent (WrongKey), back to IDLE (HALT).
RfAuthAnswer MifareClassicCard::on_authenticate(uint8_t auth_command, uint8_t blk,
                                                const uint8_t *key, const uint8_t *uid) {
    if (auth_command != CMD_AUTH_A && auth_command != CMD_AUTH_B) {
        fall_back();
        return RfAuthAnswer::Silent;
    }
    if (blk >= block_count()) {
        fall_back();
        return RfAuthAnswer::Nak;
    }
    const unsigned sector = sector_of_block(blk);
    const std::array<uint8_t, 16> t = block(trailer_block(sector));
    const uint8_t *own_key = auth_command == CMD_AUTH_A ? &t[0] : &t[10];
    const std::array<uint8_t, 4> own_uid = auth_uid();
    // A key B that reads back is data, not a key: the card refuses it as it refuses a wrong key.
    const bool key_b_is_data = auth_command == CMD_AUTH_B && key_b_readable(sector);
    if (key_b_is_data || std::memcmp(key, own_key, 6) != 0 ||
        std::memcmp(uid, own_uid.data(), 4) != 0) {
        fall_back();
        return RfAuthAnswer::WrongKey;
    }
    pending_ = Pending::None;
    transfer_valid_ = false;
    auth_sector_ = static_cast<int>(sector);
    auth_key_b_ = auth_command == CMD_AUTH_B;
    set_crypto(true);
    return RfAuthAnswer::Accept;
}
