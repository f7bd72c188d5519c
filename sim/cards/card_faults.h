// Card faults of the simulated cards: a plan of deterministic faults that the ISO 14443-3A base
// applies to the answers of every card model, in one place.
//
// A fault fires on a frame the card receives, chosen by its number (counted since the card was
// last powered, or since it was made) or by its command byte (the first byte of the frame as the
// card reads it, also under Crypto1). It fires `times` times (0 = on every matching frame).
// Faults that change an answer leave the card's own state alone: the card did what the frame
// asked and only its answer goes wrong on the way (a card whose answer is silenced still went to
// the state the frame led to). Several faults that fire on one frame apply in plan order.
//
// Kinds and their `value`:
//   Deaf          the card does not hear the frame: no state change, no answer
//   SilentOnce    the answer to the frame is lost
//   SilentForGood from the frame on, every answer is lost (the card keeps its states)
//   FlipBit       bit `value` of the answer (0 = first bit on the air) is sent inverted; parity
//                 and CRC are computed over what the card sends, so only checks of the content
//                 (BCC, value blocks, lengths) see it; a bit inside the CRC breaks the CRC
//   CutAfterBits  the answer stops after `value` bits (data then CRC); 0 = no answer at all
//   ParityError   the parity bit of answer byte `value` is wrong
//   CrcError      the answer's CRC_A is wrong (no effect on an answer without CRC)
//   LateAnswer    the answer comes `value` microseconds later than the card's normal delay
//   LongerAnswer  the answer carries `value` bytes more than asked (0xA5, 0xA6, ...), framed
//                 as the card frames the rest (CRC over all of it)
//   BrokenStart   the answer starts with a broken start of frame: the reader's receiver
//                 recognises no data (ProtocolErr)
//   Removal       the card leaves the field before the frame: it does not receive it nor
//                 anything after, loses power (protocol state, authentication, pending
//                 operations) and keeps its memory, until the test puts it back
#pragma once

#include "sim/cards/rf_card.h"

#include <cstdint>
#include <string>
#include <vector>

enum class CardFaultKind {
    Deaf,
    SilentOnce,
    SilentForGood,
    FlipBit,
    CutAfterBits,
    ParityError,
    CrcError,
    LateAnswer,
    LongerAnswer,
    BrokenStart,
    Removal,
};

enum class CardFaultTrigger {
    FrameSincePowerOn, // `frame`-th frame since the card was last powered (1 = the first)
    FrameAbsolute,     // `frame`-th frame since the card was made (1 = the first)
    Command,           // every frame whose first byte is `command`
};

struct CardFault {
    CardFaultKind kind = CardFaultKind::SilentOnce;
    CardFaultTrigger trigger = CardFaultTrigger::FrameSincePowerOn;
    uint32_t frame = 1;
    uint8_t command = 0;
    uint32_t times = 1; // matching frames it fires on; 0 = all of them
    uint32_t value = 0; // see the kinds above
    uint32_t fired = 0; // how often it fired so far (kept by the card)
};

// Readable name of a kind, for test traces ("flip-bit", ...).
const char *card_fault_kind_name(CardFaultKind kind);

// True when `fault` fires on a frame with numbers `since_power_on` / `absolute` (1-based) and
// first byte `command` (`has_command` false for an empty frame); counts the firing in `fault`.
bool card_fault_fires(CardFault &fault, uint32_t since_power_on, uint32_t absolute,
                      bool has_command, uint8_t command);

// Applies an answer-changing fault (FlipBit, CutAfterBits, ParityError, CrcError, LateAnswer,
// LongerAnswer, BrokenStart, SilentOnce) to `answer` in place. A silent answer stays silent.
void card_fault_apply(const CardFault &fault, RfAnswer &answer);

// The bits of an answer as they go on the air (data, then the CRC_A when the frame has one),
// first bit first; and a frame made of such bits (no CRC flag: the CRC is part of the bits).
std::vector<uint8_t> rf_frame_air_bits(const RfFrame &frame);
RfFrame rf_frame_from_bits(const std::vector<uint8_t> &bits);
