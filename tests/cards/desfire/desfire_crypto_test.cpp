// Keys, chaining, CMAC, CRCs and helpers of the DESFire library against EVP, the NIST SP
// 800-38B examples, the ISO/IEC 14443-3 CRC examples and bit-by-bit CRC definitions.
#include "tests/cards/desfire/desfire_test_fixture.h"

#include <gtest/gtest-spi.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using DesfireKeyTest = DesfireTest;
using DesfireChainTest = DesfireTest;
using DesfireCmacTest = DesfireTest;
using DesfireCrcTest = DesfireTest;
using DesfireHelperTest = DesfireTest;

// Copies the first len bytes of the stored key so they can be compared as a vector. The caller
// picks len by key type: 16 for DES, two-key 3DES and AES, 24 for 3K3DES. It must not exceed the
// key's data array, since nothing here checks it.
Bytes key_bytes(const DesfireKey *key, size_t len) {
    return Bytes(key->data.begin(), key->data.begin() + static_cast<long>(len));
}

// A DES key has 8 bytes but is stored twice in a row, so it fills 16 bytes like a two-key 3DES
// key. The version lives in the low bit of each byte. The plain constructor clears those bits, so
// 11 23 35 47 becomes 10 22 34 46 and the version reads 0.
TEST_F(DesfireKeyTest, DesConstructorsClearOrKeepTheVersionBits) {
    const Bytes odd = hex_bytes("11233547597B8D9F");
    DesfireKey *cleared = own(desfire_key_des(odd.data()));
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(cleared->type, KEY_DES);
    EXPECT_EQ(key_bytes(cleared, 16), hex_bytes("10223446587A8C9E10223446587A8C9E"));
    EXPECT_EQ(desfire_key_version(cleared), 0);
    EXPECT_EQ(desfire_block_size(cleared), 8u);

    // Low bits 0,1,0,1,0,1,0,1 from byte 0 to byte 7.
    const Bytes v55 = hex_bytes("1021324354657687");
    // The low bit of byte 0 is the top bit of the version. The bits 0,1,0,1,0,1,0,1 therefore read
    // as 0x55; taken in the opposite order they would give 0xAA.
    DesfireKey *kept = own(desfire_key_des_keep_version(v55.data()));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(key_bytes(kept, 16), concat(v55, v55));
    EXPECT_EQ(desfire_key_version(kept), 0x55);
}

// The two-key constructor leaves the low bits as given, unlike the plain DES and 3K3DES
// constructors, so eight bytes of FF read back as version 0xFF.
TEST_F(DesfireKeyTest, TripleDesAndAesConstructorsKeepTheirBytes) {
    const Bytes k16 = hex_bytes("FFFFFFFFFFFFFFFF0123456789ABCDEF");
    DesfireKey *two = own(desfire_key_3des(k16.data()));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->type, KEY_3DES);
    EXPECT_EQ(key_bytes(two, 16), k16);
    EXPECT_EQ(desfire_key_version(two), 0xFF);

    const Bytes k24 = hex_bytes("FFFFFFFFFFFFFFFF0123456789ABCDEFFFFFFFFFFFFFFFFF");
    DesfireKey *three = own(desfire_key_3k3des(k24.data()));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->type, KEY_3K3DES);
    // Clearing touches the first 8 of the 24 bytes, where FF becomes FE. The odd bytes after them,
    // such as 01 and 23, and the last eight FF must survive, so the expected key is k24 with just
    // its first block changed.
    Bytes expected = k24;
    for (size_t i = 0; i < 8; ++i)
        expected[i] = 0xFE;
    EXPECT_EQ(key_bytes(three, 24), expected);
    DesfireKey *three_kept = own(desfire_key_3k3des_keep_version(k24.data()));
    EXPECT_EQ(key_bytes(three_kept, 24), k24);

    // An AES key has no spare bits, so its version is kept apart from the key bytes. Read from the
    // low bits of k16 it would be 0xFF, yet 0x42 comes back and the 16 bytes are unchanged.
    DesfireKey *aes = own(desfire_key_aes_with_version(k16.data(), 0x42));
    ASSERT_NE(aes, nullptr);
    EXPECT_EQ(aes->type, KEY_AES);
    EXPECT_EQ(key_bytes(aes, 16), k16);
    EXPECT_EQ(desfire_key_version(aes), 0x42);
    EXPECT_EQ(desfire_block_size(aes), 16u);
    // Without an explicit version an AES key reports 0, whatever its bytes are.
    EXPECT_EQ(desfire_key_version(own(desfire_key_aes(k16.data()))), 0);
}

// Each session key is put together from 4-byte pieces, taking turns between rnda and rndb. All
// types start with bytes 0-3 of both. DES then repeats that block, two-key 3DES goes on with bytes
// 4-7, 3K3DES with bytes 6-9 and then 12-15, and AES with bytes 12-15.
TEST_F(DesfireKeyTest, SessionKeysTakeTheRandomsInTheirTypesOrder) {
    Bytes rnda(16), rndb(16);
    for (size_t i = 0; i < 16; ++i) {
        // Every byte is distinct across the two randoms: the high digit tells rnda (A) from rndb
        // (B) and the low digit is the index. A wrong piece in a session key can be read straight
        // off the failure message.
        rnda[i] = static_cast<uint8_t>(0xA0 + i); // low bits 0,1,0,1...
        rndb[i] = static_cast<uint8_t>(0xB0 + i);
    }
    // The session keys below consist of nothing but these bytes, so the randoms are watched as key
    // material too.
    guard_.watch(rnda.data(), 16);
    guard_.watch(rndb.data(), 16);
    struct Row {
        OracleKey type;
        int32_t expected_type;
        const char *expected;
    };
    const Row rows[] = {
        {OracleKey::Des, KEY_DES, "A0A1A2A3B0B1B2B3A0A1A2A3B0B1B2B3"},
        {OracleKey::TwoKey3Des, KEY_3DES, "A0A1A2A3B0B1B2B3A4A5A6A7B4B5B6B7"},
        // 3K3DES: the version bits of the first 8 bytes are cleared.
        {OracleKey::ThreeKey3Des, KEY_3K3DES, "A0A0A2A2B0B0B2B2A6A7A8A9B6B7B8B9ACADAEAFBCBDBEBF"},
        {OracleKey::Aes, KEY_AES, "A0A1A2A3B0B1B2B3ACADAEAFBCBDBEBF"},
    };
    std::mt19937 rng(7);
    for (const Row &row : rows) {
        SCOPED_TRACE(key_type_name(row.type));
        // The authentication key contributes its type and none of its bytes, which is why it can
        // be random while the expected session keys are constants.
        DesfireKey *auth = make_key(row.type, random_bytes(rng, oracle_key_len(row.type)));
        DesfireKey *session = own(desfire_session_key(rnda.data(), rndb.data(), auth));
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->type, row.expected_type);
        const Bytes expected = hex_bytes(row.expected);
        EXPECT_EQ(key_bytes(session, expected.size()), expected);
    }
    // A type outside the known ones gives no session key and a block size of 0, so a caller has to
    // check for both before dividing by the size or using the key.
    DesfireKey invalid{};
    invalid.type = 7;
    EXPECT_EQ(desfire_session_key(rnda.data(), rndb.data(), &invalid), nullptr);
    EXPECT_EQ(desfire_block_size(&invalid), 0u);
}

// Every key type, random keys, IVs and lengths: SEND + ENCIPHER is CBC encryption and
// RECEIVE + DECIPHER CBC decryption, the IV left at the last cipher block in both.
TEST_F(DesfireChainTest, ChainingMatchesEvpCbcOnRandomKeysAndLengths) {
    // The fixed seed makes every run use the same keys, IVs and lengths, so a failure can be
    // repeated.
    std::mt19937 rng(2024);
    for (OracleKey type : ALL_KEY_TYPES) {
        SCOPED_TRACE(key_type_name(type));
        const size_t b = oracle_block_size(type);
        for (int round = 0; round < 25; ++round) {
            const Bytes kb = random_bytes(rng, oracle_key_len(type));
            DesfireKey *key = make_key(type, kb);
            const Bytes iv = random_bytes(rng, b);
            // The length is a whole number of blocks, from 1 to 20, because the oracle is compared
            // over the full buffer and a trailing partial block would not be enciphered.
            const Bytes plain = random_bytes(rng, b * (1 + rng() % 20));

            Bytes data = plain;
            // The call overwrites the IV it is given, so it works on a copy and iv stays available
            // for the oracle and the second half of the round.
            Bytes ivbuf = iv;
            // With no tag, the key and the IV come from the arguments and no session rule applies.
            // The data are processed in place.
            mifare_cypher_blocks_chained(nullptr, key, ivbuf.data(), data.data(), data.size(),
                                         CIPHER_SEND, CIPHER_ENCIPHER);
            const Bytes cipher = oracle_cbc(type, kb, iv, plain, true);
            ASSERT_EQ(data, cipher);
            EXPECT_EQ(ivbuf, Bytes(cipher.end() - static_cast<long>(b), cipher.end()));

            // Enciphering left the IV at the last cipher block, so it must go back to the starting
            // value or the first deciphered block would come out wrong.
            ivbuf = iv;
            mifare_cypher_blocks_chained(nullptr, key, ivbuf.data(), data.data(), data.size(),
                                         CIPHER_RECEIVE, CIPHER_DECIPHER);
            ASSERT_EQ(data, plain);
            // Deciphering also leaves the last cipher block as IV, not the last plain block. Since
            // the work is done in place, that block has to be saved before the plain text
            // overwrites it.
            EXPECT_EQ(ivbuf, Bytes(cipher.end() - static_cast<long>(b), cipher.end()));
        }
    }
}

// What a native session sends: the inverse cipher chained over the plain text.
TEST_F(DesfireChainTest, SendWithDecipherChainsTheInverseCipher) {
    std::mt19937 rng(5);
    for (OracleKey type : ALL_KEY_TYPES) {
        SCOPED_TRACE(key_type_name(type));
        const Bytes kb = random_bytes(rng, oracle_key_len(type));
        DesfireKey *key = make_key(type, kb);
        const Bytes plain = random_bytes(rng, oracle_block_size(type) * 3);
        Bytes data = plain;
        // The oracle takes no IV, so the chain starts from zeros here. Sixteen bytes are enough
        // for both the 8-byte and the 16-byte block size.
        Bytes iv(16, 0);
        mifare_cypher_blocks_chained(nullptr, key, iv.data(), data.data(), data.size(), CIPHER_SEND,
                                     CIPHER_DECIPHER);
        EXPECT_EQ(data, oracle_send_decipher(type, kb, plain));
    }
}

// With a tag and a null key, the tag's session key is used, and with a null IV the tag's own
// ivect. The scheme decides whether that IV counts: a native session starts each call from zeros,
// an EV1 session from what the IV holds.
TEST_F(DesfireChainTest, NativeSessionsRestartFromZeroIvAndEv1SessionsCarryIt) {
    std::mt19937 rng(11);
    const Bytes kb = random_bytes(rng, 16);
    const Bytes plain = random_bytes(rng, 32);
    const Bytes start_iv = random_bytes(rng, 16);
    DesfireTag tag{};
    tag.session_key = make_key(OracleKey::Aes, kb);

    for (int32_t scheme : {AUTH_NATIVE, AUTH_EV1}) {
        SCOPED_TRACE(scheme == AUTH_NATIVE ? "native" : "EV1");
        tag.auth_scheme = scheme;
        // The starting IV is random and not zero, so a native session that failed to reset it, or
        // an EV1 session that did reset it, would give a different cipher text.
        const Bytes expected_iv = scheme == AUTH_NATIVE ? Bytes(16, 0) : start_iv;
        // The caller's own IV buffer.
        Bytes iv = start_iv;
        Bytes data = plain;
        mifare_cypher_blocks_chained(&tag, nullptr, iv.data(), data.data(), data.size(),
                                     CIPHER_SEND, CIPHER_ENCIPHER);
        EXPECT_EQ(data, oracle_cbc(OracleKey::Aes, kb, expected_iv, plain, true));
        // The tag's IV.
        std::memcpy(tag.ivect.data(), start_iv.data(), 16);
        // The first call enciphered data in place, so the plain text is restored before the same
        // message goes through the tag's IV.
        data = plain;
        mifare_cypher_blocks_chained(&tag, nullptr, nullptr, data.data(), data.size(), CIPHER_SEND,
                                     CIPHER_ENCIPHER);
        const Bytes cipher = oracle_cbc(OracleKey::Aes, kb, expected_iv, plain, true);
        EXPECT_EQ(data, cipher);
        // The tag's IV ends at the last cipher block under both schemes. A native session does not
        // clear it afterwards; it clears it when the next call starts.
        EXPECT_EQ(Bytes(tag.ivect.begin(), tag.ivect.end()),
                  Bytes(cipher.end() - 16, cipher.end()));
    }
    tag.session_key = nullptr; // owned by the fixture
}

// A caller's IV buffer of one 8-byte block is all a DES-family chain may touch, also when a
// native session zeroes it (the sanitizer build checks the bound).
TEST_F(DesfireChainTest, NativeSessionZeroesOnlyOneBlockOfCallersIv) {
    std::mt19937 rng(12);
    const Bytes kb = random_bytes(rng, 8);
    const Bytes plain = random_bytes(rng, 16);
    DesfireTag tag{};
    tag.auth_scheme = AUTH_NATIVE;
    tag.session_key = make_key(OracleKey::Des, kb);
    // The block is allocated at exactly 8 bytes, so clearing a fixed 16 bytes would run past its
    // end, where the sanitizer can see it. A larger vector would hide that.
    auto *iv = static_cast<uint8_t *>(std::malloc(8));
    // The non-zero filling shows that the IV is really reset: a chain started from A5 bytes would
    // not match the oracle, which starts from eight zeros.
    std::memset(iv, 0xA5, 8);
    Bytes data = plain;
    mifare_cypher_blocks_chained(&tag, nullptr, iv, data.data(), data.size(), CIPHER_SEND,
                                 CIPHER_ENCIPHER);
    EXPECT_EQ(data, oracle_cbc(OracleKey::Des, kb, Bytes(8, 0), plain, true));
    std::free(iv);
    tag.session_key = nullptr; // owned by the fixture
}

TEST_F(DesfireChainTest, PartialTrailingBlockIsLeftUntouched) {
    std::mt19937 rng(3);
    const Bytes kb = random_bytes(rng, 16);
    DesfireKey *key = make_key(OracleKey::TwoKey3Des, kb);
    // 13 bytes in a buffer that ends right there: one block processed, 5 bytes left alone.
    const Bytes plain = random_bytes(rng, 13);
    auto *data = static_cast<uint8_t *>(std::malloc(13));
    std::memcpy(data, plain.data(), 13);
    Bytes iv(8, 0);
    mifare_cypher_blocks_chained(nullptr, key, iv.data(), data, 13, CIPHER_SEND, CIPHER_ENCIPHER);
    EXPECT_EQ(Bytes(data, data + 8), oracle_cbc(OracleKey::TwoKey3Des, kb, Bytes(8, 0),
                                                Bytes(plain.begin(), plain.begin() + 8), true));
    // The last 5 bytes come back as plain text, neither padded nor enciphered, and no error is
    // reported. A caller who needs them enciphered has to pad first, here from 13 to 16 bytes.
    EXPECT_EQ(Bytes(data + 8, data + 13), Bytes(plain.begin() + 8, plain.end()));
    std::free(data);
}

// NIST SP 800-38B examples (AES-128, and TDEA with three and two keys).
TEST_F(DesfireCmacTest, CmacMatchesNistExamples) {
    const char *aes_msg = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    struct Row {
        OracleKey type;
        const char *key;
        // How many bytes of the common 64-byte message are authenticated. The lengths cover both
        // ways CMAC ends: with AES, 16 and 64 fill the last block and use the first subkey, while
        // 0 and 40 leave it incomplete and use padding and the second subkey. With 8-byte blocks,
        // 8 and 32 are complete, 0 and 20 are not.
        size_t len_bytes;
        const char *tag;
    };
    const Row rows[] = {
        {OracleKey::Aes, "2b7e151628aed2a6abf7158809cf4f3c", 0, "bb1d6929e95937287fa37d129b756746"},
        {OracleKey::Aes, "2b7e151628aed2a6abf7158809cf4f3c", 16,
         "070a16b46b4d4144f79bdd9dd04a287c"},
        {OracleKey::Aes, "2b7e151628aed2a6abf7158809cf4f3c", 40,
         "dfa66747de9ae63030ca32611497c827"},
        {OracleKey::Aes, "2b7e151628aed2a6abf7158809cf4f3c", 64,
         "51f0bebf7e3b9d92fc49741779363cfe"},
        {OracleKey::ThreeKey3Des, "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", 0,
         "b7a688e122ffaf95"},
        {OracleKey::ThreeKey3Des, "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", 8,
         "8e8f293136283797"},
        {OracleKey::ThreeKey3Des, "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", 20,
         "743ddbe0ce2dc2ed"},
        {OracleKey::ThreeKey3Des, "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", 32,
         "33e6b1092400eae5"},
        {OracleKey::TwoKey3Des, "4cf15134a2850dd58a3d10ba80570d38", 0, "bd2ebf9a3ba00361"},
        {OracleKey::TwoKey3Des, "4cf15134a2850dd58a3d10ba80570d38", 8, "4ff2ab813c53ce83"},
        {OracleKey::TwoKey3Des, "4cf15134a2850dd58a3d10ba80570d38", 20, "62dd1b471902bd4e"},
        {OracleKey::TwoKey3Des, "4cf15134a2850dd58a3d10ba80570d38", 32, "31b1e431dabc4eb8"},
    };
    const Bytes msg = hex_bytes(aes_msg);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(key_type_name(row.type)) + " " + std::to_string(row.len_bytes));
        DesfireKey *key = make_key(row.type, hex_bytes(row.key));
        // The subkeys are derived once per key and must be in place before the first desfire_cmac,
        // which receives nothing but the key to find them.
        desfire_cmac_subkeys(key);
        // The output is filled with EE so that a MAC that was never written cannot pass for a
        // result. Both buffers hold 16 bytes, the larger block size.
        Bytes iv(16, 0), out(16, 0xEE);
        ASSERT_EQ(desfire_cmac(key, iv.data(), msg.data(), row.len_bytes, out.data()), 0);
        // The expected tag sets how many bytes are compared: 16 for AES and 8 for the 3DES types.
        const Bytes expected = hex_bytes(row.tag);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
        // The MAC is also left in the IV, and this is what lets the next CMAC or cipher operation
        // of a session continue the chain.
        EXPECT_EQ(Bytes(iv.begin(), iv.begin() + static_cast<long>(expected.size())), expected);
    }
}

TEST_F(DesfireCmacTest, CmacMatchesEvpCmacOnRandomKeysAndLengths) {
    std::mt19937 rng(99);
    for (OracleKey type : ALL_KEY_TYPES) {
        SCOPED_TRACE(key_type_name(type));
        // The lengths sit on and on either side of the 8-byte and 16-byte block boundaries, where
        // the choice between a complete and a padded last block changes, plus the empty message.
        for (size_t len : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100}) {
            SCOPED_TRACE(len);
            const Bytes kb = random_bytes(rng, oracle_key_len(type));
            DesfireKey *key = make_key(type, kb);
            desfire_cmac_subkeys(key);
            const Bytes data = random_bytes(rng, len);
            Bytes iv(16, 0), out(16, 0);
            ASSERT_EQ(desfire_cmac(key, iv.data(), data.data(), data.size(), out.data()), 0);
            const Bytes expected = oracle_evp_cmac(type, kb, data);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())),
                      expected);
            // The test's own IV-chained CMAC agrees with EVP from a zero IV, so it may stand
            // as the oracle of EV1 sessions where the IV is not zero.
            EXPECT_EQ(oracle_cmac_with_iv(type, kb, Bytes(oracle_block_size(type), 0), data),
                      expected);
        }
    }
}

TEST_F(DesfireCmacTest, CmacChainsFromTheSessionIv) {
    std::mt19937 rng(8);
    for (OracleKey type : ALL_KEY_TYPES) {
        SCOPED_TRACE(key_type_name(type));
        const size_t b = oracle_block_size(type);
        const Bytes kb = random_bytes(rng, oracle_key_len(type));
        DesfireKey *key = make_key(type, kb);
        desfire_cmac_subkeys(key);
        const Bytes iv0 = random_bytes(rng, b);
        // Twenty-one bytes end in a partial block for both sizes: two blocks and 5 bytes with
        // 8-byte blocks, one block and 5 bytes with 16-byte blocks. The random IV thus has to
        // carry through a full block and the padded one.
        const Bytes data = random_bytes(rng, 21);
        Bytes iv = iv0, out(16, 0);
        ASSERT_EQ(desfire_cmac(key, iv.data(), data.data(), data.size(), out.data()), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(b)),
                  oracle_cmac_with_iv(type, kb, iv0, data));
    }
}

// ISO/IEC 14443-3 Annex B examples and the catalogue check values over "123456789".
TEST_F(DesfireCrcTest, Crc16MatchesIso14443Examples) {
    struct Row {
        int kind;
        const char *data;
        // The CRC is stored low byte first, the order in which it is transmitted. CRC_A over
        // "123456789" is 0xBF05, so lo is 05 and hi is BF.
        uint8_t lo, hi;
    };
    const Row rows[] = {
        {DESFIRE_CRC_A, "0000", 0xA0, 0x1E},
        {DESFIRE_CRC_A, "1234", 0x26, 0xCF},
        {DESFIRE_CRC_B, "000000", 0xCC, 0xC6},
        {DESFIRE_CRC_B, "0FAAFF", 0xFC, 0xD1},
        {DESFIRE_CRC_B, "0A123456", 0x2C, 0xF6},
        {DESFIRE_CRC_A, "313233343536373839", 0x05, 0xBF},
        {DESFIRE_CRC_B, "313233343536373839", 0x6E, 0x90},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.data);
        const Bytes data = hex_bytes(row.data);
        uint8_t crc[2] = {0, 0};
        desfire_crc16(row.kind, data.data(), data.size(), crc);
        EXPECT_EQ(crc[0], row.lo);
        EXPECT_EQ(crc[1], row.hi);
    }
    // An unknown kind writes nothing, so the output keeps what it held before. The markers make
    // that visible; a caller must not read the result as a CRC.
    uint8_t untouched[2] = {0x5A, 0xA5};
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid for the whole call.
    desfire_crc16(3, hex_bytes("1234").data(), 2, untouched);
    EXPECT_EQ(untouched[0], 0x5A);
    EXPECT_EQ(untouched[1], 0xA5);
}

TEST_F(DesfireCrcTest, Crc16AgreesWithBitwiseDefinitionAndAppendsLowByteFirst) {
    std::mt19937 rng(1);
    for (size_t len = 0; len < 40; ++len) {
        SCOPED_TRACE(len);
        Bytes data = random_bytes(rng, len);
        uint8_t a[2], b[2];
        desfire_crc16(DESFIRE_CRC_A, data.data(), len, a);
        desfire_crc16(DESFIRE_CRC_B, data.data(), len, b);
        EXPECT_EQ(a[0] | a[1] << 8, oracle_crc_a(data));
        EXPECT_EQ(b[0] | b[1] << 8, oracle_crc_b(data));
        // This is the starting register of CRC_A. Feeding the bytes one at a time from here must
        // end in the same value as the one-shot call, with no final step, since CRC_A has no
        // closing XOR.
        uint16_t reg = 0x6363;
        for (uint8_t byte : data)
            desfire_crc16_a_update(byte, &reg);
        EXPECT_EQ(reg, oracle_crc_a(data));
        // The append function writes two bytes directly behind the len data bytes, so the room
        // must exist before the call. The resize may move the storage, which is why data() is
        // fetched again.
        data.resize(len + 2);
        desfire_crc16_append(data.data(), len);
        EXPECT_EQ(oracle_crc_a(data), 0); // data followed by its own CRC_A
    }
}

TEST_F(DesfireCrcTest, Crc32IsTheUninvertedCrc32) {
    uint8_t crc[4];
    // With length 0 the pointer is not read and the result is the untouched starting register, all
    // ones. The usual CRC-32 would invert it to 0 at the end.
    desfire_crc32(nullptr, 0, crc);
    EXPECT_EQ(Bytes(crc, crc + 4), hex_bytes("FFFFFFFF"));
    const Bytes check = hex_bytes("313233343536373839");
    desfire_crc32(check.data(), check.size(), crc);
    EXPECT_EQ(Bytes(crc, crc + 4), hex_bytes("D9C60B34")); // ~0xCBF43926, low byte first

    std::mt19937 rng(4);
    // Steps of 3 from 1 give the lengths 1, 4, 7, 10 and so on, which run through every remainder
    // modulo 4.
    for (size_t len = 1; len < 70; len += 3) {
        SCOPED_TRACE(len);
        Bytes data = random_bytes(rng, len);
        desfire_crc32(data.data(), len, crc);
        // The top byte is widened to unsigned before the shift. As a promoted int, a value of 80
        // or more shifted by 24 would reach the sign bit; the other three bytes stay clear of it.
        EXPECT_EQ(static_cast<uint32_t>(crc[0] | crc[1] << 8 | crc[2] << 16) |
                      static_cast<uint32_t>(crc[3]) << 24,
                  oracle_crc32_no_final_xor(data));
        data.resize(len + 4);
        desfire_crc32_append(data.data(), len);
        desfire_crc32(data.data(), len + 4, crc);
        // Because the CRC is not inverted and is appended low byte first, running it over the data
        // and their own CRC cancels the register to zero. A receiver can check a message this way
        // without knowing where its CRC starts.
        EXPECT_EQ(Bytes(crc, crc + 4), Bytes(4, 0));
    }
}

TEST_F(DesfireHelperTest, RotateAndShiftMoveBytesAndBits) {
    // Rotation is by one whole byte to the left: byte 0 moves to the end and the others move up
    // one place.
    Bytes r = hex_bytes("0102030405060708");
    desfire_rotate_left8(r.data());
    EXPECT_EQ(r, hex_bytes("0203040506070801"));
    Bytes r16 = hex_bytes("000102030405060708090A0B0C0D0E0F");
    desfire_rotate_left(r16.data(), r16.size());
    EXPECT_EQ(r16, hex_bytes("0102030405060708090A0B0C0D0E0F00"));
    // The shift is by one bit over the whole buffer, with byte 0 the most significant. The top bit
    // of FF carries into 80 to give 01, the top bit of 81 carries into 01 to give 03, and the top
    // bit of byte 0 is dropped.
    Bytes s = hex_bytes("80FF0181");
    desfire_shift_left(s.data(), s.size());
    EXPECT_EQ(s, hex_bytes("01FE0302"));
}

TEST_F(DesfireHelperTest, PaddedAndEncipheredLengths) {
    // An empty input still takes one full block, while a length that already fills its blocks,
    // such as 16, gains none.
    EXPECT_EQ(desfire_padded_length(0, 8), 8u);
    EXPECT_EQ(desfire_padded_length(16, 8), 16u);
    EXPECT_EQ(desfire_padded_length(17, 8), 24u);
    EXPECT_EQ(desfire_padded_length(17, 16), 32u);

    DesfireTag tag{};
    struct Row {
        int32_t scheme;
        bool with_key;
        int settings;
        size_t len, expected;
    };
    // The length is the data plus a CRC, rounded up to whole blocks when there is a session key.
    // Native adds 2 bytes: 7 + 2 = 9, padded to 16. EV1 adds 4: 13 + 4 = 17, padded to 32.
    // SM_NO_CRC or an unknown scheme adds none, and without a key nothing is padded, so 5 + 2
    // stays 7.
    const Row rows[] = {
        {AUTH_NATIVE, false, 0, 5, 7},
        {AUTH_EV1, false, 0, 5, 9},
        {AUTH_EV1, false, SM_NO_CRC, 5, 5},
        {AUTH_NATIVE, true, 0, 6, 8},
        {AUTH_NATIVE, true, 0, 7, 16},
        {AUTH_EV1, true, 0, 12, 16},
        {AUTH_EV1, true, 0, 13, 32},
        {AUTH_EV1, true, SM_NO_CRC, 16, 16},
        {5, true, 0, 16, 16},
    };
    std::mt19937 rng(6);
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.scheme << " " << row.len);
        tag.auth_scheme = row.scheme;
        tag.session_key = nullptr;
        // Just the block size of the key matters here: DES gives 8 for the native rows, AES gives
        // 16 for the others.
        if (row.with_key)
            tag.session_key = make_key(row.scheme == AUTH_NATIVE ? OracleKey::Des : OracleKey::Aes,
                                       random_bytes(rng, 16));
        EXPECT_EQ(desfire_enciphered_length(&tag, row.len, row.settings), row.expected);
    }
    tag.session_key = nullptr;
}

TEST_F(DesfireHelperTest, CryptoBufferGrowsButNeverShrinks) {
    DesfireTag tag{};
    uint8_t *first = assert_crypto_buffer_size(&tag, 40);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tag.crypto_buffer, first);
    EXPECT_EQ(tag.crypto_buffer_size, 40u);
    // Marks the last byte of the first size, so the check after growth shows that all the old
    // contents up to the end were carried over.
    first[39] = 0x5A;

    // A smaller request gets the same pointer back and the recorded size stays at 40, so
    // crypto_buffer_size tells the capacity and not the length last asked for.
    EXPECT_EQ(assert_crypto_buffer_size(&tag, 10), first);
    EXPECT_EQ(tag.crypto_buffer_size, 40u);

    // Growth may move the buffer. Any pointer from an earlier call, such as first, must not be
    // used after this line.
    uint8_t *grown = assert_crypto_buffer_size(&tag, 100);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(tag.crypto_buffer_size, 100u);
    EXPECT_EQ(grown[39], 0x5A); // kept across growth

    // A size the record cannot hold fails and leaves the buffer as it was. Only a size_t wider
    // than the record's 32-bit size can ask for one (on a 32-bit unit the sum wraps to 0).
    if constexpr (sizeof(size_t) > sizeof(uint32_t)) {
        EXPECT_EQ(assert_crypto_buffer_size(&tag, static_cast<size_t>(UINT32_MAX) + 1), nullptr);
        EXPECT_EQ(tag.crypto_buffer, grown);
        EXPECT_EQ(tag.crypto_buffer_size, 100u);
    }
    EXPECT_NE(output().find("nbytes:10, tag->crypto_buffer_size:40"), std::string::npos);

    // The tag is a local variable: the release frees what it points to and resets the fields, but
    // not the tag itself.
    desfire_tag_release(&tag);
    EXPECT_EQ(tag.crypto_buffer, nullptr);
    EXPECT_EQ(tag.crypto_buffer_size, 0u);
}

TEST_F(DesfireHelperTest, TagReleaseFreesWhatItOwns) {
    DesfireTag tag{};
    const Bytes k = hex_bytes("00112233445566778899AABBCCDDEEFF");
    // These keys are not passed to own(), unlike in the other tests. The tag owns them and its
    // release frees them, so a second owner would free them twice.
    tag.session_key = desfire_key_aes(k.data());
    tag.picc_key = desfire_key_3des(k.data());
    ASSERT_NE(assert_crypto_buffer_size(&tag, 8), nullptr);
    desfire_tag_release(&tag);
    EXPECT_EQ(tag.session_key, nullptr);
    EXPECT_EQ(tag.picc_key, nullptr);
    EXPECT_EQ(tag.crypto_buffer, nullptr);
    desfire_tag_release(&tag); // nothing left: harmless
    desfire_key_free(nullptr);
}

// An application identifier is a 24-bit number stored in three bytes, so 0xABCDEF becomes EF CD AB
// and 0xFFFFFF is the largest value accepted.
TEST_F(DesfireHelperTest, AidsAreStoredLeastSignificantByteFirst) {
    DesfireAid *aid = mifare_desfire_aid_new(0xABCDEF);
    ASSERT_NE(aid, nullptr);
    EXPECT_EQ(Bytes(aid->data, aid->data + 3), hex_bytes("EFCDAB"));
    std::free(aid);

    // errno is cleared first so that EINVAL can be traced to this call. The value used, 0x1000000,
    // is the first one that needs more than 24 bits.
    errno = 0;
    EXPECT_EQ(mifare_desfire_aid_new(0x1000000), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(output().find("****mifare_desfire_aid_new aid is NULL**\n"), std::string::npos);

    // Three slots hold two entries: calloc leaves the last one null, and this null ends the list
    // for desfire_aid_list_free, which gets no count.
    auto **list = static_cast<DesfireAid **>(std::calloc(3, sizeof(DesfireAid *)));
    list[0] = mifare_desfire_aid_new(1);
    list[1] = mifare_desfire_aid_new(0xFFFFFF);
    desfire_aid_list_free(list); // leak-checked by the sanitizer build
}

} // namespace

namespace {

// The output check itself: key bytes printed in any of the usual forms are found.
TEST(SecretOutputGuardTest, FindsKeyBytesPrintedInHex) {
    const Bytes key = hex_bytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        // A fresh guard is used for each form, so what an earlier form printed cannot satisfy the
        // check for a later one.
        SecretOutputGuard guard;
        guard.start();
        guard.watch(key.data(), key.size());
        std::printf("session ");
        // Ten bytes from the middle of the key are printed, not the whole key, so the guard must
        // recognise a partial run that starts at any offset.
        for (size_t i = 3; i < 13; ++i) {
            if (form == 0)
                std::printf("0x%02x ", key[i]);
            else if (form == 1)
                std::printf("%02X", key[i]);
            else
                std::printf("%02x:", key[i]);
        }
        std::printf("\n");
        // The failure is the wanted outcome: this macro passes when finish() reports exactly one
        // non-fatal failure whose message contains the given text.
        EXPECT_NONFATAL_FAILURE(guard.finish(), "appear in the library's output");
    }
}

} // namespace
