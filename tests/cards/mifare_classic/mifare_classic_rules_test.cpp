// The system's access rule tables beside the card's own behaviour. For every access value of a
// data block and of a trailer, every operation and both keys, a fresh board with a MIFARE
// Classic 1K model: the card's answer (what the operation did on the card) must be the card's
// published behaviour, and the rule look-up must agree with the card except where the system's
// tables are known to differ:
//   - key B where the trailer lets key B read back (trailer values 000, 001, 010): the tables
//     allow it, the card refuses key B as a key there;
//   - reading the access bits under trailer value 111: the tables refuse it, the card allows it.
// Also the bit groups of the 4K card's 16-block sectors and a sector whose access bits are
// broken.
#include "cards/mifare_classic/mifare_classic_access.h"
#include "reader/pal/mifare.h"
#include "tests/reader/pal/classic_bench.h"

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

using namespace classic_test;

namespace {

const uint8_t KEY_A1[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const uint8_t KEY_A2[6] = {0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
const uint8_t KEY_B1[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const uint8_t KEY_B2[6] = {0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB};

// The card's published rights, by access value C1 C2 C3 (index = C1*4 + C2*2 + C3), one token
// per operation: A, B, AB or -.
std::string quietly(const std::function<void()> &fn);

const char *const CARD_DATA[8] = {
    "AB AB AB AB", // 000: read, write, increment, decrement/transfer/restore
    "AB - - AB",   // 001
    "AB - - -",    // 010
    "B B - -",     // 011
    "AB B - -",    // 100
    "B - - -",     // 101
    "AB B B AB",   // 110
    "- - - -",     // 111
};
const char *const CARD_TRAILER[8] = {
    "- A A - A A",  // 000: key A read, key A write, bits read, bits write, key B read, write
    "- A A A A A",  // 001
    "- - A - A -",  // 010
    "- B AB B - B", // 011
    "- B AB - - B", // 100
    "- - AB B - -", // 101
    "- - AB - - -", // 110
    "- - AB - - -", // 111
};

bool card_allows(const char *table_row, int column, bool key_b) {
    std::istringstream in(table_row);
    std::string token;
    for (int i = 0; i <= column; ++i)
        in >> token;
    return token.find(key_b ? 'B' : 'A') != std::string::npos;
}

bool key_b_reads_back(unsigned trailer_value) {
    return trailer_value <= 2;
}

bool rule_allows(int rule, bool key_b) {
    return rule == MFC_RULE_KEY_AB || (key_b && rule == MFC_RULE_KEY_B);
}

Block sector_trailer(const std::array<unsigned, 4> &values, const uint8_t *key_a,
                     const uint8_t *key_b, uint8_t general = 0x69) {
    const auto bits = access_bytes(values);
    Block t = trailer(key_a, bits[0], bits[1], bits[2], key_b);
    t[9] = general;
    return t;
}

std::string quietly(const std::function<void()> &fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

const char *const DATA_OPS[4] = {"read", "write", "increment", "decrement+transfer"};
const char *const TRAILER_OPS[6] = {"key A read",        "key A write", "access bits read",
                                    "access bits write", "key B read",  "key B write"};

int data_rule(const Block &t, int op) {
    int rule = 0;
    (void)quietly([&] { rule = check_block_access(4, op, t.data()); });
    return rule;
}

int trailer_rule(const Block &t, int op) {
    int rule = 0;
    (void)quietly([&] { rule = check_block3_access(7, op, t.data()); });
    return rule;
}

// What the card did: true when the operation on block 4 (a value block of value 10) took
// effect.
bool run_data_op(ClassicBench &bench, int op) {
    switch (op) {
    case MFC_OP_READ: {
        Block out{};
        return mfc_card_read_block(bench.mf(), 4, CARD_MFC_1K, out.data()) == 0 &&
               out == bench.classic->block(4);
    }
    case MFC_OP_WRITE: {
        const Block data = mfc_value_block(77, 4);
        return mfc_card_write_block(bench.mf(), 4, CARD_MFC_1K, data.data()) == 0 &&
               bench.classic->block(4) == data;
    }
    case MFC_OP_INCREMENT: {
        // The card takes or refuses an increment at its first step; its silence after the
        // operand is its acceptance.
        const uint32_t operand = 5;
        return phpalMifare_Increment(bench.mf(), 4, &operand) == 0;
    }
    default: {
        const uint32_t operand = 3;
        return phpalMifare_Decrement(bench.mf(), 4, &operand) == 0 &&
               phpalMifare_Transfer(bench.mf(), 4) == 0 &&
               bench.classic->block(4) == mfc_value_block(7, 4);
    }
    }
}

// What the card did with trailer operation `op` on block 7 holding `t`: whether the part was
// read back as stored, or changed as written.
bool run_trailer_op(ClassicBench &bench, const Block &t, unsigned trailer_value, int op) {
    Block out{};
    switch (op) {
    case MFC_OP_READ_KEY_A:
        return mfc_card_read_block(bench.mf(), 7, CARD_MFC_1K, out.data()) == 0 &&
               std::memcmp(out.data(), KEY_A1, 6) == 0;
    case MFC_OP_READ_ACCESS:
        return mfc_card_read_block(bench.mf(), 7, CARD_MFC_1K, out.data()) == 0 &&
               std::memcmp(out.data() + 6, t.data() + 6, 4) == 0;
    case MFC_OP_READ_KEY_B:
        return mfc_card_read_block(bench.mf(), 7, CARD_MFC_1K, out.data()) == 0 &&
               std::memcmp(out.data() + 10, KEY_B1, 6) == 0;
    case MFC_OP_WRITE_KEY_A: {
        Block w = t;
        std::memcpy(w.data(), KEY_A2, 6);
        (void)mfc_card_write_block(bench.mf(), 7, CARD_MFC_1K, w.data());
        const Block now = bench.classic->block(7);
        return std::memcmp(now.data(), KEY_A2, 6) == 0;
    }
    case MFC_OP_WRITE_ACCESS: {
        const Block w = sector_trailer({4, 0, 0, trailer_value}, KEY_A1, KEY_B1, 0x42);
        (void)mfc_card_write_block(bench.mf(), 7, CARD_MFC_1K, w.data());
        const Block now = bench.classic->block(7);
        return std::memcmp(now.data() + 6, w.data() + 6, 4) == 0;
    }
    default: {
        Block w = t;
        std::memcpy(w.data() + 10, KEY_B2, 6);
        (void)mfc_card_write_block(bench.mf(), 7, CARD_MFC_1K, w.data());
        const Block now = bench.classic->block(7);
        return std::memcmp(now.data() + 10, KEY_B2, 6) == 0;
    }
    }
}

TEST(AccessRules, DataBlocksTablesBesideTheCard) {
    int disagreements = 0;
    for (unsigned trailer_value : {3u, 0u}) {
        for (unsigned value = 0; value < 8; ++value) {
            for (int op = MFC_OP_READ; op <= MFC_OP_DECREMENT; ++op) {
                for (bool key_b : {false, true}) {
                    std::ostringstream name;
                    name << "trailer " << trailer_value << ", block value " << value << ", "
                         << DATA_OPS[op - 1] << ", key " << (key_b ? 'B' : 'A');
                    SCOPED_TRACE(name.str());
                    ClassicBench bench;
                    ASSERT_EQ(bench.kind_code, CARD_MFC_1K);
                    const Block t = sector_trailer({value, 0, 0, trailer_value}, KEY_A1, KEY_B1);
                    bench.classic->set_block(7, t);
                    bench.classic->set_block(4, mfc_value_block(10, 4));

                    const int rule = data_rule(t, op);
                    const bool system = rule_allows(rule, key_b);

                    bool card = false;
                    (void)quietly([&] {
                        const int auth = mfc_auth_block(bench.mf(), 4, CARD_MFC_1K,
                                                        key_b ? MFC_KEY_SELECT_B : MFC_KEY_SELECT_A,
                                                        key_b ? KEY_B1 : KEY_A1, bench.auth_uid());
                        if (auth != 0)
                            return; // the card refused the key
                        card = run_data_op(bench, op);
                    });

                    const bool published = card_allows(CARD_DATA[value], op - 1, key_b) &&
                                           !(key_b && key_b_reads_back(trailer_value));
                    EXPECT_EQ(card, published);
                    const bool known = key_b && key_b_reads_back(trailer_value) && system;
                    EXPECT_EQ(system != card, known) << "system " << system << ", card " << card;
                    disagreements += system != card;
                }
            }
        }
    }
    // Key B under trailer 000: every operation the tables give to key B.
    EXPECT_GT(disagreements, 0);
}

TEST(AccessRules, TrailersTablesBesideTheCard) {
    for (unsigned value = 0; value < 8; ++value) {
        for (int op = MFC_OP_READ_KEY_A; op <= MFC_OP_WRITE_KEY_B; ++op) {
            for (bool key_b : {false, true}) {
                std::ostringstream name;
                name << "trailer value " << value << ", " << TRAILER_OPS[op] << ", key "
                     << (key_b ? 'B' : 'A');
                SCOPED_TRACE(name.str());
                ClassicBench bench;
                ASSERT_EQ(bench.kind_code, CARD_MFC_1K);
                const Block t = sector_trailer({0, 0, 0, value}, KEY_A1, KEY_B1);
                bench.classic->set_block(7, t);

                const bool system = rule_allows(trailer_rule(t, op), key_b);
                bool card = false;
                (void)quietly([&] {
                    const int auth = mfc_auth_block(bench.mf(), 7, CARD_MFC_1K,
                                                    key_b ? MFC_KEY_SELECT_B : MFC_KEY_SELECT_A,
                                                    key_b ? KEY_B1 : KEY_A1, bench.auth_uid());
                    if (auth == 0)
                        card = run_trailer_op(bench, t, value, op);
                });

                const bool published = card_allows(CARD_TRAILER[value], op, key_b) &&
                                       !(key_b && key_b_reads_back(value));
                EXPECT_EQ(card, published);
                const bool known = (key_b && key_b_reads_back(value) && system) ||
                                   (value == 7 && op == MFC_OP_READ_ACCESS);
                EXPECT_EQ(system != card, known) << "system " << system << ", card " << card;
            }
        }
    }
}

// A 4K card's sectors 32-39 have 16 blocks: blocks 0-4, 5-9 and 10-14 of the sector follow
// the access bits of groups 0, 1 and 2.
TEST(AccessRules, BigSectorsOfA4kCardShareBitGroups) {
    struct Row {
        uint8_t block;
        bool readable;
    } rows[] = {{128, true}, {132, true}, {133, false}, {137, false}, {138, true}, {142, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE("block " + std::to_string(row.block));
        ClassicBench bench("classic-4k");
        ASSERT_EQ(bench.kind_code, CARD_MFC_4K);
        bench.classic->set_block(143, sector_trailer({0, 7, 0, 3}, KEY_FF, KEY_B1));
        bench.classic->set_block(row.block, block_of({0x11, row.block}));
        Block out{};
        int rc = 0;
        (void)quietly([&] {
            ASSERT_EQ(mfc_auth_block(bench.mf(), row.block, CARD_MFC_4K, MFC_KEY_SELECT_A, KEY_FF,
                                     bench.auth_uid()),
                      0);
            rc = mfc_card_read_block(bench.mf(), row.block, CARD_MFC_4K, out.data());
        });
        EXPECT_EQ(rc == 0, row.readable);
        if (row.readable) {
            EXPECT_EQ(out, block_of({0x11, row.block}));
        }
    }
}

// Access bits whose inverted copies do not match block the sector: the card authenticates but
// refuses every memory command.
TEST(AccessRules, BrokenAccessBitsBlockTheSector) {
    struct Row {
        const char *what;
        uint8_t block;
    } rows[] = {{"data block", 4}, {"trailer", 7}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ClassicBench bench;
        bench.classic->set_block(7, trailer(KEY_FF, 0xFF, 0x07, 0x81, KEY_B1));
        ASSERT_EQ(bench.auth(row.block, 0x0A), 0);
        Block out{};
        EXPECT_EQ(phpalMifare_Read(bench.mf(), row.block, out.data()), COMP_MIFARE | ERR_MF_NAK4);
    }
}

} // namespace
