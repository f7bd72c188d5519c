// The ISO 14443-4 block protocol against an activated ISO 14443-4 card on the chip model:
// chaining both ways at small frame sizes, recovery by the R-block rules, waiting time
// extensions, DESELECT, CID and NAD, the presence check, and the bounds on what a card can make
// an exchange do.
#include "pal_fixture.h"

#include <functional>
#include <numeric>
#include <optional>
#include <string>

using namespace rc523reg;

namespace {

Bytes counting(size_t n, uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

struct ChainRow {
    const char *what;
    uint8_t fsci, fsdi;
    size_t command, reply;
    size_t reader_blocks; // I-blocks the reader sends for the command
    size_t card_blocks;   // I-blocks of the answer
};

class P4ChainTest : public P4Test, public ::testing::WithParamInterface<ChainRow> {};

TEST_P(P4ChainTest, SplitsAndReassemblesAtTheFrameSizes) {
    const ChainRow &row = GetParam();
    activate_model_iso4(row.fsci, row.fsdi);
    const Bytes command = counting(row.command, 1);
    const Bytes reply = counting(row.reply, 0x80);
    Bytes heard;
    model->responder = [&](const Bytes &c) -> std::optional<Bytes> {
        heard = c;
        return reply;
    };
    ASSERT_EQ(exchange(command), 0);
    EXPECT_EQ(heard, command);
    EXPECT_EQ(answer, reply);
    const size_t fsc = FrameSizeTable[row.fsci];
    size_t i_blocks = 0, acks = 0;
    uint8_t expected_no = 0;
    for (size_t i = first_l4; i < chip->air_log.size(); ++i) {
        const Bytes &b = chip->air_log[i].frame.bytes;
        SCOPED_TRACE(i);
        EXPECT_LE(b.size() + 2, fsc);
        if ((b[0] & 0xC0) == 0) {
            ++i_blocks;
            EXPECT_EQ(b[0] & 0x01, expected_no); // toggled by the card's R(ACK) in between
            EXPECT_EQ((b[0] & 0x10) != 0, i_blocks < row.reader_blocks);
            expected_no ^= 1;
        } else {
            ++acks;
            EXPECT_EQ(b[0] & 0xF6, 0xA2);
        }
    }
    EXPECT_EQ(i_blocks, row.reader_blocks);
    EXPECT_EQ(acks, row.card_blocks - 1);
    EXPECT_EQ(p4.bState, P4_STATE_FINISHED);
    EXPECT_EQ(hal.wRxStart, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, P4ChainTest,
                         ::testing::Values(ChainRow{"FitsOneBlock", 0, 0, 13, 13, 1, 1},
                                           ChainRow{"OneByteMore", 0, 0, 14, 14, 2, 2},
                                           ChainRow{"Fsc32CarriesTwentyNine", 2, 2, 29 * 3, 29 * 3,
                                                    3, 3},
                                           ChainRow{"AnswerInThreeBlocks", 8, 0, 5, 33, 1, 3},
                                           ChainRow{"TwoHundredEachWayAt64", 5, 5, 200, 200, 4, 4}),
                         [](const auto &row_info) { return std::string(row_info.param.what); });

struct RecoveryRow {
    const char *what;
    std::set<unsigned> lose, damage; // layer-4 frames the card misses / answers damaged
    size_t command;
    uint8_t max_retry;
    ReaderStatus status;
    Bytes after_command; // PCBs the reader sends after its first I-block
};

class P4RecoveryTest : public P4Test, public ::testing::WithParamInterface<RecoveryRow> {};

TEST_P(P4RecoveryTest, FollowsTheBlockRules) {
    const RecoveryRow &row = GetParam();
    activate_model_iso4(0, 0);
    ASSERT_EQ(phpalI14443p4_SetConfig(&p4, P4CFG_MAXRETRY, row.max_retry), 0);
    for (unsigned k : row.lose)
        model->fault_plan.push_back(CardFault{.kind = CardFaultKind::Deaf, .frame = l4_frame(k)});
    for (unsigned k : row.damage)
        model->fault_plan.push_back(
            CardFault{.kind = CardFaultKind::CrcError, .frame = l4_frame(k)});
    const Bytes command = counting(row.command, 1);
    EXPECT_EQ(exchange(command), row.status);
    if (row.status == 0) {
        EXPECT_EQ(answer, command); // the card echoes
        EXPECT_EQ(model->commands.size(), 1u);
    }
    Bytes pcbs;
    for (size_t i = first_l4 + 1; i < chip->air_log.size(); ++i)
        pcbs.push_back(chip->air_log[i].frame.bytes[0]);
    EXPECT_EQ(pcbs, row.after_command);
    EXPECT_EQ(hal.wRxStart, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, P4RecoveryTest,
    ::testing::Values(
        // The card missed the I-block: R(NAK) 0, its R(ACK) 1 asks for the block again.
        RecoveryRow{"LostIBlock", {0}, {}, 4, 2, 0, {0xB2, 0x02}},
        // The answer was damaged: R(NAK) 0 and the card sends its block again.
        RecoveryRow{"DamagedAnswer", {}, {0}, 4, 2, 0, {0xB2}},
        RecoveryRow{"ThreeTimeOuts", {0, 1, 2, 3}, {}, 4, 2, 0x0201, {0xB2, 0xB2, 0xC2}},
        RecoveryRow{"NoRetries", {0}, {}, 4, 0, 0x0201, {}},
        // Chained command: the R(ACK) of the first block is damaged; R(NAK) 0 gets it again.
        RecoveryRow{"DamagedAckOfAChainedBlock", {}, {0}, 20, 2, 0, {0xB2, 0x03, 0xA2}},
        // Chained command: its second block is lost; R(NAK) 1 gets R(ACK) 0, the block again.
        RecoveryRow{"LostSecondBlock", {1}, {}, 20, 2, 0, {0x03, 0xB3, 0x03, 0xA2}},
        // Chained answer: our R(ACK) is lost; sent again, the card sends its next block.
        RecoveryRow{"LostAckWhileReceiving", {2}, {}, 20, 2, 0, {0x03, 0xA2, 0xA2}}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

struct WtxRow {
    const char *what;
    unsigned count;
    uint8_t wtxm;
    uint32_t delay_us; // of the answer after the extension
    ReaderStatus status;
    bool deselected;
};

class P4WtxTest : public P4Test, public ::testing::WithParamInterface<WtxRow> {};

TEST_P(P4WtxTest, GrantsTheExtensionWithinItsBounds) {
    const WtxRow &row = GetParam();
    activate_model_iso4(8, 8, 4);
    model->responder = [](const Bytes &c) -> std::optional<Bytes> { return c; };
    Iso4Behaviour &card4 = model->layer4();
    card4.wtx_never_ends = row.count > I14443P4_MAX_WTX;
    card4.wtx_per_answer = static_cast<uint8_t>(card4.wtx_never_ends ? 0 : row.count);
    card4.wtxm = row.wtxm;
    card4.answer_delay_us = row.delay_us;
    const uint32_t timeout_before = hal_timeout_us();
    EXPECT_EQ(exchange({0x60}), row.status);
    EXPECT_EQ(model->state() == Iso14443aState::Halt, row.deselected);
    EXPECT_EQ(hal_timeout_us(), row.deselected ? 4893u : timeout_before);
    if (row.status == 0) {
        EXPECT_EQ(answer, (Bytes{0x60}));
        EXPECT_EQ(chip->air_log[first_l4 + 1].frame.bytes, (Bytes{0xF2, row.wtxm}));
    }
    EXPECT_LE(chip->air_log.size() - first_l4, 2u + I14443P4_MAX_WTX);
}

INSTANTIATE_TEST_SUITE_P(
    Multipliers, P4WtxTest,
    ::testing::Values(WtxRow{"Wtxm1", 1, 1, 0, 0, false},
                      // FWT 4.8 ms; the answer 9 ms late needs the extension of WTXM 3.
                      WtxRow{"Wtxm3LateAnswer", 1, 3, 9000, 0, false},
                      WtxRow{"Wtxm59", 1, 59, 0, 0, false}, WtxRow{"Wtxm0", 1, 0, 0, 0x0606, false},
                      WtxRow{"Wtxm60", 1, 60, 0, 0x0606, false},
                      WtxRow{"SixteenInARow", I14443P4_MAX_WTX, 1, 0, 0, false},
                      WtxRow{"NeverEnding", 100000, 1, 0, 0x0606, true}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(P4Test, EmptyChainedBlocksForEverEndTheExchange) {
    activate_model_iso4(8, 8);
    model->layer4().empty_chain_never_ends = true;
    EXPECT_EQ(exchange({0x60}), 0x0606);
    EXPECT_EQ(model->state(), Iso14443aState::Halt); // deselected
    EXPECT_LE(chip->air_log.size() - first_l4, 3u + I14443P4_MAX_EMPTY_CHAINED_BLOCKS);
    EXPECT_EQ(hal.wRxStart, 0);
}

// The generic card model with one hostile answer no card model gives of itself: `spoil`
// changes the answer to layer-4 frame `spoiled_frame` (a number since power-on).
class SpoilingIso4Card : public GenericIso4Card {
  public:
    using GenericIso4Card::GenericIso4Card;
    RfAnswer receive(const RfFrame &frame) override {
        RfAnswer a = GenericIso4Card::receive(frame);
        if (spoil && frames_since_power_on() == spoiled_frame)
            spoil(a);
        return a;
    }
    uint32_t spoiled_frame = 0;
    std::function<void(RfAnswer &)> spoil;
};

class P4HostileTest : public P4Test {
  protected:
    // Activates the spoiling card (FSC and FSD 256); its answer to layer-4 frame `k` is spoiled.
    void activate_spoiling(unsigned k, std::function<void(RfAnswer &)> spoil) {
        activate_model_iso4(8, 8, 4, 0, [](const CardFamily &family, Bytes card_uid) {
            return std::make_shared<SpoilingIso4Card>(family, std::move(card_uid));
        });
        hostile = std::static_pointer_cast<SpoilingIso4Card>(model);
        hostile->spoiled_frame = l4_frame(k);
        hostile->spoil = std::move(spoil);
    }
    std::shared_ptr<SpoilingIso4Card> hostile;
};

TEST_F(P4HostileTest, AnRBlockWhileReceivingIsAProtocolError) {
    // The answer is chained; instead of its second block the card acknowledges.
    activate_spoiling(1, [](RfAnswer &a) { a = rf_answer_frame({0xA2}, true); });
    model->responder = [](const Bytes &) -> std::optional<Bytes> { return counting(300); };
    EXPECT_EQ(exchange({0x60}), 0x0606);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(hal.wRxStart, 0);
}

TEST_F(P4Test, AProtocolErrorMidChainLeavesTheReaderAbleToFindTheCard) {
    // The second block of a chained answer starts with a broken start of frame.
    activate_model_iso4(8, 8);
    model->fault_plan.push_back(
        CardFault{.kind = CardFaultKind::BrokenStart, .frame = l4_frame(1)});
    model->responder = [](const Bytes &) -> std::optional<Bytes> { return counting(300); };
    EXPECT_EQ(exchange({0x60}), 0x0206);
    EXPECT_EQ(hal.wRxStart, 0);
    // The next poll: field reset, then the whole activation.
    ASSERT_EQ(phhalHw_FieldReset(&hal), 0);
    ASSERT_EQ(activate(), 0);
    EXPECT_EQ(activated_uid(), model->uid());
    EXPECT_EQ(atqa[0], 0x44);
    EXPECT_EQ(atqa[1], 0x03);
    EXPECT_EQ(model->state(), Iso14443aState::Active);
}

TEST_F(P4Test, CardPulledMidChainEndsTheExchange) {
    activate_model_iso4(8, 8);
    model->responder = [](const Bytes &) -> std::optional<Bytes> { return counting(300); };
    model->fault_plan.push_back(CardFault{.kind = CardFaultKind::Removal, .frame = l4_frame(1)});
    EXPECT_EQ(exchange({0x60}), 0x0201);
    EXPECT_EQ(hal.wRxStart, 0);
    chip->remove_all_cards();
    auto next = place_type_a({0xCA, 0xFE, 0xBA, 0xBE});
    ASSERT_EQ(activate(), 0);
    EXPECT_EQ(activated_uid(), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
}

TEST_F(P4Test, CidAndNadTravelInTheBlocks) {
    // FSC 16: the 20-byte command goes in two blocks, the echo comes back in two.
    activate_model_iso4(0, 0, 4, 3);
    EXPECT_EQ(model->engine().cid(), 3);
    // A NAD whose source and destination are the same node: the card's answer carries it as
    // sent whether or not the card swaps the two addresses.
    ASSERT_EQ(phpalI14443p4_SetConfig(&p4, P4CFG_NAD, 0x0111), 0);
    ASSERT_EQ(exchange(counting(20, 1)), 0);
    EXPECT_EQ(answer, counting(20, 1));
    EXPECT_EQ(model->commands.back(), counting(20, 1)); // the NAD is not part of the data
    std::vector<Bytes> i_blocks;
    for (size_t i = first_l4; i < chip->air_log.size(); ++i)
        if ((chip->air_log[i].frame.bytes[0] & 0xC0) == 0)
            i_blocks.push_back(chip->air_log[i].frame.bytes);
    ASSERT_EQ(i_blocks.size(), 2u);
    EXPECT_EQ(i_blocks[0][0], 0x1E); // I-block, chaining, CID, NAD
    EXPECT_EQ(i_blocks[0][1], 3);
    EXPECT_EQ(i_blocks[0][2], 0x11);
    EXPECT_EQ(i_blocks[1][0], 0x0B); // the last block: CID, no NAD
    EXPECT_EQ(i_blocks[1][1], 3);
    ASSERT_EQ(phpalI14443p4_Deselect(&p4), 0);
    EXPECT_EQ(chip->air_log.back().frame.bytes, (Bytes{0xCA, 0x03}));
    EXPECT_EQ(model->state(), Iso14443aState::Halt);
}

TEST_F(P4Test, ABlockForAnotherCidGoesUnanswered) {
    activate_model_iso4(8, 8, 4, 3);
    ASSERT_EQ(phpalI14443p4_SetConfig(&p4, P4CFG_CID, 0x0105), 0);
    ASSERT_EQ(phpalI14443p4_SetConfig(&p4, P4CFG_MAXRETRY, 0), 0);
    EXPECT_EQ(exchange({0x60}), 0x0201);
    EXPECT_TRUE(model->commands.empty());
}

TEST_F(P4Test, PresenceCheckSeesTheCardAndItsRemoval) {
    activate_model_iso4(8, 8);
    ASSERT_EQ(exchange({0x60}), 0);
    EXPECT_EQ(phpalI14443p4_PresenceCheck(&p4), 0);
    EXPECT_EQ(chip->air_log.back().frame.bytes, (Bytes{0xB3}));
    EXPECT_EQ(exchange({0x61}), 0); // the dialogue goes on
    EXPECT_EQ(answer, (Bytes{0x61}));
    chip->remove_all_cards();
    EXPECT_EQ(phpalI14443p4_PresenceCheck(&p4), 0x0201);
}

TEST_F(P4Test, AChunkThatCannotHoldDataIsRefused) {
    activate_model_iso4(0, 0);
    const Bytes head = counting(13);
    ASSERT_EQ(exchange(head, EXCHANGE_OPT_BUFFER), 0); // PCB + 13 bytes: the frame is full
    const size_t sent = chip->air_log.size();
    EXPECT_EQ(exchange({1, 2, 3}, EXCHANGE_OPT_APPEND), 0x0621);
    EXPECT_EQ(chip->air_log.size(), sent);
}

TEST_F(P4Test, ConfigurationAndProtocolSettings) {
    struct Row {
        const char *what;
        uint16_t id, value;
        ReaderStatus status;
    } rows[] = {
        {"CID above 14", P4CFG_CID, 0x010F, 0x0621},
        {"CID off", P4CFG_CID, 0x0005, 0},
        {"FWI 15", P4CFG_FWI, 15, 0x0621},
        {"FSDI 9", P4CFG_FSI, 0x0908, 0x0621},
        {"unknown", 6, 0, 0x0623},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(phpalI14443p4_SetConfig(&p4, row.id, row.value), row.status);
    }
    uint16_t value = 0;
    ASSERT_EQ(phpalI14443p4_GetConfig(&p4, P4CFG_CID, &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(phpalI14443p4_SetConfig(&p4, P4CFG_BLOCKNO, 1), 0);
    EXPECT_EQ(phpalI14443p4_SetProtocol(&p4, 0, 0, 0, 0, 4, 0, 9), 0x0621);
    ASSERT_EQ(phpalI14443p4_GetConfig(&p4, P4CFG_BLOCKNO, &value), 0);
    EXPECT_EQ(value, 0); // reset before the refusal
    EXPECT_EQ(exchange({1}, 0x0004), 0x0621);
    phpalI14443p4_Context other = p4;
    other.wIdentifier = 0x0501;
    EXPECT_EQ(phpalI14443p4_Exchange(&other, 0, nullptr, 0, nullptr, nullptr), 0x0620);
}
} // namespace
