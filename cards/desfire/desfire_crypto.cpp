// DESFire keys and cipher primitives (see desfire_crypto.h).
//
// The DES and AES schedules of a key are built once, when the key object is made, and reused
// for every block: AES included, whose encrypt and decrypt schedules are both kept. Building
// them per block gives the same bytes and only costs time.
//
// This file uses OpenSSL's low-level DES, AES and RAND interfaces, which OpenSSL 3 marks
// deprecated; the library's build target alone silences that deprecation (see CMakeLists.txt).
#include "cards/desfire/desfire_crypto.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t DES_BLOCK_BYTES = 8;
constexpr size_t AES_BLOCK_BYTES = 16;
constexpr uint8_t CMAC_R_64 = 0x1B;  // SP 800-38B constant for 64-bit blocks
constexpr uint8_t CMAC_R_128 = 0x87; // SP 800-38B constant for 128-bit blocks
// The first value that no longer fits in the three bytes of an application identifier; 0xFFFFFF is
// still accepted.
constexpr uint32_t AID_LIMIT = 0x1000000;

// CRC_A and CRC_B share the reflected CCITT polynomial 0x8408.
constexpr std::array<uint16_t, 256> make_crc16_table() {
    // Each entry is the register after eight shifts of its index, so an update handles a whole
    // byte with one lookup. Index 1 runs 0x8408, 0x4204, 0x2102, 0x1081, 0x8C48, 0x4624, 0x2312
    // and ends as 0x1189.
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<uint16_t>((r & 1u) ? (r >> 1) ^ 0x8408u : r >> 1);
        table[i] = r;
    }
    return table;
}
// Same construction with the reflected CRC-32 polynomial 0xEDB88320; entry 1 comes out as
// 0x77073096.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint16_t, 256> CRC16_TABLE = make_crc16_table();
constexpr std::array<uint32_t, 256> CRC32_TABLE = make_crc32_table();

// Zeroed memory matters: shorter keys leave the tail of `data`, the unused schedules, the version
// and the CMAC subkeys at zero. Since it comes from calloc, a key must be released with
// desfire_key_free and not with delete.
DesfireKey *key_alloc() {
    return static_cast<DesfireKey *>(std::calloc(1, sizeof(DesfireKey)));
}

// DES ignores the low bit of every key byte, so the version bits stored there do not change the
// schedule. The local copy is key material and is wiped before returning.
void set_des_schedule(DES_key_schedule *schedule, const uint8_t *bytes) {
    DES_cblock block;
    std::memcpy(block, bytes, sizeof block);
    DES_set_key(&block, schedule);
    OPENSSL_cleanse(block, sizeof block);
}

// Builds the schedules the key's type uses from its data.
void key_build_schedules(DesfireKey *key) {
    switch (key->type) {
    case KEY_DES:
    case KEY_3DES:
        set_des_schedule(&key->schedule1, &key->data[0]);
        set_des_schedule(&key->schedule2, &key->data[8]);
        break;
    case KEY_3K3DES:
        set_des_schedule(&key->schedule1, &key->data[0]);
        set_des_schedule(&key->schedule2, &key->data[8]);
        set_des_schedule(&key->schedule3, &key->data[16]);
        break;
    case KEY_AES:
        AES_set_encrypt_key(key->data.data(), 128, &key->aes_encrypt_schedule);
        AES_set_decrypt_key(key->data.data(), 128, &key->aes_decrypt_schedule);
        break;
    default:
        break;
    }
}

// Common end of all key constructors. `value_len` must fit in `data`, as no check is made here.
// The result belongs to the caller; null means the allocation failed.
DesfireKey *key_make(int32_t type, const uint8_t *value, size_t value_len) {
    DesfireKey *key = key_alloc();
    if (!key)
        return nullptr;
    key->type = type;
    std::memcpy(key->data.data(), value, value_len);
    // A single DES key is stored twice, as K followed by K, which gives it the 16-byte layout of a
    // 2K3DES key. It has to happen before the schedules are built, because schedule2 is taken from
    // bytes 8 to 15.
    if (type == KEY_DES)
        std::memcpy(&key->data[8], value, 8);
    key_build_schedules(key);
    return key;
}

// A key of the type from `value_len` (at most 24) bytes, with the low bit of each of the first
// eight cleared: the bits that hold a DES-family key's version.
DesfireKey *key_make_without_version(int32_t type, const uint8_t *value, size_t value_len) {
    // The bits are cleared in a local copy so that the caller's value stays untouched; the copy is
    // wiped once the key object holds its own.
    uint8_t cleared[24];
    std::memcpy(cleared, value, value_len);
    for (size_t i = 0; i < 8; ++i)
        cleared[i] = static_cast<uint8_t>(cleared[i] & 0xFEu);
    DesfireKey *key = key_make(type, cleared, value_len);
    OPENSSL_cleanse(cleared, sizeof cleared);
    return key;
}

void des_step(uint8_t *block, DES_key_schedule *schedule, int enc) {
    DES_cblock out;
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock *>(block), &out, schedule, enc);
    std::memcpy(block, out, DES_BLOCK_BYTES);
}

// The block cipher of the key type in the given operation, in place.
void key_cipher_block(const DesfireKey *key, uint8_t *block, int operation) {
    // DES_ecb_encrypt takes a non-const schedule although it only reads it.
    auto *k = const_cast<DesfireKey *>(key);
    // Only the operation is decided here; the XOR with the IV is left to mifare_cypher_one_block.
    // A key of unknown type leaves the block unchanged.
    const bool enc = operation == CIPHER_ENCIPHER;
    switch (key->type) {
    case KEY_DES:
        des_step(block, &k->schedule1, enc ? DES_ENCRYPT : DES_DECRYPT);
        break;
    case KEY_3DES:
        // Encrypt, decrypt, encrypt with K1, K2, K1. The key order is symmetric, so deciphering
        // only flips each step. With K1 equal to K2 the first two steps cancel and the result is
        // plain single DES.
        des_step(block, &k->schedule1, enc ? DES_ENCRYPT : DES_DECRYPT);
        des_step(block, &k->schedule2, enc ? DES_DECRYPT : DES_ENCRYPT);
        des_step(block, &k->schedule1, enc ? DES_ENCRYPT : DES_DECRYPT);
        break;
    case KEY_3K3DES:
        if (enc) {
            des_step(block, &k->schedule1, DES_ENCRYPT);
            des_step(block, &k->schedule2, DES_DECRYPT);
            des_step(block, &k->schedule3, DES_ENCRYPT);
        } else {
            // Three different keys are not symmetric, so deciphering must also reverse the order:
            // undo K3 first, then K2, then K1.
            des_step(block, &k->schedule3, DES_DECRYPT);
            des_step(block, &k->schedule2, DES_ENCRYPT);
            des_step(block, &k->schedule1, DES_DECRYPT);
        }
        break;
    case KEY_AES: {
        uint8_t out[AES_BLOCK_BYTES];
        if (enc)
            AES_encrypt(block, out, &key->aes_encrypt_schedule);
        else
            AES_decrypt(block, out, &key->aes_decrypt_schedule);
        std::memcpy(block, out, AES_BLOCK_BYTES);
        break;
    }
    default:
        break;
    }
}

// The session key's bytes into `buffer`: for each offset into the random numbers, four bytes of
// RndA and then four of RndB from there (8 bytes an offset).
void session_key_bytes(uint8_t *buffer, const uint8_t *rnda, const uint8_t *rndb,
                       std::initializer_list<size_t> offsets) {
    // `buffer` must hold 8 bytes per offset, and each offset needs four readable bytes behind it
    // in both random numbers. Offsets {0, 6, 12} take bytes 0-3, 6-9 and 12-15 of each and write
    // 24 bytes.
    for (const size_t offset : offsets) {
        std::memcpy(buffer, rnda + offset, 4);
        std::memcpy(buffer + 4, rndb + offset, 4);
        buffer += 8;
    }
}

// Last resort for a chaining call with no usable key or IV. Going on would leave data
// unenciphered, so the process ends; stdout is flushed first because abort need not do it.
[[noreturn]] void chained_abort() {
    std::puts("mifare_cypher_blocks_chained key or ivect is NULL");
    std::fflush(stdout);
    std::abort();
}

} // namespace

// ---- Key objects ---------------------------------------------------------------------------

DesfireKey *desfire_key_des(const uint8_t value[8]) {
    return key_make_without_version(KEY_DES, value, 8);
}

// The low bits of the bytes stay, so desfire_key_version can read back a version that the caller
// encoded in them.
DesfireKey *desfire_key_des_keep_version(const uint8_t value[8]) {
    return key_make(KEY_DES, value, 8);
}

// All 16 bytes are stored as given, version bits included, unlike desfire_key_des, which clears
// them.
DesfireKey *desfire_key_3des(const uint8_t value[16]) {
    return key_make(KEY_3DES, value, 16);
}

// Only the first eight bytes lose their low bits, since desfire_key_version reads no others. The
// cipher result is the same as with desfire_key_3k3des_keep_version.
DesfireKey *desfire_key_3k3des(const uint8_t value[24]) {
    return key_make_without_version(KEY_3K3DES, value, 24);
}

DesfireKey *desfire_key_3k3des_keep_version(const uint8_t value[24]) {
    return key_make(KEY_3K3DES, value, 24);
}

DesfireKey *desfire_key_aes(const uint8_t value[16]) {
    return desfire_key_aes_with_version(value, 0);
}

// An AES key uses all its bits, so the version cannot hide in the key bytes and is kept in a
// separate field.
DesfireKey *desfire_key_aes_with_version(const uint8_t value[16], uint8_t version) {
    DesfireKey *key = key_make(KEY_AES, value, 16);
    if (key)
        key->version = version;
    return key;
}

// Both sides derive the same key from the exchanged random numbers, so they must already be
// deciphered. DES and 2K3DES read only the first 8 bytes of each; 3K3DES and AES read up to byte
// 15. The caller owns the result; null means an unknown key type or a failed allocation. The CMAC
// subkeys are not computed here and need desfire_cmac_subkeys.
DesfireKey *desfire_session_key(const uint8_t rnda[16], const uint8_t rndb[16],
                                const DesfireKey *authentication_key) {
    uint8_t buffer[24];
    DesfireKey *key = nullptr;
    switch (authentication_key->type) {
    case KEY_DES:
        session_key_bytes(buffer, rnda, rndb, {0});
        key = desfire_key_des_keep_version(buffer);
        break;
    case KEY_3DES:
        session_key_bytes(buffer, rnda, rndb, {0, 4});
        key = desfire_key_3des(buffer);
        break;
    case KEY_3K3DES:
        session_key_bytes(buffer, rnda, rndb, {0, 6, 12});
        key = desfire_key_3k3des(buffer);
        break;
    case KEY_AES:
        session_key_bytes(buffer, rnda, rndb, {0, 12});
        key = desfire_key_aes(buffer);
        break;
    default:
        break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return key;
}

// For DES-family keys the low bit of byte 0 becomes bit 7 and that of byte 7 becomes bit 0. Low
// bits 0,1,0,1,0,1,0,1 therefore read as version 0x55.
uint8_t desfire_key_version(const DesfireKey *key) {
    if (key->type == KEY_AES)
        return key->version;
    unsigned version = 0;
    for (size_t i = 0; i < 8; ++i)
        version |= (key->data[i] & 1u) << (7 - i);
    return static_cast<uint8_t>(version);
}

// The whole object is wiped, as the schedules and CMAC subkeys reveal as much as the key bytes.
// Null is accepted.
void desfire_key_free(DesfireKey *key) {
    if (!key)
        return;
    OPENSSL_cleanse(key, sizeof *key);
    std::free(key);
}

// Zero marks an unknown key type; callers test for it before dividing by the size or looping over
// blocks.
size_t desfire_block_size(const DesfireKey *key) {
    switch (key->type) {
    case KEY_DES:
    case KEY_3DES:
    case KEY_3K3DES:
        return DES_BLOCK_BYTES;
    case KEY_AES:
        return AES_BLOCK_BYTES;
    default:
        return 0;
    }
}

// ---- Chaining and MAC ----------------------------------------------------------------------

void mifare_cypher_one_block(const DesfireKey *key, uint8_t *block, uint8_t *ivect, int direction,
                             int operation, size_t block_size) {
    // `direction` decides on which side of the cipher the XOR falls and `operation` whether the
    // cipher enciphers or deciphers. The two are independent: sending with a decipher operation
    // still XORs the IV first and then decrypts. `block_size` must match the key type.
    uint8_t kept[AES_BLOCK_BYTES];
    if (block_size > sizeof kept)
        return;
    if (direction == CIPHER_SEND) {
        for (size_t i = 0; i < block_size; ++i)
            block[i] ^= ivect[i];
    } else {
        // The cipher works in place, so the received block has to be saved now; it becomes the IV
        // of the next block.
        std::memcpy(kept, block, block_size);
    }
    key_cipher_block(key, block, operation);
    if (direction == CIPHER_SEND) {
        // The IV is updated in the caller's buffer, which is what links one block to the next and,
        // where it is not reset, one call to the next.
        std::memcpy(ivect, block, block_size);
    } else {
        for (size_t i = 0; i < block_size; ++i)
            block[i] ^= ivect[i];
        std::memcpy(ivect, kept, block_size);
    }
}

void mifare_cypher_blocks_chained(DesfireTag *tag, const DesfireKey *key, uint8_t *ivect,
                                  uint8_t *data, size_t data_len_bytes, int direction,
                                  int operation) {
    // A tag supplies defaults for a null key or IV. Without a tag both must be passed. Under
    // AUTH_NATIVE the IV restarts at zero on every call; under other schemes it carries over, so
    // calls must follow the order of the exchange.
    if (tag) {
        if (!key)
            key = tag->session_key;
        const bool tag_iv = !ivect;
        if (tag_iv)
            ivect = tag->ivect.data();
        // The tag's own IV is 16 bytes; a caller's buffer is only known to hold one block.
        if (tag->auth_scheme == AUTH_NATIVE && key)
            std::memset(ivect, 0, tag_iv ? sizeof tag->ivect : desfire_block_size(key));
    }
    if (!key || !ivect)
        chained_abort();
    const size_t block_size = desfire_block_size(key);
    if (block_size == 0)
        chained_abort();
    // Only whole blocks are processed. With 20 bytes and 8-byte blocks, offsets 0 and 8 are
    // handled and the last 4 bytes stay as they were, so callers pad first.
    for (size_t offset = 0; offset + block_size <= data_len_bytes; offset += block_size)
        mifare_cypher_one_block(key, data + offset, ivect, direction, operation, block_size);
}

// Must run on a key before desfire_cmac uses it; until then both subkeys are the zeros from
// allocation. They depend only on the key, so once per key is enough.
void desfire_cmac_subkeys(DesfireKey *key) {
    const size_t block_size = desfire_block_size(key);
    if (block_size == 0)
        return;
    const uint8_t r = block_size == DES_BLOCK_BYTES ? CMAC_R_64 : CMAC_R_128;
    uint8_t l[AES_BLOCK_BYTES] = {};
    uint8_t ivect[AES_BLOCK_BYTES] = {};
    // With a zero block and a zero IV the XOR on receipt changes nothing, so `l` becomes the plain
    // encryption of the zero block.
    mifare_cypher_blocks_chained(nullptr, key, ivect, l, block_size, CIPHER_RECEIVE,
                                 CIPHER_ENCIPHER);

    // Each subkey is the previous value doubled: shift left by one bit and, if a 1 fell out at the
    // top, XOR the constant into the last byte. The top bit must be read before the shift. An
    // 8-byte value starting 0x80 with zeros after it becomes seven zero bytes and 0x1B.
    const bool l_top = (l[0] & 0x80u) != 0;
    std::memcpy(key->cmac_subkey1.data(), l, block_size);
    desfire_shift_left(key->cmac_subkey1.data(), block_size);
    if (l_top)
        key->cmac_subkey1[block_size - 1] ^= r;

    // Subkey 2 is derived from the finished subkey 1, after its XOR, so the two steps cannot be
    // swapped.
    const bool k1_top = (key->cmac_subkey1[0] & 0x80u) != 0;
    std::memcpy(key->cmac_subkey2.data(), key->cmac_subkey1.data(), block_size);
    desfire_shift_left(key->cmac_subkey2.data(), block_size);
    if (k1_top)
        key->cmac_subkey2[block_size - 1] ^= r;
    OPENSSL_cleanse(l, sizeof l);
}

// `ivect` is both input and output: the MAC starts from it and leaves the result in it, so
// successive MACs are chained. `cmac_out` receives a full block, 8 or 16 bytes. On -1 neither is
// changed.
int desfire_cmac(const DesfireKey *key, uint8_t *ivect, const uint8_t *data, size_t data_len_bytes,
                 uint8_t *cmac_out) {
    const size_t block_size = desfire_block_size(key);
    if (block_size == 0)
        return -1;
    const size_t padded_len = desfire_padded_length(data_len_bytes, block_size);
    auto *buffer = static_cast<uint8_t *>(std::calloc(padded_len, 1));
    if (!buffer) {
        std::puts("cmac malloc error");
        return -1;
    }
    if (data_len_bytes > 0)
        std::memcpy(buffer, data, data_len_bytes);

    const uint8_t *subkey = key->cmac_subkey1.data();
    // A message that fills its last block uses subkey 1; an empty or partial one gets the 0x80
    // marker and subkey 2, which keeps padded and unpadded messages apart. For 20 bytes and
    // 16-byte blocks the buffer is 32 bytes, 0x80 goes to index 20 and subkey 2 is XORed into
    // bytes 16 to 31.
    if (data_len_bytes == 0 || data_len_bytes % block_size != 0) {
        buffer[data_len_bytes] = 0x80; // the rest is already zero
        subkey = key->cmac_subkey2.data();
    }
    uint8_t *last = buffer + padded_len - block_size;
    for (size_t i = 0; i < block_size; ++i)
        last[i] ^= subkey[i];

    mifare_cypher_blocks_chained(nullptr, key, ivect, buffer, padded_len, CIPHER_SEND,
                                 CIPHER_ENCIPHER);
    // After a chained encryption the IV holds the last cipher block, which is the MAC.
    std::memcpy(cmac_out, ivect, block_size);
    OPENSSL_cleanse(buffer, padded_len);
    std::free(buffer);
    return 0;
}

// ---- CRCs ----------------------------------------------------------------------------------

void desfire_crc16_a_update(uint8_t byte, uint16_t *crc_register) {
    const uint16_t r = *crc_register;
    *crc_register = static_cast<uint16_t>((r >> 8) ^ CRC16_TABLE[(r ^ byte) & 0xFFu]);
}

// CRC_A starts at 0x6363 and is not inverted; CRC_B starts at 0xFFFF and is. Empty input thus
// gives 63 63 and 00 00. The low byte goes out first. Any other kind leaves `crc_out` unwritten.
void desfire_crc16(int kind, const uint8_t *data, size_t data_len_bytes, uint8_t crc_out[2]) {
    uint16_t crc;
    if (kind == DESFIRE_CRC_A)
        crc = 0x6363;
    else if (kind == DESFIRE_CRC_B)
        crc = 0xFFFF;
    else
        return;
    for (size_t i = 0; i < data_len_bytes; ++i)
        desfire_crc16_a_update(data[i], &crc);
    if (kind == DESFIRE_CRC_B)
        crc = static_cast<uint16_t>(~crc);
    crc_out[0] = static_cast<uint8_t>(crc & 0xFFu);
    crc_out[1] = static_cast<uint8_t>(crc >> 8);
}

// The buffer needs two spare bytes behind the data, which the CRC_A fills.
void desfire_crc16_append(uint8_t *data, size_t data_len_bytes) {
    desfire_crc16(DESFIRE_CRC_A, data, data_len_bytes, data + data_len_bytes);
}

// There is no final inversion, so the result is the complement of the common CRC-32, and empty
// input gives FF FF FF FF. Adding the inversion would change every stored value. Bytes are written
// lowest first.
void desfire_crc32(const uint8_t *data, size_t data_len_bytes, uint8_t crc_out[4]) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < data_len_bytes; ++i)
        crc = (crc >> 8) ^ CRC32_TABLE[(crc ^ data[i]) & 0xFFu];
    for (size_t i = 0; i < 4; ++i)
        crc_out[i] = static_cast<uint8_t>(crc >> (8 * i));
}

// The buffer needs four spare bytes behind the data.
void desfire_crc32_append(uint8_t *data, size_t data_len_bytes) {
    desfire_crc32(data, data_len_bytes, data + data_len_bytes);
}

// ---- Byte strings --------------------------------------------------------------------------

void desfire_rotate_left(uint8_t *data, size_t data_len_bytes) {
    // Moves every byte one place down and the first to the end: 01 02 03 becomes 02 03 01. The
    // length guard also keeps `data_len_bytes - 1` from wrapping at zero.
    if (data_len_bytes < 2)
        return;
    const uint8_t first = data[0];
    std::memmove(data, data + 1, data_len_bytes - 1);
    data[data_len_bytes - 1] = first;
}

void desfire_rotate_left8(uint8_t data[8]) {
    desfire_rotate_left(data, 8);
}

void desfire_shift_left(uint8_t *data, size_t data_len_bytes) {
    // Byte 0 is the most significant. Going upwards means the next byte is read before it is
    // shifted itself: 40 80 becomes 81 00.
    for (size_t i = 0; i < data_len_bytes; ++i) {
        const unsigned next_top = (i + 1 < data_len_bytes) ? (data[i + 1] >> 7) : 0u;
        data[i] = static_cast<uint8_t>((data[i] << 1) | next_top);
    }
}

// Rounds up to whole blocks: 9 bytes with 8-byte blocks give 16, and 16 stay 16. Empty input still
// takes one block, which desfire_cmac relies on for its 0x80 marker.
size_t desfire_padded_length(size_t len_bytes, size_t block_size) {
    if (block_size == 0)
        return len_bytes;
    if (len_bytes == 0)
        return block_size;
    return (len_bytes + block_size - 1) / block_size * block_size;
}

// Counts the CRC before padding, as both are enciphered together. Under AUTH_EV1 with an AES
// session key 13 bytes become 13 + 4 = 17 and need 32; with SM_NO_CRC they need only 16.
size_t desfire_enciphered_length(const DesfireTag *tag, size_t len_bytes, int comm_settings) {
    size_t crc_bytes = 0;
    if (!(comm_settings & SM_NO_CRC)) {
        if (tag->auth_scheme == AUTH_NATIVE)
            crc_bytes = 2;
        else if (tag->auth_scheme == AUTH_EV1)
            crc_bytes = 4;
    }
    const size_t block_size = tag->session_key ? desfire_block_size(tag->session_key) : 1;
    return desfire_padded_length(len_bytes + crc_bytes, block_size);
}

// The buffer belongs to the tag and only grows: asking for 64 and then 32 bytes returns the same
// 64-byte buffer. Growth moves it, so pointers from earlier calls become invalid. Old contents are
// kept and the added bytes are uninitialised. If growth fails, null is returned and the old buffer
// stays in place.
uint8_t *assert_crypto_buffer_size(DesfireTag *tag, size_t nbytes) {
    if (tag->crypto_buffer)
        std::printf("nbytes:%d, tag->crypto_buffer_size:%d\n",
                    nbytes > INT_MAX ? INT_MAX : static_cast<int>(nbytes),
                    tag->crypto_buffer_size > INT_MAX ? INT_MAX
                                                      : static_cast<int>(tag->crypto_buffer_size));
    if (tag->crypto_buffer_size < nbytes) {
        if (nbytes > UINT32_MAX)
            return nullptr; // the size field could not record it
        // Not realloc: it may move the bytes and leave the old copy in freed memory.
        auto *grown = static_cast<uint8_t *>(std::malloc(nbytes));
        if (!grown)
            return nullptr;
        if (tag->crypto_buffer) {
            std::memcpy(grown, tag->crypto_buffer, tag->crypto_buffer_size);
            OPENSSL_cleanse(tag->crypto_buffer, tag->crypto_buffer_size);
            std::free(tag->crypto_buffer);
        }
        tag->crypto_buffer = grown;
        tag->crypto_buffer_size = static_cast<uint32_t>(nbytes);
    }
    return tag->crypto_buffer;
}

// Clears the full capacity and not just the last message, since longer earlier data may remain
// behind it. The allocation is kept for reuse.
void desfire_crypto_buffer_wipe(DesfireTag *tag) {
    if (tag && tag->crypto_buffer)
        OPENSSL_cleanse(tag->crypto_buffer, tag->crypto_buffer_size);
}

// ---- Application identifiers and the tag ---------------------------------------------------

DesfireAid *mifare_desfire_aid_new(uint32_t aid) {
    if (aid >= AID_LIMIT) {
        std::puts("****mifare_desfire_aid_new aid is NULL**");
        errno = EINVAL;
        return nullptr;
    }
    auto *res = static_cast<DesfireAid *>(std::malloc(sizeof(DesfireAid)));
    if (!res)
        return nullptr;
    // Stored lowest byte first: 0x123456 becomes 56 34 12.
    res->data[0] = static_cast<uint8_t>(aid & 0xFFu);
    res->data[1] = static_cast<uint8_t>((aid >> 8) & 0xFFu);
    res->data[2] = static_cast<uint8_t>((aid >> 16) & 0xFFu);
    return res;
}

// The list must end with a null pointer, which is the only stop condition. Entries and the array
// itself are released with free, so both must come from malloc or calloc.
void desfire_aid_list_free(DesfireAid **aids) {
    if (!aids)
        return;
    for (size_t i = 0; aids[i]; ++i) {
        std::free(aids[i]);
        aids[i] = nullptr;
    }
    std::free(static_cast<void *>(aids));
}

// The record is overwritten without releasing what it points to, so one already in use must go
// through desfire_tag_release first. The reset comes before the UID check, so a refused UID also
// leaves a reset record.
int desfire_tag_open(DesfireTag *tag, const uint8_t *uid, size_t uid_len) {
    *tag = DesfireTag{};
    if (!uid || uid_len == 0 || uid_len > tag->uid.size()) {
        errno = EINVAL;
        return -1;
    }
    tag->active = 1;
    tag->tag_type = DESFIRE_TAG_TYPE;
    tag->auth_key_no = DESFIRE_NOT_AUTHENTICATED;
    std::memcpy(tag->uid.data(), uid, uid_len);
    tag->uid_len = static_cast<uint8_t>(uid_len);
    return 0;
}

// The tag owns its crypto buffer and both keys. Each pointer is cleared after the free, so a
// second call does nothing. The other fields, such as `active` and the UID, are left alone.
void desfire_tag_release(DesfireTag *tag) {
    if (tag->crypto_buffer) {
        OPENSSL_cleanse(tag->crypto_buffer, tag->crypto_buffer_size);
        std::free(tag->crypto_buffer);
        tag->crypto_buffer = nullptr;
        tag->crypto_buffer_size = 0;
    }
    if (tag->session_key) {
        desfire_key_free(tag->session_key);
        tag->session_key = nullptr;
    }
    if (tag->picc_key) {
        desfire_key_free(tag->picc_key);
        tag->picc_key = nullptr;
    }
}
