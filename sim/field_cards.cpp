// The named cards of the 13.56 MHz field. See field_cards.h.
#include "sim/field_cards.h"

#include "sim/board.h"
#include "sim/cards/card_families.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/iso14443_4_card.h"
#include "sim/cards/mifare_classic_card.h"
#include "sim/cards/ultralight_card.h"
#include "sim/models/rc523_model.h"

#include <algorithm>
#include <cctype>

namespace {
// boardctl's kinds: the family each builds on and the fixed UID of a card added without uid=.
struct KindEntry {
    const char *kind;
    // The key handed to card_family(); it can differ from the kind, as plus-sl2 does.
    const char *family;
    std::vector<uint8_t> default_uid;
};

// The table's order is the order of field_card_kinds(). It is a static that is never changed, so
// pointers from find_kind() stay valid.
const std::vector<KindEntry> &kind_table() {
    static const std::vector<KindEntry> table = {
        {"classic-mini", "classic-mini", {0xC1, 0x11, 0x22, 0x33}},
        {"classic-1k", "classic-1k", {0x04, 0xA2, 0xB3, 0xC4}},
        {"classic-4k", "classic-4k", {0x2C, 0x4D, 0x6E, 0x8F}},
        {"ultralight", "ultralight", {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6}},
        {"plus-sl2", "plus-sl2-2k", {0x3A, 0x5B, 0x7C, 0x9D}},
        {"plus-sl3", "plus-sl3-7b", {0x04, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0xBF}},
        {"desfire-ev1", "desfire-ev1", {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80}},
        {"iso14443-4", "iso14443-4", {0x08, 0x12, 0x34, 0x56}},
    };
    return table;
}

const KindEntry *find_kind(const std::string &kind) {
    for (const KindEntry &k : kind_table())
        if (kind == k.kind)
            return &k;
    return nullptr;
}

// Turns pairs of hex digits of either case into bytes: "04A2" becomes 04 A2. Empty text and an odd
// number of digits fail. After a failure `out` may hold the bytes read so far, so callers must not
// use it.
bool parse_hex(const std::string &text, std::vector<uint8_t> &out) {
    if (text.empty() || text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both characters are checked before std::stoul, which would also take a sign or a space:
        // "+5" would otherwise pass as 05.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string hex_text(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The family for a UID of `uid_bytes`: the ATQA's UID size bits (7..6 of its first byte: 00
// single, 01 double, 10 triple) and the SAK of every level but the last (cascade bit only).
CardFamily family_for_uid(CardFamily family, unsigned uid_bytes) {
    const unsigned levels = iso14443a_cascade_levels(uid_bytes);
    // The final SAK sits at the level given by the family's own UID length, so it must be read
    // before uid_bytes and the SAK array are overwritten.
    const uint8_t final_sak = family.sak[iso14443a_cascade_levels(family.uid_bytes) - 1];
    family.uid_bytes = static_cast<uint8_t>(uid_bytes);
    family.atqa[0] = static_cast<uint8_t>((family.atqa[0] & 0x3F) | ((levels - 1) << 6));
    family.sak = {ISO14443A_SAK_CASCADE, ISO14443A_SAK_CASCADE, ISO14443A_SAK_CASCADE};
    family.sak[levels - 1] = final_sak;
    return family;
}

const char USAGE[] = "usage: card add NAME KIND [uid=HEX] [atqa=HEX] [sak=HEX] | "
                     "card remove NAME|all | card dump NAME | cards\n";

std::string kinds_text() {
    std::string out;
    for (const std::string &k : field_card_kinds())
        out += (out.empty() ? "" : ", ") + k;
    return out;
}

// Carries out "card add". The caller guarantees at least four words. Parsing, building the card
// and the checks on the board all come before the first change, so a failed command leaves both
// the chip and the list alone. Problems in the words answer Usage, a clash with the board's state
// answers Refused.
FieldCardsResult add_card(Board &board, const std::vector<std::string> &words, std::string &reply) {
    const std::string &name = words[2];
    const std::string &kind = words[3];
    // The restricted alphabet lets a name stand in the space-separated listing and in the JSON of
    // field_cards_json() without escaping. "all" is kept out because "card remove all" gives it a
    // meaning of its own.
    const bool name_ok =
        !name.empty() && name != "all" && std::all_of(name.begin(), name.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' ||
                   ch == '.';
        });
    if (!name_ok) {
        reply = "card add: NAME is letters, digits, '-', '_' and '.', and not \"all\"\n";
        return FieldCardsResult::Usage;
    }
    std::vector<uint8_t> uid;
    std::optional<std::array<uint8_t, 2>> atqa;
    std::optional<uint8_t> sak;
    // Options may come in any order; a repeated one replaces the earlier value.
    for (size_t i = 4; i < words.size(); ++i) {
        const std::string &w = words[i];
        const size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        std::vector<uint8_t> bytes;
        // The test for a missing '=' must come first: npos + 1 wraps to 0, and the whole word
        // would be parsed as hex.
        if (eq == std::string::npos || !parse_hex(w.substr(eq + 1), bytes)) {
            reply = "card add: " + w + ": expected uid=HEX, atqa=HEX or sak=HEX\n";
            return FieldCardsResult::Usage;
        }
        // The length of the UID is left to field_card_make(), which knows the kind. "uid=" with
        // nothing after it has already failed in parse_hex(), so an empty `uid` further down can
        // only mean that the option was not given.
        if (key == "uid") {
            uid = bytes;
        } else if (key == "atqa" && bytes.size() == 2) {
            atqa = std::array<uint8_t, 2>{bytes[0], bytes[1]};
        } else if (key == "sak" && bytes.size() == 1) {
            sak = bytes[0];
        } else {
            reply = "card add: " + w + ": uid= takes 4, 7 or 10 bytes, atqa= 2, sak= 1\n";
            return FieldCardsResult::Usage;
        }
    }
    std::string error;
    auto card = field_card_make(kind, uid, atqa, sak, error);
    if (!card) {
        reply = "card add: " + error + "\n";
        return FieldCardsResult::Usage;
    }
    // Names stay unique in the list, which "card remove" and "card dump" rely on to pick out one
    // card.
    for (const FieldCard &c : board.field_cards) {
        if (c.name == name) {
            reply = "card add: a card named " + name + " is already in the field\n";
            return FieldCardsResult::Refused;
        }
    }
    auto *chip = board_model<Rc523Model>(board);
    if (!chip) {
        reply = "card add: this board has no 13.56 MHz reader\n";
        return FieldCardsResult::Refused;
    }
    // The chip and the list get the same card object, so remove_card() can later name it to the
    // chip by its pointer.
    chip->add_card(card);
    // The UID text comes from the built card, so it is also right when the kind's fixed UID was
    // used.
    board.field_cards.push_back(FieldCard{name, kind, hex_text(card->uid()), card});
    // Presence is recorded as 1 here and as 0 in remove_card(), under the same "card:" key.
    board_record_input(board, "card:" + name, 1);
    return FieldCardsResult::Ok;
}

// A card's memory as text: MIFARE Classic blocks by sector, Ultralight pages, the DESFire
// card's applications and files (never key values).
std::string dump_text(const FieldCard &c) {
    if (auto *desfire = dynamic_cast<const DesfireEv1Card *>(c.card.get()))
        return desfire_card_dump(*desfire);
    std::string out = c.name + " " + c.kind + " uid " + c.uid_hex + "\n";
    if (auto *classic = dynamic_cast<const MifareClassicCard *>(c.card.get())) {
        for (unsigned sector = 0; sector < classic->sector_count(); ++sector) {
            const unsigned trailer = MifareClassicCard::trailer_block(sector);
            // The first 32 sectors have 4 blocks each and later ones 16: sector 31 starts at block
            // 124, sector 32 at 128, sector 33 at 144.
            const unsigned first = sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
            out += "sector " + std::to_string(sector) + "\n";
            for (unsigned block = first; block <= trailer; ++block) {
                const auto bytes = classic->block(block);
                std::string text = hex_text(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                // The trailer's 16 bytes are 32 hex digits: 12 of key A, 8 for bytes 6 to 9, which
                // stay visible, and 12 of key B.
                if (block == trailer) // keys A and B are never shown
                    text = "xxxxxxxxxxxx" + text.substr(12, 8) + "xxxxxxxxxxxx";
                out += "  block " + std::to_string(block) +
                       (block < 10    ? "   "
                        : block < 100 ? "  "
                                      : " ") +
                       text + "\n";
            }
        }
        return out;
    }
    if (auto *ultralight = dynamic_cast<const UltralightCard *>(c.card.get())) {
        for (unsigned page = 0; page < UL_PAGES; ++page) {
            const auto bytes = ultralight->page(page);
            out += "page " + std::to_string(page) + (page < 10 ? "  " : " ") +
                   hex_text(std::vector<uint8_t>(bytes.begin(), bytes.end())) + "\n";
        }
        return out;
    }
    // Reached by card classes without a dump here; they show just the heading line and this note.
    return out + "no memory modelled\n";
}

// Takes one card or all of them off the chip and the list. "all" succeeds on an empty field too,
// while an unknown name is refused.
FieldCardsResult remove_card(Board &board, const std::string &name, std::string &reply) {
    auto *chip = board_model<Rc523Model>(board);
    auto &cards = board.field_cards;
    // The predicate also does the removal work, which holds because std::remove_if calls it
    // exactly once per element. The chip is told while the list entry still owns the card, so the
    // pointer is valid at that moment.
    auto it = std::remove_if(cards.begin(), cards.end(), [&](const FieldCard &c) {
        if (name != "all" && c.name != name)
            return false;
        if (chip)
            chip->remove_card(c.card.get());
        board_record_input(board, "card:" + c.name, 0);
        return true;
    });
    // No match means that nothing was moved or reported to the chip, so the refusal leaves the
    // field unchanged.
    if (it == cards.end() && name != "all") {
        reply = "card remove: no card named " + name + " in the field\n";
        return FieldCardsResult::Refused;
    }
    cards.erase(it, cards.end());
    return FieldCardsResult::Ok;
}
} // namespace

const std::vector<std::string> &field_card_kinds() {
    static const std::vector<std::string> kinds = [] {
        std::vector<std::string> out;
        for (const KindEntry &k : kind_table())
            out.emplace_back(k.kind);
        return out;
    }();
    return kinds;
}

// Checks run from the general to the particular: the kind, the UID length, the family, then the
// limits of the single kinds. Each failure sets `error` and returns null; on success `error` is
// not touched. The card is not put in any field here; add_card() does that.
std::shared_ptr<Iso14443aCard> field_card_make(const std::string &kind,
                                               const std::vector<uint8_t> &uid_in,
                                               const std::optional<std::array<uint8_t, 2>> &atqa,
                                               const std::optional<uint8_t> &sak,
                                               std::string &error) {
    const KindEntry *entry = find_kind(kind);
    if (!entry) {
        error = "unknown kind " + kind + " (kinds: " + kinds_text() + ")";
        return nullptr;
    }
    const std::vector<uint8_t> uid = uid_in.empty() ? entry->default_uid : uid_in;
    // These are the lengths of one, two and three cascade levels, the range that family_for_uid()
    // can express in the SAK array.
    if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10) {
        error = "uid= takes 4, 7 or 10 bytes";
        return nullptr;
    }
    const CardFamily *base = card_family(entry->family);
    if (!base) {
        error = "no family " + std::string(entry->family);
        return nullptr;
    }
    std::shared_ptr<Iso14443aCard> card;
    // The DESFire and Plus SL3 classes are built from the UID alone; the other kinds need a family
    // adapted to its length.
    if (kind == "desfire-ev1") {
        if (uid.size() != 7) {
            error = "a DESFire EV1 card has a 7-byte UID";
            return nullptr;
        }
        card = std::make_shared<DesfireEv1Card>(uid);
    } else if (kind == "ultralight" && uid.size() != 7) {
        error = "a MIFARE Ultralight card has a 7-byte UID";
        return nullptr;
    } else if (kind == "plus-sl3") {
        if (uid.size() == 10) {
            error = "a MIFARE Plus in security level 3 has a 4- or 7-byte UID";
            return nullptr;
        }
        card = std::make_shared<MifarePlusSl3Card>(uid);
    } else {
        // An Ultralight with a 7-byte UID also arrives here, as the branch above catches just the
        // wrong lengths.
        const CardFamily family = family_for_uid(*base, static_cast<unsigned>(uid.size()));
        // There is no default: a model kind added to the enum needs its own case, or `card` stays
        // null.
        switch (family.model) {
        case CardModelKind::MifareClassic:
            card = std::make_shared<MifareClassicCard>(family, uid);
            break;
        case CardModelKind::Ultralight:
            card = std::make_shared<UltralightCard>(family, uid);
            break;
        case CardModelKind::Iso14443_4:
            card = std::make_shared<GenericIso4Card>(family, uid);
            break;
        case CardModelKind::Plain:
            card = std::make_shared<Iso14443aCard>(family, uid);
            break;
        }
    }
    // The overrides come last so that they win over the family's values and over the size bits
    // derived from the UID: an explicit ATQA is not adjusted to the UID length.
    if (atqa)
        card->set_atqa(*atqa);
    if (sak)
        card->set_final_sak(*sak);
    return card;
}

// Dispatches on the first two words and on the word count, which is what makes the indexing in the
// helpers valid. False leaves `reply` and `result` untouched. A card command of any other shape,
// such as "cards" with a further word, gets the usage text.
bool field_cards_control(Board &board, const std::vector<std::string> &words, std::string &reply,
                         FieldCardsResult &result) {
    if (words.empty() || (words[0] != "card" && words[0] != "cards"))
        return false;
    reply.clear();
    if (words[0] == "cards" && words.size() == 1) {
        for (const FieldCard &c : board.field_cards)
            reply += c.name + " " + c.kind + " " + c.uid_hex + "\n";
        result = FieldCardsResult::Ok;
    } else if (words[0] == "card" && words.size() >= 4 && words[1] == "add") {
        result = add_card(board, words, reply);
    } else if (words[0] == "card" && words.size() == 3 && words[1] == "remove") {
        result = remove_card(board, words[2], reply);
    } else if (words[0] == "card" && words.size() == 3 && words[1] == "dump") {
        // Starts from the refusal and lets a matching card overwrite both values.
        result = FieldCardsResult::Refused;
        reply = "card dump: no card named " + words[2] + " in the field\n";
        for (const FieldCard &c : board.field_cards) {
            if (c.name == words[2]) {
                reply = dump_text(c);
                result = FieldCardsResult::Ok;
            }
        }
    } else {
        reply = USAGE;
        result = FieldCardsResult::Usage;
    }
    return true;
}

// An empty field gives "[]". Values go in unescaped, which relies on the alphabet that add_card()
// enforces for names; kinds come from the table and UIDs are hex digits.
std::string field_cards_json(const Board &board) {
    std::string out = "[";
    for (const FieldCard &c : board.field_cards) {
        // The text is longer than the opening bracket as soon as one card has been written, so the
        // comma goes between entries only.
        if (out.size() > 1)
            out += ",";
        out += "{\"name\":\"" + c.name + "\",\"kind\":\"" + c.kind + "\",\"uid\":\"" + c.uid_hex +
               "\"}";
    }
    return out + "]";
}
