// Card key diversification against an independent computation with EVP (MD5, AES-128-ECB),
// the block structure recovered by deciphering the result, and the refused UID lengths.
#include "cards/desfire/desfire_key_diversification.h"
#include "tests/cards/desfire/desfire_test_fixture.h"

#include <openssl/evp.h>

#include <bitset>
#include <cstring>
#include <string>

namespace {

class DesfireDiversificationTest : public DesfireTest {
  protected:
    void SetUp() override {
        DesfireTest::SetUp();
        // Test fillers, set here rather than read from a file (the settings tests cover that).
        const std::string f4 = "QUICKFOX-11", f7 = "JUMPS-7", f10 = "Zz";
        std::memcpy(settings_.diversification_filler_4.data(), f4.data(), 11);
        std::memcpy(settings_.diversification_filler_7.data(), f7.data(), 7);
        std::memcpy(settings_.diversification_filler_10.data(), f10.data(), 2);
        settings_.loaded = 1;
    }
    Bytes filler(size_t uid_len) const {
        if (uid_len == 4)
            return Bytes(settings_.diversification_filler_4.begin(),
                         settings_.diversification_filler_4.end());
        if (uid_len == 7)
            return Bytes(settings_.diversification_filler_7.begin(),
                         settings_.diversification_filler_7.end());
        return Bytes(settings_.diversification_filler_10.begin(),
                     settings_.diversification_filler_10.end());
    }
    Bytes make_key(const Bytes &uid, const char *name) {
        Bytes out(16, 0xEE);
        EXPECT_EQ(mifare_desfire_make_key(&settings_, uid.data(), uid.size(), name, out.data()), 0);
        guard_.watch(out.data(), out.size());
        const Bytes k = md5(name); // the AES key of the diversification
        guard_.watch(k.data(), k.size());
        return out;
    }
    static Bytes md5(const std::string &text) {
        Bytes out(16);
        unsigned len = 0;
        EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
        return out;
    }

    DesfireSettings settings_{};
};

// M = UID, filler, 0x00, zero fill; M ^= M << 1 over the first L bytes; AES under MD5(name).
Bytes expected_key(const Bytes &uid, const Bytes &filler, const std::string &name) {
    Bytes m = concat(uid, filler);
    m.push_back(0x00);
    const size_t l = m.size();
    m.resize(16, 0x00);
    Bytes x = m;
    for (size_t i = 0; i < l; ++i) {
        const unsigned next = i + 1 < l ? m[i + 1] >> 7 : 0u;
        x[i] = static_cast<uint8_t>(m[i] ^ ((m[i] << 1) | next));
    }
    Bytes key(16);
    unsigned len = 0;
    EVP_Digest(name.data(), name.size(), key.data(), &len, EVP_md5(), nullptr);
    return oracle_ecb(OracleKey::Aes, key, x, true);
}

int differing_bits(const Bytes &a, const Bytes &b) {
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += static_cast<int>(std::bitset<8>(a[i] ^ b[i]).count());
    return n;
}

TEST_F(DesfireDiversificationTest, KeysMatchTheIndependentComputationForEveryUidLength) {
    std::mt19937 rng(17);
    for (size_t uid_len : {4, 7, 10}) {
        for (const char *name : {"", "door", "a much longer application name text 0123456789"}) {
            SCOPED_TRACE(::testing::Message() << uid_len << " '" << name << "'");
            Bytes uid = random_bytes(rng, uid_len);
            uid[0] |= 0x80; // the top bit leaves the block in the shift
            EXPECT_EQ(make_key(uid, name), expected_key(uid, filler(uid_len), name));
        }
    }
}

// Deciphering the key under MD5(name) and undoing M ^ (M << 1) gives back UID, filler and the
// zero bytes: the shift covered exactly 16, 15 or 13 bytes.
TEST_F(DesfireDiversificationTest, DecipheredKeyHoldsUidFillerAndZeroFill) {
    std::mt19937 rng(19);
    for (size_t uid_len : {4, 7, 10}) {
        SCOPED_TRACE(uid_len);
        const Bytes uid = random_bytes(rng, uid_len);
        const Bytes key = make_key(uid, "reader-app");
        const Bytes x = oracle_ecb(OracleKey::Aes, md5("reader-app"), key, false);
        const size_t l = uid_len + filler(uid_len).size() + 1;
        for (size_t i = l; i < 16; ++i)
            EXPECT_EQ(x[i], 0) << "byte " << i;
        // x = m ^ (m << 1) over l bytes: recover m from its last bit upwards.
        Bytes m(l);
        unsigned carry = 0; // top bit of the next byte of m
        for (size_t i = l; i-- > 0;) {
            unsigned byte = 0;
            unsigned lower = carry; // m's bit to the right of the current one
            for (int bit = 0; bit < 8; ++bit) {
                const unsigned xb = (x[i] >> bit) & 1u;
                const unsigned mb = xb ^ lower;
                byte |= mb << bit;
                lower = mb;
            }
            m[i] = static_cast<uint8_t>(byte);
            carry = m[i] >> 7;
        }
        Bytes expected = concat(uid, filler(uid_len));
        expected.push_back(0x00);
        EXPECT_EQ(m, expected);
    }
}

TEST_F(DesfireDiversificationTest, OtherUidLengthsAreRefusedAndLeaveTheOutputAlone) {
    const Bytes uid(12, 0x42);
    for (size_t uid_len : {0, 1, 5, 8, 11}) {
        SCOPED_TRACE(uid_len);
        Bytes out(16, 0xEE);
        EXPECT_EQ(mifare_desfire_make_key(&settings_, uid.data(), uid_len, "door", out.data()), -1);
        EXPECT_EQ(out, Bytes(16, 0xEE));
    }
    EXPECT_NE(output().find("uidLen error"), std::string::npos);
}

TEST_F(DesfireDiversificationTest, SettingsNotLoadedAreRefused) {
    DesfireSettings empty{};
    const Bytes uid(7, 0x42);
    Bytes out(16, 0xEE);
    EXPECT_EQ(mifare_desfire_make_key(&empty, uid.data(), 7, "door", out.data()), -1);
    EXPECT_EQ(mifare_desfire_make_key(nullptr, uid.data(), 7, "door", out.data()), -1);
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST_F(DesfireDiversificationTest, DifferentNamesOrOneUidBitGiveUnrelatedKeys) {
    const Bytes uid = hex_bytes("04A1B2C3D4E5F6");
    const Bytes base = make_key(uid, "door");
    EXPECT_GE(differing_bits(base, make_key(uid, "doos")), 32);
    EXPECT_GE(differing_bits(base, make_key(uid, "")), 32);
    for (size_t bit = 0; bit < uid.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes flipped = uid;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_GE(differing_bits(base, make_key(flipped, "door")), 32);
    }
    // The same inputs always give the same key.
    EXPECT_EQ(base, make_key(uid, "door"));
}

} // namespace
