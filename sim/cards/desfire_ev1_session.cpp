// MIFARE DESFire EV1 card model: answers (status, CMAC, multi-frame queue), secure messaging of
// commands and answers, and the three authentications; see desfire_ev1_card.h for the session
// rules.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/desfire_ev1_card_util.h"

#include <algorithm>
#include <utility>

using namespace desfire_card_util;

// ---- answers ----------------------------------------------------------------------------

Bytes DesfireEv1Card::fail(uint8_t status) {
    clear_multiframe();
    drop_session();
    return {status};
}

Bytes DesfireEv1Card::ok(const Bytes &data) {
    Bytes answer = {DESFIRE_STATUS_OK};
    answer.insert(answer.end(), data.begin(), data.end());
    if (session_.scheme == Scheme::Ev1) {
        Bytes mac_input = data;
        mac_input.push_back(DESFIRE_STATUS_OK);
        session_.iv = oracle_cmac_with_iv(session_.type, session_.key, session_.iv, mac_input);
        answer.insert(answer.end(), session_.iv.begin(), session_.iv.begin() + 8);
    }
    return answer;
}

// Splits the answer stream (data and MAC, or cryptogram) into frames of `chunk_bytes`: 0xAF
// before all but the last, 00 before the last. Returns the first frame; the rest wait for the
// reader's 0xAF.
Bytes DesfireEv1Card::queue_frames(const Bytes &stream, size_t chunk_bytes) {
    queued_frames_.clear();
    size_t at = 0;
    do {
        const size_t n = std::min(chunk_bytes, stream.size() - at);
        const bool last = at + n == stream.size();
        Bytes frame = {last ? DESFIRE_STATUS_OK : DESFIRE_STATUS_ADDITIONAL_FRAME};
        frame.insert(frame.end(), stream.begin() + static_cast<long>(at),
                     stream.begin() + static_cast<long>(at + n));
        queued_frames_.push_back(std::move(frame));
        at += n;
    } while (at < stream.size());
    Bytes first = std::move(queued_frames_.front());
    queued_frames_.pop_front();
    return first;
}

// The answer stream of file data sent in `mode` (status 00 implied): plain data; data and its
// MAC or CMAC; or the cryptogram of data, CRC and zero fill.
Bytes DesfireEv1Card::wrap_answer(uint8_t mode, const Bytes &data) {
    Bytes out = data;
    if (session_.scheme == Scheme::Native) {
        const size_t b = oracle_block_size(session_.type);
        if (mode == MODE_MACED) {
            Bytes m = data;
            m.resize(padded(std::max<size_t>(m.size(), 1), b), 0x00);
            const Bytes c = oracle_cbc(session_.type, session_.key, Bytes(b, 0), m, true);
            out.insert(out.end(), c.end() - 8, c.end() - 4);
        } else if (mode == MODE_ENCIPHERED) {
            Bytes p = data;
            const Bytes crc = crc_a_bytes(data);
            p.insert(p.end(), crc.begin(), crc.end());
            p.resize(padded(p.size(), b), 0x00);
            out = oracle_cbc(session_.type, session_.key, Bytes(b, 0), p, true);
        }
    } else if (session_.scheme == Scheme::Ev1) {
        Bytes with_status = data;
        with_status.push_back(DESFIRE_STATUS_OK);
        if (mode == MODE_ENCIPHERED) {
            const size_t b = oracle_block_size(session_.type);
            Bytes p = data;
            const Bytes crc = crc32_bytes(with_status);
            p.insert(p.end(), crc.begin(), crc.end());
            p.resize(padded(p.size(), b), 0x00);
            out = oracle_cbc(session_.type, session_.key, session_.iv, p, true);
            session_.iv = slice(out, out.size() - b, b);
        } else {
            session_.iv =
                oracle_cmac_with_iv(session_.type, session_.key, session_.iv, with_status);
            out.insert(out.end(), session_.iv.begin(), session_.iv.begin() + 8);
        }
    }
    return out;
}

// ---- secure messaging of commands -------------------------------------------------------

void DesfireEv1Card::cmac_command(const Bytes &command) {
    if (session_.scheme == Scheme::Ev1)
        session_.iv = oracle_cmac_with_iv(session_.type, session_.key, session_.iv, command);
}

size_t DesfireEv1Card::session_block() const {
    return oracle_block_size(session_.type);
}

// Bytes that `data_bytes` of data take on the air in `mode` in the current session.
size_t DesfireEv1Card::secured_length(uint8_t mode, size_t data_bytes) const {
    if (session_.scheme == Scheme::None || mode == MODE_PLAIN)
        return data_bytes;
    if (mode == MODE_MACED)
        return data_bytes + (session_.scheme == Scheme::Native ? 4 : 8);
    return padded(data_bytes + crc_bytes(), session_block());
}

// Deciphers a command's cryptogram: the native inverse chain from a zero IV, or CBC from the
// session IV (which becomes the last cipher block).
Bytes DesfireEv1Card::decipher_body(const Bytes &body) {
    if (session_.scheme == Scheme::Native)
        return oracle_receive_encipher(session_.type, session_.key, body);
    const size_t b = session_block();
    Bytes plain = oracle_cbc(session_.type, session_.key, session_.iv, body, false);
    session_.iv = slice(body, body.size() - b, b);
    return plain;
}

// Checks the body of a command (frame bytes after `header_bytes`) that carries `data_bytes` of
// data in `mode`, and gives the data.
DesfireEv1Card::Unwrapped DesfireEv1Card::unwrap(uint8_t mode, const Bytes &frame,
                                                 size_t header_bytes, size_t data_bytes) {
    Unwrapped u;
    if (frame.size() != header_bytes + secured_length(mode, data_bytes)) {
        u.status = DESFIRE_STATUS_LENGTH_ERROR;
        return u;
    }
    if (session_.scheme == Scheme::None || mode == MODE_PLAIN) {
        cmac_command(frame);
        u.data = slice(frame, header_bytes, data_bytes);
        return u;
    }
    if (mode == MODE_MACED) {
        u.data = slice(frame, header_bytes, data_bytes);
        Bytes expected;
        const size_t mac_at = header_bytes + data_bytes;
        if (session_.scheme == Scheme::Native) {
            const size_t b = session_block();
            Bytes m = u.data;
            m.resize(padded(std::max<size_t>(m.size(), 1), b), 0x00);
            const Bytes c = oracle_cbc(session_.type, session_.key, Bytes(b, 0), m, true);
            expected.assign(c.end() - 8, c.end() - 4);
        } else {
            session_.iv = oracle_cmac_with_iv(session_.type, session_.key, session_.iv,
                                              slice(frame, 0, mac_at));
            expected.assign(session_.iv.begin(), session_.iv.begin() + 8);
        }
        if (slice(frame, mac_at, frame.size() - mac_at) != expected)
            u.status = DESFIRE_STATUS_INTEGRITY_ERROR;
        return u;
    }
    const Bytes plain = decipher_body(slice(frame, header_bytes, frame.size() - header_bytes));
    u.data = slice(plain, 0, data_bytes);
    Bytes crc;
    if (session_.scheme == Scheme::Native) {
        crc = crc_a_bytes(u.data);
    } else {
        Bytes covered = slice(frame, 0, header_bytes);
        covered.insert(covered.end(), u.data.begin(), u.data.end());
        crc = crc32_bytes(covered);
    }
    if (slice(plain, data_bytes, crc.size()) != crc || !all_zero(plain, data_bytes + crc.size()))
        u.status = DESFIRE_STATUS_INTEGRITY_ERROR;
    return u;
}

// ---- authentication ---------------------------------------------------------------------

// First step: the card's E(RndB). 0x0A takes DES/2K3DES keys (8-byte randoms, native scheme);
// 0x1A DES/2K3DES (8 bytes) and 3K3DES (16 bytes); 0xAA AES keys (16 bytes).
Bytes DesfireEv1Card::cmd_authenticate(const Bytes &command) {
    drop_session(); // an authentication that starts ends the session before it
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint8_t key_no = command[1];
    const DesfireCardApplication *app = selected_app();
    const DesfireCardKey *key = nullptr;
    DesfireKeyKind kind = memory.picc_key_kind;
    if (app == nullptr) {
        if (key_no == 0)
            key = &memory.picc_key;
    } else {
        kind = app->key_kind;
        if (key_no < app->keys.size())
            key = &app->keys[key_no];
    }
    if (key == nullptr)
        return fail(DESFIRE_STATUS_NO_SUCH_KEY);
    const uint8_t code = command[0];
    const bool fits = (code == DESFIRE_CMD_AUTHENTICATE_LEGACY && kind == DesfireKeyKind::Des2k) ||
                      (code == DESFIRE_CMD_AUTHENTICATE_ISO && kind != DesfireKeyKind::Aes) ||
                      (code == DESFIRE_CMD_AUTHENTICATE_AES && kind == DesfireKeyKind::Aes);
    if (!fits)
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);

    PendingAuth a;
    a.command = code;
    a.key_no = key_no;
    a.type = oracle_type(kind);
    a.key = key->bytes;
    const size_t n = kind == DesfireKeyKind::Des2k ? 8 : 16;
    a.rnd_b.resize(n);
    for (uint8_t &b : a.rnd_b)
        b = static_cast<uint8_t>(rng_() & 0xFF);
    const size_t block = oracle_block_size(a.type);
    const Bytes cipher = oracle_cbc(a.type, a.key, Bytes(block, 0), a.rnd_b, true);
    a.iv = slice(cipher, cipher.size() - block, block);
    pending_auth_ = std::move(a);
    Bytes answer = {DESFIRE_STATUS_ADDITIONAL_FRAME};
    answer.insert(answer.end(), cipher.begin(), cipher.end());
    return answer;
}

// Second step: the reader's E(RndA || RndB'); the card checks RndB' and answers E(RndA').
Bytes DesfireEv1Card::cmd_authenticate_second(const Bytes &command) {
    PendingAuth a = std::move(*pending_auth_);
    pending_auth_.reset();
    const size_t n = a.rnd_b.size();
    if (command.size() != 1 + 2 * n)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const Bytes token = slice(command, 1, 2 * n);
    const size_t block = oracle_block_size(a.type);
    const bool native = a.command == DESFIRE_CMD_AUTHENTICATE_LEGACY;
    const Bytes plain = native ? oracle_receive_encipher(a.type, a.key, token)
                               : oracle_cbc(a.type, a.key, a.iv, token, false);
    if (plain.size() != 2 * n || slice(plain, n, n) != rotate_left(a.rnd_b))
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    const Bytes rnd_a = slice(plain, 0, n);
    const Bytes iv = native ? Bytes(block, 0) : slice(token, token.size() - block, block);
    const Bytes answer_cipher = oracle_cbc(a.type, a.key, iv, rotate_left(rnd_a), true);

    session_.scheme = native ? Scheme::Native : Scheme::Ev1;
    session_.key_no = a.key_no;
    session_.type = a.type;
    session_.key = oracle_session_key(a.type, a.key, rnd_a, a.rnd_b);
    session_.iv = Bytes(block, 0);
    Bytes answer = {DESFIRE_STATUS_OK};
    answer.insert(answer.end(), answer_cipher.begin(), answer_cipher.end());
    return answer;
}
