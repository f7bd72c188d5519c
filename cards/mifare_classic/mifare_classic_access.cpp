// MIFARE Classic access conditions and block access. See mifare_classic_access.h.
#include "cards/mifare_classic/mifare_classic_access.h"

#include "platform/platform.h"
#include "reader/pal/mifare.h"
#include "reader/reader.h" // card kind codes

#include <cstdio>
#include <cstring>

namespace {
constexpr unsigned BLOCK_BYTES = 16;
constexpr unsigned KEY_BYTES = 6;
constexpr uint8_t KEY_TYPE_A = 0x0A;
constexpr uint8_t KEY_TYPE_B = 0x0B;
constexpr unsigned MAX_BLOCKS = 256; // block numbers travel in 8 bits

// Data-block rules by access value: text, then read, write, increment, decrement (transfer,
// restore), any other operation.
struct DataRule {
    const char *text;
    int by_op[5];
};
constexpr DataRule DATA_RULES[8] = {
    {"ALL_keyAB ", {3, 3, 3, 3, 3}},        {"RDkeyAB_WIn ", {3, 4, 4, 3, 0}},
    {"RkeyAB_WIDn ", {3, 4, 4, 4, 0}},      {"RWkeyB_IDn ", {2, 2, 4, 4, 0}},
    {"RkeyAB_WkeyB_IDn ", {3, 2, 4, 4, 0}}, {"RkeyB_WIDn ", {2, 4, 4, 4, 0}},
    {"RDkeyAB_WIkeyB ", {3, 2, 2, 3, 0}},   {"RWIDn ", {4, 4, 4, 4, 4}},
};

// Trailer rules by the trailer's access value: text, then read key A, write key A, read and
// write the access bits, read and write key B, any other operation.
struct TrailerRule {
    const char *text;
    int by_op[7];
};
constexpr TrailerRule TRAILER_RULES[8] = {
    {"KaWScRKbRWKeyAB_KaRScWn ", {4, 3, 3, 4, 3, 3, 0}},
    {"KaWScKbRWKeyAB_KaRn ", {4, 3, 3, 3, 3, 3, 0}},
    {"ScKbRKeyAB_KaRWScKbWn ", {4, 4, 3, 4, 3, 4, 0}},
    {"KaSckbWKeyB_ScRKeyAB_KaKbRn ", {4, 2, 3, 2, 4, 2, 0}},
    {"KaKbWKeyB_ScRKeyAB_KaKbRScWn ", {4, 2, 3, 4, 4, 2, 0}},
    {"ScRKeyAB_ScWKeyB_KaKbRWn ", {4, 4, 3, 2, 4, 4, 0}},
    {"ScRKeyAB_KaKbRWScWn ", {4, 4, 3, 4, 4, 4, 0}},
    {"KaScKbRWn ", {4, 4, 4, 4, 4, 4, 4}},
};

// The published factory-default (transport) key A.
constexpr uint8_t TRANSPORT_KEY[KEY_BYTES] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Clears key material in a way the compiler may not drop as a dead store.
void wipe(void *p, size_t len_bytes) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < len_bytes; ++i)
        v[i] = 0;
}

// Blocks of a card kind's memory; 0 for a kind the block operations refuse.
unsigned kind_blocks(uint32_t card_kind) {
    switch (card_kind) {
    case CARD_MFC_MINI:
        return 20;
    case CARD_MFC_1K:
        return 64;
    case 'i': // accepted, never detected: no geometry of its own beyond the 8-bit block number
    case CARD_MFC_4K:
        return MAX_BLOCKS;
    default:
        return 0;
    }
}

bool kind_accepted(uint32_t card_kind) {
    return kind_blocks(card_kind) != 0;
}

// The sector trailer by the card's real geometry: the last block of a 4-block sector below
// block 128, the last of a 16-block sector from 128 on.
bool is_sector_trailer(unsigned block) {
    return block < 128 ? block % 4 == 3 : (block - 128) % 16 == 15;
}

// Whether each of C1, C2, C3 matches its inverted copy.
bool access_bytes_consistent(const uint8_t *trailer) {
    const unsigned c1 = (~trailer[6]) & 0x0Fu, c2 = ((~trailer[6]) >> 4) & 0x0Fu;
    const unsigned c3 = (~trailer[7]) & 0x0Fu;
    return c1 == (trailer[7] >> 4) && c2 == (trailer[8] & 0x0Fu) && c3 == (trailer[8] >> 4);
}

void print_block_line(const char *label, const uint8_t *b) {
    std::printf("%s%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x**\n", label, b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The write line of a trailer: the access bytes and the general byte, each key byte as "**".
void print_trailer_write_line(const uint8_t *b) {
    std::printf("**phpalMifare_Write value:**:**:**:**:**:**:%x:%x:%x:%x:**:**:**:**:**:****\n",
                b[6], b[7], b[8], b[9]);
}

// Decodes into private copies; the key copies are wiped before the caller sees the result.
int decode_trailer(const uint8_t *trailer, uint8_t *storage) {
    uint8_t key_a[KEY_BYTES], key_b[KEY_BYTES];
    const int rc = get_control_info_in_block3(trailer, key_a, key_b, storage);
    wipe(key_a, sizeof key_a);
    wipe(key_b, sizeof key_b);
    return rc;
}
} // namespace

int get_control_info_in_block3(const uint8_t *trailer, uint8_t *key_a, uint8_t *key_b,
                               uint8_t *storageCtrol) {
    if (!trailer || !key_a || !key_b || !storageCtrol) {
        std::puts("***********param is NULL***************");
        return -1;
    }
    std::memcpy(key_a, trailer, KEY_BYTES);
    std::memcpy(key_b, trailer + 10, KEY_BYTES);
    std::printf("***********controlBit:%x:%x:%x:%x***************\n", trailer[6], trailer[7],
                trailer[8], trailer[9]);
    const unsigned c1 = (~trailer[6]) & 0x0Fu, c2 = ((~trailer[6]) >> 4) & 0x0Fu;
    const unsigned c3 = (~trailer[7]) & 0x0Fu;
    const unsigned c1s = trailer[7] >> 4, c2s = trailer[8] & 0x0Fu, c3s = trailer[8] >> 4;
    std::printf("***********c1:%x ,c2:%x c3:%x c1s:%x c2s:%x c3s:%x***************\n", c1, c2, c3,
                c1s, c2s, c3s);
    if (c1 != c1s || c2 != c2s || c3 != c3s) {
        std::puts("***********control info error***************");
        return -1;
    }
    std::puts("***********control info success***************");
    for (unsigned i = 0; i < 4; ++i) {
        storageCtrol[i] =
            static_cast<uint8_t>(((c1 >> i) & 1u) * 4 + ((c2 >> i) & 1u) * 2 + ((c3 >> i) & 1u));
        std::printf("***********storageCtrol[%x]:%x***************\n", i, storageCtrol[i]);
    }
    return 0;
}

int get_block_opt_mode(int offset, int operation, const uint8_t *storageCtrol) {
    if (static_cast<unsigned>(offset) > 2) {
        std::printf("block num error ");
        return MFC_RULE_BAD_OFFSET;
    }
    const uint8_t value = storageCtrol[offset];
    if (value > 7) {
        std::printf("get_block_opt_mode error ");
        return MFC_RULE_NONE;
    }
    const DataRule &rule = DATA_RULES[value];
    std::puts(rule.text);
    const int column =
        (operation >= MFC_OP_READ && operation <= MFC_OP_DECREMENT) ? operation - 1 : 4;
    return rule.by_op[column];
}

int get_block3_opt_mode(int operation, uint8_t value) {
    if (value > 7) {
        std::printf("get_block3_opt_mode error ");
        return MFC_RULE_NONE;
    }
    const TrailerRule &rule = TRAILER_RULES[value];
    std::puts(rule.text);
    const int column =
        (operation >= MFC_OP_READ_KEY_A && operation <= MFC_OP_WRITE_KEY_B) ? operation : 6;
    return rule.by_op[column];
}

int check_block_access(int block, int operation, const uint8_t *trailer) {
    const int offset = block % 4; // keeps the sign: -1 stays -1
    uint8_t storage[4] = {};
    if (decode_trailer(trailer, storage) != 0) {
        std::puts("*****get_control_info_in_block3 error**********");
        return -1;
    }
    if (offset == 3) {
        std::puts("*****error is block3 addr**********");
        return -1;
    }
    const int rule = get_block_opt_mode(offset, operation, storage);
    if (rule != MFC_RULE_NONE)
        return rule;
    std::puts("*****get_block_opt_mode error**********");
    return -1;
}

int check_block3_access(int block, int operation, const uint8_t *trailer) {
    const int offset = block % 4;
    uint8_t storage[4] = {};
    if (decode_trailer(trailer, storage) != 0) {
        std::puts("*****get_control_info_in_block3 error**********");
        return -1;
    }
    if (offset != 3) {
        std::puts("*****error is not block3 addr**********");
        return -1;
    }
    const int rule = get_block3_opt_mode(operation, storage[3]);
    if (rule != MFC_RULE_NONE)
        return rule;
    std::puts("*****get_block3_opt_mode error**********");
    return -1;
}

int mfc_auth_block(phpalMifare_Context *ctx, int block, uint32_t card_kind, int key_selector,
                   const uint8_t *key, const uint8_t *uid) {
    if (!kind_accepted(card_kind) ||
        (key_selector != MFC_KEY_SELECT_A && key_selector != MFC_KEY_SELECT_B))
        return -1;
    if (block < 0 || static_cast<unsigned>(block) >= kind_blocks(card_kind))
        return -1;
    const uint8_t key_type = key_selector == MFC_KEY_SELECT_A ? KEY_TYPE_A : KEY_TYPE_B;
    return phpalMifare_MfcAuthenticate(ctx, static_cast<uint8_t>(block), key_type, key, uid);
}

int mfc_auth_keyb(phpalMifare_Context *ctx, int block, uint32_t card_kind, const uint8_t *key,
                  const uint8_t *uid) {
    return mfc_auth_block(ctx, block, card_kind, MFC_KEY_SELECT_B, key, uid);
}

int mfc_read_block(phpalMifare_Context *ctx, int block, uint8_t *out) {
    if (block < 0 || static_cast<unsigned>(block) >= MAX_BLOCKS)
        return -1;
    uint8_t buf[BLOCK_BYTES] = {};
    const ReaderStatus st = phpalMifare_Read(ctx, static_cast<uint8_t>(block), buf);
    print_block_line("**phpalMifare_Read value:", buf);
    if (st != 0) {
        std::puts("*****phpalMifare_Read error**********");
        return -1;
    }
    std::memcpy(out, buf, BLOCK_BYTES);
    return 0;
}

int mfc_write_block(phpalMifare_Context *ctx, int block, const uint8_t *data) {
    if (block < 0 || static_cast<unsigned>(block) >= MAX_BLOCKS)
        return -1;
    const bool trailer = is_sector_trailer(static_cast<unsigned>(block));
    if (trailer && !access_bytes_consistent(data)) {
        // The card would take these bytes and refuse every later access to the sector.
        std::printf("*****trailer access bits error:%x:%x:%x, not written**********\n", data[6],
                    data[7], data[8]);
        return -1;
    }
    const ReaderStatus st = phpalMifare_Write(ctx, static_cast<uint8_t>(block), data);
    if (trailer)
        print_trailer_write_line(data);
    else
        print_block_line("**phpalMifare_Write value:", data);
    return st == 0 ? 0 : -1;
}

int mfc_card_read_block(phpalMifare_Context *ctx, int block, uint32_t card_kind, uint8_t *out) {
    if (!kind_accepted(card_kind) || block < 0 ||
        static_cast<unsigned>(block) >= kind_blocks(card_kind))
        return -1;
    return mfc_read_block(ctx, block, out);
}

int mfc_card_write_block(phpalMifare_Context *ctx, int block, uint32_t card_kind,
                         const uint8_t *data) {
    if (!kind_accepted(card_kind) || block < 0 ||
        static_cast<unsigned>(block) >= kind_blocks(card_kind))
        return -1;
    return mfc_write_block(ctx, block, data);
}

int read_data(phpalMifare_Context *ctx, uint32_t card_kind, const uint8_t *uid) {
    uint8_t key[KEY_BYTES];
    std::memcpy(key, TRANSPORT_KEY, sizeof key);
    // Each sector: authenticate at its trailer, then read the trailer and the data blocks.
    constexpr int ORDER[2][4] = {{3, 0, 1, 2}, {7, 4, 5, 6}};
    int rc = 0;
    for (const auto &sector : ORDER) {
        rc = mfc_auth_block(ctx, sector[0], card_kind, MFC_KEY_SELECT_A, key, uid);
        if (rc != 0)
            break;
        for (const int block : sector) {
            uint8_t out[BLOCK_BYTES] = {};
            rc = mfc_card_read_block(ctx, block, card_kind, out);
            if (rc != 0)
                break;
            char label[32];
            std::snprintf(label, sizeof label, "*read_data%d:", block);
            print_block_line(label, out);
        }
        if (rc != 0)
            break;
    }
    wipe(key, sizeof key);
    if (rc == 0)
        return 0;
    std::printf("********read_data ret:%d*********\n", rc);
    (void)plat_usleep(1000000);
    return -1;
}
