// The 13.56 MHz RF field of the simulated board: the cards in it, the reader's frames reaching
// them and their answers on the air, as the reader chip's receiver hears them.
//
// The field owns the list of cards, their power (the field's state) and the answers still on the
// air. The reader chip owns its registers, commands, FIFO and timer: it hands each frame it sends
// to the field and asks the field what its receiver hears from a given moment on.
//
// Air model (simple and deterministic):
// - A card's answer starts one frame delay time after the end of the reader's frame
//   ((9 x 128 + 84)/fc after a last bit 1, (9 x 128 + 20)/fc after a 0) plus the card's own
//   `delay_us`, and travels at the bit rate and with the framing the card chose.
// - The receiver locks on the first start of frame at or after the moment it starts listening;
//   an answer that began earlier is not heard (its start of frame went by).
// - Later answers are laid on the first answer's bit grid, each shifted by its start time
//   rounded to whole bit periods. On the air every answer is a run of bit periods: its start
//   bit (a 1), its data bits and, with parity framing, the odd parity bit after each byte
//   boundary of the receiver's frame (RxAlign). Where the periods of several answers overlap
//   the receiver sees a 1 if any card sends a 1, and a collision where a 1 meets a 0 (collisions
//   are detected at 106 kbit/s only). An answer that begins after the frame heard so far has
//   ended (no modulation for a bit period) is a frame of its own and is not taken.
// - An answer at another bit rate or framing than the receiver's shows no start of frame the
//   receiver understands: the frame heard carries ProtocolErr and no data, and lasts 5 bit
//   periods (as an answer with a broken start of frame does).
#pragma once

#include "sim/cards/rf_card.h"

#include <cstdint>
#include <memory>
#include <vector>

// Carrier cycles of one bit at 106 kbit/s; bit rate n (0..3) takes 128 >> n.
constexpr uint64_t RF_BIT_106_FC = 128;
// Frame delay time card to reader at 106 kbit/s, n = 9, after a reader frame whose last bit
// was 1, or 0.
constexpr uint64_t RF_FDT_LAST_ONE_FC = 9 * 128 + 84;
constexpr uint64_t RF_FDT_LAST_ZERO_FC = 9 * 128 + 20;

// Carrier cycles of one bit at bit rate `speed` (0 = 106 ... 3 = 848 kbit/s; others as 106).
uint64_t rf_bit_fc(uint8_t speed);

// How the reader's receiver is set up for the frame it waits for.
struct RfReceiverSetup {
    uint8_t speed = 0;     // RxModeReg bits 6..4
    uint8_t framing = 0;   // RxModeReg bits 1..0
    unsigned rx_align = 0; // first received bit's position in the first FIFO byte (0..7)
    bool parity = true;    // a parity bit follows each byte
};

// One frame as the receiver demodulated it: its data bits (CRC bits included, as sent), when
// each is complete, and what went wrong on the air.
struct RfHeard {
    bool heard = false;        // a start of frame was seen (false: the receiver keeps waiting)
    uint64_t start_fc = 0;     // the start bit begins
    uint64_t end_fc = 0;       // the end of communication is recognised
    size_t air_bits = 0;       // bit periods on the air: start bit, data and parity bits
    std::vector<uint8_t> bits; // data bits in air order, 0/1 (1 where a collision is)
    std::vector<uint64_t> bit_done_fc; // when each data bit is complete, with its parity bit
    // The first collision: index into `bits` of the collided data bit, or of the data bit after
    // a collided parity bit (`collision_in_parity`); -1 without collision.
    long first_collision = -1;
    bool collision_in_parity = false;
    bool parity_error = false;   // a card sent a wrong parity bit
    bool protocol_error = false; // a broken start of frame (or one at a foreign rate)
};

class RfField {
  public:
    // Switches the field on or off. Cards are powered with it; switching off drops every answer
    // still to come (a card without power sends nothing).
    void set_on(bool on);
    bool on() const { return on_; }

    // Cards in the field (a card placed while the field is on is powered at once; a removed one
    // is powered off and its answers still to come are dropped).
    void add_card(std::shared_ptr<RfCard> card);
    void remove_card(const RfCard *card);
    void remove_all_cards();
    size_t card_count() const { return cards_.size(); }

    // The reader's frame, whose last bit leaves the antenna at `end_fc`: every card hears it
    // (while the field is on) and its answer goes on the air. Answers to an earlier frame that
    // are still to come are replaced.
    void send(const RfFrame &frame, uint64_t end_fc);

    // MFAuthent: every card hears the authentication command with the key and the 4 UID bytes
    // the reader used. Returns the answers of the cards that did not stay silent, in the order
    // the cards were placed (empty with the field off).
    std::vector<RfAuthAnswer> authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                           const uint8_t *uid);

    // The frame the receiver hears when it listens from `listen_fc` on, set up as `rx`.
    RfHeard hear(uint64_t listen_fc, const RfReceiverSetup &rx) const;

    // Answers still to come, with their start on the air (tests, status).
    size_t answers_on_air() const { return answers_.size(); }

  private:
    struct OnAir {
        const RfCard *card;
        RfAnswer answer;
        uint64_t start_fc;
    };

    bool on_ = false;
    std::vector<std::shared_ptr<RfCard>> cards_;
    std::vector<OnAir> answers_;
};
