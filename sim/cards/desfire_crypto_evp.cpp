/*
 * Runs DES, 3DES and AES through OpenSSL, computes CRCs bit by bit, and builds the DESFire chains
 * and session keys from these parts. The ECB and CBC calls check the key length, widen DES keys to
 * the three-key form and hand over to one routine that makes and frees an EVP context per call.
 * The chained CMAC and the send and receive chains sit on top of those calls and turn an empty
 * result from them into an empty result of their own. Session keys are pieced together from the
 * two randoms without any cipher. Nothing is kept between calls; the random generator belongs to
 * the caller.
 */
#include "sim/cards/desfire_crypto_evp.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

namespace {

// Single DES is three-key EDE with three equal keys; two-key 3DES is EDE with K3 = K1. This
// keeps every oracle in OpenSSL's default provider.
Bytes ede3_key(OracleKey type, const Bytes &key) {
    switch (type) {
    case OracleKey::Des:
        return concat(concat(key, key), key);
    case OracleKey::TwoKey3Des:
        // Takes the first 8 bytes again as the third key, 16 bytes becoming 24. The key length
        // must have been checked before, as the public functions do.
        return concat(key, Bytes(key.begin(), key.begin() + 8));
    default:
        return key;
    }
}

// The three DES types share the EDE3 ciphers because their keys arrive here already widened to 24
// bytes.
const EVP_CIPHER *cipher_of(OracleKey type, bool cbc) {
    if (type == OracleKey::Aes)
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
}

// Common path of ECB (`iv` null) and CBC. Empty data also gives an empty result, so a caller
// cannot tell that case from a failure by the result alone.
Bytes run_cipher(const EVP_CIPHER *cipher, const Bytes &key, const Bytes *iv, const Bytes &data,
                 bool encrypt) {
    const size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
    const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    // Padding is off, so data must be whole blocks. The key and IV sizes are checked here because
    // EVP takes bare pointers and would read as many bytes as the cipher needs.
    if (key.size() != key_len || data.size() % block != 0 ||
        (iv != nullptr && iv->size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))))
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return {};
    // Without padding the output is as long as the input; the 32 bytes are spare room, trimmed off
    // by the resize at the end.
    Bytes out(data.size() + 32);
    int len1 = 0;
    int len2 = 0;
    // The order matters: padding is switched off after the init and before data goes in, or
    // encryption would append a block. The first failing step stops the chain, and the context is
    // freed either way.
    const bool ok =
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv ? iv->data() : nullptr,
                          encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &len1, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + len1, &len2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(len1 + len2));
    return out;
}

// Treats the bytes as one big-endian number, as the CMAC subkeys need: 40 80 becomes 81 00. The
// top bit falls out, so callers test it on the input.
Bytes shift_left_1(const Bytes &in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned next = i + 1 < in.size() ? in[i + 1] >> 7 : 0u;
        out[i] = static_cast<uint8_t>((in[i] << 1) | next);
    }
    return out;
}

// Lowest bit first, with 0x8408 as the bit-reversed form of polynomial 0x1021. The initial value
// and a final inversion are what set CRC_A and CRC_B apart, so both are left to the callers.
uint16_t crc16_reflected(const Bytes &data, uint16_t init) {
    uint16_t crc = init;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return crc;
}

// Four bytes of a random number from `from` on, appended to a session key.
void take_four(Bytes &out, const Bytes &rnd, size_t from) {
    // `rnd` must hold at least `from + 4` bytes.
    out.insert(out.end(), rnd.begin() + static_cast<long>(from),
               rnd.begin() + static_cast<long>(from + 4));
}

} // namespace

size_t oracle_block_size(OracleKey type) {
    return type == OracleKey::Aes ? 16 : 8;
}

size_t oracle_key_len(OracleKey type) {
    switch (type) {
    case OracleKey::Des:
        return 8;
    case OracleKey::ThreeKey3Des:
        return 24;
    default:
        return 16;
    }
}

Bytes oracle_ecb(OracleKey type, const Bytes &key, const Bytes &block, bool encrypt) {
    // Checked on the caller's key, before widening: a 16-byte key given as ThreeKey3Des is refused
    // here.
    if (key.size() != oracle_key_len(type))
        return {};
    return run_cipher(cipher_of(type, false), type == OracleKey::Aes ? key : ede3_key(type, key),
                      nullptr, block, encrypt);
}

Bytes oracle_cbc(OracleKey type, const Bytes &key, const Bytes &iv, const Bytes &data,
                 bool encrypt) {
    if (key.size() != oracle_key_len(type))
        return {};
    return run_cipher(cipher_of(type, true), type == OracleKey::Aes ? key : ede3_key(type, key),
                      &iv, data, encrypt);
}

Bytes oracle_evp_cmac(OracleKey type, const Bytes &key, const Bytes &data) {
    if (key.size() != oracle_key_len(type))
        return {};
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    // A failed fetch leaves `ctx` null, which the condition below turns into an empty result; both
    // free functions accept null.
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    const Bytes full_key = type == OracleKey::Aes ? key : ede3_key(type, key);
    // A named, writable string because the parameter stores a plain `char *` to it, so it must
    // live until EVP_MAC_init has read it. The size 0 makes OpenSSL take the string's own length.
    std::string cipher_name = type == OracleKey::Aes ? "AES-128-CBC" : "DES-EDE3-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name.data(), 0),
        OSSL_PARAM_construct_end()};
    // Room for the larger AES tag; `out_len` comes back as 8 for the DES types and trims the
    // result.
    Bytes out(16);
    size_t out_len = 0;
    const bool ok = ctx != nullptr &&
                    EVP_MAC_init(ctx, full_key.data(), full_key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        return {};
    out.resize(out_len);
    return out;
}

// Derives the subkeys K1 and K2 from an encrypted zero block, mixes one into the last block, and
// runs CBC from `iv`. With a zero `iv` this is the ordinary CMAC. The result is the last cipher
// block, not shortened.
Bytes oracle_cmac_with_iv(OracleKey type, const Bytes &key, const Bytes &iv, const Bytes &data) {
    const size_t b = oracle_block_size(type);
    // The reduction constant belongs to the block size: 0x1B for 64-bit blocks, 0x87 for 128-bit
    // ones.
    const uint8_t r = b == 8 ? 0x1B : 0x87;
    const Bytes l = oracle_ecb(type, key, Bytes(b, 0), true);
    if (l.size() != b || iv.size() != b)
        return {};
    Bytes k1 = shift_left_1(l);
    // The shift dropped the top bit of `l`; if it was set, the constant is folded into the last
    // byte. K2 follows from K1 by the same rule.
    if (l[0] & 0x80)
        k1[b - 1] ^= r;
    Bytes k2 = shift_left_1(k1);
    if (k1[0] & 0x80)
        k2[b - 1] ^= r;
    Bytes m = data;
    const Bytes *subkey = &k1;
    // With 8-byte blocks, 3 bytes of data gain 80 00 00 00 00 and use K2, while 8 bytes gain
    // nothing and use K1. Empty data must be padded too, as the XOR below needs a last block.
    if (m.empty() || m.size() % b != 0) {
        m.push_back(0x80);
        while (m.size() % b != 0)
            m.push_back(0x00);
        subkey = &k2;
    }
    for (size_t i = 0; i < b; ++i)
        m[m.size() - b + i] ^= (*subkey)[i];
    const Bytes c = oracle_cbc(type, key, iv, m, true);
    if (c.size() != m.size())
        return {};
    return Bytes(c.end() - static_cast<long>(b), c.end());
}

// Uses the decrypt direction although it prepares data for sending; oracle_receive_encipher undoes
// it with the encrypt direction.
Bytes oracle_send_decipher(OracleKey type, const Bytes &key, const Bytes &data) {
    const size_t b = oracle_block_size(type);
    if (data.size() % b != 0)
        return {};
    Bytes prev(b, 0);
    Bytes out;
    for (size_t off = 0; off < data.size(); off += b) {
        Bytes x(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + b));
        for (size_t i = 0; i < b; ++i)
            x[i] ^= prev[i];
        // `prev` becomes the block just produced, so the chain runs over the outputs.
        prev = oracle_ecb(type, key, x, false);
        if (prev.size() != b)
            return {};
        out.insert(out.end(), prev.begin(), prev.end());
    }
    return out;
}

Bytes oracle_receive_encipher(OracleKey type, const Bytes &key, const Bytes &data) {
    const size_t b = oracle_block_size(type);
    if (data.size() % b != 0)
        return {};
    Bytes prev(b, 0);
    Bytes out;
    for (size_t off = 0; off < data.size(); off += b) {
        const Bytes y(data.begin() + static_cast<long>(off),
                      data.begin() + static_cast<long>(off + b));
        // From y = D(x XOR prev) follows x = E(y) XOR prev. Here `prev` must be the previous input
        // block, since that was the sender's output.
        Bytes x = oracle_ecb(type, key, y, true);
        if (x.size() != b)
            return {};
        for (size_t i = 0; i < b; ++i)
            x[i] ^= prev[i];
        prev = y;
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

// Takes four bytes of `rnd_a`, then the same four of `rnd_b`, for each start position. Both
// randoms must reach four bytes past the last start: 16 bytes for AES and ThreeKey3Des, 8 for
// TwoKey3Des.
Bytes oracle_session_key(OracleKey type, const Bytes &key, const Bytes &rnd_a, const Bytes &rnd_b) {
    // Halves equal but for the parity bits (which carry the key version): a DES key, whose
    // session key is the DES one held twice.
    bool single_des = type == OracleKey::TwoKey3Des && key.size() >= 16;
    // The mask drops the lowest bit, so 0x40 and 0x41 count as equal. The loop ends at the first
    // pair that differs.
    for (size_t i = 0; single_des && i < 8; ++i)
        single_des = (key[i] & 0xFE) == (key[i + 8] & 0xFE);
    // Where the four-byte pieces start in both randoms, in the order they are taken.
    std::vector<size_t> pieces = {0, 4};
    // Each start adds 8 bytes: one gives a DES key, two give 16 bytes, three give 24. The
    // single-DES case also takes one and is doubled to 16 below.
    if (type == OracleKey::Des || single_des)
        pieces = {0};
    else if (type == OracleKey::ThreeKey3Des)
        pieces = {0, 6, 12};
    else if (type == OracleKey::Aes)
        pieces = {0, 12};
    Bytes out;
    for (size_t from : pieces) {
        take_four(out, rnd_a, from);
        take_four(out, rnd_b, from);
    }
    if (single_des) {
        const Bytes des = out; // insert() may not read from the vector it grows
        out.insert(out.end(), des.begin(), des.end());
    }
    return out;
}

uint16_t oracle_crc_a(const Bytes &data) {
    return crc16_reflected(data, 0x6363);
}

uint16_t oracle_crc_b(const Bytes &data) {
    // The inversion works on a promoted int, and the cast keeps its low 16 bits. Empty data gives
    // 0x0000, whereas CRC_A of empty data is its initial 0x6363.
    return static_cast<uint16_t>(~crc16_reflected(data, 0xFFFF));
}

// Inverting every bit of the result gives the common CRC-32; empty data returns 0xFFFFFFFF.
uint32_t oracle_crc32_no_final_xor(const Bytes &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// One draw per byte, low 8 bits kept, so a generator with the same seed yields the same bytes
// again.
Bytes random_bytes(std::mt19937 &rng, size_t len_bytes) {
    Bytes out(len_bytes);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng() & 0xFF);
    return out;
}

Bytes hex_bytes(const char *hex) {
    Bytes out;
    // Reads the second digit only after the first proved not to be the terminator, so it stays
    // inside the string. A single digit left at the end is ignored: "0A1" gives only 0x0A.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
