// MIFARE Ultralight card model; see ultralight_card.h for the pages, lock bits and commands.
#include "sim/cards/ultralight_card.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace {
constexpr uint8_t CMD_READ = 0x30;
constexpr uint8_t CMD_WRITE = 0xA2;
constexpr uint8_t CMD_COMPAT_WRITE = 0xA0;

// Lock bits that each block-lock bit of lock0 freezes: {lock0 mask, lock1 mask}.
constexpr uint8_t BL_OTP = 0x01, BL_4_9 = 0x02, BL_10_15 = 0x04, L_OTP = 0x08;
} // namespace

// Lays out pages 0 to 2 as a factory-fresh card has them; the lock, OTP and user bytes stay zero
// from the member's initializer. UID 04 51 62 73 84 95 A6 gives page 0 = 04 51 62 BF, since
// 88^04^51^62 = BF, and BCC1 = 73^84^95^A6 = C4.
UltralightCard::UltralightCard(const CardFamily &family, std::vector<uint8_t> uid)
    : Iso14443aCard(family, std::move(uid)) {
    assert(family.model == CardModelKind::Ultralight);
    // The serial number pages hold a 7-byte UID; a card given a shorter UID (an override from
    // the command line) keeps zeros where its UID has no bytes.
    std::array<uint8_t, 7> u{};
    // The parameter has been moved into the base by now, so the UID is read back through
    // this->uid().
    std::copy_n(this->uid().begin(), std::min(this->uid().size(), u.size()), u.begin());
    memory_[0] = u[0];
    memory_[1] = u[1];
    memory_[2] = u[2];
    memory_[3] = static_cast<uint8_t>(ISO14443A_CASCADE_TAG ^ u[0] ^ u[1] ^ u[2]);
    for (size_t i = 0; i < 4; ++i)
        memory_[4 + i] = u[3 + i];
    memory_[8] = static_cast<uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]);
    memory_[9] = 0x48; // internal byte
}

// A page number past the end yields four zero bytes.
std::array<uint8_t, 4> UltralightCard::page(unsigned p) const {
    std::array<uint8_t, 4> out{};
    if (p < UL_PAGES)
        std::memcpy(out.data(), memory_.data() + 4 * p, 4);
    return out;
}

// Writes straight to memory, past the lock, OTP and read-only rules that write_page() applies to
// frames, and does not recompute the BCC bytes.
void UltralightCard::set_page(unsigned p, const std::array<uint8_t, 4> &bytes) {
    if (p < UL_PAGES)
        std::memcpy(memory_.data() + 4 * p, bytes.data(), 4);
}

// Either direction of a power change drops a half-done COMPATIBILITY WRITE, so its 16 data bytes
// cannot complete it afterwards.
void UltralightCard::on_power(bool) {
    compat_write_pending_ = false;
}

void UltralightCard::on_leave_active() {
    compat_write_pending_ = false;
}

RfAnswer UltralightCard::nak(uint8_t code) {
    fall_back();
    return answer_4bit(code);
}

// Applies the write rules of each page; both write commands end here, and false becomes a NAK.
// Page 2 answers true even if frozen bits kept it from changing.
bool UltralightCard::write_page(unsigned p, const uint8_t *bytes) {
    uint8_t &lock0 = memory_[10];
    uint8_t &lock1 = memory_[11];
    if (p < 2 || p >= UL_PAGES)
        return false;
    if (p == 2) {
        // Lock bits only ever get set; a set block-lock bit freezes the lock bits it covers.
        uint8_t frozen0 = 0, frozen1 = 0;
        // The masks come from the lock bytes as they were before this write, so one write may set
        // a lock bit and the block-lock bit that freezes it: 0x12 on a clear lock0 locks page 4
        // and sets BL 4-9.
        if (lock0 & BL_OTP)
            frozen0 |= L_OTP;
        if (lock0 & BL_4_9) {
            frozen0 |= 0xF0;
            frozen1 |= 0x03;
        }
        if (lock0 & BL_10_15)
            frozen1 |= 0xFC;
        lock0 = static_cast<uint8_t>(lock0 | (bytes[2] & ~frozen0));
        lock1 = static_cast<uint8_t>(lock1 | (bytes[3] & ~frozen1));
        return true;
    }
    if (p == 3) {
        if (lock0 & L_OTP)
            return false;
        for (unsigned i = 0; i < 4; ++i)
            memory_[12 + i] = static_cast<uint8_t>(memory_[12 + i] | bytes[i]);
        return true;
    }
    // Page 5 is bit 5 of lock0, page 10 is bit 2 of lock1.
    const bool locked = p < 8 ? (lock0 >> p) & 1u : (lock1 >> (p - 8)) & 1u;
    if (locked)
        return false;
    std::memcpy(memory_.data() + 4 * p, bytes, 4);
    return true;
}

RfAnswer UltralightCard::on_active_frame(const RfFrame &frame) {
    if (frame.bytes.empty() || frame.last_bits != 0 || frame.crypto) {
        fall_back();
        return rf_answer_silent();
    }
    std::vector<uint8_t> p;
    if (!frame_payload(frame, p))
        return nak(UL_NAK_CRC);
    // Tested before the command switch because the data may begin with a command code such as
    // 0x30. The flag is cleared first, so a data frame of the wrong size also ends the sequence.
    if (compat_write_pending_) {
        compat_write_pending_ = false;
        if (p.size() != 16)
            return nak(UL_NAK_INVALID);
        return write_page(compat_page_, p.data()) ? answer_4bit(UL_ACK) : nak(UL_NAK_INVALID);
    }
    switch (p[0]) {
    case CMD_READ: {
        if (p.size() != 2 || p[1] >= UL_PAGES)
            return nak(UL_NAK_INVALID);
        std::vector<uint8_t> data;
        for (unsigned i = 0; i < 4; ++i) {
            // READ of page 14 returns pages 14, 15, 0 and 1.
            const auto pg = page((p[1] + i) % UL_PAGES);
            data.insert(data.end(), pg.begin(), pg.end());
        }
        return answer_with_crc(std::move(data));
    }
    case CMD_WRITE:
        if (p.size() != 6)
            return nak(UL_NAK_INVALID);
        return write_page(p[1], p.data() + 2) ? answer_4bit(UL_ACK) : nak(UL_NAK_INVALID);
    case CMD_COMPAT_WRITE:
        // Only the address range is checked in this step; a read-only or locked page is refused by
        // write_page() once the data arrives.
        if (p.size() != 2 || p[1] >= UL_PAGES)
            return nak(UL_NAK_INVALID);
        compat_write_pending_ = true;
        compat_page_ = p[1];
        return answer_4bit(UL_ACK);
    default:
        break;
    }
    // An unknown command gets silence, whereas a known one with a wrong length gets a NAK.
    fall_back();
    return rf_answer_silent();
}
