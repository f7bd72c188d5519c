// Type A cards that speak ISO/IEC 14443-4: the type A base (states, anticollision, select,
// HLTA, faults) with the layer-4 engine behind it. In ACTIVE the first frame must be RATS; after
// the ATS every frame goes to the engine, HLTA included (the engine ignores it as it ignores
// any frame that is not a valid block), and only S(DESELECT) puts the card in HALT. Each card
// answers complete commands (the INF bytes of a chain) in `on_command`.
//
// Also the layer-4 cards that need nothing more: a generic card whose answers the test
// scripts, and a MIFARE Plus in security level 3 (activation only; its own commands are
// answered as unknown).
#pragma once

#include "sim/cards/iso14443_4_engine.h"
#include "sim/cards/iso14443a_card.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class Iso14443_4Card : public Iso14443aCard {
  public:
    Iso14443_4Card(const CardFamily &family, std::vector<uint8_t> uid);

    // The 3A layer's answer, sent back at the card-to-reader rate a PPS chose (the 3A layer
    // answers at the rate it hears).
    RfAnswer receive(const RfFrame &frame) override;

    // The card's layer-4 behaviour (WTX, answer delay, the endless faults).
    Iso4Behaviour &layer4() { return engine_.behaviour; }
    const Iso14443_4Engine &engine() const { return engine_; }

  protected:
    RfAnswer on_active_frame(const RfFrame &frame) override;
    void on_power(bool on) override;
    void on_leave_active() override;
    bool in_layer4() const override { return engine_.state() != Iso4State::WaitRats; }

    // A complete command; the answer's INF bytes, or nothing to stay silent.
    virtual std::optional<std::vector<uint8_t>> on_command(const std::vector<uint8_t> &command) = 0;
    // The protocol state of the card's application ends (field off, new activation).
    virtual void on_layer4_reset() {}

  private:
    void reset_layer4();

    Iso14443_4Engine engine_;
};

// An ISO/IEC 14443-4 card whose answers the test scripts: each command takes the next answer
// of `script` (an empty optional: silence), else `responder`'s, else silence. It keeps every
// command it received.
class GenericIso4Card : public Iso14443_4Card {
  public:
    // `family` gives ATQA, SAK, UID length and ATS (the table's "iso14443-4" by default).
    explicit GenericIso4Card(std::vector<uint8_t> uid);
    GenericIso4Card(const CardFamily &family, std::vector<uint8_t> uid);

    std::deque<std::optional<std::vector<uint8_t>>> script;
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t> &)> responder;
    std::vector<std::vector<uint8_t>> commands;

  protected:
    std::optional<std::vector<uint8_t>> on_command(const std::vector<uint8_t> &command) override;
};

// MIFARE Plus status byte for a command code the card does not know.
constexpr uint8_t MIFARE_PLUS_STATUS_COMMAND_ERROR = 0x0B;

// MIFARE Plus in security level 3: activated up to layer 4; every command answers the status
// for an unknown command.
class MifarePlusSl3Card : public Iso14443_4Card {
  public:
    // The table's "plus-sl3" (4-byte UID) or "plus-sl3-7b" (7-byte UID) by the UID's length.
    explicit MifarePlusSl3Card(const std::vector<uint8_t> &uid);

  protected:
    std::optional<std::vector<uint8_t>> on_command(const std::vector<uint8_t> &command) override;
};
