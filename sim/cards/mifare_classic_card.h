// MIFARE Classic card model (Mini, 1K, 4K): sector memory with trailers, authentication per
// sector through the chip's MFAuthent, and the memory commands of an ACTIVE card.
//
// Memory: blocks of 16 bytes; sectors 0-31 of 4 blocks (blocks 0-127), sectors 32-39 of 16
// blocks (4K, blocks 128-255). The last block of a sector is its trailer:
//   offset size meaning
//   0      6    key A (never reads back: zeros)
//   6      3    access bits (byte 6 = ~C2 << 4 | ~C1, 7 = C1 << 4 | ~C3, 8 = C3 << 4 | C2)
//   9      1    general purpose byte
//   10     6    key B (reads back only where the trailer's own access bits allow it)
// Factory state: keys FF x 6, access bytes FF 07 80, general byte 69; block 0 holds the UID
// (with its BCC for a 4-byte UID), SAK, ATQA and manufacturer bytes and is read-only.
//
// Commands of an ACTIVE card (all with CRC_A; under Crypto1 once authenticated):
//   30 b        READ: 16 bytes
//   A0 b        WRITE step 1: ACK; step 2: 16 bytes: ACK
//   C1/C0/C2 b  INCREMENT/DECREMENT/RESTORE step 1 (value block only): ACK; step 2: 4-byte
//               operand (LSB first) into the transfer buffer: no answer
//   B0 b        TRANSFER: the transfer buffer into block b: ACK
//   60/61 b     authentication sent as a plain frame: the card's nonce, then nothing (the model
//               authenticates only through MFAuthent)
// Every failure answers a 4-bit NAK (0/4 invalid operation, 1/5 parity or CRC error; 0 and 1
// while the transfer buffer is valid) and sends the card back to IDLE (HALT). Memory commands
// need an authentication for the block's sector and the sector's access conditions
// (access_allows): data blocks by the C1 C2 C3 of their bit group (in 16-block sectors blocks
// 0-4, 5-9 and 10-14 share a group), the trailer by its own. Where key B reads back (trailer
// 000, 001, 010) it cannot authenticate. A trailer WRITE is acknowledged and writes only the
// parts (key A; access bits with the general byte; key B) the key may write. Access bits whose
// inverted copies do not match block the whole sector: every memory command is refused.
#pragma once

#include "sim/cards/iso14443a_card.h"

#include <array>
#include <cstdint>
#include <vector>

constexpr uint8_t MFC_ACK = 0x0A;
constexpr uint8_t MFC_NAK_INVALID_TB_VALID = 0x00;
constexpr uint8_t MFC_NAK_CRC_TB_VALID = 0x01;
constexpr uint8_t MFC_NAK_INVALID = 0x04;
constexpr uint8_t MFC_NAK_CRC = 0x05;

// What a memory command does to a block, for the access conditions.
enum class MfcOperation { Read, Write, Increment, Decrement, Transfer, Restore };

class MifareClassicCard : public Iso14443aCard {
  public:
    // `family` must be a MIFARE Classic family (memory_sectors 5, 16 or 40).
    MifareClassicCard(const CardFamily &family, std::vector<uint8_t> uid);

    // Geometry.
    unsigned sector_count() const { return family().memory_sectors; }
    unsigned block_count() const;
    static unsigned sector_of_block(unsigned block);
    static unsigned first_block_of_sector(unsigned sector);
    static unsigned blocks_in_sector(unsigned sector);
    static unsigned trailer_block(unsigned sector);

    // The stored block (16 bytes), as the card holds it: tests read and prepare memory here.
    std::array<uint8_t, 16> block(unsigned block) const;
    void set_block(unsigned block, const std::array<uint8_t, 16> &bytes);

    bool authenticated() const { return auth_sector_ >= 0; }

  protected:
    RfAnswer on_active_frame(const RfFrame &frame) override;
    RfAuthAnswer on_authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                 const uint8_t *uid) override;
    void on_power(bool on) override;
    void on_leave_active() override;

    // Whether the authenticated key may do `op` on `block` (in the authenticated sector).
    virtual bool access_allows(MfcOperation op, unsigned block) const;

  private:
    enum class Pending { None, Write, Value, AuthToken };

    RfAnswer nak_invalid();
    RfAnswer nak_transmission();
    RfAnswer memory_command(const std::vector<uint8_t> &payload);
    RfAnswer second_step(const std::vector<uint8_t> &payload);
    std::array<uint8_t, 16> read_view(unsigned block) const;
    bool key_b_readable(unsigned sector) const;
    static unsigned access_group(unsigned block);
    bool key_may(uint8_t rights) const;
    bool trailer_part_allowed(unsigned sector, int part) const;
    void drop_protocol_state();

    std::vector<uint8_t> memory_;
    int auth_sector_ = -1;
    bool auth_key_b_ = false;
    Pending pending_ = Pending::None;
    uint8_t pending_command_ = 0;
    unsigned pending_block_ = 0;
    std::array<uint8_t, 16> transfer_{};
    bool transfer_valid_ = false;
    uint32_t nonce_seed_ = 0x01200145u;
};

// A value block: value (LSB first), its inverse, the value, then address, ~address, address,
// ~address. True and the value when `block` is one.
bool mfc_value_block_decode(const std::array<uint8_t, 16> &block, int32_t &value);
std::array<uint8_t, 16> mfc_value_block(int32_t value, uint8_t address);
