// The card family table; see card_families.h.
//
// Sources: ATQA/SAK and memory sizes of the MIFARE families and the DESFire EV1 identity as the
// cards present themselves. Intermediate SAKs (levels before the last) carry only the cascade
// bit. MIFARE Plus: security level 2 answers SAK 0x10 (2K) or 0x11 (4K), levels 0 and 3 SAK 0x20
// with ATQA 04 00 (4-byte UID) or 44 00 (7-byte UID); in level 3 it speaks ISO/IEC 14443-4.
#include "sim/cards/card_families.h"

const std::vector<CardFamily> &card_families() {
    static const std::vector<CardFamily> table = {
        // kind, ATQA, UID bytes, SAK per level, ATS, memory bytes, model, Classic sectors
        {"classic-mini", {0x04, 0x00}, 4, {0x09, 0, 0}, {}, 320, CardModelKind::MifareClassic, 5},
        {"classic-1k", {0x04, 0x00}, 4, {0x08, 0, 0}, {}, 1024, CardModelKind::MifareClassic, 16},
        {"classic-1k-7b",
         {0x44, 0x00},
         7,
         {0x04, 0x08, 0},
         {},
         1024,
         CardModelKind::MifareClassic,
         16},
        {"classic-4k", {0x02, 0x00}, 4, {0x18, 0, 0}, {}, 4096, CardModelKind::MifareClassic, 40},
        {"ultralight", {0x44, 0x00}, 7, {0x04, 0x00, 0}, {}, 64, CardModelKind::Ultralight, 0},
        {"plus-sl2-2k", {0x04, 0x00}, 4, {0x10, 0, 0}, {}, 2048, CardModelKind::Plain, 0},
        {"plus-sl2-4k", {0x02, 0x00}, 4, {0x11, 0, 0}, {}, 4096, CardModelKind::Plain, 0},
        {"plus-sl3",
         {0x04, 0x00},
         4,
         {0x20, 0, 0},
         {0x06, 0x75, 0x77, 0x80, 0x02, 0x80},
         4096,
         CardModelKind::Iso14443_4,
         0},
        {"plus-sl3-7b",
         {0x44, 0x00},
         7,
         {0x04, 0x20, 0},
         {0x06, 0x75, 0x77, 0x80, 0x02, 0x80},
         4096,
         CardModelKind::Iso14443_4,
         0},
        {"desfire-ev1",
         {0x44, 0x03},
         7,
         {0x04, 0x20, 0},
         {0x06, 0x75, 0x77, 0x81, 0x02, 0x80},
         4096,
         CardModelKind::Iso14443_4,
         0},
        // A generic ISO/IEC 14443-4 card: FSCI 8 (256 bytes), 106 kbit/s only, FWI 7, SFGI 0,
        // CID supported, no historical bytes.
        {"iso14443-4",
         {0x04, 0x00},
         4,
         {0x20, 0, 0},
         {0x05, 0x78, 0x80, 0x70, 0x02},
         0,
         CardModelKind::Iso14443_4,
         0},
    };
    return table;
}

const CardFamily *card_family(const std::string &kind) {
    for (const CardFamily &f : card_families())
        if (kind == f.kind)
            return &f;
    return nullptr;
}
