// HAL configuration against the chip model: init, generic entries, register access modes,
// every SetConfig/GetConfig identifier, protocol settings per card type, data-rate rules, time-out
// programming, field switching.
#include "hal_fixture.h"

#include <array>

using namespace rc523reg;

namespace {
// Checks how the HAL turns configuration entries into chip registers and what it remembers of
// them. SetConfig validates a value, writes the chip where the entry has a register, and keeps
// entries in hal.wShadow; GetConfig reads them back. ApplyProtocolSettings loads the defaults of a
// card type or, for the current type, puts the remembered values back on the chip. Tests that need
// a working type A setup call start_type_a first, then compare registers, shadow and access
// counts. A snapshot of all 64 registers, taken through peek, proves that a refused call changed
// none.
std::array<uint8_t, 64> snapshot(const Rc523Model &chip) {
    std::array<uint8_t, 64> regs{};
    for (uint8_t a = 0; a < 64; ++a)
        regs[a] = chip.peek(a);
    return regs;
}

TEST_F(HalTest, InitSetsTheRecordWithoutTouchingTheChip) {
    phhalHw_Rc523_Context other{};
    const uint64_t before = accesses();
    EXPECT_EQ(phhalHw_Rc523_Init(&other, sizeof other + 1, &bus, &ks, tx_buf, 512, rx_buf, 512),
              0x0220);
    // One byte of each buffer is set aside in front, so a capacity of 0 could not even hold that
    // and is refused.
    EXPECT_EQ(phhalHw_Rc523_Init(&other, sizeof other, &bus, &ks, tx_buf, 0, rx_buf, 512), 0x0221);
    EXPECT_EQ(phhalHw_Rc523_Init(&other, sizeof other, &bus, &ks, tx_buf, 512, rx_buf, 0), 0x0221);
    ASSERT_EQ(phhalHw_Rc523_Init(&other, sizeof other, &bus, nullptr, tx_buf, 512, rx_buf, 512), 0);
    EXPECT_EQ(other.wIdentifier, 0x0202);
    EXPECT_EQ(other.pTxBuf, tx_buf + 1);
    EXPECT_EQ(other.wTxCapacity, 511);
    EXPECT_EQ(other.pRxBuf, rx_buf + 1);
    EXPECT_EQ(other.wRxCapacity, 511);
    EXPECT_EQ(other.wFifoPreloadMax, 64);
    EXPECT_EQ(other.bProtocol, CARDTYPE_ISO14443A);
    EXPECT_EQ(other.wFieldOffMs, 5);
    EXPECT_EQ(other.wFieldRecoveryMs, 5);
    // Init leaves mode 0, so the caller has to choose mode 2 itself before registers can be
    // reached over this bus.
    EXPECT_EQ(other.bBusAddressing, 0);
    EXPECT_EQ(accesses(), before);
}

TEST_F(HalTest, GenericEntriesRefuseAForeignContext) {
    hal.wIdentifier = 0x0203;
    const uint64_t before = accesses();
    uint8_t value = 0;
    uint16_t word = 0;
    const uint8_t key[6] = {}, uid[4] = {};
    uint8_t *rx = nullptr;
    const ReaderStatus results[] = {
        phhalHw_WriteRegister(&hal, 0x01, 0),
        phhalHw_ReadRegister(&hal, 0x37, &value),
        phhalHw_ApplyProtocolSettings(&hal, 1),
        phhalHw_SetConfig(&hal, HWCFG_PARITY, 1),
        phhalHw_GetConfig(&hal, HWCFG_PARITY, &word),
        phhalHw_MfcAuthenticateKeyNo(&hal, 4, MFC_KEY_A, 0, 0, uid),
        phhalHw_MfcAuthenticate(&hal, 4, MFC_KEY_A, key, uid),
        phhalHw_FieldOn(&hal),
        phhalHw_FieldOff(&hal),
        phhalHw_Exchange(&hal, 0, key, 1, &rx, &word),
        phhalHw_Wait(&hal, 0, 100),
        phhalHw_FieldReset(&hal),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], 0x0220);
    }
    EXPECT_EQ(accesses(), before);
}

TEST_F(HalTest, OnlyI2cAddressingWorksOverThisBus) {
    struct Row {
        const char *what;
        uint8_t mode;
        bool write;
        ReaderStatus status;
    } rows[] = {
        {"I2C read", 2, false, 0},
        {"I2C write", 2, true, 0},
        {"serial write turns into a read without echo", 0, true, 0x020B},
        {"serial read sets bit 7 of the address", 0, false, 0x010B},
        {"SPI read never gets two bytes", 1, false, 0x010B},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each mode puts the register address into the frame its own way while the bus underneath
        // stays the same, which is why modes 0 and 1 fail.
        hal.bBusAddressing = row.mode;
        uint8_t value = 0;
        const ReaderStatus status = row.write ? phhalHw_WriteRegister(&hal, TReloadRegL, 0x5A)
                                              : phhalHw_ReadRegister(&hal, VersionReg, &value);
        EXPECT_EQ(status, row.status);
        if (row.mode == 2 && !row.write) {
            EXPECT_EQ(value, RC523_VARIANT_PN512_V2.version);
        }
        if (row.mode == 0 && row.write) {
            EXPECT_NE(reg(TReloadRegL), 0x5A);
        }
        // Mode 2 is needed for the clearing write to work. Without the clearing, the 0x5A of the
        // I2C write row would still be in the register when the serial write row checks that it is
        // absent.
        hal.bBusAddressing = 2;
        ASSERT_EQ(phhalHw_WriteRegister(&hal, TReloadRegL, 0x00), 0);
    }
}

TEST_F(HalTest, SetConfigAcceptsAndRefusesValuesPerIdentifier) {
    start_type_a();
    constexpr uint8_t NONE = 0xFF;
    // The rows run in order on one context and build on each other. Transmit last bits 7 stays in
    // BitFramingReg, so receive align 3 gives 0x37. Receive start 10 leaves 511 - 10 = 501 bytes,
    // so 501 is refused next, and start 0 then restores the full room. A row moved or removed can
    // change the result of a later one.
    struct Row {
        const char *what;
        uint16_t id;
        uint16_t value;
        // 0x0221 stands for a value out of range, 0x0222 for a time-out too long to program,
        // 0x0204 for a position or length beyond the buffer, and 0x0223 for what is not supported,
        // such as setting a get-only entry or timing mode 2.
        ReaderStatus status;
        uint8_t reg;  // register to check after an accepted value (NONE: none)
        uint8_t mask; // bits of it to compare
        uint8_t expected;
    } rows[] = {
        {"parity off", HWCFG_PARITY, 0, 0, ManualRCVReg, 0x10, 0x10},
        {"parity on", HWCFG_PARITY, 1, 0, ManualRCVReg, 0x10, 0x00},
        {"tx crc on", HWCFG_TX_CRC, 1, 0, TxModeReg, 0x80, 0x80},
        {"rx crc on", HWCFG_RX_CRC, 5, 0, RxModeReg, 0x80, 0x80},
        {"time-out 150 us", HWCFG_TIMEOUT_US, 150, 0, TReloadRegL, 0xFF, 2649 & 0xFF},
        {"tx last bits 8", HWCFG_TX_LAST_BITS, 8, 0x0221, NONE, 0, 0},
        {"tx last bits 7", HWCFG_TX_LAST_BITS, 7, 0, BitFramingReg, 0x07, 0x07},
        {"rx last bits cannot be set", HWCFG_RX_LAST_BITS, 1, 0x0223, NONE, 0, 0},
        {"rx align 8", HWCFG_RX_ALIGN, 8, 0x0221, NONE, 0, 0},
        {"rx align 3", HWCFG_RX_ALIGN, 3, 0, BitFramingReg, 0x77, 0x37},
        {"rx wait 64", HWCFG_RX_WAIT, 64, 0x0221, NONE, 0, 0},
        {"rx wait 63 keeps bits 7..6", HWCFG_RX_WAIT, 63, 0, RxSelReg, 0xFF, 0xBF},
        {"clear after collision", HWCFG_CLEAR_AFTER_COLL, 1, 0, NONE, 0, 0},
        {"tx rate 4", HWCFG_TX_RATE, 4, 0x0221, NONE, 0, 0},
        {"tx rate 3 writes speed bits", HWCFG_TX_RATE, 3, 0, TxModeReg, 0x70, 0x30},
        {"tx rate 3 writes ModWidthReg", HWCFG_TX_RATE, 3, 0, ModWidthReg, 0xFF, 0x05},
        {"rx rate 2", HWCFG_RX_RATE, 2, 0, RxModeReg, 0x70, 0x20},
        {"modulation index 0x40", HWCFG_MOD_INDEX, 0x40, 0x0221, NONE, 0, 0},
        {"modulation index 0x3F", HWCFG_MOD_INDEX, 0x3F, 0, ModGsPReg, 0xFF, 0x3F},
        {"force 100% ASK", HWCFG_FORCE_ASK100, 9, 0, TxAutoReg, 0xFF, 0x40},
        {"no forced ASK", HWCFG_FORCE_ASK100, 0, 0, TxAutoReg, 0xFF, 0x00},
        {"time-out 65536 ms is too long", HWCFG_TIMEOUT_MS, 65535, 0x0222, NONE, 0, 0},
        {"timing mode high byte 2", HWCFG_TIMING_MODE, 0x0201, 0x0221, NONE, 0, 0},
        {"timing mode 2", HWCFG_TIMING_MODE, 0x0002, 0x0223, NONE, 0, 0},
        {"timing mode 3", HWCFG_TIMING_MODE, 0x0003, 0x0221, NONE, 0, 0},
        {"timing mode 0x0101", HWCFG_TIMING_MODE, 0x0101, 0, NONE, 0, 0},
        {"timing us is get-only", HWCFG_TIMING_US, 1, 0x0223, NONE, 0, 0},
        {"timing ms is get-only", HWCFG_TIMING_MS, 1, 0x0223, NONE, 0, 0},
        {"field off time 0", HWCFG_FIELD_OFF_TIME, 0, 0x0221, NONE, 0, 0},
        {"field off time 7", HWCFG_FIELD_OFF_TIME, 7, 0, NONE, 0, 0},
        {"field recovery 0", HWCFG_FIELD_RECOVERY_TIME, 0, 0, NONE, 0, 0},
        {"crypto off 0 does nothing", HWCFG_CRYPTO1_OFF, 0, 0, NONE, 0, 0},
        {"additional info", HWCFG_ADDITIONAL_INFO, 3, 0, NONE, 0, 0},
        {"rx start 511", HWCFG_RX_START_POS, 511, 0x0204, NONE, 0, 0},
        {"rx start 10", HWCFG_RX_START_POS, 10, 0, NONE, 0, 0},
        {"rx start 501 is beyond capacity minus start", HWCFG_RX_START_POS, 501, 0x0204, NONE, 0,
         0},
        {"rx start back to 0", HWCFG_RX_START_POS, 0, 0, NONE, 0, 0},
        {"rx buffer size is get-only", HWCFG_RX_BUF_SIZE, 1, 0x0223, NONE, 0, 0},
        {"tx buffer size is get-only", HWCFG_TX_BUF_SIZE, 1, 0x0223, NONE, 0, 0},
        {"tx length 512", HWCFG_TX_BUF_LEN, 512, 0x0204, NONE, 0, 0},
        {"tx length 0", HWCFG_TX_BUF_LEN, 0, 0, NONE, 0, 0},
        {"preload 65", HWCFG_FIFO_PRELOAD_MAX, 65, 0x0221, NONE, 0, 0},
        {"preload 64", HWCFG_FIFO_PRELOAD_MAX, 64, 0, NONE, 0, 0},
        {"bus addressing 3", HWCFG_BUS_ADDRESSING, 3, 0x0221, NONE, 0, 0},
        {"bus addressing 2", HWCFG_BUS_ADDRESSING, 2, 0, NONE, 0, 0},
        {"serial baud 2", HWCFG_SERIAL_BAUD, 2, 0x0221, NONE, 0, 0},
        {"serial baud 5", HWCFG_SERIAL_BAUD, 5, 0, SerialSpeedReg, 0xFF, 0x9A},
        {"reset field on time-out", HWCFG_RF_RESET_ON_TIMEOUT, 7, 0, NONE, 0, 0},
        {"identifier 7 is unknown", 7, 0, 0x0223, NONE, 0, 0},
        {"identifier 99 is unknown", 99, 0, 0x0223, NONE, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto before = snapshot(*chip);
        // Identifiers from HAL_SHADOW_COUNT on have no slot; the 0 only fills the variable, and
        // the comparison below is skipped for them.
        const uint16_t shadow = row.id < HAL_SHADOW_COUNT ? hal.wShadow[row.id] : 0;
        EXPECT_EQ(phhalHw_SetConfig(&hal, row.id, row.value), row.status);
        if (row.status != 0) {
            EXPECT_EQ(snapshot(*chip), before);
            if (row.id < HAL_SHADOW_COUNT) {
                EXPECT_EQ(hal.wShadow[row.id], shadow);
            }
        } else if (row.reg != NONE) {
            // The mask leaves out bits that belong to other entries: transmit rate 3 is checked as
            // 0x30 in bits 6 to 4 of TxModeReg, apart from the CRC bit above them that an earlier
            // row set.
            EXPECT_EQ(reg(row.reg) & row.mask, row.expected);
        }
    }
}

TEST_F(HalTest, GetConfigReadsBackWhatWasSet) {
    start_type_a();
    // The 4 given for the reset on time-out is read back as 1, a plain flag; the other rows return
    // what was set.
    struct Row {
        uint16_t id;
        uint16_t value;
        uint16_t read_back;
    } rows[] = {
        {HWCFG_PARITY, 0, 0},
        {HWCFG_TX_CRC, 1, 1},
        {HWCFG_TX_LAST_BITS, 5, 5},
        {HWCFG_RX_WAIT, 9, 9},
        {HWCFG_CLEAR_AFTER_COLL, 1, 1},
        {HWCFG_MOD_INDEX, 0x12, 0x12},
        {HWCFG_FIELD_OFF_TIME, 9, 9},
        {HWCFG_FIELD_RECOVERY_TIME, 0, 0},
        {HWCFG_ADDITIONAL_INFO, 3, 3},
        {HWCFG_RX_START_POS, 7, 7},
        {HWCFG_FIFO_PRELOAD_MAX, 20, 20},
        {HWCFG_SERIAL_BAUD, 9, 9},
        {HWCFG_RF_RESET_ON_TIMEOUT, 4, 1},
        {HWCFG_TIMING_MODE, 0x0101, 0x0101},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_EQ(phhalHw_SetConfig(&hal, row.id, row.value), 0);
        // A value no row expects, so a call that returns 0 without filling the output is noticed.
        uint16_t value = 0xBEEF;
        ASSERT_EQ(phhalHw_GetConfig(&hal, row.id, &value), 0);
        EXPECT_EQ(value, row.read_back);
    }
    uint16_t value = 0;
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_RX_BUF_SIZE, &value), 0);
    EXPECT_EQ(value, 511 - 7);
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_TX_BUF_SIZE, &value), 0);
    EXPECT_EQ(value, 511);
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_RX_ALIGN, &value), 0x0223);
    EXPECT_EQ(phhalHw_GetConfig(&hal, 99, &value), 0x0223);
    // The additional info doubles as the index for the buffer byte entry, so it has to be set
    // first. Of 0x1AB only the low byte 0xAB is stored.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_ADDITIONAL_INFO, 2), 0);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TX_BUF_BYTE, 0x1AB), 0);
    EXPECT_EQ(hal.pTxBuf[2], 0xAB);
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_TX_BUF_BYTE, &value), 0);
    EXPECT_EQ(value, 0xAB);
    // Valid indexes run from 0 to 510, so 511 is the first one refused, for writing and reading
    // alike.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_ADDITIONAL_INFO, 511), 0);
    EXPECT_EQ(phhalHw_SetConfig(&hal, HWCFG_TX_BUF_BYTE, 1), 0x0204);
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_TX_BUF_BYTE, &value), 0x0204);
}

TEST_F(HalTest, TimeOutAndTimingReadBackRules) {
    start_type_a();
    uint16_t value = 0;
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 65), 0);
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_US, &value), 0);
    // 65 ms is 65000 us and fits 16 bits; 66 ms is 66000 us, above 65535, and is refused rather
    // than cut off.
    EXPECT_EQ(value, 65000);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 66), 0);
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_US, &value), 0x0222);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_US, 150), 0);
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_MS, &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_US, &value), 0);
    EXPECT_EQ(value, 150);

    hal.dwMeasuredUs = 70000;
    // 70000 us does not fit 16 bits. The failed microsecond read keeps the measurement, so the
    // caller can still fetch it in milliseconds, and that read clears it.
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMING_US, &value), 0x0222);
    EXPECT_EQ(hal.dwMeasuredUs, 70000u);
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMING_MS, &value), 0);
    EXPECT_EQ(value, 70);
    EXPECT_EQ(hal.dwMeasuredUs, 0u);
    // One microsecond beyond 65535 ms. Unlike the microsecond entry, the millisecond entry clears
    // the measurement even when it refuses.
    hal.dwMeasuredUs = 65535001;
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMING_MS, &value), 0x0222);
    EXPECT_EQ(hal.dwMeasuredUs, 0u);

    // Written past SetConfig so that the register holds a code the read cannot match to a baud
    // entry.
    ASSERT_EQ(phhalHw_WriteRegister(&hal, SerialSpeedReg, 0xFA), 0);
    EXPECT_EQ(phhalHw_GetConfig(&hal, HWCFG_SERIAL_BAUD, &value), 0x027F);
}

TEST_F(HalTest, TimeOutProgrammingExamples) {
    start_type_a();
    // The timer counts 13.56 MHz divided by 2 * prescaler + 1, and the rows include 615 extra
    // undivided ticks. 150 us is 2034 + 615 = 2649. 4893 us needs about 66964 ticks, more than the
    // 16-bit reload holds, so prescaler 1 divides by 3 and the result is rounded up to 22322. 5 ms
    // gives (67800 + 615) / 3 = 22805.
    struct Row {
        uint8_t unit;
        uint16_t value;
        unsigned prescaler;
        uint16_t reload;
    } rows[] = {{0, 150, 0, 2649},
                {0, 0, 0, 615},
                {0, 4893, 1, 22322},
                {1, 5, 1, 22805},
                {1, 39586, 4095, 65534}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << (row.unit ? "ms " : "us ") << row.value);
        ASSERT_EQ(phhalHw_Rc523_ProgramTimeout(&hal, row.unit, row.value), 0);
        EXPECT_EQ(prescaler(), row.prescaler);
        EXPECT_EQ(reload(), row.reload);
        // The upper four prescaler bits share this register with TAuto, so writing prescaler 4095
        // must not wipe bit 7.
        EXPECT_EQ(reg(TModeReg) & 0x80, 0x80); // TAuto kept
    }
    const auto before = snapshot(*chip);
    // 39586 ms already needs the largest prescaler, 4095, and a reload of 65534; one millisecond
    // more would need over 65535.
    EXPECT_EQ(phhalHw_Rc523_ProgramTimeout(&hal, 1, 39587), 0x0222);
    EXPECT_EQ(snapshot(*chip), before);
}

TEST_F(HalTest, ProtocolSettingsWriteTheRegistersOfEachCardType) {
    struct Row {
        uint8_t card_type;
        std::vector<std::pair<uint8_t, uint8_t>> first_writes;
        uint8_t rf_cfg;
        uint8_t tx_auto;
        uint8_t mod_gsp; // 0x20: the soft-reset value stays
    } rows[] = {
        {CARDTYPE_ISO14443A,
         {{TxModeReg, 0x00},
          {RxModeReg, 0x00},
          {ModWidthReg, 0x26},
          {RxThresholdReg, 0x42},
          {ControlReg, 0x10}},
         0x48,
         0x40,
         0x20},
        {CARDTYPE_ISO14443B,
         {{TxModeReg, 0x03},
          {RxModeReg, 0x03},
          {RxThresholdReg, 0x50},
          {TypeBReg, 0x00},
          {ControlReg, 0x10}},
         0x48,
         0x00,
         0x11},
        {CARDTYPE_FELICA,
         {{TxModeReg, 0x02}, {RxModeReg, 0x02}, {RxThresholdReg, 0x55}, {ControlReg, 0x10}},
         0x48,
         0x00,
         0x12},
        {CARDTYPE_PASSIVE_INITIATOR,
         {{TxModeReg, 0x00},
          {RxModeReg, 0x00},
          {ModWidthReg, 0x26},
          {RxThresholdReg, 0x42},
          {ControlReg, 0x10}},
         0x48,
         0x40,
         0x12},
        {CARDTYPE_PASSIVE_TARGET,
         {{TxModeReg, 0x00},
          {RxModeReg, 0x00},
          {ModWidthReg, 0x26},
          {RxThresholdReg, 0x42},
          {ControlReg, 0x00},
          {TxControlReg, 0x00}},
         0x30,
         0x40,
         0x20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.card_type));
        // The reset takes away what the previous row wrote; without it the passive target row
        // would find 0x12 in ModGsPReg and not the reset value 0x20.
        ASSERT_EQ(phhalHw_Rc523_SoftReset(&hal), 0);
        // The log still holds the writes of the previous row, which would otherwise come first in
        // the comparison.
        chip->write_log.clear();
        chip->log_writes = true;
        ASSERT_EQ(phhalHw_ApplyProtocolSettings(&hal, row.card_type), 0);
        chip->log_writes = false;
        // The 10 are RFCfgReg, TxControlReg and the eight registers listed below. The check also
        // guards the iterator range, which would run past the end of a shorter log.
        ASSERT_GE(chip->write_log.size(), row.first_writes.size() + 10);
        auto expected = row.first_writes;
        expected.emplace_back(RFCfgReg, row.rf_cfg);
        expected.emplace_back(TxControlReg, 0x84);
        for (auto w : std::vector<std::pair<uint8_t, uint8_t>>{{RxSelReg, 0x80},
                                                               {ModeReg, 0x00},
                                                               {GsNOnReg, 0xFF},
                                                               {CWGsPReg, 0x3F},
                                                               {GsNOffReg, 0xF2},
                                                               {BitFramingReg, 0x00},
                                                               {TModeReg, 0x80},
                                                               {WaterLevelReg, 0x3F}})
            expected.push_back(w);
        // Only the fixed beginning is compared in order. What comes after it is checked by its end
        // result, through the registers and the time-out of 150 us below.
        const std::vector<std::pair<uint8_t, uint8_t>> written(
            chip->write_log.begin(), chip->write_log.begin() + static_cast<long>(expected.size()));
        EXPECT_EQ(written, expected);
        EXPECT_EQ(reg(TxAutoReg), row.tx_auto);
        EXPECT_EQ(reg(ModGsPReg), row.mod_gsp);
        EXPECT_EQ(reg(WaterLevelReg), 0x3F);
        uint16_t timeout = 0;
        ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_US, &timeout), 0);
        EXPECT_EQ(timeout, 150);
    }
}

TEST_F(HalTest, NewCardTypeClearsTheShadowAndUnknownTypesAreRefused) {
    start_type_a();
    uint16_t value = 1;
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_MOD_INDEX, &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_PARITY, &value), 0);
    EXPECT_EQ(value, 1);
    const uint64_t writes = chip->bus_writes;
    EXPECT_EQ(phhalHw_ApplyProtocolSettings(&hal, 4), 0x0221);
    EXPECT_EQ(chip->bus_writes, writes);
    // The refused type is recorded all the same and the shadow is cleared, although nothing was
    // written to the chip. CARDTYPE_CURRENT then means type 4 and is refused too, until a known
    // type is applied.
    EXPECT_EQ(hal.bProtocol, 4);
    EXPECT_EQ(hal.wShadow[HWCFG_PARITY], 0);
    EXPECT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_CURRENT), 0x0221);
    EXPECT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_ISO14443A), 0);
}

TEST_F(HalTest, ReapplyingTheCurrentTypeRestoresShadowValues) {
    start_type_a();
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_PARITY, 0), 0);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TX_CRC, 1), 0);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 10), 0);
    // Raw register writes and ProgramTimeout do not go through SetConfig: the chip now disagrees
    // with the configured values, and reapplying has to bring those back.
    ASSERT_EQ(phhalHw_WriteRegister(&hal, ManualRCVReg, 0x00), 0);
    ASSERT_EQ(phhalHw_WriteRegister(&hal, TxModeReg, 0x00), 0);
    ASSERT_EQ(phhalHw_Rc523_ProgramTimeout(&hal, 0, 150), 0);
    ASSERT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_CURRENT), 0);
    EXPECT_EQ(reg(ManualRCVReg) & 0x10, 0x10);
    EXPECT_EQ(reg(TxModeReg) & 0x80, 0x80);
    EXPECT_EQ(hal.bTimeoutUnitMs, 1);
    EXPECT_EQ(prescaler(), 1u); // 10 ms
    // 10 ms is 135600 ticks plus 615, and 136215 / 3 = 45405.
    EXPECT_EQ(reload(), 45405);
}

TEST_F(HalTest, DataRateRulesOfFelicaAndPassiveInitiator) {
    ASSERT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_FELICA), 0);
    EXPECT_EQ(phhalHw_SetConfig(&hal, HWCFG_TX_RATE, 3), 0x0221);
    // FeliCa uses one rate both ways, so setting the transmit rate moves the receive rate as well.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TX_RATE, 2), 0);
    uint16_t value = 0;
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_RX_RATE, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(reg(RxModeReg) & 0x70, 0x20);
    EXPECT_EQ(reg(ModWidthReg), 0x0A);

    ASSERT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_PASSIVE_INITIATOR), 0);
    EXPECT_EQ(phhalHw_SetConfig(&hal, HWCFG_RX_RATE, 3), 0x0221);
    // Leaving rate 0 turns the passive initiator from type A to FeliCa settings, with CRC on and
    // parity off; going back to 0 below restores the type A ones.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_RX_RATE, 1), 0);
    EXPECT_EQ(reg(RxModeReg), 0x92); // CRC on as the row says, 212 kbit/s, FeliCa framing
    EXPECT_EQ(reg(RxThresholdReg), 0x55);
    EXPECT_EQ(reg(ManualRCVReg) & 0x10, 0x10); // parity off
    EXPECT_EQ(reg(TxModeReg) & 0x80, 0x80);    // transmit CRC on
    for (uint16_t id : {HWCFG_TX_CRC, HWCFG_RX_CRC}) {
        ASSERT_EQ(phhalHw_GetConfig(&hal, id, &value), 0);
        EXPECT_EQ(value, 1);
    }
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_US, &value), 0);
    EXPECT_EQ(value, 150);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_RX_RATE, 0), 0);
    EXPECT_EQ(reg(RxModeReg), 0x00); // CRC off as the type A row says, 106 kbit/s
    EXPECT_EQ(reg(RxThresholdReg), 0x42);
    EXPECT_EQ(reg(ManualRCVReg) & 0x10, 0x00);
    EXPECT_EQ(reg(TxModeReg) & 0x80, 0x00);
}

TEST_F(HalTest, FieldSwitchingAndSoftReset) {
    start_type_a();
    EXPECT_EQ(reg(TxControlReg) & 0x03, 0x03);
    EXPECT_TRUE(chip->field_on());
    ASSERT_EQ(phhalHw_FieldOff(&hal), 0);
    // Field off clears driver bits 0 and 1 and leaves the 0x84 of the protocol settings.
    EXPECT_EQ(reg(TxControlReg), 0x84);
    ASSERT_EQ(phhalHw_ApplyProtocolSettings(&hal, CARDTYPE_PASSIVE_TARGET), 0);
    const uint8_t before = reg(TxControlReg);
    EXPECT_EQ(phhalHw_FieldOn(&hal), 0x0225);
    EXPECT_EQ(reg(TxControlReg), before);

    chip->write_log.clear();
    chip->log_writes = true;
    ASSERT_EQ(phhalHw_Rc523_SoftReset(&hal), 0);
    // Idle stops a running command, 0x7F clears the interrupt flags, and only then is the soft
    // reset command 0x0F written.
    EXPECT_EQ(chip->write_log, (std::vector<std::pair<uint8_t, uint8_t>>{
                                   {CommandReg, 0x00}, {ComIrqReg, 0x7F}, {CommandReg, 0x0F}}));
    // The passive target settings had put 0x30 here, so 0x48 shows that the reset took place.
    EXPECT_EQ(reg(RFCfgReg), 0x48);
}
} // namespace
