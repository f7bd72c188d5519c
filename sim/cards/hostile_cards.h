// Hostile cards: ISO/IEC 14443-4 card models set up to hold a reader's poll as long as the
// protocol lets them, one per way of doing it, for the tests and benchmarks that bound a poll.
//
// Every card presents itself as a DESFire does at the type A level (ATQA 44 03, SAK 0x20 after
// a 7-byte UID), so the card detection takes it down the ISO 14443-4 path: RATS, then the
// DESFire GetVersion exchanges. What it does from there is the row's:
//   silent after RATS                       never answers RATS
//   FWI and SFGI 14, silent after the ATS    TB(1) = 0xEE (frame waiting and start-up guard
//                                           times of about 4.95 s each), then no answer at all
//   FWI 14, every answer late               answers GetVersion as a DESFire does, each block
//                                           just inside the waiting time
//   FWI 14, S(WTX) for ever, late           asks for the longest waiting time extension
//                                           (WTXM 59) again and again, each just inside the wait
//   FWI 14, empty chained blocks for ever   answers with empty chained I-blocks without end,
//                                           each just inside the waiting time
// A control row, a genuine DESFire EV1, is read in a small part of any budget.
#pragma once

#include "sim/cards/iso14443a_card.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How late a late answer comes: just inside a 4.95 s waiting time (FWI 14, or a waiting time
// extension capped there).
constexpr uint32_t HOSTILE_LATE_ANSWER_US = 4900000;

struct HostileCardRow {
    std::string name;
    bool genuine;         // the control row: a card the reader reads
    bool outlasts_budget; // without a time budget the card holds a poll for far over a second
    std::shared_ptr<Iso14443aCard> (*make)();
};

// Every row, the control row last.
const std::vector<HostileCardRow> &hostile_card_rows();

// The UID every row's card carries.
const std::vector<uint8_t> &hostile_card_uid();
