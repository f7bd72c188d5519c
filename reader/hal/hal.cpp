// Generic HAL entry points; see hal.h.
#include "reader/hal/hal.h"

namespace {
// Built from the HAL component, not the bus one, so a caller can tell which layer refused the
// context.
constexpr ReaderStatus HAL_WRONG_CONTEXT = COMP_HAL | ERR_WRONG_CONTEXT;

// Null is tested first, because the identifier is read through the pointer. Both bytes must match:
// a bus context (0x0108) already fails on its high byte, and another HAL implementation would fail
// on the low one.
bool foreign(const phhalHw_Rc523_Context *ctx) {
    return ctx == nullptr || (ctx->wIdentifier >> 8) != 0x02 || (ctx->wIdentifier & 0xFF) != 0x02;
}
} // namespace

ReaderStatus phhalHw_WriteRegister(phhalHw_Rc523_Context *ctx, uint8_t address, uint8_t value) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_WriteRegister(ctx, address, value);
}

// On a refused context *value is left unwritten, so the status has to be checked before the value
// is used.
ReaderStatus phhalHw_ReadRegister(phhalHw_Rc523_Context *ctx, uint8_t address, uint8_t *value) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_ReadRegister(ctx, address, value);
}

ReaderStatus phhalHw_ApplyProtocolSettings(phhalHw_Rc523_Context *ctx, uint8_t card_type) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_ApplyProtocolSettings(ctx, card_type);
}

ReaderStatus phhalHw_SetConfig(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_SetConfig(ctx, id, value);
}

// As with a register read, a refusal leaves *value as the caller had it.
ReaderStatus phhalHw_GetConfig(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t *value) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_GetConfig(ctx, id, value);
}

ReaderStatus phhalHw_MfcAuthenticateKeyNo(phhalHw_Rc523_Context *ctx, uint8_t block,
                                          uint8_t key_type, uint16_t key_no, uint16_t key_version,
                                          const uint8_t *uid) {
    return foreign(ctx)
               ? HAL_WRONG_CONTEXT
               : phhalHw_Rc523_MfcAuthenticateKeyNo(ctx, block, key_type, key_no, key_version, uid);
}

ReaderStatus phhalHw_MfcAuthenticate(phhalHw_Rc523_Context *ctx, uint8_t block, uint8_t key_type,
                                     const uint8_t *key, const uint8_t *uid) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT
                        : phhalHw_Rc523_MfcAuthenticate(ctx, block, key_type, key, uid);
}

// Beyond the context check, the implementation refuses this call while the passive target protocol
// is set.
ReaderStatus phhalHw_FieldOn(phhalHw_Rc523_Context *ctx) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_FieldOn(ctx);
}

ReaderStatus phhalHw_FieldOff(phhalHw_Rc523_Context *ctx) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_FieldOff(ctx);
}

// When the context is refused, neither *rx nor *rx_len is written.
ReaderStatus phhalHw_Exchange(phhalHw_Rc523_Context *ctx, uint16_t option, const uint8_t *data,
                              uint16_t length, uint8_t **rx, uint16_t *rx_len) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT
                        : phhalHw_Rc523_Exchange(ctx, option, data, length, rx, rx_len);
}

// Unit 0 counts microseconds and 1 milliseconds; the implementation rejects higher values.
ReaderStatus phhalHw_Wait(phhalHw_Rc523_Context *ctx, uint8_t unit, uint16_t time) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_Wait(ctx, unit, time);
}

ReaderStatus phhalHw_FieldReset(phhalHw_Rc523_Context *ctx) {
    return foreign(ctx) ? HAL_WRONG_CONTEXT : phhalHw_Rc523_FieldReset(ctx);
}

// The forwarded call returns nothing, so success is supplied here. It only stores the deadline:
// the chip timer changes when a time-out is next programmed or fitted to it.
ReaderStatus phhalHw_SetDeadline(phhalHw_Rc523_Context *ctx, uint64_t deadline_us) {
    if (foreign(ctx))
        return HAL_WRONG_CONTEXT;
    phhalHw_Rc523_SetDeadline(ctx, deadline_us);
    return SUCCESS;
}
