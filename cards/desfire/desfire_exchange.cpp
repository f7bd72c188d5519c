// The DESFire command procedure; see desfire_exchange.h.
#include "cards/desfire/desfire_exchange.h"

#include "cards/desfire/desfire_secure_messaging.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t EV1_CMAC_BYTES = 8;

// File settings indexed directly by file number, 0 to DF_MAX_FILE_NO. An entry means something
// only while its valid flag is set.
struct FileSettingsCache {
    DesfireFileSettings entries[DF_MAX_FILE_NO + 1];
    bool valid[DF_MAX_FILE_NO + 1];
};
// Shared by the whole process and keyed by file number alone, not by card or application: settings
// stored for file 2 of one application are returned for file 2 of another unless the cache is
// cleared in between. Zero-filled at start, so nothing is valid.
FileSettingsCache file_settings_cache{};

// An answer of an EV1 session whose check wants the CMAC must be long enough to hold it; the
// secure-messaging check lets a lone status byte through, which would accept a forged 00.
bool ev1_cmac_missing(const DesfireTag *tag, size_t stream_len, int check_comm) {
    if (!tag->session_key || tag->auth_scheme != AUTH_EV1)
        return false;
    const int mode = check_comm & SM_MODE_MASK;
    // Enciphered answers are not measured against the CMAC length; here only an empty one counts
    // as missing.
    if (mode == SM_MODE_ENCIPHERED)
        return stream_len == 0;
    // Both flags must be set. A 7-byte stream is then refused, while 8 bytes pass as a CMAC with
    // no data.
    return (check_comm & SM_CMAC_SEND) && (check_comm & SM_CMAC_CHECK) &&
           stream_len < EV1_CMAC_BYTES;
}

} // namespace

// Replaces the first %x by hand, so the message is never used as a printf format and other percent
// signs print as they are. Without %x the value and a newline are appended; with it, the message
// must bring its own newline.
void desfire_print_status(const char *message, unsigned value) {
    const char *at = std::strstr(message, "%x");
    if (!at) {
        std::printf("%s%x\n", message, value);
        return;
    }
    std::printf("%.*s%x%s", static_cast<int>(at - message), message, value, at + 2);
}

// errno tells the two failures apart: ENXIO for a null or inactive tag, ENODEV for another card
// type.
int desfire_tag_check(const DesfireTag *tag) {
    if (!tag || !tag->active) {
        errno = ENXIO;
        return -1;
    }
    if (tag->tag_type != DESFIRE_TAG_TYPE) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

// On success *answer points at the buffer the exchange handed back, not at a copy, with the status
// byte first. On failure it stays null with length 0.
int desfire_transceive(phpalI14443p4_Context *ctx, const uint8_t *frame, size_t frame_len,
                       const uint8_t **answer, size_t *answer_len, const char *failure_format) {
    *answer = nullptr;
    *answer_len = 0;
    // The exchange takes a 16-bit length; without this test the cast would turn 0x10000 into 0.
    if (frame_len > 0xFFFF)
        return -1;
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus status = phpalI14443p4_Exchange(
        ctx, EXCHANGE_OPT_DEFAULT, frame, static_cast<uint16_t>(frame_len), &rx, &rx_len);
    if (status != SUCCESS) {
        if (failure_format)
            desfire_print_status(failure_format, status);
        return -1;
    }
    // Guarantees at least one byte, which desfire_run_command relies on when it reads answer[0]
    // and computes answer_len - 1.
    if (rx == nullptr || rx_len == 0) {
        std::puts("desfire exchange: empty answer");
        return -1;
    }
    if (rx_len > DESFIRE_MAX_ANSWER_BYTES) {
        std::printf("desfire exchange: answer of %u bytes is too long\n", unsigned{rx_len});
        return -1;
    }
    *answer = rx;
    *answer_len = rx_len;
    return 0;
}

// `stream` needs one writable byte beyond `stream_len`, because the status is stored there.
// *out_len stays 0 on failure.
int desfire_verify_answer(DesfireTag *tag, uint8_t *stream, size_t stream_len, int check_comm,
                          const char *check_message, uint8_t *out, size_t out_capacity,
                          size_t *out_len) {
    *out_len = 0;
    if (ev1_cmac_missing(tag, stream_len, check_comm)) {
        if (check_message)
            std::puts(check_message);
        tag->last_check_error = 1;
        errno = EINVAL;
        return -1;
    }
    stream[stream_len] = DF_STATUS_OK;
    // The count includes the status byte on the way in and out: 16 data bytes with an 8-byte CMAC
    // enter as 25, leave as 17 and give 16 bytes to the caller.
    ssize_t n = static_cast<ssize_t>(stream_len + 1);
    const uint8_t *verified = mifare_cryto_postprocess_data(tag, stream, &n, check_comm);
    int rc = 0;
    if (!verified || n < 1) {
        if (check_message)
            std::puts(check_message);
        rc = -1;
    } else if (static_cast<size_t>(n - 1) > out_capacity) {
        std::printf("desfire answer: %zu verified bytes, room for %zu\n",
                    static_cast<size_t>(n - 1), out_capacity);
        rc = -1;
    } else {
        const size_t count = static_cast<size_t>(n - 1);
        if (count > 0)
            std::memcpy(out, verified, count);
        *out_len = count;
    }
    // An EV1 enciphered answer is deciphered into the work buffer: the plaintext is the
    // caller's now and must not stay behind.
    desfire_crypto_buffer_wipe(tag);
    // Set last, so that the printing and wiping above cannot overwrite it.
    if (rc != 0)
        errno = EINVAL;
    return rc;
}

int desfire_run_command(phpalI14443p4_Context *ctx, DesfireTag *tag, const uint8_t *frame,
                        size_t frame_len, const DesfireCommandSpec &spec, uint8_t *out,
                        size_t out_capacity, size_t *out_len) {
    *out_len = 0;
    if (desfire_tag_check(tag) != 0)
        return -1;
    ssize_t n = static_cast<ssize_t>(frame_len);
    const uint8_t *prepared = mifare_cryto_prepare_data(tag, const_cast<uint8_t *>(frame), &n,
                                                        spec.prep_offset, spec.prep_comm);
    if (!prepared || n < 1) {
        if (spec.prep_message)
            std::puts(spec.prep_message);
        return -1;
    }
    const uint8_t *answer = nullptr;
    size_t answer_len = 0;
    const int sent =
        desfire_transceive(ctx, prepared, static_cast<size_t>(n), &answer, &answer_len);
    // The frame may have been prepared in the work buffer, MACed data in clear.
    desfire_crypto_buffer_wipe(tag);
    if (sent != 0)
        return -1;
    if (answer[0] != DF_STATUS_OK) {
        desfire_print_status(
            spec.status_message ? spec.status_message : DESFIRE_GENERIC_STATUS_MESSAGE, answer[0]);
        return -1;
    }
    // The check wants the data (and MAC) first and the status byte last.
    uint8_t stream[DESFIRE_MAX_ANSWER_BYTES + 1];
    const size_t stream_len = answer_len - 1;
    if (stream_len > 0)
        std::memcpy(stream, answer + 1, stream_len);
    const int rc = desfire_verify_answer(tag, stream, stream_len, spec.check_comm,
                                         spec.check_message, out, out_capacity, out_len);
    // The stream may hold card data in clear. A plain memset of a local about to go out of scope
    // could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(stream, sizeof stream);
    return rc;
}

void desfire_put_le24(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void desfire_put_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Each byte is widened before shifting, as it would otherwise be promoted to signed int. Bytes 56
// 34 12 give 0x123456.
uint32_t desfire_get_le24(const uint8_t *in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16;
}

uint32_t desfire_get_le32(const uint8_t *in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// Returns 1 on a hit; on a miss it returns 0 and leaves *out untouched. The range test must come
// first, as it guards the array index.
int desfire_file_settings_cache_get(uint8_t file_no, DesfireFileSettings *out) {
    if (file_no > DF_MAX_FILE_NO || !file_settings_cache.valid[file_no])
        return 0;
    *out = file_settings_cache.entries[file_no];
    return 1;
}

void desfire_file_settings_cache_put(uint8_t file_no, const DesfireFileSettings &settings) {
    if (file_no > DF_MAX_FILE_NO)
        return;
    file_settings_cache.entries[file_no] = settings;
    file_settings_cache.valid[file_no] = true;
}

// Only the flag is dropped; the old settings stay in the entry but can no longer be fetched.
void desfire_file_settings_cache_clear(uint8_t file_no) {
    if (file_no <= DF_MAX_FILE_NO)
        file_settings_cache.valid[file_no] = false;
}

void desfire_file_settings_cache_clear_all() {
    for (bool &valid : file_settings_cache.valid)
        valid = false;
}
