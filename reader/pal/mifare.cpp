// MIFARE layer; see mifare.h.
#include "reader/pal/mifare.h"

#include "reader/tools/crc_tools.h"

#include <cstdio>

namespace {
constexpr ReaderStatus MF_WRONG_CONTEXT = COMP_MIFARE | ERR_WRONG_CONTEXT;
constexpr ReaderStatus MF_INVALID = COMP_MIFARE | ERR_INVALID_PARAMETER;
constexpr ReaderStatus MF_UNSUPPORTED = COMP_MIFARE | ERR_UNSUPPORTED_COMMAND;
constexpr ReaderStatus MF_PROTOCOL = COMP_MIFARE | ERR_PROTOCOL;
constexpr ReaderStatus MF_INTEGRITY = COMP_MIFARE | ERR_INTEGRITY;

constexpr uint16_t CRC_A_PRESET = 0x6363;
constexpr uint16_t CRC_A_POLYNOMIAL = 0x8408; // reflected

#define MF_CHECK(expr)                                                                             \
    do {                                                                                           \
        ReaderStatus mf_status_ = (expr);                                                          \
        if (mf_status_ != SUCCESS)                                                                 \
            return mf_status_;                                                                     \
    } while (0)

bool valid_context(const phpalMifare_Context *ctx) {
    return ctx != nullptr && ctx->wIdentifier == MIFARE_ID;
}

ReaderStatus crc_a(uint16_t preset, const uint8_t *data, uint16_t length, uint16_t *crc) {
    return CrcTools_Crc16(0, preset, CRC_A_POLYNOMIAL, data, length, crc);
}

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
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 1));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    const ReaderStatus status = phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE) {
        if (*rx_len != 1)
            return MF_PROTOCOL;
        uint16_t bits = 0;
        MF_CHECK(phhalHw_GetConfig(hal, HWCFG_RX_LAST_BITS, &bits));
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
    MF_CHECK(crc_a(CRC_A_PRESET, *rx, *rx_len, &crc));
    const auto received = static_cast<uint16_t>((*rx)[*rx_len] | ((*rx)[*rx_len + 1] << 8));
    return crc == received ? SUCCESS : MF_INTEGRITY;
}

ReaderStatus exchange_running_crc(phpalMifare_Context *ctx, const uint8_t *data, uint16_t length,
                                  uint8_t **rx, uint16_t *rx_len) {
    if (ctx->pPalI14443p4Ctx == nullptr)
        return MF_UNSUPPORTED;
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    uint16_t block_no = 0, cid = 0, nad = 0;
    MF_CHECK(phpalI14443p4_GetConfig(ctx->pPalI14443p4Ctx, P4CFG_BLOCKNO, &block_no));
    MF_CHECK(phpalI14443p4_GetConfig(ctx->pPalI14443p4Ctx, P4CFG_CID, &cid));
    MF_CHECK(phpalI14443p4_GetConfig(ctx->pPalI14443p4Ctx, P4CFG_NAD, &nad));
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
    MF_CHECK(crc_a(CRC_A_PRESET, header, header_len, &crc));
    MF_CHECK(crc_a(crc, data, length, &crc));

    MF_CHECK(phhalHw_Exchange(hal, EXCHANGE_OPT_BUFFER, header, header_len, nullptr, nullptr));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 0));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    const ReaderStatus status =
        phhalHw_Exchange(hal, EXCHANGE_OPT_APPEND, data, length, rx, rx_len);
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 1));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 1));
    if (status != SUCCESS)
        return status;
    if (*rx_len < 2)
        return MF_PROTOCOL;
    *rx_len = static_cast<uint16_t>(*rx_len - 2);
    MF_CHECK(crc_a(crc, *rx, *rx_len, &crc));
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
    MF_CHECK(phhalHw_GetConfig(hal, HWCFG_PARITY, &parity));
    if (parity == 1)
        MF_CHECK(phhalHw_SetConfig(hal, HWCFG_PARITY, 0));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 0));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    MF_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_LAST_BITS, tx_last_bits));
    const ReaderStatus status = phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    if (parity == 1)
        MF_CHECK(phhalHw_SetConfig(hal, HWCFG_PARITY, 1));
    if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE) {
        uint16_t bits = 0;
        MF_CHECK(phhalHw_GetConfig(hal, HWCFG_RX_LAST_BITS, &bits));
        *rx_last_bits = static_cast<uint8_t>(bits);
        return SUCCESS;
    }
    return status;
}
} // namespace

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
    MF_CHECK(phhalHw_SetConfig(ctx->pHalCtx, HWCFG_TX_CRC, 1));
    MF_CHECK(phhalHw_SetConfig(ctx->pHalCtx, HWCFG_RX_CRC, 1));
    return phpalI14443p4_Exchange(ctx->pPalI14443p4Ctx, option, data, length, rx, rx_len);
}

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

ReaderStatus phpalMifare_MfcAuthenticateKeyNo(phpalMifare_Context *ctx, uint8_t block,
                                              uint8_t key_type, uint16_t key_no,
                                              uint16_t key_version, const uint8_t *uid) {
    if (!valid_context(ctx))
        return MF_WRONG_CONTEXT;
    return rename_auth_status(
        phhalHw_MfcAuthenticateKeyNo(ctx->pHalCtx, block, key_type, key_no, key_version, uid));
}
