// Card key diversification (see desfire_key_diversification.h).
//
// Block M (16 bytes, big-endian shift):
//
// | UID length | M                                         | shifted bytes L |
// | 4          | UID (4), filler_4 (11), 0x00              | 16              |
// | 7          | UID (7), filler_7 (7), 0x00, 0x00         | 15              |
// | 10         | UID (10), filler_10 (2), 0x00, 0x00 x3    | 13              |
//
// Uses OpenSSL's low-level MD5 and AES interfaces (deprecation silenced for this library
// target only, see CMakeLists.txt). Intermediate secrets are wiped before returning.
#include "cards/desfire/desfire_key_diversification.h"

#include "cards/desfire/desfire_crypto.h"

#include <openssl/aes.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstring>

// Turns a card's UID into the 16 bytes of one of its keys, by one of two schemes. desfire_card_key
// checks the UID and the settings, then passes control to key_by_name or key_by_cmac, which choose
// the name or master key of the role and build the input. Those end in mifare_desfire_make_key
// (MD5, then one AES block) or desfire_cmac_diversify (CMAC), which check lengths again because
// they can also be called directly. Nothing is kept between calls, and the caller's buffer is
// written only once a key has been computed.
int mifare_desfire_make_key(const DesfireSettings *settings, const uint8_t *uid, size_t uid_len,
                            const char *name, uint8_t key_out[16]) {
    const uint8_t *filler = nullptr;
    size_t filler_len = 0;
    switch (uid_len) {
    case 4:
        filler_len = 11;
        break;
    case 7:
        filler_len = 7;
        break;
    case 10:
        filler_len = 2;
        break;
    default:
        std::puts("uidLen error");
        return -1;
    }
    // Must come before the filler is chosen, because that choice already reads the settings.
    if (!settings || !settings->loaded) {
        std::puts("diversification settings not loaded");
        return -1;
    }
    filler = uid_len == 4   ? settings->diversification_filler_4.data()
             : uid_len == 7 ? settings->diversification_filler_7.data()
                            : settings->diversification_filler_10.data();

    // The zero fill supplies both the filler's terminator and the bytes behind it. With a 10-byte
    // UID, bytes 13 to 15 stay zero through the XOR and go into the cipher like that.
    uint8_t m[16] = {};
    std::memcpy(m, uid, uid_len);

    uint8_t k[MD5_DIGEST_LENGTH];
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, name, std::strlen(name));
    MD5_Final(k, &md5);

    std::memcpy(m + uid_len, filler, filler_len); // the zero after it is already there
    const size_t l = uid_len + filler_len + 1;

    // The shift works on a copy because the XOR needs the shifted and the unshifted bytes
    // together. l is at most 4 + 11 + 1 = 16, so the copy fits, and bytes of s from l on are not
    // read.
    uint8_t s[16];
    std::memcpy(s, m, l);
    desfire_shift_left(s, l);
    for (size_t i = 0; i < l; ++i)
        m[i] ^= s[i];

    AES_KEY aes;
    // An MD5 digest is 16 bytes long, exactly the 128-bit key asked for here.
    AES_set_encrypt_key(k, 128, &aes);
    AES_ecb_encrypt(m, key_out, &aes, AES_ENCRYPT);

    OPENSSL_cleanse(&md5, sizeof md5);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(s, sizeof s);
    OPENSSL_cleanse(&aes, sizeof aes);
    return 0;
}

int desfire_cmac_diversify(const uint8_t master[16], const uint8_t *m, size_t m_len,
                           uint8_t key_out[16]) {
    // With the constant in front, 16 to 31 bytes become 17 to 32, so the CMAC input takes two AES
    // blocks at either end of the range and fits input[32].
    if (!master || !m || m_len < 16 || m_len > 31)
        return -1;
    uint8_t input[32];
    input[0] = 0x01;
    std::memcpy(input + 1, m, m_len);
    uint8_t mac[16];
    size_t mac_len = 0;
    EVP_MAC *cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = cmac ? EVP_MAC_CTX_new(cmac) : nullptr;
    // A writable array, because the parameter constructor takes a non-const char pointer; the size
    // 0 passed with it lets OpenSSL measure the string itself.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    // The chain stops at the first failing call, and a null ctx from a failed fetch stops it
    // before any OpenSSL call. The cleanup below runs in either case, since both free functions
    // accept null.
    const bool ok = ctx && EVP_MAC_init(ctx, master, 16, params) == 1 &&
                    EVP_MAC_update(ctx, input, m_len + 1) == 1 &&
                    EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) == 1 && mac_len == sizeof mac;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(cmac);
    // The MAC goes to a local buffer first, so a failure halfway cannot leave partial bytes in
    // key_out.
    if (ok)
        std::memcpy(key_out, mac, sizeof mac);
    OPENSSL_cleanse(input, sizeof input);
    OPENSSL_cleanse(mac, sizeof mac);
    return ok ? 0 : -1;
}

namespace {

// The application of this system's cards, first byte first as a command carries it.
constexpr uint8_t APPLICATION_AID_BYTES[3] = {0xEF, 0xCD, 0xAB};
constexpr char SYSTEM_IDENTIFIER[] = "doord key "; // and the key's letter

int missing() {
    std::puts("card key settings missing");
    return -1;
}

// The names' scheme: the role's name, zero-terminated.
int key_by_name(const DesfireSettings *s, const uint8_t *uid, size_t uid_len, DesfireKeyRole role,
                uint8_t key_out[16]) {
    // Without a read key name the role becomes KeyA, so Read and KeyA give the same 16 bytes. This
    // is why the Read case below can take its name as given.
    if (role == DesfireKeyRole::Read && !s->has_app_key_name_read)
        role = DesfireKeyRole::KeyA;
    const uint8_t *bytes = nullptr;
    size_t len = 0;
    bool given = false;
    switch (role) {
    case DesfireKeyRole::Picc:
        given = s->has_picc_key_name;
        bytes = s->picc_key_name.data();
        len = s->picc_key_name.size();
        break;
    case DesfireKeyRole::KeyA:
        given = s->has_app_key_name_a;
        bytes = s->app_key_name_a.data();
        len = s->app_key_name_a.size();
        break;
    case DesfireKeyRole::KeyB:
        given = s->has_app_key_name_b;
        bytes = s->app_key_name_b.data();
        len = s->app_key_name_b.size();
        break;
    case DesfireKeyRole::Read:
        given = true;
        bytes = s->app_key_name_read.data();
        len = s->app_key_name_read.size();
        break;
    }
    if (!given)
        return missing();
    // A name may have at most 15 bytes, so that its terminator fits. It is hashed up to the first
    // zero byte, so a shorter name padded with zeros counts only up to there.
    char name[16];
    std::memcpy(name, bytes, len);
    name[len] = '\0';
    const int rc = mifare_desfire_make_key(s, uid, uid_len, name, key_out);
    OPENSSL_cleanse(name, sizeof name);
    return rc;
}

// The CMAC scheme: M = UID || AID || system identifier, under the role's master key.
int key_by_cmac(const DesfireSettings *s, const uint8_t *uid, size_t uid_len, DesfireKeyRole role,
                uint8_t key_out[16]) {
    // Falling back to KeyA changes both the master key and the letter, so the result equals key A
    // rather than a separate key under the site master key.
    if (role == DesfireKeyRole::Read && !s->has_read_master_key)
        role = DesfireKeyRole::KeyA;
    const bool read = role == DesfireKeyRole::Read;
    if (!(read ? s->has_read_master_key : s->has_site_master_key))
        return missing();
    const char letter = role == DesfireKeyRole::Picc   ? 'P'
                        : role == DesfireKeyRole::KeyA ? 'A'
                        : role == DesfireKeyRole::KeyB ? 'B'
                                                       : 'R';
    // M is 4 + 3 + 11 = 18 bytes at the shortest and 10 + 3 + 11 = 24 at the longest, inside the
    // 16 to 31 that desfire_cmac_diversify accepts. A longer SYSTEM_IDENTIFIER has to keep within
    // that range too.
    std::array<uint8_t, 31> m{};
    size_t at = 0;
    std::memcpy(m.data(), uid, uid_len);
    at += uid_len;
    if (role != DesfireKeyRole::Picc)
        std::memcpy(m.data() + at, APPLICATION_AID_BYTES, 3);
    at += 3; // the card level's AID is 00 00 00
    std::memcpy(m.data() + at, SYSTEM_IDENTIFIER, sizeof SYSTEM_IDENTIFIER - 1);
    at += sizeof SYSTEM_IDENTIFIER - 1;
    m[at++] = static_cast<uint8_t>(letter);
    const int rc = desfire_cmac_diversify(
        read ? s->read_master_key.data() : s->site_master_key.data(), m.data(), at, key_out);
    OPENSSL_cleanse(m.data(), m.size());
    return rc;
}

} // namespace

int desfire_card_key(const DesfireSettings *settings, const uint8_t *uid, size_t uid_len,
                     DesfireKeyRole role, uint8_t key_out[16]) {
    // key_by_cmac copies uid_len bytes without checking them again, so this test is what keeps
    // that copy inside its buffer.
    if (!uid || (uid_len != 4 && uid_len != 7 && uid_len != 10)) {
        std::puts("uidLen error");
        return -1;
    }
    if (!settings || !settings->loaded) {
        std::puts("diversification settings not loaded");
        return -1;
    }
    return desfire_key_scheme(settings) == DESFIRE_KEY_SCHEME_AES_CMAC
               ? key_by_cmac(settings, uid, uid_len, role, key_out)
               : key_by_name(settings, uid, uid_len, role, key_out);
}
