// DESFire secure messaging (see desfire_secure_messaging.h).
//
// Command side, by mode (B = block size of the session key):
//   plain       native: unchanged; EV1: CMAC over the frame (advances the IV), nothing added
//   MACed       native: 4-byte CBC-MAC of the data part (zero-filled to B) appended;
//               EV1: first 8 bytes of the CMAC over the whole frame appended
//   enciphered  CRC (native CRC_A of the data part, EV1 CRC-32 of the whole frame) appended,
//               zero-filled to B and enciphered from the offset on (native with the inverse
//               cipher, as the card expects)
// Answer side: native MACs and EV1 CMACs are recomputed and compared; enciphered answers are
// deciphered and the CRC searched for, since the payload length is not sent.
//
// Every position this module reads or writes is bounded by the lengths it was given: lengths
// below zero, offsets beyond the frame, MACs longer than the answer and enciphered streams that
// are not whole blocks are refused before any buffer is touched.
#include "cards/desfire/desfire_secure_messaging.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr size_t NATIVE_MAC_BYTES = 4; // native MACs sent and compared
constexpr size_t EV1_CMAC_BYTES = 8;   // EV1 CMAC bytes sent and compared

// MAC length of a key type in native sessions: 4 for DES and 3DES, 8 for 3K3DES and AES.
size_t key_mac_length(const DesfireKey *key) {
    return (key->type == KEY_3K3DES || key->type == KEY_AES) ? 8 : 4;
}

// One line of bytes, each as "0x%02x ", then a line end.
void sm_print_hex_bytes(const uint8_t *data, size_t len_bytes) {
    for (size_t i = 0; i < len_bytes; ++i)
        std::printf("0x%02x ", data[i]);
    std::printf("\n");
}

uint8_t *prepare_fail(ssize_t *nbytes) {
    *nbytes = -1;
    return nullptr;
}

uint8_t *grow_failed(ssize_t *nbytes) {
    std::puts(" assert_crypto_buffer_size falied");
    return prepare_fail(nbytes);
}

uint8_t *check_failed(DesfireTag *tag, ssize_t *nbytes, const char *message) {
    std::puts(message);
    tag->last_check_error = 1;
    *nbytes = -1;
    return nullptr;
}

// EV1 answers in plain and MACed mode: the CMAC is always computed (to keep the IV in step
// with the card's) and, with SM_CMAC_CHECK, compared with the one the card sent and removed.
uint8_t *postprocess_ev1_cmac(DesfireTag *tag, uint8_t *data, ssize_t *nbytes, int comm_settings) {
    if (!(comm_settings & SM_CMAC_SEND))
        return data;
    const size_t n = static_cast<size_t>(*nbytes);
    if (!(comm_settings & SM_CMAC_CHECK)) {
        if (desfire_cmac(tag->session_key, tag->ivect.data(), data, n, tag->cmac.data()) != 0)
            return prepare_fail(nbytes);
        return data;
    }
    if (n < EV1_CMAC_BYTES + 1) {
        std::puts("No room for MAC!");
        return prepare_fail(nbytes);
    }
    // The card's CMAC covers the data followed by the status byte: lay that out in place.
    const uint8_t first_cmac_byte = data[n - 9];
    data[n - 9] = data[n - 1];
    const int rc = desfire_cmac(tag->session_key, tag->ivect.data(), data, n - 8, tag->cmac.data());
    data[n - 9] = first_cmac_byte;
    if (rc != 0)
        return prepare_fail(nbytes);
    if (std::memcmp(tag->cmac.data(), data + n - 9, EV1_CMAC_BYTES) != 0) {
        std::puts("CMAC NOT verified :-(");
        sm_print_hex_bytes(data + n - 9, EV1_CMAC_BYTES);
        sm_print_hex_bytes(tag->cmac.data(), EV1_CMAC_BYTES);
        tag->last_check_error = 1;
        return prepare_fail(nbytes);
    }
    *nbytes = static_cast<ssize_t>(n - 8);
    return data;
}

// Native MACed answers: recompute the CBC-MAC over the data and compare its first 4 bytes with
// the ones sent. The data are zero-filled to whole blocks exactly as on the command side and as
// the card computes its MAC; no room for a CRC is added (MACed data carry none), otherwise data
// of 7 or 8 bytes modulo 8 would be MACed over one block too many and every genuine answer of
// those lengths refused.
uint8_t *postprocess_native_mac(DesfireTag *tag, uint8_t *data, ssize_t *nbytes) {
    const size_t mac_len = key_mac_length(tag->session_key);
    const ssize_t n = *nbytes - static_cast<ssize_t>(mac_len);
    if (n <= 0) {
        std::puts("No room for MAC!");
        return prepare_fail(nbytes);
    }
    const size_t data_len = static_cast<size_t>(n - 1);
    const size_t e = desfire_padded_length(data_len, desfire_block_size(tag->session_key));
    auto *edata = static_cast<uint8_t *>(std::calloc(e, 1));
    if (!edata) {
        std::puts("malloc error!");
        *nbytes = n;
        return nullptr;
    }
    if (data_len > 0)
        std::memcpy(edata, data, data_len);
    mifare_cypher_blocks_chained(tag, nullptr, nullptr, edata, e, CIPHER_SEND, CIPHER_ENCIPHER);
    const uint8_t *received = data + data_len;
    const uint8_t *computed = edata + e - 8;
    uint8_t *result = data;
    if (std::memcmp(received, computed, NATIVE_MAC_BYTES) != 0) {
        std::puts("MACing not verified");
        sm_print_hex_bytes(received, mac_len);
        sm_print_hex_bytes(computed, mac_len);
        tag->last_check_error = 1;
        *nbytes = -1;
        result = nullptr;
    } else {
        *nbytes = n;
    }
    OPENSSL_cleanse(edata, e);
    std::free(edata);
    return result;
}

// Enciphered answers: decipher, then find the CRC. The deciphered stream is payload, CRC, an
// optional 0x80 and zero fill; candidates are tried from near the end forwards. Every
// candidate's CRC lies inside the stream, and the stream is whole blocks, or it is refused.
uint8_t *postprocess_enciphered(DesfireTag *tag, uint8_t *data, ssize_t *nbytes) {
    constexpr const char *CRC_FAILED = "CRC not verified in decyphered stream";
    const bool ev1 = tag->auth_scheme == AUTH_EV1;
    const size_t block_size = desfire_block_size(tag->session_key);
    if (*nbytes < 1)
        return check_failed(tag, nbytes, CRC_FAILED);
    const size_t stream_len = static_cast<size_t>(*nbytes - 1); // without the status byte
    if (stream_len == 0 || stream_len % block_size != 0)
        return check_failed(tag, nbytes, CRC_FAILED);
    mifare_cypher_blocks_chained(tag, nullptr, nullptr, data, stream_len, CIPHER_RECEIVE,
                                 CIPHER_DECIPHER);

    uint8_t *res = data;
    size_t total = stream_len;
    size_t p;
    size_t crc_len;
    if (!ev1) {
        crc_len = 2;
        p = stream_len > 9 ? stream_len - 9 : 0;
    } else {
        crc_len = 4;
        res = assert_crypto_buffer_size(tag, stream_len + 1);
        if (!res)
            return grow_failed(nbytes);
        std::memcpy(res, data, stream_len);
        // The card's CRC-32 covers the payload and the status 0x00: insert the status and
        // move it along in front of each candidate.
        const size_t q = stream_len > 19 ? stream_len - 19 : 0;
        std::memmove(res + q + 1, res + q, stream_len - q);
        res[q] = 0x00;
        total = stream_len + 1;
        p = q + 1;
    }

    for (;;) {
        const size_t end = p + crc_len;
        if (end > total)
            return check_failed(tag, nbytes, CRC_FAILED);
        bool accepted;
        if (!ev1) {
            uint8_t crc[2];
            desfire_crc16(DESFIRE_CRC_A, res, end, crc);
            accepted = crc[0] == 0 && crc[1] == 0;
        } else {
            uint8_t crc[4];
            desfire_crc32(res, end, crc);
            accepted = crc[0] == 0 && crc[1] == 0 && crc[2] == 0 && crc[3] == 0;
        }
        for (size_t i = end; accepted && i + 1 < total; ++i)
            accepted = res[i] == 0x00 || (i == end && res[i] == 0x80);
        if (accepted) {
            if (!ev1) {
                res[p] = 0x00;
                *nbytes = static_cast<ssize_t>(p + 1);
            } else {
                *nbytes = static_cast<ssize_t>(p);
            }
            return res;
        }
        if (ev1)
            std::swap(res[p - 1], res[p]); // p >= 1 always: the status sits before p
        if (end >= total)
            return check_failed(tag, nbytes, CRC_FAILED);
        ++p;
    }
}

} // namespace

uint8_t *mifare_cryto_prepare_data(DesfireTag *tag, uint8_t *data, ssize_t *nbytes, ssize_t offset,
                                   int comm_settings) {
    if (!tag->session_key) {
        std::puts("******session_key is NULL*********");
        return data;
    }
    if (*nbytes < 0 || offset < 0 || offset > *nbytes) {
        std::puts("mifare_cryto_prepare_data frame length or offset out of range");
        return prepare_fail(nbytes);
    }
    const bool ev1 = tag->auth_scheme == AUTH_EV1;
    DesfireKey *key = tag->session_key;
    const size_t block_size = desfire_block_size(key);
    const size_t n = static_cast<size_t>(*nbytes);
    const size_t off = static_cast<size_t>(offset);

    switch (comm_settings & SM_MODE_MASK) {
    case SM_MODE_PLAIN:
        if (ev1 && (comm_settings & SM_CMAC_SEND)) {
            if (desfire_cmac(key, tag->ivect.data(), data, n, tag->cmac.data()) != 0)
                return prepare_fail(nbytes);
        }
        return data;

    case SM_MODE_MACED:
        if (!ev1) {
            if (!(comm_settings & SM_MAC_SEND))
                return data;
            const size_t e = desfire_padded_length(n - off, block_size);
            uint8_t *buf = assert_crypto_buffer_size(tag, off + e);
            if (!buf)
                return grow_failed(nbytes);
            std::memcpy(buf, data, n);
            std::memset(buf + n, 0, off + e - n);
            mifare_cypher_blocks_chained(tag, nullptr, nullptr, buf + off, e, CIPHER_SEND,
                                         CIPHER_ENCIPHER);
            uint8_t mac[NATIVE_MAC_BYTES];
            std::memcpy(mac, buf + off + e - 8, sizeof mac);
            buf = assert_crypto_buffer_size(tag, n + key_mac_length(key));
            if (!buf)
                return grow_failed(nbytes);
            std::memcpy(buf, data, n);
            std::memcpy(buf + n, mac, sizeof mac);
            *nbytes = static_cast<ssize_t>(n + NATIVE_MAC_BYTES);
            return buf;
        } else {
            if (!(comm_settings & SM_CMAC_SEND))
                return data;
            if (desfire_cmac(key, tag->ivect.data(), data, n, tag->cmac.data()) != 0)
                return prepare_fail(nbytes);
            uint8_t *buf = assert_crypto_buffer_size(tag, n + EV1_CMAC_BYTES);
            if (!buf)
                return grow_failed(nbytes);
            std::memcpy(buf, data, n);
            std::memcpy(buf + n, tag->cmac.data(), EV1_CMAC_BYTES);
            *nbytes = static_cast<ssize_t>(n + EV1_CMAC_BYTES);
            return buf;
        }

    case SM_MODE_ENCIPHERED: {
        if (!(comm_settings & SM_ENCIPHER_SEND))
            return data;
        const size_t e = desfire_enciphered_length(tag, n - off, comm_settings);
        uint8_t *buf = assert_crypto_buffer_size(tag, off + e);
        if (!buf)
            return grow_failed(nbytes);
        std::memcpy(buf, data, n);
        size_t len = n;
        // Exactly the CRC that desfire_enciphered_length made room for: none for a scheme
        // that is neither native nor EV1.
        if (!(comm_settings & SM_NO_CRC)) {
            if (tag->auth_scheme == AUTH_NATIVE) {
                desfire_crc16_append(buf + off, len - off);
                len += 2;
            } else if (ev1) {
                desfire_crc32_append(buf, len);
                len += 4;
            }
        }
        std::memset(buf + len, 0, off + e - len);
        mifare_cypher_blocks_chained(tag, nullptr, nullptr, buf + off, e, CIPHER_SEND,
                                     ev1 ? CIPHER_ENCIPHER : CIPHER_DECIPHER);
        *nbytes = static_cast<ssize_t>(off + e);
        return buf;
    }

    default:
        std::printf("Unknown communication settings");
        return prepare_fail(nbytes);
    }
}

uint8_t *mifare_cryto_postprocess_data(DesfireTag *tag, uint8_t *data, ssize_t *nbytes,
                                       int comm_settings) {
    if (*nbytes < 0)
        return prepare_fail(nbytes);
    if (!tag->session_key || *nbytes == 1)
        return data;
    const bool ev1 = tag->auth_scheme == AUTH_EV1;

    switch (comm_settings & SM_MODE_MASK) {
    case SM_MODE_PLAIN:
        if (!ev1)
            return data;
        return postprocess_ev1_cmac(tag, data, nbytes, comm_settings);

    case SM_MODE_MACED:
        if (ev1)
            return postprocess_ev1_cmac(tag, data, nbytes, comm_settings);
        if (!(comm_settings & SM_MAC_CHECK))
            return data;
        return postprocess_native_mac(tag, data, nbytes);

    case SM_MODE_ENCIPHERED:
        return postprocess_enciphered(tag, data, nbytes);

    default:
        std::puts("Unknown communication settings");
        return prepare_fail(nbytes);
    }
}
