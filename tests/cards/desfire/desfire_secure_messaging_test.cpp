// Secure messaging of native and EV1 sessions: command frames checked byte for byte against
// frames built here with EVP, answers built here as a card builds them, every single-bit
// corruption of them refused, and answers of any length and content kept inside their buffers.
#include "cards/desfire/desfire_secure_messaging.h"
#include "tests/cards/desfire/desfire_test_fixture.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The three modes are the low digit of the settings word, and the flag sets below are OR-ed onto
// them to form the settings passed to the code under test.
constexpr int MODES[] = {SM_MODE_PLAIN, SM_MODE_MACED, SM_MODE_ENCIPHERED};
// Both schemes' flags are set at once, so one settings word serves native and EV1 sessions alike;
// the scheme of the session decides which flag takes effect.
constexpr int COMMAND_FLAGS = SM_CMAC_SEND | SM_MAC_SEND | SM_ENCIPHER_SEND; // mode | 0x1110
constexpr int ANSWER_FLAGS = SM_CMAC_SEND | SM_CMAC_CHECK | SM_MAC_CHECK;    // mode | 0x0230

const char *mode_name(int mode) {
    return mode == SM_MODE_PLAIN ? "plain" : mode == SM_MODE_MACED ? "MACed" : "enciphered";
}

// Low byte first, the order in which CRC_A is laid behind the data: 0x1234 becomes 34 12.
Bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// Empty input becomes one whole block of zeros, so a MAC over no data still has a block to work
// on. Input that already ends on a block boundary is returned as it is: with 8-byte blocks, 5
// bytes become 8 and 16 stay 16.
Bytes zero_fill(Bytes data, size_t block) {
    if (data.empty())
        data.resize(block, 0);
    while (data.size() % block != 0)
        data.push_back(0);
    return data;
}
// There is no range check: from + len must not exceed the size of b.
Bytes slice(const Bytes &b, size_t from, size_t len) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

// An authenticated session on both sides: the tag of the reader, and the card's view of the
// same session computed independently (key bytes, scheme, the card's IV).
class SecureMessagingTest : public DesfireTest {
  protected:
    void TearDown() override {
        // The pointer is dropped before the release so that the release cannot touch a key the
        // fixture still holds. The base class's TearDown runs last for the same reason.
        tag_.session_key = nullptr; // owned by the fixture
        desfire_tag_release(&tag_);
        DesfireTest::TearDown();
    }

    // Starts a fresh session without an authentication exchange. The key depends only on the seed
    // and the type, so a failing case can be repeated. It may be called many times in one test:
    // both IVs return to zero, while the tag's work buffer is kept and reused.
    void open_session(int32_t scheme, OracleKey type, uint32_t seed) {
        std::mt19937 rng(seed);
        scheme_ = scheme;
        type_ = type;
        block_ = oracle_block_size(type);
        key_ = random_bytes(rng, oracle_key_len(type));
        tag_.session_key = make_key(type, key_);
        // The subkeys are derived for native sessions too, which keeps the setup the same for both
        // schemes; the CMACs of EV1 sessions depend on them.
        desfire_cmac_subkeys(tag_.session_key);
        tag_.auth_scheme = scheme;
        tag_.auth_key_no = 0;
        tag_.ivect.fill(0);
        // This IV is exactly one block long, so block_ must be set before it. The tag's IV array
        // has a fixed 16 bytes, of which an 8-byte cipher uses the first half.
        card_iv_ = Bytes(block_, 0);
    }
    bool ev1() const { return scheme_ == AUTH_EV1; }
    // Cuts the tag's IV to the session's block size so that it can be compared directly with
    // card_iv_.
    Bytes tag_iv() const { return slice(Bytes(tag_.ivect.begin(), tag_.ivect.end()), 0, block_); }

    // The command frame the card expects for `frame` with `offset` clear bytes.
    Bytes expected_command(int mode, const Bytes &frame, size_t offset) {
        // In EV1 sessions this method moves card_iv_ forward, so it must be called exactly once
        // for each frame sent and in the order of sending. A second call for the same frame would
        // put the two ends out of step.
        const Bytes data = slice(frame, offset, frame.size() - offset);
        const Bytes head = slice(frame, 0, offset);
        switch (mode) {
        case SM_MODE_PLAIN:
            // A plain EV1 frame goes out unchanged, yet its CMAC is still computed, because the
            // result becomes the IV for whatever follows.
            if (ev1())
                card_iv_ = oracle_cmac_with_iv(type_, key_, card_iv_, frame);
            return frame;
        case SM_MODE_MACED:
            // The native MAC covers the data without the clear header and starts from a zero IV
            // each time. Four bytes are taken from the start of the last 8 bytes of ciphertext: 5
            // data bytes under DES are filled to 8, and bytes 0 to 3 of that block are appended.
            // With 16-byte blocks they are bytes 8 to 11 of the last block.
            if (!ev1()) {
                const Bytes c =
                    oracle_cbc(type_, key_, Bytes(block_, 0), zero_fill(data, block_), true);
                return concat(frame, slice(c, c.size() - 8, 4));
            }
            // Here the CMAC covers the whole frame, header included. Only its first 8 bytes are
            // sent, but the full block is kept as the next IV.
            card_iv_ = oracle_cmac_with_iv(type_, key_, card_iv_, frame);
            return concat(frame, slice(card_iv_, 0, 8));
        default:
            // CRC_A covers the data alone and is added before the fill. For an 8-byte header and
            // 25 data bytes, 25 + 2 = 27 is filled to 32, giving a frame of 40 bytes.
            if (!ev1())
                return concat(head, oracle_send_decipher(
                                        type_, key_,
                                        zero_fill(concat(data, le16(oracle_crc_a(data))), block_)));
            // The CRC32 is taken over the header and the data, although only the data and the CRC
            // are enciphered. A changed clear header therefore shows up in the CRC.
            const Bytes c = oracle_cbc(
                type_, key_, card_iv_,
                zero_fill(concat(data, le32(oracle_crc32_no_final_xor(frame))), block_), true);
            // The last ciphertext block is the IV for the next message in either direction.
            card_iv_ = slice(c, c.size() - block_, block_);
            return concat(head, c);
        }
    }

    // The answer a card sends for `payload`, as laid out for postprocessing (status last).
    Bytes card_answer(int mode, const Bytes &payload, bool pad_with_80 = false) {
        // Like expected_command, this advances card_iv_ in EV1 sessions, so each call stands for
        // one answer really sent. The status is fixed at 0x00, and pad_with_80 matters only for
        // enciphered answers.
        const Bytes status = {0x00};
        switch (mode) {
        case SM_MODE_PLAIN:
        case SM_MODE_MACED:
            if (!ev1()) {
                if (mode == SM_MODE_PLAIN)
                    return concat(payload, status);
                // The MAC covers the payload but not the status, and it is placed between the two.
                const Bytes c =
                    oracle_cbc(type_, key_, Bytes(block_, 0), zero_fill(payload, block_), true);
                return concat(concat(payload, slice(c, c.size() - 8, 4)), status);
            }
            // The CMAC is computed over payload then status, but sent as payload, CMAC, status.
            // The receiving side has to move the status up behind the payload before it can
            // compute the same value.
            card_iv_ = oracle_cmac_with_iv(type_, key_, card_iv_, concat(payload, status));
            return concat(concat(payload, slice(card_iv_, 0, 8)), status);
        default: {
            // The EV1 CRC covers the status byte even though that byte travels in clear behind the
            // ciphertext; the native CRC covers the payload only. With AES, a 12-byte payload and
            // its 4-byte CRC fill one block, while 13 bytes make 17 and need two.
            Bytes plain =
                ev1() ? concat(payload, le32(oracle_crc32_no_final_xor(concat(payload, status))))
                      : concat(payload, le16(oracle_crc_a(payload)));
            // The marker goes behind the CRC and before the zero fill, so it counts towards the
            // length: 16 payload bytes + 2 CRC bytes + 1 make 19, filled to 24.
            if (pad_with_80)
                plain.push_back(0x80);
            // Native answers start from a zero IV each time, while EV1 answers continue the chain
            // left by the previous message.
            const Bytes iv = ev1() ? card_iv_ : Bytes(block_, 0);
            const Bytes c = oracle_cbc(type_, key_, iv, zero_fill(plain, block_), true);
            if (ev1())
                card_iv_ = slice(c, c.size() - block_, block_);
            return concat(c, status);
        }
        }
    }

    // Runs the answer side on a heap copy of exactly the answer's size.
    uint8_t *postprocess(const Bytes &answer, int settings, ssize_t *nbytes) {
        // An exact-size allocation lets a memory checker catch an access even one byte past the
        // answer. An empty answer gets one byte because malloc(0) may return null. The reset frees
        // the previous copy, so a pointer returned by an earlier call may no longer be valid.
        answer_copy_.reset(static_cast<uint8_t *>(std::malloc(answer.size() ? answer.size() : 1)));
        // For an empty vector data() may be null, which memcpy must not be given even with length
        // 0.
        if (!answer.empty())
            std::memcpy(answer_copy_.get(), answer.data(), answer.size());
        *nbytes = static_cast<ssize_t>(answer.size());
        return mifare_cryto_postprocess_data(&tag_, answer_copy_.get(), nbytes, settings);
    }

    // The copy comes from malloc, so it must go back through free; the default deleter of
    // unique_ptr would use delete.
    struct FreeDeleter {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    // Until open_session is called the session key is null, which the test without a session key
    // relies on.
    DesfireTag tag_{};
    int32_t scheme_ = AUTH_NATIVE;
    OracleKey type_ = OracleKey::Des;
    size_t block_ = 8;
    Bytes key_;
    // The IV as the card computes it, used by EV1 sessions only. It is never read from the tag, so
    // a comparison with tag_iv() is a real check.
    Bytes card_iv_;
    std::unique_ptr<uint8_t, FreeDeleter> answer_copy_;
};

// Pairs a scheme with a key type so that answers can be limited to the combinations listed below.
// The command test instead crosses both schemes with all key types.
struct SessionKind {
    int32_t scheme;
    OracleKey type;
};
// Native sessions are opened with command 0x0A, which takes DES and 3DES keys only.
constexpr SessionKind ANSWER_SESSIONS[] = {
    {AUTH_NATIVE, OracleKey::Des},       {AUTH_NATIVE, OracleKey::TwoKey3Des},
    {AUTH_EV1, OracleKey::Des},          {AUTH_EV1, OracleKey::TwoKey3Des},
    {AUTH_EV1, OracleKey::ThreeKey3Des}, {AUTH_EV1, OracleKey::Aes},
};

std::string session_name(const SessionKind &s) {
    return std::string(s.scheme == AUTH_EV1 ? "EV1 " : "native ") + key_type_name(s.type);
}

TEST_F(SecureMessagingTest, PreparedCommandsMatchFramesBuiltIndependently) {
    struct Shape {
        size_t offset, data_len;
    };
    // The shapes include a frame with no data, data that ends on a block boundary (16 and 32
    // bytes) and data that needs filling, behind headers of different lengths.
    const Shape shapes[] = {{1, 0}, {1, 5}, {2, 16}, {4, 7}, {8, 25}, {1, 32}};
    std::mt19937 rng(77);
    for (int32_t scheme : {AUTH_NATIVE, AUTH_EV1}) {
        for (OracleKey type : ALL_KEY_TYPES) {
            // The session is opened once per scheme and key type, not per frame. The 18 frames
            // that follow share one IV chain, so a wrong IV after one EV1 frame also spoils the
            // frames after it.
            open_session(scheme, type, static_cast<uint32_t>(rng()));
            for (int mode : MODES) {
                for (const Shape &shape : shapes) {
                    SCOPED_TRACE(::testing::Message()
                                 << (scheme == AUTH_EV1 ? "EV1 " : "native ") << key_type_name(type)
                                 << " " << mode_name(mode) << " offset " << shape.offset << " data "
                                 << shape.data_len);
                    Bytes frame = random_bytes(rng, shape.offset + shape.data_len);
                    const Bytes original = frame;
                    ssize_t nbytes = static_cast<ssize_t>(frame.size());
                    uint8_t *out = mifare_cryto_prepare_data(&tag_, frame.data(), &nbytes,
                                                             static_cast<ssize_t>(shape.offset),
                                                             mode | COMMAND_FLAGS);
                    // The expectation is built from the saved copy, so a change made to the
                    // caller's frame cannot hide itself.
                    const Bytes expected = expected_command(mode, original, shape.offset);
                    ASSERT_NE(out, nullptr);
                    ASSERT_EQ(nbytes, static_cast<ssize_t>(expected.size()));
                    EXPECT_EQ(Bytes(out, out + nbytes), expected);
                    EXPECT_EQ(frame, original); // the caller's frame is never written
                    if (mode == SM_MODE_PLAIN) {
                        // Plain mode must return the caller's own pointer, not a copy in the work
                        // buffer.
                        EXPECT_EQ(out, frame.data());
                    }
                    if (ev1()) {
                        EXPECT_EQ(tag_iv(), card_iv_); // both ends' IVs stay in step
                    }
                }
            }
        }
    }
}

TEST_F(SecureMessagingTest, CardAnswersPassAndEverySingleBitCorruptionIsRefused) {
    // The lengths sit around block limits. With the 2-byte CRC, 6 bytes fill an 8-byte block
    // exactly and 7 spill over; with the 4-byte CRC, 12 fill a 16-byte block and 13 spill over.
    const size_t payload_lengths[] = {0, 1, 6, 7, 8, 12, 13, 16, 20, 31};
    std::mt19937 rng(123);
    for (const SessionKind &kind : ANSWER_SESSIONS) {
        open_session(kind.scheme, kind.type, static_cast<uint32_t>(rng()));
        for (int mode : MODES) {
            if (!ev1() && mode == SM_MODE_PLAIN)
                continue; // nothing to check: covered by the pass-through test
            for (size_t len : payload_lengths) {
                SCOPED_TRACE(::testing::Message()
                             << session_name(kind) << " " << mode_name(mode) << " payload " << len);
                const Bytes payload = random_bytes(rng, len);
                // The card builds the answer once, but the tag processes it many times. This saved
                // IV is what the tag has to start from on each attempt.
                const Bytes iv_before = tag_iv();
                const Bytes answer = card_answer(mode, payload);
                const Bytes card_iv_after = card_iv_;
                // The status byte is tested by the command before the answer gets here;
                // only EV1 CMACs cover it.
                const bool status_covered = ev1() && mode != SM_MODE_ENCIPHERED;
                // The last byte is left out where the status is not covered. For a 6-byte payload
                // an EV1 MACed answer has 6 + 8 + 1 = 15 bytes and all 120 bits are flipped; a
                // native one has 6 + 4 + 1 = 11 bytes and 80 bits are flipped.
                const size_t bits = (answer.size() - (status_covered ? 0 : 1)) * 8;
                for (size_t bit = 0; bit < bits; ++bit) {
                    Bytes bad = answer;
                    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                    // Without this rewind a later EV1 attempt could be refused merely because an
                    // earlier one had moved the IV, and the test would prove nothing about the
                    // flipped bit.
                    std::memcpy(tag_.ivect.data(), iv_before.data(), block_);
                    // Cleared each time so that the value checked below comes from this attempt
                    // and not from the one before.
                    tag_.last_check_error = 0;
                    ssize_t nbytes = 0;
                    EXPECT_EQ(postprocess(bad, mode | ANSWER_FLAGS, &nbytes), nullptr)
                        << "bit " << bit;
                    EXPECT_EQ(nbytes, -1);
                    EXPECT_EQ(tag_.last_check_error, 1) << "bit " << bit;
                }
                // The intact answer is processed last, from the same starting IV. It shows that
                // the refusals were due to the corruption, and it leaves the tag's IV where the
                // card's is for the next length.
                std::memcpy(tag_.ivect.data(), iv_before.data(), block_);
                tag_.last_check_error = 0;
                ssize_t nbytes = 0;
                const uint8_t *out = postprocess(answer, mode | ANSWER_FLAGS, &nbytes);
                ASSERT_NE(out, nullptr);
                // The MAC or CRC and the fill are gone; what remains is the payload and one status
                // byte.
                ASSERT_EQ(nbytes, static_cast<ssize_t>(len + 1));
                EXPECT_EQ(Bytes(out, out + len), payload);
                EXPECT_EQ(tag_.last_check_error, 0);
                if (ev1()) {
                    EXPECT_EQ(tag_iv(), card_iv_after);
                }
            }
        }
    }
}

TEST_F(SecureMessagingTest, WithoutSessionKeyEverythingPassesUnchanged) {
    tag_.auth_scheme = AUTH_EV1;
    // The list contains modes 2, 4 and 15, which are refused once a key is present. Their passing
    // here means the missing key is noticed before the mode is judged.
    for (int settings : {0x0000, 0x0010, 0x1111, 0x1113, 0x3003, 0x0002, 0x0004, 0x000F}) {
        SCOPED_TRACE(settings);
        Bytes frame = hex_bytes("3D0100000005000000AABBCCDDEE");
        const Bytes original = frame;
        ssize_t nbytes = static_cast<ssize_t>(frame.size());
        EXPECT_EQ(mifare_cryto_prepare_data(&tag_, frame.data(), &nbytes, 1, settings),
                  frame.data());
        EXPECT_EQ(nbytes, static_cast<ssize_t>(original.size()));
        EXPECT_EQ(frame, original);
        // The length is set again so that the answer side does not depend on what the command side
        // left in it.
        nbytes = static_cast<ssize_t>(frame.size());
        EXPECT_EQ(mifare_cryto_postprocess_data(&tag_, frame.data(), &nbytes, settings | 0x0230),
                  frame.data());
        EXPECT_EQ(nbytes, static_cast<ssize_t>(original.size()));
        EXPECT_EQ(frame, original);
    }
    EXPECT_NE(output().find("******session_key is NULL*********"), std::string::npos);
}

// Each half of the work happens only with its own scheme's flag: without it the frame or answer
// passes unchanged and the session IV does not move.
TEST_F(SecureMessagingTest, WithoutTheirSchemesFlagFramesAndAnswersPassUnchanged) {
    struct Row {
        SessionKind kind;
        bool command_side;
        int settings;
    };
    const Row rows[] = {
        {{AUTH_NATIVE, OracleKey::Des}, true, 0x0011},        // MACed, only the EV1 flag
        {{AUTH_NATIVE, OracleKey::TwoKey3Des}, true, 0x0010}, // plain
        {{AUTH_EV1, OracleKey::Aes}, true, 0x0101},           // MACed, only the native flag
        {{AUTH_EV1, OracleKey::Des}, true, 0x0001},
        {{AUTH_NATIVE, OracleKey::Des}, true, 0x0113}, // enciphered, no encipher flag
        {{AUTH_EV1, OracleKey::Aes}, true, 0x0033},
        {{AUTH_NATIVE, OracleKey::Des}, false, 0x0031},        // MACed answer, no MAC check
        {{AUTH_NATIVE, OracleKey::TwoKey3Des}, false, 0x0230}, // plain answer
        {{AUTH_EV1, OracleKey::Aes}, false, 0x0201},           // MACed answer, no CMAC flag
        {{AUTH_EV1, OracleKey::ThreeKey3Des}, false, 0x0220},
    };
    std::mt19937 rng(29);
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << session_name(row.kind) << " " << (row.command_side ? "command " : "answer ")
                     << std::hex << row.settings);
        open_session(row.kind.scheme, row.kind.type, static_cast<uint32_t>(rng()));
        // A random IV over all 16 bytes reveals both a reset to zero and a write beyond the block
        // of an 8-byte cipher.
        const Bytes iv = random_bytes(rng, 16);
        std::memcpy(tag_.ivect.data(), iv.data(), 16);
        // 21 is a multiple of neither 8 nor 16, so any filling would show in the length.
        const Bytes original = random_bytes(rng, 21);
        Bytes bytes = original;
        ssize_t nbytes = static_cast<ssize_t>(bytes.size());
        const uint8_t *out =
            row.command_side
                ? mifare_cryto_prepare_data(&tag_, bytes.data(), &nbytes, 1, row.settings)
                : mifare_cryto_postprocess_data(&tag_, bytes.data(), &nbytes, row.settings);
        EXPECT_EQ(out, bytes.data());
        EXPECT_EQ(nbytes, static_cast<ssize_t>(original.size()));
        EXPECT_EQ(bytes, original);
        EXPECT_EQ(Bytes(tag_.ivect.begin(), tag_.ivect.end()), iv);
    }
}

TEST_F(SecureMessagingTest, StatusOnlyAnswerIsReturnedUnchangedInEveryMode) {
    for (const SessionKind &kind : ANSWER_SESSIONS) {
        open_session(kind.scheme, kind.type, 5);
        // Modes 2 and 15 are among these settings, so a lone status byte must be let through
        // before the mode is examined. The buffer is a single byte, and the IV must stay at zero
        // even where a CMAC is asked for.
        for (int settings : {0x0030, 0x0231, 0x0233, 0x0002, 0x000F}) {
            SCOPED_TRACE(::testing::Message() << session_name(kind) << " " << settings);
            uint8_t status = 0x00;
            ssize_t nbytes = 1;
            EXPECT_EQ(mifare_cryto_postprocess_data(&tag_, &status, &nbytes, settings), &status);
            EXPECT_EQ(nbytes, 1);
            EXPECT_EQ(tag_iv(), Bytes(block_, 0));
        }
    }
}

TEST_F(SecureMessagingTest, CommandFrameLengthsOfTheTypicalShapes) {
    struct Row {
        int32_t scheme;
        OracleKey type;
        int settings;
        size_t offset, frame_len, expected_len;
    };
    // The last two rows differ only in the 0x2000 bit. Without it the 16 data bytes gain a 4-byte
    // CRC, 20 are filled to 32, and the 2-byte header makes 34; with it the frame stays at 18.
    const Row rows[] = {
        // Native MACed, 5 data bytes after a 1-byte header: 8 bytes MACed, 4 appended.
        {AUTH_NATIVE, OracleKey::Des, 0x1111, 1, 6, 10},
        // EV1 MACed: exactly 8 bytes more whatever the block size.
        {AUTH_EV1, OracleKey::Des, 0x1111, 1, 6, 14},
        {AUTH_EV1, OracleKey::Aes, 0x1111, 1, 6, 14},
        // Native enciphered, offset 2, 16 data bytes: CRC_A, 18 filled to 24, 26 in all.
        {AUTH_NATIVE, OracleKey::TwoKey3Des, 0x1113, 2, 18, 26},
        // EV1 enciphered, the caller's own CRC (no CRC added): 2 + 16.
        {AUTH_EV1, OracleKey::Aes, 0x3003, 2, 18, 18},
        {AUTH_EV1, OracleKey::Aes, 0x1003, 2, 18, 34},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.settings << " " << row.frame_len);
        open_session(row.scheme, row.type, 9);
        Bytes frame(row.frame_len, 0x11);
        ssize_t nbytes = static_cast<ssize_t>(frame.size());
        ASSERT_NE(mifare_cryto_prepare_data(&tag_, frame.data(), &nbytes,
                                            static_cast<ssize_t>(row.offset), row.settings),
                  nullptr);
        EXPECT_EQ(nbytes, static_cast<ssize_t>(row.expected_len));
    }
}

// A scheme that is neither native nor EV1 has no CRC: the enciphered length leaves no room for
// one, so none may be written (a CRC_A here would land behind the work buffer).
TEST_F(SecureMessagingTest, EncipheredCommandOfAnUnknownSchemeAddsNoCrc) {
    for (OracleKey type : {OracleKey::Des, OracleKey::Aes}) {
        SCOPED_TRACE(key_type_name(type));
        open_session(AUTH_NATIVE, type, 23);
        // Only the tag's scheme is changed; the fixture's own scheme_ stays native, so its helpers
        // must not be used to predict this frame.
        tag_.auth_scheme = 2;
        // The data is exactly one block, so even a 2-byte CRC would force a second block and the
        // length check would fail.
        const Bytes frame = concat(hex_bytes("3D"), Bytes(block_, 0x5A));
        Bytes sent = frame;
        ssize_t nbytes = static_cast<ssize_t>(sent.size());
        const uint8_t *out = mifare_cryto_prepare_data(&tag_, sent.data(), &nbytes, 1, 0x1003);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(nbytes, static_cast<ssize_t>(frame.size()));
        EXPECT_EQ(out[0], 0x3D);
        EXPECT_GE(tag_.crypto_buffer_size, frame.size());
    }
}

TEST_F(SecureMessagingTest, EnciphereWithCallersCrcAddsNone) {
    open_session(AUTH_EV1, OracleKey::Aes, 21);
    Bytes frame = concat(hex_bytes("C400"), Bytes(16, 0x42));
    ssize_t nbytes = static_cast<ssize_t>(frame.size());
    const uint8_t *out = mifare_cryto_prepare_data(&tag_, frame.data(), &nbytes, 2, 0x3003);
    ASSERT_NE(out, nullptr);
    // The data fills one AES block exactly and the session is new, so the expected ciphertext is
    // that block alone under a zero IV, with no CRC and no fill.
    const Bytes c = oracle_cbc(type_, key_, Bytes(16, 0), Bytes(16, 0x42), true);
    EXPECT_EQ(Bytes(out, out + nbytes), concat(hex_bytes("C400"), c));
}

TEST_F(SecureMessagingTest, Ev1CmacAnswerWithEightDataBytesComesOutAsNine) {
    open_session(AUTH_EV1, OracleKey::Aes, 31);
    const Bytes payload = hex_bytes("0102030405060708");
    const Bytes answer = card_answer(SM_MODE_PLAIN, payload);
    // 8 payload bytes, 8 CMAC bytes and the status. Even an answer in plain mode carries a CMAC in
    // an EV1 session.
    ASSERT_EQ(answer.size(), 17u);
    ssize_t nbytes = 0;
    const uint8_t *out = postprocess(answer, 0x0030, &nbytes);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(nbytes, 9);
    EXPECT_EQ(Bytes(out, out + 8), payload);
}

TEST_F(SecureMessagingTest, Ev1CmacWithoutCheckOnlyAdvancesTheIv) {
    open_session(AUTH_EV1, OracleKey::ThreeKey3Des, 41);
    const Bytes answer = hex_bytes("112233445500");
    ssize_t nbytes = 0;
    // 0x0010 lacks the check flag 0x0020, so nothing is compared and no trailing bytes are
    // removed: all 6 bytes, status included, feed the CMAC that becomes the new IV.
    const uint8_t *out = postprocess(answer, 0x0010, &nbytes);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(nbytes, 6);
    EXPECT_EQ(tag_iv(), oracle_cmac_with_iv(type_, key_, Bytes(8, 0), answer));
}

TEST_F(SecureMessagingTest, CrcIsFoundWhereverItStartsAndBehind0x80Fill) {
    struct Row {
        SessionKind kind;
        size_t payload_len;
        bool pad_with_80;
    };
    // The receiver is not told the payload length and has to find where the CRC starts. In the row
    // with 40 bytes, 40 + 4 + 1 = 45 is filled to 48, so the CRC sits at offset 40 with the marker
    // and three zeros behind it.
    const Row rows[] = {
        {{AUTH_NATIVE, OracleKey::Des}, 8, false}, // the CRC starts a new block
        {{AUTH_NATIVE, OracleKey::Des}, 16, true}, // likewise, 0x80 behind it
        {{AUTH_NATIVE, OracleKey::TwoKey3Des}, 7, true},
        {{AUTH_EV1, OracleKey::Aes}, 16, false}, // the CRC starts a new block
        {{AUTH_EV1, OracleKey::Aes}, 12, false}, // payload and CRC fill one block
        {{AUTH_EV1, OracleKey::Aes}, 40, true},
        {{AUTH_EV1, OracleKey::ThreeKey3Des}, 8, true},
    };
    std::mt19937 rng(55);
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << session_name(row.kind) << " payload " << row.payload_len);
        open_session(row.kind.scheme, row.kind.type, static_cast<uint32_t>(rng()));
        const Bytes payload = random_bytes(rng, row.payload_len);
        ssize_t nbytes = 0;
        const uint8_t *out =
            postprocess(card_answer(SM_MODE_ENCIPHERED, payload, row.pad_with_80), 0x0033, &nbytes);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(nbytes, static_cast<ssize_t>(row.payload_len + 1));
        EXPECT_EQ(Bytes(out, out + row.payload_len), payload);
        EXPECT_EQ(out[row.payload_len], 0x00); // the status position
    }
}

TEST_F(SecureMessagingTest, StreamWithoutValidCrcIsRefused) {
    for (const SessionKind &kind : ANSWER_SESSIONS) {
        SCOPED_TRACE(session_name(kind));
        // The fixed seed keeps the outcome repeatable: with a key that changed from run to run, a
        // short CRC could now and then match by chance.
        open_session(kind.scheme, kind.type, 61);
        tag_.last_check_error = 0;
        // Zeros deciphered under a random key: no CRC anywhere.
        const Bytes answer = concat(Bytes(2 * block_, 0), Bytes{0x00});
        ssize_t nbytes = 0;
        EXPECT_EQ(postprocess(answer, 0x0033, &nbytes), nullptr);
        EXPECT_EQ(nbytes, -1);
        EXPECT_EQ(tag_.last_check_error, 1);
    }
    EXPECT_NE(output().find("CRC not verified in decyphered stream"), std::string::npos);
}

TEST_F(SecureMessagingTest, AnswersTooShortForTheirMacAreRefused) {
    struct Row {
        SessionKind kind;
        int settings;
        size_t len;
    };
    // The shortest answer with a MAC is 4 + 1 = 5 bytes for native and 8 + 1 = 9 for EV1, so
    // lengths 4 and 8 lie just below the limit. Length 1 is absent because a lone status byte is
    // accepted.
    const Row rows[] = {
        {{AUTH_NATIVE, OracleKey::Des}, 0x0231, 4}, // MAC but no status
        {{AUTH_NATIVE, OracleKey::Des}, 0x0231, 2}, {{AUTH_NATIVE, OracleKey::Des}, 0x0231, 0},
        {{AUTH_EV1, OracleKey::Aes}, 0x0030, 8},    {{AUTH_EV1, OracleKey::Aes}, 0x0031, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << session_name(row.kind) << " " << row.len);
        open_session(row.kind.scheme, row.kind.type, 71);
        ssize_t nbytes = 0;
        EXPECT_EQ(postprocess(Bytes(row.len, 0x00), row.settings, &nbytes), nullptr);
        EXPECT_EQ(nbytes, -1);
    }
    EXPECT_NE(output().find("No room for MAC!"), std::string::npos);
}

TEST_F(SecureMessagingTest, UnknownModesAndOutOfRangeFramesAreRefused) {
    open_session(AUTH_EV1, OracleKey::Aes, 81);
    for (int mode : {2, 4, 15}) {
        SCOPED_TRACE(mode);
        Bytes frame(6, 0x22);
        ssize_t nbytes = 6;
        EXPECT_EQ(mifare_cryto_prepare_data(&tag_, frame.data(), &nbytes, 1, mode), nullptr);
        EXPECT_EQ(nbytes, -1);
        // The refused call above left -1 in the length, so it has to be restored before the answer
        // side is tried.
        nbytes = 6;
        EXPECT_EQ(mifare_cryto_postprocess_data(&tag_, frame.data(), &nbytes, mode), nullptr);
        EXPECT_EQ(nbytes, -1);
    }
    EXPECT_NE(output().find("Unknown communication settings"), std::string::npos);

    struct Row {
        ssize_t nbytes, offset;
    };
    // An offset behind the end of the frame, a negative offset and a negative length. The settings
    // are valid, so it is the range that causes the refusal.
    for (const Row &row : {Row{4, 5}, Row{4, -1}, Row{-3, 0}}) {
        SCOPED_TRACE(::testing::Message() << row.nbytes << " " << row.offset);
        Bytes frame(4, 0x33);
        ssize_t nbytes = row.nbytes;
        EXPECT_EQ(mifare_cryto_prepare_data(&tag_, frame.data(), &nbytes, row.offset, 0x1111),
                  nullptr);
        EXPECT_EQ(nbytes, -1);
    }
}

// Answers of every length up to a few blocks, with random and with all-zero contents, in every
// mode and session: each is accepted or refused, and nothing is read or written outside the
// answer's own buffer or the work buffer (the sanitizer build checks every access).
TEST_F(SecureMessagingTest, AnswersOfAnyLengthAndContentStayInsideTheirBuffers) {
    std::mt19937 rng(999);
    for (const SessionKind &kind : ANSWER_SESSIONS) {
        for (int settings : {0x0010, 0x0030, 0x0231, 0x0233, 0x0033}) {
            // 49 bytes are six 8-byte or three 16-byte blocks plus the status, so the range takes
            // in whole-block answers as well as broken ones for both block sizes.
            for (size_t len = 0; len <= 50; ++len) {
                for (int fill = 0; fill < 3; ++fill) {
                    SCOPED_TRACE(::testing::Message() << session_name(kind) << " " << settings
                                                      << " len " << len << " fill " << fill);
                    // Reopened for every case with the same seed, so the key and the zero IV are
                    // the same each time and the result does not depend on earlier answers' IVs.
                    open_session(kind.scheme, kind.type, 3);
                    const Bytes answer = fill == 0   ? random_bytes(rng, len)
                                         : fill == 1 ? Bytes(len, 0x00)
                                                     : Bytes(len, 0x80);
                    tag_.last_check_error = 0;
                    ssize_t nbytes = 0;
                    const uint8_t *out = postprocess(answer, settings, &nbytes);
                    // Either outcome is allowed, since arbitrary bytes may pass where no check is
                    // requested. An accepted answer must not grow and must start at the beginning
                    // of one of the two buffers.
                    if (out) {
                        EXPECT_GE(nbytes, 0);
                        EXPECT_LE(nbytes, static_cast<ssize_t>(len));
                        EXPECT_TRUE(out == answer_copy_.get() || out == tag_.crypto_buffer);
                    } else {
                        EXPECT_EQ(nbytes, -1);
                    }
                }
            }
        }
    }
}

} // namespace
