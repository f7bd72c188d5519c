// MIFARE Ultralight card model: 16 pages of 4 bytes.
//
//   page  bytes                          written by WRITE / COMPATIBILITY WRITE
//   0     UID0 UID1 UID2 BCC0            never (NAK)
//   1     UID3 UID4 UID5 UID6            never (NAK)
//   2     BCC1 internal lock0 lock1      lock bytes ORed in (bytes 0-1 ignored)
//   3     OTP                            ORed in, until L-OTP locks it (NAK)
//   4-15  user data                      unless its lock bit is set (NAK)
// BCC0 = 0x88 ^ UID0 ^ UID1 ^ UID2 (the cascade tag counts), BCC1 = UID3 ^ UID4 ^ UID5 ^ UID6.
// lock0: bit 0 BL-OTP (freezes L-OTP), bit 1 BL 4-9 (freezes the lock bits of pages 4-9), bit 2
// BL 10-15 (freezes those of pages 10-15), bit 3 L-OTP, bits 4-7 lock pages 4-7; lock1: bits 0-7
// lock pages 8-15. Lock and OTP bits can only be set.
//
// Commands of an ACTIVE card (CRC_A): 30 p READ: pages p..p+3, wrapping to page 0; A2 p d0..d3
// WRITE: ACK; A0 p COMPATIBILITY WRITE: ACK, then 16 bytes of which the first 4 are stored: ACK.
// A bad address or a refused write answers a 4-bit NAK and sends the card back to IDLE (HALT).
#pragma once

#include "sim/cards/iso14443a_card.h"

#include <array>
#include <cstdint>
#include <vector>

constexpr uint8_t UL_ACK = 0x0A;
constexpr uint8_t UL_NAK_INVALID = 0x00;
constexpr uint8_t UL_NAK_CRC = 0x01;
constexpr unsigned UL_PAGES = 16;

class UltralightCard : public Iso14443aCard {
  public:
    // `family` must be an Ultralight family; `uid` 7 bytes.
    UltralightCard(const CardFamily &family, std::vector<uint8_t> uid);

    // The stored page (4 bytes): tests read and prepare memory here.
    std::array<uint8_t, 4> page(unsigned page) const;
    void set_page(unsigned page, const std::array<uint8_t, 4> &bytes);

  protected:
    RfAnswer on_active_frame(const RfFrame &frame) override;
    void on_power(bool on) override;
    void on_leave_active() override;

  private:
    bool write_page(unsigned page, const uint8_t *bytes);
    RfAnswer nak(uint8_t code);

    std::array<uint8_t, UL_PAGES * 4> memory_{};
    bool compat_write_pending_ = false;
    unsigned compat_page_ = 0;
};
