// ISO/IEC 14443-4 block protocol; see i14443p4.h.
#include "reader/pal/i14443p4.h"

#include "reader/pal/i14443p4a.h"

#include <cstdio>
#include <cstring>

namespace {
// Each status joins this layer's component code with an error code, so a caller can tell it from a
// HAL error. Code that must treat both alike compares reader_status_code() instead.
constexpr ReaderStatus P4_WRONG_CONTEXT = COMP_I14443P4 | ERR_WRONG_CONTEXT;
constexpr ReaderStatus P4_INVALID = COMP_I14443P4 | ERR_INVALID_PARAMETER;
constexpr ReaderStatus P4_UNSUPPORTED = COMP_I14443P4 | ERR_UNSUPPORTED_PARAMETER;
constexpr ReaderStatus P4_PROTOCOL = COMP_I14443P4 | ERR_PROTOCOL;
constexpr ReaderStatus P4_OVERFLOW = COMP_I14443P4 | ERR_BUFFER_OVERFLOW;
constexpr ReaderStatus P4_RECOVERY_FAILED = COMP_I14443P4 | ERR_P4_RECOVERY_FAILED;
constexpr ReaderStatus P4_CHAINING = COMP_I14443P4 | SUCCESS_CHAINING;
constexpr ReaderStatus P4_INTERNAL = COMP_I14443P4 | ERR_INTERNAL;

// Option bits 2 to 13 must be zero, so only four modes and the two top flag bits remain usable.
constexpr uint16_t OPTION_RESERVED = 0x3FFC;
constexpr uint16_t OPTION_MODE = 0x000F;
// deselect() puts this time-out into the HAL and does not restore the previous one.
constexpr uint16_t DESELECT_TIMEOUT_US = 4893;
// Shifted left by FWI this gives the frame waiting time: FWI 4 makes 302 x 16 = 4832 us, FWI 14
// makes 4947968 us.
constexpr uint32_t WTX_UNIT_US = 302; // 256 x 16 / fc, rounded down
constexpr uint32_t WTX_MARGIN_US = 60;
constexpr uint32_t WTX_LONGEST_US = 4949000;
constexpr uint16_t WTX_LONGEST_MS = 4949;
constexpr uint8_t WTXM_MAX = 59;

constexpr uint8_t PCB_I = 0x02;
constexpr uint8_t PCB_R_ACK = 0xA2;
constexpr uint8_t PCB_R_NAK = 0xB2;
constexpr uint8_t PCB_S_DESELECT = 0xC2;
constexpr uint8_t PCB_S_WTX = 0xF2;
constexpr uint8_t PCB_CHAINING = 0x10;
constexpr uint8_t PCB_CID = 0x08;
constexpr uint8_t PCB_NAD = 0x04;

// The null test comes first because the identifier is read through the pointer.
bool valid_context(const phpalI14443p4_Context *ctx) {
    return ctx != nullptr && ctx->wIdentifier == I14443P4_ID;
}

// Failures of the radio link, which may be cured by sending again. Every other status is passed up
// without a retry.
bool transmission_error(ReaderStatus status) {
    const uint16_t code = reader_status_code(status);
    return code == ERR_IO_TIMEOUT || code == ERR_INTEGRITY || code == ERR_COLLISION ||
           code == ERR_FRAMING;
}

// The low nibble of bState holds the phase (TX, RX, FINISHED). CHAINING and RETRANSMIT are flags
// beside it, so comparing the whole of bState also tests that neither or a given one is set.
uint8_t low_state(const phpalI14443p4_Context *ctx) {
    return static_cast<uint8_t>(ctx->bState & 0x0F);
}

// PCB (plus CID when enabled) of an R- or S-block into `frame`; returns its length.
uint16_t build_short_block(const phpalI14443p4_Context *ctx, uint8_t pcb, uint8_t *frame) {
    // R- and S-blocks carry no NAD, so two bytes suffice here; the S(WTX) answer needs a third for
    // its WTXM.
    if (ctx->bCidEnabled) {
        frame[0] = static_cast<uint8_t>(pcb | PCB_CID);
        frame[1] = ctx->bCid;
        return 2;
    }
    frame[0] = pcb;
    return 1;
}

// The CID bit is set exactly when CID is in use, and then names our card.
bool cid_matches(const phpalI14443p4_Context *ctx, const uint8_t *block, uint16_t length) {
    if (!(block[0] & PCB_CID))
        return !ctx->bCidEnabled;
    // Only the low nibble is compared; the upper bits of the CID byte are ignored, so 0x41 still
    // matches CID 1. The length test keeps the read of block[1] inside the block.
    return ctx->bCidEnabled && length >= 2 && (block[1] & 0x0F) == ctx->bCid;
}

// Checks form and addressing only; the block number is left to the caller. NAD is expected only
// while bState has no CHAINING flag, so this must run before the state is updated for the new
// block. The length test comes first and covers the CID and NAD bytes read further down.
bool valid_i_block(const phpalI14443p4_Context *ctx, const uint8_t *block, uint16_t length) {
    const bool nad_expected = ctx->bNadEnabled && !(ctx->bState & P4_STATE_CHAINING);
    const unsigned cid_bytes = ctx->bCidEnabled ? 1u : 0u;
    if ((block[0] & 0x22) != 0x02 || length < 1u + cid_bytes + (nad_expected ? 1u : 0u))
        return false;
    if (!cid_matches(ctx, block, length))
        return false;
    if (((block[0] & PCB_NAD) != 0) != nad_expected)
        return false;
    return !nad_expected || block[1 + cid_bytes] == ctx->bNad;
}

// An R-block has no data and no NAD, so its length must match exactly: one byte, or two with CID.
bool valid_r_block(const phpalI14443p4_Context *ctx, const uint8_t *block, uint16_t length) {
    return (block[0] & 0x26) == 0x22 && length == (ctx->bCidEnabled ? 2 : 1) &&
           cid_matches(ctx, block, length);
}

// S(WTX) has one byte more than S(DESELECT): with CID in use, 3 bytes against 2.
bool valid_s_block(const phpalI14443p4_Context *ctx, const uint8_t *block, uint16_t length) {
    const bool wtx = (block[0] & 0x30) == 0x30;
    return (block[0] & 0x03) == 0x02 && length == 1 + (ctx->bCidEnabled ? 1 : 0) + (wtx ? 1 : 0) &&
           cid_matches(ctx, block, length);
}

ReaderStatus set_rx_start(phpalI14443p4_Context *ctx, uint16_t offset) {
    return phhalHw_SetConfig(ctx->pHalCtx, HWCFG_RX_START_POS, offset);
}

// One HAL exchange; with `wtxm` the frame waits WTXM x FWT (+60 us) for its answer and the
// time-out in force is restored after it.
ReaderStatus send_frame(phpalI14443p4_Context *ctx, uint16_t option, const uint8_t *data,
                        uint16_t length, uint8_t wtxm, uint8_t **rx, uint16_t *rx_len) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    if (wtxm == 0)
        return phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    uint16_t saved = 0;
    uint16_t saved_id = HWCFG_TIMEOUT_US;
    ReaderStatus status = phhalHw_GetConfig(hal, HWCFG_TIMEOUT_US, &saved);
    if (reader_status_code(status) == ERR_PARAMETER_OVERFLOW) {
        saved_id = HWCFG_TIMEOUT_MS;
        status = phhalHw_GetConfig(hal, HWCFG_TIMEOUT_MS, &saved);
    }
    READER_CHECK(status);
    const uint32_t t = wtxm * (WTX_UNIT_US << ctx->bFwi) + WTX_MARGIN_US;
    if (t > WTX_LONGEST_US)
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_MS, WTX_LONGEST_MS));
    else if (t >= 65536)
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_MS, static_cast<uint16_t>(t / 1000)));
    else
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, static_cast<uint16_t>(t)));
    const ReaderStatus exchanged = phhalHw_Exchange(hal, option, data, length, rx, rx_len);
    READER_CHECK(phhalHw_SetConfig(hal, saved_id, saved));
    return exchanged;
}

ReaderStatus deselect(phpalI14443p4_Context *ctx) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    uint8_t frame[2];
    const uint16_t length = build_short_block(ctx, PCB_S_DESELECT, frame);
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, DESELECT_TIMEOUT_US));
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    ReaderStatus status = SUCCESS;
    for (uint32_t attempt = 0; attempt <= uint32_t{ctx->bMaxRetry}; ++attempt) {
        status = phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, frame, length, &rx, &rx_len);
        if (!transmission_error(status))
            break;
    }
    if (status != SUCCESS)
        return status;
    bool same = rx_len == length;
    if (same) {
        uint8_t answer[2] = {rx[0], length == 2 ? static_cast<uint8_t>(rx[1] & 0x3F) : uint8_t{0}};
        same = std::memcmp(answer, frame, length) == 0;
    }
    if (same)
        return SUCCESS;
    return ctx->bMaxRetry ? P4_RECOVERY_FAILED : P4_PROTOCOL;
}

// The card broke the protocol: deselect it (unless automatic DESELECT is off) and say so.
ReaderStatus protocol_error(phpalI14443p4_Context *ctx) {
    if (ctx->bMaxRetry)
        (void)deselect(ctx);
    READER_CHECK(set_rx_start(ctx, 0));
    return P4_PROTOCOL;
}

// Sends the pending frame (first `data` with `option`'s buffer flags) and handles the card's
// answer block by block until an I-block or a chaining R(ACK) arrives.
ReaderStatus transceive_block(phpalI14443p4_Context *ctx, uint16_t option, uint32_t retry,
                              const uint8_t *data, uint16_t length, uint8_t **rx,
                              uint16_t *rx_len) {
    if (option & EXCHANGE_OPT_BUFFER)
        return P4_INTERNAL;
    uint8_t frame[3];
    const uint8_t *tx = data;
    uint16_t tx_len = length;
    uint16_t tx_option = option;
    uint8_t wtxm = 0;
    bool answered = false;
    unsigned wtx_in_a_row = 0;
    for (;;) {
        const ReaderStatus status = send_frame(ctx, tx_option, tx, tx_len, wtxm, rx, rx_len);
        if (transmission_error(status)) {
            if (++retry > ctx->bMaxRetry) {
                if (ctx->bMaxRetry == 0) {
                    READER_CHECK(set_rx_start(ctx, 0));
                    return status;
                }
                const ReaderStatus result = answered ? P4_RECOVERY_FAILED : status;
                const uint8_t max_retry = ctx->bMaxRetry;
                ctx->bMaxRetry = 0; // one DESELECT attempt
                (void)deselect(ctx);
                ctx->bMaxRetry = max_retry;
                READER_CHECK(set_rx_start(ctx, 0));
                return result;
            }
            const uint8_t pcb =
                ctx->bState == (P4_STATE_RX | P4_STATE_CHAINING) ? PCB_R_ACK : PCB_R_NAK;
            tx_len = build_short_block(ctx, static_cast<uint8_t>(pcb | ctx->bPcbBlockNo), frame);
            tx = frame;
            tx_option = EXCHANGE_OPT_DEFAULT;
            wtxm = 0;
            continue;
        }
        if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE) {
            *rx_len = 0;
            READER_CHECK(set_rx_start(ctx, 0));
            return P4_PROTOCOL;
        }
        if (status != SUCCESS)
            return status;

        uint16_t offset = 0;
        READER_CHECK(phhalHw_GetConfig(ctx->pHalCtx, HWCFG_RX_START_POS, &offset));
        if (*rx_len <= offset)
            return protocol_error(ctx);
        const uint8_t *block = *rx + offset;
        const auto block_len = static_cast<uint16_t>(*rx_len - offset);
        answered = true;
        const uint8_t pcb = block[0];

        if ((pcb & 0xC0) == 0x00) { // I-block
            if (ctx->bState == (P4_STATE_TX | P4_STATE_CHAINING) ||
                !valid_i_block(ctx, block, block_len) || (pcb & 0x01) != ctx->bPcbBlockNo)
                return protocol_error(ctx);
            ctx->bPcbBlockNo ^= 1;
            if (low_state(ctx) == P4_STATE_TX)
                ctx->bState = P4_STATE_RX;
            if (pcb & PCB_CHAINING)
                ctx->bState |= P4_STATE_CHAINING;
            else
                ctx->bState &= static_cast<uint8_t>(~P4_STATE_CHAINING);
            READER_CHECK(set_rx_start(ctx, 0));
            return SUCCESS;
        }
        if ((pcb & 0xD0) == 0x80) { // R(ACK)
            // While the reader receives, the card has nothing to acknowledge: an R-block then is
            // no part of the answer.
            if (!valid_r_block(ctx, block, block_len) || low_state(ctx) == P4_STATE_RX)
                return protocol_error(ctx);
            if ((pcb & 0x01) == ctx->bPcbBlockNo) {
                if (ctx->bState != (P4_STATE_TX | P4_STATE_CHAINING))
                    return protocol_error(ctx);
                ctx->bPcbBlockNo ^= 1;
                READER_CHECK(set_rx_start(ctx, 0));
                return SUCCESS;
            }
            if (retry >= ctx->bMaxRetry)
                return protocol_error(ctx);
            ctx->bState |= P4_STATE_RETRANSMIT;
            READER_CHECK(set_rx_start(ctx, 0));
            return SUCCESS;
        }
        if ((pcb & 0xF0) == 0xF0) { // S(WTX)
            if (!valid_s_block(ctx, block, block_len))
                return protocol_error(ctx);
            wtxm = static_cast<uint8_t>(block[block_len - 1] & 0x3F);
            if (wtxm == 0 || wtxm > WTXM_MAX) {
                READER_CHECK(set_rx_start(ctx, 0));
                return P4_PROTOCOL;
            }
            if (++wtx_in_a_row > I14443P4_MAX_WTX)
                return protocol_error(ctx);
            tx_len = build_short_block(ctx, PCB_S_WTX, frame);
            frame[tx_len++] = wtxm;
            tx = frame;
            tx_option = EXCHANGE_OPT_DEFAULT;
            retry = 0;
            continue;
        }
        return protocol_error(ctx);
    }
}

// A block that overflowed the receive buffer while the caller drains the answer is taken as
// received (its block number moves on, `*overflow` set) and the rest of the answer is read and
// dropped. Returns SUCCESS for that and for a block received whole, otherwise `status`.
ReaderStatus drain_overflow(phpalI14443p4_Context *ctx, uint16_t mode, ReaderStatus status,
                            bool *overflow) {
    // transceive_block() returned before its I-block branch ran, so the block number has to be
    // advanced here. bState stays RX with CHAINING, which makes receive_chain() go on
    // acknowledging.
    if (reader_status_code(status) == ERR_BUFFER_OVERFLOW &&
        mode == EXCHANGE_OPT_CONTINUE_RX_DRAIN) {
        *overflow = true;
        ctx->bPcbBlockNo ^= 1;
        return SUCCESS;
    }
    return status;
}

// Collects the chained blocks of an answer behind the first one, in place: each new block is
// received over the tail of the data so far and the bytes its header overwrote are put back.
ReaderStatus receive_chain(phpalI14443p4_Context *ctx, uint16_t mode, uint16_t rx_capacity,
                           uint16_t fsd, bool overflow, uint8_t **rx, uint16_t *rx_len) {
    uint8_t *buffer = *rx;
    uint16_t total = *rx_len;
    const uint8_t pcb =
        (buffer != nullptr && total > 0) ? buffer[0] : (ctx->bCidEnabled ? PCB_CID : 0);
    const auto first_header =
        static_cast<uint16_t>(1 + ((pcb & PCB_CID) ? 1 : 0) + ((pcb & PCB_NAD) ? 1 : 0));
    const auto next_header = static_cast<uint16_t>(1 + ((pcb & PCB_CID) ? 1 : 0));
    unsigned blocks = 0, empty_in_a_row = 0;
    for (;;) {
        if (!(ctx->bState & P4_STATE_CHAINING)) {
            ctx->bState = P4_STATE_FINISHED;
            if (overflow) {
                *rx_len = 0;
                return P4_OVERFLOW;
            }
            if (total < first_header)
                return P4_INTERNAL;
            *rx = buffer + first_header;
            *rx_len = static_cast<uint16_t>(total - first_header);
            return SUCCESS;
        }
        if (++blocks > I14443P4_MAX_CHAINED_BLOCKS)
            return protocol_error(ctx);
        uint16_t keep = 0;
        uint8_t saved[2] = {};
        if (!overflow) {
            if (total < first_header || total < next_header)
                return P4_INTERNAL;
            keep = static_cast<uint16_t>(total - next_header);
            std::memcpy(saved, buffer + keep, next_header);
            if (mode != EXCHANGE_OPT_CONTINUE_RX_DRAIN && uint32_t{total} + fsd > rx_capacity) {
                *rx = buffer + first_header;
                *rx_len = static_cast<uint16_t>(total - first_header);
                return P4_CHAINING;
            }
        }
        READER_CHECK(set_rx_start(ctx, keep));
        uint8_t ack[2];
        const uint16_t ack_len =
            build_short_block(ctx, static_cast<uint8_t>(PCB_R_ACK | ctx->bPcbBlockNo), ack);
        uint8_t *next = nullptr;
        uint16_t next_len = 0;
        const ReaderStatus status =
            transceive_block(ctx, EXCHANGE_OPT_DEFAULT, 0, ack, ack_len, &next, &next_len);
        READER_CHECK(drain_overflow(ctx, mode, status, &overflow));
        if (status == SUCCESS) {
            buffer = next;
            if (!overflow)
                std::memcpy(buffer + keep, saved, next_header);
            // A chained block without data never brings the answer closer to its end.
            const bool empty = next_len <= keep + next_header;
            empty_in_a_row = empty ? empty_in_a_row + 1 : 0;
            if (empty_in_a_row > I14443P4_MAX_EMPTY_CHAINED_BLOCKS)
                return protocol_error(ctx);
            total = overflow ? 0 : next_len;
        }
        if (low_state(ctx) != P4_STATE_RX)
            return P4_INTERNAL;
    }
}

ReaderStatus exchange(phpalI14443p4_Context *ctx, uint16_t option, const uint8_t *data,
                      uint16_t length, uint8_t **rx, uint16_t *rx_len) {
    if (option & OPTION_RESERVED)
        return P4_INVALID;
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    uint16_t rx_capacity = 0, tx_capacity = 0;
    READER_CHECK(phhalHw_GetConfig(hal, HWCFG_RX_BUF_SIZE, &rx_capacity));
    READER_CHECK(phhalHw_GetConfig(hal, HWCFG_TX_BUF_SIZE, &tx_capacity));
    const auto frame_limit = static_cast<uint16_t>(FrameSizeTable[ctx->bFsci] - 2);
    const uint16_t fsd = FrameSizeTable[ctx->bFsdi];
    const uint16_t mode = option & OPTION_MODE;
    if (mode == EXCHANGE_OPT_CONTINUE_RX || mode == EXCHANGE_OPT_CONTINUE_RX_DRAIN)
        ctx->bState = P4_STATE_RX | P4_STATE_CHAINING;
    else if (low_state(ctx) != P4_STATE_TX)
        ctx->bState = P4_STATE_TX;

    uint32_t retry = 0;
    uint16_t remaining = length;
    const uint8_t *position = data;
    bool overflow = false;
    uint16_t current = option;
    uint16_t buffered = 0;
    uint16_t chunk = 0;
    uint16_t saved_pcb = 0;
    uint8_t *answer = nullptr;
    uint16_t answer_len = 0;
    for (;;) {
        ReaderStatus status;
        if (low_state(ctx) == P4_STATE_TX) {
            buffered = 0;
            if (current & EXCHANGE_OPT_APPEND)
                READER_CHECK(phhalHw_GetConfig(hal, HWCFG_TX_BUF_LEN, &buffered));
            uint16_t header = 0;
            const bool nad = ctx->bNadEnabled && !(ctx->bState & P4_STATE_CHAINING);
            if (buffered == 0)
                header = static_cast<uint16_t>(1 + (nad ? 1 : 0) + (ctx->bCidEnabled ? 1 : 0));
            if (mode == EXCHANGE_OPT_MORE_TO_SEND)
                ctx->bState |= P4_STATE_CHAINING;
            else
                ctx->bState &= static_cast<uint8_t>(~P4_STATE_CHAINING);
            bool chain = false;
            if (uint32_t{header} + buffered + remaining <= frame_limit) {
                chunk = remaining;
            } else {
                // Nothing of the data would fit beside what the frame already holds: each block
                // would carry none of it and the command would never end.
                if (uint32_t{header} + buffered >= frame_limit)
                    return P4_INVALID;
                chunk = static_cast<uint16_t>(frame_limit - buffered - header);
                chain = true;
            }
            if ((current & EXCHANGE_OPT_BUFFER) &&
                uint32_t{header} + buffered + chunk >= tx_capacity)
                chain = true;
            if (chain)
                ctx->bState |= P4_STATE_CHAINING;
            if (header) {
                uint8_t head[3];
                uint16_t n = 0;
                head[n++] =
                    static_cast<uint8_t>(PCB_I | ctx->bPcbBlockNo |
                                         ((ctx->bState & P4_STATE_CHAINING) ? PCB_CHAINING : 0) |
                                         (ctx->bCidEnabled ? PCB_CID : 0) | (nad ? PCB_NAD : 0));
                if (ctx->bCidEnabled)
                    head[n++] = ctx->bCid;
                if (nad)
                    head[n++] = ctx->bNad;
                READER_CHECK(phhalHw_Exchange(hal, EXCHANGE_OPT_BUFFER, head, n, nullptr, nullptr));
                current |= EXCHANGE_OPT_APPEND;
            }
            if ((current & EXCHANGE_OPT_BUFFER) && !chain) {
                std::printf("11******phpalI14443p4_Sw_Exchange wOption:%x*******\n", current);
                return phhalHw_Exchange(hal, static_cast<uint16_t>(current & 0xFFF0), position,
                                        chunk, nullptr, nullptr);
            }
            if (buffered) {
                READER_CHECK(phhalHw_SetConfig(hal, HWCFG_ADDITIONAL_INFO, 0));
                READER_CHECK(phhalHw_GetConfig(hal, HWCFG_TX_BUF_BYTE, &saved_pcb));
                if (chain || mode == EXCHANGE_OPT_MORE_TO_SEND)
                    READER_CHECK(phhalHw_SetConfig(
                        hal, HWCFG_TX_BUF_BYTE, static_cast<uint16_t>(saved_pcb | PCB_CHAINING)));
            }
            status = transceive_block(ctx, static_cast<uint16_t>(current & EXCHANGE_OPT_APPEND),
                                      retry, position, chunk, &answer, &answer_len);
        } else if (low_state(ctx) == P4_STATE_RX) {
            uint8_t ack[2];
            const uint16_t ack_len =
                build_short_block(ctx, static_cast<uint8_t>(PCB_R_ACK | ctx->bPcbBlockNo), ack);
            READER_CHECK(
                phhalHw_Exchange(hal, EXCHANGE_OPT_BUFFER, ack, ack_len, nullptr, nullptr));
            current |= EXCHANGE_OPT_APPEND;
            status =
                transceive_block(ctx, EXCHANGE_OPT_APPEND, retry, nullptr, 0, &answer, &answer_len);
        } else {
            return P4_INTERNAL;
        }

        READER_CHECK(drain_overflow(ctx, mode, status, &overflow));
        if (ctx->bState & P4_STATE_RETRANSMIT) {
            ++retry; // resending counts against bMaxRetry
            if (buffered) {
                READER_CHECK(phhalHw_SetConfig(hal, HWCFG_ADDITIONAL_INFO, 0));
                READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_BUF_BYTE, saved_pcb));
                READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_BUF_LEN, buffered));
            }
            ctx->bState &= static_cast<uint8_t>(~P4_STATE_RETRANSMIT);
            continue;
        }
        if (ctx->bState == (P4_STATE_TX | P4_STATE_CHAINING)) {
            if (remaining < chunk)
                return P4_INTERNAL;
            remaining = static_cast<uint16_t>(remaining - chunk);
            position += chunk;
            retry = 0;
            current = static_cast<uint16_t>(current & ~EXCHANGE_OPT_APPEND);
            if (remaining > 0)
                continue;
            if ((option & EXCHANGE_OPT_BUFFER) || mode == EXCHANGE_OPT_MORE_TO_SEND)
                return SUCCESS;
            return P4_INTERNAL;
        }
        if (low_state(ctx) != P4_STATE_RX)
            return P4_INTERNAL;
        if (overflow) {
            answer = nullptr;
            answer_len = 0;
        }
        status = receive_chain(ctx, mode, rx_capacity, fsd, overflow, &answer, &answer_len);
        if (status == SUCCESS || status == P4_CHAINING) {
            *rx = answer;
            *rx_len = answer_len;
        }
        return status;
    }
}
} // namespace

ReaderStatus phpalI14443p4_Sw_Init(phpalI14443p4_Context *ctx, uint16_t size,
                                   phhalHw_Rc523_Context *hal) {
    if (size != sizeof(phpalI14443p4_Context))
        return P4_WRONG_CONTEXT;
    // The identifier has to be set before the reset, which refuses a context without it.
    ctx->wIdentifier = I14443P4_ID;
    ctx->pHalCtx = hal;
    return phpalI14443p4_ResetProtocol(ctx);
}

ReaderStatus phpalI14443p4_SetProtocol(phpalI14443p4_Context *ctx, uint8_t cid_enable, uint8_t cid,
                                       uint8_t nad_enable, uint8_t nad, uint8_t fwi, uint8_t fsdi,
                                       uint8_t fsci) {
    if (!valid_context(ctx))
        return P4_WRONG_CONTEXT;
    // The block number is cleared even if a parameter is then refused; the other settings change
    // only when all are valid.
    ctx->bPcbBlockNo = 0;
    // These limits protect later code: FWI is a shift count, and FSDI and FSCI index
    // FrameSizeTable.
    if (fwi > 14 || cid > 14 || fsci > 8 || fsdi > 8)
        return P4_INVALID;
    ctx->bCidEnabled = cid_enable;
    ctx->bCid = cid;
    ctx->bNadEnabled = nad_enable;
    ctx->bNad = nad;
    ctx->bFwi = fwi;
    ctx->bFsdi = fsdi;
    ctx->bFsci = fsci;
    return SUCCESS;
}

ReaderStatus phpalI14443p4_ResetProtocol(phpalI14443p4_Context *ctx) {
    if (!valid_context(ctx))
        return P4_WRONG_CONTEXT;
    // Unlike SetProtocol, a reset also drops any chain in progress and allows two retries again.
    ctx->bState = P4_STATE_TX;
    ctx->bMaxRetry = 2;
    // No CID, no NAD, FWI 4, FSDI 0, FSCI 2; block number 0.
    return phpalI14443p4_SetProtocol(ctx, 0, 0, 0, 0, 4, 0, 2);
}

ReaderStatus phpalI14443p4_Deselect(phpalI14443p4_Context *ctx) {
    return valid_context(ctx) ? deselect(ctx) : P4_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p4_PresenceCheck(phpalI14443p4_Context *ctx) {
    if (!valid_context(ctx))
        return P4_WRONG_CONTEXT;
    uint8_t frame[2];
    const uint16_t length =
        build_short_block(ctx, static_cast<uint8_t>(PCB_R_NAK | ctx->bPcbBlockNo), frame);
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    READER_CHECK(phhalHw_Exchange(ctx->pHalCtx, EXCHANGE_OPT_DEFAULT, frame, length, &rx, &rx_len));
    if (rx_len == 0 || (rx[0] & 0xD0) != 0x80 || !valid_r_block(ctx, rx, rx_len))
        return P4_PROTOCOL;
    return SUCCESS;
}

ReaderStatus phpalI14443p4_Sw_Exchange(phpalI14443p4_Context *ctx, uint16_t option,
                                       const uint8_t *data, uint16_t length, uint8_t **rx,
                                       uint16_t *rx_len) {
    uint8_t *own_rx = nullptr;
    uint16_t own_len = 0;
    // Callers that do not want the answer may pass null; the code below then writes to these
    // locals.
    if (rx == nullptr)
        rx = &own_rx;
    if (rx_len == nullptr)
        rx_len = &own_len;
    *rx_len = 0;
    const ReaderStatus status = exchange(ctx, option, data, length, rx, rx_len);
    // Chained answers move the receive start position; whatever ended the exchange, the next
    // frame (a REQA of the next poll included) must land at the start of the buffer again.
    const ReaderStatus reset = set_rx_start(ctx, 0);
    // An error of the exchange outranks one from the reset.
    return status != SUCCESS ? status : reset;
}

ReaderStatus phpalI14443p4_Exchange(phpalI14443p4_Context *ctx, uint16_t option,
                                    const uint8_t *data, uint16_t length, uint8_t **rx,
                                    uint16_t *rx_len) {
    return valid_context(ctx) ? phpalI14443p4_Sw_Exchange(ctx, option, data, length, rx, rx_len)
                              : P4_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p4_SetConfig(phpalI14443p4_Context *ctx, uint16_t id, uint16_t value) {
    if (!valid_context(ctx))
        return P4_WRONG_CONTEXT;
    switch (id) {
    case P4CFG_BLOCKNO:
        ctx->bPcbBlockNo = value ? 1 : 0;
        return SUCCESS;
    case P4CFG_CID:
        // The high byte switches CID on and the low byte is its value: 0x0103 enables CID 3, while
        // 0x0003 disables it and stores 0.
        if ((value >> 8) == 0) {
            ctx->bCidEnabled = 0;
            ctx->bCid = 0;
            return SUCCESS;
        }
        if ((value & 0xFF) > 14)
            return P4_INVALID;
        ctx->bCidEnabled = 1;
        ctx->bCid = static_cast<uint8_t>(value & 0xFF);
        return SUCCESS;
    case P4CFG_NAD:
        ctx->bNadEnabled = (value >> 8) != 0 ? 1 : 0;
        ctx->bNad = ctx->bNadEnabled ? static_cast<uint8_t>(value & 0xFF) : 0;
        return SUCCESS;
    case P4CFG_FWI:
        if (value > 14)
            return P4_INVALID;
        ctx->bFwi = static_cast<uint8_t>(value);
        return SUCCESS;
    case P4CFG_FSI:
        // FSDI is in the high byte and FSCI in the low one, so 0x0802 means FSDI 8 and FSCI 2.
        // Both are checked before either is stored.
        if ((value >> 8) > 8 || (value & 0xFF) > 8)
            return P4_INVALID;
        ctx->bFsdi = static_cast<uint8_t>(value >> 8);
        ctx->bFsci = static_cast<uint8_t>(value & 0xFF);
        return SUCCESS;
    case P4CFG_MAXRETRY:
        // Only the low byte counts, so 0x0100 stores 0, which turns off retries and automatic
        // DESELECT.
        ctx->bMaxRetry = static_cast<uint8_t>(value & 0xFF);
        return SUCCESS;
    default:
        return P4_UNSUPPORTED;
    }
}

// Values come back in the layout SetConfig takes, with the enable flag of CID and NAD as 0x0100,
// so a value read can be written back. An unknown id leaves the output untouched.
ReaderStatus phpalI14443p4_GetConfig(phpalI14443p4_Context *ctx, uint16_t id, uint16_t *value) {
    if (!valid_context(ctx))
        return P4_WRONG_CONTEXT;
    switch (id) {
    case P4CFG_BLOCKNO:
        *value = ctx->bPcbBlockNo;
        return SUCCESS;
    case P4CFG_CID:
        *value = static_cast<uint16_t>(ctx->bCid | (ctx->bCidEnabled ? 0x0100 : 0));
        return SUCCESS;
    case P4CFG_NAD:
        *value = static_cast<uint16_t>(ctx->bNad | (ctx->bNadEnabled ? 0x0100 : 0));
        return SUCCESS;
    case P4CFG_FWI:
        *value = ctx->bFwi;
        return SUCCESS;
    case P4CFG_FSI:
        *value = static_cast<uint16_t>((ctx->bFsdi << 8) + ctx->bFsci);
        return SUCCESS;
    case P4CFG_MAXRETRY:
        *value = ctx->bMaxRetry;
        return SUCCESS;
    default:
        return P4_UNSUPPORTED;
    }
}
