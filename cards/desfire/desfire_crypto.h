// DESFire keys and cipher primitives: the cryptographic floor of the DESFire library.
//
// Owns the card session record `DesfireTag` (with its growable work buffer), the key object
// `DesfireKey` (key bytes, cipher schedules, CMAC subkeys), the session-key derivation, the
// block-chaining routine that all enciphering, deciphering and MAC computation goes through,
// CMAC, the two CRCs used inside enciphered data, small byte-string helpers and the 3-byte
// application identifier. The block ciphers and the random source are OpenSSL libcrypto's.
// Nothing here touches the reader: it is pure computation on memory.
//
// Key material (key bytes, schedules, session keys, subkeys) is never printed.
#pragma once

#include <openssl/aes.h>
#include <openssl/des.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Key types (`DesfireKey::type`). Any other value is invalid: block size 0, no constructor
// creates it, `desfire_session_key` refuses it.
//
// | type        | key bytes used         | block | native MAC |
// | KEY_DES     | 8, held twice (16)     | 8     | 4          |
// | KEY_3DES    | 16 (two DES keys)      | 8     | 4          |
// | KEY_3K3DES  | 24 (three DES keys)    | 8     | 8          |
// | KEY_AES     | 16 (AES-128)           | 16    | 8          |
constexpr int32_t KEY_DES = 0;
constexpr int32_t KEY_3DES = 1;
constexpr int32_t KEY_3K3DES = 2;
constexpr int32_t KEY_AES = 3;

// Authentication schemes (`DesfireTag::auth_scheme`).
constexpr int32_t AUTH_NATIVE = 0; // opened with command 0x0A: every chaining call starts at IV 0
constexpr int32_t AUTH_EV1 = 1;    // opened with 0x1A or 0xAA: the IV runs through the session

// Direction and operation of `mifare_cypher_blocks_chained`.
// SEND + ENCIPHER is CBC encryption, RECEIVE + DECIPHER is CBC decryption.
constexpr int CIPHER_SEND = 0;
constexpr int CIPHER_RECEIVE = 1;
constexpr int CIPHER_ENCIPHER = 0;
constexpr int CIPHER_DECIPHER = 1;

// Comm-settings word of the secure-messaging routines: the mode in bits 0-3 and flags.
constexpr int SM_MODE_MASK = 0x000F;
constexpr int SM_MODE_PLAIN = 0;
constexpr int SM_MODE_MACED = 1;
constexpr int SM_MODE_ENCIPHERED = 3;
constexpr int SM_CMAC_SEND = 0x0010;     // EV1: CMAC over commands (and answers, to keep the IV)
constexpr int SM_CMAC_CHECK = 0x0020;    // EV1: verify and remove the answer's 8-byte CMAC
constexpr int SM_MAC_SEND = 0x0100;      // native: append a 4-byte MAC to MACed commands
constexpr int SM_MAC_CHECK = 0x0200;     // native: verify the 4-byte MAC of MACed answers
constexpr int SM_ENCIPHER_SEND = 0x1000; // encipher the data part of enciphered commands
constexpr int SM_NO_CRC = 0x2000;        // the caller has added its own CRC already

constexpr uint8_t DESFIRE_TAG_TYPE = 3;             // `DesfireTag::tag_type` of a DESFire card
constexpr uint8_t DESFIRE_NOT_AUTHENTICATED = 0xFF; // `DesfireTag::auth_key_no` without session

// A key. Allocated on the heap by the constructors below, owned by whoever created it and
// released with `desfire_key_free`. The schedules are built once, at construction: `data` and
// `type` must not be changed afterwards.
struct DesfireKey {
    std::array<uint8_t, 24> data;         // KEY_DES: 8 bytes twice; 3DES 16; 3K3DES 24; AES 16
    int32_t type;                         // KEY_DES .. KEY_AES
    DES_key_schedule schedule1;           // from data[0..7]  (DES family)
    DES_key_schedule schedule2;           // from data[8..15] (DES family)
    DES_key_schedule schedule3;           // from data[16..23] (KEY_3K3DES only)
    std::array<uint8_t, 24> cmac_subkey1; // K1 in the first block-size bytes, once computed
    std::array<uint8_t, 24> cmac_subkey2; // K2 likewise
    uint8_t version;                      // AES key version (KEY_AES only)
    AES_KEY aes_encrypt_schedule;         // from data[0..15] (KEY_AES only)
    AES_KEY aes_decrypt_schedule;         // from data[0..15] (KEY_AES only)
};

// One card session. The caller owns it, usually as a local record zero-filled first
// (`DesfireTag tag{}`), and releases what it holds with `desfire_tag_release`.
struct DesfireTag {
    int32_t active;                // non-zero when the record may be used
    int32_t tag_type;              // DESFIRE_TAG_TYPE for a DESFire card
    uint8_t last_card_status;      // set by a multi-frame write ending in an extra frame
    uint8_t last_check_error;      // set to 1 when an answer's MAC, CMAC or CRC check fails
    DesfireKey *picc_key;          // card-level key derived by provisioning; owned
    DesfireKey *session_key;       // key of the current session, or null; owned
    int32_t auth_scheme;           // AUTH_NATIVE or AUTH_EV1
    uint8_t auth_key_no;           // key number of the session; 0xFF = not authenticated
    std::array<uint8_t, 16> ivect; // session IV (first block-size bytes used)
    std::array<uint8_t, 16> cmac;  // last CMAC computed in this session
    uint8_t *crypto_buffer;        // heap work buffer of secure messaging; only grows
    uint32_t crypto_buffer_size;   // its allocated size in bytes
    uint32_t current_aid;          // selected application (first AID byte in bits 0-7), 0 = card
    std::array<uint8_t, 20> uid;   // card UID
    uint8_t uid_len;               // 4, 7 or 10
};

// An application identifier: 3 heap bytes, least significant byte first (AID 0xABCDEF is
// stored EF CD AB). Created by `mifare_desfire_aid_new`, released with `free`.
struct DesfireAid {
    uint8_t data[3];
};
static_assert(sizeof(DesfireAid) == 3, "an AID is 3 bytes on the wire and on the heap");

// ---- Key objects ---------------------------------------------------------------------------
// Each constructor returns a new heap key, or null when out of memory.

// KEY_DES from 8 bytes with the low bit of each byte (the version bit) cleared.
[[nodiscard]] DesfireKey *desfire_key_des(const uint8_t value[8]);
// KEY_DES from 8 bytes taken unchanged (version bits kept).
[[nodiscard]] DesfireKey *desfire_key_des_keep_version(const uint8_t value[8]);
// KEY_3DES from 16 bytes taken unchanged.
[[nodiscard]] DesfireKey *desfire_key_3des(const uint8_t value[16]);
// KEY_3K3DES from 24 bytes with the low bit of bytes 0-7 cleared (bytes 8-23 unchanged).
[[nodiscard]] DesfireKey *desfire_key_3k3des(const uint8_t value[24]);
// KEY_3K3DES from 24 bytes taken unchanged.
[[nodiscard]] DesfireKey *desfire_key_3k3des_keep_version(const uint8_t value[24]);
// KEY_AES from 16 bytes, version 0.
[[nodiscard]] DesfireKey *desfire_key_aes(const uint8_t value[16]);
// KEY_AES from 16 bytes with the given 8-bit key version.
[[nodiscard]] DesfireKey *desfire_key_aes_with_version(const uint8_t value[16], uint8_t version);

// Session key from the 16-byte RndA (reader), the 16-byte RndB (card, deciphered) and the key
// of the authentication. Result: new key of the same type, or null for an invalid key type or
// when out of memory.
[[nodiscard]] DesfireKey *desfire_session_key(const uint8_t rnda[16], const uint8_t rndb[16],
                                              const DesfireKey *authentication_key);

// Version of a key: AES keys carry it in `version`; DES-family keys in the low bit of data[0..7]
// (bit 7 of the result from data[0], bit 0 from data[7]).
uint8_t desfire_key_version(const DesfireKey *key);

// Frees a key (its bytes are wiped first). Null is allowed.
void desfire_key_free(DesfireKey *key);

// Block size of the key's cipher: 8, 16, or 0 for an invalid type.
size_t desfire_block_size(const DesfireKey *key);

// ---- Chaining and MAC ----------------------------------------------------------------------

// Processes `data` in place, block by block, chaining through the IV buffer `ivect` (updated).
// `tag` may be null; when given, a null `key` means the tag's session key and a null `ivect` the
// tag's IV, and a native session (AUTH_NATIVE) zeroes the IV in use first: all 16 bytes of the
// tag's own IV, or one block of a caller's IV buffer (which holds at least one block).
// `direction` CIPHER_SEND / CIPHER_RECEIVE, `operation` CIPHER_ENCIPHER / CIPHER_DECIPHER.
// `data_len_bytes` must be a multiple of the block size; a partial last block is left
// untouched. A missing key or IV, or a key of invalid type, is a programming error: the
// process aborts after printing "mifare_cypher_blocks_chained key or ivect is NULL".
void mifare_cypher_blocks_chained(DesfireTag *tag, const DesfireKey *key, uint8_t *ivect,
                                  uint8_t *data, size_t data_len_bytes, int direction,
                                  int operation);

// One block of `block_size` bytes (the key's block size) of the above.
void mifare_cypher_one_block(const DesfireKey *key, uint8_t *block, uint8_t *ivect, int direction,
                             int operation, size_t block_size);

// Computes the CMAC subkeys K1 and K2 of the key into `cmac_subkey1` and `cmac_subkey2`.
void desfire_cmac_subkeys(DesfireKey *key);

// CMAC of `data` with the subkeys of `key` (computed by `desfire_cmac_subkeys`), chaining from
// the IV buffer `ivect` (the session IV, or zero for a plain CMAC). Writes block-size bytes to
// `cmac_out` and leaves them in `ivect` too. Result: 0, or -1 after "cmac malloc error" with
// nothing computed.
[[nodiscard]] int desfire_cmac(const DesfireKey *key, uint8_t *ivect, const uint8_t *data,
                               size_t data_len_bytes, uint8_t *cmac_out);

// ---- CRCs ----------------------------------------------------------------------------------

constexpr int DESFIRE_CRC_A = 1; // ISO/IEC 14443-3 CRC_A, initial value 0x6363
constexpr int DESFIRE_CRC_B = 2; // ISO/IEC 14443-3 CRC_B, initial value 0xFFFF, inverted

// CRC_A or CRC_B of `data`, stored low byte first in crc_out[0..1]. Another `kind` leaves
// `crc_out` untouched.
void desfire_crc16(int kind, const uint8_t *data, size_t data_len_bytes, uint8_t crc_out[2]);
// Stores the CRC_A of data[0..len) at data[len] and data[len + 1].
void desfire_crc16_append(uint8_t *data, size_t data_len_bytes);
// One step of CRC_A: updates the 16-bit register with one byte.
void desfire_crc16_a_update(uint8_t byte, uint16_t *crc_register);

// CRC-32 (reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, no final inversion) of `data`,
// stored least significant byte first. The CRC-32 of data followed by its own CRC is 0.
void desfire_crc32(const uint8_t *data, size_t data_len_bytes, uint8_t crc_out[4]);
// Stores the CRC-32 of data[0..len) at data[len..len + 3].
void desfire_crc32_append(uint8_t *data, size_t data_len_bytes);

// ---- Byte strings --------------------------------------------------------------------------

// Moves every byte one place towards the front and the first byte to the end.
void desfire_rotate_left(uint8_t *data, size_t data_len_bytes);
// The same on exactly 8 bytes.
void desfire_rotate_left8(uint8_t data[8]);
// Shifts the string, as one big-endian number, left by one bit (top bit lost, 0 shifted in).
void desfire_shift_left(uint8_t *data, size_t data_len_bytes);
// `len_bytes` rounded up to a multiple of `block_size`; 0 becomes one whole block.
size_t desfire_padded_length(size_t len_bytes, size_t block_size);
// Length of `len_bytes` of data once the CRC of the session (none with SM_NO_CRC, 2 native,
// 4 EV1) is added and filled up to the session key's block size (1 without a session key).
size_t desfire_enciphered_length(const DesfireTag *tag, size_t len_bytes, int comm_settings);

// Makes the tag's work buffer hold at least `nbytes` bytes. Result: the buffer, or null when
// it had to grow and could not (the old buffer and size are kept). The buffer never shrinks; a
// buffer that grows is copied to a new one and the old one wiped before it is freed, since it
// may hold MACed or deciphered data.
[[nodiscard]] uint8_t *assert_crypto_buffer_size(DesfireTag *tag, size_t nbytes);

// Wipes the whole of the tag's work buffer (if it has one), keeping it allocated: done by the
// command procedure once a frame prepared in it is sent and an answer checked in it is copied
// out.
void desfire_crypto_buffer_wipe(DesfireTag *tag);

// ---- Application identifiers and the tag ---------------------------------------------------

// New AID from a 24-bit number. Result: null with errno EINVAL for 0x1000000 or more (after
// "****mifare_desfire_aid_new aid is NULL**"), null when out of memory.
[[nodiscard]] DesfireAid *mifare_desfire_aid_new(uint32_t aid);
// Frees every AID of a null-terminated list (clearing each slot), then the list.
void desfire_aid_list_free(DesfireAid **aids);

// Makes `tag` a fresh session record for the DESFire card with UID `uid` (`uid_len` bytes, at
// most 20): active, not authenticated, nothing held. Result 0, or -1 with errno EINVAL (tag
// left cleared) for a null or empty UID or one that does not fit.
int desfire_tag_open(DesfireTag *tag, const uint8_t *uid, size_t uid_len);

// Frees the tag's work buffer (wiped first), session key and card key (each if set) and clears
// the pointers.
void desfire_tag_release(DesfireTag *tag);
