// ISO/IEC 14443-3 type A layer; see i14443p3a.h.
#include "reader/pal/i14443p3a.h"

#include <cstdio>
#include <cstring>

namespace {
// Errors raised by this layer carry its own component bits, while statuses from the HAL are passed
// up unchanged. That is why the code compares reader_status_code(status) when it looks for one
// particular error.
constexpr ReaderStatus P3A_WRONG_CONTEXT = COMP_I14443P3A | ERR_WRONG_CONTEXT;
constexpr ReaderStatus P3A_INVALID = COMP_I14443P3A | ERR_INVALID_PARAMETER;
constexpr ReaderStatus P3A_PROTOCOL = COMP_I14443P3A | ERR_PROTOCOL;
constexpr ReaderStatus P3A_FRAMING = COMP_I14443P3A | ERR_FRAMING;
constexpr ReaderStatus P3A_USE_CONDITION = COMP_I14443P3A | ERR_USE_CONDITION;

constexpr uint16_t REQA_TIMEOUT_US = 145;
constexpr uint16_t HLTA_TIMEOUT_US = 1160;
constexpr uint16_t ACTIVE_TIMEOUT_MS = 10;
constexpr uint8_t NVB_HEADER = 0x20;   // SEL and NVB themselves, added on the air
constexpr uint8_t NVB_COMPLETE = 0x50; // four UID bytes and the BCC
constexpr unsigned LEVEL_BITS = 40;    // UID CLn and BCC

bool valid_context(const phpalI14443p3a_Context *ctx) {
    return ctx != nullptr && ctx->wIdentifier == I14443P3A_ID;
}

// XOR of the four UID bytes of one level, cascade tag included. For 88 04 11 22 it gives BF.
uint8_t bcc_of(const uint8_t *uid4) {
    return static_cast<uint8_t>(uid4[0] ^ uid4[1] ^ uid4[2] ^ uid4[3]);
}

// UID bytes that must have been collected before the select of level `sel`.
uint8_t uid_bytes_before(uint8_t sel) {
    // A level that cascades spends its first byte on the cascade tag and so adds three UID bytes:
    // 0 are collected before level 1, 3 before level 2 and 6 before level 3.
    return sel == I14443P3A_SEL_CL1 ? 0 : sel == I14443P3A_SEL_CL2 ? 3 : 6;
}

ReaderStatus request_or_wake_up(phpalI14443p3a_Context *ctx, uint8_t command, uint8_t *atqa) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_CRYPTO1_OFF, 1));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_RATE, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_RATE, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, REQA_TIMEOUT_US));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_WAIT, 8));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_LAST_BITS, 7));
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    READER_CHECK(phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, &command, 1, &rx, &rx_len));
    if (rx_len != 2)
        return P3A_PROTOCOL;
    atqa[0] = rx[0];
    atqa[1] = rx[1];
    return SUCCESS;
}

// Exchange of one anticollision or select frame with the collision settings around it: the
// clean-up runs whatever the exchange gave, and its failure is reported first.
ReaderStatus exchange_level_frame(phhalHw_Rc523_Context *hal, const uint8_t *frame, uint16_t length,
                                  uint8_t partial_bits, uint8_t **rx, uint16_t *rx_len) {
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_ALIGN, partial_bits));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_LAST_BITS, partial_bits));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_CLEAR_AFTER_COLL, 1));
    const ReaderStatus status =
        phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, frame, length, rx, rx_len);
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_CLEAR_AFTER_COLL, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_ALIGN, 0));
    return status;
}

ReaderStatus anticollision_step(phpalI14443p3a_Context *ctx, uint8_t sel, const uint8_t *uid_in,
                                uint8_t nvb_in, uint8_t *uid_out, uint8_t *nvb_out) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 0));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 0));
    const unsigned full_bytes = nvb_in >> 4;
    const auto partial_bits = static_cast<uint8_t>(nvb_in & 0x07);
    const unsigned known_bytes = full_bytes + (partial_bits ? 1u : 0u);
    uint8_t frame[2 + 4] = {sel, static_cast<uint8_t>(nvb_in + NVB_HEADER)};
    std::memcpy(frame + 2, uid_in, known_bytes);
    const auto frame_len = static_cast<uint16_t>(2 + known_bytes);
    std::printf("*************wSndBytes:%d*********\n", frame_len);

    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus status =
        exchange_level_frame(hal, frame, frame_len, partial_bits, &rx, &rx_len);
    const bool collision = reader_status_code(status) == ERR_COLLISION;
    uint16_t valid_bits = 0;
    if (collision)
        READER_CHECK(phhalHw_GetConfig(hal, HWCFG_RX_LAST_BITS, &valid_bits));
    else if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE)
        return P3A_PROTOCOL;
    else if (status != SUCCESS)
        return status;
    std::printf("**********bNvbUidIn:%x, wRcvBytes:%x, wRcvBits:%x**********\n", nvb_in, rx_len,
                valid_bits);

    uint32_t bit_count = 8u * full_bytes + 8u * rx_len + valid_bits;
    if (valid_bits != 0)
        bit_count -= 8;
    std::printf("**********bBitCount:%x**********\n", bit_count);
    // An answer that would make more than a level holds is refused before anything is stored.
    if (bit_count > LEVEL_BITS)
        return P3A_PROTOCOL;
    const auto nvb = static_cast<uint8_t>(((bit_count >> 3) << 4) | (bit_count & 7));
    *nvb_out = nvb;
    std::printf("**********pNvbUidOut:%x**********\n", nvb);
    if (!collision && nvb != NVB_COMPLETE)
        return P3A_PROTOCOL; // the card did not complete UID CLn and BCC
    if (bit_count < 8u * full_bytes + partial_bits)
        return P3A_PROTOCOL; // an answer never takes back bits already known

    // Merge in a local copy: only the known bits of the partial byte, then what the card sent
    // from that bit on (the chip stores nothing meaningful below RxAlign), nothing past the
    // bit count.
    uint8_t work[5] = {};
    std::memcpy(work, uid_in, known_bytes);
    const auto known_mask = static_cast<uint8_t>((1u << partial_bits) - 1u);
    if (partial_bits)
        work[full_bytes] = static_cast<uint8_t>(work[full_bytes] & known_mask);
    for (uint16_t i = 0; i < rx_len && full_bytes + i < sizeof work; ++i) {
        if (i == 0 && partial_bits)
            work[full_bytes] = static_cast<uint8_t>(work[full_bytes] |
                                                    (rx[0] & static_cast<uint8_t>(~known_mask)));
        else
            work[full_bytes + i] = rx[i];
    }
    if ((bit_count & 7) != 0)
        work[bit_count >> 3] =
            static_cast<uint8_t>(work[bit_count >> 3] & ((1u << (bit_count & 7)) - 1u));

    if (nvb <= I14443P3A_NVB_SELECT) {
        const unsigned copy = (bit_count + 7) / 8;
        std::memcpy(uid_out, work, copy);
    } else if (nvb == NVB_COMPLETE) {
        *nvb_out = I14443P3A_NVB_SELECT;
        if (bcc_of(work) != work[4])
            return P3A_FRAMING;
        std::memcpy(uid_out, work, 4);
    } else {
        return P3A_FRAMING; // a collision inside the BCC
    }
    return status;
}

ReaderStatus select_step(phpalI14443p3a_Context *ctx, uint8_t sel, const uint8_t *uid,
                         uint8_t *sak) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    // The UID buffer takes the levels in order only: a select of level 2 or 3 that does not
    // follow the cascading select of the level before it would write past the collected UID.
    if (ctx->bUidLength != uid_bytes_before(sel))
        return P3A_USE_CONDITION;
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 1));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_RX_CRC, 1));
    const uint8_t frame[7] = {sel, 0x70, uid[0], uid[1], uid[2], uid[3], bcc_of(uid)};
    std::printf("*************wSndBytes:%d*********\n", 7);
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus status = exchange_level_frame(hal, frame, sizeof frame, 0, &rx, &rx_len);
    if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE)
        return P3A_PROTOCOL;
    if (status != SUCCESS)
        return status;
    if (rx_len != 1)
        return P3A_PROTOCOL;
    const uint8_t answer = rx[0];
    if (answer & I14443P3A_SAK_CASCADE) {
        if (sel == I14443P3A_SEL_CL3 || uid[0] != I14443P3A_CASCADE_TAG)
            return P3A_PROTOCOL;
        std::memcpy(ctx->abUid + ctx->bUidLength, uid + 1, 3);
        ctx->bUidLength = static_cast<uint8_t>(ctx->bUidLength + 3);
    } else {
        if (uid[0] == I14443P3A_CASCADE_TAG)
            return P3A_PROTOCOL;
        std::memcpy(ctx->abUid + ctx->bUidLength, uid, 4);
        ctx->bUidLength = static_cast<uint8_t>(ctx->bUidLength + 4);
        ctx->bUidComplete = 1;
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_MS, ACTIVE_TIMEOUT_MS));
    }
    *sak = answer;
    return SUCCESS;
}

// One cascade level: anticollision (NVB below 0x40) or select (NVB 0x40).
ReaderStatus anticoll_select(phpalI14443p3a_Context *ctx, uint8_t sel, const uint8_t *uid_in,
                             uint8_t nvb_in, uint8_t *out, uint8_t *nvb_or_sak) {
    if ((nvb_in & 0x0F) > 7 ||
        (sel != I14443P3A_SEL_CL1 && sel != I14443P3A_SEL_CL2 && sel != I14443P3A_SEL_CL3))
        return P3A_INVALID;
    // Level 1 starts a new UID, whatever an earlier or broken-off activation had collected.
    if (sel == I14443P3A_SEL_CL1)
        ctx->bUidLength = 0;
    // Cleared on anticollision as well as on select, so GetSerialNo refuses until a select without
    // the cascade bit has succeeded again.
    ctx->bUidComplete = 0;
    if (nvb_in != I14443P3A_NVB_SELECT)
        return anticollision_step(ctx, sel, uid_in, nvb_in, out, nvb_or_sak);
    return select_step(ctx, sel, uid_in, nvb_or_sak);
}

void print_level(uint8_t level, const uint8_t *frame, uint8_t nvb) {
    std::printf("***bCascadeLevel:%x, bUid:%x_%x_%x_%x, bNvbUid:%x***\n", level, frame[0], frame[1],
                frame[2], frame[3], nvb);
}
} // namespace

// Must run before the other functions: it sets the identifier that the checked entry points test.
// The size argument catches a caller built with another layout of the context. The HAL pointer is
// kept, not copied from, so the HAL context has to outlive this one.
ReaderStatus phpalI14443p3a_Sw_Init(phpalI14443p3a_Context *ctx, uint16_t size,
                                    phhalHw_Rc523_Context *hal) {
    if (size != sizeof(phpalI14443p3a_Context))
        return P3A_WRONG_CONTEXT;
    ctx->wIdentifier = I14443P3A_ID;
    ctx->pHalCtx = hal;
    std::memset(ctx->abUid, 0, sizeof ctx->abUid);
    ctx->bUidLength = 0;
    ctx->bUidComplete = 0;
    return SUCCESS;
}

// REQA is answered by cards in the idle state, not by halted ones.
ReaderStatus phpalI14443p3a_Sw_RequestA(phpalI14443p3a_Context *ctx, uint8_t *atqa) {
    return request_or_wake_up(ctx, I14443P3A_REQA, atqa);
}

// WUPA also reaches halted cards, which is why ActivateCard uses it when the UID is already known.
ReaderStatus phpalI14443p3a_Sw_WakeUpA(phpalI14443p3a_Context *ctx, uint8_t *atqa) {
    return request_or_wake_up(ctx, I14443P3A_WUPA, atqa);
}

ReaderStatus phpalI14443p3a_Sw_HaltA(phpalI14443p3a_Context *ctx) {
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, HLTA_TIMEOUT_US));
    // A card ignores an HLTA without its CRC_A, and the silence that follows would read as a
    // halted card: send it whole, whatever the framing left by the frame before.
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_CRC, 1));
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_LAST_BITS, 0));
    const uint8_t frame[2] = {0x50, 0x00};
    const ReaderStatus status =
        phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, frame, sizeof frame, nullptr, nullptr);
    if (status == SUCCESS)
        return P3A_PROTOCOL;
    if (reader_status_code(status) == ERR_IO_TIMEOUT)
        return SUCCESS;
    return status;
}

// An nvb_in of 0x40 means that the whole level is known, and the call then performs a select:
// uid_out is not touched and nvb_out receives the SAK.
ReaderStatus phpalI14443p3a_Sw_Anticollision(phpalI14443p3a_Context *ctx, uint8_t sel,
                                             const uint8_t *uid_in, uint8_t nvb_in,
                                             uint8_t *uid_out, uint8_t *nvb_out) {
    if (nvb_in > I14443P3A_NVB_SELECT)
        return P3A_INVALID;
    return anticoll_select(ctx, sel, uid_in, nvb_in, uid_out, nvb_out);
}

// Passing null for the UID output is fine, because NVB 0x40 leads to the select path, which does
// not use it.
ReaderStatus phpalI14443p3a_Sw_Select(phpalI14443p3a_Context *ctx, uint8_t sel, const uint8_t *uid,
                                      uint8_t *sak) {
    return anticoll_select(ctx, sel, uid, I14443P3A_NVB_SELECT, nullptr, sak);
}

ReaderStatus phpalI14443p3a_Sw_ActivateCard(phpalI14443p3a_Context *ctx, const uint8_t *uid_in,
                                            uint8_t uid_in_len, uint8_t *uid, uint8_t *uid_len,
                                            uint8_t *atqa, uint8_t *sak, uint8_t *more_cards) {
    if (uid_in_len != 0 && uid_in_len != 4 && uid_in_len != 7 && uid_in_len != 10)
        return P3A_INVALID;
    uint8_t frame[4] = {};
    *uid_len = 0;
    *more_cards = 0;
    ReaderStatus status;
    if (uid_in_len == 0) {
        status = phpalI14443p3a_Sw_RequestA(ctx, atqa);
    } else {
        std::puts("******************phpalI14443p3a_Sw_WakeUpA*****************");
        status = phpalI14443p3a_Sw_WakeUpA(ctx, atqa);
    }
    if (reader_status_code(status) == ERR_COLLISION) {
        *more_cards = 1;
        std::puts("*************Collision*****************");
    } else if (status != SUCCESS) {
        return status;
    }

    uint8_t uid_index = 0;
    uint8_t cascade_level = I14443P3A_SEL_CL1;
    for (unsigned level = 0; level < 3;) {
        std::printf("******************bLenUidIn:%d,bUidIndex:%d*****************\n", uid_in_len,
                    uid_index);
        uint8_t nvb = 0;
        std::memset(frame, 0, sizeof frame); // nothing of the level before leaks into this one
        if (uid_in_len == uid_index + 4) {
            std::memcpy(frame, uid_in + uid_index, 4);
            nvb = I14443P3A_NVB_SELECT;
        } else if (uid_in_len > uid_index + 4) {
            frame[0] = I14443P3A_CASCADE_TAG;
            std::memcpy(frame + 1, uid_in + uid_index, 3);
            uid_index = static_cast<uint8_t>(uid_index + 3);
            nvb = I14443P3A_NVB_SELECT;
        }
        for (unsigned round = 0; nvb != I14443P3A_NVB_SELECT; ++round) {
            print_level(cascade_level, frame, nvb);
            if (nvb > I14443P3A_NVB_SELECT) {
                std::printf("***111 bCascadeLevel:%x, bUid:%x_%x_%x_%x, bNvbUid:%x***\n",
                            cascade_level, frame[0], frame[1], frame[2], frame[3], nvb);
                return P3A_INVALID;
            }
            if (round >= I14443P3A_MAX_ROUNDS)
                return P3A_PROTOCOL;
            const uint8_t nvb_before = nvb;
            status = phpalI14443p3a_Sw_Anticollision(ctx, cascade_level, frame, nvb, frame, &nvb);
            print_level(cascade_level, frame, nvb);
            if (reader_status_code(status) == ERR_COLLISION) {
                *more_cards = 1;
                // The collision bit was left at 0: the next round singles out the cards with a 0
                // there.
                nvb = (nvb & 0x07) != 7 ? static_cast<uint8_t>(nvb + 1)
                                        : static_cast<uint8_t>((nvb & 0xF0) + 0x10);
                if (nvb <= nvb_before)
                    return P3A_PROTOCOL;
            } else if (status != SUCCESS) {
                return status;
            }
        }
        std::printf("******************break bNvbUid:%d*****************\n", nvb);
        READER_CHECK(phpalI14443p3a_Sw_Select(ctx, cascade_level, frame, sak));
        if (!(*sak & I14443P3A_SAK_CASCADE)) {
            std::puts("******************break*****************");
            break;
        }
        ++level;
        cascade_level = level == 1 ? I14443P3A_SEL_CL2 : I14443P3A_SEL_CL3;
    }
    std::memcpy(uid, ctx->abUid, ctx->bUidLength);
    *uid_len = ctx->bUidLength;
    return SUCCESS;
}

// Sends with whatever CRC, framing and time-out settings are in force; after a successful
// activation these are the ones left by the last select.
ReaderStatus phpalI14443p3a_Sw_Exchange(phpalI14443p3a_Context *ctx, uint16_t option,
                                        const uint8_t *data, uint16_t length, uint8_t **rx,
                                        uint16_t *rx_len) {
    return phhalHw_Exchange(ctx->pHalCtx, option, data, length, rx, rx_len);
}

ReaderStatus phpalI14443p3a_Sw_GetSerialNo(phpalI14443p3a_Context *ctx, uint8_t *uid,
                                           uint8_t *uid_len) {
    // A UID collected only in part, between two cascade levels, is not given out.
    if (!ctx->bUidComplete)
        return P3A_USE_CONDITION;
    std::memcpy(uid, ctx->abUid, ctx->bUidLength);
    *uid_len = ctx->bUidLength;
    return SUCCESS;
}

// The functions from here on check the context and then call their _Sw_ counterpart, which uses
// ctx without a check of its own. On a wrong context the outputs are left untouched.
ReaderStatus phpalI14443p3a_RequestA(phpalI14443p3a_Context *ctx, uint8_t *atqa) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_RequestA(ctx, atqa) : P3A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p3a_WakeUpA(phpalI14443p3a_Context *ctx, uint8_t *atqa) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_WakeUpA(ctx, atqa) : P3A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p3a_HaltA(phpalI14443p3a_Context *ctx) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_HaltA(ctx) : P3A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p3a_Anticollision(phpalI14443p3a_Context *ctx, uint8_t sel,
                                          const uint8_t *uid_in, uint8_t nvb_in, uint8_t *uid_out,
                                          uint8_t *nvb_out) {
    return valid_context(ctx)
               ? phpalI14443p3a_Sw_Anticollision(ctx, sel, uid_in, nvb_in, uid_out, nvb_out)
               : P3A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p3a_Select(phpalI14443p3a_Context *ctx, uint8_t sel, const uint8_t *uid,
                                   uint8_t *sak) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_Select(ctx, sel, uid, sak) : P3A_WRONG_CONTEXT;
}

// uid_len and more_cards are cleared in the _Sw_ function, so after a wrong-context error they
// still hold the caller's values.
ReaderStatus phpalI14443p3a_ActivateCard(phpalI14443p3a_Context *ctx, const uint8_t *uid_in,
                                         uint8_t uid_in_len, uint8_t *uid, uint8_t *uid_len,
                                         uint8_t *atqa, uint8_t *sak, uint8_t *more_cards) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_ActivateCard(ctx, uid_in, uid_in_len, uid,
                                                               uid_len, atqa, sak, more_cards)
                              : P3A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p3a_Exchange(phpalI14443p3a_Context *ctx, uint16_t option,
                                     const uint8_t *data, uint16_t length, uint8_t **rx,
                                     uint16_t *rx_len) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_Exchange(ctx, option, data, length, rx, rx_len)
                              : P3A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p3a_GetSerialNo(phpalI14443p3a_Context *ctx, uint8_t *uid,
                                        uint8_t *uid_len) {
    return valid_context(ctx) ? phpalI14443p3a_Sw_GetSerialNo(ctx, uid, uid_len)
                              : P3A_WRONG_CONTEXT;
}
