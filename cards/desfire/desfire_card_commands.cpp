// DESFire authentication and card-level commands; see desfire_card_commands.h.
#include "cards/desfire/desfire_card_commands.h"

#include "cards/desfire/desfire_secure_messaging.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each code is the first byte of a command frame. The authentication commands are not in this
// list: their DF_CMD_ codes also steer the choice of scheme.
constexpr uint8_t CMD_GET_VERSION = 0x60;
constexpr uint8_t CMD_FORMAT_PICC = 0xFC;
constexpr uint8_t CMD_GET_KEY_SETTINGS = 0x45;
constexpr uint8_t CMD_CHANGE_KEY_SETTINGS = 0x54;
constexpr uint8_t CMD_CHANGE_KEY = 0xC4;
constexpr uint8_t CMD_GET_KEY_VERSION = 0x64;
constexpr uint8_t CMD_SELECT_APPLICATION = 0x5A;
constexpr uint8_t CMD_CREATE_APPLICATION = 0xCA;
constexpr uint8_t CMD_DELETE_APPLICATION = 0xDA;
constexpr uint8_t CMD_GET_APPLICATION_IDS = 0x6A;

// The largest random number any key type uses. It sizes every buffer in AuthSecrets, so a type
// with a longer one would need this raised together with random_bytes_for.
constexpr size_t RANDOM_MAX_BYTES = 16;
constexpr size_t APPLICATION_IDS_MAX_BYTES = 93; // 28 AIDs and a CMAC
// Payload of the three GetVersion frames without their status bytes: 7 + 7 + 14 = 28.
constexpr size_t GET_VERSION_BYTES = 28;
constexpr const char *REQUEST_AUTH_ERROR = "***********request auth error:%x*******\n";

// Random numbers of an authentication follow the key type: 8 bytes for the 8-byte block
// ciphers with a 64- or 112-bit key, 16 for 3K3DES and AES. 0 for an invalid type.
size_t random_bytes_for(const DesfireKey *key) {
    // The result doubles as the validity test for a key: desfire_authenticate_cmd refuses a key
    // for which this gives 0, so authenticate can use the length without testing it.
    switch (key->type) {
    case KEY_DES:
    case KEY_3DES:
        return 8;
    case KEY_3K3DES:
    case KEY_AES:
        return 16;
    default:
        return 0;
    }
}

// Clearing the pointer after the free keeps the tag from holding a dead key, and code that tests
// session_key, such as mifare_desfire_get_version, then sees that no session is open.
void drop_session_key(DesfireTag *tag) {
    desfire_key_free(tag->session_key);
    tag->session_key = nullptr;
}

// Sets errno and gives the -1 that callers return, so a refusal fits in one return statement.
int refuse(int err) {
    errno = err;
    return -1;
}

// Secrets of one authentication, wiped however it ends.
struct AuthSecrets {
    // The arrays are sized for the longest random number. With an 8-byte one only the first 8
    // bytes of each take part in the exchange, so compare and copy by n, not by sizeof.
    uint8_t rnd_a[RANDOM_MAX_BYTES];
    uint8_t rnd_b[RANDOM_MAX_BYTES];
    uint8_t expected[RANDOM_MAX_BYTES];
    uint8_t received[RANDOM_MAX_BYTES];
    // Status byte, RndA and rotated RndB: 17 bytes are sent for 8-byte random numbers, and all 33
    // for 16-byte ones.
    uint8_t token[1 + 2 * RANDOM_MAX_BYTES];
};

// The three-pass exchange. The card sends RndB enciphered, the reader answers with RndA and
// rotated RndB, and the card proves itself by returning rotated RndA. The tag gets its session key
// and key number only after that proof matches. The caller has already cleared the IV, set the
// scheme and checked the key, and it wipes the secrets and resets the tag when this fails.
int authenticate(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command, uint8_t key_no,
                 const DesfireKey *key, AuthSecrets &s) {
    const size_t n = random_bytes_for(key);
    const uint8_t first[2] = {command, key_no};
    const uint8_t *answer = nullptr;
    size_t answer_len = 0;
    if (desfire_transceive(ctx, first, sizeof first, &answer, &answer_len, REQUEST_AUTH_ERROR))
        return refuse(EIO);
    // The card must ask for another frame here, since its random number is only the first half of
    // the exchange. Any other status is its refusal and becomes EACCES, while a failed transfer is
    // EIO.
    if (answer[0] != DF_STATUS_ADDITIONAL_FRAME) {
        std::printf("****return auth error:%x**\n", answer[0]);
        return refuse(EACCES);
    }
    std::printf("\n**********authenticate return len:%d************\n",
                static_cast<int>(answer_len));
    // The first byte is the status, so the rest must be exactly one random number: 9 bytes in all
    // for n = 8, 17 for n = 16. This also keeps the copy below within rnd_b.
    if (answer_len - 1 != n) {
        std::printf("authentication: card random number of %zu bytes, expected %zu\n",
                    answer_len - 1, n);
        return refuse(EPROTO);
    }
    std::memcpy(s.rnd_b, answer + 1, n);
    // The same IV buffer goes to all three cipher calls of the exchange, in the order of the
    // traffic. Keep that order: chaining makes a later block depend on what passed before it.
    mifare_cypher_blocks_chained(tag, key, tag->ivect.data(), s.rnd_b, n, CIPHER_RECEIVE,
                                 CIPHER_DECIPHER);
    // RAND_bytes reports success only with 1. Going on without fresh random bytes would let an old
    // exchange be replayed, so the authentication stops here.
    if (RAND_bytes(s.rnd_a, static_cast<int>(sizeof s.rnd_a)) != 1) {
        std::puts("authentication: no random number");
        return refuse(EPROTO);
    }
    // Token: RndA, then RndB rotated left by one byte.
    s.token[0] = DF_STATUS_ADDITIONAL_FRAME;
    std::memcpy(s.token + 1, s.rnd_a, n);
    // Only the copy in the token is rotated. rnd_b itself must keep the card's order because the
    // session key is derived from it further down.
    std::memcpy(s.token + 1 + n, s.rnd_b, n);
    desfire_rotate_left(s.token + 1 + n, n);
    // The status byte at token[0] stays in clear and the 2 * n bytes after it are processed as one
    // chain. In the native scheme the reader runs the cipher in the decipher direction even for
    // data it sends; the ISO and AES commands encipher as usual.
    mifare_cypher_blocks_chained(tag, key, tag->ivect.data(), s.token + 1, 2 * n, CIPHER_SEND,
                                 command == DF_CMD_AUTHENTICATE_NATIVE ? CIPHER_DECIPHER
                                                                       : CIPHER_ENCIPHER);
    if (desfire_transceive(ctx, s.token, 1 + 2 * n, &answer, &answer_len, REQUEST_AUTH_ERROR))
        return refuse(EIO);
    if (answer[0] != DF_STATUS_OK) {
        std::printf("****11 return auth error:%x**\n", answer[0]);
        return refuse(EACCES);
    }
    std::printf("********second trans len:%d*******\n", static_cast<int>(answer_len));
    // The proof is one random number long, as in the first answer. A different length is refused
    // before the copy into received.
    if (answer_len - 1 != n) {
        std::printf("authentication: card proof of %zu bytes, expected %zu\n", answer_len - 1, n);
        return refuse(EPROTO);
    }
    std::memcpy(s.received, answer + 1, n);
    mifare_cypher_blocks_chained(tag, key, tag->ivect.data(), s.received, n, CIPHER_RECEIVE,
                                 CIPHER_DECIPHER);
    // The card must return RndA rotated left by one byte: 11 22 33 44 55 66 77 88 has to come back
    // as 22 33 44 55 66 77 88 11. Only a holder of the same key can decipher the token and produce
    // it.
    std::memcpy(s.expected, s.rnd_a, n);
    desfire_rotate_left(s.expected, n);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing tells
    // nothing about how much of the proof was right.
    if (CRYPTO_memcmp(s.received, s.expected, n) != 0) {
        std::puts("\n*********** auth failed*******");
        return refuse(EPROTO);
    }
    // Both random numbers go in unrotated. The result is a key object of its own, which the tag
    // owns from here on and drop_session_key frees; the caller's key can be released after the
    // authentication.
    DesfireKey *session = desfire_session_key(s.rnd_a, s.rnd_b, key);
    if (!session) {
        errno = ENOMEM;
        return -1;
    }
    std::puts("\n*********** auth successful*******");
    tag->session_key = session;
    tag->auth_key_no = key_no;
    // The exchange left its last cipher block in the IV. The first command of the new session has
    // to start from zero, as the card does.
    tag->ivect.fill(0);
    if (tag->auth_scheme == AUTH_EV1)
        desfire_cmac_subkeys(tag->session_key);
    return 0;
}

// Bytes of key material that ChangeKey carries for a key type. Single DES also takes 16, the same
// as two-key 3DES and AES; only 3K3DES needs 24. An invalid type gives -1, which the caller must
// test before converting the length to size_t.
int key_block_length(const DesfireKey *key) {
    switch (key->type) {
    case KEY_DES:
    case KEY_3DES:
    case KEY_AES:
        return 16;
    case KEY_3K3DES:
        return 24;
    default:
        return -1;
    }
}

// The factory key of `version`, made from the built-in all-zero DES key or the settings.
// Result: the key (caller frees) and the command to use; null when unknown or not configured.
DesfireKey *default_key_for(uint8_t version, const DesfireSettings *settings, uint8_t *command,
                            bool *by_type) {
    *by_type = false;
    if (version == 0x00) {
        const uint8_t zero[8] = {};
        *by_type = true;
        // Version 0 needs no settings, so this works before any configuration is loaded. The
        // command is left alone because by_type lets the key's own type choose it.
        return desfire_key_des_keep_version(zero);
    }
    const char *name = nullptr;
    bool present = false;
    // The first switch only finds out whether the settings hold the key, and its name for the
    // message. The key is built in the second switch, after that check, so settings is never
    // dereferenced when null. A new version needs a case in both: without one in the second it
    // would fall into the default, which builds the C7 key.
    switch (version) {
    case 0x42:
        name = "default_key_42";
        present = settings && settings->loaded && settings->has_default_key_42;
        break;
    case 0x55:
        name = "default_key_55";
        present = settings && settings->loaded && settings->has_default_key_55;
        break;
    case 0xAA:
        name = "default_key_aa";
        present = settings && settings->loaded && settings->has_default_key_aa;
        break;
    case 0xC7:
        name = "default_key_c7";
        present = settings && settings->loaded && settings->has_default_key_c7;
        break;
    default:
        std::puts("Unknown master key.");
        return nullptr;
    }
    if (!present) {
        std::printf("mifare_desfire_auto_authenticate: the DESFire settings give no %s for key "
                    "version 0x%02x\n",
                    name, version);
        return nullptr;
    }
    DesfireKey *key = nullptr;
    switch (version) {
    case 0x42:
        *command = DF_CMD_AUTHENTICATE_AES;
        key = desfire_key_aes_with_version(settings->default_key_42.data(), 0x42);
        break;
    case 0x55:
        *command = DF_CMD_AUTHENTICATE_ISO;
        key = desfire_key_3k3des_keep_version(settings->default_key_55.data());
        break;
    case 0xAA:
        *by_type = true;
        key = desfire_key_des_keep_version(settings->default_key_aa.data());
        break;
    default:
        *by_type = true;
        key = desfire_key_3des(settings->default_key_c7.data());
        break;
    }
    if (!key)
        std::puts("mifare_desfire_get_key_version key is NULL");
    return key;
}

} // namespace

// ---- Authentication ----------------------------------------------------------------------------

int desfire_authenticate_cmd(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command,
                             uint8_t key_no, const DesfireKey *key) {
    // A tag that fails this check is left as it was. Past this point the old session is gone, even
    // if the arguments below turn out to be invalid.
    if (desfire_tag_check(tag) != 0)
        return -1;
    tag->ivect.fill(0);
    tag->auth_key_no = DESFIRE_NOT_AUTHENTICATED;
    drop_session_key(tag);
    // Set before the exchange because authenticate reads it at the end to decide whether the
    // session key needs CMAC subkeys. The native command gives the native scheme; both others give
    // EV1.
    tag->auth_scheme = command == DF_CMD_AUTHENTICATE_NATIVE ? AUTH_NATIVE : AUTH_EV1;
    if (!key || random_bytes_for(key) == 0 ||
        (command != DF_CMD_AUTHENTICATE_NATIVE && command != DF_CMD_AUTHENTICATE_ISO &&
         command != DF_CMD_AUTHENTICATE_AES))
        return refuse(EINVAL);
    AuthSecrets secrets;
    const int rc = authenticate(ctx, tag, command, key_no, key, secrets);
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on an object that is
    // not read again. It runs before the result is looked at, so success and failure both pass
    // through it.
    OPENSSL_cleanse(&secrets, sizeof secrets);
    if (rc != 0) {
        // The cleanup below frees memory and may change errno, so the reason given by authenticate
        // is kept and put back.
        const int err = errno;
        // Whatever the chaining left in the IV belongs to a session that never opened.
        tag->ivect.fill(0);
        tag->auth_key_no = DESFIRE_NOT_AUTHENTICATED;
        drop_session_key(tag);
        errno = err;
    }
    return rc;
}

int mifare_desfire_authenticate(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                                const DesfireKey *key) {
    // A null key is refused before the tag is touched, so a session that is already open survives.
    // The same mistake made directly in desfire_authenticate_cmd ends that session.
    if (!key)
        return refuse(EINVAL);
    switch (key->type) {
    case KEY_DES:
    case KEY_3DES:
        // DES and two-key 3DES default to the native scheme. A caller that wants CMAC-protected
        // traffic with such a key uses desfire_authenticate_ev1_des.
        return desfire_authenticate_cmd(ctx, tag, DF_CMD_AUTHENTICATE_NATIVE, key_no, key);
    case KEY_3K3DES:
        return desfire_authenticate_cmd(ctx, tag, DF_CMD_AUTHENTICATE_ISO, key_no, key);
    case KEY_AES:
        return desfire_authenticate_cmd(ctx, tag, DF_CMD_AUTHENTICATE_AES, key_no, key);
    default:
        return -1;
    }
}

// Forces the ISO command whatever the key's type, so a DES or 3DES key opens an EV1 session
// instead of the native one that mifare_desfire_authenticate would choose.
int desfire_authenticate_ev1_des(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                                 const DesfireKey *key) {
    return desfire_authenticate_cmd(ctx, tag, DF_CMD_AUTHENTICATE_ISO, key_no, key);
}

int desfire_authenticate_ev1_aes(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                                 const DesfireKey *key) {
    return desfire_authenticate_cmd(ctx, tag, DF_CMD_AUTHENTICATE_AES, key_no, key);
}

// Asks the card for the version of its key, takes the default key that belongs to that version and
// authenticates with it. A version such as 0x42 therefore decides both the key and the command,
// here AES.
int mifare_desfire_auto_authenticate(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                                     const DesfireSettings *settings) {
    uint8_t version = 0;
    if (mifare_desfire_get_key_version(ctx, tag, key_no, &version) != 0) {
        std::puts("mifare_desfire_get_key_version error");
        return -1;
    }
    uint8_t command = DF_CMD_AUTHENTICATE_NATIVE;
    bool by_type = false;
    DesfireKey *key = default_key_for(version, settings, &command, &by_type);
    if (!key)
        return -1;
    // Versions 00, AA and C7 let the key's type pick the command; 42 and 55 name theirs, AES and
    // ISO.
    const int rc = by_type ? mifare_desfire_authenticate(ctx, tag, key_no, key)
                           : desfire_authenticate_cmd(ctx, tag, command, key_no, key);
    // The key was made for this one call, so it is freed before the result is tested and neither
    // outcome leaks it.
    desfire_key_free(key);
    if (rc != 0) {
        std::puts("mifare_desfire_get_key_version  authenticate error");
        return -1;
    }
    return 0;
}

// ---- Card-level commands -----------------------------------------------------------------------

int mifare_desfire_get_version(phpalI14443p4_Context *ctx, DesfireTag *tag,
                               DesfireVersionInfo *info) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!info)
        return refuse(EINVAL);
    uint8_t frame[1] = {CMD_GET_VERSION};
    ssize_t n = 1;
    // Only the command itself is prepared. The two requests for more frames go out raw, and the
    // answer is checked once, after all its parts have been joined.
    const uint8_t *prepared = mifare_cryto_prepare_data(tag, frame, &n, 0, SM_CMAC_SEND);
    if (!prepared) {
        std::puts("mifare_desfire_get_version p is NULL");
        return -1;
    }
    // Hardware and software frames: 0xAF and 7 bytes each; the last: 00, 14 bytes and the
    // session's CMAC in an EV1 session.
    const bool ev1 = tag->session_key && tag->auth_scheme == AUTH_EV1;
    // An EV1 answer fills 7 + 7 + 14 + 8 = 36 of these 37 bytes. The exact length test in the loop
    // is what keeps the copies inside.
    uint8_t stream[GET_VERSION_BYTES + 8 + 1];
    const uint8_t more[1] = {DF_STATUS_ADDITIONAL_FRAME};
    static const char *const status_messages[3] = {
        "*mifare_desfire_get_version ppRxBuffer error:%x*\n",
        "**mifare_desfire_get_version ppRxBuffer error:%x*\n",
        DESFIRE_GENERIC_STATUS_MESSAGE,
    };
    static const char *const length_prefixes[3] = {
        "*mifare_desfire_get_version bRxLength:",
        "**mifare_desfire_get_version bRxLength:",
        "***mifare_desfire_get_version bRxLength:",
    };
    static const char *const length_suffixes[3] = {"*\n", "**\n", "***\n"};
    size_t gathered = 0;
    for (int i = 0; i < 3; ++i) {
        const uint8_t *answer = nullptr;
        size_t answer_len = 0;
        if (desfire_transceive(ctx, i == 0 ? prepared : more, i == 0 ? static_cast<size_t>(n) : 1,
                               &answer, &answer_len) != 0)
            return -1;
        // The first two frames must announce another and the third must end the answer, so a card
        // that stops early or goes on too long is refused.
        const uint8_t want = i < 2 ? DF_STATUS_ADDITIONAL_FRAME : DF_STATUS_OK;
        if (answer[0] != want) {
            desfire_print_status(status_messages[i], answer[0]);
            return -1;
        }
        std::printf("%s%d%s", length_prefixes[i], static_cast<int>(answer_len), length_suffixes[i]);
        // Lengths include the status byte: 1 + 7 = 8 for the first two frames, 1 + 14 = 15 for the
        // last, and 23 when an EV1 session adds its 8-byte CMAC.
        const size_t expected_len = i < 2 ? 8 : 15 + (ev1 ? 8 : 0);
        if (answer_len != expected_len) {
            std::printf("mifare_desfire_get_version: frame of %zu bytes, expected %zu\n",
                        answer_len, expected_len);
            return refuse(EINVAL);
        }
        std::memcpy(stream + gathered, answer + 1, answer_len - 1);
        gathered += answer_len - 1;
    }
    uint8_t verified[GET_VERSION_BYTES];
    size_t verified_len = 0;
    if (desfire_verify_answer(tag, stream, gathered, SM_CMAC_SEND | SM_CMAC_CHECK,
                              "mifare_desfire_get_version p null", verified, sizeof verified,
                              &verified_len) != 0)
        return -1;
    if (verified_len != GET_VERSION_BYTES)
        return refuse(EINVAL);
    // The bytes are copied straight over the structure, so the layout of DesfireVersionInfo must
    // follow the card's 28 bytes exactly, with no padding. info is written only after the answer
    // has been verified.
    std::memcpy(info, verified, GET_VERSION_BYTES);
    return 0;
}

int mifare_desfire_format_picc(phpalI14443p4_Context *ctx, DesfireTag *tag) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (tag->auth_key_no == DESFIRE_NOT_AUTHENTICATED)
        return refuse(EINVAL);
    const uint8_t frame[1] = {CMD_FORMAT_PICC};
    const DesfireCommandSpec spec = {0,
                                     SM_CMAC_SEND,
                                     SM_MAC_CHECK | SM_CMAC_CHECK | SM_CMAC_SEND,
                                     "mifare_desfire_format_picc p is NULL",
                                     "*mifare_desfire_format_picc return error code:%x*\n",
                                     "mifare_desfire_format_picc p is NULL"};
    size_t len = 0;
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, nullptr, 0, &len) != 0)
        return -1;
    // Formatting removes the applications and their files, so the session, the selected
    // application and the cached file settings no longer describe the card. They are reset only
    // once the card has confirmed.
    drop_session_key(tag);
    tag->current_aid = 0;
    desfire_file_settings_cache_clear_all();
    return 0;
}

int mifare_desfire_get_key_settings(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t *settings,
                                    uint8_t *max_keys) {
    const uint8_t frame[1] = {CMD_GET_KEY_SETTINGS};
    const DesfireCommandSpec spec = {0,
                                     SM_CMAC_SEND,
                                     SM_CMAC_SEND | SM_CMAC_CHECK,
                                     "mifare_desfire_get_key_settings p is NULL",
                                     nullptr,
                                     "*mifare_desfire_get_key_settings p is NULL*"};
    uint8_t data[2];
    size_t len = 0;
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, data, sizeof data, &len) != 0)
        return -1;
    if (len != 2) {
        std::printf("mifare_desfire_get_key_settings: %zu bytes, expected 2\n", len);
        return refuse(EINVAL);
    }
    std::printf("p:%x,%x\n", data[0], data[1]);
    if (settings)
        *settings = data[0];
    // The low four bits hold the number of keys; DESFire uses the top bits of this byte for the
    // key type. For example 0x8E gives 14. Either output pointer may be null when the caller does
    // not want that value.
    if (max_keys)
        *max_keys = data[1] & 0x0F;
    return 0;
}

int mifare_desfire_change_key_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                       uint8_t settings) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (tag->auth_key_no == DESFIRE_NOT_AUTHENTICATED)
        return refuse(EINVAL);
    const uint8_t frame[2] = {CMD_CHANGE_KEY_SETTINGS, settings};
    // The leading 1 keeps the command byte in clear, and the settings byte after it is enciphered.
    const DesfireCommandSpec spec = {1,
                                     SM_ENCIPHER_SEND | SM_MODE_ENCIPHERED,
                                     SM_MAC_CHECK | SM_MAC_SEND | SM_CMAC_CHECK | SM_CMAC_SEND,
                                     "mifare_desfire_change_key_settings p is NULL",
                                     "*return mifare_desfire_change_key_settings error:%x*\n",
                                     "*mifare_desfire_change_key_settings p NULL**"};
    size_t len = 0;
    return desfire_run_command(ctx, tag, frame, sizeof frame, spec, nullptr, 0, &len);
}

int mifare_desfire_change_key(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                              const DesfireKey *new_key, const DesfireKey *old_key) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (tag->auth_key_no == DESFIRE_NOT_AUTHENTICATED || !new_key)
        return refuse(EINVAL);
    const int block_len = key_block_length(new_key);
    if (block_len < 0 || (old_key && key_block_length(old_key) < 0))
        return refuse(EINVAL);
    const size_t l = static_cast<size_t>(block_len);
    // The low four bits are the key number. On the card level (AID 0) the key type may change with
    // the key, so the top bits announce the new type: an AES master key 0 goes out as 0x80. Within
    // an application the type is fixed and no bits are added.
    uint8_t k = key_no & 0x0F;
    if (tag->current_aid == 0) {
        if (new_key->type == KEY_3K3DES)
            k |= 0x40;
        else if (new_key->type == KEY_AES)
            k |= 0x80;
    }
    // Compared without the type bits, so 0x80 still matches key 0. This decides whether the old
    // key is mixed in, whether a second CRC follows, and whether the session survives.
    const bool same_key = (k & 0x0F) == tag->auth_key_no;
    // Command, key number, key block, AES version, two CRC-32s.
    uint8_t frame[2 + 24 + 1 + 4 + 4] = {CMD_CHANGE_KEY, k};
    std::memcpy(frame + 2, new_key->data.data(), l);
    // For a key other than the session's own, the card receives new XOR old, which shows that the
    // caller knows the old key. The second CRC below, over the new key alone, lets the card check
    // what it recovers.
    if (!same_key && old_key)
        for (size_t i = 0; i < l; ++i)
            frame[2 + i] ^= old_key->data[i];
    size_t len = 2 + l;
    if (new_key->type == KEY_AES)
        frame[len++] = new_key->version;
    // The native scheme uses CRC-16 over the key data from offset 2; EV1 uses CRC-32 over the
    // whole frame, command and key number included. For another AES key in an EV1 session the
    // length runs 18, 19 with the version, 23 with the first CRC, 27 with the second.
    if (tag->auth_scheme == AUTH_NATIVE) {
        desfire_crc16_append(frame + 2, len - 2);
        len += 2;
        if (!same_key) {
            desfire_crc16(DESFIRE_CRC_A, new_key->data.data(), l, frame + len);
            len += 2;
        }
    } else {
        desfire_crc32_append(frame, len);
        len += 4;
        if (!same_key) {
            desfire_crc32(new_key->data.data(), l, frame + len);
            len += 4;
        }
    }
    // The card ends the session when its own key changes and answers without a CMAC.
    const DesfireCommandSpec spec = {2,
                                     SM_NO_CRC | SM_ENCIPHER_SEND | SM_MODE_ENCIPHERED,
                                     same_key ? SM_CMAC_SEND : SM_CMAC_SEND | SM_CMAC_CHECK,
                                     "*error mifare_desfire_change_key*",
                                     "*error mifare_desfire_change_key ppRxBuffer[0][0]:%x*\n",
                                     "*error mifare_desfire_change_key p is NULL"};
    size_t answer_len = 0;
    const int rc = desfire_run_command(ctx, tag, frame, len, spec, nullptr, 0, &answer_len);
    // The frame holds the new key in readable form, so it is wiped before the result is examined,
    // on failure too.
    OPENSSL_cleanse(frame, sizeof frame);
    if (rc != 0)
        return -1;
    if (same_key)
        drop_session_key(tag);
    return 0;
}

int mifare_desfire_get_key_version(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                                   uint8_t *version) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!version) {
        std::puts("******version is null***");
        return refuse(EINVAL);
    }
    // No session is demanded here: mifare_desfire_auto_authenticate asks for the version before it
    // knows which key to authenticate with.
    const uint8_t frame[2] = {CMD_GET_KEY_VERSION, key_no};
    const DesfireCommandSpec spec = {0,
                                     SM_CMAC_SEND,
                                     SM_MAC_CHECK | SM_CMAC_CHECK | SM_CMAC_SEND,
                                     "mifare_desfire_get_key_version p is NULL",
                                     "*desfire_get_key_version return error code:%x*\n",
                                     "mifare_desfire_get_key_version p is NULL"};
    uint8_t data[1];
    size_t len = 0;
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, data, sizeof data, &len) != 0)
        return -1;
    if (len != 1) {
        std::printf("*desfire_get_key_version bRxLength:%d*\n", static_cast<int>(len));
        return refuse(EINVAL);
    }
    *version = data[0];
    std::printf("***********key version:%x************\n", *version);
    return 0;
}

// ---- Applications ------------------------------------------------------------------------------

int mifare_desfire_select_application(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                      const DesfireAid *aid) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    // The zeros stand when aid is null, which selects AID 000000, the card level.
    uint8_t frame[4] = {CMD_SELECT_APPLICATION, 0, 0, 0};
    if (aid)
        std::memcpy(frame + 1, aid->data, 3);
    const DesfireCommandSpec spec = {0,
                                     SM_CMAC_SEND,
                                     SM_CMAC_SEND,
                                     "mifare_desfire_select_application p is NULL",
                                     nullptr,
                                     "****mifare_cryto_postprocess_data error**"};
    size_t len = 0;
    const int rc = desfire_run_command(ctx, tag, frame, sizeof frame, spec, nullptr, 0, &len);
    // The card ends the session and any transaction on every SelectApplication.
    desfire_file_settings_cache_clear_all();
    // Done before the result is tested, so a failed selection also leaves the tag without a
    // session key and the cache empty. Only current_aid waits for success.
    drop_session_key(tag);
    if (rc != 0)
        return -1;
    // AIDs are sent lowest byte first: 01 02 03 becomes 0x030201.
    // mifare_desfire_delete_application compares in the same form.
    tag->current_aid = desfire_get_le24(frame + 1);
    return 0;
}

int mifare_desfire_create_application(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                      const DesfireAid *aid, uint8_t settings, uint8_t key_no) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!aid)
        return refuse(EINVAL);
    // settings and key_no are passed on unchanged, and no session is required: a card can be set
    // up to allow creation without one, so the decision is left to the card.
    const uint8_t frame[6] = {CMD_CREATE_APPLICATION, aid->data[0], aid->data[1],
                              aid->data[2],           settings,     key_no};
    const DesfireCommandSpec spec = {0,
                                     SM_CMAC_SEND,
                                     SM_MAC_CHECK | SM_CMAC_CHECK | SM_CMAC_SEND,
                                     "create_application p is NULL",
                                     nullptr,
                                     "p is NULL"};
    size_t len = 0;
    return desfire_run_command(ctx, tag, frame, sizeof frame, spec, nullptr, 0, &len);
}

int mifare_desfire_delete_application(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                      const DesfireAid *aid) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!aid) {
        std::puts("mifare_desfire_delete_application aid is NULL");
        return refuse(EINVAL);
    }
    const uint8_t frame[4] = {CMD_DELETE_APPLICATION, aid->data[0], aid->data[1], aid->data[2]};
    // Worked out before the command is sent because it chooses how the answer is checked:
    // expecting a CMAC from a session the card has just closed would turn a successful deletion
    // into an error.
    const bool selected = desfire_get_le24(aid->data) == tag->current_aid;
    // Deleting the selected application ends the card's session: its answer has no CMAC.
    const DesfireCommandSpec spec = {0,
                                     SM_CMAC_SEND,
                                     selected ? SM_CMAC_SEND
                                              : SM_MAC_CHECK | SM_CMAC_CHECK | SM_CMAC_SEND,
                                     "create_application p is NULL",
                                     nullptr,
                                     "p is NULL"};
    size_t len = 0;
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, nullptr, 0, &len) != 0)
        return -1;
    desfire_file_settings_cache_clear_all();
    if (selected) {
        drop_session_key(tag);
        tag->current_aid = 0;
    }
    return 0;
}

int mifare_desfire_get_application_ids(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                       DesfireAid ***aids, size_t *count) {
    if (desfire_list_open(tag, aids, count) != 0)
        return -1;
    uint8_t frame[1] = {CMD_GET_APPLICATION_IDS};
    ssize_t n = 1;
    const uint8_t *prepared = mifare_cryto_prepare_data(tag, frame, &n, 0, SM_CMAC_SEND);
    if (!prepared) {
        std::puts("create_application p is NULL");
        return -1;
    }
    uint8_t stream[APPLICATION_IDS_MAX_BYTES + 1];
    size_t gathered = 0;
    const uint8_t more[1] = {DF_STATUS_ADDITIONAL_FRAME};
    for (int i = 0; i < 2; ++i) {
        const uint8_t *answer = nullptr;
        size_t answer_len = 0;
        if (desfire_transceive(ctx, i == 0 ? prepared : more, i == 0 ? static_cast<size_t>(n) : 1,
                               &answer, &answer_len) != 0)
            return -1;
        const bool more_follows = answer[0] == DF_STATUS_ADDITIONAL_FRAME;
        if (answer[0] != DF_STATUS_OK && !(i == 0 && more_follows)) {
            desfire_print_status(DESFIRE_GENERIC_STATUS_MESSAGE, answer[0]);
            return -1;
        }
        if (answer_len - 1 > APPLICATION_IDS_MAX_BYTES - gathered ||
            (more_follows && answer_len == 1)) {
            std::puts("mifare_desfire_get_application_ids: answer does not fit");
            return refuse(EINVAL);
        }
        std::memcpy(stream + gathered, answer + 1, answer_len - 1);
        gathered += answer_len - 1;
        if (!more_follows)
            break;
    }
    uint8_t verified[APPLICATION_IDS_MAX_BYTES];
    size_t verified_len = 0;
    if (desfire_verify_answer(tag, stream, gathered, SM_MAC_CHECK | SM_CMAC_CHECK | SM_CMAC_SEND,
                              "*mifare_desfire_get_application_ids p is NULL*", verified,
                              sizeof verified, &verified_len) != 0)
        return -1;
    if (verified_len % 3 != 0) {
        std::puts("mifare_desfire_get_application_ids: not a whole number of AIDs");
        return refuse(EINVAL);
    }
    const size_t found = verified_len / 3;
    auto **list = static_cast<DesfireAid **>(std::calloc(found + 1, sizeof(DesfireAid *)));
    if (!list) {
        std::puts("*mifare_desfire_get_application_ids malloc is NULL*");
        return refuse(ENOMEM);
    }
    for (size_t i = 0; i < found; ++i) {
        list[i] = static_cast<DesfireAid *>(std::malloc(sizeof(DesfireAid)));
        if (!list[i]) {
            desfire_aid_list_free(list);
            return refuse(ENOMEM);
        }
        std::memcpy(list[i]->data, verified + 3 * i, 3);
    }
    *aids = list;
    *count = found;
    return 0;
}
