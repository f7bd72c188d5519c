// RC523 HAL: initialisation, register access, configuration, protocol settings, chip
// primitives; see hal_rc523.h.
#include "reader/hal/hal_rc523.h"

#include "platform/platform.h"
#include "reader/hal/hal_internal.h"

#include <cmath>
#include <cstring>

using namespace rc523reg;

namespace {
constexpr ReaderStatus HAL_INVALID = COMP_HAL | ERR_INVALID_PARAMETER;
constexpr ReaderStatus HAL_OVERFLOW = COMP_HAL | ERR_BUFFER_OVERFLOW;
constexpr ReaderStatus HAL_PARAM_OVERFLOW = COMP_HAL | ERR_PARAMETER_OVERFLOW;
constexpr ReaderStatus HAL_UNSUPPORTED = COMP_HAL | ERR_UNSUPPORTED_PARAMETER;
constexpr ReaderStatus HAL_INTERFACE = COMP_HAL | ERR_INTERFACE;
constexpr ReaderStatus HAL_INTERNAL = COMP_HAL | ERR_INTERNAL;
constexpr ReaderStatus HAL_USE_CONDITION = COMP_HAL | ERR_USE_CONDITION;

// One (identifier, value) pair of the protocol default table.
struct ProtocolDefault {
    uint16_t id;
    uint16_t value;
};
struct ProtocolRow {
    uint8_t card_type;
    ProtocolDefault defaults[10];
    uint8_t count;
};
// Applied in this order through SetConfig. The 14443A and passive-target rows set no modulation
// index.
constexpr ProtocolRow PROTOCOL_DEFAULTS[] = {
    {CARDTYPE_ISO14443A,
     {{HWCFG_PARITY, 1},
      {HWCFG_TX_CRC, 0},
      {HWCFG_RX_CRC, 0},
      {HWCFG_RX_WAIT, 8},
      {HWCFG_TX_RATE, 0},
      {HWCFG_RX_RATE, 0},
      {HWCFG_TIMEOUT_US, 150},
      {HWCFG_TIMEOUT_MS, 0},
      {HWCFG_FORCE_ASK100, 1}},
     9},
    {CARDTYPE_ISO14443B,
     {{HWCFG_PARITY, 1},
      {HWCFG_TX_CRC, 1},
      {HWCFG_RX_CRC, 1},
      {HWCFG_RX_WAIT, 8},
      {HWCFG_TX_RATE, 0},
      {HWCFG_RX_RATE, 0},
      {HWCFG_TIMEOUT_US, 150},
      {HWCFG_TIMEOUT_MS, 0},
      {HWCFG_MOD_INDEX, 0x11},
      {HWCFG_FORCE_ASK100, 0}},
     10},
    {CARDTYPE_FELICA,
     {{HWCFG_PARITY, 0},
      {HWCFG_TX_CRC, 1},
      {HWCFG_RX_CRC, 1},
      {HWCFG_RX_WAIT, 3},
      {HWCFG_TX_RATE, 1},
      {HWCFG_RX_RATE, 1},
      {HWCFG_TIMEOUT_US, 150},
      {HWCFG_TIMEOUT_MS, 0},
      {HWCFG_MOD_INDEX, 0x12},
      {HWCFG_FORCE_ASK100, 0}},
     10},
    {CARDTYPE_PASSIVE_INITIATOR,
     {{HWCFG_PARITY, 1},
      {HWCFG_TX_CRC, 1},
      {HWCFG_RX_CRC, 1},
      {HWCFG_RX_WAIT, 3},
      {HWCFG_TX_RATE, 0},
      {HWCFG_RX_RATE, 0},
      {HWCFG_TIMEOUT_US, 150},
      {HWCFG_TIMEOUT_MS, 0},
      {HWCFG_MOD_INDEX, 0x12},
      {HWCFG_FORCE_ASK100, 1}},
     10},
    {CARDTYPE_PASSIVE_TARGET,
     {{HWCFG_PARITY, 1},
      {HWCFG_TX_CRC, 1},
      {HWCFG_RX_CRC, 1},
      {HWCFG_RX_WAIT, 8},
      {HWCFG_TX_RATE, 0},
      {HWCFG_RX_RATE, 0},
      {HWCFG_TIMEOUT_US, 150},
      {HWCFG_TIMEOUT_MS, 0},
      {HWCFG_FORCE_ASK100, 1}},
     9},
};

const ProtocolRow *protocol_row(uint8_t card_type) {
    for (const ProtocolRow &row : PROTOCOL_DEFAULTS)
        if (row.card_type == card_type)
            return &row;
    return nullptr;
}

// Register writes of the first protocol step, per card type.
struct RegWrite {
    uint8_t address;
    uint8_t value;
};
struct ProtocolRegisters {
    uint8_t card_type;
    RegWrite writes[6];
    uint8_t count;
};
constexpr ProtocolRegisters PROTOCOL_REGISTERS[] = {
    {CARDTYPE_ISO14443A,
     {{TxModeReg, 0x00},
      {RxModeReg, 0x00},
      {ModWidthReg, 0x26},
      {RxThresholdReg, 0x42},
      {ControlReg, 0x10}},
     5},
    {CARDTYPE_ISO14443B,
     {{TxModeReg, 0x03},
      {RxModeReg, 0x03},
      {RxThresholdReg, 0x50},
      {TypeBReg, 0x00},
      {ControlReg, 0x10}},
     5},
    {CARDTYPE_FELICA,
     {{TxModeReg, 0x02}, {RxModeReg, 0x02}, {RxThresholdReg, 0x55}, {ControlReg, 0x10}},
     4},
    {CARDTYPE_PASSIVE_INITIATOR,
     {{TxModeReg, 0x00},
      {RxModeReg, 0x00},
      {ModWidthReg, 0x26},
      {RxThresholdReg, 0x42},
      {ControlReg, 0x10}},
     5},
    {CARDTYPE_PASSIVE_TARGET,
     {{TxModeReg, 0x00},
      {RxModeReg, 0x00},
      {ModWidthReg, 0x26},
      {RxThresholdReg, 0x42},
      {ControlReg, 0x00},
      {TxControlReg, 0x00}},
     6},
};

// SerialSpeedReg codes for 9600 .. 460800 baud and their configuration values.
struct BaudCode {
    uint16_t value;
    uint8_t reg;
};
constexpr BaudCode SERIAL_BAUD_CODES[] = {{1, 0xEB}, {3, 0xCB}, {4, 0xAB}, {5, 0x9A},
                                          {6, 0x7A}, {8, 0x5A}, {9, 0x3A}};

// ModWidthReg for transmit rates 106, 212, 424, 848 kbit/s.
constexpr uint8_t MOD_WIDTH_BY_RATE[4] = {0x26, 0x15, 0x0A, 0x05};

bool has_shadow(uint16_t id) {
    return id <= 3 || id == 6 || (id >= 8 && id <= 14);
}

uint16_t tx_view_capacity(const phhalHw_Rc523_Context *ctx) {
    return ctx->pTxBuf == ctx->pRxBuf ? static_cast<uint16_t>(ctx->wTxCapacity - ctx->wRxStart)
                                      : ctx->wTxCapacity;
}

uint8_t *tx_view_start(phhalHw_Rc523_Context *ctx) {
    return ctx->pTxBuf == ctx->pRxBuf ? ctx->pTxBuf + ctx->wRxStart : ctx->pTxBuf;
}

// Register bit helper: sets or clears `mask` in `address`, writing only when it changes.
ReaderStatus update_bit(phhalHw_Rc523_Context *ctx, uint8_t address, uint8_t mask, bool set) {
    uint8_t old = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, address, &old));
    const auto value = static_cast<uint8_t>(set ? old | mask : old & ~mask);
    if (value == old)
        return SUCCESS;
    return phhalHw_Rc523_WriteRegister(ctx, address, value);
}

// Applies `row` through SetConfig, skipping the identifiers in `skip` (count `skip_count`).
ReaderStatus apply_row(phhalHw_Rc523_Context *ctx, const ProtocolRow &row, const uint16_t *skip,
                       size_t skip_count) {
    for (uint8_t i = 0; i < row.count; ++i) {
        bool skipped = false;
        for (size_t s = 0; s < skip_count; ++s)
            skipped |= row.defaults[i].id == skip[s];
        if (!skipped)
            HAL_CHECK(phhalHw_Rc523_SetConfig(ctx, row.defaults[i].id, row.defaults[i].value));
    }
    return SUCCESS;
}

ReaderStatus set_data_rate(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value) {
    const uint8_t mode_reg = id == HWCFG_TX_RATE ? TxModeReg : RxModeReg;
    uint8_t old = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, mode_reg, &old));
    if (value > 3)
        return HAL_INVALID;
    const bool passive =
        ctx->bProtocol == CARDTYPE_PASSIVE_INITIATOR || ctx->bProtocol == CARDTYPE_PASSIVE_TARGET;
    if (ctx->bProtocol == CARDTYPE_FELICA && value != 1 && value != 2)
        return HAL_INVALID;
    uint8_t framing = 0xFF; // 0xFF: keep the register's framing bits
    if (passive) {
        if (value > 2)
            return HAL_INVALID;
        static constexpr uint16_t SKIP[] = {HWCFG_TX_RATE, HWCFG_RX_RATE, HWCFG_TIMEOUT_MS};
        if ((old & 0x70) == 0 && (value == 1 || value == 2)) {
            HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, RxThresholdReg, 0x55));
            framing = 0x02;
            HAL_CHECK(apply_row(ctx, *protocol_row(CARDTYPE_FELICA), SKIP, 3));
        } else if ((old & 0x70) != 0 && value == 0) {
            HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, RxThresholdReg, 0x42));
            framing = 0x00;
            HAL_CHECK(apply_row(ctx, *protocol_row(CARDTYPE_ISO14443A), SKIP, 3));
        }
        // The row has just set this register's CRC bit: start from what it left, not from the
        // value read before it.
        if (framing != 0xFF)
            HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, mode_reg, &old));
    }
    auto value_new = static_cast<uint8_t>((old & 0x8F) | (value << 4));
    if (framing != 0xFF)
        value_new = static_cast<uint8_t>((value_new & 0xFC) | framing);
    if (value_new != old) {
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, mode_reg, value_new));
        if (id == HWCFG_TX_RATE)
            HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ModWidthReg, MOD_WIDTH_BY_RATE[value]));
    }
    ctx->wShadow[id] = value;
    if (ctx->bProtocol == CARDTYPE_FELICA) { // transmit and receive rates stay equal
        const uint16_t other = id == HWCFG_TX_RATE ? HWCFG_RX_RATE : HWCFG_TX_RATE;
        if (ctx->wShadow[other] != value)
            return phhalHw_Rc523_SetConfig(ctx, other, value);
    }
    return SUCCESS;
}
} // namespace

ReaderStatus phhalHw_Rc523_Init(phhalHw_Rc523_Context *ctx, uint16_t size, ReaderBus_Context *bus,
                                phKeyStore_Context *keystore, uint8_t *tx_buf, uint16_t tx_size,
                                uint8_t *rx_buf, uint16_t rx_size) {
    if (size != sizeof(phhalHw_Rc523_Context))
        return COMP_HAL | ERR_WRONG_CONTEXT;
    if (tx_size == 0 || rx_size == 0)
        return HAL_INVALID;
    ctx->wIdentifier = HAL_RC523_ID;
    ctx->pBusCtx = bus;
    ctx->pKeyStoreCtx = keystore;
    ctx->pTxBuf = tx_buf + 1;
    ctx->wTxCapacity = static_cast<uint16_t>(tx_size - 1);
    ctx->wTxLen = 0;
    ctx->pRxBuf = rx_buf + 1;
    ctx->wRxCapacity = static_cast<uint16_t>(rx_size - 1);
    ctx->wRxLen = 0;
    ctx->wRxStart = 0;
    ctx->wFifoPreloadMax = RC523_FIFO_BYTES;
    ctx->bProtocol = CARDTYPE_ISO14443A;
    ctx->wMeasureMode = 0;
    ctx->bTimeoutUnitMs = 0;
    ctx->dwMeasuredUs = 0;
    ctx->wFieldOffMs = 5;
    ctx->wFieldRecoveryMs = 5;
    ctx->wAddInfo = 0;
    ctx->bBusAddressing = 0;
    ctx->bResetFieldOnTimeout = 0;
    ctx->qwDeadlineUs = 0;
    ctx->bTimerCut = 0;
    return SUCCESS;
}

void phhalHw_Rc523_SetDeadline(phhalHw_Rc523_Context *ctx, uint64_t deadline_us) {
    ctx->qwDeadlineUs = deadline_us;
}

uint64_t hal_time_left_us(const phhalHw_Rc523_Context *ctx) {
    if (ctx->qwDeadlineUs == 0)
        return HAL_NO_DEADLINE;
    const uint64_t now_us = plat_monotonic_us();
    return now_us >= ctx->qwDeadlineUs ? 0 : ctx->qwDeadlineUs - now_us;
}

bool hal_past_grace(const phhalHw_Rc523_Context *ctx) {
    return ctx->qwDeadlineUs != 0 &&
           plat_monotonic_us() > ctx->qwDeadlineUs + RC523_DEADLINE_GRACE_US;
}

ReaderStatus hal_fit_timeout_to_deadline(phhalHw_Rc523_Context *ctx) {
    const uint64_t left_us = hal_time_left_us(ctx);
    const uint64_t configured_us = ctx->bTimeoutUnitMs
                                       ? uint64_t{ctx->wShadow[HWCFG_TIMEOUT_MS]} * 1000u
                                       : uint64_t{ctx->wShadow[HWCFG_TIMEOUT_US]};
    // The timer also carries the receive bias (and the FeliCa extension): below this much time
    // left it would run past the deadline. A timer cut short earlier is set again either way:
    // shorter still, or back to the whole time-out once the deadline is lifted.
    if (!ctx->bTimerCut &&
        (left_us == HAL_NO_DEADLINE || left_us > configured_us + HAL_TIMEOUT_EXTRA_MAX_US))
        return SUCCESS;
    return ctx->bTimeoutUnitMs
               ? phhalHw_Rc523_ProgramTimeout(ctx, 1, ctx->wShadow[HWCFG_TIMEOUT_MS])
               : phhalHw_Rc523_ProgramTimeout(ctx, 0, ctx->wShadow[HWCFG_TIMEOUT_US]);
}

ReaderStatus phhalHw_Rc523_WriteRegister(phhalHw_Rc523_Context *ctx, uint8_t address,
                                         uint8_t value) {
    uint8_t io[2] = {address, value};
    uint16_t rx_size = 0;
    switch (ctx->bBusAddressing) {
    case 0:
        io[0] = address & 0x7F;
        rx_size = 1;
        break;
    case 1:
        io[0] = static_cast<uint8_t>(address << 1);
        break;
    default:
        break;
    }
    const uint8_t sent = io[0];
    uint16_t rx_len = 0;
    HAL_CHECK(ReaderBus_Exchange(ctx->pBusCtx, 0, io, 2, rx_size, io, &rx_len));
    if (rx_len != rx_size || (ctx->bBusAddressing == 0 && io[0] != sent))
        return HAL_INTERFACE;
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_ReadRegister(phhalHw_Rc523_Context *ctx, uint8_t address,
                                        uint8_t *value) {
    uint8_t io[2] = {address, 0};
    uint16_t len = 1;
    switch (ctx->bBusAddressing) {
    case 0:
        io[0] = address | 0x80;
        break;
    case 1:
        io[0] = static_cast<uint8_t>((address << 1) | 0x80);
        len = 2;
        break;
    default:
        break;
    }
    uint16_t rx_len = 0;
    HAL_CHECK(ReaderBus_Exchange(ctx->pBusCtx, 0, io, len, len, io, &rx_len));
    if (rx_len != len)
        return HAL_INTERFACE;
    *value = ctx->bBusAddressing == 1 ? io[1] : io[0];
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_WriteMultiple(phhalHw_Rc523_Context *ctx, uint8_t address,
                                         const uint8_t *data, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i)
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, address, data[i]));
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_ReadMultiple(phhalHw_Rc523_Context *ctx, uint8_t address,
                                        uint16_t length, uint8_t *data) {
    for (uint16_t i = 0; i < length; ++i)
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, address, &data[i]));
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_SetConfig(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value) {
    switch (id) {
    case HWCFG_PARITY: // ParityDisable = 1 for value 0
        HAL_CHECK(update_bit(ctx, ManualRCVReg, 0x10, value == 0));
        break;
    case HWCFG_TX_CRC:
        HAL_CHECK(update_bit(ctx, TxModeReg, 0x80, value != 0));
        break;
    case HWCFG_RX_CRC:
        HAL_CHECK(update_bit(ctx, RxModeReg, 0x80, value != 0));
        break;
    case HWCFG_TX_LAST_BITS: {
        if (value > 7)
            return HAL_INVALID;
        uint8_t old = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, BitFramingReg, &old));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, BitFramingReg,
                                              static_cast<uint8_t>((old & 0xF8) | value)));
        break;
    }
    case HWCFG_RX_ALIGN: {
        if (value > 7)
            return HAL_INVALID;
        uint8_t old = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, BitFramingReg, &old));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, BitFramingReg,
                                              static_cast<uint8_t>((old & 0x8F) | (value << 4))));
        return SUCCESS;
    }
    case HWCFG_RX_WAIT: {
        if (value > 63)
            return HAL_INVALID;
        uint8_t old = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, RxSelReg, &old));
        HAL_CHECK(
            phhalHw_Rc523_WriteRegister(ctx, RxSelReg, static_cast<uint8_t>((old & 0xC0) | value)));
        break;
    }
    case HWCFG_CLEAR_AFTER_COLL:
        break; // stored only
    case HWCFG_TX_RATE:
    case HWCFG_RX_RATE:
        return set_data_rate(ctx, id, value);
    case HWCFG_MOD_INDEX:
        if (value & 0xC0)
            return HAL_INVALID;
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ModGsPReg, static_cast<uint8_t>(value)));
        break;
    case HWCFG_FORCE_ASK100:
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, TxAutoReg, value ? 0x40 : 0x00));
        break;
    case HWCFG_TIMEOUT_US:
        HAL_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 0, value));
        ctx->bTimeoutUnitMs = 0;
        break;
    case HWCFG_TIMEOUT_MS:
        HAL_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 1, value));
        ctx->bTimeoutUnitMs = 1;
        break;
    case HWCFG_TIMING_MODE:
        if ((value >> 8) > 1)
            return HAL_INVALID;
        if ((value & 0xFF) == 2)
            return HAL_UNSUPPORTED;
        if ((value & 0xFF) > 2)
            return HAL_INVALID;
        ctx->wMeasureMode = value;
        ctx->dwMeasuredUs = 0;
        return SUCCESS;
    case HWCFG_FIELD_OFF_TIME:
        if (value == 0)
            return HAL_INVALID;
        ctx->wFieldOffMs = value;
        return SUCCESS;
    case HWCFG_FIELD_RECOVERY_TIME:
        ctx->wFieldRecoveryMs = value;
        return SUCCESS;
    case HWCFG_CRYPTO1_OFF:
        if (value == 0)
            return SUCCESS;
        return update_bit(ctx, Status2Reg, RC523_STATUS2_CRYPTO1_ON, false);
    case HWCFG_ADDITIONAL_INFO:
        ctx->wAddInfo = value;
        return SUCCESS;
    case HWCFG_RX_START_POS:
        if (value >= ctx->wRxCapacity - ctx->wRxStart)
            return HAL_OVERFLOW;
        ctx->wRxStart = value;
        return SUCCESS;
    case HWCFG_TX_BUF_LEN:
        if (value > tx_view_capacity(ctx))
            return HAL_OVERFLOW;
        ctx->wTxLen = value;
        return SUCCESS;
    case HWCFG_TX_BUF_BYTE:
        if (ctx->wAddInfo >= tx_view_capacity(ctx))
            return HAL_OVERFLOW;
        tx_view_start(ctx)[ctx->wAddInfo] = static_cast<uint8_t>(value & 0xFF);
        return SUCCESS;
    case HWCFG_FIFO_PRELOAD_MAX:
        if (value > RC523_FIFO_BYTES)
            return HAL_INVALID;
        ctx->wFifoPreloadMax = value;
        return SUCCESS;
    case HWCFG_BUS_ADDRESSING:
        if (value > 2)
            return HAL_INVALID;
        ctx->bBusAddressing = static_cast<uint8_t>(value);
        return SUCCESS;
    case HWCFG_SERIAL_BAUD:
        for (const BaudCode &code : SERIAL_BAUD_CODES)
            if (code.value == value)
                return phhalHw_Rc523_WriteRegister(ctx, SerialSpeedReg, code.reg);
        return HAL_INVALID;
    case HWCFG_RF_RESET_ON_TIMEOUT:
        ctx->bResetFieldOnTimeout = value ? 1 : 0;
        return SUCCESS;
    default: // includes the get-only identifiers 4, 17, 18, 49, 50
        return HAL_UNSUPPORTED;
    }
    if (has_shadow(id))
        ctx->wShadow[id] = value;
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_GetConfig(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t *value) {
    switch (id) {
    case HWCFG_PARITY:
    case HWCFG_TX_CRC:
    case HWCFG_RX_CRC:
    case HWCFG_TX_LAST_BITS:
    case HWCFG_RX_WAIT:
    case HWCFG_CLEAR_AFTER_COLL:
    case HWCFG_TX_RATE:
    case HWCFG_RX_RATE:
    case HWCFG_MOD_INDEX:
    case HWCFG_FORCE_ASK100:
        *value = ctx->wShadow[id];
        return SUCCESS;
    case HWCFG_RX_LAST_BITS:
    case HWCFG_ADDITIONAL_INFO:
        *value = ctx->wAddInfo;
        return SUCCESS;
    case HWCFG_TIMEOUT_US:
        if (ctx->bTimeoutUnitMs == 0) {
            *value = ctx->wShadow[HWCFG_TIMEOUT_US];
            return SUCCESS;
        }
        if (ctx->wShadow[HWCFG_TIMEOUT_MS] > 65)
            return HAL_PARAM_OVERFLOW;
        *value = static_cast<uint16_t>(ctx->wShadow[HWCFG_TIMEOUT_MS] * 1000);
        return SUCCESS;
    case HWCFG_TIMEOUT_MS:
        *value = ctx->bTimeoutUnitMs ? ctx->wShadow[HWCFG_TIMEOUT_MS]
                                     : static_cast<uint16_t>(ctx->wShadow[HWCFG_TIMEOUT_US] / 1000);
        return SUCCESS;
    case HWCFG_TIMING_MODE:
        *value = ctx->wMeasureMode;
        return SUCCESS;
    case HWCFG_TIMING_US:
        if (ctx->dwMeasuredUs > 0xFFFF)
            return HAL_PARAM_OVERFLOW;
        *value = static_cast<uint16_t>(ctx->dwMeasuredUs);
        ctx->dwMeasuredUs = 0;
        return SUCCESS;
    case HWCFG_TIMING_MS:
        if (ctx->dwMeasuredUs > 65535000u) {
            ctx->dwMeasuredUs = 0;
            return HAL_PARAM_OVERFLOW;
        }
        *value = static_cast<uint16_t>(ctx->dwMeasuredUs / 1000);
        ctx->dwMeasuredUs = 0;
        return SUCCESS;
    case HWCFG_FIELD_OFF_TIME:
        *value = ctx->wFieldOffMs;
        return SUCCESS;
    case HWCFG_FIELD_RECOVERY_TIME:
        *value = ctx->wFieldRecoveryMs;
        return SUCCESS;
    case HWCFG_CRYPTO1_OFF: {
        uint8_t status2 = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status2Reg, &status2));
        *value = (status2 & RC523_STATUS2_CRYPTO1_ON) ? 0 : 1;
        return SUCCESS;
    }
    case HWCFG_RX_START_POS:
        *value = ctx->wRxStart;
        return SUCCESS;
    case HWCFG_RX_BUF_SIZE:
        *value = static_cast<uint16_t>(ctx->wRxCapacity - ctx->wRxStart);
        return SUCCESS;
    case HWCFG_TX_BUF_SIZE:
        *value = tx_view_capacity(ctx);
        return SUCCESS;
    case HWCFG_TX_BUF_LEN:
        *value = ctx->wTxLen;
        return SUCCESS;
    case HWCFG_TX_BUF_BYTE:
        if (ctx->wAddInfo >= tx_view_capacity(ctx))
            return HAL_OVERFLOW;
        *value = tx_view_start(ctx)[ctx->wAddInfo];
        return SUCCESS;
    case HWCFG_FIFO_PRELOAD_MAX:
        *value = ctx->wFifoPreloadMax;
        return SUCCESS;
    case HWCFG_BUS_ADDRESSING:
        *value = ctx->bBusAddressing;
        return SUCCESS;
    case HWCFG_SERIAL_BAUD: {
        uint8_t reg = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, SerialSpeedReg, &reg));
        for (const BaudCode &code : SERIAL_BAUD_CODES)
            if (code.reg == reg) {
                *value = code.value;
                return SUCCESS;
            }
        return HAL_INTERNAL;
    }
    case HWCFG_RF_RESET_ON_TIMEOUT:
        *value = ctx->bResetFieldOnTimeout;
        return SUCCESS;
    default: // includes the set-only identifier 5
        return HAL_UNSUPPORTED;
    }
}

ReaderStatus phhalHw_Rc523_ApplyProtocolSettings(phhalHw_Rc523_Context *ctx, uint8_t card_type) {
    const bool from_shadow = card_type == CARDTYPE_CURRENT;
    if (!from_shadow) {
        ctx->bProtocol = card_type;
        ctx->bTimeoutUnitMs = 0;
        std::memset(ctx->wShadow, 0, sizeof ctx->wShadow);
    }
    const ProtocolRow *row = protocol_row(ctx->bProtocol);
    const ProtocolRegisters *regs = nullptr;
    for (const ProtocolRegisters &r : PROTOCOL_REGISTERS)
        if (r.card_type == ctx->bProtocol)
            regs = &r;
    if (!row || !regs)
        return HAL_INVALID;
    for (uint8_t i = 0; i < regs->count; ++i)
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, regs->writes[i].address, regs->writes[i].value));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, RFCfgReg,
                                          ctx->bProtocol == CARDTYPE_PASSIVE_TARGET ? 0x30 : 0x48));
    uint8_t tx_control = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TxControlReg, &tx_control));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, TxControlReg,
                                          static_cast<uint8_t>((tx_control & 0x03) | 0x84)));
    static constexpr RegWrite COMMON[] = {
        {RxSelReg, 0x80},  {ModeReg, 0x00},       {GsNOnReg, 0xFF}, {CWGsPReg, 0x3F},
        {GsNOffReg, 0xF2}, {BitFramingReg, 0x00}, {TModeReg, 0x80}, {WaterLevelReg, 0x3F}};
    for (const RegWrite &w : COMMON)
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, w.address, w.value));
    for (uint8_t i = 0; i < row->count; ++i) {
        const uint16_t id = row->defaults[i].id;
        if ((id == HWCFG_TIMEOUT_US && ctx->bTimeoutUnitMs == 1) ||
            (id == HWCFG_TIMEOUT_MS && ctx->bTimeoutUnitMs == 0))
            continue;
        const uint16_t value = from_shadow ? ctx->wShadow[id] : row->defaults[i].value;
        HAL_CHECK(phhalHw_Rc523_SetConfig(ctx, id, value));
    }
    return phhalHw_Rc523_SetConfig(ctx, HWCFG_CRYPTO1_OFF, 1);
}

ReaderStatus phhalHw_Rc523_FieldOn(phhalHw_Rc523_Context *ctx) {
    if (ctx->bProtocol == CARDTYPE_PASSIVE_TARGET)
        return HAL_USE_CONDITION;
    uint8_t old = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TxControlReg, &old));
    return phhalHw_Rc523_WriteRegister(ctx, TxControlReg, static_cast<uint8_t>(old | 0x03));
}

ReaderStatus phhalHw_Rc523_FieldOff(phhalHw_Rc523_Context *ctx) {
    uint8_t old = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TxControlReg, &old));
    return phhalHw_Rc523_WriteRegister(ctx, TxControlReg, static_cast<uint8_t>(old & 0xFC));
}

ReaderStatus phhalHw_Rc523_SoftReset(phhalHw_Rc523_Context *ctx) {
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, 0x7F));
    return phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_SOFT_RESET);
}

ReaderStatus phhalHw_Rc523_WaitIrq(phhalHw_Rc523_Context *ctx, uint8_t com_en, uint8_t div_en,
                                   uint8_t *com_irq, uint8_t *div_irq) {
    if (com_en == 0 && div_en == 0)
        return HAL_INTERNAL;
    uint8_t com_old = 0, div_old = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIEnReg, &com_old));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg,
                                          static_cast<uint8_t>((com_old & 0x80) | com_en)));
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, DivIEnReg, &div_old));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, DivIEnReg,
                                          static_cast<uint8_t>((div_old & 0x80) | div_en)));
    bool raised = false;
    for (uint32_t polls = 0; polls < RC523_POLL_BOUND_ACCESSES && !raised; ++polls) {
        uint8_t status1 = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status1Reg, &status1));
        raised = (status1 & RC523_STATUS1_IRQ) != 0;
        if (!raised && hal_past_grace(ctx))
            break;
    }
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg, static_cast<uint8_t>(com_old & 0x80)));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, DivIEnReg, static_cast<uint8_t>(div_old & 0x80)));
    if (!raised) { // the chip stopped raising its interrupt: give up, do not hang
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
        HAL_CHECK(phhalHw_Rc523_FlushFifo(ctx));
        return HAL_INTERFACE;
    }
    if (com_irq)
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIrqReg, com_irq));
    if (div_irq)
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, DivIrqReg, div_irq));
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_WriteFifo(phhalHw_Rc523_Context *ctx, const uint8_t *data,
                                     uint16_t length, uint16_t *written) {
    uint8_t level = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, FIFOLevelReg, &level));
    const auto free_bytes =
        static_cast<uint16_t>(RC523_FIFO_BYTES - (level & RC523_FIFO_LEVEL_MASK));
    const uint16_t n = length < free_bytes ? length : free_bytes;
    HAL_CHECK(phhalHw_Rc523_WriteMultiple(ctx, FIFODataReg, data, n));
    *written = n;
    return length > free_bytes ? HAL_OVERFLOW : SUCCESS;
}

ReaderStatus phhalHw_Rc523_ReadFifo(phhalHw_Rc523_Context *ctx, uint16_t max_bytes, uint8_t *data,
                                    uint16_t *read) {
    uint8_t level = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, FIFOLevelReg, &level));
    level &= RC523_FIFO_LEVEL_MASK;
    if (level > max_bytes) {
        HAL_CHECK(phhalHw_Rc523_ReadMultiple(ctx, FIFODataReg, max_bytes, data));
        *read = max_bytes;
        HAL_CHECK(phhalHw_Rc523_FlushFifo(ctx));
        return HAL_OVERFLOW;
    }
    HAL_CHECK(phhalHw_Rc523_ReadMultiple(ctx, FIFODataReg, level, data));
    *read = level;
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_FlushFifo(phhalHw_Rc523_Context *ctx) {
    return phhalHw_Rc523_WriteRegister(ctx, FIFOLevelReg, RC523_FIFO_FLUSH);
}

ReaderStatus hal_reset_command_state(phhalHw_Rc523_Context *ctx) {
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    HAL_CHECK(phhalHw_Rc523_FlushFifo(ctx));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
    return phhalHw_Rc523_WriteRegister(ctx, DivIrqReg, RC523_IRQ_CLEAR_ALL);
}

bool hal_buffered_mode(const phhalHw_Rc523_Context *ctx, uint16_t option) {
    return (option & EXCHANGE_OPT_BUFFER) || ctx->bBusAddressing == 1 || ctx->bBusAddressing == 2;
}

void hal_tx_buffer_start(phhalHw_Rc523_Context *ctx, uint16_t option) {
    if (!(option & EXCHANGE_OPT_APPEND))
        ctx->wTxLen = 0;
}

ReaderStatus hal_tx_buffer_append(phhalHw_Rc523_Context *ctx, const uint8_t *data,
                                  uint16_t length) {
    if (length == 0)
        return SUCCESS;
    uint8_t *tx = nullptr;
    uint16_t held = 0, capacity = 0;
    phhalHw_Rc523_GetTxBuffer(ctx, &tx, &held, &capacity);
    if (length > capacity - ctx->wTxLen) {
        ctx->wTxLen = 0;
        return HAL_OVERFLOW;
    }
    std::memcpy(tx + ctx->wTxLen, data, length);
    ctx->wTxLen = static_cast<uint16_t>(ctx->wTxLen + length);
    return SUCCESS;
}

uint8_t hal_receive_error_code(uint8_t error_reg, bool collisions) {
    if (error_reg & RC523_ERR_WR)
        return ERR_READ_WRITE;
    if (error_reg & RC523_ERR_TEMP)
        return ERR_TEMPERATURE;
    if (error_reg & RC523_ERR_BUFFER_OVFL)
        return ERR_BUFFER_OVERFLOW;
    if (collisions && (error_reg & RC523_ERR_COLL))
        return ERR_COLLISION;
    if (error_reg & RC523_ERR_PROTOCOL)
        return ERR_PROTOCOL;
    if (error_reg & (RC523_ERR_PARITY | RC523_ERR_CRC))
        return ERR_INTEGRITY;
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_ProgramTimeout(phhalHw_Rc523_Context *ctx, uint8_t unit,
                                          uint16_t value) {
    uint16_t rx_rate = 0;
    HAL_CHECK(phhalHw_Rc523_GetConfig(ctx, HWCFG_RX_RATE, &rx_rate));
    const float rate = static_cast<float>(rx_rate) + 1.0f;
    float t_us = (unit ? static_cast<float>(value) * 1000.0f : static_cast<float>(value)) +
                 (RC523_TIMEOUT_BIAS_BASE / rate) * RC523_TIMEOUT_BIAS_FACTOR;
    if (ctx->bProtocol == CARDTYPE_FELICA ||
        (ctx->bProtocol == CARDTYPE_PASSIVE_INITIATOR && ctx->wShadow[HWCFG_RX_RATE] != 0))
        t_us += RC523_FELICA_EXTENSION_US;
    if (t_us > RC523_LONGEST_TIMEOUT_US)
        return HAL_PARAM_OVERFLOW;
    const uint64_t left_us = hal_time_left_us(ctx);
    const bool cut = left_us != HAL_NO_DEADLINE && t_us > static_cast<float>(left_us);
    if (cut)
        t_us = static_cast<float>(left_us); // expires by the deadline at the latest
    const float ticks = t_us * RC523_CHIP_MHZ;
    float prescaler_f = std::ceil((ticks / 65535.0f - 1.0f) * 0.5f);
    if (prescaler_f < 0.0f)
        prescaler_f = 0.0f;
    const auto prescaler = static_cast<uint16_t>(prescaler_f);
    const auto reload = static_cast<uint32_t>(std::ceil(ticks / (2.0f * prescaler_f + 1.0f)));
    HAL_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, TPrescalerReg, static_cast<uint8_t>(prescaler & 0xFF)));
    uint8_t tmode = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TModeReg, &tmode));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(
        ctx, TModeReg, static_cast<uint8_t>((tmode & 0xF0) | ((prescaler >> 8) & 0x0F))));
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, TReloadRegL, static_cast<uint8_t>(reload & 0xFF)));
    HAL_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, TReloadRegH, static_cast<uint8_t>((reload >> 8) & 0xFF)));
    ctx->bTimerCut = cut ? 1 : 0;
    return SUCCESS;
}

void phhalHw_Rc523_GetTxBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                               uint16_t *capacity) {
    *buf = tx_view_start(ctx);
    *len = ctx->wTxLen;
    *capacity = tx_view_capacity(ctx);
}

void phhalHw_Rc523_GetRxBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                               uint16_t *capacity) {
    *buf = ctx->pRxBuf + ctx->wRxStart;
    *len = ctx->wRxLen;
    *capacity = static_cast<uint16_t>(ctx->wRxCapacity - ctx->wRxStart);
}

void phhalHw_Rc523_GetScratchBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                                    uint16_t *capacity) {
    *len = 0;
    if (ctx->pTxBuf == ctx->pRxBuf && (ctx->wTxLen != 0 || ctx->wRxStart != 0)) {
        *buf = ctx->pTxBuf + ctx->wRxStart + ctx->wTxLen;
        *capacity = static_cast<uint16_t>(ctx->wTxCapacity - ctx->wTxLen - ctx->wRxStart);
        return;
    }
    const auto tx_free = static_cast<uint16_t>(ctx->wTxCapacity - ctx->wTxLen);
    const auto rx_free = static_cast<uint16_t>(ctx->wRxCapacity - ctx->wRxStart);
    if (tx_free >= rx_free) {
        *buf = ctx->pTxBuf + ctx->wTxLen;
        *capacity = tx_free;
    } else {
        *buf = ctx->pRxBuf + ctx->wRxStart;
        *capacity = rx_free;
    }
}
