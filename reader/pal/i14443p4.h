// ISO/IEC 14443-4 half-duplex block protocol over the HAL for a card activated by the 4A layer:
// I-blocks with chaining both ways (commands split to the card's frame size, chained answers
// assembled in place in the HAL receive buffer), recovery with R-blocks, S(WTX) and
// S(DESELECT), and the presence check.
//
// Owns the protocol state of the current card: CID, NAD, frame sizes, FWI, the block number and
// the exchange state. bState moves TX -> RX -> FINISHED within one exchange:
//   TX (0x01)        sending I-blocks; +0x80 a chained block was sent and R(ACK) is awaited
//   RX (0x02)        receiving I-blocks; +0x80 a chained block arrived and more follow
//   FINISHED (0x0F)  the last exchange completed
// +0x40 (RETRANSMIT): the card asked for the last I-block again.
// The HAL's receive start position is 0 again whenever an exchange returns.
#pragma once

#include "reader/hal/hal.h"
#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t I14443P4_ID = 0x0601; // COMP_I14443P4, implementation 1

constexpr uint8_t P4_STATE_TX = 0x01;
constexpr uint8_t P4_STATE_RX = 0x02;
constexpr uint8_t P4_STATE_FINISHED = 0x0F;
constexpr uint8_t P4_STATE_RETRANSMIT = 0x40;
constexpr uint8_t P4_STATE_CHAINING = 0x80;

// Exchange modes (low bits of the option word); the buffer flags are EXCHANGE_OPT_APPEND and
// EXCHANGE_OPT_BUFFER of reader_status.h.
constexpr uint16_t EXCHANGE_OPT_MORE_TO_SEND = 0x0001;
constexpr uint16_t EXCHANGE_OPT_CONTINUE_RX = 0x0002;
constexpr uint16_t EXCHANGE_OPT_CONTINUE_RX_DRAIN = 0x0003;

// Configuration identifiers.
constexpr uint16_t P4CFG_BLOCKNO = 0;
constexpr uint16_t P4CFG_CID = 1;
constexpr uint16_t P4CFG_NAD = 2;
constexpr uint16_t P4CFG_FWI = 3;
constexpr uint16_t P4CFG_FSI = 4;
constexpr uint16_t P4CFG_MAXRETRY = 5;

// Bounds on what a card can make one exchange do. A card may ask for more time (S(WTX)) or
// send empty chained blocks as often as it likes; the daemon is single-threaded, so each is
// capped and then treated as a protocol error.
constexpr unsigned I14443P4_MAX_WTX = 16;                  // consecutive S(WTX) per block
constexpr unsigned I14443P4_MAX_EMPTY_CHAINED_BLOCKS = 16; // in a row, per exchange
constexpr unsigned I14443P4_MAX_CHAINED_BLOCKS = 1024;     // per exchange (draining included)

struct phpalI14443p4_Context {
    uint16_t wIdentifier;           // I14443P4_ID after init
    phhalHw_Rc523_Context *pHalCtx; // not owned
    uint8_t bState;                 // exchange state, see above
    uint8_t bCidEnabled;            // 1: blocks carry a CID byte
    uint8_t bCid;                   // 0..14
    uint8_t bNadEnabled;            // 1: the first I-block of a command carries a NAD byte
    uint8_t bNad;
    uint8_t bFwi;        // frame waiting time integer (waiting time extensions only)
    uint8_t bFsdi;       // reader frame size integer 0..8
    uint8_t bFsci;       // card frame size integer 0..8
    uint8_t bPcbBlockNo; // current block number, 0 or 1
    uint8_t bMaxRetry;   // requests of a block again after errors; 0 also disables DESELECT
};

// 0x0620 for a size other than sizeof(phpalI14443p4_Context); else the initial state, 0.
[[nodiscard]] ReaderStatus phpalI14443p4_Sw_Init(phpalI14443p4_Context *ctx, uint16_t size,
                                                 phhalHw_Rc523_Context *hal);

// Every operation returns 0x0620 when the identifier word is not I14443P4_ID.

// Block number 0 first; then 0x0621 for FWI > 14, CID > 14, FSCI > 8 or FSDI > 8 (nothing else
// changed), else stores the values.
[[nodiscard]] ReaderStatus phpalI14443p4_SetProtocol(phpalI14443p4_Context *ctx, uint8_t cid_enable,
                                                     uint8_t cid, uint8_t nad_enable, uint8_t nad,
                                                     uint8_t fwi, uint8_t fsdi, uint8_t fsci);
// Every field back to its initial value; 0.
[[nodiscard]] ReaderStatus phpalI14443p4_ResetProtocol(phpalI14443p4_Context *ctx);
// S(DESELECT), sent up to bMaxRetry + 1 times while it fails in transmission. 0 when the card
// echoes it; 0x0680 (bMaxRetry > 0) or 0x0606 for another answer; the last HAL error.
[[nodiscard]] ReaderStatus phpalI14443p4_Deselect(phpalI14443p4_Context *ctx);
// R(NAK) under the current time-out: 0 when the card answers with a valid R(ACK); 0x0606 for
// another answer; HAL errors unchanged.
[[nodiscard]] ReaderStatus phpalI14443p4_PresenceCheck(phpalI14443p4_Context *ctx);
// Sends `data` as I-blocks and receives the answer's INF bytes: *rx points into the HAL receive
// buffer (valid until the next exchange). Results: 0; 0x0671 part of a chained answer that fills
// the HAL buffer (call again with EXCHANGE_OPT_CONTINUE_RX); 0x0621 bad option bits or a frame
// size that leaves no room for data; 0x0606 protocol error (after DESELECT when bMaxRetry > 0);
// 0x0680 recovery failed after a waiting time extension; 0x0604 drained overflow; 0x067F
// inconsistent state; HAL errors. Either out argument may be null.
[[nodiscard]] ReaderStatus phpalI14443p4_Exchange(phpalI14443p4_Context *ctx, uint16_t option,
                                                  const uint8_t *data, uint16_t length,
                                                  uint8_t **rx, uint16_t *rx_len);
[[nodiscard]] ReaderStatus phpalI14443p4_Sw_Exchange(phpalI14443p4_Context *ctx, uint16_t option,
                                                     const uint8_t *data, uint16_t length,
                                                     uint8_t **rx, uint16_t *rx_len);
// Configuration by identifier (P4CFG_*): 0x0621 value out of range, 0x0623 unknown identifier.
[[nodiscard]] ReaderStatus phpalI14443p4_SetConfig(phpalI14443p4_Context *ctx, uint16_t id,
                                                   uint16_t value);
[[nodiscard]] ReaderStatus phpalI14443p4_GetConfig(phpalI14443p4_Context *ctx, uint16_t id,
                                                   uint16_t *value);
