// The 13.56 MHz RF interface of the simulated board: what a card model sees of the reader chip's
// field and frames, and a scriptable card for tests.
//
// A card model is powered while the chip's field is on (losing its protocol state, its
// authentication and any pending operation when it goes off; its memory survives), receives
// each frame the chip sends (data bytes, valid bits of the last byte, whether a CRC_A
// and parity bits were sent, whether the chip's Crypto1 unit was on) and answers with a frame,
// nothing, or a faulty frame. The RF field (sim/rf_field.h) puts each answer on the air after
// the frame delay time plus the card's own delay and merges the answers of several cards bit by
// bit, so differing answers collide where they overlap in time, as on the air. The chip's
// MFAuthent command asks every card whether the key fits the block; only a card that is
// selected and whose UID matches the 4 UID bytes the reader sent may answer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// One frame on the air, as the data the sender meant (CRC bytes are not part of `bytes`).
struct RfFrame {
    std::vector<uint8_t> bytes;
    uint8_t last_bits = 0; // valid bits of the last byte, 0 = all 8
    bool crc = false;      // a CRC_A follows the bytes on the air
    bool parity = true;    // every full byte carries its odd parity bit
    bool crypto = false;   // sent while the reader's Crypto1 unit was on (reader to card only)
    // Bit rate and framing the frame travels with. A reader frame carries the chip's TxModeReg
    // settings; an answer carries the card's (after a PPS, its new rate). The reader's receiver
    // understands only answers at its own RxModeReg rate and framing: any other shows as a
    // frame with ProtocolErr and no data.
    uint8_t speed = 0;   // bit rate: 0 = 106, 1 = 212, 2 = 424, 3 = 848 kbit/s
    uint8_t framing = 0; // 0 = ISO/IEC 14443 type A / MIFARE, 2 = FeliCa, 3 = type B
};

enum class RfAnswerKind {
    Frame,         // the frame, well formed
    Silent,        // no answer
    ParityError,   // the frame with a wrong parity bit (on `fault_byte`)
    CrcError,      // the frame with a wrong CRC_A (needs frame.crc)
    ProtocolError, // a frame with a broken start of frame: the reader recognises no data
};

struct RfAnswer {
    RfAnswerKind kind = RfAnswerKind::Silent;
    RfFrame frame;
    uint32_t delay_us = 0;   // extra response time beyond the minimum frame delay time
    uint16_t fault_byte = 0; // byte with the wrong parity bit (ParityError)
};

// A card's reaction to the chip's MFAuthent (both steps of the three-pass authentication).
enum class RfAuthAnswer {
    Silent,      // no answer to the authentication command (not selected, gone)
    Nak,         // 4-bit NAK to the authentication command (block not available)
    WrongKey,    // nonce sent, then silent after the reader's token (genuine cards)
    WrongKeyNak, // nonce sent, then a 4-bit NAK to the reader's token
    Accept,      // nonce and answer token: authenticated
};

class RfCard {
  public:
    virtual ~RfCard() = default;
    // The field switched on (true) or off (false). Off clears the card's protocol state,
    // authentication and pending operations; what it stores in memory stays.
    virtual void power(bool on) = 0;
    // A frame of the reader while powered.
    virtual RfAnswer receive(const RfFrame &frame) = 0;
    // MFAuthent: `auth_command` 0x60 (key A) or 0x61 (key B), `block`, the 6 key bytes and the
    // 4 UID bytes the reader used.
    virtual RfAuthAnswer authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                      const uint8_t *uid) = 0;
};

// CRC_A of ISO/IEC 14443-3 over `bytes` (preset 0x6363, reflected 0x8408), low byte first on
// the air. The one CRC of the simulated board: the chip's CRC unit and the card models use it.
uint16_t rf_crc_a(const uint8_t *bytes, size_t len_bytes);
// One byte into a CRC-16 register with the CCITT polynomial: reflected (0x8408, least
// significant bit first, as CRC_A) or, with `msb_first`, 0x1021 most significant bit first.
uint16_t rf_crc16_update(uint16_t reg, uint8_t byte, bool msb_first);

// Answers that tests build.
RfAnswer rf_answer_frame(std::vector<uint8_t> bytes, bool crc = false, uint8_t last_bits = 0);
RfAnswer rf_answer_silent();

// A card whose answers the test scripts: each received frame takes the next scripted answer (or
// `responder` when set, or silence once the script is empty). It keeps every frame it received
// and counts power cycles; a field switch-off also drops its authentication.
class ScriptCard : public RfCard {
  public:
    void power(bool on) override;
    RfAnswer receive(const RfFrame &frame) override;
    RfAuthAnswer authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                              const uint8_t *uid) override;

    std::deque<RfAnswer> script;
    std::function<RfAnswer(const RfFrame &)> responder;
    std::vector<RfFrame> received;

    // Authentication: the key that fits (for either key type), the blocks it opens (first..last)
    // and how the card reacts to a wrong key.
    uint8_t auth_key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t auth_first_block = 0;
    uint8_t auth_last_block = 63;
    bool auth_silent = false; // the card ignores MFAuthent altogether
    RfAuthAnswer on_wrong_key = RfAuthAnswer::WrongKey;
    // What the last MFAuthent carried: command (0x60/0x61), block, key, UID.
    std::vector<uint8_t> last_auth;

    bool powered = false;
    bool authenticated = false;
    int power_ons = 0;
    int power_offs = 0;
};
