// What the fuzz targets share: the fuzzer's bytes read as a hostile card's answers, cards that
// play them through the RC523 chip model, and a fresh simulated board with a reader stack of its
// own for every run.
//
// An answer is read from the bytes as
//   head    bits 0-2: 0-3 a well-formed frame, 4 silence, 5 a parity error, 6 a CRC error,
//           7 a frame whose start the reader does not recognise; bit 3: a CRC_A follows the
//           bytes; bits 4-6: valid bits of the last byte (0 = 8); bit 7: a delay byte follows
//   [delay] extra answer time in steps of 50 us
//   length  bytes of the frame; 0xFF takes one more byte, adding twice its value (up to 765)
//   bytes   the frame (fewer when the input ends)
//   [fault] for a parity error: the byte whose parity bit is wrong
// Once the bytes are used up the card is silent. Every card counts the frames it receives and
// aborts the run past its budget: a reader that keeps talking to a card that has nothing left to
// say is looping on it.
#pragma once

#include "reader/reader_stack.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/iso14443a_card.h"
#include "sim/models/rc523_model.h"
#include "sim/cards/rf_card.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A cursor over the fuzzer's bytes; reads past the end give 0 and are counted as exhausted.
class FuzzInput {
  public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    std::vector<uint8_t> take(size_t n);
    // The next answer of the card (silence once the bytes are used up).
    RfAnswer answer();
    // The card's reaction to MFAuthent.
    RfAuthAnswer auth_answer();

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Aborts the run (a finding) with `what` when `ok` is false.
void fuzz_check(bool ok, const char *what);

// Counts frames against a budget; aborts the run past it.
class FrameBudget {
  public:
    explicit FrameBudget(uint32_t limit) : limit_(limit) {}
    void spend();
    uint32_t used() const { return used_; }

  private:
    uint32_t limit_;
    uint32_t used_ = 0;
};

// A card that answers every frame, from REQA on, from the input.
class FuzzAirCard : public RfCard {
  public:
    FuzzAirCard(FuzzInput &input, uint32_t frame_budget) : input_(input), budget_(frame_budget) {}
    void power(bool) override {}
    RfAnswer receive(const RfFrame &frame) override;
    RfAuthAnswer authenticate(uint8_t, uint8_t, const uint8_t *, const uint8_t *) override;

  private:
    FuzzInput &input_;
    FrameBudget budget_;
};

// A type A card model that takes part in REQA, anticollision and select as the model does, and
// answers every frame it receives while ACTIVE (and MFAuthent) from the input.
class FuzzActiveCard : public Iso14443aCard {
  public:
    FuzzActiveCard(const CardFamily &family, std::vector<uint8_t> uid, FuzzInput &input,
                   uint32_t frame_budget)
        : Iso14443aCard(family, std::move(uid)), input_(input), budget_(frame_budget) {}
    RfAnswer receive(const RfFrame &frame) override;

  protected:
    RfAnswer on_active_frame(const RfFrame &frame) override;
    RfAuthAnswer on_authenticate(uint8_t auth_command, uint8_t block, const uint8_t *key,
                                 const uint8_t *uid) override;

  private:
    FuzzInput &input_;
    FrameBudget budget_;
};

// A DESFire EV1 card model whose answers the input bends: for each command the card works out
// its own answer, then one input byte chooses to send it as it is, with a bit flipped, cut
// short, with bytes appended, replaced by bytes from the input, with another status, or not at
// all. The card's random numbers are seeded, so an input replays the same way.
class FuzzDesfireCard : public DesfireEv1Card {
  public:
    FuzzDesfireCard(std::vector<uint8_t> uid, FuzzInput &input, uint32_t frame_budget)
        : DesfireEv1Card(std::move(uid)), input_(input), budget_(frame_budget) {}
    RfAnswer receive(const RfFrame &frame) override;

  protected:
    std::optional<std::vector<uint8_t>> on_command(const std::vector<uint8_t> &command) override;

  private:
    FuzzInput &input_;
    FrameBudget budget_;
};

// A fresh simulated board for one run (in a directory made once per process): the reader device
// opened as the process's reader device, a reader stack set up (reader_stack_init) in a heap
// allocation of its own (the HAL's receive buffer ends the record, so that the sanitizer sees a
// write past it; one past the transmit buffer lands in the receive buffer), the chip
// soft-reset, the type A protocol settings and the field on.
class FuzzBoard {
  public:
    FuzzBoard();
    ~FuzzBoard();
    FuzzBoard(const FuzzBoard &) = delete;
    FuzzBoard &operator=(const FuzzBoard &) = delete;

    void add_card(std::shared_ptr<RfCard> card) { chip->add_card(std::move(card)); }
    // Aborts unless `rx` .. `rx` + `len` lies inside the HAL's receive buffer (or `len` is 0).
    void check_in_rx_buffer(const uint8_t *rx, uint16_t len) const;
    // Aborts unless the HAL's receive start position is back at 0.
    void check_rx_start_pos();

    Rc523Model *chip = nullptr;
    // Every layer of the run, set up and bound to the chip model; stack->hal is the HAL.
    std::unique_ptr<ReaderStack> stack;
};

// The card families the targets use: a 7-byte UID card that goes on to ISO/IEC 14443-4 (SAK
// 0x20) and a 4-byte UID MIFARE Classic 1K.
const CardFamily &fuzz_iso4_family();
const CardFamily &fuzz_classic_family();
