// ISO/IEC 14443-4 type A activation: RATS and the ATS, the start-up frame guard time, the frame
// waiting time programmed into the HAL, PPS, and the protocol parameters handed to the block
// protocol layer (i14443p4.h). A failed RATS tries to put the card away again (S(DESELECT),
// then HLTA).
//
// Owns the parameters of the card activated last; the HAL time-out and data rates it programs
// stay in force for the exchanges that follow.
#pragma once

#include "reader/hal/hal.h"
#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t I14443P4A_ID = 0x0501; // COMP_I14443P4A, implementation 1

// Frame size integer (FSCI, FSDI) to frame size in bytes.
constexpr uint16_t FrameSizeTable[9] = {16, 24, 32, 40, 48, 64, 96, 128, 256};

constexpr uint8_t I14443P4A_MAX_CID = 14;
constexpr uint8_t I14443P4A_MAX_FSDI = 8;
constexpr uint8_t I14443P4A_MAX_RATE = 3;   // DRI / DSI 3 = 848 kbit/s
constexpr uint16_t I14443P4A_ATS_MAX = 255; // bytes of the caller's ATS buffer used at most

struct phpalI14443p4a_Context {
    uint16_t wIdentifier;           // I14443P4A_ID after init
    phhalHw_Rc523_Context *pHalCtx; // not owned
    uint8_t bCidEnabled;            // 1: the card takes a CID
    uint8_t bNadSupported;          // 1: TC(1) announced NAD support
    uint8_t bCid;                   // CID sent in RATS; 0 when the card supports none
    uint8_t bBitRateCaps;           // TA(1), 0 when absent
    uint8_t bFwi;                   // frame waiting time integer 0..14
    uint8_t bFsci;                  // card frame size integer 0..8
    uint8_t bFsdi;                  // reader frame size integer sent in RATS 0..8
    uint8_t bDri;                   // DRI of the last successful PPS
    uint8_t bDsi;                   // DSI of the last successful PPS
};

// 0x0520 for a size other than sizeof(phpalI14443p4a_Context) (nothing written); else the
// defaults (CID off, FWI 4, FSCI 2, FSDI 0, rates 0) and 0.
[[nodiscard]] ReaderStatus phpalI14443p4a_Sw_Init(phpalI14443p4a_Context *ctx, uint16_t size,
                                                  phhalHw_Rc523_Context *hal);

// Every operation returns 0x0520 when the identifier word is not I14443P4A_ID.

// RATS with `fsdi` (0..8) and `cid` (0..14): 0x0521 for others, nothing sent. The ATS (TL
// included, at most 255 bytes) is copied into `ats`. Waits the card's SFGT and programs FWT +
// 60 us as the HAL time-out. A silent or damaged answer leads to S(DESELECT), then HLTA when
// that fails, and the RATS status (as 0x05xx). 0x0506: TL is not the length received (1..255;
// nothing copied then) or the ATS is shorter than T0 announces.
[[nodiscard]] ReaderStatus phpalI14443p4a_Rats(phpalI14443p4a_Context *ctx, uint8_t fsdi,
                                               uint8_t cid, uint8_t *ats);
// PPS with DRI, DSI (0..3, else 0x0521 and nothing sent); on the card's PPSS the HAL rates
// follow. 0x0506 for an incomplete, too long or wrong answer.
[[nodiscard]] ReaderStatus phpalI14443p4a_Pps(phpalI14443p4a_Context *ctx, uint8_t dri,
                                              uint8_t dsi);
// RATS, then PPS when DRI or DSI is not 0.
[[nodiscard]] ReaderStatus phpalI14443p4a_ActivateCard(phpalI14443p4a_Context *ctx, uint8_t fsdi,
                                                       uint8_t cid, uint8_t dri, uint8_t dsi,
                                                       uint8_t *ats);
// Copies the protocol parameters for the block protocol; 0.
[[nodiscard]] ReaderStatus phpalI14443p4a_GetProtocolParams(phpalI14443p4a_Context *ctx,
                                                            uint8_t *cid_enabled, uint8_t *cid,
                                                            uint8_t *nad_supported, uint8_t *fwi,
                                                            uint8_t *fsdi, uint8_t *fsci);
