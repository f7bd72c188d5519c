// The hostile card table; see hostile_cards.h.
#include "sim/cards/hostile_cards.h"

#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/iso14443_4_card.h"

#include <iterator>

namespace {

// The ATS of the rows: TL 5, T0 0x78 (TA, TB and TC present, FSCI 8), TA 0x80 (106 kbit/s
// only), TB as the row says, TC 0x02 (CID supported).
CardFamily hostile_family(uint8_t tb) {
    return CardFamily{
        "hostile-iso14443-4",     {0x44, 0x03}, 7, {0x04, 0x20, 0}, {0x05, 0x78, 0x80, tb, 0x02}, 0,
        CardModelKind::Iso14443_4};
}

constexpr uint8_t TB_FWI14_SFGI14 = 0xEE;
constexpr uint8_t TB_FWI14 = 0xE0;
constexpr uint8_t TB_FWI8 = 0x80;

std::shared_ptr<GenericIso4Card> hostile_card(uint8_t tb) {
    return std::make_shared<GenericIso4Card>(hostile_family(tb), hostile_card_uid());
}

CardFault fault_on_command(CardFaultKind kind, uint8_t command, uint32_t value) {
    CardFault f;
    f.kind = kind;
    f.trigger = CardFaultTrigger::Command;
    f.command = command;
    f.times = 0; // every matching frame
    f.value = value;
    return f;
}

// Every block the card answers after its ATS comes just inside the waiting time: the answers to
// I-blocks (with and without chaining), R(ACK), R(NAK) and the reader's S(WTX) answer, each
// block number, without CID (the card detection sends none).
void answer_every_block_late(Iso14443aCard &card) {
    static constexpr uint8_t PCBS[] = {0x02, 0x03, 0x12, 0x13, 0xA2, 0xA3, 0xB2, 0xB3, 0xF2};
    for (uint8_t pcb : PCBS)
        card.fault_plan.push_back(
            fault_on_command(CardFaultKind::LateAnswer, pcb, HOSTILE_LATE_ANSWER_US));
}

// GetVersion as a DESFire EV1 answers it: hardware part, software part, then UID, batch number
// and production week and year.
std::optional<std::vector<uint8_t>> version_answers(const std::vector<uint8_t> &command,
                                                    unsigned &part) {
    if (command == std::vector<uint8_t>{0x60})
        part = 0;
    else if (command != std::vector<uint8_t>{0xAF} || part >= 2)
        return std::vector<uint8_t>{0xAE};
    else
        ++part;
    if (part == 0)
        return std::vector<uint8_t>{0xAF, 0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05};
    if (part == 1)
        return std::vector<uint8_t>{0xAF, 0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05};
    std::vector<uint8_t> last = {0x00};
    last.insert(last.end(), hostile_card_uid().begin(), hostile_card_uid().end());
    static constexpr uint8_t BATCH_WEEK_YEAR[] = {0xBA, 0x44, 0x90, 0x01, 0x02, 0x21, 0x14};
    last.insert(last.end(), std::begin(BATCH_WEEK_YEAR), std::end(BATCH_WEEK_YEAR));
    return last;
}

std::shared_ptr<Iso14443aCard> silent_after_rats() {
    auto card = hostile_card(TB_FWI8);
    // Every RATS goes unanswered; the card answers its activation on every poll.
    card->fault_plan.push_back(fault_on_command(CardFaultKind::SilentOnce, 0xE0, 0));
    return card;
}

std::shared_ptr<Iso14443aCard> longest_waits_then_silent() {
    return hostile_card(TB_FWI14_SFGI14); // no script, no responder: silent to every command
}

std::shared_ptr<Iso14443aCard> every_answer_late() {
    auto card = hostile_card(TB_FWI14);
    auto part = std::make_shared<unsigned>(0);
    card->responder = [part](const std::vector<uint8_t> &command) {
        return version_answers(command, *part);
    };
    answer_every_block_late(*card);
    return card;
}

std::shared_ptr<Iso14443aCard> late_wtx_for_ever() {
    auto card = hostile_card(TB_FWI14);
    card->responder = [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{0x00}; };
    card->layer4().wtx_never_ends = true;
    card->layer4().wtxm = 59;
    answer_every_block_late(*card);
    return card;
}

std::shared_ptr<Iso14443aCard> late_empty_chain_for_ever() {
    auto card = hostile_card(TB_FWI14);
    card->responder = [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{0x00}; };
    card->layer4().empty_chain_never_ends = true;
    answer_every_block_late(*card);
    return card;
}

std::shared_ptr<Iso14443aCard> genuine_desfire() {
    return std::make_shared<DesfireEv1Card>(hostile_card_uid());
}

} // namespace

const std::vector<uint8_t> &hostile_card_uid() {
    static const std::vector<uint8_t> uid = {0x04, 0x6B, 0x21, 0x5C, 0x92, 0x3E, 0x80};
    return uid;
}

const std::vector<HostileCardRow> &hostile_card_rows() {
    static const std::vector<HostileCardRow> rows = {
        {"silent after RATS", false, false, silent_after_rats},
        {"FWI and SFGI 14, silent after the ATS", false, true, longest_waits_then_silent},
        {"FWI 14, every answer late", false, true, every_answer_late},
        {"FWI 14, S(WTX) with WTXM 59 for ever, late", false, true, late_wtx_for_ever},
        {"FWI 14, empty chained blocks for ever, late", false, true, late_empty_chain_for_ever},
        {"genuine DESFire EV1", true, false, genuine_desfire},
    };
    return rows;
}
