// Type A cards with ISO/IEC 14443-4; see iso14443_4_card.h.
#include "sim/cards/iso14443_4_card.h"

#include "sim/cards/card_families.h"

#include <cassert>
#include <utility>

namespace {

const CardFamily &family_of(const char *kind) {
    const CardFamily *family = card_family(kind);
    assert(family != nullptr);
    return *family;
}

} // namespace

Iso14443_4Card::Iso14443_4Card(const CardFamily &family, std::vector<uint8_t> uid)
    : Iso14443aCard(family, std::move(uid)),
      engine_(family.ats,
              [this](const std::vector<uint8_t> &command) { return on_command(command); }) {
    engine_.reset();
}

void Iso14443_4Card::reset_layer4() {
    engine_.reset();
    on_layer4_reset();
}

void Iso14443_4Card::on_power(bool on) {
    Iso14443aCard::on_power(on);
    reset_layer4();
}

void Iso14443_4Card::on_leave_active() {
    Iso14443aCard::on_leave_active();
    reset_layer4();
}

RfAnswer Iso14443_4Card::receive(const RfFrame &frame) {
    const uint8_t answer_speed = engine_.card_to_reader_speed();
    RfAnswer answer = Iso14443aCard::receive(frame);
    if (answer.kind != RfAnswerKind::Silent)
        answer.frame.speed = answer_speed;
    return answer;
}

RfAnswer Iso14443_4Card::on_active_frame(const RfFrame &frame) {
    // The engine takes the payload with the CRC_A checked, whether the chip or the reader's
    // software added it; a frame whose CRC does not check goes on as a damaged one.
    RfFrame checked = frame;
    std::vector<uint8_t> payload;
    if (frame_payload(frame, payload)) {
        checked.bytes = std::move(payload);
        checked.crc = true;
    } else {
        checked.crc = false;
    }
    const uint8_t speed_before = engine_.reader_to_card_speed();
    Iso4Result r = engine_.receive(checked);
    if (engine_.reader_to_card_speed() != speed_before)
        set_bit_rate(engine_.reader_to_card_speed()); // after a PPS
    switch (r.outcome) {
    case Iso4Outcome::Answer:
        return r.answer;
    case Iso4Outcome::Silent:
        break;
    case Iso4Outcome::NotUnderstood:
        // Before RATS the card is a plain type A card in ACTIVE: a frame it does not know
        // sends it back to IDLE (HALT if it came from there).
        reset_layer4();
        go_idle();
        break;
    case Iso4Outcome::Deselect:
        reset_layer4();
        go_halt();
        return r.answer;
    }
    return rf_answer_silent();
}

GenericIso4Card::GenericIso4Card(std::vector<uint8_t> uid)
    : Iso14443_4Card(family_of("iso14443-4"), std::move(uid)) {}

GenericIso4Card::GenericIso4Card(const CardFamily &family, std::vector<uint8_t> uid)
    : Iso14443_4Card(family, std::move(uid)) {}

std::optional<std::vector<uint8_t>>
GenericIso4Card::on_command(const std::vector<uint8_t> &command) {
    commands.push_back(command);
    if (!script.empty()) {
        const bool answers = script.front().has_value();
        std::vector<uint8_t> bytes = answers ? std::move(*script.front()) : std::vector<uint8_t>{};
        script.pop_front();
        if (!answers)
            return std::nullopt;
        return bytes;
    }
    if (responder)
        return responder(command);
    return std::nullopt;
}

MifarePlusSl3Card::MifarePlusSl3Card(const std::vector<uint8_t> &uid)
    : Iso14443_4Card(family_of(uid.size() == 7 ? "plus-sl3-7b" : "plus-sl3"), uid) {}

std::optional<std::vector<uint8_t>> MifarePlusSl3Card::on_command(const std::vector<uint8_t> &) {
    return std::vector<uint8_t>{MIFARE_PLUS_STATUS_COMMAND_ERROR};
}
