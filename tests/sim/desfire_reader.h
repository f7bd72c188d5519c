// A reader for DESFire card-model tests: ISO/IEC 14443-4 blocks straight into the card (chaining
// both ways) and the reader's half of DESFire authentication and secure messaging, computed
// with the EVP crypto, so that every byte the card checks or sends is checked on this side too.
#pragma once

#include "sim/cards/desfire_crypto_evp.h"
#include "sim/cards/desfire_ev1_card.h"
#include "tests/sim/card_test_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <utility>

namespace desfire_test {

enum class Scheme { None, Native, Ev1 };
constexpr uint8_t PLAIN = 0, MACED = 1, ENCIPHERED = 3;

// What came back: the status of the last frame, the data of all frames (MAC or cryptogram
// included until a check takes them off), the number of frames; `silent` when a frame got no
// answer.
struct Answer {
    bool silent = false;
    uint8_t status = 0;
    Bytes data;
    int frames = 0;
    std::vector<size_t> frame_data_bytes;
};

inline Bytes bytes_of(std::initializer_list<uint8_t> b) {
    return Bytes(b);
}

inline Bytes le24(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
}

inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline size_t pad_to(size_t len, size_t block) {
    return (len + block - 1) / block * block;
}

class DesfireReader {
  public:
    explicit DesfireReader(DesfireEv1Card &card) : card_(card) {}

    // Field on, type A activation, RATS (FSD 256, CID 0). False when a step got no answer.
    bool activate() {
        card_.power(true);
        if (card_test::activate(card_).size() != 2)
            return false;
        const RfAnswer ats = card_.receive(card_test::crc_frame({0xE0, 0x80}));
        block_ = 0;
        return ats.kind == RfAnswerKind::Frame;
    }
    void field_off() {
        card_.power(false);
        session_ = Scheme::None;
    }

    // One native command (INF), chained by the card's frame size; the answer's INF, or nothing.
    std::optional<Bytes> transceive(const Bytes &inf) {
        constexpr size_t max_inf = 61; // FSC 64 less PCB and CRC
        size_t at = 0;
        RfAnswer a;
        do {
            const size_t n = std::min(max_inf, inf.size() - at);
            const bool more = at + n < inf.size();
            Bytes block = {static_cast<uint8_t>(0x02 | block_ | (more ? 0x10 : 0))};
            block.insert(block.end(), inf.begin() + static_cast<long>(at),
                         inf.begin() + static_cast<long>(at + n));
            a = card_.receive(card_test::crc_frame(block));
            if (a.kind != RfAnswerKind::Frame || a.frame.bytes.empty())
                return std::nullopt;
            block_ ^= 1;
            at += n;
            if (more && (a.frame.bytes[0] & 0xF6) != 0xA2)
                return std::nullopt;
        } while (at < inf.size());
        Bytes out;
        for (int guard = 0; guard < 64; ++guard) {
            const Bytes &b = a.frame.bytes;
            if ((b[0] & 0xE2) != 0x02)
                return std::nullopt; // not an I-block
            out.insert(out.end(), b.begin() + 1, b.end());
            if (!(b[0] & 0x10))
                return out;
            a = card_.receive(card_test::crc_frame({static_cast<uint8_t>(0xA2 | block_)}));
            if (a.kind != RfAnswerKind::Frame || a.frame.bytes.empty())
                return std::nullopt;
            block_ ^= 1;
        }
        return std::nullopt;
    }

    // Sends `frame` as it is and gathers 0xAF answers by sending 0xAF (at most `max_frames`).
    Answer exchange(const Bytes &frame, int max_frames = 64) {
        Answer ans;
        std::optional<Bytes> inf = transceive(frame);
        while (true) {
            if (!inf || inf->empty()) {
                ans.silent = !inf.has_value();
                return ans;
            }
            ++ans.frames;
            ans.status = (*inf)[0];
            ans.data.insert(ans.data.end(), inf->begin() + 1, inf->end());
            ans.frame_data_bytes.push_back(inf->size() - 1);
            if (ans.status != DESFIRE_STATUS_ADDITIONAL_FRAME || ans.frames >= max_frames)
                return ans;
            inf = transceive({DESFIRE_CMD_ADDITIONAL_FRAME});
        }
    }

    // Authentication as a reader does it; the status of the last answer (0 on success, with
    // RndA' checked). `type` and `key` are the reader's idea of the key.
    uint8_t authenticate(uint8_t command, uint8_t key_no, OracleKey type, const Bytes &key) {
        session_ = Scheme::None;
        const std::optional<Bytes> first = transceive({command, key_no});
        if (!first || first->empty())
            return 0xFF;
        if ((*first)[0] != DESFIRE_STATUS_ADDITIONAL_FRAME)
            return (*first)[0];
        const Bytes enc_b(first->begin() + 1, first->end());
        const size_t n = enc_b.size();
        const size_t bs = oracle_block_size(type);
        const bool native = command == DESFIRE_CMD_AUTHENTICATE_LEGACY;
        const Bytes rnd_b = oracle_cbc(type, key, Bytes(bs, 0), enc_b, false);
        EXPECT_EQ(rnd_b.size(), n);
        const Bytes rnd_a = random_bytes(rng_, n);
        Bytes token = rnd_a;
        token.insert(token.end(), rnd_b.begin() + 1, rnd_b.end());
        token.push_back(rnd_b[0]);
        const Bytes iv1(enc_b.end() - static_cast<long>(bs), enc_b.end());
        const Bytes enc_token = native ? oracle_send_decipher(type, key, token)
                                       : oracle_cbc(type, key, iv1, token, true);
        Bytes second = {DESFIRE_CMD_ADDITIONAL_FRAME};
        second.insert(second.end(), enc_token.begin(), enc_token.end());
        const std::optional<Bytes> last = transceive(second);
        if (!last || last->empty())
            return 0xFF;
        if ((*last)[0] != DESFIRE_STATUS_OK)
            return (*last)[0];
        const Bytes enc_a(last->begin() + 1, last->end());
        const Bytes iv2(enc_token.end() - static_cast<long>(bs), enc_token.end());
        const Bytes rnd_a2 = oracle_cbc(type, key, native ? Bytes(bs, 0) : iv2, enc_a, false);
        Bytes expected(rnd_a.begin() + 1, rnd_a.end());
        expected.push_back(rnd_a[0]);
        if (rnd_a2 != expected)
            return 0xFE; // the card's answer does not prove it knows the key
        session_ = native ? Scheme::Native : Scheme::Ev1;
        type_ = type;
        session_key_ = oracle_session_key(type, key, rnd_a, rnd_b);
        iv_ = Bytes(bs, 0);
        return DESFIRE_STATUS_OK;
    }

    // A command whose bytes after `header` travel in `mode`; the answer's data checked and
    // stripped as the session requires (`answer_mode` for file data answers). A failed check
    // fails the test and clears `data`.
    Answer command(const Bytes &frame, uint8_t mode = PLAIN, size_t header = 0,
                   uint8_t answer_mode = PLAIN, size_t answer_data_bytes = 0) {
        const Answer a = exchange(secure(frame, mode, header));
        return check(a, answer_mode, answer_data_bytes);
    }

    // A write as a reader sends it: the secured frame in pieces of 55 bytes, then 0xAF and up to
    // 54 bytes, for as long as the card asks with 0xAF.
    Answer write(const Bytes &frame, uint8_t mode, size_t header) {
        const Bytes out = secure(frame, mode, header);
        Answer a;
        size_t at = 0;
        while (true) {
            const size_t n = std::min<size_t>(at == 0 ? 55 : 54, out.size() - at);
            Bytes piece = at == 0 ? Bytes{} : Bytes{DESFIRE_CMD_ADDITIONAL_FRAME};
            piece.insert(piece.end(), out.begin() + static_cast<long>(at),
                         out.begin() + static_cast<long>(at + n));
            at += n;
            const std::optional<Bytes> inf = transceive(piece);
            if (!inf || inf->empty()) {
                a.silent = true;
                return a;
            }
            ++a.frames;
            a.status = (*inf)[0];
            a.data.assign(inf->begin() + 1, inf->end());
            if (a.status != DESFIRE_STATUS_ADDITIONAL_FRAME || at >= out.size())
                return check(a, PLAIN, 0);
        }
    }

    Bytes secure(const Bytes &frame, uint8_t mode, size_t header) {
        Bytes out = frame;
        const Bytes data(frame.begin() + static_cast<long>(header), frame.end());
        if (session_ == Scheme::None)
            return out;
        const size_t bs = oracle_block_size(type_);
        if (mode == PLAIN) {
            if (session_ == Scheme::Ev1)
                iv_ = oracle_cmac_with_iv(type_, session_key_, iv_, frame);
        } else if (mode == MACED) {
            if (session_ == Scheme::Native) {
                const Bytes mac = native_mac(data);
                out.insert(out.end(), mac.begin(), mac.end());
            } else {
                iv_ = oracle_cmac_with_iv(type_, session_key_, iv_, frame);
                out.insert(out.end(), iv_.begin(), iv_.begin() + 8);
            }
        } else {
            Bytes plain = data;
            if (session_ == Scheme::Native) {
                const uint16_t crc = oracle_crc_a(data);
                plain.push_back(static_cast<uint8_t>(crc));
                plain.push_back(static_cast<uint8_t>(crc >> 8));
            } else {
                const Bytes crc = le32(oracle_crc32_no_final_xor(frame));
                plain.insert(plain.end(), crc.begin(), crc.end());
            }
            plain.resize(pad_to(plain.size(), bs), 0x00);
            out.resize(header);
            const Bytes c = encipher_for_card(plain);
            out.insert(out.end(), c.begin(), c.end());
        }
        return out;
    }

    // The reader's send chain: native "decipher" from zero, or CBC from the session IV.
    Bytes encipher_for_card(const Bytes &plain) {
        if (session_ == Scheme::Native)
            return oracle_send_decipher(type_, session_key_, plain);
        const size_t bs = oracle_block_size(type_);
        const Bytes c = oracle_cbc(type_, session_key_, iv_, plain, true);
        iv_.assign(c.end() - static_cast<long>(bs), c.end());
        return c;
    }

    Answer check(Answer a, uint8_t answer_mode, size_t data_bytes) {
        if (a.silent || a.status != DESFIRE_STATUS_OK) {
            if (a.status != DESFIRE_STATUS_OK && a.status != DESFIRE_STATUS_ADDITIONAL_FRAME &&
                a.status != DESFIRE_STATUS_NO_CHANGES)
                session_ = Scheme::None; // the card ends its session on an error
            return a;
        }
        if (session_ == Scheme::None)
            return a;
        const size_t bs = oracle_block_size(type_);
        if (answer_mode == ENCIPHERED && a.data.size() > 0) {
            Bytes plain;
            if (session_ == Scheme::Native) {
                plain = oracle_cbc(type_, session_key_, Bytes(bs, 0), a.data, false);
                const uint16_t crc = oracle_crc_a(
                    Bytes(plain.begin(), plain.begin() + static_cast<long>(data_bytes)));
                EXPECT_EQ(plain[data_bytes], static_cast<uint8_t>(crc));
                EXPECT_EQ(plain[data_bytes + 1], static_cast<uint8_t>(crc >> 8));
            } else {
                plain = oracle_cbc(type_, session_key_, iv_, a.data, false);
                iv_.assign(a.data.end() - static_cast<long>(bs), a.data.end());
                Bytes covered(plain.begin(), plain.begin() + static_cast<long>(data_bytes));
                covered.push_back(0x00);
                EXPECT_EQ(Bytes(plain.begin() + static_cast<long>(data_bytes),
                                plain.begin() + static_cast<long>(data_bytes + 4)),
                          le32(oracle_crc32_no_final_xor(covered)));
            }
            a.data.assign(plain.begin(), plain.begin() + static_cast<long>(data_bytes));
            return a;
        }
        if (session_ == Scheme::Native) {
            if (answer_mode == MACED) {
                EXPECT_GE(a.data.size(), 4u);
                const Bytes data(a.data.begin(), a.data.end() - 4);
                EXPECT_EQ(Bytes(a.data.end() - 4, a.data.end()), native_mac(data)) << "MAC";
                a.data = data;
            }
            return a;
        }
        // EV1: an 8-byte CMAC over data || 00 on every good answer.
        if (a.data.size() < 8) {
            ADD_FAILURE() << "no CMAC in the answer";
            a.data.clear();
            return a;
        }
        Bytes data(a.data.begin(), a.data.end() - 8);
        Bytes covered = data;
        covered.push_back(0x00);
        iv_ = oracle_cmac_with_iv(type_, session_key_, iv_, covered);
        EXPECT_EQ(Bytes(a.data.end() - 8, a.data.end()), Bytes(iv_.begin(), iv_.begin() + 8))
            << "CMAC";
        a.data = data;
        return a;
    }

    Bytes native_mac(const Bytes &data) const {
        const size_t bs = oracle_block_size(type_);
        Bytes m = data;
        m.resize(pad_to(std::max<size_t>(m.size(), 1), bs), 0x00);
        const Bytes c = oracle_cbc(type_, session_key_, Bytes(bs, 0), m, true);
        return Bytes(c.end() - 8, c.end() - 4);
    }

    Scheme session() const { return session_; }
    OracleKey session_type() const { return type_; }
    const Bytes &session_key_bytes() const { return session_key_; }
    void forget_session() { session_ = Scheme::None; }

  private:
    DesfireEv1Card &card_;
    uint8_t block_ = 0;
    std::mt19937 rng_{12345};
    Scheme session_ = Scheme::None;
    OracleKey type_ = OracleKey::TwoKey3Des;
    Bytes session_key_;
    Bytes iv_;
};

} // namespace desfire_test
