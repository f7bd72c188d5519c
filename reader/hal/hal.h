// Generic HAL entry points of the reader stack. Each checks the context's identifier word
// (0x0202) and returns 0x0220 without touching the chip when it differs; otherwise it forwards
// its arguments unchanged to the RC523 implementation (hal_rc523*.h) and returns its status.
#pragma once

#include "reader/hal/hal_rc523.h"
#include "reader/hal/hal_rc523_aux.h"
#include "reader/hal/hal_rc523_exchange.h"

[[nodiscard]] ReaderStatus phhalHw_WriteRegister(phhalHw_Rc523_Context *ctx, uint8_t address,
                                                 uint8_t value);
[[nodiscard]] ReaderStatus phhalHw_ReadRegister(phhalHw_Rc523_Context *ctx, uint8_t address,
                                                uint8_t *value);
[[nodiscard]] ReaderStatus phhalHw_ApplyProtocolSettings(phhalHw_Rc523_Context *ctx,
                                                         uint8_t card_type);
[[nodiscard]] ReaderStatus phhalHw_SetConfig(phhalHw_Rc523_Context *ctx, uint16_t id,
                                             uint16_t value);
[[nodiscard]] ReaderStatus phhalHw_GetConfig(phhalHw_Rc523_Context *ctx, uint16_t id,
                                             uint16_t *value);
[[nodiscard]] ReaderStatus phhalHw_MfcAuthenticateKeyNo(phhalHw_Rc523_Context *ctx, uint8_t block,
                                                        uint8_t key_type, uint16_t key_no,
                                                        uint16_t key_version, const uint8_t *uid);
[[nodiscard]] ReaderStatus phhalHw_MfcAuthenticate(phhalHw_Rc523_Context *ctx, uint8_t block,
                                                   uint8_t key_type, const uint8_t *key,
                                                   const uint8_t *uid);
[[nodiscard]] ReaderStatus phhalHw_FieldOn(phhalHw_Rc523_Context *ctx);
[[nodiscard]] ReaderStatus phhalHw_FieldOff(phhalHw_Rc523_Context *ctx);
[[nodiscard]] ReaderStatus phhalHw_Exchange(phhalHw_Rc523_Context *ctx, uint16_t option,
                                            const uint8_t *data, uint16_t length, uint8_t **rx,
                                            uint16_t *rx_len);
[[nodiscard]] ReaderStatus phhalHw_Wait(phhalHw_Rc523_Context *ctx, uint8_t unit, uint16_t time);
[[nodiscard]] ReaderStatus phhalHw_FieldReset(phhalHw_Rc523_Context *ctx);
// Sets or lifts (0) the deadline of every exchange and wait; see phhalHw_Rc523_SetDeadline.
[[nodiscard]] ReaderStatus phhalHw_SetDeadline(phhalHw_Rc523_Context *ctx, uint64_t deadline_us);
