// Throughput of `mifare_cypher_blocks_chained` (CBC encryption) and `desfire_cmac` for every
// key type over 16, 64 and 256 bytes, beside OpenSSL's EVP CBC and CMAC on the same data in
// the same run, as a ratio (library time / EVP time: below 1 is faster than EVP). A second
// table shows what building the AES schedule once per key saves over building it per block.
//
// Usage: bench-desfire-crypto [min_ms_per_cell]   (default 50; the run takes about 10 s)
#include "cards/desfire/desfire_crypto.h"

#include <openssl/aes.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Each timed lambda stores one output byte here; a volatile write must be kept, so the optimiser
// cannot discard the work being timed as unused.
volatile uint8_t g_sink;

// Runs `op` in growing batches until `min_ms` have passed; returns nanoseconds per call.
template <typename Op> double ns_per_call(Op op, double min_ms) {
    // Batches double from 16 (16, 32, 64 and so on), and only the batch that reaches the minimum
    // gives the result. The shorter ones serve as warm-up and are left out of the average. Reading
    // the clock once per batch keeps its cost out of the per-call figure.
    size_t batch = 16;
    for (;;) {
        const auto start = Clock::now();
        for (size_t i = 0; i < batch; ++i)
            op();
        const double ns = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        // The factor 1e6 turns milliseconds into nanoseconds: 50 ms is 5e7 ns. With a minimum of 0
        // or less the first batch of 16 calls is accepted, which gives a quick but noisy figure.
        if (ns >= min_ms * 1e6)
            return ns / static_cast<double>(batch);
        batch *= 2;
    }
}

double mb_per_s(size_t bytes, double ns) {
    return static_cast<double>(bytes) / ns * 1e3;
}

// CBC and CMAC name their EVP ciphers separately because two-key 3DES uses a 16-byte EDE cipher
// for CBC but a 24-byte EDE3 cipher for CMAC. The key bytes handed to EVP must match the cipher
// named here.
struct KeyCase {
    const char *name;
    int32_t type;
    size_t key_len;
    size_t block;
    const char *evp_cbc;  // EVP cipher for CBC
    const char *evp_cmac; // EVP cipher name for CMAC
};

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number becomes 0 through atof, which leaves one batch of 16 calls per
    // cell.
    const double min_ms = argc > 1 ? std::atof(argv[1]) : 50.0;
    // Single DES lives in OpenSSL's legacy provider; without it, DES runs as EDE3 with three
    // equal keys (three times the work, so the ratio is flattering for the library).
    const bool legacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
    // it has to be loaded by name too; the AES and CMAC fetches below depend on it.
    OSSL_PROVIDER_load(nullptr, "default");

    const KeyCase cases[] = {
        {"DES", KEY_DES, 8, 8, legacy ? "DES-CBC" : "DES-EDE3-CBC",
         legacy ? "DES-CBC" : "DES-EDE3-CBC"},
        {"3DES", KEY_3DES, 16, 8, "DES-EDE-CBC", "DES-EDE3-CBC"},
        {"3K3DES", KEY_3K3DES, 24, 8, "DES-EDE3-CBC", "DES-EDE3-CBC"},
        {"AES", KEY_AES, 16, 16, "AES-128-CBC", "AES-128-CBC"},
    };
    const size_t sizes[] = {16, 64, 256};

    // 24 bytes cover the longest key, and shorter keys take a prefix. The pattern runs 0x3C, 0x43,
    // 0x4A up to 0xDD without wrapping, so the 8-byte parts differ and the multi-key DES cases do
    // not collapse into single DES.
    std::vector<uint8_t> key_bytes(24);
    for (size_t i = 0; i < key_bytes.size(); ++i)
        key_bytes[i] = static_cast<uint8_t>(0x3C + 7 * i);

    std::printf("DESFire crypto throughput (MB/s), min %.0f ms per cell%s\n", min_ms,
                legacy ? "" : "  [DES EVP reference: EDE3 with K1=K2=K3, no legacy provider]");
    std::printf("ratio = time of the library routine / time of EVP on the same bytes "
                "(below 1: the library is faster)\n");
    std::printf("%-7s %-8s %6s %12s %12s %10s\n", "key", "routine", "bytes", "desfire MB/s",
                "EVP MB/s", "ratio");

    for (const KeyCase &kc : cases) {
        DesfireKey *key = nullptr;
        switch (kc.type) {
        case KEY_DES:
            key = desfire_key_des_keep_version(key_bytes.data());
            break;
        case KEY_3DES:
            key = desfire_key_3des(key_bytes.data());
            break;
        case KEY_3K3DES:
            key = desfire_key_3k3des_keep_version(key_bytes.data());
            break;
        default:
            key = desfire_key_aes(key_bytes.data());
            break;
        }
        if (!key)
            return 1;
        // Done once per key and outside the timed lambdas, so the cmac rows do not include this
        // call.
        desfire_cmac_subkeys(key);

        // EVP key material for the same key.
        std::vector<uint8_t> evp_key(key_bytes.begin(),
                                     key_bytes.begin() + static_cast<long>(kc.key_len));
        std::vector<uint8_t> cmac_key = evp_key;
        if (kc.type == KEY_DES) {
            if (!legacy) { // K1 = K2 = K3
                evp_key.insert(evp_key.end(), key_bytes.begin(), key_bytes.begin() + 8);
                evp_key.insert(evp_key.end(), key_bytes.begin(), key_bytes.begin() + 8);
            }
            // The copy above was taken before the key was extended; copying again gives CMAC the
            // 24 bytes too when EDE3 stands in for DES.
            cmac_key = evp_key;
        } else if (kc.type == KEY_3DES) { // CMAC over two-key 3DES: EDE3 with K3 = K1
            cmac_key.insert(cmac_key.end(), key_bytes.begin(), key_bytes.begin() + 8);
        }

        EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, kc.evp_cbc, nullptr);
        EVP_CIPHER_CTX *cctx = EVP_CIPHER_CTX_new();
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(mac);
        std::string cmac_cipher = kc.evp_cmac;
        // The parameter keeps a pointer to the string's characters, so cmac_cipher must live until
        // EVP_MAC_init has read it. Length 0 makes OpenSSL measure the text itself.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cmac_cipher.data(), 0),
            OSSL_PARAM_construct_end()};
        // The keys are set here, before any timing; the timed calls pass null keys and reuse them.
        if (!cipher || !cctx || !mctx ||
            EVP_EncryptInit_ex2(cctx, cipher, evp_key.data(), nullptr, nullptr) != 1 ||
            EVP_MAC_init(mctx, cmac_key.data(), cmac_key.size(), params) != 1) {
            std::fprintf(stderr, "EVP set-up failed for %s\n", kc.name);
            return 1;
        }
        // The sizes are whole blocks. With padding on, EVP would encrypt an extra block per call,
        // 32 bytes instead of 16 for AES, and the ratio would be unfair.
        EVP_CIPHER_CTX_set_padding(cctx, 0);

        for (size_t size : sizes) {
            std::vector<uint8_t> data(size, 0xA5), out(size + 32);
            uint8_t iv[16] = {};

            const double chained_ns = ns_per_call(
                [&] {
                    // Both sides clear the IV on each call, so every call starts a new chain and
                    // the clearing costs both the same.
                    std::memset(iv, 0, sizeof iv);
                    mifare_cypher_blocks_chained(nullptr, key, iv, data.data(), size, CIPHER_SEND,
                                                 CIPHER_ENCIPHER);
                    g_sink = data[0];
                },
                min_ms);
            const double evp_cbc_ns = ns_per_call(
                [&] {
                    int l1 = 0, l2 = 0;
                    std::memset(iv, 0, sizeof iv);
                    // Null cipher and key keep those of the set-up and load only the IV.
                    EVP_EncryptInit_ex2(cctx, nullptr, nullptr, iv, nullptr);
                    EVP_EncryptUpdate(cctx, out.data(), &l1, data.data(), static_cast<int>(size));
                    EVP_EncryptFinal_ex(cctx, out.data() + l1, &l2);
                    g_sink = out[0];
                },
                min_ms);
            std::printf("%-7s %-8s %6zu %12.1f %12.1f %10.2f\n", kc.name, "cbc", size,
                        mb_per_s(size, chained_ns), mb_per_s(size, evp_cbc_ns),
                        chained_ns / evp_cbc_ns);

            uint8_t tag[16];
            const double cmac_ns = ns_per_call(
                [&] {
                    std::memset(iv, 0, sizeof iv);
                    // A failing call could return early and pass for a fast one, so the run stops
                    // instead of printing its time.
                    if (desfire_cmac(key, iv, data.data(), size, tag) != 0)
                        std::abort();
                    g_sink = tag[0];
                },
                min_ms);
            const double evp_cmac_ns = ns_per_call(
                [&] {
                    size_t len = 0;
                    // A null key restarts the MAC for a new message under the key already set.
                    EVP_MAC_init(mctx, nullptr, 0, nullptr);
                    EVP_MAC_update(mctx, data.data(), size);
                    EVP_MAC_final(mctx, tag, &len, sizeof tag);
                    g_sink = tag[0];
                },
                min_ms);
            std::printf("%-7s %-8s %6zu %12.1f %12.1f %10.2f\n", kc.name, "cmac", size,
                        mb_per_s(size, cmac_ns), mb_per_s(size, evp_cmac_ns),
                        cmac_ns / evp_cmac_ns);
        }
        EVP_MAC_CTX_free(mctx);
        EVP_MAC_free(mac);
        EVP_CIPHER_CTX_free(cctx);
        EVP_CIPHER_free(cipher);
        desfire_key_free(key);
    }

    // AES: schedule built once per key object (the library) against once per block.
    std::printf("\nAES-128 CBC, key schedule once per key vs once per block (MB/s)\n");
    std::printf("%6s %14s %14s %10s\n", "bytes", "once per key", "per block", "speed-up");
    DesfireKey *aes = desfire_key_aes(key_bytes.data());
    for (size_t size : sizes) {
        std::vector<uint8_t> data(size, 0x5A);
        uint8_t iv[16] = {};
        const double once_ns = ns_per_call(
            [&] {
                std::memset(iv, 0, sizeof iv);
                mifare_cypher_blocks_chained(nullptr, aes, iv, data.data(), size, CIPHER_SEND,
                                             CIPHER_ENCIPHER);
                g_sink = data[0];
            },
            min_ms);
        const double per_block_ns = ns_per_call(
            [&] {
                std::memset(iv, 0, sizeof iv);
                // CBC by hand: XOR with the IV, encrypt in place, then carry the ciphertext
                // forward as the next IV. The schedule is rebuilt on each pass, so 256 bytes cost
                // 16 schedules per call and 16 bytes cost one.
                for (size_t off = 0; off < size; off += 16) {
                    AES_KEY schedule;
                    for (size_t i = 0; i < 16; ++i)
                        data[off + i] ^= iv[i];
                    AES_set_encrypt_key(aes->data.data(), 128, &schedule);
                    AES_encrypt(&data[off], &data[off], &schedule);
                    std::memcpy(iv, &data[off], 16);
                }
                g_sink = data[0];
            },
            min_ms);
        // This quotient runs opposite to the ratio of the first table: 300 ns per block-wise call
        // against 100 ns prints 3.00x, and above 1 favours the schedule kept in the key.
        std::printf("%6zu %14.1f %14.1f %9.2fx\n", size, mb_per_s(size, once_ns),
                    mb_per_s(size, per_block_ns), per_block_ns / once_ns);
    }
    desfire_key_free(aes);
    return 0;
}
