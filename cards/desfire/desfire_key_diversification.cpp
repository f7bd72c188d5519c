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
#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>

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
    if (!settings || !settings->loaded) {
        std::puts("diversification settings not loaded");
        return -1;
    }
    filler = uid_len == 4   ? settings->diversification_filler_4.data()
             : uid_len == 7 ? settings->diversification_filler_7.data()
                            : settings->diversification_filler_10.data();

    uint8_t m[16] = {};
    std::memcpy(m, uid, uid_len);

    uint8_t k[MD5_DIGEST_LENGTH];
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, name, std::strlen(name));
    MD5_Final(k, &md5);

    std::memcpy(m + uid_len, filler, filler_len); // the zero after it is already there
    const size_t l = uid_len + filler_len + 1;

    uint8_t s[16];
    std::memcpy(s, m, l);
    desfire_shift_left(s, l);
    for (size_t i = 0; i < l; ++i)
        m[i] ^= s[i];

    AES_KEY aes;
    AES_set_encrypt_key(k, 128, &aes);
    AES_ecb_encrypt(m, key_out, &aes, AES_ENCRYPT);

    OPENSSL_cleanse(&md5, sizeof md5);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(s, sizeof s);
    OPENSSL_cleanse(&aes, sizeof aes);
    return 0;
}
