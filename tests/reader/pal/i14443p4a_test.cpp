// ISO 14443-4A activation against the ISO 14443-4 card model on the chip model: the ATS and what
// it sets (frame sizes, waiting times, CID and NAD), the guard time waited, PPS, and the clean-up
// after a failed RATS. Hostile ATS answers are the model's ATS; damaged and lost answers come
// from its fault plan.
#include "pal_fixture.h"

#include <cstring>
#include <string>

using namespace rc523reg;

namespace {

// In the refused rows the fields after `status` are zeros that nothing reads, because the test
// returns once the status and the sent RATS have been checked.
struct AtsRow {
    std::string what;
    Bytes ats;
    ReaderStatus status;
    uint8_t fsci, fwi, cid_enabled, nad;
    uint32_t sfgt_us;    // guard time waited after the ATS
    uint32_t timeout_us; // time-out programmed (FWT + 60 us)
};

class P4aAtsTest : public P4aTest, public ::testing::WithParamInterface<AtsRow> {};

// RATS goes out with FSDI 5 and CID 3, which share its second byte as 0x53. FSDI is the reader's
// own choice, so it must come back as 5 whatever the ATS says.
TEST_P(P4aAtsTest, ParsesTheAtsWaitsAndProgramsTheWaitingTime) {
    const AtsRow &row = GetParam();
    select_iso4_card(row.ats);
    // Taken before RATS, so the measured time also contains the exchange itself. The guard time
    // can therefore only be checked as a lower bound.
    const double before = chip_us();
    ASSERT_EQ(phpalI14443p4a_Rats(&p4a, 5, 3, ats), row.status);
    EXPECT_EQ(chip->air_log.back().frame.bytes, (Bytes{0xE0, 0x53}));
    if (row.status != 0)
        return;
    EXPECT_EQ(Bytes(ats, ats + row.ats.size()), row.ats);
    EXPECT_EQ(p4a.bFsci, row.fsci);
    EXPECT_EQ(p4a.bFwi, row.fwi);
    EXPECT_EQ(p4a.bCidEnabled, row.cid_enabled);
    // The CID asked for is kept only if the ATS allows one. With TC 0x00 it must fall back to 0.
    EXPECT_EQ(p4a.bCid, row.cid_enabled ? 3 : 0);
    EXPECT_EQ(p4a.bNadSupported, row.nad);
    EXPECT_EQ(p4a.bFsdi, 5);
    EXPECT_GE(chip_us() - before, static_cast<double>(row.sfgt_us));
    EXPECT_EQ(hal_timeout_us(), row.timeout_us);
}

// The fixed rows cover which interface bytes are present and whether TL matches the length
// received. For example, TB 0x81 means FWI 8 and SFGI 1: the guard time is 303 << 1 = 606 us, and
// the time-out 303 * 256 + 60 = 77628 us, expected as 77000.
std::vector<AtsRow> ats_rows() {
    std::vector<AtsRow> rows = {
        {"TlOnly", {0x01}, 0, 2, 4, 1, 0, 303, 4908},
        {"TaOnly", {0x03, 0x18, 0x77}, 0, 8, 4, 1, 0, 303, 4908},
        {"TbFwi8Sfgi1", {0x03, 0x25, 0x81}, 0, 5, 8, 1, 0, 606, 77000},
        {"TbAllFifteen", {0x03, 0x20, 0xFF}, 0, 0, 4, 1, 0, 303, 4908},
        {"TcWithoutCid", {0x03, 0x40, 0x00}, 0, 0, 4, 0, 0, 303, 4908},
        {"TcNadAndCid", {0x03, 0x40, 0x03}, 0, 0, 4, 1, 1, 303, 4908},
        {"DesfireEv1", {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}, 0, 5, 8, 1, 0, 606, 77000},
        {"TlBelowLength", {0x04, 0x75, 0x77, 0x81, 0x02}, 0x0506, 0, 0, 0, 0, 0, 0},
        {"TlAboveLength", {0x06, 0x75, 0x77, 0x81}, 0x0506, 0, 0, 0, 0, 0, 0},
        {"TaAnnouncedMissing", {0x02, 0x7F}, 0x0506, 0, 0, 0, 0, 0, 0},
        {"TcAnnouncedMissing", {0x03, 0x60, 0x00}, 0x0506, 0, 0, 0, 0, 0, 0},
    };
    // Runs each nibble value through FSCI, FWI and SFGI in turn, holding the other two fixed.
    // Reserved values are expected to be replaced, not refused: FSCI above 8 counts as 8, FWI 15
    // as 4, SFGI 15 as 0.
    for (uint8_t i = 0; i < 16; ++i) {
        const uint8_t fsci = i > 8 ? 8 : i;
        rows.push_back({"Fsci" + std::to_string(i), {0x02, i}, 0, fsci, 4, 1, 0, 303, 4908});
        const uint8_t fwi = i == 15 ? 4 : i;
        // Below 65536 us the time-out is expected exactly, above that cut down to whole
        // milliseconds. FWI 7 gives 38844 us unchanged, while FWI 14 gives 4964412 and is expected
        // as 4964000.
        const uint32_t fwt = (303u << fwi) + 60u;
        rows.push_back({"Fwi" + std::to_string(i),
                        {0x03, 0x20, static_cast<uint8_t>(i << 4)},
                        0,
                        0,
                        fwi,
                        1,
                        0,
                        303,
                        fwt < 65536 ? fwt : fwt / 1000 * 1000});
        // The high nibble of TB stays at FWI 4, so the time-out remains 4908 us while only the
        // guard time grows.
        const uint8_t sfgi = i == 15 ? 0 : i;
        rows.push_back({"Sfgi" + std::to_string(i),
                        {0x03, 0x20, static_cast<uint8_t>(0x40 | i)},
                        0,
                        0,
                        4,
                        1,
                        0,
                        303u << sfgi,
                        4908});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Ats, P4aAtsTest, ::testing::ValuesIn(ats_rows()),
                         [](const auto &row_info) { return row_info.param.what; });

TEST_F(P4aTest, AnAnswerLongerThanAnyAtsIsRefusedWithoutTouchingTheBuffer) {
    Bytes huge(257, 0x5A);
    huge[0] = 0x01; // TL 1, as the low byte of 257
    select_iso4_card(huge);
    chip->bus_time_ns = 10000; // a bus fast enough to drain a long answer from the FIFO
    std::memset(ats, 0xEE, sizeof ats);
    EXPECT_EQ(phpalI14443p4a_Rats(&p4a, 8, 0, ats), 0x0506);
    for (uint8_t byte : ats)
        ASSERT_EQ(byte, 0xEE);
}

struct RatsFailureRow {
    const char *what;
    // true: the ATS arrives with a CRC error (the card did take the RATS and is in layer 4, so
    // it answers S(DESELECT)); false: the card hears neither the RATS nor the S(DESELECT) and is
    // still a type A card in ACTIVE, which only the HLTA halts.
    bool damaged;
    ReaderStatus status;
    std::vector<Bytes> after_rats;
};

class P4aRatsFailureTest : public P4aTest, public ::testing::WithParamInterface<RatsFailureRow> {};

TEST_P(P4aRatsFailureTest, DeselectsOrHaltsTheCard) {
    const RatsFailureRow &row = GetParam();
    select_iso4_card();
    if (row.damaged) {
        card->fault_plan.push_back(CardFault{.kind = CardFaultKind::CrcError,
                                             .trigger = CardFaultTrigger::Command,
                                             .command = 0xE0});
    } else {
        for (const uint8_t command : {uint8_t{0xE0}, uint8_t{0xCA}})
            card->fault_plan.push_back(CardFault{.kind = CardFaultKind::Deaf,
                                                 .trigger = CardFaultTrigger::Command,
                                                 .command = command});
    }
    const size_t first = chip->air_log.size();
    const double before = chip_us();
    EXPECT_EQ(phpalI14443p4a_Rats(&p4a, 5, 2, ats), row.status);
    EXPECT_EQ(sent_frames(first + 1), row.after_rats);
    EXPECT_GE(chip_us() - before, row.damaged ? 363.0 : 4893.0);
    // Damaged: halted by the S(DESELECT) it answered (no HLTA was sent); silent: by the HLTA.
    EXPECT_EQ(card->state(), Iso14443aState::Halt);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, P4aRatsFailureTest,
    ::testing::Values(RatsFailureRow{"Silent", false, 0x0201, {{0xCA, 0x02}, {0x50, 0x00}}},
                      RatsFailureRow{"CrcError", true, 0x0202, {{0xCA, 0x02}}}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// An ATS whose TA(1) 77 offers every divisor both ways, different ones allowed: a card answers
// only a PPS its ATS allows (the default ATS's TA(1) 80 keeps it at 106 kbit/s).
const Bytes ATS_ALL_RATES = {0x05, 0x78, 0x77, 0x70, 0x02};

TEST_F(P4aTest, PpsSwitchesTheRatesTheCardConfirmed) {
    select_iso4_card(ATS_ALL_RATES);
    ASSERT_EQ(phpalI14443p4a_Rats(&p4a, 5, 0, ats), 0);
    ASSERT_EQ(phpalI14443p4a_Pps(&p4a, 2, 1), 0);
    EXPECT_EQ(chip->air_log.back().frame.bytes, (Bytes{0xD0, 0x11, 0x06}));
    EXPECT_EQ(card->engine().reader_to_card_speed(), 2); // the card hears at the new rate
    EXPECT_EQ(reg(TxModeReg) & 0x70, 0x20);
    EXPECT_EQ(reg(RxModeReg) & 0x70, 0x10);
    EXPECT_EQ(p4a.bDri, 2);
    EXPECT_EQ(p4a.bDsi, 1);
}

struct PpsRow {
    const char *what;
    CardFault fault; // on the card's answer to the PPS (PPSS D0: CID 0)
    ReaderStatus status;
};

// A fault of `kind` with `value` on the answer to the PPS: FlipBit 0 makes PPSS D0 a D1 (CRC
// over what is sent), LongerAnswer 1 adds a byte, CutAfterBits 4 ends it after four bits.
CardFault pps_fault(CardFaultKind kind, uint32_t value) {
    return CardFault{
        .kind = kind, .trigger = CardFaultTrigger::Command, .command = 0xD0, .value = value};
}

class P4aPpsTest : public P4aTest, public ::testing::WithParamInterface<PpsRow> {};

TEST_P(P4aPpsTest, RefusesAWrongAnswerAndKeepsTheRates) {
    select_iso4_card(ATS_ALL_RATES);
    ASSERT_EQ(phpalI14443p4a_Rats(&p4a, 5, 0, ats), 0);
    card->fault_plan.push_back(GetParam().fault);
    EXPECT_EQ(phpalI14443p4a_Pps(&p4a, 1, 1), GetParam().status);
    EXPECT_EQ(reg(TxModeReg) & 0x70, 0x00);
    EXPECT_EQ(reg(RxModeReg) & 0x70, 0x00);
    EXPECT_EQ(p4a.bDri, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, P4aPpsTest,
    ::testing::Values(PpsRow{"WrongPpss", pps_fault(CardFaultKind::FlipBit, 0), 0x0506},
                      PpsRow{"TwoBytes", pps_fault(CardFaultKind::LongerAnswer, 1), 0x0506},
                      PpsRow{"FourBits", pps_fault(CardFaultKind::CutAfterBits, 4), 0x0202},
                      PpsRow{"Silent", pps_fault(CardFaultKind::SilentOnce, 0), 0x0201}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// Each parameter is just past its limit: FSDI 9, CID 15, rate code 4. ActivateCard must check the
// rates before it sends RATS, or the frame log would grow.
TEST_F(P4aTest, RefusalsSendNothing) {
    select_iso4_card();
    const size_t first = chip->air_log.size();
    EXPECT_EQ(phpalI14443p4a_Rats(&p4a, 9, 0, ats), 0x0521);
    EXPECT_EQ(phpalI14443p4a_Rats(&p4a, 8, 15, ats), 0x0521);
    EXPECT_EQ(phpalI14443p4a_Pps(&p4a, 4, 0), 0x0521);
    EXPECT_EQ(phpalI14443p4a_Pps(&p4a, 0, 4), 0x0521);
    EXPECT_EQ(phpalI14443p4a_ActivateCard(&p4a, 5, 0, 0, 4, ats), 0x0521);
    // Works on a copy so that `p4a` stays usable. The refused Init must leave the context as it
    // was, so the altered identifier is still there afterwards.
    phpalI14443p4a_Context other = p4a;
    other.wIdentifier = 0x0601;
    EXPECT_EQ(phpalI14443p4a_Rats(&other, 5, 0, ats), 0x0520);
    EXPECT_EQ(phpalI14443p4a_Sw_Init(&other, sizeof other + 1, &hal), 0x0520);
    EXPECT_EQ(other.wIdentifier, 0x0601);
    EXPECT_EQ(chip->air_log.size(), first);
}

TEST_F(P4aTest, ActivationWithoutRatesSendsNoPps) {
    select_iso4_card();
    const size_t first = chip->air_log.size();
    ASSERT_EQ(phpalI14443p4a_ActivateCard(&p4a, 5, 0, 0, 0, ats), 0);
    EXPECT_EQ(sent_frames(first), (std::vector<Bytes>{{0xE0, 0x50}}));
    // The start values differ from the expected ones, so an output that was never written fails
    // its check.
    uint8_t cid_enabled = 9, cid = 9, nad = 9, fwi = 0, fsdi = 0, fsci = 0;
    ASSERT_EQ(phpalI14443p4a_GetProtocolParams(&p4a, &cid_enabled, &cid, &nad, &fwi, &fsdi, &fsci),
              0);
    // CID support is reported as the card's ability, so it stays 1 even though the CID in use is
    // 0.
    EXPECT_EQ(cid_enabled, 1);
    EXPECT_EQ(cid, 0);
    EXPECT_EQ(nad, 0);
    EXPECT_EQ(fwi, 7);
    EXPECT_EQ(fsdi, 5);
    EXPECT_EQ(fsci, 8);
}
} // namespace
