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

namespace {

// ---- The AES-128 CMAC scheme (key_scheme 01) -----------------------------------------------

// The note's procedure written out step by step from AES-128 alone (no CMAC implementation):
// subkeys from L = AES(K, 0^128) (K1 = L << 1, XOR 0x87 when the top bit left; K2 = K1 << 1
// likewise), D = 0x01 || m padded with 80 00 .. to 32 bytes, its last block XORed with K2 (K1
// when no padding was needed), AES-CBC from a zero IV; the last block is the key.
Bytes an10922_by_hand(const Bytes &master, const Bytes &m) {
    const auto shift = [](const Bytes &in) {
        Bytes out(16);
        for (size_t i = 0; i < 16; ++i)
            out[i] = static_cast<uint8_t>((in[i] << 1) | (i + 1 < 16 ? in[i + 1] >> 7 : 0));
        if (in[0] & 0x80)
            out[15] ^= 0x87;
        return out;
    };
    const Bytes l = oracle_ecb(OracleKey::Aes, master, Bytes(16, 0x00), true);
    const Bytes k1 = shift(l);
    const Bytes k2 = shift(k1);
    Bytes d(1 + m.size(), 0x01);
    std::copy(m.begin(), m.end(), d.begin() + 1);
    const bool padded = d.size() < 32;
    if (padded)
        d.push_back(0x80);
    d.resize(32, 0x00);
    for (size_t i = 0; i < 16; ++i)
        d[16 + i] ^= padded ? k2[i] : k1[i];
    const Bytes cipher = oracle_cbc(OracleKey::Aes, master, Bytes(16, 0x00), d, true);
    return Bytes(cipher.end() - 16, cipher.end());
}

class DesfireCmacDiversificationTest : public DesfireTest {
  protected:
    void SetUp() override {
        DesfireTest::SetUp();
        settings_.loaded = 1;
        settings_.has_key_scheme = 1;
        settings_.key_scheme[0] = DESFIRE_KEY_SCHEME_AES_CMAC;
        settings_.has_site_master_key = 1;
        const Bytes site = hex_bytes("7F1C9A02E4B35D8866A1F0C2B9D4E713");
        std::copy(site.begin(), site.end(), settings_.site_master_key.begin());
        settings_.has_read_master_key = 1;
        const Bytes read = hex_bytes("2B8E40D1975CA63F0E19B7724DC85A06");
        std::copy(read.begin(), read.end(), settings_.read_master_key.begin());
        guard_.watch(site.data(), site.size());
        guard_.watch(read.data(), read.size());
    }
    Bytes card_key(const Bytes &uid, DesfireKeyRole role) {
        Bytes out(16, 0xEE);
        EXPECT_EQ(desfire_card_key(&settings_, uid.data(), uid.size(), role, out.data()), 0);
        guard_.watch(out.data(), out.size());
        return out;
    }
    DesfireSettings settings_{};
};

// The note's published AES-128 example: master key 00112233..EEFF, UID 04782E21801D80, AID
// 3042F5, system identifier "NXP Abu".
TEST_F(DesfireCmacDiversificationTest, PublishedExampleOfTheNote) {
    const Bytes master = hex_bytes("00112233445566778899AABBCCDDEEFF");
    const Bytes m = hex_bytes("04782E21801D803042F54E585020416275");
    Bytes key(16);
    ASSERT_EQ(desfire_cmac_diversify(master.data(), m.data(), m.size(), key.data()), 0);
    EXPECT_EQ(key, hex_bytes("A8DD63A3B89D54B37CA802473FDA9175"));
    EXPECT_EQ(an10922_by_hand(master, m), key);
}

// Every role for every UID length: the documented M under the role's master key, computed by
// hand from AES alone.
TEST_F(DesfireCmacDiversificationTest, CardKeysMatchTheComputationByHand) {
    const Bytes site(settings_.site_master_key.begin(), settings_.site_master_key.end());
    const Bytes read(settings_.read_master_key.begin(), settings_.read_master_key.end());
    const struct {
        DesfireKeyRole role;
        const char *aid_hex;
        char letter;
        bool read_master;
    } roles[] = {
        {DesfireKeyRole::Picc, "000000", 'P', false},
        {DesfireKeyRole::KeyA, "EFCDAB", 'A', false},
        {DesfireKeyRole::KeyB, "EFCDAB", 'B', false},
        {DesfireKeyRole::Read, "EFCDAB", 'R', true},
    };
    std::mt19937 rng(29);
    for (size_t uid_len : {4, 7, 10}) {
        const Bytes uid = random_bytes(rng, uid_len);
        for (const auto &r : roles) {
            SCOPED_TRACE(::testing::Message() << uid_len << " " << r.letter);
            Bytes m = concat(uid, hex_bytes(r.aid_hex));
            const std::string sysid = std::string("doord key ") + r.letter;
            m.insert(m.end(), sysid.begin(), sysid.end());
            EXPECT_EQ(card_key(uid, r.role), an10922_by_hand(r.read_master ? read : site, m));
        }
    }
}

// Without a read master key, key 1 is key A (as without a read key name); the names are not
// used, and the roles' keys differ from each other and from the names' scheme's.
TEST_F(DesfireCmacDiversificationTest, ReadKeyWithoutItsMasterIsKeyA) {
    const Bytes uid = hex_bytes("045A1C72E13F80");
    const Bytes read = card_key(uid, DesfireKeyRole::Read);
    const Bytes a = card_key(uid, DesfireKeyRole::KeyA);
    EXPECT_NE(read, a);
    EXPECT_NE(card_key(uid, DesfireKeyRole::KeyB), a);
    EXPECT_NE(card_key(uid, DesfireKeyRole::Picc), a);
    settings_.has_read_master_key = 0;
    EXPECT_EQ(card_key(uid, DesfireKeyRole::Read), a);
    settings_.has_site_master_key = 0;
    Bytes out(16, 0xEE);
    EXPECT_EQ(
        desfire_card_key(&settings_, uid.data(), uid.size(), DesfireKeyRole::KeyA, out.data()), -1);
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

// Inputs that do not fill two blocks (or overflow them) are refused, the output untouched.
TEST_F(DesfireCmacDiversificationTest, InputsOutsideTwoBlocksAreRefused) {
    const Bytes master(16, 0x11);
    for (size_t len : {0, 15, 32}) {
        SCOPED_TRACE(len);
        const Bytes m(len, 0x5A);
        Bytes out(16, 0xEE);
        EXPECT_EQ(desfire_cmac_diversify(master.data(), m.data(), m.size(), out.data()), -1);
        EXPECT_EQ(out, Bytes(16, 0xEE));
    }
    // 31 bytes fill the two blocks exactly: no padding, subkey K1.
    const Bytes full(31, 0x5A);
    Bytes out(16);
    ASSERT_EQ(desfire_cmac_diversify(master.data(), full.data(), full.size(), out.data()), 0);
    EXPECT_EQ(out, an10922_by_hand(master, full));
}

} // namespace
