// The exchange engine against the chip model: buffered frames, long frames fed while sending,
// time-outs, receive errors, collisions, overflow, waits, field reset, timing measurement and
// the bounds of the interrupt wait and the feeding loop.
#include "hal_fixture.h"

#include <numeric>
#include <string>

using namespace rc523reg;

namespace {
// Every test starts with Type A settings applied and the field on. The tests check two sides: what
// the HAL returns (status, rx, rx_len) and what the chip model or card recorded.
class HalExchangeTest : public HalTest {
  protected:
    // The base set-up has to run first, because start_type_a() needs the HAL context that it
    // initialises and soft-resets.
    void SetUp() override {
        HalTest::SetUp();
        start_type_a();
    }
    // The status is returned rather than asserted, so refusals and errors can be tested the same
    // way as successes.
    ReaderStatus exchange(const std::vector<uint8_t> &data, uint16_t option = 0) {
        // Cleared before each call so that a refused exchange cannot appear to deliver the answer
        // of the one before.
        rx = nullptr;
        rx_len = 0;
        return phhalHw_Exchange(&hal, option, data.data(), static_cast<uint16_t>(data.size()), &rx,
                                &rx_len);
    }
    // Copies from the start of the receive buffer the HAL hands out. With a receive start position
    // set, the copy would also hold the bytes ahead of the answer, because rx_len counts them.
    std::vector<uint8_t> received() const { return std::vector<uint8_t>(rx, rx + rx_len); }

    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
};

TEST_F(HalExchangeTest, ReservedOptionBitsAreRefusedWithoutTraffic) {
    auto card = place_card();
    // An option bit outside the defined set gives 0x0221. The empty air log and the card's empty
    // receive list show that the refusal comes before any transmission.
    EXPECT_EQ(exchange({0x30, 0x04}, 0x0001), 0x0221);
    EXPECT_TRUE(chip->air_log.empty());
    EXPECT_TRUE(card->received.empty());
}

TEST_F(HalExchangeTest, PassiveTargetNeedsSeparateBuffers) {
    phhalHw_Rc523_Context shared{};
    uint8_t one[256] = {};
    // One array serves as both transmit and receive buffer. Init and the protocol settings accept
    // that; the refusal comes only with the exchange itself.
    ASSERT_EQ(
        phhalHw_Rc523_Init(&shared, sizeof shared, &bus, &ks, one, sizeof one, one, sizeof one), 0);
    shared.bBusAddressing = 2;
    ASSERT_EQ(phhalHw_ApplyProtocolSettings(&shared, CARDTYPE_PASSIVE_TARGET), 0);
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(phhalHw_Exchange(&shared, 0, data, 2, nullptr, nullptr), 0x0225);
    EXPECT_TRUE(chip->air_log.empty());
}

TEST_F(HalExchangeTest, BufferedPiecesGoOutAsOneFrame) {
    auto card = place_card();
    card->script.push_back(rf_answer_frame({0xAA, 0xBB}));
    std::vector<uint8_t> head = {0x01, 0x02};
    std::vector<uint8_t> tail(14);
    // Counts on from the head, 3 to 16, so the joined frame must read 1 to 16 and a lost or
    // misplaced byte shows up in the comparison.
    std::iota(tail.begin(), tail.end(), uint8_t{3});
    ASSERT_EQ(exchange(head, EXCHANGE_OPT_BUFFER), 0);
    EXPECT_TRUE(chip->air_log.empty());
    // The two head bytes stay counted in the transmit buffer until a call without
    // EXCHANGE_OPT_BUFFER sends them.
    EXPECT_EQ(hal.wTxLen, 2);
    // APPEND without BUFFER adds the tail to what is held and sends it all: 2 + 14 = 16 bytes in a
    // single frame, after which wTxLen is back at 0.
    ASSERT_EQ(exchange(tail, EXCHANGE_OPT_APPEND), 0);
    ASSERT_EQ(chip->air_log.size(), 1u);
    std::vector<uint8_t> whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(chip->air_log[0].frame.bytes, whole);
    EXPECT_EQ(hal.wTxLen, 0);
    EXPECT_EQ(received(), (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST_F(HalExchangeTest, FrameLargerThanTheFreeBufferIsRefusedAndEmptiesIt) {
    ASSERT_EQ(exchange({1, 2, 3}, EXCHANGE_OPT_BUFFER), 0);
    // 3 bytes held plus 509 make 512, exactly the size of tx_buf, and that is already too much:
    // not all of the buffer is open to frame data. The refusal also drops the 3 bytes held before.
    EXPECT_EQ(exchange(std::vector<uint8_t>(509), EXCHANGE_OPT_BUFFER | EXCHANGE_OPT_APPEND),
              0x0204);
    EXPECT_EQ(hal.wTxLen, 0);
    EXPECT_TRUE(chip->air_log.empty());
}

TEST_F(HalExchangeTest, HundredByteFrameIsFedWhileTheChipTransmits) {
    auto card = place_card();
    card->script.push_back(rf_answer_frame({0x90, 0x00}));
    std::vector<uint8_t> frame(100);
    // Values 0 to 99 make a gap, repeat or swap at the seam between preload and fed bytes visible
    // in the frame the card received.
    std::iota(frame.begin(), frame.end(), uint8_t{0});
    ASSERT_EQ(exchange(frame), 0);
    ASSERT_EQ(card->received.size(), 1u);
    EXPECT_EQ(card->received[0].bytes, frame);
    unsigned level_at_start = 0;
    // The last transceive start wins, so one logged earlier could not stand in for this exchange.
    for (const auto &e : chip->events)
        if (e.what == "command" && e.value == RC523_CMD_TRANSCEIVE)
            level_at_start = e.level;
    EXPECT_EQ(level_at_start, 64u); // the preload; 36 bytes followed during transmission
    EXPECT_EQ(received(), (std::vector<uint8_t>{0x90, 0x00}));
}

TEST_F(HalExchangeTest, SilentCardTimesOutWithTheStartOffsetAsLength) {
    place_card();
    // The answer would be stored from offset 3. With no answer the length is still 3, since it
    // counts from the start of the buffer and not from the offset.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_RX_START_POS, 3), 0);
    EXPECT_EQ(exchange({0x26}), 0x0201);
    EXPECT_EQ(rx_len, 3);
    EXPECT_EQ(rx, hal.pRxBuf);
    EXPECT_TRUE(chip->field_on());
}

TEST_F(HalExchangeTest, TimeOutResetsTheFieldWhenAsked) {
    auto card = place_card();
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_RF_RESET_ON_TIMEOUT, 1), 0);
    // Taken after the set-up, so the field switch-on done there is not counted among the events
    // below.
    const size_t events_before = chip->events.size();
    EXPECT_EQ(exchange({0x26}), 0x0201);
    std::vector<Rc523Event> field;
    for (size_t i = events_before; i < chip->events.size(); ++i)
        if (chip->events[i].what == "field")
            field.push_back(chip->events[i]);
    // Exactly one switch-off followed by one switch-on, at least 5 ms apart. Without this option a
    // time-out leaves the field on, as the test above checks.
    ASSERT_EQ(field.size(), 2u);
    EXPECT_EQ(field[0].value, 0);
    EXPECT_EQ(field[1].value, 1);
    EXPECT_GE(Rc523Model::fc_to_us(field[1].time_fc - field[0].time_fc), 5000.0);
    EXPECT_EQ(card->power_offs, 1);
}

// Works on its own copy and returns it, so a changed answer can be written inline as a table
// entry.
RfAnswer with_kind(RfAnswer a, RfAnswerKind kind) {
    a.kind = kind;
    return a;
}

struct OutcomeRow {
    const char *what;
    RfAnswer answer;
    // Value for HWCFG_RX_CRC: with 1 the HAL checks the CRC and strips it from the answer.
    uint16_t rx_crc;
    ReaderStatus status;
    // Expected rx_len. In the CrcError row it is 3, so the CRC bytes are left out even when the
    // check fails.
    uint16_t length;
    // Expected number of valid bits in the last byte; 0 stands for a whole byte, or for no data at
    // all.
    uint16_t add_info;
};

class HalOutcomeTest : public HalExchangeTest, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(HalOutcomeTest, AnswerOutcomesMapToStatusLengthAndValidBits) {
    const OutcomeRow &row = GetParam();
    SCOPED_TRACE(row.what);
    auto card = place_card();
    card->script.push_back(row.answer);
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_RX_CRC, row.rx_crc), 0);
    // Cleared so that a value left from earlier cannot satisfy the check on the valid bits.
    hal.wAddInfo = 0;
    EXPECT_EQ(exchange({0x30, 0x04}), row.status);
    EXPECT_EQ(rx_len, row.length);
    EXPECT_EQ(hal.wAddInfo, row.add_info);
    // Content is compared only for status 0. The four-bit answer has its own status, 0x0272, so
    // that row checks just the length and the bit count.
    if (row.status == 0) {
        EXPECT_EQ(received(), row.answer.frame.bytes);
    }
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HalOutcomeTest,
    ::testing::Values(
        OutcomeRow{"WholeFrame", rf_answer_frame({1, 2, 3, 4}), 0, 0, 4, 0},
        OutcomeRow{"CrcCheckedAndRemoved", rf_answer_frame({1, 2, 3}, true), 1, 0, 3, 0},
        OutcomeRow{"LastByteWithFourBits", rf_answer_frame({0x0A}, false, 4), 0, 0x0272, 1, 4},
        OutcomeRow{"ParityError", with_kind(rf_answer_frame({1, 2, 3}), RfAnswerKind::ParityError),
                   0, 0x0202, 3, 0},
        OutcomeRow{"CrcError", with_kind(rf_answer_frame({1, 2, 3}, true), RfAnswerKind::CrcError),
                   1, 0x0202, 3, 0},
        OutcomeRow{"BrokenStartOfFrame", with_kind(RfAnswer{}, RfAnswerKind::ProtocolError), 0,
                   0x0206, 0, 0}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// Two cards answer the same request with a and b. The remaining fields describe what is valid
// ahead of the first bit in which the answers differ.
struct CollisionRow {
    const char *what;
    std::vector<uint8_t> a, b;
    // Includes the byte holding the collision if at least one of its bits came before it.
    uint16_t length;
    // That byte with just its valid low bits kept; not looked at when length is 0.
    uint8_t last_byte;
    uint16_t add_info;
};

class HalCollisionTest : public HalExchangeTest,
                         public ::testing::WithParamInterface<CollisionRow> {};

// Worked example: 0x3F and 0x2F in byte 1 first differ in bit 4. That is position 8 + 4 + 1 = 13
// counted from one, so the result is 2 bytes, 4 valid bits and a last byte of 0x3F & 0x0F = 0x0F.
TEST_P(HalCollisionTest, CollisionAnalysisCountsBytesUpToTheCollision) {
    const CollisionRow &row = GetParam();
    auto a = place_card();
    auto b = place_card();
    a->script.push_back(rf_answer_frame(row.a));
    b->script.push_back(rf_answer_frame(row.b));
    EXPECT_EQ(exchange({0x93, 0x20}), 0x0203);
    EXPECT_EQ(rx_len, row.length);
    // A collision in the very first bit leaves no bytes, and rx[rx_len - 1] would then read ahead
    // of the buffer.
    if (rx_len > 0) {
        EXPECT_EQ(rx[rx_len - 1], row.last_byte);
    }
    EXPECT_EQ(hal.wAddInfo, row.add_info);
    EXPECT_EQ(reg(CommandReg) & 0x0F, RC523_CMD_IDLE);
}

// The last two rows expect the same result. A collision in the fifth byte is reported like one at
// bit 32: 4 bytes, the last with 7 valid bits, for example 0x84 & 0x7F = 0x04.
INSTANTIATE_TEST_SUITE_P(
    Positions, HalCollisionTest,
    ::testing::Values(
        // CollPos 13: byte 1, bit 4.
        CollisionRow{"InsideTheSecondByte",
                     {0x12, 0x3F, 0x56, 0x78, 0x00},
                     {0x12, 0x2F, 0x56, 0x78, 0x10},
                     2,
                     0x0F,
                     4},
        // CollPos 1: nothing valid.
        CollisionRow{"AtTheFirstBit", {0x01, 0, 0, 0, 1}, {0x00, 0, 0, 0, 0}, 0, 0x00, 0},
        // A collision in the BCC: CollPosNotValid.
        CollisionRow{"InTheBcc", {1, 2, 3, 4, 0x04}, {1, 2, 3, 4, 0x05}, 4, 0x04 & 0x7F, 7},
        // A collision at bit 32: CollPos 0.
        CollisionRow{"AtBitThirtyTwo", {1, 2, 3, 0x84, 0}, {1, 2, 3, 0x04, 0}, 4, 0x04, 7}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(HalExchangeTest, AnswerLongerThanTheReceiveSpaceOverflows) {
    auto card = place_card();
    // 20 bytes meet 11 bytes of space, so here the host's receive buffer is the limit; the chip
    // FIFO could hold the whole answer.
    card->script.push_back(rf_answer_frame(std::vector<uint8_t>(20, 0x55)));
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_RX_START_POS, 500), 0); // 11 bytes of space
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 5), 0);
    EXPECT_EQ(exchange({0x30, 0x04}), 0x0204);
    EXPECT_EQ(hal.wRxLen, 0);
}

TEST_F(HalExchangeTest, LongAnswerOverflowsTheChipFifoOverASlowBus) {
    // 106 kbit/s brings a byte every 85 us; a register read over I2C takes about 100 us, so a
    // frame much longer than the FIFO outruns the host.
    auto card = place_card();
    card->script.push_back(rf_answer_frame(std::vector<uint8_t>(450, 0x33)));
    // 450 bytes last about 38 ms, far beyond these 5 ms, yet the result is an overflow and not a
    // time-out: the timer covers the wait for the answer's first bits, not the whole frame.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 5), 0);
    EXPECT_EQ(exchange({0x30, 0x04}), 0x0204);
    // More than one FIFO filling was read out before the overflow, so the host was draining the
    // FIFO and lost the race.
    EXPECT_GT(rx_len, 64);
}

TEST_F(HalExchangeTest, WaitProgramsTheTimerAndRestoresTheTimeOut) {
    const double start_us = chip->now_us();
    chip->log_writes = true;
    // Unit 0 is microseconds and unit 1 milliseconds; unit 2 is refused at the end of this test.
    ASSERT_EQ(phhalHw_Wait(&hal, 0, 100), 0);
    chip->log_writes = false;
    // 100 us less the 45 us bias: the timer is programmed for 55 us (+ bias): reload 1361.
    std::vector<uint8_t> reloads;
    for (const auto &[address, value] : chip->write_log)
        if (address == TReloadRegL || address == TReloadRegH)
            reloads.push_back(value);
    // Two timer settings of two bytes each, low byte first: one for the wait, one to restore the
    // time-out. They differ by 2649 - 1361 = 1288 ticks, which at 13.56 MHz is the 95 us between
    // 150 + 45 and 55 + 45.
    ASSERT_EQ(reloads.size(), 4u);
    EXPECT_EQ((reloads[1] << 8) | reloads[0], 1361);
    EXPECT_EQ((reloads[3] << 8) | reloads[2], 2649); // the 150 us receive time-out again
    EXPECT_GE(chip->now_us() - start_us, 100.0);
    EXPECT_EQ(reload(), 2649);
    EXPECT_EQ(phhalHw_Wait(&hal, 2, 1), 0x0221);
}

TEST_F(HalExchangeTest, LongWaitRunsInChunksOfTheLongestTimerSetting) {
    chip->bus_time_ns = 1000000; // 1 ms per access keeps the poll short
    const size_t before = chip->events.size();
    const uint64_t start_fc = chip->now_fc();
    ASSERT_EQ(phhalHw_Wait(&hal, 1, 65535), 0);
    std::vector<uint64_t> expiries;
    for (size_t i = before; i < chip->events.size(); ++i)
        if (chip->events[i].what == "timer_irq")
            expiries.push_back(chip->events[i].time_fc);
    // One expiry per chunk. The full-length chunk runs first and the remainder second: 39585 +
    // 25950 = 65535 ms.
    ASSERT_EQ(expiries.size(), 2u);
    const double first_ms = Rc523Model::fc_to_us(expiries[0] - start_fc) / 1000.0;
    const double second_ms = Rc523Model::fc_to_us(expiries[1] - expiries[0]) / 1000.0;
    EXPECT_NEAR(second_ms, 25950.0, 20.0); // plus a few 1 ms accesses
    EXPECT_NEAR(first_ms, 39585.0, 20.0);
    EXPECT_EQ(reload(), 2649);
}

TEST_F(HalExchangeTest, FieldResetTimingOnTheChipClock) {
    auto card = place_card();
    const size_t before = chip->events.size();
    const uint64_t start_fc = chip->now_fc();
    // Returns only after the recovery time with the field back on, which is why the chip clock
    // read afterwards gives recovery_us.
    ASSERT_EQ(phhalHw_FieldReset(&hal), 0);
    std::vector<Rc523Event> field;
    for (size_t i = before; i < chip->events.size(); ++i)
        if (chip->events[i].what == "field")
            field.push_back(chip->events[i]);
    ASSERT_EQ(field.size(), 2u);
    const double off_us = Rc523Model::fc_to_us(field[1].time_fc - field[0].time_fc);
    const double recovery_us = Rc523Model::fc_to_us(chip->now_fc() - field[1].time_fc);
    // 5 ms on the chip timer plus the register accesses around it (100 us each over I2C).
    EXPECT_GE(off_us, 5000.0);
    EXPECT_LT(off_us, 7500.0);
    EXPECT_GE(recovery_us, 5000.0);
    EXPECT_LT(recovery_us, 7500.0);
    EXPECT_LT(Rc523Model::fc_to_us(field[0].time_fc - start_fc), 500.0);
    EXPECT_EQ(card->power_offs, 1);
    EXPECT_TRUE(card->powered);
}

TEST_F(HalExchangeTest, TimingMeasurementGivesTheFrameDelay) {
    auto card = place_card();
    card->script.push_back(rf_answer_frame({0x04, 0x00}));
    // The mode has to be set before the exchange it is meant to measure. The result is in whole
    // microseconds, so the expected 86.4 is matched to within 1.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMING_MODE, 0x0001), 0);
    ASSERT_EQ(exchange({0x26}), 0);
    uint16_t us = 0;
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMING_US, &us), 0);
    // The timer runs from the end of the frame until the answer's 5th bit has arrived, 4.8 bit
    // times (about 45 us) after its start; less the 45 us bias that leaves the frame delay:
    // (9 x 128 + 20)/fc.
    EXPECT_NEAR(us, 1172 / 13.56, 1.0);
}

TEST_F(HalExchangeTest, OverheatedChipReportsTemperature) {
    auto card = place_card();
    card->script.push_back(rf_answer_frame({1, 2}));
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 5), 0); // the error shows first
    chip->faults.overheated = true;
    // The card has an answer ready, but the temperature status takes its place and no data is
    // reported.
    EXPECT_EQ(exchange({0x30, 0x04}), 0x0209);
    EXPECT_EQ(rx_len, 0);
}

TEST_F(HalExchangeTest, InterruptWaitGivesUpWhenTheChipNeverRaisesIrq) {
    place_card();
    chip->faults.irq_never = true;
    const uint64_t before = accesses();
    EXPECT_EQ(exchange({0x26}), 0x020B);
    // With no interrupt and no deadline, the wait is bounded by the number of bus accesses. The
    // 100 allowed on top cover starting the exchange and cleaning up.
    EXPECT_GE(accesses() - before, uint64_t{RC523_POLL_BOUND_ACCESSES});
    EXPECT_LT(accesses() - before, uint64_t{RC523_POLL_BOUND_ACCESSES} + 100);
    EXPECT_EQ(chip->running_command(), RC523_CMD_IDLE);
    chip->faults.irq_never = false;
    EXPECT_EQ(exchange({0x26}), 0x0201); // the next exchange starts clean
}

// With a deadline the chip timer of an exchange runs out by the deadline, whatever time-out is
// configured; the configured time-out stays as set and governs again once the deadline is
// lifted.
TEST_F(HalExchangeTest, DeadlineShortensTheAnswerWaitAndKeepsTheTimeOut) {
    place_card();                                                  // silent
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_TIMEOUT_MS, 4964), 0); // FWI 14
    const uint64_t start_us = plat_monotonic_us();
    // Deadlines are absolute times on the platform's monotonic clock; 0 lifts the deadline.
    ASSERT_EQ(phhalHw_SetDeadline(&hal, start_us + 20000), 0);
    EXPECT_EQ(exchange({0x26}), 0x0201);
    const uint64_t took_us = plat_monotonic_us() - start_us;
    EXPECT_GE(took_us, 19000u);
    EXPECT_LE(took_us, 20000u + 3000u); // the accesses that end the exchange
    uint16_t timeout_ms = 0;
    ASSERT_EQ(phhalHw_GetConfig(&hal, HWCFG_TIMEOUT_MS, &timeout_ms), 0);
    EXPECT_EQ(timeout_ms, 4964);

    ASSERT_EQ(phhalHw_SetDeadline(&hal, 0), 0);
    const uint64_t unbounded_start_us = plat_monotonic_us();
    EXPECT_EQ(exchange({0x26}), 0x0201);
    EXPECT_GE(plat_monotonic_us() - unbounded_start_us, 4964000u);
}

// Once the deadline has passed nothing goes on the air and nothing waits: exchanges and waits
// give the time-out status without a chip access. A frame only buffered is still taken.
TEST_F(HalExchangeTest, PastTheDeadlineExchangesAndWaitsAreRefused) {
    auto card = place_card();
    // This answer stays unused through the refused exchange and is delivered once the deadline is
    // lifted, which also shows that the refused frame did not reach the card.
    card->script.push_back(rf_answer_frame({0x04, 0x00}));
    ASSERT_EQ(phhalHw_SetDeadline(&hal, plat_monotonic_us() + 3000), 0);
    const uint64_t wait_start_us = plat_monotonic_us();
    // Being cut short still counts as success. Only a wait begun after the deadline gets the
    // time-out status.
    EXPECT_EQ(phhalHw_Wait(&hal, 1, 100), 0); // 100 ms asked, cut at the deadline
    EXPECT_LE(plat_monotonic_us() - wait_start_us, 3000u + 3000u);

    const uint64_t before = accesses();
    const uint64_t before_us = plat_monotonic_us();
    EXPECT_EQ(exchange({0x26}), 0x0201);
    EXPECT_EQ(rx_len, 0);
    EXPECT_EQ(phhalHw_Wait(&hal, 0, 10), 0x0201);
    EXPECT_EQ(exchange({0x30}, EXCHANGE_OPT_BUFFER), 0);
    // Neither the access count nor the clock has moved, so the three calls above were settled
    // entirely on the host.
    EXPECT_EQ(accesses(), before);
    EXPECT_EQ(plat_monotonic_us(), before_us);
    EXPECT_TRUE(card->received.empty());

    ASSERT_EQ(phhalHw_SetDeadline(&hal, 0), 0);
    EXPECT_EQ(exchange({0x26}), 0);
    EXPECT_EQ(received(), (std::vector<uint8_t>{0x04, 0x00}));
}

// A chip that never raises its interrupt is given up soon after the deadline, instead of after
// the longest time-out the timer can hold.
TEST_F(HalExchangeTest, InterruptWaitGivesUpAfterTheDeadlineGrace) {
    place_card();
    chip->faults.irq_never = true;
    const uint64_t start_us = plat_monotonic_us();
    ASSERT_EQ(phhalHw_SetDeadline(&hal, start_us + 1000), 0);
    // A missing interrupt gives 0x020B even though the deadline has passed too; 0x0201 is kept for
    // a time-out the chip signals or a refused call.
    EXPECT_EQ(exchange({0x26}), 0x020B);
    const uint64_t took_us = plat_monotonic_us() - start_us;
    EXPECT_GT(took_us, 1000u + RC523_DEADLINE_GRACE_US);
    EXPECT_LE(took_us, 1000u + RC523_DEADLINE_GRACE_US + 3000u);
    EXPECT_EQ(chip->running_command(), RC523_CMD_IDLE);
}

TEST_F(HalExchangeTest, InterruptWaitLeavesTheChipIdleWithAnEmptyFifo) {
    // Puts the chip in a state that needs cleaning up, a running command and three bytes in the
    // FIFO, so the checks below cannot pass by default.
    ASSERT_EQ(phhalHw_WriteRegister(&hal, CommandReg, RC523_CMD_RECEIVE), 0);
    const uint8_t bytes[3] = {1, 2, 3};
    uint16_t written = 0;
    ASSERT_EQ(phhalHw_Rc523_WriteFifo(&hal, bytes, 3, &written), 0);
    chip->faults.irq_never = true;
    EXPECT_EQ(phhalHw_Rc523_WaitIrq(&hal, RC523_IRQS_RX_END, 0, nullptr, nullptr), 0x020B);
    EXPECT_EQ(chip->running_command(), RC523_CMD_IDLE);
    EXPECT_EQ(chip->fifo_level(), 0u);
    // Bit 7 is masked out because it sets the polarity of the interrupt pin; the lower seven bits
    // are the interrupt enables.
    EXPECT_EQ(reg(ComIEnReg) & 0x7F, 0);
}

TEST_F(HalExchangeTest, FeedingLoopGivesUpWhenTheTransmitterStalls) {
    place_card();
    chip->faults.tx_stalled = true;
    // 100 bytes exceed the 64-byte preload, so the HAL has to wait for room for the other 36. A
    // stalled transmitter frees none, and the loop must end by itself.
    EXPECT_EQ(exchange(std::vector<uint8_t>(100, 0x11)), 0x020B);
    EXPECT_EQ(reg(CommandReg) & 0x0F, RC523_CMD_IDLE);
    EXPECT_EQ(chip->fifo_level(), 0u);
}

TEST_F(HalExchangeTest, ChipEndingBeforeTheFrameIsCompleteIsAnInterfaceError) {
    place_card();
    // With one byte preloaded the other nine must be fed during transmission, although the whole
    // frame would fit in the FIFO.
    ASSERT_EQ(phhalHw_SetConfig(&hal, HWCFG_FIFO_PRELOAD_MAX, 1), 0);
    chip->bus_time_ns = 2000000; // 2 ms per access: the FIFO runs empty after the first byte
    EXPECT_EQ(exchange(std::vector<uint8_t>(10, 0x22)), 0x020B);
    ASSERT_EQ(chip->air_log.size(), 1u);
    // The shortened frame has already gone out by the time the error is known, so a caller cannot
    // take 0x020B to mean that nothing was sent.
    EXPECT_LT(chip->air_log[0].frame.bytes.size(), 10u);
}
} // namespace
