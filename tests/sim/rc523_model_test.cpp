// The RC523/PN512 model at its register interface, driven through the driver's ioctls as the
// reader stack drives it: reset values, register semantics, FIFO, timer, CRC unit, frames,
// collisions, MFAuthent, field and faults.
#include "platform/platform.h"
#include "sim/models/rc523_model.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/sim_fixture.h"

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

using namespace rc523;

namespace {
// Drives the chip model through register reads and writes, places scripted cards in its field and
// compares flags, FIFO contents, errors and timing. ChipBoard resets the process's simulated
// board, opens the device and offers the register sequences that the tests build on. Tests on the
// fixture get one ChipBoard each, while table tests build one per row so that no register, flag or
// card carries over. Time is simulated: a register request costs bus time and plat_usleep advances
// the same clock, so answers, timers and commands progress as a test polls or sleeps. The usual
// order is mode registers, field and flags, FIFO, command, then StartSend.
constexpr unsigned long READ_REG = 0x40045002;
constexpr unsigned long WRITE_REG = 0x80045003;

// A fresh simulated board with the chip's device open, and the register-level moves the reader
// stack makes. One per test (through the fixture) or one per table row.
class ChipBoard {
  public:
    // The board is reset before the model is looked up and the device opened, so that both belong
    // to the fresh board. The checks are EXPECT and not ASSERT because a fatal assertion returns
    // from its function and cannot be used in a constructor.
    ChipBoard() {
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        chip = board_model<Rc523Model>(sim_local_board());
        EXPECT_NE(chip, nullptr);
        fd = plat_open("/dev/pn512", O_RDWR);
        EXPECT_GE(fd, 0);
    }
    ~ChipBoard() { plat_close(fd); }
    // A copy would close the same descriptor a second time.
    ChipBoard(const ChipBoard &) = delete;
    ChipBoard &operator=(const ChipBoard &) = delete;

    // The four-byte block carries the register address in byte 0, and the driver puts the value in
    // byte 1. A read can have side effects: reading FIFODataReg takes a byte out of the FIFO, and
    // a successful request moves the clock on.
    uint8_t rd(uint8_t address) {
        uint8_t block[4] = {address, 0, 0, 0};
        EXPECT_EQ(plat_ioctl(fd, READ_REG, block), 0);
        return block[1];
    }
    void wr(uint8_t address, uint8_t value) {
        uint8_t block[4] = {address, value, 0, 0};
        EXPECT_EQ(plat_ioctl(fd, WRITE_REG, block), 0);
    }
    void write_fifo(const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes)
            wr(FIFODataReg, b);
    }
    // The level is read once, before the data, because each data read lowers it. The FIFO is empty
    // afterwards, so a second call returns only what arrived in between.
    std::vector<uint8_t> read_fifo() {
        std::vector<uint8_t> out(rd(FIFOLevelReg));
        for (auto &b : out)
            b = rd(FIFODataReg);
        return out;
    }
    // Polls ComIrqReg until one of `bits` shows; false after `limit` reads.
    bool poll_irq(uint8_t bits, int limit = 10000) {
        // No sleep is needed, as each read itself takes bus time and brings the awaited event
        // closer. With bus_time_ns at 1000, the default limit covers about 10 ms of simulated
        // time. The read does not clear the flag it finds.
        for (int i = 0; i < limit; ++i)
            if (rd(ComIrqReg) & bits)
                return true;
        return false;
    }
    // The halves come from two requests, and a running timer counts on between them. The result is
    // exact once the timer has stopped.
    unsigned timer_value() { return (rd(TCounterValRegH) << 8) | rd(TCounterValRegL); }
    // The test shares ownership of the card with the chip, so it can add answers to the script
    // after placing it and inspect what the card received.
    std::shared_ptr<ScriptCard> place_card() {
        auto card = std::make_shared<ScriptCard>();
        chip->add_card(card);
        return card;
    }
    // Type A at 106 kbit/s, field on, flags cleared: what the reader stack sets up.
    void field_on_type_a() {
        wr(TxControlReg, 0x83);
        // With bit 7 clear, the write clears the seven marked flags. Flags are already set after a
        // reset (0x14), and one left standing would end a later poll at once.
        wr(ComIrqReg, 0x7F);
    }
    // REQA: 7-bit frame with Transceive and StartSend.
    void send_reqa() {
        // StartSend comes last because it starts a frame for a Transceive that is already running.
        // The final write repeats the 7 (0x87 = 0x80 | 7), since it replaces the whole register
        // and would otherwise ask for a full last byte.
        write_fifo({0x26});
        wr(BitFramingReg, 0x07);
        wr(CommandReg, CMD_TRANSCEIVE);
        wr(BitFramingReg, 0x87);
    }
    // A whole frame with Transceive and StartSend.
    void transceive(const std::vector<uint8_t> &bytes) {
        // The closing 0x80 also sets the number of bits in the last byte to 0, which means all
        // eight are sent.
        write_fifo(bytes);
        wr(CommandReg, CMD_TRANSCEIVE);
        wr(BitFramingReg, 0x80);
    }

    // Borrowed from the board and not freed here; another reset of the board would call for a new
    // lookup.
    Rc523Model *chip = nullptr;
    int fd = -1;

  private:
    // Ready before the constructor body uses its path, and destroyed after the destructor body has
    // closed the device.
    TempDir dir_;
};

// Inheriting from ChipBoard lets test bodies call rd, wr and the other helpers without naming an
// object, and gives each test a new board because gtest builds a new fixture for each.
class Rc523ModelTest : public ::testing::Test, protected ChipBoard {};

TEST_F(Rc523ModelTest, EveryRegisterReadsItsResetValue) {
    for (const Rc523Register &r : RC523_REGISTERS) {
        SCOPED_TRACE(r.name);
        // The version is a property of the chip variant and not of the common register table; the
        // board's own model is a PN512 V2.
        const uint8_t expected = r.address == VersionReg ? RC523_VARIANT_PN512_V2.version : r.reset;
        EXPECT_EQ(rd(r.address), expected);
    }
}

TEST_F(Rc523ModelTest, VersionRegisterFollowsTheVariant) {
    for (const Rc523Variant &v :
         {RC523_VARIANT_PN512_V1, RC523_VARIANT_PN512_V2, RC523_VARIANT_RC522_V1,
          RC523_VARIANT_RC522_V2, RC523_VARIANT_CLONE}) {
        SCOPED_TRACE(v.name);
        // The extra model is called directly because the open device leads to the board's own
        // chip.
        Rc523Model other(sim_local_board(), v);
        EXPECT_EQ(other.read_register(VersionReg), v.version);
        // The write must have no effect, so the second read still gives the variant's version.
        other.write_register(VersionReg, 0x00);
        EXPECT_EQ(other.read_register(VersionReg), v.version);
    }
}

TEST(Rc523Model, WritesKeepReadOnlyAndWriteOnlyBits) {
    // read_back is what survives of the written value. For example, BitFramingReg takes 0xF7 but
    // shows 0x77 because bit 7 is a trigger and not storage, and CRCResultRegH stays at its reset
    // value 0xFF whatever is written.
    struct Row {
        const char *what;
        uint8_t address;
        uint8_t write;
        uint8_t read_back;
    } rows[] = {
        {"ErrorReg is read-only", ErrorReg, 0xFF, 0x00},
        {"CollReg keeps CollPosNotValid", CollReg, 0x00, 0x20},
        {"StartSend reads 0", BitFramingReg, 0xF7, 0x77},
        {"TStartNow/TStopNow read 0, RxLastBits read-only", ControlReg, 0xC7, 0x00},
        {"WaterLevel has 6 bits", WaterLevelReg, 0xFF, 0x3F},
        {"Status2 crypto bit is not set by the host", Status2Reg, 0x08, 0x00},
        {"FIFOLevel bits 6..0 are read-only", FIFOLevelReg, 0x15, 0x00},
        {"CRCResult is read-only", CRCResultRegH, 0x12, 0xFF},
        {"TCounterVal is read-only", TCounterValRegL, 0x34, 0x00},
        {"plain register stores every bit", TReloadRegL, 0xA5, 0xA5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A row may do more than store bits: the ControlReg row also writes the timer's start and
        // stop bits. A new board keeps that from the rows after it.
        ChipBoard b;
        b.wr(row.address, row.write);
        EXPECT_EQ(b.rd(row.address), row.read_back);
    }
}

// Bit 7 of the written value chooses the action: 1 sets the marked flags, 0 clears them, and
// unmarked flags keep their state. So after 0x41 has been set, writing 0x01 clears bit 0 alone and
// leaves 0x40.
TEST_F(Rc523ModelTest, InterruptFlagsAreSetOrClearedBySetBit) {
    EXPECT_EQ(rd(ComIrqReg), 0x14);
    wr(ComIrqReg, 0x7F);
    EXPECT_EQ(rd(ComIrqReg), 0x00);
    wr(ComIrqReg, 0x80 | 0x41);
    EXPECT_EQ(rd(ComIrqReg), 0x41);
    wr(ComIrqReg, 0x01);
    EXPECT_EQ(rd(ComIrqReg), 0x40);
    wr(DivIrqReg, 0x80 | DIVIRQ_CRC);
    EXPECT_EQ(rd(DivIrqReg), DIVIRQ_CRC);
    wr(DivIrqReg, 0x7F);
    EXPECT_EQ(rd(DivIrqReg), 0x00);
}

TEST_F(Rc523ModelTest, Status1IrqIsFlagsAndEnablesOverBothRegisters) {
    wr(ComIrqReg, 0x7F);
    wr(ComIEnReg, 0x80 | IRQ_TIMER);
    // The enable bit alone does not raise the interrupt; the flag must be set as well.
    EXPECT_FALSE(rd(Status1Reg) & ST1_IRQ);
    wr(ComIrqReg, 0x80 | IRQ_TIMER);
    EXPECT_TRUE(rd(Status1Reg) & ST1_IRQ);
    wr(ComIEnReg, 0x80); // bit 7 only inverts the pin
    EXPECT_FALSE(rd(Status1Reg) & ST1_IRQ);
    // The timer flag is still set but no longer enabled, so the interrupt seen next comes from the
    // second register pair alone.
    wr(DivIEnReg, DIVIRQ_CRC);
    wr(DivIrqReg, 0x80 | DIVIRQ_CRC);
    EXPECT_TRUE(rd(Status1Reg) & ST1_IRQ);
}

TEST_F(Rc523ModelTest, FifoHolds64BytesThenOverflowsUntilFlushed) {
    std::vector<uint8_t> bytes(64);
    // The values 0, 3, 6 up to 189 are all different, so a lost, repeated or swapped byte would
    // show in the comparison below.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 3);
    write_fifo(bytes);
    EXPECT_EQ(rd(FIFOLevelReg), 64);
    EXPECT_EQ(rd(ErrorReg), 0x00);
    // The 65th byte is dropped: the level stays at 64, and the later read returns the first 64
    // bytes unchanged.
    wr(FIFODataReg, 0xEE);
    EXPECT_EQ(rd(FIFOLevelReg), 64);
    EXPECT_EQ(rd(ErrorReg), ERR_BUFFER_OVFL);
    EXPECT_TRUE(rd(ComIrqReg) & IRQ_ERR);
    EXPECT_EQ(read_fifo(), bytes);
    write_fifo({1, 2, 3});
    // Writing bit 7 flushes the FIFO. It discards the three bytes and clears the overflow error,
    // which reading the FIFO empty is not relied on to do.
    wr(FIFOLevelReg, 0x80);
    EXPECT_EQ(rd(FIFOLevelReg), 0);
    EXPECT_EQ(rd(ErrorReg), 0x00);
}

// With a water level of 8, LoAlert shows while at most 8 bytes are stored, and HiAlert while at
// most 8 places are free, that is from 64 - 8 = 56 bytes. The rows sit on both sides of each
// limit.
TEST(Rc523Model, WaterLevelDrivesHiAndLoAlert) {
    struct Row {
        unsigned level;
        uint8_t alerts;
    } rows[] = {{0, ST1_LOALERT}, {8, ST1_LOALERT},  {9, 0},
                {55, 0},          {56, ST1_HIALERT}, {64, ST1_HIALERT}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.level);
        ChipBoard b;
        b.wr(WaterLevelReg, 8);
        b.write_fifo(std::vector<uint8_t>(row.level, 0x55));
        EXPECT_EQ(b.rd(Status1Reg) & (ST1_HIALERT | ST1_LOALERT), row.alerts);
    }
}

TEST(Rc523Model, CalcCrcUsesThePresetOfModeReg) {
    const std::vector<uint8_t> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct Row {
        const char *what;
        uint8_t preset_bits;
        std::vector<uint8_t> data;
        uint16_t crc;
    } rows[] = {
        {"CRC_A of 00 00", 0x01, {0x00, 0x00}, 0x1EA0},
        {"CRC_A of 12 34", 0x01, {0x12, 0x34}, 0xCF26},
        {"CRC_A check value", 0x01, check, 0xBF05},
        {"preset 0000 (KERMIT) check value", 0x00, check, 0x2189},
        {"preset FFFF (MCRF4XX) check value", 0x03, check, 0x6F91},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        // The two lowest bits of ModeReg select the preset, so preset bits 0x01 give 0x3D. The
        // write must come before the command, which starts from the preset chosen by then.
        b.wr(ModeReg, static_cast<uint8_t>(0x3C | row.preset_bits));
        // Cleared first so that the flag checked below can come only from this calculation.
        b.wr(DivIrqReg, 0x7F);
        b.write_fifo(row.data);
        b.wr(CommandReg, CMD_CALC_CRC);
        EXPECT_TRUE(b.rd(DivIrqReg) & DIVIRQ_CRC);
        EXPECT_TRUE(b.rd(Status1Reg) & ST1_CRC_READY);
        EXPECT_EQ(b.rd(FIFOLevelReg), 0);
        // The high register holds the upper byte: 0xBF05 reads as 0xBF in CRCResultRegH and 0x05
        // in CRCResultRegL.
        EXPECT_EQ((b.rd(CRCResultRegH) << 8) | b.rd(CRCResultRegL), row.crc);
        EXPECT_EQ(b.rd(CommandReg) & 0x0F, CMD_CALC_CRC); // runs until Idle is written
    }
}

TEST_F(Rc523ModelTest, TimerExpiresAfterItsPeriodOnTheChipClock) {
    // A bus time of 1 us sets the resolution of the polling loop, which is why a tolerance of 2 us
    // is enough below.
    chip->bus_time_ns = 1000;
    wr(TModeReg, 0x00);
    wr(TPrescalerReg, 0x00);
    wr(TReloadRegH, 0x05); // reload 1355: (1355 + 1) / 13.56 MHz = 100 us
    wr(TReloadRegL, 0x4B);
    // Cleared before the start, so the poll cannot be satisfied by an older timer flag.
    wr(ComIrqReg, 0x7F);
    wr(ControlReg, 0x40); // TStartNow
    const double start_us = chip->now_us();
    EXPECT_TRUE(rd(Status1Reg) & ST1_TRUNNING);
    ASSERT_TRUE(poll_irq(IRQ_TIMER));
    EXPECT_NEAR(chip->now_us() - start_us, 100.0, 2.0);
    // TModeReg is 0, so the timer does not restart by itself: it stops on expiry and the counter
    // rests at 0.
    EXPECT_FALSE(rd(Status1Reg) & ST1_TRUNNING);
    EXPECT_EQ((rd(TCounterValRegH) << 8) | rd(TCounterValRegL), 0);
}

TEST_F(Rc523ModelTest, TimerCountsDownAndStopsOnTStopNow) {
    chip->bus_time_ns = 1000;
    wr(TModeReg, 0x00);
    wr(TPrescalerReg, 0x00);
    // 65536 cycles last about 4.8 ms, so the timer cannot expire during the few reads below.
    wr(TReloadRegH, 0xFF);
    wr(TReloadRegL, 0xFF);
    wr(ControlReg, 0x40);
    // The counter drops by about 14 per 1 us request. Starting from 0xFFFF, the high byte stays at
    // 0xFF over these reads, so the two halves fit together although they are read one after the
    // other.
    const unsigned first = (rd(TCounterValRegH) << 8) | rd(TCounterValRegL);
    const unsigned second = (rd(TCounterValRegH) << 8) | rd(TCounterValRegL);
    EXPECT_LT(second, first);
    wr(ControlReg, 0x80); // TStopNow
    const unsigned stopped = (rd(TCounterValRegH) << 8) | rd(TCounterValRegL);
    // A running timer would lose about 13,560 counts in this time, so an unchanged value shows
    // that it has stopped.
    plat_usleep(1000);
    EXPECT_EQ((rd(TCounterValRegH) << 8) | rd(TCounterValRegL), stopped);
    EXPECT_FALSE(rd(Status1Reg) & ST1_TRUNNING);
}

TEST_F(Rc523ModelTest, BoardSleepAdvancesTheChipClock) {
    rd(VersionReg);
    const double before_us = chip->now_us();
    plat_usleep(5000);
    rd(VersionReg);
    // The interval holds the sleep and the one read after it. The first read of the test lies
    // before the first sample and does not count.
    EXPECT_NEAR(chip->now_us() - before_us, 5000.0 + RC523_DEFAULT_BUS_TIME_NS / 1000.0, 1.0);
}

// One clock: a driver request takes its bus time on the board clock, and the chip clock is the
// board time since the chip was made, so the reader's busy waits cost the daemon board time.
TEST_F(Rc523ModelTest, DriverRequestsTakeTheirBusTimeOnTheBoardClock) {
    Board &board = sim_local_board();
    const uint64_t start_us = board_now_us(board);
    for (int i = 0; i < 10; ++i)
        rd(VersionReg);
    // The nanoseconds are summed before the division, so a part of a microsecond in the bus time
    // is not dropped ten times.
    EXPECT_EQ(board_now_us(board) - start_us, 10 * RC523_DEFAULT_BUS_TIME_NS / 1000);
    EXPECT_EQ(plat_monotonic_us(), board_now_us(board));
    // The board clock does not begin at zero, so its start time is subtracted before the
    // conversion to carrier cycles.
    EXPECT_EQ(chip->now_fc(), Rc523Model::us_to_fc(board_now_us(board) - BOARD_START_TIME_US));

    // Bus times below a microsecond add up on the board clock instead of being lost.
    chip->bus_time_ns = 250;
    const uint64_t fast_start_us = board_now_us(board);
    for (int i = 0; i < 8; ++i)
        wr(ComIrqReg, 0x7F);
    // Eight requests of 250 ns make 2000 ns. Rounding each one down to whole microseconds would
    // give 0.
    EXPECT_EQ(board_now_us(board) - fast_start_us, 2u);

    // A failed request never reached the chip's bus: no time.
    chip->fail_next(1, EIO);
    uint8_t block[4] = {VersionReg, 0, 0, 0};
    const uint64_t before_fail_us = board_now_us(board);
    EXPECT_EQ(plat_ioctl(fd, READ_REG, block), -1);
    EXPECT_EQ(board_now_us(board), before_fail_us);
}

// On the board server's real-time board the host's request is faster than the I2C bus it stands
// for: the chip clock still moves on by a bus time per request and never falls behind the board.
TEST(Rc523Model, OnARealTimeBoardEachRequestTakesAtLeastTheBusTime) {
    TempDir dir;
    Board board;
    // The last argument selects real time. This board is a local one, separate from the board that
    // ChipBoard resets, and the model is called directly without a device.
    ASSERT_EQ(board_init(board, dir.path(), true), 0);
    Rc523Model chip(board);
    const uint64_t start_us = board_now_us(board);
    constexpr uint64_t REQUESTS = 1000;
    for (uint64_t i = 0; i < REQUESTS; ++i)
        (void)chip.read_register(VersionReg);
    const uint64_t elapsed_us = board_now_us(board) - start_us;
    // A lower bound: the chip clock may run ahead of the board when the host is quick, but it must
    // have advanced by at least a bus time per request.
    EXPECT_GE(chip.now_fc(), REQUESTS * Rc523Model::us_to_fc(RC523_DEFAULT_BUS_TIME_NS / 1000));
    // The added microsecond covers rounding between the board's whole microseconds and the chip's
    // finer carrier cycles.
    EXPECT_GE(chip.now_us() + 1.0, static_cast<double>(elapsed_us));
}

TEST_F(Rc523ModelTest, AnswerArrivesAfterFrameDelayAndAirTime) {
    chip->bus_time_ns = 1000;
    auto card = place_card();
    // The card takes its answers from the script. One entry is queued here for the one frame sent
    // below.
    card->script.push_back(rf_answer_frame({0x04, 0x00}));
    field_on_type_a();
    send_reqa();
    // Sampled right after the write with StartSend, so the expected time includes the REQA's own
    // air time.
    const double sent_us = chip->now_us();
    ASSERT_TRUE(poll_irq(IRQ_RX));
    // REQA: start bit + 7 bits; last bit 0: (9 x 128 + 20)/fc; ATQA: start bit, 2 x 9 bits, end.
    const double expected_us = Rc523Model::fc_to_us(8 * 128 + 1172 + 20 * 128);
    EXPECT_NEAR(chip->now_us() - sent_us, expected_us, 2.0);
    ASSERT_EQ(card->received.size(), 1u);
    EXPECT_EQ(card->received[0].bytes, std::vector<uint8_t>{0x26});
    EXPECT_EQ(card->received[0].last_bits, 7);
    EXPECT_FALSE(card->received[0].crc);
    EXPECT_EQ(read_fifo(), (std::vector<uint8_t>{0x04, 0x00}));
    EXPECT_EQ(rd(ControlReg) & 0x07, 0);
    EXPECT_EQ(rd(ErrorReg), 0);
    EXPECT_EQ(rd(CommandReg) & 0x0F, CMD_TRANSCEIVE); // Transceive does not end by itself
    EXPECT_FALSE(rd(ComIrqReg) & IRQ_IDLE);
}

TEST(Rc523Model, TAutoTimerStopsOnceTheFifthBitOfTheAnswerHasArrived) {
    // The timer counts carrier cycles (prescaler 0) from the end of the REQA. The ATQA begins
    // (9 x 128 + 20)/fc later; its 5th bit (start bit and 4 data bits) has arrived 4.8 bit
    // times (614/fc) after that, 1786/fc after the REQA.
    struct Row {
        const char *what;
        bool answering;
        uint8_t rx_mode;
        unsigned reload;
        bool timer_irq;
        int stopped_at; // TCounterVal once stopped, or -1
    } rows[] = {
        {"silent card: the timer expires", false, 0x00, 3000, true, -1},
        {"expiry while the first bits arrive", true, 0x00, 1472, true, -1},
        {"expiry just before the 5th bit", true, 0x00, 1780, true, -1},
        {"5th bit just before the expiry", true, 0x00, 1790, false, 1790 - 1786},
        {"RxMultiple keeps the timer running", true, 0x04, 3000, true, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        auto card = b.place_card();
        if (row.answering)
            card->script.push_back(rf_answer_frame({0x04, 0x00}));
        b.wr(RxModeReg, row.rx_mode);
        // With TAuto the timer starts by itself at the end of the transmission, so the prescaler
        // and reload value must be in place before the REQA goes out.
        b.wr(TModeReg, 0x80); // TAuto, prescaler 0
        b.wr(TPrescalerReg, 0);
        b.wr(TReloadRegH, static_cast<uint8_t>(row.reload >> 8));
        b.wr(TReloadRegL, static_cast<uint8_t>(row.reload & 0xFF));
        b.field_on_type_a();
        b.send_reqa();
        // 2000 us is about 27,000 carrier cycles, well past the longest reload (3000) and the end
        // of the answer.
        plat_usleep(2000);
        const uint8_t irq = b.rd(ComIrqReg);
        EXPECT_TRUE(irq & IRQ_TX);
        // An expired timer does not end reception: the answer still arrives in the rows where the
        // timer flag is set.
        EXPECT_EQ((irq & IRQ_RX) != 0, row.answering);
        EXPECT_EQ((irq & IRQ_TIMER) != 0, row.timer_irq);
        // This holds in every row, since the timer has either expired or been stopped by then.
        EXPECT_FALSE(b.rd(Status1Reg) & ST1_TRUNNING);
        if (row.stopped_at >= 0) {
            EXPECT_EQ(b.timer_value(), static_cast<unsigned>(row.stopped_at));
        }
    }
}

TEST(Rc523Model, AnswersMergeWhereTheyOverlapInTime) {
    // Each card answers after the frame delay time plus its own delay (10 us: one bit period
    // at 106 kbit/s). A later answer lies on the first one's bit grid from its own start.
    struct Row {
        const char *what;
        std::vector<uint8_t> a;
        uint32_t a_delay_us;
        std::vector<uint8_t> b;
        uint32_t b_delay_us;
        std::vector<uint8_t> fifo;
        uint8_t errors;
        uint8_t coll; // CollReg bits 5..0
    } rows[] = {
        {"same start, same bits", {0x01}, 0, {0x01}, 0, {0x01}, 0, 0x20},
        {"one bit later, the same bits collide at the second bit",
         {0x01},
         0,
         {0x01},
         10,
         {0x03, 0x00},
         ERR_COLL,
         2},
        {"one bit later, a data bit meets the first answer's parity bit",
         {0x01},
         0,
         {0x80},
         10,
         {0x01, 0x00},
         ERR_COLL,
         0x20},
        {"the second begins after the first has ended", {0xA1}, 0, {0x5B}, 200, {0xA1}, 0, 0x20},
        {"the card placed first answers last", {0xA1}, 200, {0x5B}, 0, {0x5B}, 0, 0x20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A one-byte answer lasts about 94 us, so a delay of 200 us puts the other card entirely
        // after it. The last row shows that time decides, and not the order in which cards were
        // placed.
        ChipBoard b;
        auto card_a = b.place_card();
        auto card_b = b.place_card();
        RfAnswer answer_a = rf_answer_frame(row.a), answer_b = rf_answer_frame(row.b);
        answer_a.delay_us = row.a_delay_us;
        answer_b.delay_us = row.b_delay_us;
        card_a->script.push_back(answer_a);
        card_b->script.push_back(answer_b);
        b.field_on_type_a();
        b.transceive({0x30, 0x04});
        ASSERT_TRUE(b.poll_irq(IRQ_RX));
        EXPECT_EQ(b.read_fifo(), row.fifo);
        EXPECT_EQ(b.rd(ErrorReg), row.errors);
        EXPECT_EQ(b.rd(CollReg) & 0x3F, row.coll);
    }
}

TEST(Rc523Model, FramesTravelAtTheRateAndFramingOfTheModeRegisters) {
    // Bits 6..4 of a mode register select the speed and the lowest bits the framing: 0x10 is speed
    // 1, 0x30 is speed 3, and 0x03 is type B framing at 106 kbit/s.
    struct Row {
        const char *what;
        uint8_t tx_mode;
        uint8_t rx_mode;
        uint8_t answer_speed;
        uint8_t answer_framing;
        uint8_t sent_speed;
        uint8_t sent_framing;
        std::vector<uint8_t> fifo;
        uint8_t errors;
    } rows[] = {
        {"106 kbit/s both ways", 0x00, 0x00, 0, 0, 0, 0, {0x0A, 0x0B}, 0},
        {"212 kbit/s both ways", 0x10, 0x10, 1, 0, 1, 0, {0x0A, 0x0B}, 0},
        {"848 kbit/s both ways", 0x30, 0x30, 3, 0, 3, 0, {0x0A, 0x0B}, 0},
        {"type B framing both ways", 0x03, 0x03, 0, 3, 0, 3, {0x0A, 0x0B}, 0},
        {"card answers at 212, reader hears 106", 0x10, 0x00, 1, 0, 1, 0, {}, ERR_PROTOCOL},
        {"card answers at 106, reader hears 212", 0x00, 0x10, 0, 0, 0, 0, {}, ERR_PROTOCOL},
        {"card answers type A, reader hears type B", 0x03, 0x03, 0, 0, 0, 3, {}, ERR_PROTOCOL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        auto card = b.place_card();
        RfAnswer answer = rf_answer_frame({0x0A, 0x0B});
        // The scripted answer has its own speed and framing and does not adapt to the registers,
        // which makes the mismatched rows possible.
        answer.frame.speed = row.answer_speed;
        answer.frame.framing = row.answer_framing;
        card->script.push_back(answer);
        b.wr(TxModeReg, row.tx_mode);
        b.wr(RxModeReg, row.rx_mode);
        // This touches only the field and the flags, so the mode registers written before keep
        // their values.
        b.field_on_type_a();
        b.transceive({0xD0, 0x11, 0x00});
        // An answer the receiver cannot decode still ends in the receive flag, but with an empty
        // FIFO and a protocol error.
        ASSERT_TRUE(b.poll_irq(IRQ_RX));
        ASSERT_EQ(card->received.size(), 1u);
        EXPECT_EQ(card->received[0].speed, row.sent_speed);
        EXPECT_EQ(card->received[0].framing, row.sent_framing);
        EXPECT_EQ(b.read_fifo(), row.fifo);
        EXPECT_EQ(b.rd(ErrorReg), row.errors);
    }
}

TEST(Rc523Model, ReceiveTakesAnAnswerThatBeginsWhileItRuns) {
    // Transmit ends by itself; the card answers one frame delay time (about 86 us) plus its
    // own delay later. Receive hears it if it starts listening before the answer begins.
    struct Row {
        const char *what;
        uint32_t card_delay_us;
        useconds_t wait_us; // between the end of Transmit and Receive
        bool heard;
    } rows[] = {
        {"Receive at once, answer without extra delay", 0, 0, true},
        {"Receive at once, answer 300 us late", 300, 0, true},
        {"Receive while the answer is under way", 0, 100, false},
        {"Receive after the answer", 300, 2000, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        // Polling, clearing the flags and starting Receive take a few requests. At 1 us each they
        // fit well inside the frame delay of about 86 us, so wait_us alone decides the outcome.
        b.chip->bus_time_ns = 1000;
        auto card = b.place_card();
        RfAnswer answer = rf_answer_frame({0x0A, 0x0B});
        answer.delay_us = row.card_delay_us;
        card->script.push_back(answer);
        b.field_on_type_a();
        b.write_fifo({0x30, 0x04});
        b.wr(CommandReg, CMD_TRANSMIT);
        ASSERT_TRUE(b.poll_irq(IRQ_IDLE));
        // Transmit has set the idle flag. It is cleared so that the flags read below belong to
        // Receive.
        b.wr(ComIrqReg, 0x7F);
        if (row.wait_us)
            plat_usleep(row.wait_us);
        b.wr(CommandReg, CMD_RECEIVE);
        // Long enough for the answer that comes 300 us late to arrive in full.
        plat_usleep(3000);
        const uint8_t irq = b.rd(ComIrqReg);
        EXPECT_EQ(irq & (IRQ_RX | IRQ_IDLE), row.heard ? IRQ_RX | IRQ_IDLE : 0);
        const std::vector<uint8_t> answer_bytes = {0x0A, 0x0B};
        EXPECT_EQ(b.read_fifo(), row.heard ? answer_bytes : std::vector<uint8_t>());
        // Receive returns to Idle after a frame; with nothing heard it goes on waiting and has to
        // be ended by the host.
        EXPECT_EQ(b.rd(CommandReg) & 0x0F, row.heard ? CMD_IDLE : CMD_RECEIVE);
    }
}

TEST_F(Rc523ModelTest, TransmitEndsByItselfAndReceiveEndsAfterOneFrame) {
    auto card = place_card();
    field_on_type_a();
    write_fifo({0x50, 0x00});
    // Transmit sends at once and needs no StartSend, unlike Transceive. Two bytes are on the air
    // for about 0.2 ms, so the sleep below covers the frame.
    wr(CommandReg, CMD_TRANSMIT);
    plat_usleep(1000);
    EXPECT_EQ(rd(ComIrqReg) & (IRQ_TX | IRQ_IDLE), IRQ_TX | IRQ_IDLE);
    EXPECT_EQ(rd(CommandReg) & 0x0F, CMD_IDLE);
    ASSERT_EQ(card->received.size(), 1u);
    EXPECT_EQ(card->received[0].bytes, (std::vector<uint8_t>{0x50, 0x00}));
}

TEST(Rc523Model, ReceivedFrameFollowsCrcParityAndAlignment) {
    // The expected columns show what the host still gets on a bad frame: with a CRC or parity
    // error the bytes stay in the FIFO, while a broken start leaves it empty. For RxAlign 4, the
    // answer's nibbles B, A, C are stored from bit 4 on, giving 0xB0 and 0xCA; 4 + 12 bits fill
    // two bytes, so last_bits is 0.
    struct Row {
        const char *what;
        RfAnswer answer;
        uint8_t rx_mode;
        uint8_t bit_framing;
        std::vector<uint8_t> fifo;
        uint8_t last_bits;
        uint8_t errors;
    } rows[] = {
        {"CRC checked and not stored", rf_answer_frame({0x08}, true), 0x80, 0x00, {0x08}, 0, 0},
        {"CRC kept when receive CRC is off",
         rf_answer_frame({0x08}, true),
         0x00,
         0x00,
         {0x08, 0xB6, 0xDD},
         0,
         0},
        {"wrong CRC",
         [] {
             auto a = rf_answer_frame({0x08}, true);
             a.kind = RfAnswerKind::CrcError;
             return a;
         }(),
         0x80,
         0x00,
         {0x08},
         0,
         ERR_CRC},
        {"4-bit answer", rf_answer_frame({0x0A}, false, 4), 0x00, 0x00, {0x0A}, 4, 0},
        {"parity error",
         [] {
             auto a = rf_answer_frame({1, 2, 3});
             a.kind = RfAnswerKind::ParityError;
             return a;
         }(),
         0x00,
         0x00,
         {1, 2, 3},
         0,
         ERR_PARITY},
        {"broken start of frame",
         [] {
             RfAnswer a;
             a.kind = RfAnswerKind::ProtocolError;
             return a;
         }(),
         0x00,
         0x00,
         {},
         0,
         ERR_PROTOCOL},
        {"RxAlign 4 shifts the first bits",
         rf_answer_frame({0xAB, 0x0C}, false, 4),
         0x00,
         0x40,
         {0xB0, 0xCA},
         0,
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        auto card = b.place_card();
        card->script.push_back(row.answer);
        b.wr(RxModeReg, row.rx_mode);
        b.field_on_type_a();
        b.write_fifo({0x30, 0x04});
        // The alignment is written before the command and repeated together with StartSend,
        // because the second write replaces the whole register.
        b.wr(BitFramingReg, row.bit_framing);
        b.wr(CommandReg, CMD_TRANSCEIVE);
        b.wr(BitFramingReg, static_cast<uint8_t>(row.bit_framing | 0x80));
        // The receive flag also rises for a faulty frame, so this wait works for every row and the
        // error is checked afterwards.
        ASSERT_TRUE(b.poll_irq(IRQ_RX));
        EXPECT_EQ(b.read_fifo(), row.fifo);
        EXPECT_EQ(b.rd(ControlReg) & 0x07, row.last_bits);
        EXPECT_EQ(b.rd(ErrorReg), row.errors);
    }
}

TEST(Rc523Model, DifferingAnswersCollideAtTheirFirstDifferentBit) {
    // coll_pos counts FIFO bits from 1, with RxAlign included. 0x21 and 0x01 differ in bit 5,
    // which gives position 6, or 5 + 3 + 1 = 9 with RxAlign 3.
    struct Row {
        const char *what;
        uint8_t rx_align;
        uint8_t uid_a0;
        uint8_t uid_b0;
        uint8_t coll_pos;
    } rows[] = {
        {"bit 5 of byte 0", 0, 0x21, 0x01, 6},
        {"bit 0 of byte 0", 0, 0x01, 0x00, 1},
        {"after RxAlign 3, bit 5 of the answer", 3, 0x21, 0x01, 9},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        auto card_a = b.place_card();
        auto card_b = b.place_card();
        // The last bytes differ as well, but CollReg must report the first difference.
        card_a->script.push_back(rf_answer_frame({row.uid_a0, 0x11, 0x22, 0x33, 0x44}));
        card_b->script.push_back(rf_answer_frame({row.uid_b0, 0x11, 0x22, 0x33, 0x55}));
        b.field_on_type_a();
        b.write_fifo({0x93, 0x20});
        b.wr(BitFramingReg, static_cast<uint8_t>(row.rx_align << 4));
        b.wr(CommandReg, CMD_TRANSCEIVE);
        b.wr(BitFramingReg, static_cast<uint8_t>((row.rx_align << 4) | 0x80));
        ASSERT_TRUE(b.poll_irq(IRQ_RX));
        EXPECT_TRUE(b.rd(ErrorReg) & ERR_COLL);
        const uint8_t coll = b.rd(CollReg);
        // Bit 5 would mean that the position is not valid, so it has to be clear before the lower
        // five bits are used.
        EXPECT_FALSE(coll & 0x20);
        EXPECT_EQ(coll & 0x1F, row.coll_pos);
    }
}

TEST_F(Rc523ModelTest, HostFifoWriteWhileWaitingForTheAnswerIsWrErr) {
    place_card(); // silent: the receiver keeps waiting
    field_on_type_a();
    send_reqa();
    // By now the REQA has left the FIFO and the chip is waiting for an answer, the state in which
    // a host write is refused and not stored.
    plat_usleep(1000);
    wr(FIFODataReg, 0x42);
    EXPECT_TRUE(rd(ErrorReg) & ERR_WR);
    EXPECT_EQ(rd(FIFOLevelReg), 0);
}

TEST_F(Rc523ModelTest, FieldSwitchPowersCardsAndRecordsTheChange) {
    auto card = place_card();
    EXPECT_FALSE(card->powered);
    // One of the two driver bits is enough for a field; the helper's 0x83 sets both.
    wr(TxControlReg, 0x81);
    EXPECT_TRUE(card->powered);
    wr(TxControlReg, 0x80);
    EXPECT_FALSE(card->powered);
    EXPECT_EQ(card->power_offs, 1);
    send_reqa();
    plat_usleep(1000);
    EXPECT_TRUE(card->received.empty()); // no field, no frame
    int changes = 0;
    // One change on and one off are expected. The frame sent without a field adds none.
    for (const auto &e : chip->events)
        changes += e.what == "field";
    EXPECT_EQ(changes, 2);
}

TEST_F(Rc523ModelTest, FieldOffSilencesAnAnswerStillToCome) {
    auto card = place_card();
    auto late = rf_answer_frame({0x04, 0x00});
    late.delay_us = 3000; // the card answers 3 ms after the REQA
    card->script.push_back(late);
    field_on_type_a();
    send_reqa();
    plat_usleep(1000);
    wr(TxControlReg, 0x80); // the card loses power before it answers
    // Waits past the time at which the answer was due, so a missing flag means that it was dropped
    // and not just late.
    plat_usleep(5000);
    EXPECT_FALSE(rd(ComIrqReg) & IRQ_RX);
    EXPECT_EQ(rd(FIFOLevelReg), 0);
    EXPECT_EQ(rd(CommandReg) & 0x0F, CMD_TRANSCEIVE); // the receiver still waits
}

TEST_F(Rc523ModelTest, FieldOffBreaksOffAnAnswerUnderWay) {
    auto card = place_card();
    card->script.push_back(rf_answer_frame(std::vector<uint8_t>(16, 0x5A))); // about 1.4 ms
    field_on_type_a();
    send_reqa();
    // The REQA takes about 76 us and the frame delay about 86 us, so roughly a third of a
    // millisecond of the answer has passed when the field goes off. Some bytes are in, but fewer
    // than 16.
    plat_usleep(500);
    wr(TxControlReg, 0x80);
    plat_usleep(5000);
    EXPECT_TRUE(rd(ComIrqReg) & IRQ_RX); // the frame ends where the card fell silent
    EXPECT_NE(rd(ErrorReg), 0);
    EXPECT_LT(rd(FIFOLevelReg), 16);
}

TEST_F(Rc523ModelTest, FieldOffDuringMfAuthentLeavesCryptoOff) {
    auto card = place_card();
    field_on_type_a();
    // The block has 12 bytes: the command, the block number, six key bytes and four UID bytes.
    write_fifo({0x60, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04});
    wr(CommandReg, CMD_MF_AUTHENT);
    wr(TxControlReg, 0x80); // off while the authentication command is still on the air
    plat_usleep(10000);
    EXPECT_FALSE(rd(Status2Reg) & ST2_CRYPTO1_ON);
    EXPECT_FALSE(rd(ComIrqReg) & IRQ_IDLE); // no answer ends the command
    EXPECT_EQ(rd(CommandReg) & 0x0F, CMD_MF_AUTHENT);
}

TEST(Rc523Model, MfAuthentSwitchesCryptoOnOnlyForAFittingKey) {
    const uint8_t right[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t wrong[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // on_wrong_key decides how a card refuses. Silence leaves the command running until the host's
    // timer flag appears, while a NAK ends it with an error. An accepted key or a NAK also stops
    // the timer, so IRQ_TIMER is expected only for the silent card.
    struct Row {
        const char *what;
        const uint8_t *key;
        RfAuthAnswer on_wrong_key;
        bool crypto;
        uint8_t irq; // what shows within 10 ms with TAuto and a 5 ms timer
    } rows[] = {
        {"right key", right, RfAuthAnswer::WrongKey, true, IRQ_IDLE},
        {"wrong key, card silent", wrong, RfAuthAnswer::WrongKey, false, IRQ_TIMER},
        {"wrong key, card NAKs", wrong, RfAuthAnswer::WrongKeyNak, false, IRQ_IDLE | IRQ_ERR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        auto card = b.place_card();
        card->on_wrong_key = row.on_wrong_key;
        // The timer bounds the wait: without it a silent card would produce no flag at all.
        b.wr(TModeReg, 0x81); // TAuto, prescaler 0x1A9: 5 ms
        b.wr(TPrescalerReg, 0xA9);
        b.wr(TReloadRegH, 0x00);
        b.wr(TReloadRegL, 0x7F);
        b.field_on_type_a();
        std::vector<uint8_t> block = {0x60, 4};
        block.insert(block.end(), row.key, row.key + 6);
        block.insert(block.end(), {0x01, 0x02, 0x03, 0x04});
        b.write_fifo(block);
        b.wr(CommandReg, CMD_MF_AUTHENT);
        plat_usleep(10000);
        EXPECT_EQ(b.rd(ComIrqReg) & (IRQ_IDLE | IRQ_ERR | IRQ_TIMER), row.irq);
        EXPECT_EQ((b.rd(Status2Reg) & ST2_CRYPTO1_ON) != 0, row.crypto);
        EXPECT_EQ(card->authenticated, row.crypto);
        // The crypto bit outlasts the command. The host ends the command first, then clears the
        // bit by writing 0 to Status2Reg; it can clear the bit this way but cannot set it.
        b.wr(CommandReg, CMD_IDLE);
        b.wr(Status2Reg, 0x00);
        EXPECT_FALSE(b.rd(Status2Reg) & ST2_CRYPTO1_ON);
    }
}

TEST(Rc523Model, MfAuthentHandsTheUidToEveryCardAndCountsOnlyAnsweringOnes) {
    // Each card hears the command with the UID bytes the host put in the FIFO; which card
    // answers is the cards' affair (a card that is not selected, or whose UID differs, stays
    // silent). Two answers collide.
    enum class Reacts { Silent, Accepts, Naks };
    // One accepting card switches crypto on whether it was placed first or second. Two answers
    // give a collision and a NAK gives a protocol error, both leaving crypto off. With no answer
    // the command raises neither flag.
    struct Row {
        const char *what;
        std::vector<Reacts> cards;
        uint8_t irq;
        uint8_t errors;
        bool crypto;
    } rows[] = {
        {"silent card, then the card that answers",
         {Reacts::Silent, Reacts::Accepts},
         IRQ_IDLE,
         0,
         true},
        {"the card that answers, then a silent one",
         {Reacts::Accepts, Reacts::Silent},
         IRQ_IDLE,
         0,
         true},
        {"two cards answer",
         {Reacts::Accepts, Reacts::Accepts},
         IRQ_IDLE | IRQ_ERR,
         ERR_COLL,
         false},
        {"one card NAKs", {Reacts::Naks, Reacts::Silent}, IRQ_IDLE | IRQ_ERR, ERR_PROTOCOL, false},
        {"nobody answers", {Reacts::Silent, Reacts::Silent}, 0, 0, false},
    };
    const std::vector<uint8_t> block = {0x60, 4,    0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ChipBoard b;
        std::vector<std::shared_ptr<ScriptCard>> cards;
        for (Reacts r : row.cards) {
            auto card = b.place_card();
            card->auth_silent = r == Reacts::Silent;
            // The command asks for block 4, which is past a last block of 3, so this card answers
            // with a NAK even though the key fits.
            if (r == Reacts::Naks)
                card->auth_last_block = 3;
            cards.push_back(card);
        }
        b.field_on_type_a();
        b.write_fifo(block);
        b.wr(CommandReg, CMD_MF_AUTHENT);
        plat_usleep(10000);
        // The other flags, such as the one for the finished transmission, are masked out because
        // they do not tell the rows apart.
        EXPECT_EQ(b.rd(ComIrqReg) & (IRQ_IDLE | IRQ_ERR), row.irq);
        EXPECT_EQ(b.rd(ErrorReg), row.errors);
        EXPECT_EQ((b.rd(Status2Reg) & ST2_CRYPTO1_ON) != 0, row.crypto);
        // The silent card must have received the full 12 bytes too, including the UID, since the
        // choice to stay silent is the card's own.
        for (const auto &card : cards)
            EXPECT_EQ(card->last_auth, block);
    }
}

TEST_F(Rc523ModelTest, SoftResetRestoresRegistersAndKeepsTheInternalBuffer) {
    // 25 bytes is the size of the internal buffer. The Mem command moves them out of the FIFO,
    // which leaves it empty for the second Mem below.
    std::vector<uint8_t> params(25);
    for (size_t i = 0; i < params.size(); ++i)
        params[i] = static_cast<uint8_t>(0xC0 + i);
    write_fifo(params);
    wr(CommandReg, CMD_MEM);
    EXPECT_TRUE(rd(ComIrqReg) & IRQ_IDLE);
    // Both registers are moved away from their reset values first, otherwise the checks after the
    // reset would prove nothing.
    wr(TxControlReg, 0x83);
    wr(ModeReg, 0x00);
    wr(CommandReg, CMD_SOFT_RESET);
    EXPECT_EQ(rd(ModeReg), 0x3F);
    EXPECT_EQ(rd(TxControlReg), 0x80);
    EXPECT_FALSE(chip->field_on());
    wr(CommandReg, CMD_MEM); // empty FIFO: the buffer comes back
    EXPECT_EQ(read_fifo(), params);
}

TEST_F(Rc523ModelTest, InjectedFaultsHideTheInterruptAndStallTheTransmitter) {
    chip->faults.irq_never = true;
    wr(ComIEnReg, IRQ_TIMER);
    wr(ComIrqReg, 0x80 | IRQ_TIMER);
    // The flag and its enable bit are both set, so the fault has to hide the interrupt in
    // Status1Reg as well as the flag in ComIrqReg.
    EXPECT_EQ(rd(Status1Reg) & ST1_IRQ, 0);
    EXPECT_EQ(rd(ComIrqReg), 0);
    // A fault stays until it is taken back. Assigning a new Rc523Faults removes the first one, so
    // the second is tested alone.
    chip->faults = Rc523Faults{};
    chip->faults.tx_stalled = true;
    field_on_type_a();
    write_fifo({1, 2, 3});
    wr(CommandReg, CMD_TRANSMIT);
    // Three bytes need about 0.3 ms on the air. After 5 ms they are still in the FIFO, so the
    // transmitter has not started to take them.
    plat_usleep(5000);
    EXPECT_EQ(rd(FIFOLevelReg), 3);
    EXPECT_FALSE(rd(ComIrqReg) & IRQ_TX);
}

TEST_F(Rc523ModelTest, OverheatingRaisesTempErrUntilCooledAndCleared) {
    auto card = place_card();
    field_on_type_a();
    chip->faults.overheated = true;
    EXPECT_EQ(rd(ErrorReg), ERR_TEMP);
    EXPECT_TRUE(rd(ComIrqReg) & IRQ_ERR);
    EXPECT_FALSE(card->powered);    // drivers off
    // Starting a command is expected to leave the temperature error alone, even if the host uses
    // it to begin a new exchange.
    wr(CommandReg, CMD_TRANSCEIVE); // a command start keeps TempErr
    EXPECT_EQ(rd(ErrorReg), ERR_TEMP);
    wr(Status2Reg, 0x80); // still hot: TempSensClear does nothing
    EXPECT_EQ(rd(ErrorReg), ERR_TEMP);
    chip->faults.overheated = false;
    // Once the chip has cooled, the same write that failed before clears the error. The card has
    // power again without a new write to TxControlReg, because that register still holds 0x83.
    wr(Status2Reg, 0x80);
    EXPECT_EQ(rd(ErrorReg), 0);
    EXPECT_TRUE(card->powered);
}

// The board's expander feeds the chip (power select P06 low) and holds its reset line (P07).
TEST_F(Rc523ModelTest, ChipFollowsItsPowerSwitchAndResetLine) {
    auto *expander = board_model<Tca6424aModel>(sim_local_board());
    ASSERT_NE(expander, nullptr);
    auto card = place_card();
    // Kept to bring the chip back after each row. From an idle value of 0xB9, the rows write 0xF9
    // (bit 6 set) and 0x39 (bit 7 clear).
    const uint8_t idle_output = expander->reg(0x04);
    struct Row {
        const char *name;
        uint8_t output; // expander output port 0 while the chip is down
    } rows[] = {
        {"125 kHz reader powered", static_cast<uint8_t>(idle_output | 0x40)},
        {"reset line low", static_cast<uint8_t>(idle_output & ~0x80)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one board, so each relies on the row before it having brought the chip
        // back up.
        ASSERT_TRUE(chip->running());
        field_on_type_a();
        // A value other than the reset value 0x08, so that the loss of the register contents can
        // be seen later.
        wr(WaterLevelReg, 0x20);
        ASSERT_TRUE(card->powered);

        ASSERT_TRUE(expander->reg_write(0x04, row.output));
        EXPECT_FALSE(chip->running());
        EXPECT_FALSE(card->powered);
        uint8_t block[4] = {WaterLevelReg, 0, 0, 0};
        EXPECT_EQ(plat_ioctl(fd, READ_REG, block), -1);
        EXPECT_EQ(errno, EIO);

        // Coming back is a fresh start: registers have their reset values and the field is off, so
        // a reader must set up the chip again.
        ASSERT_TRUE(expander->reg_write(0x04, idle_output));
        EXPECT_TRUE(chip->running());
        EXPECT_EQ(rd(WaterLevelReg), 0x08); // back at its reset value
        EXPECT_EQ(rd(TxControlReg), 0x80);  // field off
    }
}

TEST_F(Rc523ModelTest, DriverRefusesUnknownRequestsAndAddresses) {
    // Register addresses have six bits, 0x00 to 0x3F, so 0x40 is the first one out of range.
    uint8_t block[4] = {0x40, 0, 0, 0};
    EXPECT_EQ(plat_ioctl(fd, READ_REG, block), -1);
    EXPECT_EQ(errno, EINVAL);
    // A valid address, so the next error can only come from the unknown request number.
    block[0] = 0x01;
    EXPECT_EQ(plat_ioctl(fd, 0x40045009, block), -1);
    EXPECT_EQ(errno, ENOTTY);
    // One failure is injected: the first read fails with EIO, and the same read then succeeds
    // without any reset.
    chip->fail_next(1, EIO);
    EXPECT_EQ(plat_ioctl(fd, READ_REG, block), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(plat_ioctl(fd, READ_REG, block), 0);
}
} // namespace
