// Trailer decoding and the rule look-ups, then the block operations on a card model: the kinds
// and block numbers refused before anything is sent, a trailer that would lock its sector, a
// trailer written with the factory access bytes and read back, the masked log line and the
// transport-key dump of the first two sectors.
#include "cards/mifare_classic/mifare_classic_access.h"
#include "platform/platform.h"
#include "tests/reader/pal/classic_bench.h"

#include <functional>
#include <string>

using namespace classic_test;

namespace {

// The twelve key bytes all differ, so a swapped key, a shifted copy or a key byte in a log can be
// recognised.
const uint8_t KEY_A1[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const uint8_t KEY_B1[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

// Flushing first keeps text that is still buffered from earlier steps out of the capture. The
// function's result is not passed on, so callers store it through a lambda that captures by
// reference.
std::string captured(const std::function<void()> &fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each value joins one bit from C1, C2 and C3 as a three-bit number, C1 highest. For 78 77 88 the
// nibbles are C1=7, C2=8 and C3=8: blocks 0 to 2 have only C1 set, giving 4, and the trailer has
// C2 and C3, giving 3. The broken row ends in 81, so C2 is 1 there while its inverted copy in FF
// says 0.
TEST(TrailerDecode, AccessBytesGiveOneValuePerBlock) {
    struct Row {
        const char *what;
        uint8_t b6, b7, b8;
        int result;
        std::array<uint8_t, 4> storage;
        const char *line;
    } rows[] = {
        {"transport", 0xFF, 0x07, 0x80, 0, {0, 0, 0, 1}, "c1:0 ,c2:0 c3:8 c1s:0 c2s:0 c3s:8"},
        {"key B writes", 0x78, 0x77, 0x88, 0, {4, 4, 4, 3}, "control info success"},
        {"trailer 011", 0x7F, 0x07, 0x88, 0, {0, 0, 0, 3}, "storageCtrol[3]:3"},
        {"value blocks", 0x08, 0x77, 0x8F, 0, {6, 6, 6, 3}, "storageCtrol[0]:6"},
        {"broken copy", 0xFF, 0x07, 0x81, -1, {9, 9, 9, 9}, "control info error"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Block t = trailer(KEY_A1, row.b6, row.b7, row.b8, KEY_B1);
        uint8_t key_a[6] = {}, key_b[6] = {};
        // The 9s are outside the range of a three-bit value. They must survive the broken row,
        // which shows that a failed decode leaves the output array alone, while both keys are
        // still expected to be copied out.
        std::array<uint8_t, 4> storage = {9, 9, 9, 9};
        int rc = 0;
        const std::string log = captured(
            [&] { rc = get_control_info_in_block3(t.data(), key_a, key_b, storage.data()); });
        EXPECT_EQ(rc, row.result);
        EXPECT_EQ(storage, row.storage);
        EXPECT_EQ(Bytes(key_a, key_a + 6), Bytes(KEY_A1, KEY_A1 + 6));
        EXPECT_EQ(Bytes(key_b, key_b + 6), Bytes(KEY_B1, KEY_B1 + 6));
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }
    uint8_t k[6], s[4];
    EXPECT_EQ(get_control_info_in_block3(nullptr, k, k, s), -1);
}

TEST(RuleLookUp, EdgesOfTheTables) {
    // Indexed by block offset: offset 0 has value 6, offset 1 has 0 and offset 2 has 3. The last
    // entry belongs to the trailer, which this look-up refuses with -1.
    const uint8_t values[4] = {6, 0, 3, 3};
    const uint8_t bad[4] = {8, 8, 8, 8};
    struct Row {
        const char *what;
        std::function<int()> call;
        int result;
        // Results carry different meanings: -1 is a bad offset, while 0 is returned both for an
        // operation without a rule and for a value above 7. An unknown operation is not uniformly
        // refused: value 0 answers 3 and trailer value 7 answers 4. Mind the argument order too,
        // since get_block3_opt_mode takes the operation first and the value second.
        const char *line;
    } rows[] = {
        {"offset 3", [&] { return get_block_opt_mode(3, 1, values); }, -1, "block num error "},
        {"negative offset", [&] { return get_block_opt_mode(-1, 1, values); }, -1,
         "block num error "},
        {"value 6 write", [&] { return get_block_opt_mode(0, 2, values); }, 2, "RDkeyAB_WIkeyB "},
        {"value 0 unknown op", [&] { return get_block_opt_mode(1, 9, values); }, 3, "ALL_keyAB "},
        {"value 3 op 0", [&] { return get_block_opt_mode(2, 0, values); }, 0, "RWkeyB_IDn "},
        {"value above 7", [&] { return get_block_opt_mode(0, 1, bad); }, 0,
         "get_block_opt_mode error "},
        {"trailer value above 7", [] { return get_block3_opt_mode(2, 8); }, 0,
         "get_block3_opt_mode error "},
        {"trailer value 7 unknown op", [] { return get_block3_opt_mode(6, 7); }, 4, "KaScKbRWn "},
        {"trailer value 4 unknown op", [] { return get_block3_opt_mode(6, 4); }, 0,
         "KaKbWKeyB_ScRKeyAB_KaKbRScWn "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // No row expects 99, so a call that failed to store its result could not pass by accident.
        int rc = 99;
        const std::string log = captured([&] { rc = row.call(); });
        EXPECT_EQ(rc, row.result);
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }
}

TEST(RuleLookUp, BlockChecksTakeFourBlockSectors) {
    // Blocks 4 to 6 take the data values of this trailer and block 7 the trailer value. Block 5 is
    // offset 1 with value 4, and writing there gives rule 2.
    const Block t = trailer(KEY_A1, 0x78, 0x77, 0x88, KEY_B1); // 4, 4, 4, 3
    const Block broken = trailer(KEY_A1, 0xFF, 0x07, 0x81, KEY_B1);
    struct Row {
        const char *what;
        std::function<int()> call;
        int result;
        // The checks turn the look-ups' 0 into -1, so "no rule" and "trailer unknown op" are
        // errors here. The log line is compared as well because several different causes share
        // that same -1.
        const char *line;
    } rows[] = {
        {"data block 5 write", [&] { return check_block_access(5, 2, t.data()); }, 2, "RkeyAB_"},
        {"trailer as data", [&] { return check_block_access(7, 1, t.data()); }, -1,
         "*****error is block3 addr**********"},
        {"negative block", [&] { return check_block_access(-1, 1, t.data()); }, -1,
         "block num error "},
        {"no rule", [&] { return check_block_access(4, 0, t.data()); }, -1,
         "*****get_block_opt_mode error**********"},
        {"broken trailer", [&] { return check_block_access(4, 1, broken.data()); }, -1,
         "*****get_control_info_in_block3 error**********"},
        {"data as trailer", [&] { return check_block3_access(6, 1, t.data()); }, -1,
         "*****error is not block3 addr**********"},
        {"trailer key B write", [&] { return check_block3_access(7, 5, t.data()); }, 2,
         "KaSckbWKeyB_"},
        {"trailer unknown op", [&] { return check_block3_access(7, 6, t.data()); }, -1,
         "*****get_block3_opt_mode error**********"},
        // In a 16-block sector of a 4K card block 131 is data; the look-ups count it as block 3.
        {"4K block 131", [&] { return check_block3_access(131, 5, t.data()); }, 2, "KaSckbWKeyB_"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int rc = 99;
        const std::string log = captured([&] { rc = row.call(); });
        EXPECT_EQ(rc, row.result);
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }
}

TEST(BlockAccess, RefusedBeforeAnythingIsSent) {
    struct Row {
        const char *what;
        const char *kind;
        // Takes the card handle and the UID used for authentication; rows that only read or write
        // ignore the UID.
        std::function<int(phpalMifare_Context *mf, const uint8_t *uid)> call;
    } rows[] = {
        {"DESFire kind", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             uint8_t out[16];
             return mfc_card_read_block(mf, 4, CARD_DESFIRE, out);
         }},
        {"NUID kind", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             uint8_t out[16];
             return mfc_card_read_block(mf, 4, CARD_MFC_1K_NUID, out);
         }},
        {"1K block 64", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             uint8_t out[16];
             // A 1K card has blocks 0 to 63, so 64 is the first one past the end. The Mini row
             // with 20 and the 4K row with 256 test the same edge of their kinds.
             return mfc_card_read_block(mf, 64, CARD_MFC_1K, out);
         }},
        {"Mini block 20", "classic-mini",
         [](phpalMifare_Context *mf, const uint8_t *) {
             const uint8_t data[16] = {};
             return mfc_card_write_block(mf, 20, CARD_MFC_MINI, data);
         }},
        {"4K block 256", "classic-4k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             const uint8_t data[16] = {};
             return mfc_card_write_block(mf, 256, CARD_MFC_4K, data);
         }},
        {"block 260 would wrap to 4", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             const uint8_t data[16] = {};
             // This call is given no card kind, so the size of the card cannot be the reason to
             // refuse. Cut to one byte, 260 becomes 4, and the zeros would land in a real data
             // block.
             return mfc_write_block(mf, 260, data);
         }},
        {"negative block", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             uint8_t out[16];
             return mfc_read_block(mf, -1, out);
         }},
        {"key selector 3", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *uid) {
             return mfc_auth_block(mf, 7, CARD_MFC_1K, 3, KEY_FF, uid);
         }},
        {"auth beyond the Mini", "classic-mini",
         [](phpalMifare_Context *mf, const uint8_t *uid) {
             return mfc_auth_block(mf, 23, CARD_MFC_MINI, 1, KEY_FF, uid);
         }},
        {"key B for a refused kind", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *uid) {
             return mfc_auth_keyb(mf, 7, CARD_MFUL, KEY_FF, uid);
         }},
        {"trailer that would lock its sector", "classic-1k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             // The low nibble of 81 is 1, but its inverted copy, the high nibble of FF, stands for
             // 0. A card that finds such a mismatch in a stored trailer blocks the sector for
             // good, so the write has to be stopped before it is sent.
             const Block t = trailer(KEY_A1, 0xFF, 0x07, 0x81, KEY_B1);
             return mfc_write_block(mf, 7, t.data());
         }},
        {"4K 16-block sector trailer that would lock it", "classic-4k",
         [](phpalMifare_Context *mf, const uint8_t *) {
             // With all three bytes zero, each nibble equals its copy instead of being its
             // complement. Block 143 is the sixteenth and last block of the sector starting at
             // 128, so it is a true trailer.
             const Block t = trailer(KEY_A1, 0x00, 0x00, 0x00, KEY_B1);
             return mfc_card_write_block(mf, 143, CARD_MFC_4K, t.data());
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ClassicBench bench(row.kind);
        // Authenticated, so that anything sent would reach a card ready for it.
        ASSERT_EQ(bench.auth(row.kind == std::string("classic-4k") ? 143 : 7, 0x0A), 0);
        // Counted after the authentication, whose own frames must not be mistaken for traffic from
        // the call under test.
        const size_t sent = bench.frames();
        std::vector<Block> before;
        for (unsigned b = 0; b < bench.classic->block_count(); ++b)
            before.push_back(bench.classic->block(b));
        // Starts at the success value, so the -1 below has to come from the call.
        int rc = 0;
        (void)captured([&] { rc = row.call(bench.mf(), bench.auth_uid()); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(bench.frames(), sent);
        // Comparing the entire card, not just the addressed block, also catches a write that went
        // to a wrong or wrapped address.
        for (unsigned b = 0; b < bench.classic->block_count(); ++b)
            EXPECT_EQ(bench.classic->block(b), before[b]) << "block " << b;
    }
}

TEST(BlockAccess, DataBlockOfA4kBigSectorIsNoTrailer) {
    // Sectors from block 128 on have 16 blocks, so 128 to 142 hold data and only 143 is the
    // trailer. Counting in fours would take 131 for a trailer, since 131 % 4 is 3, and would
    // refuse this write.
    ClassicBench bench("classic-4k");
    ASSERT_EQ(bench.kind_code, CARD_MFC_4K);
    ASSERT_EQ(
        mfc_auth_block(bench.mf(), 131, CARD_MFC_4K, MFC_KEY_SELECT_A, KEY_FF, bench.auth_uid()),
        0);
    // Bytes 6-8 here would fail a trailer's check; block 131 holds data.
    const Block data = block_of({1, 2, 3, 4, 5, 6, 0xFF, 0x07, 0x81, 9, 10, 11, 12, 13, 14, 15});
    // Neither 0 nor -1, so a lambda that did not run is distinct from both outcomes.
    int rc = -2;
    (void)captured([&] { rc = mfc_card_write_block(bench.mf(), 131, CARD_MFC_4K, data.data()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bench.classic->block(131), data);
}

TEST(BlockAccess, TrailerWithFactoryAccessBytesWrittenAndReadBack) {
    ClassicBench bench;
    ASSERT_EQ(
        mfc_auth_block(bench.mf(), 7, CARD_MFC_1K, MFC_KEY_SELECT_A, KEY_FF, bench.auth_uid()), 0);
    const Block t = trailer(KEY_A1, 0xFF, 0x07, 0x80, KEY_B1);
    std::string log =
        captured([&] { EXPECT_EQ(mfc_card_write_block(bench.mf(), 7, CARD_MFC_1K, t.data()), 0); });
    EXPECT_EQ(bench.classic->block(7), t);
    // The log shows the access bytes and the general byte, never a key byte.
    EXPECT_NE(
        log.find("**phpalMifare_Write value:**:**:**:**:**:**:ff:7:80:69:**:**:**:**:**:****\n"),
        std::string::npos)
        << log;
    // The first and last byte pairs of each key are searched in the log's own notation, so
    // unmasking either end of a key is noticed.
    for (const char *key_text : {"a0:a1", "a4:a5", "b0:b1", "b4:b5"})
        EXPECT_EQ(log.find(key_text), std::string::npos) << log;

    Block out{};
    (void)captured(
        [&] { EXPECT_EQ(mfc_card_read_block(bench.mf(), 7, CARD_MFC_1K, out.data()), 0); });
    // Key A reads as zeros; under FF 07 80 key B reads back.
    EXPECT_EQ(out, trailer(Bytes(6, 0).data(), 0xFF, 0x07, 0x80, KEY_B1));
    // The new key A opens the sector, the old one no longer does.
    (void)captured([&] {
        // The card model now holds KEY_A1 in this trailer, so the old key must be rejected. This
        // comes last because a failed authentication ends the session the read above relies on.
        EXPECT_NE(
            mfc_auth_block(bench.mf(), 7, CARD_MFC_1K, MFC_KEY_SELECT_A, KEY_FF, bench.auth_uid()),
            0);
    });
}

TEST(BlockAccess, DataBlockWriteLogsItsBytes) {
    ClassicBench bench;
    ASSERT_EQ(
        mfc_auth_block(bench.mf(), 4, CARD_MFC_1K, MFC_KEY_SELECT_A, KEY_FF, bench.auth_uid()), 0);
    // The first three bytes equal the start of KEY_A1 and still have to appear in the log: masking
    // depends on the block being a trailer, not on the content. Bytes print without a leading
    // zero, so 3 shows as "3" and 10 as "a". Authenticating block 4 also covers block 5, which
    // lies in the same sector.
    const Block data = block_of({0xA0, 0xA1, 0xA2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    int rc = -2;
    const std::string log =
        captured([&] { rc = mfc_card_write_block(bench.mf(), 5, CARD_MFC_1K, data.data()); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("**phpalMifare_Write value:a0:a1:a2:3:4:5:6:7:8:9:a:b:c:d:e:f**\n"),
              std::string::npos)
        << log;
}

TEST(ReadData, DumpsTheFirstTwoSectorsWithTheTransportKey) {
    ClassicBench bench;
    // Gives block 5 recognisable content, so its dump line proves that data was read from the
    // card; the expected "55:66:0:" shows zeros after the two given bytes.
    bench.classic->set_block(5, block_of({0x55, 0x66}));
    int rc = -2;
    const std::string log =
        captured([&] { rc = read_data(bench.mf(), CARD_MFC_1K, bench.auth_uid()); });
    EXPECT_EQ(rc, 0);
    size_t at = 0;
    // The list is in dump order: each sector's trailer comes first, then its data blocks. `at`
    // carries the last match forward, so a line printed too early is not found. In the first line
    // key A reads as zeros, while key B reads back as ff bytes.
    for (const char *line :
         {"*read_data3:0:0:0:0:0:0:ff:7:80:69:ff:ff:ff:ff:ff:ff**", "*read_data0:", "*read_data1:",
          "*read_data2:", "*read_data7:", "*read_data4:", "*read_data5:55:66:0:", "*read_data6:"}) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        if (at == std::string::npos)
            break;
    }
}

TEST(ReadData, StopsAtTheSectorTheTransportKeyDoesNotOpen) {
    ClassicBench bench;
    // Only the second sector gets other keys. The first still opens with the transport key, so the
    // dump has to get through blocks 3, 0, 1 and 2 before it fails.
    bench.classic->set_block(7, trailer(KEY_A1, 0xFF, 0x07, 0x80, KEY_B1));
    const time_t before = plat_time(nullptr);
    int rc = 0;
    const std::string log =
        captured([&] { rc = read_data(bench.mf(), CARD_MFC_1K, bench.auth_uid()); });
    EXPECT_EQ(rc, -1);
    const size_t last = log.find("*read_data2:");
    const size_t fail = log.find("********read_data ret:");
    EXPECT_NE(last, std::string::npos) << log;
    EXPECT_NE(fail, std::string::npos) << log;
    // Block 2 is the last line of the first sector, so this order shows that the sector was dumped
    // in full before the error was logged.
    EXPECT_LT(last, fail);
    EXPECT_EQ(log.find("*read_data7:"), std::string::npos) << log;
    EXPECT_GE(plat_time(nullptr) - before, 1); // the pause after a failure, in virtual time
}

} // namespace
