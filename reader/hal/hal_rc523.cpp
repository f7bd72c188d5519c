// RC523 HAL chip primitives: the context record, register access through the bus layer, FIFO,
// command start and stop, the interrupt wait, the chip timer (time-out programming, the deadline,
// waiting on it), the field and the buffer views; see hal_rc523.h. The bottom layer of the HAL
// (hal_internal.h): it calls only the bus layer and the platform clock, never the configuration
// or the exchange engine.
#include "reader/hal/hal_rc523.h"

#include "platform/platform.h"
#include "reader/hal/hal_internal.h"

#include <cmath>

using namespace rc523reg;

// Checking the size first rejects a caller with a different record layout before any field is
// written. wShadow is left unset here, and the receive bias, the FeliCa test and the time-out in
// force all read it, so the protocol settings have to be applied before anything that programs the
// timer.
ReaderStatus phhalHw_Rc523_Init(phhalHw_Rc523_Context *ctx, uint16_t size, ReaderBus_Context *bus,
                                phKeyStore_Context *keystore, uint8_t *tx_buf, uint16_t tx_size,
                                uint8_t *rx_buf, uint16_t rx_size) {
    if (size != sizeof(phhalHw_Rc523_Context))
        return COMP_HAL | ERR_WRONG_CONTEXT;
    // A size of 0 would wrap to a capacity of 65535 in the subtraction below. A size of 1 is
    // accepted and gives a capacity of 0.
    if (tx_size == 0 || rx_size == 0)
        return hal_status(ERR_INVALID_PARAMETER);
    ctx->wIdentifier = HAL_RC523_ID;
    ctx->pBusCtx = bus;
    ctx->pKeyStoreCtx = keystore;
    // Both buffers are offset by the same one byte, so a caller that lends one array for both
    // still gets pTxBuf equal to pRxBuf, which is how the view functions recognise a shared
    // buffer.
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
    ctx->bLogRx = 1;
    return SUCCESS;
}

// Only the record changes: a timer that is already programmed keeps its value until
// hal_fit_timeout_to_deadline or phhalHw_Rc523_ProgramTimeout next runs.
void phhalHw_Rc523_SetDeadline(phhalHw_Rc523_Context *ctx, uint64_t deadline_us) {
    ctx->qwDeadlineUs = deadline_us;
}

uint64_t hal_time_left_us(const phhalHw_Rc523_Context *ctx) {
    if (ctx->qwDeadlineUs == 0)
        return HAL_NO_DEADLINE;
    // One clock reading serves both the comparison and the subtraction, so the unsigned difference
    // cannot wrap if the deadline passes in between.
    const uint64_t now_us = plat_monotonic_us();
    return now_us >= ctx->qwDeadlineUs ? 0 : ctx->qwDeadlineUs - now_us;
}

bool hal_past_grace(const phhalHw_Rc523_Context *ctx) {
    return ctx->qwDeadlineUs != 0 &&
           plat_monotonic_us() > ctx->qwDeadlineUs + RC523_DEADLINE_GRACE_US;
}

float hal_receive_bias_us(const phhalHw_Rc523_Context *ctx) {
    const float rate = static_cast<float>(ctx->wShadow[HWCFG_RX_RATE]) + 1.0f;
    return (RC523_TIMEOUT_BIAS_BASE / rate) * RC523_TIMEOUT_BIAS_FACTOR;
}

bool hal_felica_timing(const phhalHw_Rc523_Context *ctx) {
    return ctx->bProtocol == CARDTYPE_FELICA ||
           (ctx->bProtocol == CARDTYPE_PASSIVE_INITIATOR && ctx->wShadow[HWCFG_RX_RATE] != 0);
}

// The us and ms time-outs have separate shadow entries, and bTimeoutUnitMs tells which one counts.
// The deadline is applied again inside ProgramTimeout, so the value written may be shorter than
// the shadow's.
ReaderStatus hal_program_timeout_in_force(phhalHw_Rc523_Context *ctx) {
    return ctx->bTimeoutUnitMs
               ? phhalHw_Rc523_ProgramTimeout(ctx, 1, ctx->wShadow[HWCFG_TIMEOUT_MS])
               : phhalHw_Rc523_ProgramTimeout(ctx, 0, ctx->wShadow[HWCFG_TIMEOUT_US]);
}

// The fixed margin is a cheap first test that spares the register traffic of reprogramming. With
// 5000 us configured and 6000 us left nothing is written; with 5200 us left the timer is
// programmed again, and ProgramTimeout then decides with the exact bias (5045.3 us at rate code 0,
// so no cut).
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
    return hal_program_timeout_in_force(ctx);
}

// The address byte depends on the bus: serial clears bit 7 and expects one echoed byte, SPI shifts
// the address left by one, I2C sends it as it is. BitFramingReg (0x0D) thus goes out as 0x0D, 0x1A
// and 0x0D.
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
    // The exchange receives into the same array it sends from, so the address byte must be saved
    // before the echo overwrites it.
    const uint8_t sent = io[0];
    uint16_t rx_len = 0;
    READER_CHECK(ReaderBus_Exchange(ctx->pBusCtx, 0, io, 2, rx_size, io, &rx_len));
    if (rx_len != rx_size || (ctx->bBusAddressing == 0 && io[0] != sent))
        return hal_status(ERR_INTERFACE);
    return SUCCESS;
}

// A read is marked by bit 7 on serial and SPI, and by nothing in the address on I2C. VersionReg
// (0x37) becomes 0xB7 on serial, 0xEE on SPI and 0x37 on I2C.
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
        // SPI shifts in both directions at once: the byte received while the address goes out
        // carries no data, so a second byte is clocked and the value is taken from io[1].
        len = 2;
        break;
    default:
        break;
    }
    uint16_t rx_len = 0;
    READER_CHECK(ReaderBus_Exchange(ctx->pBusCtx, 0, io, len, len, io, &rx_len));
    // The output is written only after this check, so a failed read leaves the caller's variable
    // as it was.
    if (rx_len != len)
        return hal_status(ERR_INTERFACE);
    *value = ctx->bBusAddressing == 1 ? io[1] : io[0];
    return SUCCESS;
}

// The address stays the same and each byte is a bus exchange of its own, so 64 FIFO bytes cost 64
// exchanges. After an error the bytes already written stay in the chip, and the caller is not told
// how many there were.
ReaderStatus phhalHw_Rc523_WriteMultiple(phhalHw_Rc523_Context *ctx, uint8_t address,
                                         const uint8_t *data, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i)
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, address, data[i]));
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_ReadMultiple(phhalHw_Rc523_Context *ctx, uint8_t address,
                                        uint16_t length, uint8_t *data) {
    for (uint16_t i = 0; i < length; ++i)
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, address, &data[i]));
    return SUCCESS;
}

ReaderStatus hal_update_bit(phhalHw_Rc523_Context *ctx, uint8_t address, uint8_t mask, bool set) {
    uint8_t old = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, address, &old));
    const auto value = static_cast<uint8_t>(set ? old | mask : old & ~mask);
    if (value == old)
        return SUCCESS;
    return phhalHw_Rc523_WriteRegister(ctx, address, value);
}

// Bits 7..3 are written back as read. A value above 7 would spill into them, so the caller must
// keep the range. The shadow changes only once the write has succeeded.
ReaderStatus hal_set_tx_last_bits(phhalHw_Rc523_Context *ctx, uint16_t bits) {
    uint8_t old = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, BitFramingReg, &old));
    READER_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, BitFramingReg, static_cast<uint8_t>((old & 0xF8) | bits)));
    ctx->wShadow[HWCFG_TX_LAST_BITS] = bits;
    return SUCCESS;
}

// `id` also indexes the shadow, and any value other than HWCFG_TX_CRC selects RxModeReg, so only
// the two CRC identifiers may be passed.
ReaderStatus hal_set_crc(phhalHw_Rc523_Context *ctx, uint16_t id, uint16_t value) {
    READER_CHECK(hal_update_bit(ctx, id == HWCFG_TX_CRC ? TxModeReg : RxModeReg, 0x80, value != 0));
    ctx->wShadow[id] = value;
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_FieldOn(phhalHw_Rc523_Context *ctx) {
    if (ctx->bProtocol == CARDTYPE_PASSIVE_TARGET)
        return hal_status(ERR_USE_CONDITION);
    uint8_t old = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TxControlReg, &old));
    return phhalHw_Rc523_WriteRegister(ctx, TxControlReg, static_cast<uint8_t>(old | 0x03));
}

ReaderStatus phhalHw_Rc523_FieldOff(phhalHw_Rc523_Context *ctx) {
    uint8_t old = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TxControlReg, &old));
    return phhalHw_Rc523_WriteRegister(ctx, TxControlReg, static_cast<uint8_t>(old & 0xFC));
}

// The reset returns the chip's registers to their defaults while the context keeps its shadow and
// bBusAddressing, so the settings must be applied again before the two agree.
ReaderStatus phhalHw_Rc523_SoftReset(phhalHw_Rc523_Context *ctx) {
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, 0x7F));
    return phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_SOFT_RESET);
}

ReaderStatus phhalHw_Rc523_WaitIrq(phhalHw_Rc523_Context *ctx, uint8_t com_en, uint8_t div_en,
                                   uint8_t *com_irq, uint8_t *div_irq) {
    // With no source enabled the IRq bit could not appear, and the loop below would poll to its
    // bound.
    if (com_en == 0 && div_en == 0)
        return hal_status(ERR_INTERNAL);
    uint8_t com_old = 0, div_old = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIEnReg, &com_old));
    // Bit 7 of both enable registers configures the interrupt pin rather than a source, so it is
    // carried over while the source bits are replaced.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg,
                                             static_cast<uint8_t>((com_old & 0x80) | com_en)));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, DivIEnReg, &div_old));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, DivIEnReg,
                                             static_cast<uint8_t>((div_old & 0x80) | div_en)));
    bool raised = false;
    // The bound works out at 406019 reads.
    for (uint32_t polls = 0; polls < RC523_POLL_BOUND_ACCESSES && !raised; ++polls) {
        uint8_t status1 = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, Status1Reg, &status1));
        raised = (status1 & RC523_STATUS1_IRQ) != 0;
        // The grace is checked after the status read, so an interrupt that is already up still
        // counts, and at least one poll is made even when the deadline is long past.
        if (!raised && hal_past_grace(ctx))
            break;
    }
    // Only bit 7 of the old value goes back, so sources the caller had enabled beforehand end up
    // disabled too. Disabling a source does not clear its flag, which is why the flag registers
    // can still be read below.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg, static_cast<uint8_t>(com_old & 0x80)));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, DivIEnReg, static_cast<uint8_t>(div_old & 0x80)));
    if (!raised) { // the chip stopped raising its interrupt: give up, do not hang
        READER_CHECK(hal_stop_command(ctx));
        return hal_status(ERR_INTERFACE);
    }
    // The flags are read but not cleared. A caller that waits again must clear them first, or a
    // flag left over from this wait ends the next one at once.
    if (com_irq)
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIrqReg, com_irq));
    if (div_irq)
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, DivIrqReg, div_irq));
    return SUCCESS;
}

// With 20 bytes in the FIFO and 100 to send, 44 are written and 0x0204 is returned; the caller
// goes on from data + 44. When a register access fails, *written is not set.
ReaderStatus phhalHw_Rc523_WriteFifo(phhalHw_Rc523_Context *ctx, const uint8_t *data,
                                     uint16_t length, uint16_t *written) {
    uint8_t level = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, FIFOLevelReg, &level));
    const auto free_bytes =
        static_cast<uint16_t>(RC523_FIFO_BYTES - (level & RC523_FIFO_LEVEL_MASK));
    const uint16_t n = length < free_bytes ? length : free_bytes;
    READER_CHECK(phhalHw_Rc523_WriteMultiple(ctx, FIFODataReg, data, n));
    *written = n;
    return length > free_bytes ? hal_status(ERR_BUFFER_OVERFLOW) : SUCCESS;
}

ReaderStatus phhalHw_Rc523_ReadFifo(phhalHw_Rc523_Context *ctx, uint16_t max_bytes, uint8_t *data,
                                    uint16_t *read) {
    uint8_t level = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, FIFOLevelReg, &level));
    level &= RC523_FIFO_LEVEL_MASK;
    // A level equal to `max_bytes` is not an overflow. The level is a snapshot: bytes that arrive
    // during the read stay in the FIFO for the next call.
    if (level > max_bytes) {
        READER_CHECK(phhalHw_Rc523_ReadMultiple(ctx, FIFODataReg, max_bytes, data));
        *read = max_bytes;
        READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
        return hal_status(ERR_BUFFER_OVERFLOW);
    }
    READER_CHECK(phhalHw_Rc523_ReadMultiple(ctx, FIFODataReg, level, data));
    *read = level;
    return SUCCESS;
}

// The flush also clears the BufferOvfl bit of ErrorReg.
ReaderStatus phhalHw_Rc523_FlushFifo(phhalHw_Rc523_Context *ctx) {
    return phhalHw_Rc523_WriteRegister(ctx, FIFOLevelReg, RC523_FIFO_FLUSH);
}

// Idle comes first so that a running command can neither move FIFO bytes after the flush nor raise
// flags after they are cleared. A stale flag would end the next interrupt wait immediately.
ReaderStatus hal_reset_command_state(phhalHw_Rc523_Context *ctx) {
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    READER_CHECK(phhalHw_Rc523_FlushFifo(ctx));
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
    return phhalHw_Rc523_WriteRegister(ctx, DivIrqReg, RC523_IRQ_CLEAR_ALL);
}

// The interrupt flags are left alone, unlike in hal_reset_command_state.
ReaderStatus hal_stop_command(phhalHw_Rc523_Context *ctx) {
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    return phhalHw_Rc523_FlushFifo(ctx);
}

// The chip counts `reload` steps of (2 x prescaler + 1) clock ticks. For 5 ms at rate code 0 the
// time is 5045.3 us or about 68414 ticks, which exceeds 65535, so the prescaler becomes 1 and the
// reload value 22805 (0x5915).
ReaderStatus phhalHw_Rc523_ProgramTimeout(phhalHw_Rc523_Context *ctx, uint8_t unit,
                                          uint16_t value) {
    float t_us = (unit ? static_cast<float>(value) * 1000.0f : static_cast<float>(value)) +
                 hal_receive_bias_us(ctx);
    if (hal_felica_timing(ctx))
        t_us += RC523_FELICA_EXTENSION_US;
    // The limit is what the registers can hold: 65535 steps with the 12-bit prescaler at 4095, so
    // 65535 x 8191 / 13.56 us. It is tested before the deadline shortens the time, so an oversized
    // request is refused even if it would have been cut.
    if (t_us > RC523_LONGEST_TIMEOUT_US)
        return hal_status(ERR_PARAMETER_OVERFLOW);
    const uint64_t left_us = hal_time_left_us(ctx);
    const bool cut = left_us != HAL_NO_DEADLINE && t_us > static_cast<float>(left_us);
    if (cut)
        t_us = static_cast<float>(left_us); // expires by the deadline at the latest
    const float ticks = t_us * RC523_CHIP_MHZ;
    // This is the smallest prescaler that lets the reload value fit 16 bits, which keeps the steps
    // as fine as possible. Below 65535 ticks the formula can go negative, hence the clamp to 0.
    float prescaler_f = std::ceil((ticks / 65535.0f - 1.0f) * 0.5f);
    if (prescaler_f < 0.0f)
        prescaler_f = 0.0f;
    const auto prescaler = static_cast<uint16_t>(prescaler_f);
    const auto reload = static_cast<uint32_t>(std::ceil(ticks / (2.0f * prescaler_f + 1.0f)));
    READER_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, TPrescalerReg, static_cast<uint8_t>(prescaler & 0xFF)));
    uint8_t tmode = 0;
    // The top four prescaler bits share TModeReg with mode bits such as TAuto, so the upper half
    // is read and kept.
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TModeReg, &tmode));
    READER_CHECK(phhalHw_Rc523_WriteRegister(
        ctx, TModeReg, static_cast<uint8_t>((tmode & 0xF0) | ((prescaler >> 8) & 0x0F))));
    READER_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, TReloadRegL, static_cast<uint8_t>(reload & 0xFF)));
    READER_CHECK(
        phhalHw_Rc523_WriteRegister(ctx, TReloadRegH, static_cast<uint8_t>((reload >> 8) & 0xFF)));
    // The flag is set only after all the writes, and it makes hal_fit_timeout_to_deadline program
    // the timer again later.
    ctx->bTimerCut = cut ? 1 : 0;
    return SUCCESS;
}

ReaderStatus phhalHw_Rc523_Wait(phhalHw_Rc523_Context *ctx, uint8_t unit, uint16_t time) {
    if (unit > 1)
        return hal_status(ERR_INVALID_PARAMETER);
    // A wait never runs past the deadline: shortened to the time left, refused once it passed.
    const uint64_t left_us = hal_time_left_us(ctx);
    if (left_us == 0)
        return hal_status(ERR_IO_TIMEOUT);
    if (left_us != HAL_NO_DEADLINE && (unit ? uint64_t{time} * 1000u : uint64_t{time}) > left_us) {
        // `time` has 16 bits, so up to 65535 us is kept in microseconds and anything longer is
        // rounded down to milliseconds: 1500 us left waits 1500 us, 70500 us left waits 70 ms.
        // Rounding down keeps the wait inside the deadline.
        unit = left_us < 65536 ? 0 : 1;
        time = static_cast<uint16_t>(unit ? left_us / 1000u : left_us);
    }
    // A command left running could raise Err, which is one of the two sources that end the wait.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    const auto bias = static_cast<uint16_t>(hal_receive_bias_us(ctx));
    bool remaining = true;
    while (remaining) {
        if (unit == 0) {
            // ProgramTimeout adds the bias back, so it is taken off here: at rate code 0 a 1000 us
            // wait asks for 955 and gets about 1000.3 us. A request no longer than the bias asks
            // for 0 and still lasts the bias.
            READER_CHECK(phhalHw_Rc523_ProgramTimeout(
                ctx, 0, time > bias ? static_cast<uint16_t>(time - bias) : 0));
            remaining = false;
        } else if (time <= RC523_LONGEST_WAIT_CHUNK_MS) {
            READER_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 1, time));
            remaining = false;
        } else {
            // Waits too long for the timer are split: 60000 ms runs as 39585 ms and then 20415 ms.
            // A 16-bit time needs two chunks at most.
            READER_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 1, RC523_LONGEST_WAIT_CHUNK_MS));
            time = static_cast<uint16_t>(time - RC523_LONGEST_WAIT_CHUNK_MS);
        }
        uint8_t control = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ControlReg, &control));
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg, RC523_IRQ_TIMER));
        // The flags are cleared before the timer starts, since an old Timer flag would end the
        // wait before it began.
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
        READER_CHECK(phhalHw_Rc523_WriteRegister(
            ctx, ControlReg, static_cast<uint8_t>(control | RC523_CONTROL_TSTART_NOW)));
        // No flags are asked for, so an end by Err is not told apart from the timer running out.
        READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_TIMER_END, 0, nullptr, nullptr));
        READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
    }
    // The wait used the same timer registers as the receive time-out, so that has to be restored.
    // An error inside the loop returns before this step and leaves the wait's value in the timer.
    return hal_program_timeout_in_force(ctx);
}

// A failure after the first step leaves the field off, including the refusal of FieldOn in the
// passive-target protocol.
ReaderStatus phhalHw_Rc523_FieldReset(phhalHw_Rc523_Context *ctx) {
    READER_CHECK(phhalHw_Rc523_FieldOff(ctx));
    READER_CHECK(phhalHw_Rc523_Wait(ctx, 1, ctx->wFieldOffMs));
    READER_CHECK(phhalHw_Rc523_FieldOn(ctx));
    return phhalHw_Rc523_Wait(ctx, 1, ctx->wFieldRecoveryMs);
}

// The subtraction relies on wRxStart not exceeding wTxCapacity when the buffers are shared; a
// larger offset would wrap the 16-bit result.
uint16_t hal_tx_view_capacity(const phhalHw_Rc523_Context *ctx) {
    return ctx->pTxBuf == ctx->pRxBuf ? static_cast<uint16_t>(ctx->wTxCapacity - ctx->wRxStart)
                                      : ctx->wTxCapacity;
}

uint8_t *hal_tx_view_start(phhalHw_Rc523_Context *ctx) {
    return ctx->pTxBuf == ctx->pRxBuf ? ctx->pTxBuf + ctx->wRxStart : ctx->pTxBuf;
}

void phhalHw_Rc523_GetTxBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                               uint16_t *capacity) {
    *buf = hal_tx_view_start(ctx);
    *len = ctx->wTxLen;
    *capacity = hal_tx_view_capacity(ctx);
}

// The length counts from pRxBuf while the pointer is already moved by wRxStart: with wRxStart 2
// and wRxLen 10, 8 bytes lie at *buf.
void phhalHw_Rc523_GetRxBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                               uint16_t *capacity) {
    *buf = ctx->pRxBuf + ctx->wRxStart;
    *len = ctx->wRxLen;
    *capacity = static_cast<uint16_t>(ctx->wRxCapacity - ctx->wRxStart);
}

// The area is borrowed from the context's own buffers and nothing records the loan, so its content
// lasts only until those buffers are next written.
void phhalHw_Rc523_GetScratchBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                                    uint16_t *capacity) {
    *len = 0;
    // In a shared buffer the free part begins after the receive offset and the bytes waiting to be
    // sent: with capacity 255, wRxStart 2 and wTxLen 10 it starts at offset 12 and holds 243
    // bytes.
    if (ctx->pTxBuf == ctx->pRxBuf && (ctx->wTxLen != 0 || ctx->wRxStart != 0)) {
        *buf = ctx->pTxBuf + ctx->wRxStart + ctx->wTxLen;
        *capacity = static_cast<uint16_t>(ctx->wTxCapacity - ctx->wTxLen - ctx->wRxStart);
        return;
    }
    const auto tx_free = static_cast<uint16_t>(ctx->wTxCapacity - ctx->wTxLen);
    const auto rx_free = static_cast<uint16_t>(ctx->wRxCapacity - ctx->wRxStart);
    // The larger area wins and a tie goes to the transmit buffer. wRxLen is not considered, so
    // when the receive buffer is chosen, writing to the area overwrites the last received frame.
    if (tx_free >= rx_free) {
        *buf = ctx->pTxBuf + ctx->wTxLen;
        *capacity = tx_free;
    } else {
        *buf = ctx->pRxBuf + ctx->wRxStart;
        *capacity = rx_free;
    }
}
