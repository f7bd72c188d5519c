// MIFARE layer; see mifare.h.
#include "reader/pal/mifare.h"

#include "reader/tools/crc_tools.h"

#include <cstdio>
#include <cstring>

namespace {
// Sends MIFARE commands either as raw layer-3 frames through the HAL or through the ISO 14443-4
// block protocol. The exchange helpers set the HAL's CRC and parity switches for the frame they
// send, and some leave them changed, so each path sets what it needs first. The block and value
// commands further down all go through phpalMifare_ExchangeL3, which turns a 4-bit ACK or NAK into
// a status. Increment, Decrement and Restore only fill the card's transfer buffer; a Transfer must
// follow to store the result.
constexpr ReaderStatus MF_WRONG_CONTEXT = COMP_MIFARE | ERR_WRONG_CONTEXT;
constexpr ReaderStatus MF_INVALID = COMP_MIFARE | ERR_INVALID_PARAMETER;
constexpr ReaderStatus MF_UNSUPPORTED = COMP_MIFARE | ERR_UNSUPPORTED_COMMAND;
constexpr ReaderStatus MF_PROTOCOL = COMP_MIFARE | ERR_PROTOCOL;
constexpr ReaderStatus MF_INTEGRITY = COMP_MIFARE | ERR_INTEGRITY;

bool valid_context(const phpalMifare_Context *ctx) {
    return ctx != nullptr && ctx->wIdentifier == MIFARE_ID;
}

// The preset is a parameter so that a CRC can run on over separate pieces: passing the previous
// result gives the same value as one pass over the joined bytes.
ReaderStatus crc_a(uint16_t preset, const uint8_t *data, uint16_t length, uint16_t *crc) {
    return CrcTools_Crc16(0, preset, CRC_A_POLYNOMIAL, data, length, crc);
}

// Expects the 4-bit answer already masked to its low half. Values outside the known ACK and NAKs
// become a protocol error.
ReaderStatus nak_status(uint8_t answer) {
    switch (answer) {
    case MIFARE_ACK:
        return SUCCESS;
    case MIFARE_NAK0:
        return COMP_MIFARE | ERR_MF_NAK0;
    case MIFARE_NAK1:
        return COMP_MIFARE | ERR_MF_NAK1;
    case MIFARE_NAK4:
        return COMP_MIFARE | ERR_MF_NAK4;
    case MIFARE_NAK5:
        return COMP_MIFARE | ERR_MF_NAK5;
    default:
        return MF_PROTOCOL;
    }
}

// The HAL's authentication refusals as this layer's.
ReaderStatus rename_auth_status(ReaderStatus status) {
    // Only a refused authentication and a bad parameter get this layer's component; a time-out,
    // for example, keeps the HAL's.
    const uint16_t code = reader_status_code(status);
    if (code == ERR_AUTH || code == ERR_INVALID_PARAMETER)
        return static_cast<ReaderStatus>(COMP_MIFARE | code);
    return status;
}

ReaderStatus exchange_l3(phpalMifare_Context *ctx, uint16_t option, const uint8_t *data,
                         uint16_t length, uint8_t **rx, uint16_t *rx_len) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    if (option & EXCHANGE_OPT_BUFFER)
        return phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 1));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    const ReaderStatus status = phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE) {
        if (*rx_len != 1)
            return MF_PROTOCOL;
        uint16_t bits = 0;
        READER_CHECK(phhalHw_GetConfig(hal, HWCFG_RX_LAST_BITS, &bits));
        if (bits != 4)
            return MF_PROTOCOL;
        return nak_status(static_cast<uint8_t>((*rx)[0] & 0x0F));
    }
    if (status != SUCCESS)
        return status;
    if (*rx_len <= 2)
        return MF_PROTOCOL;
    *rx_len = static_cast<uint16_t>(*rx_len - 2);
    uint16_t crc = 0;
    READER_CHECK(crc_a(CRC_A_PRESET, *rx, *rx_len, &crc));
    const auto received = static_cast<uint16_t>((*rx)[*rx_len] | ((*rx)[*rx_len + 1] << 8));
    return crc == received ? SUCCESS : MF_INTEGRITY;
}

ReaderStatus exchange_running_crc(phpalMifare_Context *ctx, const uint8_t *data, uint16_t length,
                                  uint8_t **rx, uint16_t *rx_len) {
    if (ctx->pPalI14443p4Ctx == nullptr)
        return MF_UNSUPPORTED;
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    uint16_t block_no = 0, cid = 0, nad = 0;
    READER_CHECK(phpalI14443p4_GetConfig(ctx->pPalI14443p4Ctx, P4CFG_BLOCKNO, &block_no));
    READER_CHECK(phpalI14443p4_GetConfig(ctx->pPalI14443p4Ctx, P4CFG_CID, &cid));
    READER_CHECK(phpalI14443p4_GetConfig(ctx->pPalI14443p4Ctx, P4CFG_NAD, &nad));
    uint8_t header[3];
    uint16_t header_len = 0;
    header[header_len++] = static_cast<uint8_t>(0x02 | block_no);
    if (cid >> 8) {
        header[0] |= 0x08;
        header[header_len++] = static_cast<uint8_t>(cid & 0xFF);
    }
    if (nad >> 8) {
        header[0] |= 0x04;
        header[header_len++] = static_cast<uint8_t>(nad & 0xFF);
    }
    uint16_t crc = 0;
    READER_CHECK(crc_a(CRC_A_PRESET, header, header_len, &crc));
    READER_CHECK(crc_a(crc, data, length, &crc));

    READER_CHECK(phhalHw_Exchange(hal, EXCHANGE_OPT_BUFFER, header, header_len, nullptr, nullptr));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    const ReaderStatus status =
        phhalHw_Exchange(hal, EXCHANGE_OPT_APPEND, data, length, rx, rx_len);
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 1));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 1));
    if (status != SUCCESS)
        return status;
    if (*rx_len < 2)
        return MF_PROTOCOL;
    *rx_len = static_cast<uint16_t>(*rx_len - 2);
    READER_CHECK(crc_a(crc, *rx, *rx_len, &crc));
    const auto received = static_cast<uint16_t>((*rx)[*rx_len] | ((*rx)[*rx_len + 1] << 8));
    if (crc != received)
        return MF_INTEGRITY;
    return phpalI14443p4_SetConfig(ctx->pPalI14443p4Ctx, P4CFG_BLOCKNO, block_no ^ 1u);
}

ReaderStatus exchange_bits(phpalMifare_Context *ctx, uint16_t option, const uint8_t *data,
                           uint16_t length, uint8_t tx_last_bits, uint8_t **rx, uint16_t *rx_len,
                           uint8_t *rx_last_bits) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    if (option & EXCHANGE_OPT_BUFFER) {
        if (tx_last_bits != 0)
            return MF_INVALID;
        return phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    }
    if (tx_last_bits > 7)
        return MF_INVALID;
    uint16_t parity = 0;
    READER_CHECK(phhalHw_GetConfig(hal, HWCFG_PARITY, &parity));
    if (parity == 1)
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_PARITY, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_LAST_BITS, tx_last_bits));
    const ReaderStatus status = phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    if (parity == 1)
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_PARITY, 1));
    if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE) {
        uint16_t bits = 0;
        READER_CHECK(phhalHw_GetConfig(hal, HWCFG_RX_LAST_BITS, &bits));
        *rx_last_bits = static_cast<uint8_t>(bits);
        return SUCCESS;
    }
    return status;
}
} // namespace

// The HAL and protocol contexts are kept as pointers and must outlive this one. The protocol
// context may be null: layer-3 commands still work, while ExchangeL4 and ExchangeRunningCrc report
// an unsupported command.
ReaderStatus phpalMifare_Sw_Init(phpalMifare_Context *ctx, uint16_t size,
                                 phhalHw_Rc523_Context *hal, phpalI14443p4_Context *p4) {
    if (size != sizeof(phpalMifare_Context))
        return MF_WRONG_CONTEXT;
    ctx->wIdentifier = MIFARE_ID;
    ctx->pHalCtx = hal;
    ctx->pPalI14443p4Ctx = p4;
    return SUCCESS;
}

ReaderStatus phpalMifare_ExchangeL3(phpalMifare_Context *ctx, uint16_t option, const uint8_t *data,
                                    uint16_t length, uint8_t **rx, uint16_t *rx_len) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    uint8_t *own_rx = nullptr;
    uint16_t own_len = 0;
    return exchange_l3(ctx, option, data, length, rx ? rx : &own_rx, rx_len ? rx_len : &own_len);
}

ReaderStatus phpalMifare_ExchangeL4(phpalMifare_Context *ctx, uint16_t option, const uint8_t *data,
                                    uint16_t length, uint8_t **rx, uint16_t *rx_len) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    if (ctx->pPalI14443p4Ctx == nullptr)
        return MF_UNSUPPORTED;
    READER_CHECK(phhalHw_SetConfig(ctx->pHalCtx, HWCFG_TX_CRC, 1));
    READER_CHECK(phhalHw_SetConfig(ctx->pHalCtx, HWCFG_RX_CRC, 1));
    return phpalI14443p4_Exchange(ctx->pPalI14443p4Ctx, option, data, length, rx, rx_len);
}

// The option word is ignored: header and data always go out as one complete frame.
ReaderStatus phpalMifare_ExchangeRunningCrc(phpalMifare_Context *ctx, uint16_t, const uint8_t *data,
                                            uint16_t length, uint8_t **rx, uint16_t *rx_len) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    uint8_t *own_rx = nullptr;
    uint16_t own_len = 0;
    return exchange_running_crc(ctx, data, length, rx ? rx : &own_rx, rx_len ? rx_len : &own_len);
}

ReaderStatus phpalMifare_ExchangeBits(phpalMifare_Context *ctx, uint16_t option,
                                      const uint8_t *data, uint16_t length, uint8_t tx_last_bits,
                                      uint8_t **rx, uint16_t *rx_len, uint8_t *rx_last_bits) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    uint8_t *own_rx = nullptr;
    uint16_t own_len = 0;
    uint8_t own_bits = 0;
    return exchange_bits(ctx, option, data, length, tx_last_bits, rx ? rx : &own_rx,
                         rx_len ? rx_len : &own_len, rx_last_bits ? rx_last_bits : &own_bits);
}

ReaderStatus phpalMifare_MfcAuthenticate(phpalMifare_Context *ctx, uint8_t block, uint8_t key_type,
                                         const uint8_t *key, const uint8_t *uid) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    std::printf("*******phpalMifare_MfcAuthenticate block:%d*******\n", block);
    return rename_auth_status(phhalHw_MfcAuthenticate(ctx->pHalCtx, block, key_type, key, uid));
}

// Same as phpalMifare_MfcAuthenticate, but the key is named by number and version and its bytes do
// not pass through this layer.
ReaderStatus phpalMifare_MfcAuthenticateKeyNo(phpalMifare_Context *ctx, uint8_t block,
                                              uint8_t key_type, uint16_t key_no,
                                              uint16_t key_version, const uint8_t *uid) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    return rename_auth_status(
        phhalHw_MfcAuthenticateKeyNo(ctx->pHalCtx, block, key_type, key_no, key_version, uid));
}

// ---- MIFARE Classic block and value commands ----------------------------------------------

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
// A step answered with anything but the ACK.
constexpr ReaderStatus WRONG_ANSWER = MF_WRONG_CONTEXT;

// Every step's log line reads "**********<step> return:%x***************\n" with the first
// answer byte; the tables below name the steps.
void print_step(const char *step, unsigned first_byte) {
    std::printf("**********%s return:%x***************\n", step, first_byte);
}

// The log lines of one two-step value command.
struct ValueLines {
    // The first pair reports the answer to the command byte, the second pair the answer to the
    // operand.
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

// One layer-3 frame. `*first` is the answer's first byte, 0 when nothing came back.
ReaderStatus send_frame(phpalMifare_Context *ctx, const uint8_t *frame, uint16_t len,
                        uint8_t *first, uint16_t *answer_len = nullptr) {
    // Starting from null and 0 lets *first be set even when the exchange fails, so callers can log
    // it in either case. After a NAK it holds the received NAK byte.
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
    // A NAK leaves here with its own code and no log line. The false line below is for an exchange
    // that succeeded with another answer, such as whole bytes with a correct CRC.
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
    if (!valid_context(ctx))
        return WRONG_ANSWER;
    const uint8_t head[2] = {command, block};
    uint8_t first = 0;
    ReaderStatus st = send_frame(ctx, head, sizeof head, &first);
    if (command == CMD_INCREMENT)
        std::printf("**********Increment status:%x***************\n", st);
    // A NAK arrives as an error status and is handled here; the test after it catches successful
    // answers that are not an ACK.
    if (st != 0) {
        print_step(lines.first_false, first);
        return st;
    }
    if (first != MIFARE_ACK) {
        print_step(lines.first_false, first);
        return WRONG_ANSWER;
    }
    print_step(lines.first_ok, first);

    // The operand goes out low byte first: 1000 is 0x3E8 and becomes E8 03 00 00.
    uint8_t tail[OPERAND_BYTES];
    for (unsigned i = 0; i < OPERAND_BYTES; ++i)
        tail[i] = static_cast<uint8_t>(operand >> (8 * i));
    st = send_frame(ctx, tail, sizeof tail, &first);
    // Only the code is compared, since the time-out carries the HAL's component. An ACK is
    // accepted as well, and after silence the logged byte is 0.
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
    if (!valid_context(ctx))
        return WRONG_ANSWER;
    const uint8_t frame[2] = {CMD_READ, block};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus st =
        phpalMifare_ExchangeL3(ctx, EXCHANGE_OPT_DEFAULT, frame, sizeof frame, &rx, &rx_len);
    if (st != 0)
        return st;
    // The length no longer counts the CRC, so a full block is 16. Longer answers are cut to that,
    // and `out` needs room for 16 bytes.
    if (rx_len >= BLOCK_BYTES) {
        std::memcpy(out, rx, BLOCK_BYTES);
        return 0;
    }
    // A short answer is still copied for the caller but reported as an error; the rest of `out`
    // keeps its old content.
    if (rx != nullptr && rx_len > 0)
        std::memcpy(out, rx, rx_len);
    return WRONG_ANSWER;
}

// Works in two steps: the card must acknowledge the command and block number before the data is
// sent, and again after the data. A NAK in either step returns its own code before any log line.
ReaderStatus phpalMifare_Write(phpalMifare_Context *ctx, uint8_t block, const uint8_t *data) {
    if (!valid_context(ctx))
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

    // Always sends 16 bytes, so `data` must hold a full block; ExchangeL3 has the CRC added.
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
    if (!valid_context(ctx))
        return WRONG_ANSWER;
    // Command, page number and data share one 6-byte frame, so a single ACK settles the whole
    // write.
    uint8_t frame[2 + PAGE_BYTES] = {CMD_WRITE_4BYTE, block};
    std::memcpy(frame + 2, data, PAGE_BYTES);
    return one_step(ctx, frame, sizeof frame, "write4byte successful", "write4byte false");
}

// Stores what a preceding Increment, Decrement or Restore left in the card's transfer buffer into
// `block`. The target may differ from the source block, which is how Restore and Transfer copy a
// value.
ReaderStatus phpalMifare_Transfer(phpalMifare_Context *ctx, uint8_t block) {
    if (!valid_context(ctx))
        return WRONG_ANSWER;
    const uint8_t frame[2] = {CMD_TRANSFER, block};
    return one_step(ctx, frame, sizeof frame, "Transfer successful", "Transfer false");
}

ReaderStatus phpalMifare_Increment(phpalMifare_Context *ctx, uint8_t block, const uint32_t *value) {
    if (!valid_context(ctx))
        return WRONG_ANSWER;
    // The value is read through the pointer once the context has passed, so it must not be null.
    // It is the amount to add, not the new content.
    return value_command(ctx, CMD_INCREMENT, block, *value, INCREMENT_LINES);
}

ReaderStatus phpalMifare_Decrement(phpalMifare_Context *ctx, uint8_t block, const uint32_t *value) {
    if (!valid_context(ctx))
        return WRONG_ANSWER;
    return value_command(ctx, CMD_DECREMENT, block, *value, DECREMENT_LINES);
}

ReaderStatus phpalMifare_Restore(phpalMifare_Context *ctx, uint8_t block) {
    // The card expects four operand bytes for this command too but does not use their value, so 0
    // is sent. value_command() checks the context.
    return value_command(ctx, CMD_RESTORE, block, 0, RESTORE_LINES);
}
