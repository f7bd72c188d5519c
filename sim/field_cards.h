// The cards a person puts in the 13.56 MHz field of the simulated board, by name.
//
// boardctl's card commands (carried out by the board server):
//   card add NAME KIND [uid=HEX] [atqa=HEX] [sak=HEX]   build a card model, put it in the field
//   card remove NAME | card remove all                   take cards out of the field
//   card dump NAME                                       the card's memory (keys never shown)
//   cards                                                one line per card: NAME KIND UID
// KIND is one of field_card_kinds(). Without uid= a card gets its kind's fixed UID; uid= takes
// 4, 7 or 10 bytes (a DESFire EV1 and an Ultralight 7, a MIFARE Plus in security level 3 4
// or 7) and the ATQA's
// UID size bits and the intermediate SAKs follow the length. atqa= (2 bytes as received) and
// sak= (the final SAK) replace the family's values. Several cards may be in the field at once;
// they collide on the air. Cards that tests place with the chip model directly are not listed.
#pragma once

#include "sim/cards/iso14443a_card.h"
#include "sim/cards/rf_card.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The board (sim/board.h) holds the named cards in Board::field_cards; it includes this header
// for the record below, so this header only names it.
struct Board;

// A card a person put in the 13.56 MHz field by name.
struct FieldCard {
    std::string name;
    std::string kind;
    std::string uid_hex;
    std::shared_ptr<RfCard> card;
};

// The kinds boardctl accepts, in a stable order.
const std::vector<std::string> &field_card_kinds();

// Builds the card model of `kind` with `uid` (empty: the kind's fixed UID) and the optional
// ATQA and final SAK. Result: the card, or null with the reason in `error`.
std::shared_ptr<Iso14443aCard> field_card_make(const std::string &kind,
                                               const std::vector<uint8_t> &uid,
                                               const std::optional<std::array<uint8_t, 2>> &atqa,
                                               const std::optional<uint8_t> &sak,
                                               std::string &error);

enum class FieldCardsResult {
    Ok,
    Refused, // well formed, but the field says no (a name already used, no such card)
    Usage,   // malformed: unknown kind, bad hex, a UID of another length
};

// Carries out a card command (`words` as typed after boardctl's options). Result false when the
// words are not a card command; otherwise `reply` holds the text for the person and `result`
// how it ended. A refused or malformed command leaves the field as it was.
bool field_cards_control(Board &board, const std::vector<std::string> &words, std::string &reply,
                         FieldCardsResult &result);

// The named cards as a JSON array: [{"name":..,"kind":..,"uid":"hex"}, ...].
std::string field_cards_json(const Board &board);
