// MIFARE Classic access conditions and block access. Decodes a sector trailer's access bits
// into one access value per block, looks up what a value allows by the system's own rule
// tables, and authenticates, reads and writes single blocks of a detected MIFARE Classic card
// through the MIFARE layer context the caller passes (its reader stack's, reader_stack.h).
//
// Sector trailer (16 bytes):
//   offset size meaning
//   0      6    key A
//   6      1    low nibble ~C1, high nibble ~C2
//   7      1    low nibble ~C3, high nibble C1
//   8      1    low nibble C2, high nibble C3
//   9      1    general purpose byte
//   10     6    key B
// Bit i of C1, C2, C3 belongs to block i of the sector (block 3 is the trailer); the access
// value of block i is C1_i * 4 + C2_i * 2 + C3_i. The look-ups take every sector to have four
// blocks (offset = block number modulo 4).
//
// Owns nothing; must not run while another user of the same reader polls it. Key bytes are
// never printed.
#pragma once

#include "reader/pal/mifare.h"

#include <cstdint>

// Rule codes of the look-ups.
constexpr int MFC_RULE_NEVER = 4;
constexpr int MFC_RULE_KEY_AB = 3;
constexpr int MFC_RULE_KEY_B = 2;
constexpr int MFC_RULE_NONE = 0; // the table has no rule for the operation or the value
constexpr int MFC_RULE_BAD_OFFSET = -1;

// Data-block operations.
constexpr int MFC_OP_READ = 1;
constexpr int MFC_OP_WRITE = 2;
constexpr int MFC_OP_INCREMENT = 3;
constexpr int MFC_OP_DECREMENT = 4; // also transfer and restore

// Trailer operations.
constexpr int MFC_OP_READ_KEY_A = 0;
constexpr int MFC_OP_WRITE_KEY_A = 1;
constexpr int MFC_OP_READ_ACCESS = 2;
constexpr int MFC_OP_WRITE_ACCESS = 3;
constexpr int MFC_OP_READ_KEY_B = 4;
constexpr int MFC_OP_WRITE_KEY_B = 5;

// Key selectors of mfc_auth_block.
constexpr int MFC_KEY_SELECT_A = 1;
constexpr int MFC_KEY_SELECT_B = 2;

// Decodes `trailer` (16 bytes): copies key A and key B (6 bytes each) to their outputs and
// writes the four access values to `storageCtrol`. 0; -1 when an argument is null or the
// inverted copies of C1, C2, C3 do not match (the keys are copied then, `storageCtrol` is not).
int get_control_info_in_block3(const uint8_t *trailer, uint8_t *key_a, uint8_t *key_b,
                               uint8_t *storageCtrol);

// Rule of data-block operation `operation` for the block at `offset` (0 to 2) of the sector
// whose access values are `storageCtrol`: 4, 3, 2, 0 for no rule, -1 for an offset above 2.
int get_block_opt_mode(int offset, int operation, const uint8_t *storageCtrol);

// Rule of trailer operation `operation` under trailer access value `value`: 4, 3, 2 or 0.
int get_block3_opt_mode(int operation, uint8_t value);

// Rule of `operation` on data block `block` under `trailer`; -1 when the trailer does not
// decode, the block is a trailer (offset 3) or the table has no rule.
int check_block_access(int block, int operation, const uint8_t *trailer);

// Rule of trailer operation `operation` on trailer `block` under `trailer`; -1 when the trailer
// does not decode, the block is not a trailer or the table has no rule.
int check_block3_access(int block, int operation, const uint8_t *trailer);

// Every operation below reaches the card through the MIFARE layer context `ctx`.

// Authenticates `block` with `key` (6 bytes) and the card's `uid` (4 bytes), key A for
// selector 1 and key B for 2. Result: the MIFARE layer's status (0 = authenticated), or -1 for
// a card kind other than a MIFARE Classic kind with a handed-back UID ('e', 'g', 'i', 'k'), a
// bad selector or a block outside the kind's memory (nothing sent).
int mfc_auth_block(phpalMifare_Context *ctx, int block, uint32_t card_kind, int key_selector,
                   const uint8_t *key, const uint8_t *uid);
// The same with key B.
int mfc_auth_keyb(phpalMifare_Context *ctx, int block, uint32_t card_kind, const uint8_t *key,
                  const uint8_t *uid);

// Reads `block` (0 to 255) into `out` (16 bytes). 0; -1 for a block outside 0..255 (nothing
// sent) or a failed read (`out` untouched).
int mfc_read_block(phpalMifare_Context *ctx, int block, uint8_t *out);

// Writes 16 bytes to `block` (0 to 255). 0; -1 for a block outside 0..255, for a sector trailer
// whose access bits fail their inverted copies (the card would lock the sector for good;
// nothing sent in both cases) or for a failed write. A trailer's key bytes are masked in the
// log.
int mfc_write_block(phpalMifare_Context *ctx, int block, const uint8_t *data);

// mfc_read_block / mfc_write_block for a card of `card_kind`; -1 for a kind that is not
// accepted or a block outside the kind's memory (Mini 20, 1K 64, 4K 256 blocks).
int mfc_card_read_block(phpalMifare_Context *ctx, int block, uint32_t card_kind, uint8_t *out);
int mfc_card_write_block(phpalMifare_Context *ctx, int block, uint32_t card_kind,
                         const uint8_t *data);

// Authenticates sectors 0 and 1 with the transport key A and reads and logs their blocks
// (trailer first). 0; -1 at the first failing step, after a one-second pause.
int read_data(phpalMifare_Context *ctx, uint32_t card_kind, const uint8_t *uid);
