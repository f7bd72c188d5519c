// Card side of ISO/IEC 14443-4 (activation and half-duplex block protocol) for the simulated
// cards: fed the frames a selected type A card receives, it answers RATS with the card's ATS,
// takes one PPS, then runs the block protocol and hands each complete command (the INF bytes
// of all chained I-blocks) to the card's application, whose answer it sends back in I-blocks
// chained by the frame size the reader announced in RATS.
//
// It owns the protocol state of one activation: block number, CID, frame sizes, bit rates, the
// command being received and the answer being sent. It knows nothing of ISO 14443-3 states;
// the card around it drops a frame the engine did not understand before RATS back to IDLE (or
// HALT), and puts itself in HALT after S(DESELECT).
//
// States (Iso4State) and the frames that move between them:
//   WaitRats   --RATS--> Protocol (answers the ATS; PPS still allowed)
//   WaitRats   --anything else--> NotUnderstood (the card goes back to IDLE/HALT)
//   Protocol   --PPS (first frame after the ATS only)--> Protocol at the new bit rates
//   Protocol   --I-block, R-block, S(WTX) answer--> Protocol (see the block rules below)
//   Protocol   --S(DESELECT)--> Deselected (answered; the card goes to HALT)
// Block rules (ISO/IEC 14443-4 7.5.4, card side): the block number starts at 1 on activation;
// a valid I-block toggles it and is answered (R(ACK) while the reader chains, else the
// application's answer, possibly after S(WTX) requests); R(ACK) or R(NAK) with the card's own
// number re-sends its last block; R(NAK) with the other number is answered by R(ACK); R(ACK)
// with the other number during the card's chaining toggles it and sends the next block. An
// invalid block, a frame with a transmission error, a block for another CID or a frame at the
// wrong bit rate gets no answer and changes nothing.
#pragma once

#include "sim/cards/rf_card.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// ISO/IEC 14443-4 frame size integer 0..8 to bytes; larger integers count as 8 (256 bytes).
uint16_t iso4_frame_size_bytes(uint8_t fsi);

// What the ATS announces, decoded the way a card applies it to itself.
struct Iso4AtsParams {
    uint8_t fsci = 2;           // T0 bits 3..0, 2 when T0 is absent
    bool ta_present = false;    // TA(1): bit rates
    uint8_t ta = 0x00;          // bit 7 same D both ways; bits 6..4 DS 8/4/2; bits 2..0 DR 8/4/2
    uint8_t fwi = 4;            // TB(1) bits 7..4, 4 when TB is absent
    uint8_t sfgi = 0;           // TB(1) bits 3..0, 0 when TB is absent
    bool cid_supported = true;  // TC(1) bit 1; a card without TC(1) takes a CID
    bool nad_supported = false; // TC(1) bit 0
};

// Decodes an ATS (TL included). A too short ATS decodes what it holds and keeps the defaults
// for the rest.
Iso4AtsParams iso4_parse_ats(const std::vector<uint8_t> &ats);

// Layer-4 behaviour of one card that the tests set (all deterministic).
struct Iso4Behaviour {
    uint8_t wtx_per_answer = 0;   // S(WTX) requests before each application answer
    uint8_t wtxm = 1;             // WTXM the card asks for (1..59; other values are sent as set)
    uint32_t answer_delay_us = 0; // extra delay of the first block of each application answer
    bool wtx_never_ends = false;  // every command is answered by S(WTX) for ever
    bool empty_chain_never_ends = false; // every answer is an endless run of empty chained blocks
    bool swap_nad = true; // the answer's NAD swaps source and destination (ISO/IEC 7816-3)
};

enum class Iso4State { WaitRats, Protocol, Deselected };

// What the card around the engine does after a frame.
enum class Iso4Outcome {
    Answer,        // send `answer`
    Silent,        // no answer, state kept (invalid block, other CID, transmission error)
    NotUnderstood, // before RATS: not a RATS; the card goes back to IDLE (or HALT), silent
    Deselect,      // send `answer` (the S(DESELECT) answer), then the card goes to HALT
};

struct Iso4Result {
    Iso4Outcome outcome = Iso4Outcome::Silent;
    RfAnswer answer;
};

// The card's application: a complete command (INF bytes) in, the answer's INF bytes out, or
// nothing for a card that stays silent.
using Iso4Application =
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t> &command)>;

class Iso14443_4Engine {
  public:
    Iso14443_4Engine(std::vector<uint8_t> ats, Iso4Application application);

    // A new activation: the card has just been selected (or powered); waits for RATS at
    // 106 kbit/s.
    void reset();
    Iso4Result receive(const RfFrame &frame);

    Iso4Behaviour behaviour;

    // Observation for tests.
    Iso4State state() const { return state_; }
    uint8_t block_number() const { return block_number_; }
    uint8_t cid() const { return cid_; }
    uint16_t fsd_bytes() const { return fsd_bytes_; }
    uint8_t reader_to_card_speed() const { return dr_; }
    uint8_t card_to_reader_speed() const { return ds_; }
    const std::vector<uint8_t> &ats() const { return ats_; }
    const Iso4AtsParams &ats_params() const { return params_; }

  private:
    Iso4Result on_rats(const RfFrame &frame);
    Iso4Result on_pps(const RfFrame &frame);
    Iso4Result on_block(const RfFrame &frame);
    Iso4Result on_i_block(uint8_t pcb, const uint8_t *inf, size_t inf_len, bool with_cid);
    Iso4Result on_r_block(uint8_t pcb, bool with_cid);
    Iso4Result on_s_block(uint8_t pcb, const uint8_t *inf, size_t inf_len, bool with_cid);
    Iso4Result start_answer(bool with_cid);
    Iso4Result next_answer_block(bool with_cid, bool first);
    // Sends `block`; `keep` makes it the block that R(ACK)/R(NAK) with the card's number re-send.
    Iso4Result send(std::vector<uint8_t> block, uint32_t delay_us = 0, bool keep = true);
    Iso4Result resend_last();
    std::vector<uint8_t> header(uint8_t pcb, bool with_cid) const;

    enum class Phase { Idle, ReceivingChain, SendingChain, WaitingWtx };

    std::vector<uint8_t> ats_;
    Iso4AtsParams params_;
    Iso4Application application_;

    Iso4State state_ = Iso4State::WaitRats;
    Phase phase_ = Phase::Idle;
    bool pps_allowed_ = false;
    uint8_t block_number_ = 1;
    uint8_t cid_ = 0;
    uint16_t fsd_bytes_ = 256;
    uint8_t dr_ = 0; // reader to card bit rate (RfFrame::speed)
    uint8_t ds_ = 0; // card to reader bit rate
    std::vector<uint8_t> command_;
    bool command_nad_ = false;
    uint8_t command_nad_value_ = 0;
    std::vector<uint8_t> answer_; // answer INF still to send
    size_t answer_pos_ = 0;
    bool answer_nad_pending_ = false;
    unsigned wtx_left_ = 0;
    bool answer_cid_ = false;
    std::vector<uint8_t> last_block_;
};
