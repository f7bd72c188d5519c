// MIFARE Classic block and value commands against the card models through the chip model, on a
// fresh board per test and per table row: reads, two-step writes, value commands with the
// card's silence after the operand, transfers, the card's refusals (and that nothing follows a
// refused first step), Ultralight page writes, and answers no card model gives (scripted).
#include "reader/pal/mifare.h"
#include "tests/reader/pal/classic_bench.h"

#include <functional>

using namespace classic_test;

namespace {

const uint8_t KEY_A = 0x0A;
const Bytes ULTRALIGHT_UID = {0x04, 0x6E, 0x21, 0x5A, 0x11, 0x3C, 0x80};

// Bytes rise by 7 from the seed and wrap modulo 256, so all 16 differ and a shifted or swapped
// copy shows. pattern(0x30) runs 0x30, 0x37, 0x3E and so on to 0x99.
Block pattern(uint8_t seed) {
    Block b{};
    for (unsigned i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

TEST(MfcRead, GivesTheBlockAsTheCardShowsIt) {
    ClassicBench bench;
    ASSERT_EQ(bench.kind_code, CARD_MFC_1K);
    // The block goes straight into the model, so the read does not rely on the layer's own write.
    // Block 5 belongs to sector 1 (blocks 4 to 7), which the authentication of block 4 opens.
    bench.classic->set_block(5, pattern(0x30));
    ASSERT_EQ(bench.auth(4, KEY_A), 0);
    Block out{};
    EXPECT_EQ(phpalMifare_Read(bench.mf(), 5, out.data()), 0);
    EXPECT_EQ(out, pattern(0x30));
    // The trailer: key A never reads back; the factory trailer shows its access bytes and key B.
    EXPECT_EQ(phpalMifare_Read(bench.mf(), 7, out.data()), 0);
    EXPECT_EQ(out, block_of({0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF}));
}

TEST(MfcRead, RefusedBlockLeavesTheOutputAndTheCardsSession) {
    ClassicBench bench;
    ASSERT_EQ(bench.auth(4, KEY_A), 0);
    Block untouched;
    // 0xEE is neither the zero of an empty block nor a NAK value, so any write to the output on
    // refusal would show.
    untouched.fill(0xEE);
    Block out = untouched;
    // Block 8 lies in another sector than the one authenticated.
    EXPECT_EQ(phpalMifare_Read(bench.mf(), 8, out.data()), COMP_MIFARE | ERR_MF_NAK4);
    EXPECT_EQ(out, untouched);
    EXPECT_FALSE(bench.classic->authenticated());
    // The NAK ended the session: the sector's own block is refused too now.
    EXPECT_NE(phpalMifare_Read(bench.mf(), 5, out.data()), 0);
}

TEST(MfcWrite, StoresTheBlockAndLogsBothSteps) {
    ClassicBench bench;
    ASSERT_EQ(bench.auth(4, KEY_A), 0);
    const Block data = pattern(0x51);
    ReaderStatus st = 0xFFFF;
    bench.logged([&] { st = phpalMifare_Write(bench.mf(), 6, data.data()); });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(bench.classic->block(6), data);
    // Each search starts from the previous hit, so the three lines must come in this order. The a
    // in them is the card's 4-bit ACK, 0x0A, in hex.
    const size_t a = find_in(bench.log, "**********write1st successful return:a***************\n");
    const size_t b = find_in(bench.log, "**********write1st return:a***************\n", a);
    const size_t c =
        find_in(bench.log, "**********write2st successful return:a***************\n", b);
    EXPECT_NE(a, std::string::npos) << bench.log;
    EXPECT_NE(b, std::string::npos) << bench.log;
    EXPECT_NE(c, std::string::npos) << bench.log;
}

TEST(MfcWrite, RefusedFirstStepSendsNoData) {
    struct Row {
        const char *what;
        uint8_t block;
    } rows[] = {{"manufacturer block", 0}, {"block of another sector", 8}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ClassicBench bench;
        // Block 0 is tried with sector 0 open, through block 1, so only its write protection can
        // cause the NAK. Block 8 is tried with sector 1 open, so there the missing authentication
        // is the cause.
        ASSERT_EQ(bench.auth(row.block < 4 ? 1 : 4, KEY_A), 0);
        const Block before = bench.classic->block(row.block);
        const size_t sent = bench.frames();
        const Block data = pattern(0x11);
        ReaderStatus st = 0;
        bench.logged([&] { st = phpalMifare_Write(bench.mf(), row.block, data.data()); });
        EXPECT_EQ(st, COMP_MIFARE | ERR_MF_NAK4);
        EXPECT_EQ(bench.frames(), sent + 1); // the command only
        EXPECT_EQ(bench.classic->block(row.block), before);
        EXPECT_EQ(bench.log.find("write2st"), std::string::npos) << bench.log;
    }
}

enum class ValueOp { Increment, Decrement, Restore };

// Gives the three commands one signature so that tables can choose among them. Restore takes no
// operand from its caller, so the argument is dropped there; the others get the address of the
// local copy, which lives until the call returns.
ReaderStatus run_value(phpalMifare_Context *mf, ValueOp op, uint8_t block, uint32_t operand) {
    switch (op) {
    case ValueOp::Increment:
        return phpalMifare_Increment(mf, block, &operand);
    case ValueOp::Decrement:
        return phpalMifare_Decrement(mf, block, &operand);
    default:
        return phpalMifare_Restore(mf, block);
    }
}

// Each command works on the value in block 4 and leaves the result in the card's transfer buffer.
// Transfer then writes it to the target, block 4 or 5, both in the authenticated sector.
TEST(MfcValue, OperationThenTransferStoresTheNewValue) {
    struct Row {
        const char *what;
        ValueOp op;
        int32_t start;
        // Unsigned, while start and expected are signed: 5 minus 12 must be stored as -7. The
        // large operand guards the byte order, since 0x01000000 sent reversed would add 1 and give
        // 2 instead of 0x01000001.
        uint32_t operand;
        uint8_t target;
        int32_t expected;
        const char *second_line;
    } rows[] = {
        {"increment", ValueOp::Increment, 100, 23, 4, 123, "Increment 2st successful"},
        {"increment by a large operand", ValueOp::Increment, 1, 0x01000000, 4, 0x01000001,
         "Increment 2st successful"},
        {"decrement", ValueOp::Decrement, 100, 30, 4, 70, "Decrement 2st successful"},
        {"decrement below zero", ValueOp::Decrement, 5, 12, 4, -7, "Decrement 2st successful"},
        {"restore into another block", ValueOp::Restore, 1234567, 0, 5, 1234567,
         "Restore 2st successful"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ClassicBench bench;
        bench.classic->set_block(4, mfc_value_block(row.start, 4));
        ASSERT_EQ(bench.auth(4, KEY_A), 0);
        ReaderStatus st = 0xFFFF;
        bench.logged([&] { st = run_value(bench.mf(), row.op, 4, row.operand); });
        EXPECT_EQ(st, 0) << std::hex << st; // the card's silence after the operand is success
        EXPECT_NE(bench.log.find(row.second_line), std::string::npos) << bench.log;
        // Nothing is stored until the transfer.
        EXPECT_EQ(bench.classic->block(4), mfc_value_block(row.start, 4));
        EXPECT_EQ(phpalMifare_Transfer(bench.mf(), row.target), 0);
        int32_t value = 0;
        ASSERT_TRUE(mfc_value_block_decode(bench.classic->block(row.target), value));
        EXPECT_EQ(value, row.expected);
    }
}

TEST(MfcValue, InvalidValueBlockStopsAtTheFirstStep) {
    struct Row {
        const char *what;
        ValueOp op;
        const char *first_false;
    } rows[] = {
        {"increment", ValueOp::Increment, "**********Increment 1st false return:4"},
        {"decrement", ValueOp::Decrement, "**********Decrement 1st false return:4"},
        {"restore", ValueOp::Restore, "**********Restore 1st false return:4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ClassicBench bench;
        // A value block holds the value, its inverse and the value again, four bytes each with the
        // low byte first. For 50 (0x32) byte 4 is 0xCD, and the flipped bit makes it 0xCC.
        Block broken = mfc_value_block(50, 4);
        broken[4] ^= 0x01; // the inverted copy no longer matches
        bench.classic->set_block(4, broken);
        ASSERT_EQ(bench.auth(4, KEY_A), 0);
        const size_t sent = bench.frames();
        ReaderStatus st = 0;
        bench.logged([&] { st = run_value(bench.mf(), row.op, 4, 9); });
        EXPECT_EQ(st, COMP_MIFARE | ERR_MF_NAK4);
        EXPECT_EQ(bench.frames(), sent + 1); // no operand after the refusal
        EXPECT_NE(bench.log.find(row.first_false), std::string::npos) << bench.log;
        EXPECT_EQ(bench.log.find("2st"), std::string::npos) << bench.log;
        // Only the increment row looks for this extra line. Its 782 is COMP_MIFARE | ERR_MF_NAK4,
        // 0x0782, printed in hex.
        if (row.op == ValueOp::Increment) {
            EXPECT_NE(bench.log.find("**********Increment status:782***************\n"),
                      std::string::npos)
                << bench.log;
        }
        EXPECT_EQ(bench.classic->block(4), broken);
    }
}

// Block 4 holds a valid value and block 5 lies in the open sector, so the only thing amiss is that
// no increment, decrement or restore has filled the transfer buffer. Block 5 must keep its zeros.
TEST(MfcValue, TransferNeedsAValueOperationFirst) {
    ClassicBench bench;
    bench.classic->set_block(4, mfc_value_block(8, 4));
    ASSERT_EQ(bench.auth(4, KEY_A), 0);
    EXPECT_EQ(phpalMifare_Transfer(bench.mf(), 5), COMP_MIFARE | ERR_MF_NAK4);
    EXPECT_EQ(bench.classic->block(5), Block{});
}

// Answers no card model gives, from a scripted card: what the layer makes of each answer to
// each step of a value command, and which frames it sends.
TEST(MfcValue, EachAnswerOfEachStep) {
    // Four bits without CRC, the form of a MIFARE acknowledgement: 0xA accepts, and the NAK values
    // below differ only in the number.
    const RfAnswer ack = rf_answer_frame({0x0A}, false, 4);
    auto nak = [](uint8_t v) { return rf_answer_frame({v}, false, 4); };
    // Whole bytes with a good CRC are a valid frame but no acknowledgement, so both steps must
    // refuse them with the same status.
    const RfAnswer data = rf_answer_frame({0x12, 0x34, 0x56}, true);
    // The meaning of silence depends on the step: a time-out error after the command, success
    // after the operand, because a card answers that part only to refuse it.
    const RfAnswer silent = rf_answer_silent();
    struct Row {
        const char *what;
        std::vector<RfAnswer> answers;
        ReaderStatus status;
        size_t frames;
    } rows[] = {
        {"ACK, silence", {ack, silent}, 0, 2},
        {"ACK, ACK", {ack, ack}, 0, 2},
        {"ACK, NAK 0", {ack, nak(0x0)}, COMP_MIFARE | ERR_MF_NAK0, 2},
        {"ACK, NAK 5", {ack, nak(0x5)}, COMP_MIFARE | ERR_MF_NAK5, 2},
        {"ACK, data frame", {ack, data}, COMP_MIFARE | ERR_WRONG_CONTEXT, 2},
        {"NAK 1", {nak(0x1)}, COMP_MIFARE | ERR_MF_NAK1, 1},
        {"data frame", {data}, COMP_MIFARE | ERR_WRONG_CONTEXT, 1},
        {"silence", {silent}, COMP_HAL | ERR_IO_TIMEOUT, 1},
    };
    // The two arrays run in parallel: commands[i] is the byte that ops[i] must put on the air. The
    // loop below counts to 3 and must grow with them.
    const ValueOp ops[] = {ValueOp::Increment, ValueOp::Decrement, ValueOp::Restore};
    const uint8_t commands[] = {0xC1, 0xC0, 0xC2};
    for (const Row &row : rows) {
        for (unsigned i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(row.what) + ", command " + std::to_string(commands[i]));
            ClassicBench bench(""); // field on, no card: then the scripted card enters
            auto script = std::make_shared<ScriptCard>();
            bench.chip->add_card(script);
            for (const RfAnswer &a : row.answers)
                script->script.push_back(a);
            ReaderStatus st = 0xFFFF;
            // No authentication comes first, so the scripted card sees the frames unencrypted and
            // their bytes can be compared directly.
            bench.logged([&] { st = run_value(bench.mf(), ops[i], 9, 0x12345678); });
            EXPECT_EQ(st, row.status) << std::hex << st;
            ASSERT_EQ(script->received.size(), row.frames);
            EXPECT_EQ(script->received[0].bytes, (Bytes{commands[i], 9}));
            if (row.frames == 2) {
                // The operand travels with its low byte first, so 0x12345678 becomes 78 56 34 12.
                // Restore sends a second frame too, but its four bytes are zero and the operand
                // handed to run_value must not show up.
                const Bytes operand =
                    ops[i] == ValueOp::Restore ? Bytes{0, 0, 0, 0} : Bytes{0x78, 0x56, 0x34, 0x12};
                EXPECT_EQ(script->received[1].bytes, operand);
                EXPECT_TRUE(script->received[1].crc);
            }
        }
    }
}

TEST(MfcRead, ShortAnswerIsCopiedAndRefused) {
    ClassicBench bench("");
    auto script = std::make_shared<ScriptCard>();
    bench.chip->add_card(script);
    script->script.push_back(rf_answer_frame({1, 2, 3, 4}, true));
    Block out;
    out.fill(0xEE);
    EXPECT_EQ(phpalMifare_Read(bench.mf(), 4, out.data()), COMP_MIFARE | ERR_WRONG_CONTEXT);
    // Unlike a NAK, this failure does change the caller's buffer: four bytes arrive and the fifth
    // keeps its filler. Callers must go by the status, not by the buffer.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{1, 2, 3, 4, 0xEE}));
}

TEST(MfcOperations, WrongContextSendsNothing) {
    ClassicBench bench;
    // A copy whose other fields stay valid, so only the changed identifier can cause the refusal,
    // and the bench's own context is untouched.
    phpalMifare_Context other = *bench.mf();
    other.wIdentifier = 0x0701;
    const Block data{};
    const uint32_t operand = 1;
    Block out{};
    const std::function<ReaderStatus()> ops[] = {
        [&] { return phpalMifare_Read(&other, 4, out.data()); },
        [&] { return phpalMifare_Write(&other, 4, data.data()); },
        [&] { return phpalMifare_Write4byte(&other, 4, data.data()); },
        [&] { return phpalMifare_Transfer(&other, 4); },
        [&] { return phpalMifare_Increment(&other, 4, &operand); },
        [&] { return phpalMifare_Decrement(&other, 4, &operand); },
        [&] { return phpalMifare_Restore(&other, 4); },
    };
    const size_t sent = bench.frames();
    for (size_t i = 0; i < std::size(ops); ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        EXPECT_EQ(ops[i](), COMP_MIFARE | ERR_WRONG_CONTEXT);
    }
    EXPECT_EQ(bench.frames(), sent);
}

TEST(UltralightWrite, PageWritesAgainstTheCard) {
    {
        SCOPED_TRACE("4-byte write");
        ClassicBench bench("ultralight", ULTRALIGHT_UID);
        ASSERT_EQ(bench.kind_code, CARD_MFUL);
        const uint8_t page[4] = {0xDE, 0xC0, 0xAD, 0xE5};
        ReaderStatus st = 0xFFFF;
        bench.logged([&] { st = phpalMifare_Write4byte(bench.mf(), 5, page); });
        EXPECT_EQ(st, 0);
        EXPECT_EQ(bench.ultralight->page(5), (std::array<uint8_t, 4>{0xDE, 0xC0, 0xAD, 0xE5}));
        EXPECT_NE(bench.log.find("**********write4byte successful return:a***************\n"),
                  std::string::npos);
        // An Ultralight read returns 16 bytes, four pages from the one asked for, so only the
        // first four bytes are page 5.
        Block out{};
        EXPECT_EQ(phpalMifare_Read(bench.mf(), 5, out.data()), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(page, page + 4));
    }
    {
        SCOPED_TRACE("page beyond the card");
        ClassicBench bench("ultralight", ULTRALIGHT_UID);
        const uint8_t page[4] = {1, 2, 3, 4};
        // Pages run from 0 to 15, so 16 is the first that does not exist.
        const auto st = phpalMifare_Write4byte(bench.mf(), 16, page);
        // The low byte is the error code and the high byte the component. Any code from NAK0 to
        // NAK5 will do, but a time-out, which carries another component, would not.
        EXPECT_GE(st & 0xFFu, ERR_MF_NAK0);
        EXPECT_LE(st & 0xFFu, ERR_MF_NAK5);
        EXPECT_EQ(st & 0xFF00u, COMP_MIFARE);
    }
    {
        SCOPED_TRACE("compatibility write stores 4 of the 16 bytes");
        ClassicBench bench("ultralight", ULTRALIGHT_UID);
        const Block data = pattern(0x40);
        // The 16-byte write is accepted, yet only 0x40, 0x47, 0x4E and 0x55 reach page 6. Page 7
        // staying zero shows that the bytes after them do not run on into the next page.
        EXPECT_EQ(phpalMifare_Write(bench.mf(), 6, data.data()), 0);
        EXPECT_EQ(bench.ultralight->page(6),
                  (std::array<uint8_t, 4>{data[0], data[1], data[2], data[3]}));
        EXPECT_EQ(bench.ultralight->page(7), (std::array<uint8_t, 4>{}));
    }
}

} // namespace
