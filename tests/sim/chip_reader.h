// A bare reader for card-model tests: drives the RC523 model's registers as a reader stack does
// (FIFO, Transceive with StartSend, CRC and bit rate per direction, the timer for the time-out)
// so that the cards are reached through the chip and the air, not called directly. Every
// register access advances the chip's clock; nothing waits in real time.
#pragma once

#include "sim/models/rc523_model.h"

#include <cstdint>
#include <vector>

struct ChipRx {
    bool timeout = false;  // the timer expired before an answer ended
    uint8_t errors = 0;    // ErrorReg after the answer
    uint8_t last_bits = 0; // ControlReg RxLastBits
    std::vector<uint8_t> bytes;
};

class ChipReader {
  public:
    explicit ChipReader(Rc523Model &chip) : chip_(chip) {}

    // Field on, type A at 106 kbit/s both ways, CRC off, time-out `timeout_us`.
    void field_on(uint32_t timeout_us = 5000) {
        using namespace rc523;
        chip_.write_register(TxModeReg, 0x00);
        chip_.write_register(RxModeReg, 0x00);
        chip_.write_register(TxAutoReg, 0x40); // 100 % ASK
        set_timeout_us(timeout_us);
        chip_.write_register(TxControlReg, 0x83);
    }
    void field_off() { chip_.write_register(rc523::TxControlReg, 0x80); }

    // TAuto timer in 25 us ticks (prescaler 169: 13.56 MHz / 339 = 40 kHz).
    void set_timeout_us(uint32_t timeout_us) {
        using namespace rc523;
        const uint32_t ticks = timeout_us / 25 + 1;
        const uint16_t reload = static_cast<uint16_t>(ticks > 0xFFFF ? 0xFFFF : ticks);
        chip_.write_register(TModeReg, 0x80);
        chip_.write_register(TPrescalerReg, 169);
        chip_.write_register(TReloadRegH, static_cast<uint8_t>(reload >> 8));
        chip_.write_register(TReloadRegL, static_cast<uint8_t>(reload & 0xFF));
    }

    // CRC on both directions or off; bit rates 0..3 (106..848 kbit/s) for sending and receiving.
    void set_framing(bool crc, uint8_t tx_speed = 0, uint8_t rx_speed = 0) {
        using namespace rc523;
        chip_.write_register(TxModeReg, static_cast<uint8_t>((crc ? 0x80 : 0) | tx_speed << 4));
        chip_.write_register(RxModeReg, static_cast<uint8_t>((crc ? 0x80 : 0) | rx_speed << 4));
    }

    ChipRx transceive(const std::vector<uint8_t> &tx, uint8_t tx_last_bits = 0) {
        using namespace rc523;
        chip_.write_register(CommandReg, CMD_IDLE);
        chip_.write_register(FIFOLevelReg, 0x80);
        chip_.write_register(ComIrqReg, 0x7F);
        for (uint8_t b : tx)
            chip_.write_register(FIFODataReg, b);
        chip_.write_register(BitFramingReg, tx_last_bits);
        chip_.write_register(CommandReg, CMD_TRANSCEIVE);
        chip_.write_register(BitFramingReg, static_cast<uint8_t>(0x80 | tx_last_bits));
        ChipRx rx;
        uint8_t irq = 0;
        // Bounded poll: each read advances the chip clock by one bus time (100 us).
        for (int i = 0; i < 200000; ++i) {
            irq = chip_.read_register(ComIrqReg);
            if (irq & (IRQ_RX | IRQ_TIMER))
                break;
        }
        chip_.write_register(CommandReg, CMD_IDLE);
        if (!(irq & IRQ_RX)) {
            rx.timeout = true;
            return rx;
        }
        rx.errors = chip_.read_register(ErrorReg);
        rx.last_bits = chip_.read_register(ControlReg) & 0x07;
        const uint8_t level = chip_.read_register(FIFOLevelReg) & 0x7F;
        for (uint8_t i = 0; i < level; ++i)
            rx.bytes.push_back(chip_.read_register(FIFODataReg));
        return rx;
    }

    // REQA (or WUPA), then anticollision and select cascade level by cascade level for one
    // card in the field. Returns the SAK of the last level (0xFF when a step failed) and the
    // UID collected, and the ATQA into `atqa_out` when given.
    uint8_t activate(std::vector<uint8_t> &uid, bool wupa = false,
                     std::vector<uint8_t> *atqa_out = nullptr) {
        uid.clear();
        set_framing(false);
        ChipRx atqa = transceive({static_cast<uint8_t>(wupa ? 0x52 : 0x26)}, 7);
        if (atqa.timeout || atqa.bytes.size() != 2)
            return 0xFF;
        if (atqa_out)
            *atqa_out = atqa.bytes;
        for (uint8_t sel : {uint8_t{0x93}, uint8_t{0x95}, uint8_t{0x97}}) {
            set_framing(false);
            ChipRx ac = transceive({sel, 0x20});
            if (ac.timeout || ac.errors || ac.bytes.size() != 5)
                return 0xFF;
            set_framing(true);
            std::vector<uint8_t> select = {sel, 0x70};
            select.insert(select.end(), ac.bytes.begin(), ac.bytes.end());
            ChipRx sak = transceive(select);
            if (sak.timeout || sak.errors || sak.bytes.size() != 1)
                return 0xFF;
            if (ac.bytes[0] == 0x88)
                uid.insert(uid.end(), ac.bytes.begin() + 1, ac.bytes.begin() + 4);
            else
                uid.insert(uid.end(), ac.bytes.begin(), ac.bytes.begin() + 4);
            if (!(sak.bytes[0] & 0x04))
                return sak.bytes[0];
        }
        return 0xFF;
    }

  private:
    Rc523Model &chip_;
};
