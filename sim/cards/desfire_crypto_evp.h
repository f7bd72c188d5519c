// DESFire cryptography on OpenSSL's EVP interface and on plain bit-by-bit CRC definitions: the
// DESFire card model's own crypto, and the reader-side reference the tests compute with. None
// of it calls the system's DESFire library, so the two check each other.
//
// Programming errors (a key or data length the type does not take) and EVP failures give an
// empty result; nothing here prints.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Key types as the library numbers them.
enum class OracleKey { Des = 0, TwoKey3Des = 1, ThreeKey3Des = 2, Aes = 3 };

size_t oracle_block_size(OracleKey type);
// Key bytes the type uses: 8, 16, 24 or 16.
size_t oracle_key_len(OracleKey type);

// ECB on one block, encrypt or decrypt.
Bytes oracle_ecb(OracleKey type, const Bytes &key, const Bytes &block, bool encrypt);
// CBC without padding from `iv`; `data` whole blocks.
Bytes oracle_cbc(OracleKey type, const Bytes &key, const Bytes &iv, const Bytes &data,
                 bool encrypt);
// CMAC (NIST SP 800-38B) with EVP_MAC, from a zero IV.
Bytes oracle_evp_cmac(OracleKey type, const Bytes &key, const Bytes &data);
// CMAC chained from a given IV (as EV1 sessions run it), built on EVP ECB and CBC.
Bytes oracle_cmac_with_iv(OracleKey type, const Bytes &key, const Bytes &iv, const Bytes &data);
// The chain a native session sends with: y_i = D(x_i XOR y_(i-1)), y_(-1) = 0.
Bytes oracle_send_decipher(OracleKey type, const Bytes &key, const Bytes &data);
// Its inverse, what the card does with such a chain: x_i = E(y_i) XOR y_(i-1), y_(-1) = 0.
Bytes oracle_receive_encipher(OracleKey type, const Bytes &key, const Bytes &data);

// Session key of a DESFire authentication from the two random numbers (RndA of the reader,
// RndB of the card; 8 bytes for DES and 2K3DES, 16 for 3K3DES and AES) and the key that
// authenticated. DES: RndA[0..3] || RndB[0..3]. 2K3DES: that and RndA[4..7] || RndB[4..7], or
// the DES session key held twice when the key's halves are equal but for their parity bits.
// 3K3DES: RndA[0..3] || RndB[0..3] || RndA[6..9] || RndB[6..9] || RndA[12..15] || RndB[12..15].
// AES: RndA[0..3] || RndB[0..3] || RndA[12..15] || RndB[12..15]. The sim's one derivation: the
// card model and the test reader both use it; the system's DESFire library has its own.
Bytes oracle_session_key(OracleKey type, const Bytes &key, const Bytes &rnd_a, const Bytes &rnd_b);

// ISO/IEC 14443-3 CRC_A (init 0x6363) and CRC_B (init 0xFFFF, inverted), bit by bit.
uint16_t oracle_crc_a(const Bytes &data);
uint16_t oracle_crc_b(const Bytes &data);
// CRC-32, reflected 0xEDB88320, init 0xFFFFFFFF, no final inversion, bit by bit.
uint32_t oracle_crc32_no_final_xor(const Bytes &data);

Bytes random_bytes(std::mt19937 &rng, size_t len_bytes);
Bytes hex_bytes(const char *hex);
Bytes concat(const Bytes &a, const Bytes &b);
