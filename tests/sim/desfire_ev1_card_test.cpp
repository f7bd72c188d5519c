// The DESFire EV1 card model, driven with frames by a reader whose crypto is the EVP crypto:
// authentication per scheme and key type, secure messaging, keys and key settings,
// applications, files and access rights, data in frames, values, records, transactions, the
// card's refusals and its faults; one session through the RC523 chip model.
#include "sim/cards/desfire_ev1_card.h"
#include "tests/sim/chip_reader.h"
#include "tests/sim/desfire_reader.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

using namespace desfire_test;

// Drives a simulated DESFire card with command frames and compares its status bytes, data, memory
// and session state with expected values. Most tests build a Bench, create an application and
// files through real commands, and then reach into card.memory to place keys or data, or to see
// what was stored. The reader side computes its cryptography separately, so both ends must agree
// on keys, IVs, CRCs and padding for a command to pass. Session state lives on both sides, so
// selecting an application or losing the field must be followed on the reader too. The test
// through the chip model repeats an AES session by hand over registers.
const Bytes UID = {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80};
// Sixteen zero bytes are the key a new card's master key and the keys of newly created two-key
// 3DES and AES applications are authenticated with; three-key 3DES needs 24.
const Bytes ZERO16(16, 0x00);

// A fresh card, activated, and its reader (one per test or table row).
struct Bench {
    // Declared before reader because members are initialised in this order and the reader is built
    // on the card.
    DesfireEv1Card card{UID};
    DesfireReader reader{card};
    // EXPECT is used because gtest's ASSERT macros cannot be used in a constructor. A failed
    // activation is recorded, but the test goes on.
    Bench() { EXPECT_TRUE(reader.activate()); }

    uint8_t status(const Bytes &frame) { return reader.command(frame).status; }
    // CreateApplication (free on a new card) and SelectApplication.
    void app(uint32_t aid, uint8_t settings, uint8_t keys) {
        // The frame is the command, the application number low byte first, the key settings and
        // the key count. Number 0x112233 goes out as 33 22 11, and the count byte also carries the
        // key type in its top bits.
        Bytes f = {DESFIRE_CMD_CREATE_APPLICATION};
        const Bytes a = le24(aid);
        f.insert(f.end(), a.begin(), a.end());
        f.push_back(settings);
        f.push_back(keys);
        // A failing ASSERT leaves only this helper, not the test that called it, so later failures
        // in the same test may merely follow from this one.
        ASSERT_EQ(status(f), 0x00) << "create";
        select(aid);
    }
    void select(uint32_t aid) {
        Bytes f = {DESFIRE_CMD_SELECT_APPLICATION};
        const Bytes a = le24(aid);
        f.insert(f.end(), a.begin(), a.end());
        ASSERT_EQ(status(f), 0x00) << "select";
        // Selecting an application ends the authentication on the card, so the reader must drop
        // its session as well, or it would go on expecting secured answers.
        reader.forget_session();
    }
    // Looks up the application by the number the card reports as selected. At PICC level nothing
    // matches: the failure is recorded, and at(0) still returns the first application, or throws
    // when there is none.
    DesfireCardApplication &selected() {
        for (auto &a : card.memory.applications)
            if (a.aid == card.selected_aid())
                return a;
        ADD_FAILURE() << "no application selected";
        return card.memory.applications.at(0);
    }
    // Writes straight into card memory, bypassing ChangeKey and its access checks. The key must
    // already exist, as at() throws for a number outside the application's keys.
    void set_key(uint8_t key_no, const Bytes &key, uint8_t version = 0) {
        selected().keys.at(key_no) = DesfireCardKey{key, version};
    }
};

// The generator is seeded anew on each call, so the same size and seed give the same bytes. Tests
// rely on this when they call rnd again for the expected value instead of keeping a copy.
Bytes rnd(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    return random_bytes(rng, n);
}

// The first argument is taken by value and extended, so the caller's own bytes stay unchanged and
// calls can be nested.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The access word goes out low byte first, so 0x1F00 is sent as 00 1F. Passing 0xCB as code builds
// the same frame for a backup file.
Bytes std_file(uint8_t no, uint8_t comm, uint16_t access, uint32_t size,
               uint8_t code = DESFIRE_CMD_CREATE_STD_DATA_FILE) {
    return cat({code, no, comm, static_cast<uint8_t>(access), static_cast<uint8_t>(access >> 8)},
               le24(size));
}

// Limits and value are signed but travel as 32-bit two's complement, low byte first: -10 becomes
// F6 FF FF FF.
Bytes value_file(uint8_t no, uint8_t comm, uint16_t access, int32_t lower, int32_t upper,
                 int32_t value, uint8_t limited) {
    Bytes f = {DESFIRE_CMD_CREATE_VALUE_FILE, no, comm, static_cast<uint8_t>(access),
               static_cast<uint8_t>(access >> 8)};
    f = cat(cat(cat(f, le32(static_cast<uint32_t>(lower))), le32(static_cast<uint32_t>(upper))),
            le32(static_cast<uint32_t>(value)));
    f.push_back(limited);
    return f;
}

// size is the length of one record and max the number of records, both sent as three bytes low
// byte first.
Bytes record_file(uint8_t code, uint8_t no, uint8_t comm, uint16_t access, uint32_t size,
                  uint32_t max) {
    return cat(
        cat({code, no, comm, static_cast<uint8_t>(access), static_cast<uint8_t>(access >> 8)},
            le24(size)),
        le24(max));
}

// Builds the 8-byte header of data and record commands: code, file number, three bytes of offset
// and three of length. Those 8 bytes are the count passed to write and secure as the part left in
// clear. In reads, length 0 asks for everything from the offset on.
Bytes io(uint8_t code, uint8_t no, uint32_t offset, uint32_t length) {
    return cat(cat({code, no}, le24(offset)), le24(length));
}

// Two header bytes followed by the signed amount, which is why callers pass 2 as the part not
// enciphered.
Bytes amount(uint8_t code, uint8_t no, int32_t v) {
    return cat({code, no}, le32(static_cast<uint32_t>(v)));
}

// One way to authenticate: the command, the key type and the flag the application must be created
// with to hold such keys. key_bytes 0 marks a single DES key.
struct KeyRow {
    const char *name;
    uint8_t app_flags; // 0x00, 0x40, 0x80
    uint8_t command;
    OracleKey type;
    size_t key_bytes;
};

const KeyRow KEY_ROWS[] = {
    {"legacy DES", 0x00, DESFIRE_CMD_AUTHENTICATE_LEGACY, OracleKey::TwoKey3Des, 0},
    {"legacy 2K3DES", 0x00, DESFIRE_CMD_AUTHENTICATE_LEGACY, OracleKey::TwoKey3Des, 16},
    {"ISO DES", 0x00, DESFIRE_CMD_AUTHENTICATE_ISO, OracleKey::TwoKey3Des, 0},
    {"ISO 2K3DES", 0x00, DESFIRE_CMD_AUTHENTICATE_ISO, OracleKey::TwoKey3Des, 16},
    {"ISO 3K3DES", 0x40, DESFIRE_CMD_AUTHENTICATE_ISO, OracleKey::ThreeKey3Des, 24},
    {"AES", 0x80, DESFIRE_CMD_AUTHENTICATE_AES, OracleKey::Aes, 16},
};

// A key of the row's type: a DES key is one 8-byte key held twice.
Bytes key_of(const KeyRow &row, unsigned seed) {
    // With both halves equal, two-key 3DES gives the same result as single DES, so the row can use
    // the TwoKey3Des type and still test a DES key.
    if (row.key_bytes == 0) {
        const Bytes half = rnd(8, seed);
        return cat(half, half);
    }
    return rnd(row.key_bytes, seed);
}

// ---- identity and factory state ---------------------------------------------------------

TEST(DesfireEv1Model, FactoryNewCardHasAZeroDesMasterKeyAndNoApplications) {
    Bench b;
    // The answer is the key settings followed by the number of keys: 0x0F and one key.
    EXPECT_EQ(b.reader.command({DESFIRE_CMD_GET_KEY_SETTINGS}).data, (Bytes{0x0F, 0x01}));
    const Answer ids = b.reader.command({DESFIRE_CMD_GET_APPLICATION_IDS});
    EXPECT_EQ(ids.status, 0x00);
    EXPECT_TRUE(ids.data.empty());
    EXPECT_EQ(b.reader.command({DESFIRE_CMD_GET_KEY_VERSION, 0}).data, Bytes{0x00});
    EXPECT_EQ(b.reader.command({DESFIRE_CMD_GET_FREE_MEMORY}).data, le24(4096));
    EXPECT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    const std::string dump = desfire_card_dump(b.card);
    EXPECT_NE(dump.find("picc master key DES/2K3DES version 0x00 settings 0x0f"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("applications 0"), std::string::npos) << dump;
}

TEST(DesfireEv1Model, GetVersionCarriesTheAnticollisionUidAndInAnEv1SessionACmac) {
    Bench b;
    const Answer plain = b.reader.command({DESFIRE_CMD_GET_VERSION});
    ASSERT_EQ(plain.frames, 3);
    ASSERT_EQ(plain.data.size(), 28u);
    // The first two frames carry 7 bytes each, so the UID starts at offset 14 and is 7 bytes long.
    EXPECT_EQ(Bytes(plain.data.begin() + 14, plain.data.begin() + 21), UID);
    ASSERT_EQ(b.reader.authenticate(0x1A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    const Answer maced = b.reader.command({DESFIRE_CMD_GET_VERSION}); // CMAC checked
    EXPECT_EQ(maced.data, plain.data);
    // The third frame holds 14 bytes of version data and the 8-byte CMAC, 22 in all. The CMAC does
    // not appear in maced.data, which equals the plain answer.
    EXPECT_EQ(maced.frame_data_bytes, (std::vector<size_t>{7, 7, 22}));
}

// ---- authentication ---------------------------------------------------------------------

// Each scheme with each key type: the card proves the key, the session key works (an
// enciphered read decrypts and its CRC checks), and a wrong key is refused with AE.
TEST(DesfireEv1Model, AuthenticatesEachSchemeWithEachKeyType) {
    for (const KeyRow &row : KEY_ROWS) {
        SCOPED_TRACE(row.name);
        Bench b;
        // The low bits ask for two keys: key 0 to create the file with, and key 1 as the key under
        // test. The flags select the key type for the whole application.
        b.app(0x112233, 0x0F, static_cast<uint8_t>(0x02 | row.app_flags));
        const Bytes key = key_of(row, 7);
        b.set_key(1, key);
        const size_t bs = oracle_block_size(row.type);
        ASSERT_EQ(b.reader.authenticate(row.command, 0, row.type,
                                        Bytes(row.type == OracleKey::ThreeKey3Des ? 24 : 16, 0)),
                  0x00);
        // The access word names one right per hex digit, in the order read, write, read-write,
        // change. 0x1F00 lets key 1 read, nobody use the write right, and key 0 do the rest, so
        // the read below needs key 1.
        ASSERT_EQ(b.status(std_file(1, ENCIPHERED, 0x1F00, 40)), 0x00);
        b.card.memory.applications[0].files[1].data = rnd(40, 3);

        Bytes wrong = key;
        // Bit 0 of each DES key byte is parity and does not affect the cipher. Flipping bit 4
        // makes a key that is really different for every type.
        wrong[9] ^= 0x10;
        EXPECT_EQ(b.reader.authenticate(row.command, 1, row.type, wrong), 0xAE);
        // The session opened with key 0 is gone too: the failed attempt leaves the card with no
        // authenticated key.
        EXPECT_FALSE(b.card.authenticated_key().has_value());

        ASSERT_EQ(b.reader.authenticate(row.command, 1, row.type, key), 0x00);
        EXPECT_EQ(b.card.authenticated_key(), std::optional<uint8_t>(1));
        const Answer read =
            b.reader.command(io(DESFIRE_CMD_READ_DATA, 1, 0, 40), PLAIN, 0, ENCIPHERED, 40);
        EXPECT_EQ(read.status, 0x00);
        EXPECT_EQ(read.data, rnd(40, 3));
        // A cryptogram fills whole blocks. 40 data bytes plus a 2-byte CRC_A or a 4-byte CRC-32
        // come to 42 or 44, padded to 48 for 8-byte and 16-byte blocks alike.
        EXPECT_EQ(read.frame_data_bytes.back() % bs, 0u);
    }
}

TEST(DesfireEv1Model, RefusesAnAuthenticationThatDoesNotFitTheKey) {
    struct Row {
        const char *what;
        uint8_t app_flags;
        Bytes command;
        uint8_t status;
    } rows[] = {
        {"legacy with AES keys", 0x80, {0x0A, 0x00}, 0xAE},
        {"legacy with 3K3DES keys", 0x40, {0x0A, 0x00}, 0xAE},
        {"AES with DES keys", 0x00, {0xAA, 0x00}, 0xAE},
        {"missing key", 0x80, {0xAA, 0x02}, 0x40},
        {"no key number", 0x00, {0x0A}, 0x7E},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bench b;
        // Creates keys 0 and 1, so key 2 in the "missing key" row does not exist and gives 0x40. A
        // key of the wrong type gives 0xAE, and a frame without a key number gives the length
        // error 0x7E.
        b.app(0x000001, 0x0F, static_cast<uint8_t>(0x02 | row.app_flags));
        EXPECT_EQ(b.reader.exchange(row.command).status, row.status);
    }
}

TEST(DesfireEv1Model, AWrongSecondFrameFailsAndEndsTheSession) {
    Bench b;
    ASSERT_EQ(b.reader.authenticate(0xAA, 0, OracleKey::Aes, ZERO16), 0xAE) << "a DES PICC key";
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    // Nine bytes are the status and the card's 8-byte challenge. value_or turns a silent card into
    // an empty answer, so the size check fails instead of an empty optional being read.
    ASSERT_EQ(b.reader.transceive({0x0A, 0x00}).value_or(Bytes{}).size(), 9u);
    EXPECT_FALSE(b.card.authenticated_key().has_value()) << "a new authentication ends the old";
    // The second frame must carry exactly 16 bytes after 0xAF. Fifteen are refused by length with
    // 0x7E, which ends the attempt, so a new first frame is needed before 16 wrong bytes can give
    // 0xAE.
    EXPECT_EQ(b.reader.exchange(cat({0xAF}, Bytes(15, 0x11))).status, 0x7E);
    ASSERT_EQ(b.reader.transceive({0x0A, 0x00}).value_or(Bytes{}).size(), 9u);
    EXPECT_EQ(b.reader.exchange(cat({0xAF}, Bytes(16, 0x11))).status, 0xAE);
    EXPECT_FALSE(b.card.authenticated_key().has_value());
}

// ---- secure messaging -------------------------------------------------------------------

struct SessionRow {
    const char *name;
    uint8_t app_flags;
    uint8_t command;
    OracleKey type;
};

// The order matters, because the test of refused bodies picks rows by index: 0 for native
// messaging, 2 for three-key 3DES and 3 for AES.
const SessionRow SESSIONS[] = {
    {"native 2K3DES", 0x00, 0x0A, OracleKey::TwoKey3Des},
    {"EV1 2K3DES", 0x00, 0x1A, OracleKey::TwoKey3Des},
    {"EV1 3K3DES", 0x40, 0x1A, OracleKey::ThreeKey3Des},
    {"EV1 AES", 0x80, 0xAA, OracleKey::Aes},
};

// Length of the all-zero key a new application starts with, for each key type.
size_t zero_key_bytes(OracleKey t) {
    return t == OracleKey::ThreeKey3Des ? 24 : 16;
}

// 100 bytes written and read back in each mode of each session, in frames of 59 bytes at most.
TEST(DesfireEv1Model, WritesAndReadsDataInEveryModeOfEverySession) {
    for (const SessionRow &s : SESSIONS) {
        for (uint8_t mode : {PLAIN, MACED, ENCIPHERED}) {
            SCOPED_TRACE(std::string(s.name) + " mode " + std::to_string(mode));
            Bench b;
            b.app(0x0A0B0C, 0x0F, static_cast<uint8_t>(0x01 | s.app_flags));
            ASSERT_EQ(b.reader.authenticate(s.command, 0, s.type, Bytes(zero_key_bytes(s.type), 0)),
                      0x00);
            // Access 0x0000 ties every right to key 0. With free access the exchange would be
            // plain, and the mode under test would not be used.
            ASSERT_EQ(b.status(std_file(4, mode, 0x0000, 128)), 0x00);
            const Bytes data = rnd(100, mode);
            // The first 8 bytes, the command header, stay in clear. Header and data are 108 bytes
            // before any MAC or padding, more than one 59-byte frame holds, so the write has to be
            // continued.
            const Answer w = b.reader.write(cat(io(0x3D, 4, 10, 100), data), mode, 8);
            EXPECT_EQ(w.status, 0x00);
            EXPECT_GE(w.frames, 2) << "the card asks for the rest with 0xAF";
            const Answer r = b.reader.command(io(0xBD, 4, 10, 100), PLAIN, 0, mode, 100);
            EXPECT_EQ(r.status, 0x00);
            EXPECT_EQ(r.data, data);
            for (size_t n : r.frame_data_bytes)
                EXPECT_LE(n, 59u);
            // Offset 10 puts the first written byte at file byte 10. Looking into memory catches a
            // matching mistake in write and read that the comparison of answers alone would miss.
            EXPECT_EQ(b.card.memory.applications[0].files[4].data[10], data[0]);
            // The session goes on in step after both.
            EXPECT_EQ(b.reader.command({DESFIRE_CMD_GET_KEY_VERSION, 0}).status, 0x00);
        }
    }
}

// A MAC, CRC or padding that does not check is answered 1E, nothing is written, and the
// session ends.
TEST(DesfireEv1Model, RefusesABodyWhoseMacCrcOrPaddingIsWrong) {
    struct Row {
        const char *what;
        // Index into SESSIONS.
        size_t session;
        uint8_t mode;
        bool break_padding;
    } rows[] = {
        {"native MAC", 0, MACED, false},        {"EV1 CMAC", 3, MACED, false},
        {"native CRC_A", 0, ENCIPHERED, false}, {"EV1 CRC-32", 2, ENCIPHERED, false},
        {"EV1 padding", 3, ENCIPHERED, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const SessionRow &s = SESSIONS[row.session];
        Bench b;
        b.app(0x0A0B0C, 0x0F, static_cast<uint8_t>(0x01 | s.app_flags));
        ASSERT_EQ(b.reader.authenticate(s.command, 0, s.type, Bytes(zero_key_bytes(s.type), 0)),
                  0x00);
        ASSERT_EQ(b.status(std_file(4, row.mode, 0x0000, 32)), 0x00);
        const Bytes data = rnd(5, 9);
        Bytes frame = cat(io(0x3D, 4, 0, 5), data);
        if (row.break_padding) {
            // A cryptogram of data, CRC and a non-zero filler byte.
            Bytes plain = cat(data, le32(oracle_crc32_no_final_xor(frame)));
            plain.resize(16, 0x00);
            // 5 data bytes and 4 CRC bytes leave bytes 9 to 15 as padding. Setting the last one
            // keeps data and CRC correct, so only the padding check can refuse the frame.
            plain[15] = 0x01;
            frame.resize(8);
            frame = cat(frame, b.reader.encipher_for_card(plain));
        } else {
            frame = b.reader.secure(frame, row.mode, 8);
            // For a MAC the last byte of the frame is changed. For a cryptogram it is the first
            // byte after the header, which garbles the deciphered data so that the CRC no longer
            // fits.
            frame[row.mode == MACED ? frame.size() - 1 : 8] ^= 0x01;
        }
        EXPECT_EQ(b.reader.exchange(frame).status, 0x1E);
        EXPECT_EQ(b.card.memory.applications[0].files[4].data, Bytes(32, 0x00));
        EXPECT_FALSE(b.card.authenticated_key().has_value());
    }
}

// ---- keys -------------------------------------------------------------------------------

// ChangeKey of another key (XOR with the old key, two CRCs) and of the session's own key, for
// each key type; the new keys authenticate, the old ones no longer do.
TEST(DesfireEv1Model, ChangesOtherAndOwnKeysOfEachType) {
    for (const KeyRow &row : KEY_ROWS) {
        SCOPED_TRACE(row.name);
        Bench b;
        // Three keys: 0 opens the session, 2 is changed from outside and 0 then changes itself.
        // The high digit 0 in settings 0x0F makes key 0 the one that may change the others.
        b.app(0x00BEEF, 0x0F, static_cast<uint8_t>(0x03 | row.app_flags));
        const Bytes zero(zero_key_bytes(row.type), 0);
        const Bytes old_key = key_of(row, 21);
        b.set_key(2, old_key);
        ASSERT_EQ(b.reader.authenticate(row.command, 0, row.type, zero), 0x00);

        const Bytes new2 = key_of(row, 22);
        const bool aes = row.type == OracleKey::Aes;
        const bool native = row.command == 0x0A;
        // Native sessions protect the key data with a 2-byte CRC_A, the EV1 sessions with a 4-byte
        // CRC-32, both low byte first.
        auto crc = [&](const Bytes &d) {
            if (native) {
                const uint16_t c = oracle_crc_a(d);
                return Bytes{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
            }
            return le32(oracle_crc32_no_final_xor(d));
        };
        // The new key is sent XORed with the old one, so the sender must know both. The card
        // undoes the XOR with the key it holds.
        Bytes block = new2;
        for (size_t i = 0; i < block.size(); ++i)
            block[i] ^= old_key[i];
        // The version byte is appended after the XOR and so travels unmasked. DES keys have no
        // such byte, as their version sits in the key's own parity bits.
        if (aes)
            block.push_back(0x42);
        // The first CRC covers the masked block, in EV1 sessions with command and key number in
        // front. The second covers the new key itself and lets the card notice a wrong old key.
        Bytes plain = cat(block, native ? crc(block) : crc(cat({0xC4, 0x02}, block)));
        plain = cat(plain, crc(new2));
        // The padding depends on the block size: native 16 + 2 + 2 = 20 grows to 24, AES 17 + 4 +
        // 4 = 25 to 32, while three-key 3DES with 24 + 4 + 4 is already 32.
        plain.resize(pad_to(plain.size(), oracle_block_size(row.type)), 0x00);
        Answer a = b.reader.check(
            b.reader.exchange(cat({0xC4, 0x02}, b.reader.encipher_for_card(plain))), PLAIN, 0);
        ASSERT_EQ(a.status, 0x00);
        EXPECT_EQ(b.card.authenticated_key(), std::optional<uint8_t>(0)) << "still in session";
        uint8_t parity = 0;
        // Collects the lowest bit of the first eight key bytes, first byte as the highest bit.
        // This is the version the card reports for a DES key; the AES row expects the byte sent
        // with the key.
        for (size_t i = 0; i < 8; ++i)
            parity = static_cast<uint8_t>(parity << 1 | (new2[i] & 1));
        EXPECT_EQ(b.reader.command({0x64, 0x02}).data, Bytes{aes ? uint8_t{0x42} : parity});

        // The session's own key: no XOR, one CRC; the session ends with it.
        const Bytes new0 = key_of(row, 23);
        Bytes own = new0;
        if (aes)
            own.push_back(0x10);
        Bytes own_plain = cat(own, native ? crc(own) : crc(cat({0xC4, 0x00}, own)));
        own_plain.resize(pad_to(own_plain.size(), oracle_block_size(row.type)), 0x00);
        // Sent with exchange and not run through check, since the card's session is over and there
        // is no CMAC to verify.
        a = b.reader.exchange(cat({0xC4, 0x00}, b.reader.encipher_for_card(own_plain)));
        EXPECT_EQ(a.status, 0x00);
        EXPECT_TRUE(a.data.empty()) << "no CMAC once the session's key is gone";
        EXPECT_FALSE(b.card.authenticated_key().has_value());

        // The changed keys are proved by use: the old key 2 is refused, and both new keys open a
        // session.
        EXPECT_EQ(b.reader.authenticate(row.command, 2, row.type, old_key), 0xAE);
        EXPECT_EQ(b.reader.authenticate(row.command, 2, row.type, new2), 0x00);
        EXPECT_EQ(b.reader.authenticate(row.command, 0, row.type, new0), 0x00);
    }
}

TEST(DesfireEv1Model, RefusesAChangeKeyWhoseOldKeyOrCrcIsWrong) {
    Bench b;
    b.app(0x00BEEF, 0x0F, 0x83);
    b.set_key(1, rnd(16, 1));
    ASSERT_EQ(b.reader.authenticate(0xAA, 0, OracleKey::Aes, ZERO16), 0x00);
    const Bytes new1 = rnd(16, 2);
    Bytes block = new1; // not XORed with the old key: the new key's own CRC cannot match
    block.push_back(0x01);
    // The first CRC is right for the block as sent. The card removes a mask that was never
    // applied, gets a different key, and the second CRC exposes it.
    Bytes plain = cat(cat(block, le32(oracle_crc32_no_final_xor(cat({0xC4, 0x01}, block)))),
                      le32(oracle_crc32_no_final_xor(new1)));
    plain.resize(32, 0x00);
    EXPECT_EQ(b.reader.exchange(cat({0xC4, 0x01}, b.reader.encipher_for_card(plain))).status, 0x1E);
    // A refused change must leave the stored key as it was, here the bytes of seed 1.
    EXPECT_EQ(b.card.memory.applications[0].keys[1].bytes, rnd(16, 1));
}

// Who may change which key: settings bits 7-4 (0 master, 1-D that key, E the key itself, F
// frozen) and bit 0 for the master key.
TEST(DesfireEv1Model, KeySettingsDecideWhoChangesWhichKey) {
    struct Row {
        const char *what;
        uint8_t settings;
        uint8_t auth_key;
        uint8_t change;
        uint8_t status;
    } rows[] = {
        {"master changes key 2", 0x0F, 0, 2, 0x00},
        {"key 1 may not when the master must", 0x0F, 1, 2, 0xAE},
        {"key 1 named in the settings", 0x1F, 1, 2, 0x00},
        {"master not named", 0x1F, 0, 2, 0xAE},
        {"key itself", 0xEF, 2, 2, 0x00},
        {"key itself, another key", 0xEF, 1, 2, 0xAE},
        {"frozen", 0xFF, 0, 2, 0x9D},
        {"master key not changeable", 0x0E, 0, 0, 0x9D},
        {"no such key", 0x0F, 0, 5, 0x40},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bench b;
        // 0x83 creates three AES keys, 0 to 2, so the change of key 5 meets a key that does not
        // exist.
        b.app(0x000777, row.settings, 0x83);
        ASSERT_EQ(b.reader.authenticate(0xAA, row.auth_key, OracleKey::Aes, ZERO16), 0x00);
        const bool same = row.auth_key == row.change;
        // The application's keys are all zero, so the XOR with the old key changes nothing and the
        // new key can be sent as it is.
        Bytes block = rnd(16, 4);
        block.push_back(0x05);
        Bytes plain = cat(block, le32(oracle_crc32_no_final_xor(cat({0xC4, row.change}, block))));
        // The CRC over the new key alone belongs only to the change of another key. Either way the
        // plaintext, 21 or 25 bytes, is padded to 32.
        if (!same)
            plain =
                cat(plain, le32(oracle_crc32_no_final_xor(Bytes(block.begin(), block.end() - 1))));
        plain.resize(32, 0x00);
        const Answer a =
            b.reader.exchange(cat({0xC4, row.change}, b.reader.encipher_for_card(plain)));
        EXPECT_EQ(a.status, row.status);
        // Any refusal, whether for rights or for a missing key, also ends the session.
        if (row.status != 0x00) {
            EXPECT_FALSE(b.card.authenticated_key().has_value());
        }
    }
}

TEST(DesfireEv1Model, PiccMasterKeyBecomesAesWithTheKeyTypeFlag) {
    Bench b;
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    const Bytes aes = rnd(16, 31);
    Bytes block = cat(aes, {0x07});
    Bytes plain = cat(block, {0, 0}); // CRC_A of the block in a native session
    // The session is native, so one CRC_A over key and version is enough for the session's own
    // key. It fills bytes 17 and 18, and the 19 bytes are padded to 24 for the 8-byte DES block.
    const uint16_t crc = oracle_crc_a(block);
    plain[17] = static_cast<uint8_t>(crc);
    plain[18] = static_cast<uint8_t>(crc >> 8);
    plain.resize(24, 0x00);
    // The second byte is key number 0 with 0x80 added, the flag that turns the card's master key
    // into an AES key.
    ASSERT_EQ(b.reader.exchange(cat({0xC4, 0x80}, b.reader.encipher_for_card(plain))).status, 0x00);
    // Settings 0x0F are unchanged, and the key count byte 0x81 now shows one key of type AES. The
    // old DES authentication is refused from here on.
    EXPECT_EQ(b.reader.command({0x45}).data, (Bytes{0x0F, 0x81}));
    EXPECT_EQ(b.reader.command({0x64, 0x00}).data, Bytes{0x07});
    EXPECT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0xAE);
    EXPECT_EQ(b.reader.authenticate(0xAA, 0, OracleKey::Aes, aes), 0x00);
}

TEST(DesfireEv1Model, DesKeyVersionIsInTheParityBits) {
    Bench b;
    b.app(0x000010, 0x0F, 0x02);
    // The lowest bits of the first eight bytes are 0, 1, 0, 1, 0, 1, 0, 1, which read from the top
    // give version 0x55.
    Bytes key = Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    Bytes plain = cat(key, {0, 0});
    const uint16_t crc = oracle_crc_a(key);
    plain[16] = static_cast<uint8_t>(crc);
    plain[17] = static_cast<uint8_t>(crc >> 8);
    // Both checksums are taken over the same bytes because the old key is all zero: the masked key
    // equals the new one. 16 + 2 + 2 bytes are padded to 24.
    const uint16_t crc2 = oracle_crc_a(key);
    plain.push_back(static_cast<uint8_t>(crc2));
    plain.push_back(static_cast<uint8_t>(crc2 >> 8));
    plain.resize(24, 0x00);
    ASSERT_EQ(b.reader.exchange(cat({0xC4, 0x01}, b.reader.encipher_for_card(plain))).status, 0x00);
    EXPECT_EQ(b.reader.command({0x64, 0x01}).data, Bytes{0x55});
}

TEST(DesfireEv1Model, ChangeKeySettingsNeedsTheMasterKeyAndTheChangeableBit) {
    for (uint8_t settings : {uint8_t{0x0F}, uint8_t{0x07}}) {
        SCOPED_TRACE(settings);
        Bench b;
        b.app(0x000020, settings, 0x82);
        // The CRC covers the command 0x54 and the new settings byte. 1 + 4 = 5 bytes are padded to
        // one AES block.
        Bytes plain = cat({0x01}, le32(oracle_crc32_no_final_xor({0x54, 0x01})));
        plain.resize(16, 0x00);
        EXPECT_EQ(b.reader.exchange(cat({0x54}, Bytes(16, 0))).status, 0xAE) << "not authenticated";
        ASSERT_EQ(b.reader.authenticate(0xAA, 0, OracleKey::Aes, ZERO16), 0x00);
        const Answer a = b.reader.check(
            b.reader.exchange(cat({0x54}, b.reader.encipher_for_card(plain))), PLAIN, 0);
        // Bit 3 of the current settings allows changing them. 0x0F has it and becomes 0x01; 0x07
        // lacks it, is refused with 0x9D and stays.
        EXPECT_EQ(a.status, settings & 0x08 ? 0x00 : 0x9D);
        EXPECT_EQ(b.card.memory.applications[0].key_settings, settings & 0x08 ? 0x01 : settings);
    }
}

// ---- applications -----------------------------------------------------------------------

TEST(DesfireEv1Model, HoldsTwentyEightApplicationsAndListsThemInTwoFrames) {
    Bench b;
    for (uint32_t i = 1; i <= 28; ++i)
        ASSERT_EQ(b.status(cat(cat({0xCA}, le24(i)), {0x0F, 0x01})), 0x00) << i;
    EXPECT_EQ(b.status(cat(cat({0xCA}, le24(29)), {0x0F, 0x01})), 0xCE);
    // The card is full here, yet an existing number gives 0xDE and not 0xCE, so a duplicate is
    // noticed before the count.
    EXPECT_EQ(b.status(cat(cat({0xCA}, le24(5)), {0x0F, 0x01})), 0xDE);
    const Answer ids = b.reader.command({0x6A});
    // 28 numbers of 3 bytes make 84 bytes: 19 numbers fill the first frame with 57 bytes, and the
    // other 9 take 27.
    EXPECT_EQ(ids.frame_data_bytes, (std::vector<size_t>{57, 27}));
    EXPECT_EQ(Bytes(ids.data.end() - 3, ids.data.end()), le24(28));
    EXPECT_EQ(b.status(cat({0x5A}, le24(99))), 0xA0);
    EXPECT_EQ(b.status(cat({0xDA}, le24(5))), 0xAE) << "deleting needs the master key";
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    EXPECT_EQ(b.status(cat({0xDA}, le24(5))), 0x00);
    EXPECT_EQ(b.status(cat({0xDA}, le24(5))), 0xA0);
    // The refused second deletion ended the session, so formatting needs a new authentication with
    // the card's master key.
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    EXPECT_EQ(b.status({0xFC}), 0x00);
    EXPECT_TRUE(b.card.memory.applications.empty());
}

TEST(DesfireEv1Model, FileMemoryIsTakenInBlocksAndComesBackOnlyWithFormat) {
    Bench b;
    b.app(0x000001, 0x0F, 0x01);
    EXPECT_EQ(b.status(std_file(1, 0, 0xEEEE, 33)), 0x00);
    EXPECT_EQ(b.status(std_file(2, 0, 0xEEEE, 10, 0xCB)), 0x00);
    // 33 bytes take two 32-byte blocks, 64 bytes. The backup file of 10 bytes takes one block for
    // each of its two images, 64 bytes again, which leaves 3968.
    EXPECT_EQ(b.reader.command({0x6E}).data, le24(4096 - 64 - 64));
    EXPECT_EQ(b.status({0xDF, 1}), 0x00);
    // Deleting the file does not return its memory: the free size stays at 3968 until the format
    // below.
    EXPECT_EQ(b.reader.command({0x6E}).data, le24(4096 - 128));
    EXPECT_EQ(b.status(std_file(3, 0, 0xEEEE, 4096)), 0x0E);
    EXPECT_EQ(b.status(std_file(3, 0, 0xEEEE, 0xFFFFFF)), 0x0E);
    // 2^24 - 1 records of 2^24 - 1 bytes: far beyond the card, whatever 32 bits make of it.
    EXPECT_EQ(b.status(record_file(0xC1, 3, 0, 0xEEEE, 0xFFFFFF, 0xFFFFFF)), 0x0E);
    // 0x10000 records of 0x10000 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic. The
    // product must be formed in a wider type, or this file would seem to fit.
    EXPECT_EQ(b.status(record_file(0xC1, 3, 0, 0xEEEE, 0x10000, 0x10000)), 0x0E);
    // Formatting is done at PICC level with the card's own master key, so the application is left
    // first.
    b.select(0);
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00);
    EXPECT_EQ(b.status({0xFC}), 0x00);
    EXPECT_EQ(b.reader.command({0x6E}).data, le24(4096));
}

// ---- files, rights and refusals ---------------------------------------------------------

TEST(DesfireEv1Model, ChecksFileCommandsInTheCardsOrder) {
    struct Row {
        const char *what;
        Bytes command;
        uint8_t status;
    } rows[] = {
        {"short read", {0xBD, 0x01, 0, 0}, 0x7E},
        {"file above 31", io(0xBD, 32, 0, 1), 0x9E},
        {"missing file", io(0xBD, 9, 0, 1), 0xF0},
        {"read of a value file", io(0xBD, 2, 0, 1), 0x9E},
        {"read without the key", io(0xBD, 1, 0, 1), 0xAE},
        {"never readable", io(0xBD, 3, 0, 1), 0x9D},
        {"offset past the end", io(0xBD, 4, 32, 1), 0xBE},
        {"length past the end", io(0xBD, 4, 30, 3), 0xBE},
        {"duplicate file", std_file(4, 0, 0xEEEE, 8), 0xDE},
        {"size 0", std_file(5, 0, 0xEEEE, 0), 0x9E},
        {"comm 2", std_file(5, 2, 0xEEEE, 8), 0x9E},
        {"cyclic file of one record", record_file(0xC0, 5, 0, 0xEEEE, 4, 1), 0x9E},
        {"value above its upper limit", value_file(5, 0, 0xEEEE, 0, 10, 11, 0), 0x9E},
        {"unknown command", {0x10}, 0x1C},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bench b;
        b.app(0x000001, 0x0F, 0x02);
        // Nothing is authenticated, so access decides the result: file 1 needs key 1, file 2 is a
        // value file, file 3 is closed to everyone and file 4 is free. A missing key gives 0xAE, a
        // right nobody has gives 0x9D.
        ASSERT_EQ(b.status(std_file(1, 0, 0x1111, 32)), 0x00);
        ASSERT_EQ(b.status(value_file(2, 0, 0xEEEE, 0, 100, 5, 0)), 0x00);
        ASSERT_EQ(b.status(std_file(3, 0, 0xFFFF, 32)), 0x00);
        ASSERT_EQ(b.status(std_file(4, 0, 0xEEEE, 32)), 0x00);
        // One command per new card, so no row is affected by what an earlier one created or ended.
        // The two range rows touch the 32-byte limit: offset 32 is already outside, and 30 + 3 =
        // 33 is one too many.
        EXPECT_EQ(b.status(row.command), row.status);
    }
}

// Value files: GetValue and Debit with the read, write or read-write key, LimitedCredit with the
// write or read-write key, Credit with the read-write key; E free, F never.
TEST(DesfireEv1Model, ValueCommandsKeepToTheirAccessRights) {
    struct Row {
        uint8_t code;
        uint8_t key; // 0xFF: not authenticated
        uint16_t access;
        uint8_t status;
    } rows[] = {
        {0x6C, 1, 0x1234, 0x00}, {0x6C, 2, 0x1234, 0x00},    {0x6C, 3, 0x1234, 0x00},
        {0x6C, 4, 0x1234, 0xAE}, {0xDC, 1, 0x1234, 0x00},    {0xDC, 2, 0x1234, 0x00},
        {0xDC, 3, 0x1234, 0x00}, {0x1C, 1, 0x1234, 0xAE},    {0x1C, 2, 0x1234, 0x00},
        {0x1C, 3, 0x1234, 0x00}, {0x0C, 1, 0x1234, 0xAE},    {0x0C, 2, 0x1234, 0xAE},
        {0x0C, 3, 0x1234, 0x00}, {0x0C, 0xFF, 0xFFE0, 0x00}, {0x0C, 0xFF, 0x0030, 0xAE},
        {0x0C, 3, 0xEEF0, 0x9D}, {0x6C, 0xFF, 0xEFFF, 0x00},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << int{row.code} << " key " << int{row.key}
                                        << " access " << row.access);
        Bench b;
        // Five AES keys, 0 to 4, so that in 0x1234 key 4 can authenticate but has only the change
        // right, which permits none of the value commands.
        b.app(0x000001, 0x0F, 0x85);
        ASSERT_EQ(b.status(value_file(1, MACED, row.access, 0, 1000, 100, 1)), 0x00);
        // Set directly in memory, because limited credit is otherwise earned by committed debits.
        // 50 leaves room for the 10 each row asks for.
        b.card.memory.applications[0].files[1].limited_credit_value = 50;
        if (row.key != 0xFF) {
            ASSERT_EQ(b.reader.authenticate(0xAA, row.key, OracleKey::Aes, ZERO16), 0x00);
        }
        // Without a session there is no key to compute a MAC with, so such rows exchange plain
        // frames even though the file was created for MACed ones.
        const bool free_access = row.key == 0xFF;
        const Answer a =
            row.code == 0x6C
                ? b.reader.command({0x6C, 1}, PLAIN, 0, free_access ? PLAIN : MACED)
                : b.reader.command(amount(row.code, 1, 10), free_access ? PLAIN : MACED, 2);
        EXPECT_EQ(a.status, row.status);
        if (row.code == 0x6C && row.status == 0x00) {
            EXPECT_EQ(a.data, le32(100));
        }
    }
}

TEST(DesfireEv1Model, ValuesKeepTheirLimitsAndLimitedCreditTheLastDebits) {
    Bench b;
    b.app(0x000001, 0x0F, 0x01);
    ASSERT_EQ(b.status(value_file(1, 0, 0xEEEE, -10, 100, 20, 1)), 0x00);
    ASSERT_EQ(b.status(value_file(2, 0, 0xEEEE, 0, 100, 20, 0)), 0x00);
    // 20 - 31 = -11 would pass the lower limit of -10, and 20 + 81 = 101 the upper limit of 100.
    // The accepted debit of 30 lands exactly on the lower limit.
    EXPECT_EQ(b.status(amount(0xDC, 1, 31)), 0xBE) << "below the lower limit";
    EXPECT_EQ(b.status(amount(0x0C, 1, 81)), 0xBE) << "above the upper limit";
    EXPECT_EQ(b.status(amount(0x0C, 1, -1)), 0x9E);
    EXPECT_EQ(b.status(amount(0xDC, 1, 30)), 0x00);
    EXPECT_EQ(b.reader.command({0x6C, 1}).data, le32(20)) << "pending until commit";
    EXPECT_EQ(b.status({0xC7}), 0x00);
    EXPECT_EQ(b.reader.command({0x6C, 1}).data, le32(static_cast<uint32_t>(-10)));
    // The value would become 21, well inside the limits, so the refusal comes from the 30 debited
    // before. Taking back exactly 30 works once and uses the allowance up.
    EXPECT_EQ(b.status(amount(0x1C, 1, 31)), 0xBE) << "more than the last debits";
    EXPECT_EQ(b.status(amount(0x1C, 1, 30)), 0x00);
    EXPECT_EQ(b.status({0xC7}), 0x00);
    EXPECT_EQ(b.reader.command({0x6C, 1}).data, le32(20));
    EXPECT_EQ(b.status(amount(0x1C, 1, 1)), 0xBE) << "used up";
    EXPECT_EQ(b.status(amount(0x1C, 2, 1)), 0x9D) << "not enabled";
}

// ---- transactions -----------------------------------------------------------------------

TEST(DesfireEv1Model, TransactionsAreCommittedAbortedAndLost) {
    enum End { Commit, Abort, Select, FieldOff };
    struct Row {
        const char *what;
        End end;
        bool kept;
    } rows[] = {
        {"commit", Commit, true},
        {"abort", Abort, false},
        {"select", Select, false},
        {"field off", FieldOff, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bench b;
        b.app(0x000001, 0x0F, 0x01);
        // 0xCB makes a backup file, whose writes wait for a commit. A standard data file would
        // store the bytes at once and could not show an abort.
        ASSERT_EQ(b.status(std_file(1, 0, 0xEEEE, 8, 0xCB)), 0x00);
        ASSERT_EQ(b.status(value_file(2, 0, 0xEEEE, 0, 100, 10, 0)), 0x00);
        ASSERT_EQ(b.status(record_file(0xC1, 3, 0, 0xEEEE, 4, 3)), 0x00);
        ASSERT_EQ(b.status(cat(io(0x3D, 1, 0, 2), {0xAB, 0xCD})), 0x00);
        ASSERT_EQ(b.status(amount(0x0C, 2, 5)), 0x00);
        ASSERT_EQ(b.status(cat(io(0x3B, 3, 1, 2), {0x11, 0x22})), 0x00);
        // Reads before the commit still give the old content.
        EXPECT_EQ(b.reader.command(io(0xBD, 1, 0, 2)).data, (Bytes{0, 0}));
        switch (row.end) {
        case Commit:
            EXPECT_EQ(b.status({0xC7}), 0x00);
            break;
        case Abort:
            EXPECT_EQ(b.status({0xA7}), 0x00);
            break;
        case Select:
            // Leaving for PICC level discards the pending changes, and coming back makes the files
            // readable again for the checks below.
            b.select(0);
            b.select(1);
            break;
        case FieldOff:
            b.reader.field_off();
            // After the loss of the field the card must be activated and the application selected
            // again before any file can be read.
            ASSERT_TRUE(b.reader.activate());
            b.select(1);
            break;
        }
        EXPECT_EQ(b.reader.command(io(0xBD, 1, 0, 2)).data,
                  (row.kept ? Bytes{0xAB, 0xCD} : Bytes{0, 0}));
        EXPECT_EQ(b.reader.command({0x6C, 2}).data, le32(row.kept ? 15 : 10));
        const Answer records = b.reader.command(io(0xBB, 3, 0, 0));
        // Without a commit the record file is still empty, and reading records from an empty file
        // gives 0xBE.
        EXPECT_EQ(records.status, row.kept ? 0x00 : 0xBE);
        if (row.kept) {
            // The write put 2 bytes at offset 1 of a 4-byte record; the bytes not written are
            // zero.
            EXPECT_EQ(records.data, (Bytes{0x00, 0x11, 0x22, 0x00}));
        }
        EXPECT_EQ(b.status({0xC7}), 0x0C) << "nothing left to commit";
    }
}

TEST(DesfireEv1Model, RecordFilesFillUpOrCycle) {
    for (uint8_t code :
         {DESFIRE_CMD_CREATE_LINEAR_RECORD_FILE, DESFIRE_CMD_CREATE_CYCLIC_RECORD_FILE}) {
        SCOPED_TRACE(code);
        Bench b;
        b.app(0x000001, 0x0F, 0x01);
        ASSERT_EQ(b.status(record_file(code, 1, 0, 0xEEEE, 2, 3)), 0x00);
        Bytes statuses;
        for (uint8_t i = 1; i <= 4; ++i) {
            statuses.push_back(b.status(cat(io(0x3B, 1, 0, 2), {i, i})));
            // Each record becomes visible by its own commit. The status is ignored, since after
            // the refused fourth write to the linear file there is nothing to commit.
            b.status({0xC7});
        }
        const bool linear = code == DESFIRE_CMD_CREATE_LINEAR_RECORD_FILE;
        EXPECT_EQ(statuses, linear ? (Bytes{0, 0, 0, 0xBE}) : (Bytes{0, 0, 0, 0}));
        // Oldest first; a cyclic file of 3 keeps the last 2 (one record stays free).
        EXPECT_EQ(b.reader.command(io(0xBB, 1, 0, 0)).data,
                  linear ? (Bytes{1, 1, 2, 2, 3, 3}) : (Bytes{3, 3, 4, 4}));
        // The record offset counts back from the newest. Offset 1 is record 2 of the linear file's
        // 1, 2, 3 and record 3 of the cyclic file's 3, 4.
        EXPECT_EQ(b.reader.command(io(0xBB, 1, 1, 1)).data, linear ? (Bytes{2, 2}) : (Bytes{3, 3}));
        EXPECT_EQ(b.status({0xEB, 1}), 0x00);
        // Clearing is part of the transaction as well and takes effect with this commit.
        EXPECT_EQ(b.status({0xC7}), 0x00);
        EXPECT_EQ(b.status(io(0xBB, 1, 0, 0)), 0xBE) << "cleared";
    }
}

TEST(DesfireEv1Model, MemorySurvivesTheFieldGoingOff) {
    Bench b;
    b.app(0x000001, 0x0F, 0x81);
    ASSERT_EQ(b.status(std_file(1, 0, 0xEEEE, 8)), 0x00);
    ASSERT_EQ(b.status(cat(io(0x3D, 1, 0, 3), {1, 2, 3})), 0x00);
    b.reader.field_off();
    ASSERT_TRUE(b.reader.activate());
    EXPECT_EQ(b.card.selected_aid(), 0u) << "the card starts at PICC level";
    b.select(1);
    // Length 0 reads the whole file, so the five bytes never written show up as zeros.
    EXPECT_EQ(b.reader.command(io(0xBD, 1, 0, 0)).data, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
}

// ---- faults -----------------------------------------------------------------------------

TEST(DesfireEv1Model, InjectsFaultsOnTheNthCommand) {
    struct Row {
        const char *what;
        DesfireFaultKind kind;
        uint32_t value;
        size_t data_bytes;                 // 40: one frame; 80: the card asks for more
        std::optional<Bytes> first_answer; // nothing: no answer at all
        bool written;
    } rows[] = {
        {"status", DesfireFaultKind::Status, 0xCA, 40, Bytes{0xCA}, false},
        {"empty answer", DesfireFaultKind::AnswerBytes, 0, 40, Bytes{}, true},
        {"status byte only", DesfireFaultKind::AnswerBytes, 1, 40, Bytes{0x00}, true},
        {"power lost before", DesfireFaultKind::PowerLossBefore, 0, 40, std::nullopt, false},
        {"power lost after", DesfireFaultKind::PowerLossAfter, 0, 40, std::nullopt, true},
        {"early 00 in a long write", DesfireFaultKind::EarlyOk, 0, 80, Bytes{0x00}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bench b;
        b.app(0x000001, 0x0F, 0x01);
        ASSERT_EQ(b.status(std_file(1, 0, 0xEEEE, 100)), 0x00);
        DesfireFault f;
        f.kind = row.kind;
        // Faults are numbered by the card's count of native commands. One more than the current
        // count hits the write below and spares the set-up commands.
        f.number = b.card.native_commands() + 1;
        f.value = row.value;
        b.card.desfire_faults.push_back(f);
        const Bytes data = rnd(row.data_bytes, 5);
        const Bytes frame = cat(io(0x3D, 1, 0, static_cast<uint32_t>(row.data_bytes)), data);
        // 48 bytes are the 8-byte header and 40 data bytes. That completes a 40-byte write but
        // only half of an 80-byte one, where 0x00 comes although data is still missing.
        EXPECT_EQ(b.reader.transceive(Bytes(frame.begin(), frame.begin() + 48)), row.first_answer);
        if (!row.first_answer) {
            // The card leaves the field when the next frame arrives, so a further frame is sent
            // before present() is checked; put_back then returns the card for the look at its
            // memory.
            b.reader.transceive({0x6C, 1});
            EXPECT_FALSE(b.card.present()) << "gone before the next frame";
            b.card.put_back();
        }
        b.reader.field_off();
        ASSERT_TRUE(b.reader.activate());
        const Bytes stored = b.card.memory.applications[0].files[1].data;
        // The file starts as zeros, so the first 40 bytes match the data only if the write was
        // carried out. A status of 0x00 alone does not tell, as the early answer shows.
        EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 40) ==
                      Bytes(data.begin(), data.begin() + 40),
                  row.written);
    }
}

TEST(DesfireEv1Model, PowerLossAfterACommitKeepsItAndBeforeLosesIt) {
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "after" : "before");
        Bench b;
        b.app(0x000001, 0x0F, 0x01);
        ASSERT_EQ(b.status(value_file(1, 0, 0xEEEE, 0, 100, 10, 0)), 0x00);
        ASSERT_EQ(b.status(amount(0x0C, 1, 7)), 0x00);
        DesfireFault f;
        f.kind = after ? DesfireFaultKind::PowerLossAfter : DesfireFaultKind::PowerLossBefore;
        // Triggered by the command code instead of a command number, so the fault waits for the
        // commit whatever comes before it.
        f.trigger = DesfireFaultTrigger::Code;
        f.code = 0xC7;
        b.card.desfire_faults.push_back(f);
        // The reader sees silence in both cases. Only reading the value again, 17 or 10, tells
        // whether the credit of 7 was committed.
        EXPECT_TRUE(b.reader.exchange({0xC7}).silent);
        b.reader.exchange({0x6C, 0x01}); // the card is gone before it hears this
        EXPECT_FALSE(b.card.present());
        b.card.put_back();
        b.reader.field_off();
        ASSERT_TRUE(b.reader.activate());
        b.select(1);
        EXPECT_EQ(b.reader.command({0x6C, 1}).data, le32(after ? 17 : 10));
    }
}

TEST(DesfireEv1Model, AnswersOfThreeHundredBytesAndFramesThatNeverEnd) {
    Bench b;
    b.app(0x000001, 0x0F, 0x01);
    ASSERT_EQ(b.status(std_file(1, 0, 0xEEEE, 10)), 0x00);
    DesfireFault longer;
    longer.kind = DesfireFaultKind::AnswerBytes;
    // 300 bytes is the length of the whole answer, status included, and far more than the 11 bytes
    // of a normal one.
    longer.value = 300;
    longer.number = b.card.native_commands() + 1;
    b.card.desfire_faults.push_back(longer);
    const std::optional<Bytes> answer = b.reader.transceive(io(0xBD, 1, 0, 10));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size(), 300u);
    EXPECT_EQ((*answer)[0], 0x00);

    DesfireFault endless;
    endless.kind = DesfireFaultKind::EndlessFrames;
    endless.value = 0;
    endless.number = b.card.native_commands() + 1;
    b.card.desfire_faults.push_back(endless);
    // The limit of 40 frames ends the exchange, since the card answers 0xAF with no data each time
    // and would not stop by itself.
    const Answer a = b.reader.exchange(io(0xBD, 1, 0, 10), 40);
    EXPECT_EQ(a.frames, 40);
    EXPECT_EQ(a.status, 0xAF);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(b.status(io(0xBD, 1, 0, 1)), 0x00) << "another command ends it";
}

// ---- dump and secrets -------------------------------------------------------------------

TEST(DesfireEv1Model, DumpShowsApplicationsFilesAndValuesButNoKey) {
    Bench b;
    b.app(0xA1B2C3, 0x0D, 0x82);
    const Bytes key = rnd(16, 77);
    b.set_key(1, key, 0x33);
    ASSERT_EQ(b.status(std_file(1, 3, 0x1234, 4)), 0x00);
    ASSERT_EQ(b.status(value_file(2, 1, 0xEEEE, -5, 500, 42, 1)), 0x00);
    b.card.memory.applications[0].files[1].data = {0xDE, 0xAD, 0xBE, 0xEF};
    // Capturing starts before the authentication, so anything the card printed while handling the
    // key would be caught.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(b.reader.authenticate(0xAA, 1, OracleKey::Aes, key), 0x00);
    const std::string printed =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << "the card prints nothing";
    const std::string dump = desfire_card_dump(b.card);
    for (const char *want : {"application a1b2c3 key settings 0x0d keys 2 AES",
                             "key 1 version 0x33", "file 1 std-data comm 3 access 1234 size 4",
                             "data deadbeef", "lower -5 upper 500 limited credit on 0", "value 42"})
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    std::string key_hex;
    for (uint8_t x : key) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", x);
        key_hex += buf;
    }
    // Compares every run of four key bytes, moving one byte at a time, so that even a partly
    // printed key is found. Shorter pieces could match unrelated hex digits by chance.
    for (size_t i = 0; i + 8 <= key_hex.size(); i += 2)
        EXPECT_EQ(dump.find(key_hex.substr(i, 8)), std::string::npos) << "key bytes in the dump";
}

// ---- through the chip -------------------------------------------------------------------

// An AES session and an enciphered read over the RC523 model's registers and the air.
TEST(DesfireEv1Model, AnswersThroughTheReaderChip) {
    TempDir dir;
    ::mkdir((dir.path() + "/tmp").c_str(), 0755);
    ::mkdir((dir.path() + "/usrdata").c_str(), 0755);
    ASSERT_EQ(sim_local_reset(dir.path()), 0);
    Rc523Model *chip = board_model<Rc523Model>(sim_local_board());
    ASSERT_NE(chip, nullptr);
    auto card = std::make_shared<DesfireEv1Card>(UID);
    DesfireCardApplication app;
    app.aid = 0x000042;
    app.key_kind = DesfireKeyKind::Aes;
    const Bytes key = rnd(16, 8);
    app.keys = {DesfireCardKey{ZERO16, 0}, DesfireCardKey{key, 1}};
    DesfireCardFile file;
    file.comm = ENCIPHERED;
    // Key 1 may read and all other rights are closed, so the read below works only within the
    // session opened with key 1.
    file.access = 0x1FFF;
    file.data = rnd(20, 9);
    app.files.emplace(3, file);
    card->memory.applications.push_back(app);
    chip->add_card(card);
    ChipReader reader(*chip);
    reader.field_on(20000);
    Bytes uid;
    // SAK 0x20 announces a card that speaks ISO/IEC 14443-4, which is what allows the next frame.
    ASSERT_EQ(reader.activate(uid), 0x20);
    reader.set_framing(true);
    // 0xE0 is RATS. Its parameter 0x80 offers a reader frame size of 256 bytes and card identifier
    // 0.
    ASSERT_FALSE(reader.transceive({0xE0, 0x80}).timeout);
    uint8_t block = 0;
    auto send = [&](const Bytes &inf) {
        // Wraps the command in an I-block whose lowest bit is the block number, so the first bytes
        // go 02, 03, 02. The number must change after each exchange, or the card would take the
        // block for a repetition. The answer's own leading byte is removed.
        ChipRx rx = reader.transceive(cat({static_cast<uint8_t>(0x02 | block)}, inf));
        block ^= 1;
        EXPECT_FALSE(rx.timeout);
        EXPECT_EQ(rx.errors, 0);
        return rx.bytes.empty() ? Bytes{} : Bytes(rx.bytes.begin() + 1, rx.bytes.end());
    };
    ASSERT_EQ(send(cat({0x5A}, le24(0x42))), Bytes{0x00});
    const Bytes first = send({0xAA, 0x01});
    ASSERT_EQ(first.size(), 17u);
    const Bytes rnd_b =
        oracle_cbc(OracleKey::Aes, key, Bytes(16, 0), Bytes(first.begin() + 1, first.end()), false);
    const Bytes rnd_a = rnd(16, 10);
    // The token is the reader's random number followed by the card's, rotated left by one byte;
    // returning it enciphered proves knowledge of the key.
    const Bytes token = cat(rnd_a, cat(Bytes(rnd_b.begin() + 1, rnd_b.end()), {rnd_b[0]}));
    // CBC continues across the frames: the IV is the 16-byte cryptogram the card has just sent,
    // not zero.
    const Bytes enc =
        oracle_cbc(OracleKey::Aes, key, Bytes(first.end() - 16, first.end()), token, true);
    const Bytes last = send(cat({0xAF}, enc));
    ASSERT_EQ(last.size(), 17u);
    EXPECT_EQ(last[0], 0x00);
    // The AES session key takes the first four bytes of both random numbers, then the last four of
    // both, each time the reader's before the card's.
    Bytes session =
        cat(cat(Bytes(rnd_a.begin(), rnd_a.begin() + 4), Bytes(rnd_b.begin(), rnd_b.begin() + 4)),
            cat(Bytes(rnd_a.begin() + 12, rnd_a.end()), Bytes(rnd_b.begin() + 12, rnd_b.end())));
    const Bytes cmd = io(0xBD, 3, 0, 20);
    // The plain command still advances the session: its CMAC becomes the IV for deciphering the
    // answer. Leaving it out would garble the first block.
    Bytes iv = oracle_cmac_with_iv(OracleKey::Aes, session, Bytes(16, 0), cmd);
    const Bytes answer = send(cmd);
    // One status byte and 32 enciphered ones: 20 data bytes and 4 CRC bytes are padded to two AES
    // blocks.
    ASSERT_EQ(answer.size(), 33u);
    const Bytes plain =
        oracle_cbc(OracleKey::Aes, session, iv, Bytes(answer.begin() + 1, answer.end()), false);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 20), file.data);
    // The CRC covers the data and the status byte 0x00 behind it, although the status itself is
    // sent in clear in front.
    EXPECT_EQ(Bytes(plain.begin() + 20, plain.begin() + 24),
              le32(oracle_crc32_no_final_xor(cat(file.data, {0x00}))));
    EXPECT_GT(chip->now_us(), 0u);
}

} // namespace

namespace {

// A card whose GetVersion claims another UID: anticollision still answers its own.
TEST(DesfireEv1Model, VersionUidClaimChangesOnlyTheVersionAnswer) {
    Bench b;
    const Bytes claim = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    b.card.version_uid_claim = claim;
    const Answer version = b.reader.command({DESFIRE_CMD_GET_VERSION});
    ASSERT_EQ(version.data.size(), 28u);
    EXPECT_EQ(Bytes(version.data.begin() + 14, version.data.begin() + 21), claim);
    EXPECT_EQ(b.card.uid(), UID);
}

// ReplayAuthentication: the first authentication is the card's own and is recorded; the next
// ones get the recorded answers byte for byte, whatever the reader sends, so a reader with the
// right key and a new random number finds that the last answer does not prove the key. The
// recording outlives the field going off.
TEST(DesfireEv1Model, ReplayedAuthenticationRepeatsTheRecordedAnswers) {
    Bench b;
    // Fixes the card's random numbers, so the challenges compared below are the same in every run.
    b.card.seed_random(11);
    DesfireFault replay;
    replay.kind = DesfireFaultKind::ReplayAuthentication;
    replay.trigger = DesfireFaultTrigger::Code;
    replay.code = DESFIRE_CMD_AUTHENTICATE_LEGACY;
    replay.times = 0;
    b.card.desfire_faults.push_back(replay);
    // Takes just the first frame of an authentication and breaks it off. It serves as a sample to
    // compare with later and does not become the recording.
    const Bytes first = *b.reader.transceive({DESFIRE_CMD_AUTHENTICATE_LEGACY, 0});
    b.reader.field_off();
    ASSERT_TRUE(b.reader.activate());
    ASSERT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0x00)
        << "the card's own authentication, recorded";
    // Recording does not count as firing; the counter starts with the first replayed answer.
    EXPECT_EQ(b.card.desfire_faults[0].fired, 0u);
    EXPECT_EQ(b.card.authenticated_key(), std::optional<uint8_t>(0));
    // The recording now exists, so this is the first replayed start. Its challenge is the one from
    // the complete authentication above.
    const Bytes recorded_first = *b.reader.transceive({DESFIRE_CMD_AUTHENTICATE_LEGACY, 0});
    EXPECT_NE(recorded_first, first) << "the card's random number is new at every start";
    const std::optional<Bytes> garbage = b.reader.transceive(cat({0xAF}, Bytes(16, 0x5A)));
    ASSERT_TRUE(garbage.has_value());
    EXPECT_EQ((*garbage)[0], DESFIRE_STATUS_OK) << "a replay accepts any token";
    EXPECT_FALSE(b.card.authenticated_key().has_value()) << "and starts no session";
    b.reader.field_off();
    ASSERT_TRUE(b.reader.activate());
    EXPECT_EQ(*b.reader.transceive({DESFIRE_CMD_AUTHENTICATE_LEGACY, 0}), recorded_first);
    EXPECT_EQ(*b.reader.transceive(cat({0xAF}, Bytes(16, 0x00))), *garbage);
    b.reader.field_off();
    ASSERT_TRUE(b.reader.activate());
    // The replayed answer carries the status 0x00, so 0xFE comes from the reader, whose own check
    // of the card's proof fails.
    EXPECT_EQ(b.reader.authenticate(0x0A, 0, OracleKey::TwoKey3Des, ZERO16), 0xFE)
        << "the recorded last answer does not prove the key to a new random number";
    // Counts the three starts answered from the recording, not the second frames. With times at 0
    // the fault had not run out after any of them.
    EXPECT_EQ(b.card.desfire_faults[0].fired, 3u);
}

} // namespace
