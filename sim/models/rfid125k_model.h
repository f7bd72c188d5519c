// Model of the 125 kHz card reader and its kernel driver /dev/rfid125k.
//
// The driver answers one request, _IOR('R', 1, 4): the 32-bit number of the card in the field,
// in host byte order. It reports each presentation once: the first request after a card entered
// the field answers its number, later requests answer 0 (no card) until a card is presented
// again. The reader answers only while the expander's reader power switch (P06 high) selects
// it; unpowered, every request fails with EIO and a card in the field waits to be read.
//
// boardctl: "card125k NUMBER" presents a card (decimal, or hexadecimal with 0x; presenting the
// same number again is a new presentation), "card125k none" takes it away. Both are stamped in
// the board's input history ("card125k": the number, 0 when taken away).
// Status members: "card125k" (the number in the field, or null), "reader125k_powered".
#pragma once

#include "sim/device_model.h"

#include <cstdint>
#include <string>

constexpr unsigned long RFID125K_MODEL_IOCTL_GET_ID = 0x40045201;

class Rfid125kModel : public DeviceModel {
  public:
    explicit Rfid125kModel(Board &board) : DeviceModel(board) {}

    const char *path() const override { return "/dev/rfid125k"; }
    SimResult ioctl(unsigned long request, std::vector<uint8_t> &arg) override;
    void status(std::string &json) const override;
    bool control(const std::vector<std::string> &words, std::string &reply, bool &failed) override;

    // Puts card `number` in the field (a new presentation), or takes the card away.
    void present_card(uint32_t number);
    void remove_card();

    bool powered() const;
    bool card_in_field() const { return in_field_; }

  private:
    bool in_field_ = false;
    bool unread_ = false; // the presentation has not been reported yet
    uint32_t number_ = 0;
};
