// RC523 HAL configuration: SetConfig / GetConfig by identifier and the protocol settings of
// each card type; see hal_rc523.h. Works on the chip only through the primitives
// (hal_rc523.cpp, hal_internal.h); never calls the exchange engine.
#include "reader/hal/hal_rc523.h"

#include "reader/hal/hal_internal.h"

#include <cstring>

using namespace rc523reg;

namespace {
// Register values are bytes, 0x00 to 0xFF, and -1 lies outside that range, so a register to be
// written with 0x00 stays distinct from one to be left alone. This is why the table columns that
// may hold it are int16_t.
constexpr int16_t UNSET = -1; // a register the card type does not write, a value it does not set

// The protocol settings of one card type, in the order ApplyProtocolSettings applies them.
// First the registers of the type, one value per address of PROTOCOL_REGISTERS (UNSET: not
// written). Then, after the registers common to every type, the default configuration through
// SetConfig: parity, transmit and receive CRC, receive wait, transmit and receive rate, the
// receive time-out (150 us, every type), the modulation index (UNSET: the type sets none) and
// ForceASK100.
constexpr uint8_t PROTOCOL_REGISTERS[] = {TxModeReg, RxModeReg,  ModWidthReg, RxThresholdReg,
                                          TypeBReg,  ControlReg, TxControlReg};
// sizeof counts bytes, which equals the number of addresses only while the elements are uint8_t.
constexpr size_t PROTOCOL_REGISTER_COUNT = sizeof PROTOCOL_REGISTERS;
// The field order has to match the inner braces of PROTOCOL_SETTINGS, which are filled by
// position. mod_index alone is signed, because it alone may be UNSET.
struct ProtocolDefaults {
    uint16_t parity, tx_crc, rx_crc, rx_wait, tx_rate, rx_rate;
    int16_t mod_index;
    uint16_t force_ask100;
};
// registers[i] belongs to the address PROTOCOL_REGISTERS[i], so a new register needs an entry at
// the same position in the address list and in every row.
struct ProtocolSettings {
    uint8_t card_type;
    int16_t registers[PROTOCOL_REGISTER_COUNT];
    ProtocolDefaults defaults;
};
// The TxMode and RxMode values all leave bits 4 to 6 at zero, so each type starts at rate code 0
// and set_data_rate then moves it to the rate in the second group. FeliCa, for instance, starts at
// 0x02 and is raised to rate 1 by its defaults.
constexpr ProtocolSettings PROTOCOL_SETTINGS[] = {
    // type, {TxMode, RxMode, ModWidth, RxThreshold, TypeB, Control, TxControl},
    //       {parity, tx CRC, rx CRC, rx wait, tx rate, rx rate, modulation index, ForceASK100}
    {CARDTYPE_ISO14443A,
     {0x00, 0x00, 0x26, 0x42, UNSET, 0x10, UNSET},
     {1, 0, 0, 8, 0, 0, UNSET, 1}},
    {CARDTYPE_ISO14443B, {0x03, 0x03, UNSET, 0x50, 0x00, 0x10, UNSET}, {1, 1, 1, 8, 0, 0, 0x11, 0}},
    {CARDTYPE_FELICA, {0x02, 0x02, UNSET, 0x55, UNSET, 0x10, UNSET}, {0, 1, 1, 3, 1, 1, 0x12, 0}},
    {CARDTYPE_PASSIVE_INITIATOR,
     {0x00, 0x00, 0x26, 0x42, UNSET, 0x10, UNSET},
     {1, 1, 1, 3, 0, 0, 0x12, 1}},
    {CARDTYPE_PASSIVE_TARGET,
     {0x00, 0x00, 0x26, 0x42, UNSET, 0x00, 0x00},
     {1, 1, 1, 8, 0, 0, UNSET, 1}},
};
constexpr uint16_t DEFAULT_TIMEOUT_US = 150;

// The result points into the constant table and stays valid. A type without a row gives nullptr,
// which both callers turn into ERR_INVALID_PARAMETER.
const ProtocolSettings *protocol_settings(uint8_t card_type) {
    for (const ProtocolSettings &row : PROTOCOL_SETTINGS)
        if (row.card_type == card_type)
            return &row;
    return nullptr;
}

// One register write; one (identifier, value) pair of a default configuration.
struct RegWrite {
    uint8_t address;
    uint8_t value;
};
struct ConfigValue {
    uint16_t id;
    uint16_t value;
};
// Six values from parity to receive rate, two time-outs, the modulation index and ForceASK100 make
// ten. A further pair in protocol_defaults needs this bound raised, since the function writes into
// the array without checking it.
constexpr uint8_t MAX_PROTOCOL_DEFAULTS = 10;

// The default configuration of `row`, in the order it is applied, into `out`; returns the
// number of pairs.
uint8_t protocol_defaults(const ProtocolDefaults &row, ConfigValue out[MAX_PROTOCOL_DEFAULTS]) {
    uint8_t count = 0;
    out[count++] = {HWCFG_PARITY, row.parity};
    out[count++] = {HWCFG_TX_CRC, row.tx_crc};
    out[count++] = {HWCFG_RX_CRC, row.rx_crc};
    out[count++] = {HWCFG_RX_WAIT, row.rx_wait};
    out[count++] = {HWCFG_TX_RATE, row.tx_rate};
    out[count++] = {HWCFG_RX_RATE, row.rx_rate};
    // Both time-out units are listed, although only one can be in force. The callers must drop one
    // of them: if both were applied, the second would replace 150 us with 0 ms and leave
    // milliseconds as the active unit.
    out[count++] = {HWCFG_TIMEOUT_US, DEFAULT_TIMEOUT_US};
    out[count++] = {HWCFG_TIMEOUT_MS, 0};
    // A type without a modulation index yields nine pairs instead of ten, so callers have to use
    // the returned count and not the array size. The test also keeps -1 from being cast to 65535.
    if (row.mod_index != UNSET)
        out[count++] = {HWCFG_MOD_INDEX, static_cast<uint16_t>(row.mod_index)};
    out[count++] = {HWCFG_FORCE_ASK100, row.force_ask100};
    return count;
}

// SerialSpeedReg codes for 9600 .. 460800 baud and their configuration values.
struct BaudCode {
    uint16_t value;
    uint8_t reg;
};
constexpr BaudCode SERIAL_BAUD_CODES[] = {{1, 0xEB}, {3, 0xCB}, {4, 0xAB}, {5, 0x9A},
                                          {6, 0x7A}, {8, 0x5A}, {9, 0x3A}};

// ModWidthReg for transmit rates 106, 212, 424, 848 kbit/s.
constexpr uint8_t MOD_WIDTH_BY_RATE[4] = {0x26, 0x15, 0x0A, 0x05};

// Tells whether SetConfig records the value in wShadow, and so guards the index into that array.
// It is asked only for identifiers that leave the switch through break. One that is missing here
// would reach the chip but could not be read back or restored from the shadow later.
bool has_shadow(uint16_t id) {
    return id <= 3 || id == 6 || (id >= 8 && id <= 14);
}

// Applies the default configuration of `card_type` through SetConfig, skipping the identifiers
// in `skip` (count `skip_count`).
ReaderStatus apply_defaults(phhalHw_Rc523_Context *ctx, uint8_t card_type, const uint16_t *skip,
                            size_t skip_count) {
    // Only the default values of the row are used. Its register list is not written and
    // ctx->bProtocol does not change, so a passive type can borrow the FeliCa or ISO14443A values
    // and remain passive.
    const ProtocolSettings *row = protocol_settings(card_type);
    if (!row)
        return hal_status(ERR_INVALID_PARAMETER);
    ConfigValue defaults[MAX_PROTOCOL_DEFAULTS];
    const uint8_t count = protocol_defaults(row->defaults, defaults);
    for (uint8_t i = 0; i < count; ++i) {
        bool skipped = false;
        for (size_t s = 0; s < skip_count; ++s)
            skipped |= defaults[i].id == skip[s];
        if (!skipped)
            READER_CHECK(phhalHw_Rc523_SetConfig(ctx, defaults[i].id, defaults[i].value));
    }
    return SUCCESS;
}

// Shared by both directions: id selects the mode register, while the checks, the rate bits and the
// shadow update are the same. For the passive types a change between rate 0 and a higher rate also
// switches framing, receive threshold and defaults, because 106 kbit/s uses the ISO14443A settings
// and 212 and 424 kbit/s the FeliCa ones.
ReaderStatus set_data_rate(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value) {
    const uint8_t mode_reg = id == HWCFG_TX_RATE ? TxModeReg : RxModeReg;
    uint8_t old = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, mode_reg, &old));
    if (value > 3)
        return hal_status(ERR_INVALID_PARAMETER);
    const bool passive =
        ctx->bProtocol == CARDTYPE_PASSIVE_INITIATOR || ctx->bProtocol == CARDTYPE_PASSIVE_TARGET;
    // FeliCa runs at 212 or 424 kbit/s only, which are codes 1 and 2, so codes 0 and 3 are
    // refused.
    if (ctx->bProtocol == CARDTYPE_FELICA && value != 1 && value != 2)
        return hal_status(ERR_INVALID_PARAMETER);
    uint8_t framing = 0xFF; // 0xFF: keep the register's framing bits
    if (passive) {
        if (value > 2)
            return hal_status(ERR_INVALID_PARAMETER);
        // The rates must be skipped because this function is itself setting one. The FeliCa row
        // would set rate 1, find the register still at rate 0 and come back here without end. The
        // millisecond time-out is skipped so that the 150 us value remains in force.
        static constexpr uint16_t SKIP[] = {HWCFG_TX_RATE, HWCFG_RX_RATE, HWCFG_TIMEOUT_MS};
        // Bits 4 to 6 of the old value hold the current rate code. The settings are exchanged only
        // when the rate crosses between 0 and non-zero; a step from 1 to 2, or setting 0 again,
        // leaves framing and defaults as they are.
        if ((old & 0x70) == 0 && (value == 1 || value == 2)) {
            READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, RxThresholdReg, 0x55));
            framing = 0x02;
            READER_CHECK(apply_defaults(ctx, CARDTYPE_FELICA, SKIP, 3));
        } else if ((old & 0x70) != 0 && value == 0) {
            READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, RxThresholdReg, 0x42));
            framing = 0x00;
            READER_CHECK(apply_defaults(ctx, CARDTYPE_ISO14443A, SKIP, 3));
        }
        // The row has just set this register's CRC bit: start from what it left, not from the
        // value read before it.
        if (framing != 0xFF)
            READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, mode_reg, &old));
    }
    // The mask 0x8F keeps bit 7 and the low four bits and clears the rate field. If a passive type
    // reads 0x80 and goes to rate 2, this gives 0xA0, and the framing step below then makes it
    // 0xA2.
    auto value_new = static_cast<uint8_t>((old & 0x8F) | (value << 4));
    if (framing != 0xFF)
        value_new = static_cast<uint8_t>((value_new & 0xFC) | framing);
    // An unchanged register is not written again. The modulation width follows the transmit rate
    // alone, so a new receive rate does not touch it.
    if (value_new != old) {
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, mode_reg, value_new));
        if (id == HWCFG_TX_RATE)
            READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ModWidthReg, MOD_WIDTH_BY_RATE[value]));
    }
    // This has to be stored before the FeliCa step below. The nested call for the other direction
    // compares against this entry, finds it equal and stops, so the recursion is one level deep.
    // Setting transmit rate 2 while receive is 1 sets receive to 2 and ends there.
    ctx->wShadow[id] = value;
    if (ctx->bProtocol == CARDTYPE_FELICA) { // transmit and receive rates stay equal
        const uint16_t other = id == HWCFG_TX_RATE ? HWCFG_RX_RATE : HWCFG_TX_RATE;
        if (ctx->wShadow[other] != value)
            return phhalHw_Rc523_SetConfig(ctx, other, value);
    }
    return SUCCESS;
}
} // namespace

// Cases that leave the switch through break have done their work and get their value recorded in
// wShadow at the end. Cases that return keep their state in a context field or in the chip, or
// leave the whole job to a helper. A new case must choose the right way out, or its value will not
// be stored.
ReaderStatus phhalHw_Rc523_SetConfig(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value) {
    switch (id) {
    case HWCFG_PARITY: // ParityDisable = 1 for value 0
        READER_CHECK(hal_update_bit(ctx, ManualRCVReg, 0x10, value == 0));
        break;
    case HWCFG_TX_CRC:
    case HWCFG_RX_CRC:
        return hal_set_crc(ctx, id, value);
    // Zero stands for a whole last byte, 1 to 7 for that many bits. The transmit phase puts a
    // non-zero setting back to 0 after the frame, so it must be set again for each bit-oriented
    // frame.
    case HWCFG_TX_LAST_BITS:
        if (value > 7)
            return hal_status(ERR_INVALID_PARAMETER);
        return hal_set_tx_last_bits(ctx, value);
    case HWCFG_RX_ALIGN: {
        if (value > 7)
            return hal_status(ERR_INVALID_PARAMETER);
        // BitFramingReg also holds the transmit last bits and the StartSend bit, so only bits 4 to
        // 6 may change. With 0x07 in the register, an alignment of 3 gives 0x37.
        uint8_t old = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, BitFramingReg, &old));
        READER_CHECK(phhalHw_Rc523_WriteRegister(
            ctx, BitFramingReg, static_cast<uint8_t>((old & 0x8F) | (value << 4))));
        return SUCCESS;
    }
    case HWCFG_RX_WAIT: {
        if (value > 63)
            return hal_status(ERR_INVALID_PARAMETER);
        // The receive wait takes the low six bits, hence the limit of 63, and the upper two bits
        // are kept. After the common register value 0x80, a wait of 8 gives 0x88.
        uint8_t old = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, RxSelReg, &old));
        READER_CHECK(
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
            return hal_status(ERR_INVALID_PARAMETER);
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ModGsPReg, static_cast<uint8_t>(value)));
        break;
    case HWCFG_FORCE_ASK100:
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, TxAutoReg, value ? 0x40 : 0x00));
        break;
    case HWCFG_TIMEOUT_US:
        READER_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 0, value));
        // The unit changes only once the timer has been programmed. It tells GetConfig which of
        // the two shadow entries is current and ApplyProtocolSettings which one to restore; the
        // entry of the other unit is not updated.
        ctx->bTimeoutUnitMs = 0;
        break;
    case HWCFG_TIMEOUT_MS:
        READER_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 1, value));
        ctx->bTimeoutUnitMs = 1;
        break;
    // The low byte turns measuring off (0) or on (1). The high byte chooses between adding up the
    // times of several exchanges (0) and keeping only the last (1), so 0x0101 measures each
    // exchange on its own. Setting the mode also clears the time gathered so far.
    case HWCFG_TIMING_MODE:
        if ((value >> 8) > 1)
            return hal_status(ERR_INVALID_PARAMETER);
        if ((value & 0xFF) == 2)
            return hal_status(ERR_UNSUPPORTED_PARAMETER);
        if ((value & 0xFF) > 2)
            return hal_status(ERR_INVALID_PARAMETER);
        ctx->wMeasureMode = value;
        ctx->dwMeasuredUs = 0;
        return SUCCESS;
    case HWCFG_FIELD_OFF_TIME:
        if (value == 0)
            return hal_status(ERR_INVALID_PARAMETER);
        ctx->wFieldOffMs = value;
        return SUCCESS;
    case HWCFG_FIELD_RECOVERY_TIME:
        ctx->wFieldRecoveryMs = value;
        return SUCCESS;
    // Works in one direction only: a non-zero value clears the Crypto1 bit, and 0 is accepted
    // without any effect, so encryption cannot be switched on from here.
    case HWCFG_CRYPTO1_OFF:
        if (value == 0)
            return SUCCESS;
        return hal_update_bit(ctx, Status2Reg, RC523_STATUS2_CRYPTO1_ON, false);
    // wAddInfo has several uses. It is the index for HWCFG_TX_BUF_BYTE, and the receive phase
    // overwrites it with the number of valid bits, so an index has to be set after the last
    // exchange and before the byte access.
    case HWCFG_ADDITIONAL_INFO:
        ctx->wAddInfo = value;
        return SUCCESS;
    case HWCFG_RX_START_POS:
        if (value >= ctx->wRxCapacity - ctx->wRxStart)
            return hal_status(ERR_BUFFER_OVERFLOW);
        ctx->wRxStart = value;
        return SUCCESS;
    // Sets how many bytes count as held in the transmit buffer and writes none of them.
    // HWCFG_TX_BUF_BYTE does the reverse and leaves the length alone, so filling the buffer byte
    // by byte needs both.
    case HWCFG_TX_BUF_LEN:
        if (value > hal_tx_view_capacity(ctx))
            return hal_status(ERR_BUFFER_OVERFLOW);
        ctx->wTxLen = value;
        return SUCCESS;
    case HWCFG_TX_BUF_BYTE:
        if (ctx->wAddInfo >= hal_tx_view_capacity(ctx))
            return hal_status(ERR_BUFFER_OVERFLOW);
        hal_tx_view_start(ctx)[ctx->wAddInfo] = static_cast<uint8_t>(value & 0xFF);
        return SUCCESS;
    // The transmit phase loads at most this many bytes before it starts the command, so a value
    // above the FIFO size would have no meaning. With 0 nothing is preloaded and all data goes in
    // while the command runs.
    case HWCFG_FIFO_PRELOAD_MAX:
        if (value > RC523_FIFO_BYTES)
            return hal_status(ERR_INVALID_PARAMETER);
        ctx->wFifoPreloadMax = value;
        return SUCCESS;
    // Values 1 and 2 also make every exchange collect its data in the transmit buffer first, see
    // hal_buffered_mode.
    case HWCFG_BUS_ADDRESSING:
        if (value > 2)
            return hal_status(ERR_INVALID_PARAMETER);
        ctx->bBusAddressing = static_cast<uint8_t>(value);
        return SUCCESS;
    // Only the codes in the table are accepted: 4 writes 0xAB, while 2 or 7 is an invalid
    // parameter. The value is not kept in the context, and GetConfig finds it again from the
    // register.
    case HWCFG_SERIAL_BAUD:
        for (const BaudCode &code : SERIAL_BAUD_CODES)
            if (code.value == value)
                return phhalHw_Rc523_WriteRegister(ctx, SerialSpeedReg, code.reg);
        return hal_status(ERR_INVALID_PARAMETER);
    case HWCFG_RF_RESET_ON_TIMEOUT:
        // Reduced to 0 or 1 because the receive phase compares the field with 1 exactly.
        ctx->bResetFieldOnTimeout = value ? 1 : 0;
        return SUCCESS;
    default: // includes the get-only identifiers 4, 17, 18, 49, 50
        return hal_status(ERR_UNSUPPORTED_PARAMETER);
    }
    // Reached only after the chip access of the case has succeeded, so the shadow does not record
    // a value that was refused.
    if (has_shadow(id))
        ctx->wShadow[id] = value;
    return SUCCESS;
}

// Most values come from the context; only HWCFG_CRYPTO1_OFF and HWCFG_SERIAL_BAUD read a chip
// register here. The error returns come before any assignment, so *value then keeps what the
// caller had in it.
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
        // The result has to fit 16 bits: 65 ms gives 65000 us, while 66 ms would give 66000 and is
        // reported as an overflow.
        if (ctx->wShadow[HWCFG_TIMEOUT_MS] > 65)
            return hal_status(ERR_PARAMETER_OVERFLOW);
        *value = static_cast<uint16_t>(ctx->wShadow[HWCFG_TIMEOUT_MS] * 1000);
        return SUCCESS;
    // The conversion from microseconds rounds down, so the default of 150 us reads as 0 ms.
    case HWCFG_TIMEOUT_MS:
        *value = ctx->bTimeoutUnitMs ? ctx->wShadow[HWCFG_TIMEOUT_MS]
                                     : static_cast<uint16_t>(ctx->wShadow[HWCFG_TIMEOUT_US] / 1000);
        return SUCCESS;
    case HWCFG_TIMING_MODE:
        *value = ctx->wMeasureMode;
        return SUCCESS;
    case HWCFG_TIMING_US:
        // A successful read consumes the measured time. An overflow leaves it in place, so the
        // caller can still fetch the same measurement through HWCFG_TIMING_MS.
        if (ctx->dwMeasuredUs > 0xFFFF)
            return hal_status(ERR_PARAMETER_OVERFLOW);
        *value = static_cast<uint16_t>(ctx->dwMeasuredUs);
        ctx->dwMeasuredUs = 0;
        return SUCCESS;
    case HWCFG_TIMING_MS:
        // 65535000 us is 65535 ms, the largest result that fits. Here an overflow clears the time
        // as well, and a successful read drops the part below one millisecond: 1999 us reads as 1,
        // and the other 999 us are gone.
        if (ctx->dwMeasuredUs > 65535000u) {
            ctx->dwMeasuredUs = 0;
            return hal_status(ERR_PARAMETER_OVERFLOW);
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
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status2Reg, &status2));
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
        *value = hal_tx_view_capacity(ctx);
        return SUCCESS;
    case HWCFG_TX_BUF_LEN:
        *value = ctx->wTxLen;
        return SUCCESS;
    case HWCFG_TX_BUF_BYTE:
        if (ctx->wAddInfo >= hal_tx_view_capacity(ctx))
            return hal_status(ERR_BUFFER_OVERFLOW);
        *value = hal_tx_view_start(ctx)[ctx->wAddInfo];
        return SUCCESS;
    case HWCFG_FIFO_PRELOAD_MAX:
        *value = ctx->wFifoPreloadMax;
        return SUCCESS;
    case HWCFG_BUS_ADDRESSING:
        *value = ctx->bBusAddressing;
        return SUCCESS;
    case HWCFG_SERIAL_BAUD: {
        uint8_t reg = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, SerialSpeedReg, &reg));
        for (const BaudCode &code : SERIAL_BAUD_CODES)
            if (code.reg == reg) {
                *value = code.value;
                return SUCCESS;
            }
        // The register holds a code that the table cannot translate, which is a matter of the
        // chip's state and not of the caller's argument.
        return hal_status(ERR_INTERNAL);
    }
    case HWCFG_RF_RESET_ON_TIMEOUT:
        *value = ctx->bResetFieldOnTimeout;
        return SUCCESS;
    default: // includes the set-only identifier 5
        return hal_status(ERR_UNSUPPORTED_PARAMETER);
    }
}

// Order matters throughout: first the registers of the type, then the common ones, then the
// defaults, which modify single fields of registers written before them. With CARDTYPE_CURRENT the
// same registers are written again, but the values come from the shadow and not from the row,
// which restores what was configured earlier.
ReaderStatus phhalHw_Rc523_ApplyProtocolSettings(phhalHw_Rc523_Context *ctx, uint8_t card_type) {
    const bool from_shadow = card_type == CARDTYPE_CURRENT;
    if (!from_shadow) {
        ctx->bProtocol = card_type;
        ctx->bTimeoutUnitMs = 0;
        // The zeros are relied on: FeliCa's first rate change finds the other rate at 0 and so
        // sets it too, and a modulation index that the type does not set reads as 0.
        std::memset(ctx->wShadow, 0, sizeof ctx->wShadow);
    }
    const ProtocolSettings *row = protocol_settings(ctx->bProtocol);
    if (!row)
        return hal_status(ERR_INVALID_PARAMETER);
    for (size_t i = 0; i < PROTOCOL_REGISTER_COUNT; ++i)
        if (row->registers[i] != UNSET)
            READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, PROTOCOL_REGISTERS[i],
                                                     static_cast<uint8_t>(row->registers[i])));
    READER_CHECK(phhalHw_Rc523_WriteRegister(
        ctx, RFCfgReg, ctx->bProtocol == CARDTYPE_PASSIVE_TARGET ? 0x30 : 0x48));
    uint8_t tx_control = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TxControlReg, &tx_control));
    // The two low bits switch the antenna drivers and are kept, so a field that is on stays on:
    // 0x83 becomes 0x87. A passive target had this register cleared by its row and ends with 0x84,
    // drivers off.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, TxControlReg,
                                             static_cast<uint8_t>((tx_control & 0x03) | 0x84)));
    // These must come before the defaults. RxSelReg supplies the two upper bits that the receive
    // wait keeps, and TModeReg also holds the high bits of the timer prescaler, so writing it
    // after the time-out would clear them.
    static constexpr RegWrite COMMON[] = {
        {RxSelReg, 0x80},  {ModeReg, 0x00},       {GsNOnReg, 0xFF}, {CWGsPReg, 0x3F},
        {GsNOffReg, 0xF2}, {BitFramingReg, 0x00}, {TModeReg, 0x80}, {WaterLevelReg, 0x3F}};
    for (const RegWrite &w : COMMON)
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, w.address, w.value));
    ConfigValue defaults[MAX_PROTOCOL_DEFAULTS];
    const uint8_t default_count = protocol_defaults(row->defaults, defaults);
    for (uint8_t i = 0; i < default_count; ++i) {
        const uint16_t id = defaults[i].id;
        // Lets exactly one time-out through. A new card type has the unit set to microseconds
        // above and gets 150 us; a restore uses whichever unit was set last.
        if ((id == HWCFG_TIMEOUT_US && ctx->bTimeoutUnitMs == 1) ||
            (id == HWCFG_TIMEOUT_MS && ctx->bTimeoutUnitMs == 0))
            continue;
        const uint16_t value = from_shadow ? ctx->wShadow[id] : defaults[i].value;
        READER_CHECK(phhalHw_Rc523_SetConfig(ctx, id, value));
    }
    return phhalHw_Rc523_SetConfig(ctx, HWCFG_CRYPTO1_OFF, 1);
}
