// The driver's register table (reader/hal/hal_rc523.h) against the chip's (the model's,
// sim/models/rc523_regs.h). The two are kept apart on purpose: one is what the driver believes,
// the other what the chip does. These tests show that they agree on every register address,
// command code and bit the driver names: by the chip table's name of each address, by the
// model's own constants where it has them, and by the chip's behaviour (driven through the
// model's register interface, not through the HAL) for the bits only the driver names.
#include "hal_fixture.h"

#include "sim/models/rc523_regs.h"

#include <ostream>
#include <string>

namespace {
struct NamedValue {
    const char *name;
    unsigned driver;
    unsigned chip;
};

// One row per register the driver names: its address in both tables; the chip table's row at
// that address carries the same name.
#define REGISTER_ROW(reg)                                                                          \
    NamedValue {                                                                                   \
#reg, rc523reg::reg, rc523::reg                                                            \
    }

TEST(HalRegisterTable, EveryRegisterAddressMatchesTheChipTable) {
    const NamedValue rows[] = {
        REGISTER_ROW(CommandReg),      REGISTER_ROW(ComIEnReg),       REGISTER_ROW(DivIEnReg),
        REGISTER_ROW(ComIrqReg),       REGISTER_ROW(DivIrqReg),       REGISTER_ROW(ErrorReg),
        REGISTER_ROW(Status1Reg),      REGISTER_ROW(Status2Reg),      REGISTER_ROW(FIFODataReg),
        REGISTER_ROW(FIFOLevelReg),    REGISTER_ROW(WaterLevelReg),   REGISTER_ROW(ControlReg),
        REGISTER_ROW(BitFramingReg),   REGISTER_ROW(CollReg),         REGISTER_ROW(ModeReg),
        REGISTER_ROW(TxModeReg),       REGISTER_ROW(RxModeReg),       REGISTER_ROW(TxControlReg),
        REGISTER_ROW(TxAutoReg),       REGISTER_ROW(RxSelReg),        REGISTER_ROW(RxThresholdReg),
        REGISTER_ROW(ManualRCVReg),    REGISTER_ROW(TypeBReg),        REGISTER_ROW(SerialSpeedReg),
        REGISTER_ROW(CRCResultRegH),   REGISTER_ROW(CRCResultRegL),   REGISTER_ROW(GsNOffReg),
        REGISTER_ROW(ModWidthReg),     REGISTER_ROW(RFCfgReg),        REGISTER_ROW(GsNOnReg),
        REGISTER_ROW(CWGsPReg),        REGISTER_ROW(ModGsPReg),       REGISTER_ROW(TModeReg),
        REGISTER_ROW(TPrescalerReg),   REGISTER_ROW(TReloadRegH),     REGISTER_ROW(TReloadRegL),
        REGISTER_ROW(TCounterValRegH), REGISTER_ROW(TCounterValRegL), REGISTER_ROW(VersionReg),
    };
    for (const NamedValue &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.driver, row.chip);
        ASSERT_LT(row.driver, RC523_REGISTERS.size());
        EXPECT_EQ(std::string(RC523_REGISTERS[row.driver].name), row.name);
    }
}

#define VALUE_ROW(driver, chip)                                                                    \
    NamedValue {                                                                                   \
#driver, driver, rc523::chip                                                               \
    }

TEST(HalRegisterTable, CommandsAndBitsMatchTheChipConstants) {
    const NamedValue rows[] = {
        // CommandReg bits 3..0.
        VALUE_ROW(RC523_CMD_IDLE, CMD_IDLE),
        VALUE_ROW(RC523_CMD_CONFIGURE, CMD_MEM),
        VALUE_ROW(RC523_CMD_RANDOM_ID, CMD_GENERATE_RANDOM_ID),
        VALUE_ROW(RC523_CMD_CALC_CRC, CMD_CALC_CRC),
        VALUE_ROW(RC523_CMD_TRANSMIT, CMD_TRANSMIT),
        VALUE_ROW(RC523_CMD_NO_CMD_CHANGE, CMD_NO_CMD_CHANGE),
        VALUE_ROW(RC523_CMD_RECEIVE, CMD_RECEIVE),
        VALUE_ROW(RC523_CMD_TRANSCEIVE, CMD_TRANSCEIVE),
        VALUE_ROW(RC523_CMD_AUTOCOLL, CMD_AUTOCOLL),
        VALUE_ROW(RC523_CMD_MF_AUTHENT, CMD_MF_AUTHENT),
        VALUE_ROW(RC523_CMD_SOFT_RESET, CMD_SOFT_RESET),
        // ComIrqReg / ComIEnReg, DivIrqReg / DivIEnReg.
        VALUE_ROW(RC523_IRQ_TX, IRQ_TX),
        VALUE_ROW(RC523_IRQ_RX, IRQ_RX),
        VALUE_ROW(RC523_IRQ_IDLE, IRQ_IDLE),
        VALUE_ROW(RC523_IRQ_HIALERT, IRQ_HIALERT),
        VALUE_ROW(RC523_IRQ_ERR, IRQ_ERR),
        VALUE_ROW(RC523_IRQ_TIMER, IRQ_TIMER),
        VALUE_ROW(RC523_DIVIRQ_CRC, DIVIRQ_CRC),
        // ErrorReg.
        VALUE_ROW(RC523_ERR_WR, ERR_WR),
        VALUE_ROW(RC523_ERR_TEMP, ERR_TEMP),
        VALUE_ROW(RC523_ERR_BUFFER_OVFL, ERR_BUFFER_OVFL),
        VALUE_ROW(RC523_ERR_COLL, ERR_COLL),
        VALUE_ROW(RC523_ERR_CRC, ERR_CRC),
        VALUE_ROW(RC523_ERR_PARITY, ERR_PARITY),
        VALUE_ROW(RC523_ERR_PROTOCOL, ERR_PROTOCOL),
        // Status1Reg, Status2Reg.
        VALUE_ROW(RC523_STATUS1_CRC_READY, ST1_CRC_READY),
        VALUE_ROW(RC523_STATUS1_IRQ, ST1_IRQ),
        VALUE_ROW(RC523_STATUS1_TRUNNING, ST1_TRUNNING),
        VALUE_ROW(RC523_STATUS2_CRYPTO1_ON, ST2_CRYPTO1_ON),
        // FIFO size.
        VALUE_ROW(RC523_FIFO_BYTES, FIFO_BYTES),
    };
    for (const NamedValue &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.driver, row.chip);
    }
}

// The interrupt source sets the driver waits on hold only interrupt bits: never the Set1 / Set2
// selector (bit 7), which in the enable registers inverts the IRQ pin instead.
TEST(HalRegisterTable, InterruptSetsHoldOnlyInterruptBits) {
    struct Row {
        const char *name;
        unsigned bits;
    };
    const Row rows[] = {
        {"RC523_IRQS_TX_DONE", RC523_IRQS_TX_DONE},
        {"RC523_IRQS_RX_WAIT", RC523_IRQS_RX_WAIT},
        {"RC523_IRQS_RX_END", RC523_IRQS_RX_END},
        {"RC523_IRQS_AUTH_ENABLE", RC523_IRQS_AUTH_ENABLE},
        {"RC523_IRQS_CMD_END", RC523_IRQS_CMD_END},
        {"RC523_IRQS_TIMER_END", RC523_IRQS_TIMER_END},
        {"RC523_IRQ_CLEAR_ALL", RC523_IRQ_CLEAR_ALL},
    };
    const unsigned com_bits = rc523::IRQ_TX | rc523::IRQ_RX | rc523::IRQ_IDLE | rc523::IRQ_HIALERT |
                              rc523::IRQ_LOALERT | rc523::IRQ_ERR | rc523::IRQ_TIMER;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.bits & rc523::IRQ_SET, 0u);
        EXPECT_EQ(row.bits & ~com_bits, 0u);
    }
    // Clearing every flag of either register: all its flags with the selector at 0.
    EXPECT_EQ(RC523_IRQ_CLEAR_ALL, com_bits);
    EXPECT_EQ(RC523_IRQ_CLEAR_ALL & rc523::DIVIRQ_MASK, rc523::DIVIRQ_MASK);
}

#undef REGISTER_ROW
#undef VALUE_ROW

// The bits the driver calls read-only or write-only (actions) are not bits a host write stores in
// the chip table; the timer's TAuto bit is.
TEST(HalRegisterTable, ActionAndReadOnlyBitsAreNotStoredBits) {
    struct Row {
        const char *name;
        uint8_t address;
        uint8_t bits;
        bool stored;
    };
    const Row rows[] = {
        {"RC523_CONTROL_TSTART_NOW", rc523reg::ControlReg, RC523_CONTROL_TSTART_NOW, false},
        {"RC523_CONTROL_RX_LAST_BITS", rc523reg::ControlReg, RC523_CONTROL_RX_LAST_BITS, false},
        {"RC523_BITFRAMING_START_SEND", rc523reg::BitFramingReg, RC523_BITFRAMING_START_SEND,
         false},
        {"RC523_FIFO_FLUSH", rc523reg::FIFOLevelReg, RC523_FIFO_FLUSH, false},
        {"RC523_FIFO_LEVEL_MASK", rc523reg::FIFOLevelReg, RC523_FIFO_LEVEL_MASK, false},
        {"RC523_TMODE_TAUTO", rc523reg::TModeReg, RC523_TMODE_TAUTO, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint8_t writable = RC523_REGISTERS[row.address].writable;
        EXPECT_EQ(writable & row.bits, row.stored ? row.bits : 0);
    }
}

// The bits only the driver names, shown on the chip itself.
class HalChipBitsTest : public HalTest {
  protected:
    void SetUp() override {
        HalTest::SetUp();
        chip->write_register(rc523reg::CommandReg, RC523_CMD_IDLE);
    }
    unsigned fifo_level() {
        return chip->read_register(rc523reg::FIFOLevelReg) & RC523_FIFO_LEVEL_MASK;
    }
    bool timer_running() {
        return (chip->read_register(rc523reg::Status1Reg) & RC523_STATUS1_TRUNNING) != 0;
    }
    // The longest timer setting: it does not run out during a test.
    void long_timer(uint8_t tmode) {
        chip->write_register(rc523reg::TModeReg, static_cast<uint8_t>(tmode | 0x0F));
        chip->write_register(rc523reg::TPrescalerReg, 0xFF);
        chip->write_register(rc523reg::TReloadRegH, 0xFF);
        chip->write_register(rc523reg::TReloadRegL, 0xFF);
    }
    // Polls ComIrqReg (a bounded number of bus accesses) until one of `bits` shows.
    bool irq_within(uint8_t bits, int reads) {
        for (int i = 0; i < reads; ++i)
            if (chip->read_register(rc523reg::ComIrqReg) & bits)
                return true;
        return false;
    }
};

TEST_F(HalChipBitsTest, FifoLevelCountsEveryByteAndFlushEmptiesIt) {
    chip->write_register(rc523reg::FIFOLevelReg, RC523_FIFO_FLUSH);
    EXPECT_EQ(fifo_level(), 0u);
    for (unsigned i = 0; i < RC523_FIFO_BYTES; ++i)
        chip->write_register(rc523reg::FIFODataReg, static_cast<uint8_t>(i));
    EXPECT_EQ(fifo_level(), RC523_FIFO_BYTES); // a full FIFO still fits the level mask
    chip->write_register(rc523reg::FIFOLevelReg, RC523_FIFO_FLUSH);
    EXPECT_EQ(fifo_level(), 0u);
}

TEST_F(HalChipBitsTest, TStartNowStartsTheTimer) {
    long_timer(0);
    ASSERT_FALSE(timer_running());
    const uint8_t control = chip->read_register(rc523reg::ControlReg);
    chip->write_register(rc523reg::ControlReg,
                         static_cast<uint8_t>(control | RC523_CONTROL_TSTART_NOW));
    EXPECT_TRUE(timer_running());
}

TEST_F(HalChipBitsTest, InterruptFlagsClearWithTheSelectorAtZero) {
    chip->write_register(rc523reg::ComIrqReg,
                         static_cast<uint8_t>(rc523::IRQ_SET | RC523_IRQ_TIMER | RC523_IRQ_ERR));
    chip->write_register(rc523reg::DivIrqReg,
                         static_cast<uint8_t>(rc523::IRQ_SET | RC523_DIVIRQ_CRC));
    ASSERT_EQ(chip->read_register(rc523reg::ComIrqReg) & (RC523_IRQ_TIMER | RC523_IRQ_ERR),
              RC523_IRQ_TIMER | RC523_IRQ_ERR);
    ASSERT_EQ(chip->read_register(rc523reg::DivIrqReg) & RC523_DIVIRQ_CRC, RC523_DIVIRQ_CRC);
    chip->write_register(rc523reg::ComIrqReg, RC523_IRQ_CLEAR_ALL);
    chip->write_register(rc523reg::DivIrqReg, RC523_IRQ_CLEAR_ALL);
    EXPECT_EQ(chip->read_register(rc523reg::ComIrqReg) & (RC523_IRQ_TIMER | RC523_IRQ_ERR), 0);
    EXPECT_EQ(chip->read_register(rc523reg::DivIrqReg) & RC523_DIVIRQ_CRC, 0);
}

// Transceive sends nothing until StartSend; TAuto starts the timer when a frame has been sent.
struct TAutoRow {
    const char *what;
    uint8_t tmode;
    bool timer_after_frame;
};
void PrintTo(const TAutoRow &row, std::ostream *out) {
    *out << row.what;
}

class HalStartSendTest : public HalChipBitsTest, public ::testing::WithParamInterface<TAutoRow> {};

TEST_P(HalStartSendTest, StartSendSendsTheFrameAndTAutoStartsTheTimer) {
    const TAutoRow &row = GetParam();
    chip->write_register(rc523reg::TxControlReg, 0x83); // both antenna drivers on
    long_timer(row.tmode);
    chip->write_register(rc523reg::ComIrqReg, RC523_IRQ_CLEAR_ALL);
    chip->write_register(rc523reg::FIFODataReg, 0x26);
    chip->write_register(rc523reg::BitFramingReg, 0x07); // seven bits: a REQA
    chip->write_register(rc523reg::CommandReg, RC523_CMD_TRANSCEIVE);
    EXPECT_FALSE(irq_within(RC523_IRQ_TX, 5)); // a 7-bit frame takes well under one access
    EXPECT_TRUE(chip->air_log.empty());
    const uint8_t framing = chip->read_register(rc523reg::BitFramingReg);
    chip->write_register(rc523reg::BitFramingReg,
                         static_cast<uint8_t>(framing | RC523_BITFRAMING_START_SEND));
    ASSERT_TRUE(irq_within(RC523_IRQ_TX, 20));
    ASSERT_EQ(chip->air_log.size(), 1u);
    EXPECT_EQ(chip->air_log[0].frame.bytes, std::vector<uint8_t>{0x26});
    EXPECT_EQ(timer_running(), row.timer_after_frame);
}

INSTANTIATE_TEST_SUITE_P(TAuto, HalStartSendTest,
                         ::testing::Values(TAutoRow{"WithTAuto", RC523_TMODE_TAUTO, true},
                                           TAutoRow{"WithoutTAuto", 0, false}),
                         [](const auto &row_info) { return std::string(row_info.param.what); });
} // namespace
