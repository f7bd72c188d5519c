// A reader stack up to the HAL on a fresh simulated board: /dev/pn512 opened as the reader
// device, bus and key store contexts, the HAL on two 512-byte buffers with I2C addressing (as
// the reader start-up sets it), the chip soft-reset.
#pragma once

#include "platform/platform.h"
#include "reader/hal/hal.h"
#include "sim/models/rc523_model.h"
#include "tests/support/sim_fixture.h"

#include <fcntl.h>
#include <memory>
#include <vector>

class HalTest : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        chip = board_model<Rc523Model>(board());
        ASSERT_NE(chip, nullptr);
        bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
        ASSERT_GE(bus.iDeviceFd, 0);
        ASSERT_EQ(ReaderBus_Init(&bus, sizeof bus), 0);
        ASSERT_EQ(phKeyStore_Sw_Init(&ks, sizeof ks, entries, 2, slots, 1, counters, 1), 0);
        ASSERT_EQ(phhalHw_Rc523_Init(&hal, sizeof hal, &bus, &ks, tx_buf, sizeof tx_buf, rx_buf,
                                     sizeof rx_buf),
                  0);
        ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_BUS_ADDRESSING, 2), 0);
        ASSERT_EQ(phhalHw_Rc523_SoftReset(&hal), 0);
    }
    void TearDown() override { plat_close(bus.iDeviceFd); }

    // Type A protocol settings and the field on, as the card detection prepares a poll.
    void start_type_a() {
        ASSERT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_ISO14443A), 0);
        ASSERT_EQ(phhalHw_FieldOn(&hal), 0);
    }
    std::shared_ptr<ScriptCard> place_card() {
        auto card = std::make_shared<ScriptCard>();
        chip->add_card(card);
        return card;
    }
    uint64_t accesses() const { return chip->bus_reads + chip->bus_writes; }
    uint8_t reg(uint8_t address) const { return chip->peek(address); }
    uint16_t reload() const {
        return static_cast<uint16_t>((reg(rc523reg::TReloadRegH) << 8) |
                                     reg(rc523reg::TReloadRegL));
    }
    unsigned prescaler() const {
        return ((reg(rc523reg::TModeReg) & 0x0Fu) << 8) | reg(rc523reg::TPrescalerReg);
    }

    Rc523Model *chip = nullptr;
    ReaderBus_Context bus{};
    phKeyStore_Context ks{};
    KeyEntry entries[2]{};
    KeyVersionSlot slots[2]{};
    KeyUsageCounter counters[1]{};
    phhalHw_Rc523_Context hal{};
    uint8_t tx_buf[512]{};
    uint8_t rx_buf[512]{};
};
