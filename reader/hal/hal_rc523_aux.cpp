// RC523 MIFARE Classic authentication and auxiliary commands; see hal_rc523_aux.h. The top of
// the HAL's layers: uses the exchange engine's phases and the chip primitives, never the
// configuration.
#include "reader/hal/hal_rc523_aux.h"

#include "reader/hal/hal_internal.h"
#include "reader/hal/hal_rc523_exchange.h"

#include <cstdio>
#include <cstring>

using namespace rc523reg;

namespace {
// Runs the chip commands that stand outside the ordinary exchange: MIFARE Classic authentication,
// card-emulation parameters, random ID, CRC, one-way frames and AutoColl. The common pattern is to
// load the FIFO where the command needs data, write the command to CommandReg, wait for interrupt
// flags and turn flags and status registers into a reader status. Configure and CalcCrc stage
// their data in the context's scratch area; TransmitOnly, ReceiveOnly and AutoColl first reset the
// command state and then work on the buffers held in the context. Stack copies of keys are wiped
// before the authentication calls return.
constexpr uint16_t TRANSMIT_ONLY_RESERVED = 0x3FEF;
// ~0x0010 is 0xFFEF, so ReceiveOnly accepts bit 4 alone. The transmit mask above is 0x3FEF and
// leaves bits 14 and 15 usable as well.
constexpr uint16_t RECEIVE_ONLY_RESERVED = static_cast<uint16_t>(~HAL_OPT_KEEP_TIMER);

// Writes `length` bytes into the FIFO; on failure flushes it and returns the failure.
ReaderStatus fill_fifo(phhalHw_Rc523_Context *ctx, const uint8_t *data, uint16_t length) {
    uint16_t written = 0;
    const ReaderStatus status = phhalHw_Rc523_WriteFifo(ctx, data, length, &written);
    if (status != SUCCESS) {
        READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
        return status;
    }
    return SUCCESS;
}

// ErrorReg mapping of the auxiliary commands: parity/CRC, overflow, write conflict.
ReaderStatus aux_error(phhalHw_Rc523_Context *ctx, uint8_t *code) {
    uint8_t error = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ErrorReg, &error));
    if (error & (RC523_ERR_PARITY | RC523_ERR_CRC))
        *code = ERR_INTEGRITY;
    else if (error & RC523_ERR_BUFFER_OVFL)
        *code = ERR_BUFFER_OVERFLOW;
    else if (error & RC523_ERR_WR)
        *code = ERR_READ_WRITE;
    return SUCCESS;
}
} // namespace

namespace {
// Overwrites `len_bytes` bytes with zeros through a volatile pointer, so that the stores are
// made even though the bytes are never read again.
void wipe_key_bytes(void *p, size_t len_bytes) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < len_bytes; ++i)
        v[i] = 0;
}

// Runs MFAuthent with the 12-byte command block `auth` (command, block, key, UID): every
// return of the chip dialogue comes back through phhalHw_Rc523_MfcAuthenticate, which wipes
// the key.
ReaderStatus mfc_authenticate_block(phhalHw_Rc523_Context *ctx, const uint8_t *auth,
                                    uint16_t auth_len) {
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg, RC523_IRQS_AUTH_ENABLE));
    // A command still running (CalcCRC runs until Idle is written) would take the bytes about
    // to be loaded as its own data: stop it first.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    uint16_t written = 0;
    READER_CHECK(phhalHw_Rc523_WriteFifo(ctx, auth, auth_len, &written));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_MF_AUTHENT));
    uint8_t irq = 0;
    const ReaderStatus wait = phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_RX_END, 0, &irq, nullptr);
    READER_CHECK(hal_stop_command(ctx));
    if (wait != SUCCESS)
        return wait;
    if (irq & RC523_IRQ_TIMER)
        return hal_status(ERR_IO_TIMEOUT);
    uint8_t status2 = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status2Reg, &status2));
    if (status2 & RC523_STATUS2_CRYPTO1_ON) {
        std::printf("*******phhalHw_Rc523_MfcAuthenticate successful bRegister:%x*******\n",
                    status2);
        return SUCCESS;
    }
    std::printf("*******phhalHw_Rc523_MfcAuthenticate error bRegister:%x*******\n", status2);
    return hal_status(ERR_AUTH);
}
} // namespace

// Builds the command block on the stack and leaves the chip dialogue to mfc_authenticate_block.
// `key` must give six readable bytes and `uid` four; with a longer UID the caller chooses which
// four to pass.
ReaderStatus phhalHw_Rc523_MfcAuthenticate(phhalHw_Rc523_Context *ctx, uint8_t block,
                                           uint8_t key_type, const uint8_t *key,
                                           const uint8_t *uid) {
    if (key_type != MFC_KEY_A && key_type != MFC_KEY_B)
        return hal_status(ERR_INVALID_PARAMETER);
    std::printf("*******phhalHw_Rc523_MfcAuthenticate block:%d*******\n", block);
    uint8_t auth[12];
    // Key type 0x0B with block 4 gives 61 04, followed by key and UID; 1 + 1 + 6 + 4 fills the
    // twelve bytes exactly.
    auth[0] = key_type == MFC_KEY_A ? 0x60 : 0x61;
    auth[1] = block;
    std::memcpy(auth + 2, key, 6);
    std::memcpy(auth + 8, uid, 4);
    const ReaderStatus status = mfc_authenticate_block(ctx, auth, sizeof auth);
    // The copy of the key must not outlive the call, whatever the chip did.
    wipe_key_bytes(auth, sizeof auth);
    return status;
}

// Fetches the key into a local buffer and passes it to phhalHw_Rc523_MfcAuthenticate, which checks
// nothing about where the key came from. A missing key store is refused before any buffer is
// filled.
ReaderStatus phhalHw_Rc523_MfcAuthenticateKeyNo(phhalHw_Rc523_Context *ctx, uint8_t block,
                                                uint8_t key_type, uint16_t key_no,
                                                uint16_t key_version, const uint8_t *uid) {
    if (ctx->pKeyStoreCtx == nullptr)
        return hal_status(ERR_USE_CONDITION);
    // The store is offered twelve bytes, but phhalHw_Rc523_MfcAuthenticate copies just the first
    // six, for either key type.
    uint8_t key[12];
    uint16_t stored_type = 0;
    const ReaderStatus status =
        phKeyStore_GetKey(ctx->pKeyStoreCtx, key_no, key_version, sizeof key, key, &stored_type);
    // From here on nothing may return early: the buffer may already hold key bytes and is wiped
    // only at the end, so each outcome goes through `result`.
    ReaderStatus result = status;
    if (reader_status_code(status) == ERR_INVALID_PARAMETER)
        result = hal_status(ERR_INVALID_PARAMETER);
    else if (status != SUCCESS)
        result = status;
    else if (stored_type != KEYTYPE_MIFARE || (key_type != MFC_KEY_A && key_type != MFC_KEY_B))
        result = hal_status(ERR_INVALID_PARAMETER);
    else
        result = phhalHw_Rc523_MfcAuthenticate(ctx, block, key_type, key, uid);
    wipe_key_bytes(key, sizeof key); // the key store's copy, whatever happened
    return result;
}

ReaderStatus phhalHw_Rc523_Configure(phhalHw_Rc523_Context *ctx, const uint8_t *block,
                                     uint16_t length, uint8_t *out) {
    if (length != RC523_CONFIGURE_BYTES && length != 0)
        return hal_status(ERR_INVALID_PARAMETER);
    READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
    uint8_t *scratch = nullptr;
    uint16_t unused = 0, capacity = 0;
    phhalHw_Rc523_GetScratchBuffer(ctx, &scratch, &unused, &capacity);
    uint8_t irq = 0;
    uint16_t read = 0;
    if (length == RC523_CONFIGURE_BYTES) {
        if (capacity < RC523_CONFIGURE_BYTES)
            return hal_status(ERR_BUFFER_OVERFLOW);
        std::memcpy(scratch, block, RC523_CONFIGURE_BYTES);
        READER_CHECK(fill_fifo(ctx, scratch, RC523_CONFIGURE_BYTES));
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_CONFIGURE));
        READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_CMD_END, 0, &irq, nullptr));
    } else {
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_CONFIGURE));
        READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_CMD_END, 0, &irq, nullptr));
        const ReaderStatus status = phhalHw_Rc523_ReadFifo(ctx, capacity, scratch, &read);
        if (status != SUCCESS) {
            READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
            return status;
        }
    }
    if (irq & RC523_IRQ_ERR) {
        uint8_t code = SUCCESS;
        READER_CHECK(aux_error(ctx, &code));
        if (code != SUCCESS)
            return hal_status(code);
    }
    if (length == 0) {
        if (read != RC523_CONFIGURE_BYTES)
            return hal_status(ERR_INTERNAL);
        std::memcpy(out, scratch, RC523_CONFIGURE_BYTES);
    }
    return SUCCESS;
}

// Packs the separate fields into the layout Configure expects and loads them. The sizes 2 + 3 + 1
// + 18 + 1 add up to 25, so no byte of the local block stays unset; `out` can be null because a
// load does not write it.
ReaderStatus phhalHw_Rc523_ConfigureListen(phhalHw_Rc523_Context *ctx, const uint8_t *sens_res,
                                           const uint8_t *nfcid1, uint8_t sel_res,
                                           const uint8_t *pol_res, uint8_t nfcid3) {
    uint8_t block[RC523_CONFIGURE_BYTES];
    std::memcpy(block, sens_res, 2);
    std::memcpy(block + 2, nfcid1, 3);
    block[5] = sel_res;
    std::memcpy(block + 6, pol_res, 18);
    block[24] = nfcid3;
    return phhalHw_Rc523_Configure(ctx, block, RC523_CONFIGURE_BYTES, nullptr);
}

ReaderStatus phhalHw_Rc523_GenerateRandomId(phhalHw_Rc523_Context *ctx) {
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_RANDOM_ID));
    return phhalHw_Rc523_WaitIrq(ctx, RC523_IRQ_IDLE, 0, nullptr, nullptr);
}

ReaderStatus phhalHw_Rc523_CalcCrc(phhalHw_Rc523_Context *ctx, const uint8_t *data, uint16_t length,
                                   uint16_t *crc) {
    if (length == 0 || length > RC523_FIFO_BYTES)
        return hal_status(ERR_INVALID_PARAMETER);
    // CalcCRC runs until Idle is written: an earlier computation still running would eat the
    // bytes loaded below and leave its own result.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
    uint8_t *scratch = nullptr;
    uint16_t unused = 0, capacity = 0;
    phhalHw_Rc523_GetScratchBuffer(ctx, &scratch, &unused, &capacity);
    if (capacity < length)
        return hal_status(ERR_BUFFER_OVERFLOW);
    std::memcpy(scratch, data, length);
    READER_CHECK(fill_fifo(ctx, scratch, length));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_CALC_CRC));
    uint8_t irq = 0;
    READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_CMD_END, RC523_DIVIRQ_CRC, &irq, nullptr));
    if (irq & RC523_IRQ_ERR) {
        uint8_t code = SUCCESS;
        READER_CHECK(aux_error(ctx, &code));
        return hal_status(code); // success here stores no CRC
    }
    uint8_t status1 = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status1Reg, &status1));
    if (!(status1 & RC523_STATUS1_CRC_READY))
        return hal_status(ERR_INTERNAL);
    uint8_t high = 0, low = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, CRCResultRegH, &high));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, CRCResultRegL, &low));
    *crc = static_cast<uint16_t>((high << 8) | low);
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_TransmitOnly(phhalHw_Rc523_Context *ctx, uint16_t option,
                                        const uint8_t *data, uint16_t length) {
    if (option & TRANSMIT_ONLY_RESERVED)
        return hal_status(ERR_INVALID_PARAMETER);
    READER_CHECK(hal_reset_command_state(ctx));
    const bool keep_timer = (option & HAL_OPT_KEEP_TIMER) != 0;
    uint8_t tmode = 0;
    if (!keep_timer) {
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TModeReg, &tmode));
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, TModeReg,
                                                 static_cast<uint8_t>(tmode & ~RC523_TMODE_TAUTO)));
    }
    ReaderStatus status = SUCCESS;
    bool send = true;
    hal_tx_buffer_start(ctx, option);
    if (hal_buffered_mode(ctx, option)) {
        status = hal_tx_buffer_append(ctx, data, length);
        if (status != SUCCESS || (option & EXCHANGE_OPT_BUFFER))
            send = false;
        length = 0;
    }
    if (send)
        status = phhalHw_Rc523_TransmitPhase(ctx, RC523_CMD_TRANSMIT, data, length);
    if (!keep_timer) // later exchanges rely on TAuto: restore it whatever happened
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, TModeReg,
                                                 static_cast<uint8_t>(tmode | RC523_TMODE_TAUTO)));
    return status;
}

ReaderStatus phhalHw_Rc523_ReceiveOnly(phhalHw_Rc523_Context *ctx, uint16_t option, uint8_t **rx,
                                       uint16_t *rx_len) {
    if (option & RECEIVE_ONLY_RESERVED)
        return hal_status(ERR_INVALID_PARAMETER);
    uint8_t saved = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, RxSelReg, &saved));
    READER_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, RxSelReg, static_cast<uint8_t>((saved & 0xC0) | 0x03)));
    if (rx_len)
        *rx_len = 0;
    READER_CHECK(hal_reset_command_state(ctx));
    if (option & HAL_OPT_KEEP_TIMER) {
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_RECEIVE));
        uint8_t control = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ControlReg, &control));
        READER_CHECK(phhalHw_Rc523_WriteRegister(
            ctx, ControlReg, static_cast<uint8_t>(control | RC523_CONTROL_TSTART_NOW)));
    } else {
        uint8_t status1 = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status1Reg, &status1));
        if (!(status1 &
              RC523_STATUS1_TRUNNING)) { // no timer running: nothing would ever end the wait
            READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, RxSelReg, saved));
            return hal_status(ERR_IO_TIMEOUT);
        }
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_RECEIVE));
    }
    const ReaderStatus status = phhalHw_Rc523_ReceivePhase(ctx, rx, rx_len);
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, RxSelReg, saved));
    return status;
}

ReaderStatus phhalHw_Rc523_AutoColl(phhalHw_Rc523_Context *ctx, uint8_t **rx, uint16_t *rx_len) {
    if (rx_len)
        *rx_len = 0;
    READER_CHECK(hal_reset_command_state(ctx));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_AUTOCOLL));
    uint8_t irq = 0;
    READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_CMD_END, 0, &irq, nullptr));
    ctx->wRxLen = 0;
    uint8_t *dest = nullptr;
    uint16_t held = 0, space = 0;
    phhalHw_Rc523_GetRxBuffer(ctx, &dest, &held, &space);
    uint8_t code = SUCCESS;
    uint16_t count = 0;
    if (irq & RC523_IRQ_TIMER) {
        code = ERR_IO_TIMEOUT;
    } else {
        READER_CHECK(hal_drain_fifo(ctx, RC523_IRQS_CMD_END, dest, &space, &count, &irq, false));
        READER_CHECK(hal_received_frame_code(ctx, irq, count, false, &code));
    }
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    if (code == SUCCESS || code == SUCCESS_INCOMPLETE_BYTE) {
        READER_CHECK(hal_set_crc(ctx, HWCFG_TX_CRC, 1));
        READER_CHECK(hal_set_crc(ctx, HWCFG_RX_CRC, 1));
    } else {
        READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
    }
    ctx->wRxLen = static_cast<uint16_t>(count + ctx->wRxStart);
    if (rx)
        *rx = ctx->pRxBuf;
    if (rx_len)
        *rx_len = ctx->wRxLen;
    return hal_status(code);
}
