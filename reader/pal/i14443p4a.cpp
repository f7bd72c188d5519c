// ISO/IEC 14443-4 type A activation; see i14443p4a.h.
#include "reader/pal/i14443p4a.h"

#include <cstdio>
#include <cstring>

namespace {
// Takes a selected card into the block protocol. rats() sends RATS, copies and parses the ATS into
// the context, waits out the card's start-up time and programs the HAL time-out; pps() then agrees
// on bit rates, using the CID that rats() left in the context. phpalI14443p4a_ActivateCard runs
// both in that order, and the public functions check the context before the helpers use it. A
// failing step returns at once, so the context may then hold only part of a new card's values.
constexpr ReaderStatus P4A_WRONG_CONTEXT = COMP_I14443P4A | ERR_WRONG_CONTEXT;
constexpr ReaderStatus P4A_INVALID = COMP_I14443P4A | ERR_INVALID_PARAMETER;
constexpr ReaderStatus P4A_PROTOCOL = COMP_I14443P4A | ERR_PROTOCOL;

// Activation frame waiting time 65536/fc plus 60 us.
constexpr uint16_t RATS_TIMEOUT_US = 4893;
constexpr uint16_t HLTA_TIMEOUT_US = 1100;
// One frame-guard / frame-waiting unit, 256 x 16 / fc = 302.06 us, rounded up.
constexpr uint32_t WAIT_UNIT_US = 303;
constexpr uint32_t FWT_MARGIN_US = 60;
constexpr uint16_t RECOVERY_WAIT_US = 363;
constexpr uint8_t DEFAULT_FWI = 4;
constexpr uint8_t DEFAULT_FSCI = 2;

bool valid_context(const phpalI14443p4a_Context *ctx) {
    return ctx != nullptr && ctx->wIdentifier == I14443P4A_ID;
}

// The protocol parameters as they stand before an ATS says otherwise, in the record's order: the
// given CID use, CID and FSDI; no NAD, no higher bit rates (DRI = DSI = 0), the default FWI and
// FSCI.
void set_default_params(phpalI14443p4a_Context *ctx, uint8_t cid_enabled, uint8_t cid,
                        uint8_t fsdi) {
    ctx->bCidEnabled = cid_enabled;
    ctx->bNadSupported = 0;
    ctx->bCid = cid;
    ctx->bBitRateCaps = 0;
    ctx->bFwi = DEFAULT_FWI;
    ctx->bFsci = DEFAULT_FSCI;
    ctx->bFsdi = fsdi;
    ctx->bDri = 0;
    ctx->bDsi = 0;
}

// Waits `us` microseconds on the chip timer, in milliseconds when it does not fit 16 bits.
ReaderStatus wait_us(phhalHw_Rc523_Context *hal, uint32_t us) {
    // The second argument selects the unit, 0 for microseconds and 1 for milliseconds. SFGI 7
    // gives 38784 us and is passed as is; SFGI 8 gives 77568 us and becomes 77 ms.
    if (us < 65536)
        return phhalHw_Wait(hal, 0, static_cast<uint16_t>(us));
    return phhalHw_Wait(hal, 1, static_cast<uint16_t>(us / 1000));
}

// After a failed RATS: S(DESELECT) with the offered CID, and HLTA when the card does not
// confirm it. Returns the RATS status as this layer's.
ReaderStatus rats_failed(phhalHw_Rc523_Context *hal, uint8_t cid, ReaderStatus status) {
    const uint16_t code = reader_status_code(status);
    if (code == ERR_INTEGRITY || code == ERR_COLLISION || code == ERR_FRAMING)
        READER_CHECK(phhalHw_Wait(hal, 0, RECOVERY_WAIT_US));
    else if (code != ERR_IO_TIMEOUT)
        return status;
    const uint8_t deselect[2] = {0xCA, cid};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus answer =
        phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, deselect, sizeof deselect, &rx, &rx_len);
    if (!(answer == SUCCESS && rx_len == 2 && std::memcmp(rx, deselect, 2) == 0)) {
        READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, HLTA_TIMEOUT_US));
        const uint8_t hlta[2] = {0x50, 0x00};
        (void)phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, hlta, sizeof hlta, nullptr, nullptr);
    }
    return (status & 0xFF00) ? status : static_cast<ReaderStatus>(COMP_I14443P4A | code);
}

ReaderStatus rats(phpalI14443p4a_Context *ctx, uint8_t fsdi, uint8_t cid, uint8_t *ats) {
    if (cid > I14443P4A_MAX_CID || fsdi > I14443P4A_MAX_FSDI)
        return P4A_INVALID;
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, RATS_TIMEOUT_US));
    const uint8_t frame[2] = {0xE0, static_cast<uint8_t>((fsdi << 4) | cid)};
    std::printf("***************PHPAL_I14443P4A_SW_RATS:%x********************\n", frame[1]);
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus status =
        phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, frame, sizeof frame, &rx, &rx_len);
    if (reader_status_code(status) != SUCCESS)
        return rats_failed(hal, cid, status);
    // TL counts the whole ATS, so it must equal the length received: an answer longer than an
    // ATS can be (255) never reaches the caller's buffer.
    if (rx_len == 0 || rx_len > I14443P4A_ATS_MAX || rx[0] != rx_len)
        return P4A_PROTOCOL;
    std::memcpy(ats, rx, rx_len);
    for (uint16_t i = 0; i < rx_len; ++i)
        std::printf("***********Rats return:%x********************\n", ats[i]);

    set_default_params(ctx, 1, cid, fsdi);
    const uint16_t length = rx_len;
    if (length == 1) {
        const uint32_t sfgt = WAIT_UNIT_US;
        std::printf("*****************dwSfgt:%x***********\n", sfgt);
        READER_CHECK(wait_us(hal, sfgt));
    } else {
        const uint8_t t0 = ats[1];
        uint16_t p = 2;
        ctx->bFsci = static_cast<uint8_t>((t0 & 0x0F) > 8 ? 8 : (t0 & 0x0F));
        if (t0 & 0x10) { // TA(1)
            if (length == 2)
                return P4A_PROTOCOL;
            ctx->bBitRateCaps = ats[2];
            p = 3;
        }
        uint8_t sfgi = 0;
        if (t0 & 0x20) { // TB(1)
            if (p >= length)
                return P4A_PROTOCOL;
            const uint8_t tb = ats[p++];
            ctx->bFwi = static_cast<uint8_t>((tb >> 4) == 15 ? DEFAULT_FWI : (tb >> 4));
            sfgi = static_cast<uint8_t>((tb & 0x0F) == 15 ? 0 : (tb & 0x0F));
        }
        if (t0 & 0x40) { // TC(1)
            if (p >= length)
                return P4A_PROTOCOL;
            const uint8_t tc = ats[p];
            if (tc & 0x01)
                ctx->bNadSupported = 1;
            if (!(tc & 0x02)) {
                ctx->bCidEnabled = 0;
                ctx->bCid = 0;
            }
        }
        const uint32_t sfgt = WAIT_UNIT_US << sfgi;
        std::printf("*****************dwSfgt:%x***********\n", sfgt);
        READER_CHECK(wait_us(hal, sfgt));
    }
    const uint32_t fwt = WAIT_UNIT_US << ctx->bFwi;
    std::printf("*****************dwFwt:%x***********\n", fwt);
    const uint32_t timeout_us = fwt + FWT_MARGIN_US;
    if (timeout_us < 65536)
        return phhalHw_SetConfig(hal, HWCFG_TIMEOUT_US, static_cast<uint16_t>(timeout_us));
    return phhalHw_SetConfig(hal, HWCFG_TIMEOUT_MS, static_cast<uint16_t>(timeout_us / 1000));
}

ReaderStatus pps(phpalI14443p4a_Context *ctx, uint8_t dri, uint8_t dsi) {
    if (dri > I14443P4A_MAX_RATE || dsi > I14443P4A_MAX_RATE)
        return P4A_INVALID;
    phhalHw_Rc523_Context *hal = ctx->pHalCtx;
    const uint8_t ppss = static_cast<uint8_t>(0xD0 | ctx->bCid);
    const uint8_t frame[3] = {ppss, 0x11, static_cast<uint8_t>(((dsi << 2) & 0x0C) | (dri & 0x03))};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    const ReaderStatus status =
        phhalHw_Exchange(hal, EXCHANGE_OPT_DEFAULT, frame, sizeof frame, &rx, &rx_len);
    if (reader_status_code(status) == SUCCESS_INCOMPLETE_BYTE)
        return P4A_PROTOCOL;
    if (status != SUCCESS)
        return status;
    if (rx_len != 1 || rx[0] != ppss)
        return P4A_PROTOCOL;
    ctx->bDri = dri;
    ctx->bDsi = dsi;
    READER_CHECK(phhalHw_SetConfig(hal, HWCFG_TX_RATE, dri));
    return phhalHw_SetConfig(hal, HWCFG_RX_RATE, dsi);
}
} // namespace

ReaderStatus phpalI14443p4a_Sw_Init(phpalI14443p4a_Context *ctx, uint16_t size,
                                    phhalHw_Rc523_Context *hal) {
    // Tested before the first write, so a structure of another size is left untouched.
    if (size != sizeof(phpalI14443p4a_Context))
        return P4A_WRONG_CONTEXT;
    ctx->wIdentifier = I14443P4A_ID;
    ctx->pHalCtx = hal;
    set_default_params(ctx, 0, 0, 0);
    return SUCCESS;
}

ReaderStatus phpalI14443p4a_Rats(phpalI14443p4a_Context *ctx, uint8_t fsdi, uint8_t cid,
                                 uint8_t *ats) {
    return valid_context(ctx) ? rats(ctx, fsdi, cid, ats) : P4A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p4a_Pps(phpalI14443p4a_Context *ctx, uint8_t dri, uint8_t dsi) {
    return valid_context(ctx) ? pps(ctx, dri, dsi) : P4A_WRONG_CONTEXT;
}

ReaderStatus phpalI14443p4a_ActivateCard(phpalI14443p4a_Context *ctx, uint8_t fsdi, uint8_t cid,
                                         uint8_t dri, uint8_t dsi, uint8_t *ats) {
    if (!valid_context(ctx))
        return P4A_WRONG_CONTEXT;
    if (dri > I14443P4A_MAX_RATE || dsi > I14443P4A_MAX_RATE)
        return P4A_INVALID;
    READER_CHECK(rats(ctx, fsdi, cid, ats));
    if (dri == 0 && dsi == 0)
        return SUCCESS;
    return pps(ctx, dri, dsi);
}

ReaderStatus phpalI14443p4a_GetProtocolParams(phpalI14443p4a_Context *ctx, uint8_t *cid_enabled,
                                              uint8_t *cid, uint8_t *nad_supported, uint8_t *fwi,
                                              uint8_t *fsdi, uint8_t *fsci) {
    // The out pointers are written without a null check, so all six must be valid. Before a RATS
    // they receive the defaults from init.
    if (!valid_context(ctx))
        return P4A_WRONG_CONTEXT;
    *cid_enabled = ctx->bCidEnabled;
    *cid = ctx->bCid;
    *nad_supported = ctx->bNadSupported;
    *fwi = ctx->bFwi;
    *fsdi = ctx->bFsdi;
    *fsci = ctx->bFsci;
    return SUCCESS;
}
