// RC523 exchange engine: the transmit buffer, the transmit and receive phases of a frame, the
// elapsed-time measurement; see hal_rc523_exchange.h. Works on the chip only through the
// primitives (hal_rc523.cpp, hal_internal.h); never calls the configuration.
#include "reader/hal/hal_rc523_exchange.h"

#include "reader/hal/hal_internal.h"
#include "reader/tools/print_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace rc523reg;

namespace {
// Covers bits 0 to 13, leaving the two top bits for the append and buffer options.
constexpr uint16_t EXCHANGE_OPT_RESERVED = 0x3FFF;

// Writes as much of the *length bytes at *data into the FIFO as fits and moves past them; *full
// tells whether some did not fit. Register access errors.
ReaderStatus feed_fifo(phhalHw_Rc523_Context *ctx, const uint8_t **data, uint16_t *length,
                       bool *full) {
    uint16_t written = 0;
    const ReaderStatus status = phhalHw_Rc523_WriteFifo(ctx, *data, *length, &written);
    *full = reader_status_code(status) == ERR_BUFFER_OVERFLOW;
    if (status != SUCCESS && !*full)
        return status;
    *data += written;
    *length = static_cast<uint16_t>(*length - written);
    return SUCCESS;
}

// Collision analysis after CollErr with `count` bytes received into `dest` and `space` bytes of
// receive space left. Updates count, code and wAddInfo.
ReaderStatus analyse_collision(phhalHw_Rc523_Context *ctx, uint8_t *dest, uint16_t space,
                               uint16_t *count, uint8_t *code) {
    uint8_t coll = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, CollReg, &coll));
    std::printf("**********COLLISION bRegister:%x*************\n", coll);
    // The chip counts collision positions from 1, and 0 stands for the 32nd bit; flag 0x20 says
    // that the position lies beyond that range, and both are treated as index 31. A register value
    // of 0x0B gives index 10, which is byte 1 with 2 valid bits before the collision.
    const unsigned bit_pos = ((coll & 0x20) || (coll & 0x1F) == 0) ? 31u : (coll & 0x1Fu) - 1u;
    const auto byte_index = static_cast<uint16_t>(bit_pos >> 3);
    const auto valid_bits = static_cast<uint8_t>(bit_pos & 7u);
    // Draining moved *count bytes out of the space, so the sum is the whole room starting at dest.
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
    // The byte with the collision is kept when some of its bits are valid, provided there is room
    // for it. In the example above the length grows from 1 to 2.
    if (valid_bits != 0) {
        if (available == length)
            *code = ERR_BUFFER_OVERFLOW;
        else
            ++length;
        // Without any receive room the length is still 0 and there is no last byte to mask.
        if (length > 0) {
            uint8_t &last = dest[length - 1];
            std::printf("***********11 wTmpBufferLen :%x ****************\n", length);
            std::printf("***********11 pTmpBuffer :%x ****************\n", last);
            // Keeps the valid low bits and clears those from the collision onward: 2 valid bits
            // give the mask 0x03.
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
    // Set before any check that can fail further on, so those early returns report an empty
    // answer.
    if (rx_len)
        *rx_len = 0;
    if (hal_buffered_mode(ctx, option)) {
        // A passive target receives first and sends afterwards. With one buffer for both, the
        // incoming frame would overwrite the reply already stored there.
        if (ctx->bProtocol == CARDTYPE_PASSIVE_TARGET && ctx->pTxBuf == ctx->pRxBuf)
            return hal_status(ERR_USE_CONDITION);
        READER_CHECK(hal_tx_buffer_append(ctx, data, length));
        // The frame stays in the buffer and the chip is not touched. The next call must carry
        // EXCHANGE_OPT_APPEND, or hal_tx_buffer_start discards what was collected.
        if (option & EXCHANGE_OPT_BUFFER)
            return SUCCESS;
        // The data is now in the transmit buffer, which the transmit phase sends by itself; a
        // length left standing would send it twice.
        length = 0;
    }
    // Past the deadline nothing more goes on the air; before it, the answer is waited for no
    // longer than the time left.
    if (hal_time_left_us(ctx) == 0) {
        // Drops the collected frame, so that a later call with the append option does not send it
        // by accident.
        ctx->wTxLen = 0;
        return hal_status(ERR_IO_TIMEOUT);
    }
    READER_CHECK(hal_fit_timeout_to_deadline(ctx));
    READER_CHECK(hal_reset_command_state(ctx));
    if (ctx->bProtocol != CARDTYPE_PASSIVE_TARGET) {
        const ReaderStatus status =
            phhalHw_Rc523_TransmitPhase(ctx, RC523_CMD_TRANSCEIVE, data, length);
        if (reader_status_code(status) != SUCCESS)
            return status;
        return phhalHw_Rc523_ReceivePhase(ctx, rx, rx_len);
    }
    // As a target the chip has to be listening before the other side speaks, so the command starts
    // here with nothing to send.
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, RC523_CMD_TRANSCEIVE));
    const ReaderStatus status = phhalHw_Rc523_ReceivePhase(ctx, rx, rx_len);
    // An answer with an incomplete last byte also ends the exchange here, because only a plain
    // SUCCESS goes on to the reply.
    if (reader_status_code(status) != SUCCESS)
        return status;
    // The command from above is still running, since the receive phase does not stop it after a
    // good frame. The reply therefore needs no new command, only StartSend.
    return phhalHw_Rc523_TransmitPhase(ctx, RC523_CMD_NO_CMD_CHANGE, data, length);
}

ReaderStatus phhalHw_Rc523_TransmitPhase(phhalHw_Rc523_Context *ctx, uint8_t command,
                                         const uint8_t *data, uint16_t length) {
    // Two sources in turn: what the transmit buffer holds, then `data`.
    uint8_t *buffer = nullptr;
    uint16_t held = 0, capacity = 0;
    phhalHw_Rc523_GetTxBuffer(ctx, &buffer, &held, &capacity);
    const uint8_t *p = buffer;
    uint16_t l = held;
    // Preload the FIFO with at most wFifoPreloadMax bytes before the command starts.
    const uint16_t first = l < ctx->wFifoPreloadMax ? l : ctx->wFifoPreloadMax;
    bool fifo_full = false;
    if (first > 0) {
        uint16_t part = first;
        READER_CHECK(feed_fifo(ctx, &p, &part, &fifo_full));
        // part now holds what did not fit, so first - part is the number of bytes really written.
        l = static_cast<uint16_t>(l - (first - part));
    }
    // With a full FIFO, held bytes may still be waiting, and `data` must not overtake them.
    if (!fifo_full) {
        const auto room = static_cast<uint16_t>(ctx->wFifoPreloadMax - first);
        const uint16_t second = room < length ? room : length;
        if (second > 0) {
            uint16_t part = second;
            READER_CHECK(feed_fifo(ctx, &data, &part, &fifo_full));
            length = static_cast<uint16_t>(length - (second - part));
        }
    }
    READER_CHECK(phhalHw_Rc523_WriteRegister(ctx, CommandReg, command));
    // Transceive does not send by itself; StartSend begins the transmission. It is set after the
    // preload and the command, and the other framing bits are kept.
    if (command == RC523_CMD_TRANSCEIVE || ctx->bProtocol == CARDTYPE_PASSIVE_TARGET) {
        uint8_t framing = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, BitFramingReg, &framing));
        READER_CHECK(phhalHw_Rc523_WriteRegister(
            ctx, BitFramingReg, static_cast<uint8_t>(framing | RC523_BITFRAMING_START_SEND)));
    }
    // Feed the rest while the chip sends. Bounded: a chip that stopped taking bytes from its
    // FIFO (and never reports the end) would otherwise hold the loop for ever.
    for (uint32_t passes = 0; l > 0 || length > 0; ++passes) {
        if (passes >= RC523_POLL_BOUND_ACCESSES) {
            READER_CHECK(hal_stop_command(ctx));
            return hal_status(ERR_INTERFACE);
        }
        // Once the buffer is used up, `data` becomes the current source. Clearing length marks it
        // as taken, so the loop ends when l reaches 0.
        if (l == 0) {
            p = data;
            l = length;
            length = 0;
        }
        uint8_t irq = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIrqReg, &irq));
        if (irq & (RC523_IRQ_TX | RC523_IRQ_IDLE)) { // the frame ended before all data was in
            READER_CHECK(hal_stop_command(ctx));
            return hal_status(ERR_INTERFACE);
        }
        bool full = false;
        READER_CHECK(feed_fifo(ctx, &p, &l, &full));
    }
    uint8_t irq = 0;
    READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_TX_DONE, 0, &irq, nullptr));
    uint8_t code = SUCCESS;
    if (irq & RC523_IRQ_ERR) {
        uint8_t error = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ErrorReg, &error));
        // The first match wins, so an overflow hides a write conflict. Other error bits do not
        // make the transmission fail.
        if (error & RC523_ERR_BUFFER_OVFL)
            code = ERR_BUFFER_OVERFLOW;
        else if (error & RC523_ERR_WR)
            code = ERR_READ_WRITE;
    }
    if (ctx->wShadow[HWCFG_TX_LAST_BITS] != 0) // a bit-oriented setting holds for one frame
        READER_CHECK(hal_set_tx_last_bits(ctx, 0));
    // The frame has been sent, so the next one with the append option starts from an empty buffer.
    ctx->wTxLen = 0;
    return hal_status(code);
}

// Runs the same closing steps for a time-out, an error and a good frame: stop the chip if needed,
// publish the length, measure the time. The outcome travels in `code` and is returned only at the
// end; a failed chip access on the way is returned in its place.
ReaderStatus phhalHw_Rc523_ReceivePhase(phhalHw_Rc523_Context *ctx, uint8_t **rx,
                                        uint16_t *rx_len) {
    uint8_t irq = 0;
    READER_CHECK(phhalHw_Rc523_WaitIrq(ctx, RC523_IRQS_RX_WAIT, 0, &irq, nullptr));
    uint8_t code = SUCCESS;
    uint16_t count = 0;
    bool good_frame = false;
    // The timer ran out before an answer began, so the FIFO is not read and count stays 0.
    if (irq & RC523_IRQ_TIMER) {
        if (ctx->bResetFieldOnTimeout == 1)
            READER_CHECK(phhalHw_Rc523_FieldReset(ctx));
        code = ERR_IO_TIMEOUT;
        ctx->wRxLen = 0;
    } else {
        ctx->wRxLen = 0;
        uint8_t *dest = nullptr;
        uint16_t held = 0, space = 0;
        phhalHw_Rc523_GetRxBuffer(ctx, &dest, &held, &space);
        READER_CHECK(
            hal_drain_fifo(ctx, RC523_IRQS_RX_END, dest, &space, &count, &irq, ctx->bLogRx != 0));
        READER_CHECK(hal_received_frame_code(ctx, irq, count, true, &code));
        // A collision without a single received byte leaves nothing to analyse and is reported
        // like a missing answer.
        if (code == ERR_COLLISION && count == 0)
            code = ERR_IO_TIMEOUT;
        else if (code == ERR_COLLISION)
            READER_CHECK(analyse_collision(ctx, dest, space, &count, &code));
        // After a good frame the chip is not set to Idle, the FIFO not flushed.
        good_frame = code == SUCCESS || code == SUCCESS_INCOMPLETE_BYTE;
    }
    // Errors and time-outs stop the command here. After a good frame it must keep running, because
    // a passive target sends its reply under the same command.
    if (!good_frame)
        READER_CHECK(hal_stop_command(ctx));
    // Bytes before wRxStart belong to the caller and are counted too, so a time-out gives exactly
    // wRxStart and not 0.
    ctx->wRxLen = static_cast<uint16_t>(ctx->wRxStart + count);
    if (rx)
        *rx = ctx->pRxBuf;
    if (rx_len)
        *rx_len = ctx->wRxLen;
    if ((ctx->wMeasureMode & 0xFF) == 1) {
        uint32_t elapsed_us = 0;
        READER_CHECK(phhalHw_Rc523_MeasureElapsed(ctx, code, &elapsed_us));
        if (ctx->wMeasureMode & 0x0100) {
            ctx->dwMeasuredUs = elapsed_us;
        } else {
            // The sum is formed in 64 bits and held at the maximum instead of wrapping: 0xFFFFFFF0
            // plus 0x20 stays at 0xFFFFFFFF.
            const uint64_t sum = uint64_t{ctx->dwMeasuredUs} + elapsed_us;
            ctx->dwMeasuredUs = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
        }
    }
    return hal_status(code);
}

ReaderStatus phhalHw_Rc523_MeasureElapsed(phhalHw_Rc523_Context *ctx, uint8_t code,
                                          uint32_t *elapsed_us) {
    uint8_t tmode = 0, tprescaler = 0, reload_h = 0, reload_l = 0, counter_h = 0, counter_l = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TModeReg, &tmode));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TPrescalerReg, &tprescaler));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TReloadRegH, &reload_h));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TReloadRegL, &reload_l));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TCounterValRegH, &counter_h));
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, TCounterValRegL, &counter_l));
    // The prescaler has 12 bits: the upper four are in the low half of TModeReg, the rest in
    // TPrescalerReg. The values 0x8D and 0x3E give 0xD3E, which is 3390.
    const unsigned prescaler = ((tmode & 0x0Fu) << 8) | tprescaler;
    const auto reload = static_cast<uint16_t>((reload_h << 8) | reload_l);
    const auto counter = static_cast<uint16_t>((counter_h << 8) | counter_l);
    // The timer counts down from the reload value, so the difference is the number of ticks that
    // have passed. One tick lasts (2 * prescaler + 1) clock periods: at 13.56 MHz a prescaler of
    // 169 gives 25 us, and a reload of 100 with the counter at 60 gives 1000 us before the bias is
    // taken off.
    const auto ticks = static_cast<uint16_t>(reload - counter);
    const float us =
        static_cast<float>(ticks) * static_cast<float>(2 * prescaler + 1) / RC523_CHIP_MHZ -
        hal_receive_bias_us(ctx);
    uint32_t result = 0;
    // The bias can exceed a very short time; the result is then 0, since a negative float must not
    // be converted to an unsigned type. Otherwise it is rounded to the nearest microsecond, halves
    // upward.
    if (us > 0.0f) {
        const float whole = std::floor(us);
        result = static_cast<uint32_t>(whole) + ((us - whole) >= 0.5f ? 1u : 0u);
    }
    // The comparison keeps the unsigned subtraction from wrapping. A time-out of 1000 us becomes
    // 760, while one of 240 or less is left unchanged.
    if (code == ERR_IO_TIMEOUT && hal_felica_timing(ctx) && result > 240)
        result -= 240;
    *elapsed_us = result;
    return SUCCESS;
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
    // Returning here means data may be null when there is nothing to add, as it never reaches
    // memcpy.
    if (length == 0)
        return SUCCESS;
    uint8_t *tx = nullptr;
    uint16_t held = 0, capacity = 0;
    phhalHw_Rc523_GetTxBuffer(ctx, &tx, &held, &capacity);
    if (length > capacity - ctx->wTxLen) {
        // A frame that does not fit is dropped whole, including the parts added before, so no
        // truncated frame can be sent later.
        ctx->wTxLen = 0;
        return hal_status(ERR_BUFFER_OVERFLOW);
    }
    std::memcpy(tx + ctx->wTxLen, data, length);
    ctx->wTxLen = static_cast<uint16_t>(ctx->wTxLen + length);
    return SUCCESS;
}

// Several flags can be set together, and the order of the tests decides which one is reported. A
// collision usually spoils parity or CRC as well, so it is tested before them; with collisions
// false that flag is ignored and the later tests apply.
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

ReaderStatus hal_drain_fifo(phhalHw_Rc523_Context *ctx, uint8_t end_irqs, uint8_t *dest,
                            uint16_t *space, uint16_t *count, uint8_t *irq, bool log_bytes) {
    uint16_t n = 0;
    // The flags are read before the FIFO on purpose. The loop ends only when an end flag was
    // already set and the read after it found nothing, so bytes that arrive between the two
    // accesses are fetched in another pass.
    do {
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ComIrqReg, irq));
        READER_CHECK(phhalHw_Rc523_ReadFifo(ctx, *space, dest + *count, &n));
        if (log_bytes && n > 0)
            print_hex_bytes(dest + *count, n);
        *count = static_cast<uint16_t>(*count + n);
        *space = static_cast<uint16_t>(*space - n);
    } while (!((*irq & end_irqs) && n == 0));
    return SUCCESS;
}

ReaderStatus hal_received_frame_code(phhalHw_Rc523_Context *ctx, uint8_t irq, uint16_t count,
                                     bool collisions, uint8_t *code) {
    if (irq & RC523_IRQ_ERR) {
        uint8_t error = 0;
        READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ErrorReg, &error));
        *code = hal_receive_error_code(error, collisions);
        // An error interrupt whose bits match no known code does not end the check; the frame is
        // then judged by its length and last bits.
        if (*code != SUCCESS)
            return SUCCESS;
    }
    // The chip may signal an end without delivering a byte, and this counts as no answer.
    if (count == 0) {
        *code = ERR_IO_TIMEOUT;
        return SUCCESS;
    }
    uint8_t control = 0;
    READER_CHECK(phhalHw_Rc523_ReadRegister(ctx, ControlReg, &control));
    // Zero means that the last byte is complete. A value of 4 means that only 4 of its bits are
    // valid, and the code becomes SUCCESS_INCOMPLETE_BYTE, which the receive phase still treats as
    // a good frame.
    ctx->wAddInfo = control & RC523_CONTROL_RX_LAST_BITS;
    *code = ctx->wAddInfo ? SUCCESS_INCOMPLETE_BYTE : SUCCESS;
    return SUCCESS;
}
