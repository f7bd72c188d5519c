// MIFARE Classic block and value commands. See mifare_classic.h.
#include "reader/mfc/mifare_classic.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint8_t CMD_READ = 0x30;
constexpr uint8_t CMD_WRITE = 0xA0;
constexpr uint8_t CMD_WRITE_4BYTE = 0xA2;
constexpr uint8_t CMD_TRANSFER = 0xB0;
constexpr uint8_t CMD_DECREMENT = 0xC0;
constexpr uint8_t CMD_INCREMENT = 0xC1;
constexpr uint8_t CMD_RESTORE = 0xC2;

constexpr uint16_t BLOCK_BYTES = 16;
constexpr uint16_t PAGE_BYTES = 4;
constexpr uint16_t OPERAND_BYTES = 4;
constexpr ReaderStatus WRONG_ANSWER = COMP_MIFARE | ERR_WRONG_CONTEXT;

// Every step's log line reads "**********<step> return:%x***************\n" with the first
// answer byte; the tables below name the steps.
void print_step(const char *step, unsigned first_byte) {
    std::printf("**********%s return:%x***************\n", step, first_byte);
}

// The log lines of one two-step value command.
struct ValueLines {
    const char *first_ok;
    const char *first_false;
    const char *second_ok;
    const char *second_false;
};

constexpr ValueLines INCREMENT_LINES = {"Increment 1st successful", "Increment 1st false",
                                        "Increment 2st successful", "Increment 2st false"};
constexpr ValueLines DECREMENT_LINES = {"Decrement 1st successful", "Decrement 1st false",
                                        "Decrement 2st successful", "Decrement 2st false"};
constexpr ValueLines RESTORE_LINES = {"Restore 1st successful", "Restore 1st false",
                                      "Restore 2st successful", "Restore 2st false"};

bool context_ok(const phpalMifare_Context *ctx) {
    return ctx != nullptr && ctx->wIdentifier == MIFARE_ID;
}

// One layer-3 frame. `*first` is the answer's first byte, 0 when nothing came back.
ReaderStatus send_frame(phpalMifare_Context *ctx, const uint8_t *frame, uint16_t len,
                        uint8_t *first, uint16_t *answer_len = nullptr) {
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus st =
        phpalMifare_ExchangeL3(ctx, EXCHANGE_OPT_DEFAULT, frame, len, &rx, &rx_len);
    *first = (rx != nullptr && rx_len > 0) ? rx[0] : 0;
    if (answer_len)
        *answer_len = rx_len;
    return st;
}

// A one-step command: the ACK is success, any other answer 0x0720.
ReaderStatus one_step(phpalMifare_Context *ctx, const uint8_t *frame, uint16_t len,
                      const char *ok_line, const char *false_line) {
    uint8_t first = 0;
    const ReaderStatus st = send_frame(ctx, frame, len, &first);
    if (st != 0)
        return st;
    if (first == MIFARE_ACK) {
        print_step(ok_line, first);
        return 0;
    }
    print_step(false_line, first);
    return WRONG_ANSWER;
}

// INCREMENT, DECREMENT, RESTORE: the command byte, then the operand. The card refuses in the
// first step (a NAK that also ends its authentication); sending the operand after that would
// reach the card as a new command, so the operation stops there. After the operand the card
// only fills its transfer buffer and stays silent: the time-out is the normal outcome.
ReaderStatus value_command(phpalMifare_Context *ctx, uint8_t command, uint8_t block,
                           uint32_t operand, const ValueLines &lines) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    const uint8_t head[2] = {command, block};
    uint8_t first = 0;
    ReaderStatus st = send_frame(ctx, head, sizeof head, &first);
    if (command == CMD_INCREMENT)
        std::printf("**********Increment status:%x***************\n", st);
    if (st != 0) {
        print_step(lines.first_false, first);
        return st;
    }
    if (first != MIFARE_ACK) {
        print_step(lines.first_false, first);
        return WRONG_ANSWER;
    }
    print_step(lines.first_ok, first);

    uint8_t tail[OPERAND_BYTES];
    for (unsigned i = 0; i < OPERAND_BYTES; ++i)
        tail[i] = static_cast<uint8_t>(operand >> (8 * i));
    st = send_frame(ctx, tail, sizeof tail, &first);
    const bool silent = st != 0 && reader_status_code(st) == ERR_IO_TIMEOUT;
    if (silent || (st == 0 && first == MIFARE_ACK)) {
        print_step(lines.second_ok, first);
        return 0;
    }
    print_step(lines.second_false, first);
    if (st != 0)
        return st; // a NAK keeps its code; other exchange errors pass unchanged
    return WRONG_ANSWER;
}
} // namespace

ReaderStatus phpalMifare_Read(phpalMifare_Context *ctx, uint8_t block, uint8_t *out) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    const uint8_t frame[2] = {CMD_READ, block};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus st =
        phpalMifare_ExchangeL3(ctx, EXCHANGE_OPT_DEFAULT, frame, sizeof frame, &rx, &rx_len);
    if (st != 0)
        return st;
    if (rx_len >= BLOCK_BYTES) {
        std::memcpy(out, rx, BLOCK_BYTES);
        return 0;
    }
    if (rx != nullptr && rx_len > 0)
        std::memcpy(out, rx, rx_len);
    return WRONG_ANSWER;
}

ReaderStatus phpalMifare_Write(phpalMifare_Context *ctx, uint8_t block, const uint8_t *data) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    const uint8_t head[2] = {CMD_WRITE, block};
    uint8_t first = 0;
    ReaderStatus st = send_frame(ctx, head, sizeof head, &first);
    if (st != 0)
        return st;
    const bool acknowledged = first == MIFARE_ACK;
    if (acknowledged)
        print_step("write1st successful", first);
    else
        print_step("write1st false", first);
    print_step("write1st", first);
    // A card that did not take the command would read the 16 bytes as a command of their own.
    if (!acknowledged)
        return WRONG_ANSWER;

    st = send_frame(ctx, data, BLOCK_BYTES, &first);
    if (st != 0)
        return st;
    if (first == MIFARE_ACK) {
        print_step("write2st successful", first);
        return 0;
    }
    print_step("write2st false", first);
    return WRONG_ANSWER;
}

ReaderStatus phpalMifare_Write4byte(phpalMifare_Context *ctx, uint8_t block, const uint8_t *data) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    uint8_t frame[2 + PAGE_BYTES] = {CMD_WRITE_4BYTE, block};
    std::memcpy(frame + 2, data, PAGE_BYTES);
    return one_step(ctx, frame, sizeof frame, "write4byte successful", "write4byte false");
}

ReaderStatus phpalMifare_Transfer(phpalMifare_Context *ctx, uint8_t block) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    const uint8_t frame[2] = {CMD_TRANSFER, block};
    return one_step(ctx, frame, sizeof frame, "Transfer successful", "Transfer false");
}

ReaderStatus phpalMifare_Increment(phpalMifare_Context *ctx, uint8_t block, const uint32_t *value) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    return value_command(ctx, CMD_INCREMENT, block, *value, INCREMENT_LINES);
}

ReaderStatus phpalMifare_Decrement(phpalMifare_Context *ctx, uint8_t block, const uint32_t *value) {
    if (!context_ok(ctx))
        return WRONG_ANSWER;
    return value_command(ctx, CMD_DECREMENT, block, *value, DECREMENT_LINES);
}

ReaderStatus phpalMifare_Restore(phpalMifare_Context *ctx, uint8_t block) {
    return value_command(ctx, CMD_RESTORE, block, 0, RESTORE_LINES);
}
