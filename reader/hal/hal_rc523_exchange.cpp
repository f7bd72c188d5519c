// RC523 exchange engine; see hal_rc523_exchange.h.
#include "reader/hal/hal_rc523_exchange.h"

#include "reader/hal/hal_internal.h"
#include "reader/tools/print_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace rc523reg;

namespace {
constexpr uint16_t EXCHANGE_OPT_RESERVED = 0x3FFF;

// Collision analysis after CollErr with `count` bytes received into `dest` and `space` bytes of
// receive space left. Updates count, code and wAddInfo.
ReaderStatus analyse_collision(phhalHw_Rc523_Context *ctx, uint8_t *dest, uint16_t space,
                               uint16_t *count, uint8_t *code) {
    uint8_t coll = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, CollReg, &coll));
    std::printf("**********COLLISION bRegister:%x*************\n", coll);
    const unsigned bit_pos = ((coll & 0x20) || (coll & 0x1F) == 0) ? 31u : (coll & 0x1Fu) - 1u;
    const auto byte_index = static_cast<uint16_t>(bit_pos >> 3);
    const auto valid_bits = static_cast<uint8_t>(bit_pos & 7u);
    const auto available = static_cast<uint16_t>(*count + space);
    uint16_t length;
    if (available < byte_index) {
        std::printf("***********COLLISION OVERFLOW len:%d****************\n", available);
        *code = ERR_BUFFER_OVERFLOW;
        length = available;
    } else {
        std::printf("***********COLLISION valid len:%d****************\n", byte_index);
        *code = ERR_COLLISION;
        length = byte_index;
    }
    std::printf("*********** valid bits:%d****************\n", valid_bits);
    std::printf("*********** wTmpBufferSize :%d****************\n", available);
    if (available >= 3)
        std::printf("*********** pTmpBuffer :%x %x %x ****************\n", dest[0], dest[1],
                    dest[2]);
    if (valid_bits != 0) {
        if (available == length)
            *code = ERR_BUFFER_OVERFLOW;
        else
            ++length;
        if (length > 0) {
            uint8_t &last = dest[length - 1];
            std::printf("***********11 wTmpBufferLen :%x ****************\n", length);
            std::printf("***********11 pTmpBuffer :%x ****************\n", last);
            last = static_cast<uint8_t>(last & (0xFFu >> (8 - valid_bits)));
            std::printf("***********22 pTmpBuffer :%x ****************\n", last);
        }
    }
    ctx->wAddInfo = valid_bits;
    *count = length;
    return SUCCESS;
}
} // namespace

ReaderStatus phhalHw_Rc523_Exchange(phhalHw_Rc523_Context *ctx, uint16_t option,
                                    const uint8_t *data, uint16_t length, uint8_t **rx,
                                    uint16_t *rx_len) {
    if (option & EXCHANGE_OPT_RESERVED)
        return hal_status(ERR_INVALID_PARAMETER);
    hal_tx_buffer_start(ctx, option);
    if (rx_len)
        *rx_len = 0;
    if (hal_buffered_mode(ctx, option)) {
        if (ctx->bProtocol == CARDTYPE_PASSIVE_TARGET && ctx->pTxBuf == ctx->pRxBuf)
            return hal_status(ERR_USE_CONDITION);
        HAL_CHECK(hal_tx_buffer_append(ctx, data, length));
        if (option & EXCHANGE_OPT_BUFFER)
            return SUCCESS;
        length = 0;
    }
    // Past the deadline nothing more goes on the air; before it, the answer is waited for no
    // longer than the time left.
    if (hal_time_left_us(ctx) == 0) {
        ctx->wTxLen = 0;
        return hal_status(ERR_IO_TIMEOUT);
    }
    HAL_CHECK(hal_fit_timeout_to_deadline(ctx));
    HAL_CHECK(hal_reset_command_state(ctx));
    if (ctx->bProtocol != CARDTYPE_PASSIVE_TARGET) {
        const ReaderStatus status =
            phhalHw_Rc523_TransmitPhase(ctx, RC523_CMD_TRANSCEIVE, data, length);
        if (reader_status_code(status) != SUCCESS)
            return status;
        return phhalHw_Rc523_ReceivePhase(ctx, rx, rx_len);
    }
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_TRANSCEIVE));
    const ReaderStatus status = phhalHw_Rc523_ReceivePhase(ctx, rx, rx_len);
    if (reader_status_code(status) != SUCCESS)
        return status;
    return phhalHw_Rc523_TransmitPhase(ctx, RC523_CMD_NO_CMD_CHANGE, data, length);
}

ReaderStatus phhalHw_Rc523_TransmitPhase(phhalHw_Rc523_Context *ctx, uint8_t command,
                                         const uint8_t *data, uint16_t length) {
    uint8_t *p = nullptr;
    uint16_t l = 0, capacity = 0;
    phhalHw_Rc523_GetTxBuffer(ctx, &p, &l, &capacity);
    const uint16_t first = l < ctx->wFifoPreloadMax ? l : ctx->wFifoPreloadMax;
    bool fifo_full = false;
    if (first > 0) {
        uint16_t written = 0;
        const ReaderStatus status = phhalHw_Rc523_WriteFifo(ctx, p, first, &written);
        p += written;
        l = static_cast<uint16_t>(l - written);
        if (reader_status_code(status) == ERR_BUFFER_OVERFLOW)
            fifo_full = true;
        else if (status != SUCCESS)
            return status;
    }
    if (!fifo_full) {
        const auto room = static_cast<uint16_t>(ctx->wFifoPreloadMax - first);
        const uint16_t second = room < length ? room : length;
        if (second > 0) {
            uint16_t written = 0;
            const ReaderStatus status = phhalHw_Rc523_WriteFifo(ctx, data, second, &written);
            if (status != SUCCESS && reader_status_code(status) != ERR_BUFFER_OVERFLOW)
                return status;
            data += written;
            length = static_cast<uint16_t>(length - written);
        }
    }
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, command));
    if (command == RC523_CMD_TRANSCEIVE || ctx->bProtocol == CARDTYPE_PASSIVE_TARGET) {
        uint8_t framing = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, BitFramingReg, &framing));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(
            ctx, BitFramingReg, static_cast<uint8_t>(framing | RC523_BITFRAMING_START_SEND)));
    }
    // Feed the rest while the chip sends. Bounded: a chip that stopped taking bytes from its
    // FIFO (and never reports the end) would otherwise hold the loop for ever.
    for (uint32_t passes = 0; l > 0 || length > 0; ++passes) {
        if (passes >= RC523_POLL_BOUND_ACCESSES) {
            HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
            HAL_CHECK(phhalHw_Rc523_FlushFifo(ctx));
            return hal_status(ERR_INTERFACE);
        }
        if (l == 0) {
            p = const_cast<uint8_t *>(data);
            l = length;
            length = 0;
        }
        uint8_t irq = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIrqReg, &irq));
        if (irq & (RC523_IRQ_TX | RC523_IRQ_IDLE)) { // the frame ended before all data was in
            HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
            HAL_CHECK(phhalHw_Rc523_FlushFifo(ctx));
            return hal_status(ERR_INTERFACE);
        }
        uint16_t written = 0;
        const ReaderStatus status = phhalHw_Rc523_WriteFifo(ctx, p, l, &written);
        if (status != SUCCESS && reader_status_code(status) != ERR_BUFFER_OVERFLOW)
            return status;
        p += written;
        l = static_cast<uint16_t>(l - written);
    }
    uint8_t irq = 0;
    HAL_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_TX_DONE, 0, &irq, nullptr));
    uint8_t code = SUCCESS;
    if (irq & RC523_IRQ_ERR) {
        uint8_t error = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ErrorReg, &error));
        if (error & RC523_ERR_BUFFER_OVFL)
            code = ERR_BUFFER_OVERFLOW;
        else if (error & RC523_ERR_WR)
            code = ERR_READ_WRITE;
    }
    if (ctx->wShadow[HWCFG_TX_LAST_BITS] != 0) // a bit-oriented setting holds for one frame
        HAL_CHECK(phhalHw_Rc523_SetConfig(ctx, HWCFG_TX_LAST_BITS, 0));
    ctx->wTxLen = 0;
    return hal_status(code);
}

ReaderStatus phhalHw_Rc523_ReceivePhase(phhalHw_Rc523_Context *ctx, uint8_t **rx,
                                        uint16_t *rx_len) {
    uint8_t irq = 0;
    HAL_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_RX_WAIT, 0, &irq, nullptr));
    uint8_t code = SUCCESS;
    uint16_t count = 0;
    bool good_frame = false;
    if (irq & RC523_IRQ_TIMER) {
        if (ctx->bResetFieldOnTimeout == 1)
            HAL_CHECK(phhalHw_Rc523_FieldReset(ctx));
        code = ERR_IO_TIMEOUT;
        ctx->wRxLen = 0;
    } else {
        ctx->wRxLen = 0;
        uint8_t *dest = nullptr;
        uint16_t held = 0, space = 0;
        phhalHw_Rc523_GetRxBuffer(ctx, &dest, &held, &space);
        uint16_t n = 0;
        do {
            HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIrqReg, &irq));
            HAL_CHECK(phhalHw_Rc523_ReadFifo(ctx, space, dest + count, &n));
            if (n > 0)
                print_hex_bytes(dest + count, n);
            count = static_cast<uint16_t>(count + n);
            space = static_cast<uint16_t>(space - n);
        } while (!((irq & RC523_IRQS_RX_END) && n == 0));

        bool decided = false;
        if (irq & RC523_IRQ_ERR) {
            uint8_t error = 0;
            HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ErrorReg, &error));
            code = hal_receive_error_code(error, true);
            decided = code != SUCCESS;
            if (code == ERR_COLLISION && count == 0)
                code = ERR_IO_TIMEOUT;
            else if (code == ERR_COLLISION)
                HAL_CHECK(analyse_collision(ctx, dest, space, &count, &code));
        }
        if (!decided) {
            if (count == 0) {
                code = ERR_IO_TIMEOUT;
            } else {
                uint8_t control = 0;
                HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ControlReg, &control));
                const auto valid_bits = static_cast<uint8_t>(control & RC523_CONTROL_RX_LAST_BITS);
                ctx->wAddInfo = valid_bits;
                code = valid_bits ? SUCCESS_INCOMPLETE_BYTE : SUCCESS;
                good_frame = true; // the chip is not set to Idle, the FIFO not flushed
            }
        }
    }
    if (!good_frame) {
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
        HAL_CHECK(phhalHw_Rc523_FlushFifo(ctx));
    }
    ctx->wRxLen = static_cast<uint16_t>(ctx->wRxStart + count);
    if (rx)
        *rx = ctx->pRxBuf;
    if (rx_len)
        *rx_len = ctx->wRxLen;
    if ((ctx->wMeasureMode & 0xFF) == 1) {
        uint32_t elapsed_us = 0;
        HAL_CHECK(phhalHw_Rc523_MeasureElapsed(ctx, code, &elapsed_us));
        if (ctx->wMeasureMode & 0x0100) {
            ctx->dwMeasuredUs = elapsed_us;
        } else {
            const uint64_t sum = uint64_t{ctx->dwMeasuredUs} + elapsed_us;
            ctx->dwMeasuredUs = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
        }
    }
    return hal_status(code);
}

ReaderStatus phhalHw_Rc523_MeasureElapsed(phhalHw_Rc523_Context *ctx, uint8_t code,
                                          uint32_t *elapsed_us) {
    uint16_t rx_rate = 0;
    HAL_CHECK(phhalHw_Rc523_GetConfig(ctx, HWCFG_RX_RATE, &rx_rate));
    const float rate = static_cast<float>(rx_rate) + 1.0f;
    uint8_t tmode = 0, tprescaler = 0, reload_h = 0, reload_l = 0, counter_h = 0, counter_l = 0;
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TModeReg, &tmode));
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TPrescalerReg, &tprescaler));
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TReloadRegH, &reload_h));
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TReloadRegL, &reload_l));
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TCounterValRegH, &counter_h));
    HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, TCounterValRegL, &counter_l));
    const unsigned prescaler = ((tmode & 0x0Fu) << 8) | tprescaler;
    const auto reload = static_cast<uint16_t>((reload_h << 8) | reload_l);
    const auto counter = static_cast<uint16_t>((counter_h << 8) | counter_l);
    const auto ticks = static_cast<uint16_t>(reload - counter);
    const float us =
        static_cast<float>(ticks) * static_cast<float>(2 * prescaler + 1) / RC523_CHIP_MHZ -
        (RC523_TIMEOUT_BIAS_BASE / rate) * RC523_TIMEOUT_BIAS_FACTOR;
    uint32_t result = 0;
    if (us > 0.0f) {
        const float whole = std::floor(us);
        result = static_cast<uint32_t>(whole) + ((us - whole) >= 0.5f ? 1u : 0u);
    }
    const bool extended =
        ctx->bProtocol == CARDTYPE_FELICA ||
        (ctx->bProtocol == CARDTYPE_PASSIVE_INITIATOR && ctx->wShadow[HWCFG_RX_RATE] != 0);
    if (code == ERR_IO_TIMEOUT && extended && result > 240)
        result -= 240;
    *elapsed_us = result;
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
        unit = left_us < 65536 ? 0 : 1;
        time = static_cast<uint16_t>(unit ? left_us / 1000u : left_us);
    }
    HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_IDLE));
    uint16_t rx_rate = 0;
    HAL_CHECK(phhalHw_Rc523_GetConfig(ctx, HWCFG_RX_RATE, &rx_rate));
    const auto bias =
        static_cast<uint16_t>((RC523_TIMEOUT_BIAS_BASE / (static_cast<float>(rx_rate) + 1.0f)) *
                              RC523_TIMEOUT_BIAS_FACTOR);
    bool remaining = true;
    while (remaining) {
        if (unit == 0) {
            HAL_CHECK(phhalHw_Rc523_ProgramTimeout(
                ctx, 0, time > bias ? static_cast<uint16_t>(time - bias) : 0));
            remaining = false;
        } else if (time <= RC523_LONGEST_WAIT_CHUNK_MS) {
            HAL_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 1, time));
            remaining = false;
        } else {
            HAL_CHECK(phhalHw_Rc523_ProgramTimeout(ctx, 1, RC523_LONGEST_WAIT_CHUNK_MS));
            time = static_cast<uint16_t>(time - RC523_LONGEST_WAIT_CHUNK_MS);
        }
        uint8_t control = 0;
        HAL_CHECK(phhalHw_Rc523_ReadRegister(ctx, ControlReg, &control));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIEnReg, RC523_IRQ_TIMER));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(
            ctx, ControlReg, static_cast<uint8_t>(control | RC523_CONTROL_TSTART_NOW)));
        HAL_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_TIMER_END, 0, nullptr, nullptr));
        HAL_CHECK(phhalHw_Rc523_WriteRegister(ctx, ComIrqReg, RC523_IRQ_CLEAR_ALL));
    }
    if (ctx->bTimeoutUnitMs == 0)
        return phhalHw_Rc523_ProgramTimeout(ctx, 0, ctx->wShadow[HWCFG_TIMEOUT_US]);
    return phhalHw_Rc523_ProgramTimeout(ctx, 1, ctx->wShadow[HWCFG_TIMEOUT_MS]);
}

ReaderStatus phhalHw_Rc523_FieldReset(phhalHw_Rc523_Context *ctx) {
    HAL_CHECK(phhalHw_Rc523_FieldOff(ctx));
    HAL_CHECK(phhalHw_Rc523_Wait(ctx, 1, ctx->wFieldOffMs));
    HAL_CHECK(phhalHw_Rc523_FieldOn(ctx));
    return phhalHw_Rc523_Wait(ctx, 1, ctx->wFieldRecoveryMs);
}
