// ISO/IEC 14443-3 type A layer: REQA / WUPA, anticollision and select cascade level by cascade
// level (4-, 7- and 10-byte UIDs), HLTA, a plain layer-3 exchange and the collected UID.
//
// Owns the UID collected by the selects of the current activation (abUid, bUidLength) and
// whether the last select completed it. Every frame goes through phhalHw_Exchange with the
// framing (CRC, valid bits, RxAlign, time-out) set just before it; the layer leaves the HAL with
// CRC on and a 10 ms time-out after a completed activation.
//
// Card states as this layer drives them: REQA (IDLE) / WUPA (IDLE or HALT) -> READY;
// anticollision and select per level in READY; the select of the last level -> ACTIVE; HLTA ->
// HALT.
#pragma once

#include "reader/hal/hal.h"
#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t I14443P3A_ID = 0x0301; // COMP_I14443P3A, implementation 1

constexpr uint8_t I14443P3A_REQA = 0x26;
constexpr uint8_t I14443P3A_WUPA = 0x52;
constexpr uint8_t I14443P3A_SEL_CL1 = 0x93;
constexpr uint8_t I14443P3A_SEL_CL2 = 0x95;
constexpr uint8_t I14443P3A_SEL_CL3 = 0x97;
constexpr uint8_t I14443P3A_CASCADE_TAG = 0x88;
constexpr uint8_t I14443P3A_SAK_CASCADE = 0x04; // SAK bit: the UID continues on the next level
constexpr uint8_t I14443P3A_NVB_SELECT = 0x40;  // the four UID bytes of a level are known
constexpr uint8_t I14443P3A_MAX_UID = 10;
// Collision rounds per cascade level. Each round adds at least one known bit to the 32 UID bits
// of the level, so an honest field never needs more; hostile answers that repeat a collision
// end the activation instead of looping.
constexpr unsigned I14443P3A_MAX_ROUNDS = 32;

struct phpalI14443p3a_Context {
    uint16_t wIdentifier;             // I14443P3A_ID after init
    phhalHw_Rc523_Context *pHalCtx;   // HAL below, not owned
    uint8_t abUid[I14443P3A_MAX_UID]; // UID bytes collected so far, card order
    uint8_t bUidLength;               // valid bytes in abUid (0..10)
    uint8_t bUidComplete;             // 1 once a select reported the UID complete
};

// 0x0320 for a size other than sizeof(phpalI14443p3a_Context); else the empty UID, success.
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_Init(phpalI14443p3a_Context *ctx, uint16_t size,
                                                  phhalHw_Rc523_Context *hal);

// Generic entries: 0x0320 when the identifier word is not I14443P3A_ID, else the implementation.

// REQA / WUPA: 2-byte ATQA into `atqa`. HAL errors unchanged (0x0203 when several cards
// answered: the ATQA is then not stored); 0x0306 for an answer of another length.
[[nodiscard]] ReaderStatus phpalI14443p3a_RequestA(phpalI14443p3a_Context *ctx, uint8_t *atqa);
[[nodiscard]] ReaderStatus phpalI14443p3a_WakeUpA(phpalI14443p3a_Context *ctx, uint8_t *atqa);
// HLTA (50 00 + CRC_A). Success when no card answers within 1160 us; 0x0306 when one answers.
[[nodiscard]] ReaderStatus phpalI14443p3a_HaltA(phpalI14443p3a_Context *ctx);
// One anticollision step of level `sel` with `nvb_in` known UID bits (high nibble bytes, low
// nibble bits; at most 0x40) in `uid_in`. `uid_out` (4 bytes) receives the known UID bytes of
// the level, `nvb_out` the new count (0x40: all four known and BCC checked). 0x0203 after a
// collision (the bits up to it are in `uid_out`); 0x0321 bad NVB or SEL; 0x0305 BCC wrong or a
// collision inside the BCC; 0x0306 an answer that is too long, too short or does not move on.
[[nodiscard]] ReaderStatus phpalI14443p3a_Anticollision(phpalI14443p3a_Context *ctx, uint8_t sel,
                                                        const uint8_t *uid_in, uint8_t nvb_in,
                                                        uint8_t *uid_out, uint8_t *nvb_out);
// SELECT of level `sel` with the four UID bytes of the level; SAK into `sak`. Appends the
// level's UID bytes; 0x0325 when the UID collected so far does not lead to this level (a level
// 2 or 3 select that does not follow the select of the level before it); 0x0306 wrong SAK length,
// cascade tag where none may be or missing where one must be, cascade bit at level 3.
[[nodiscard]] ReaderStatus phpalI14443p3a_Select(phpalI14443p3a_Context *ctx, uint8_t sel,
                                                 const uint8_t *uid, uint8_t *sak);
// Wakes one card (REQA with no known UID, WUPA with a known 4-, 7- or 10-byte UID), resolves
// collisions (choosing the 0 branch of each collision) and selects it level by level. Outputs:
// `uid` (10 bytes), `uid_len`, `atqa` (2), `sak`, `more_cards` (1 when a collision was seen).
[[nodiscard]] ReaderStatus phpalI14443p3a_ActivateCard(phpalI14443p3a_Context *ctx,
                                                       const uint8_t *uid_in, uint8_t uid_in_len,
                                                       uint8_t *uid, uint8_t *uid_len,
                                                       uint8_t *atqa, uint8_t *sak,
                                                       uint8_t *more_cards);
// phhalHw_Exchange with the arguments unchanged.
[[nodiscard]] ReaderStatus phpalI14443p3a_Exchange(phpalI14443p3a_Context *ctx, uint16_t option,
                                                   const uint8_t *data, uint16_t length,
                                                   uint8_t **rx, uint16_t *rx_len);
// The UID of the last completed activation; 0x0325 when none is complete.
[[nodiscard]] ReaderStatus phpalI14443p3a_GetSerialNo(phpalI14443p3a_Context *ctx, uint8_t *uid,
                                                      uint8_t *uid_len);

// Implementations (no identifier check).
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_RequestA(phpalI14443p3a_Context *ctx, uint8_t *atqa);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_WakeUpA(phpalI14443p3a_Context *ctx, uint8_t *atqa);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_HaltA(phpalI14443p3a_Context *ctx);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_Anticollision(phpalI14443p3a_Context *ctx, uint8_t sel,
                                                           const uint8_t *uid_in, uint8_t nvb_in,
                                                           uint8_t *uid_out, uint8_t *nvb_out);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_Select(phpalI14443p3a_Context *ctx, uint8_t sel,
                                                    const uint8_t *uid, uint8_t *sak);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_ActivateCard(phpalI14443p3a_Context *ctx,
                                                          const uint8_t *uid_in, uint8_t uid_in_len,
                                                          uint8_t *uid, uint8_t *uid_len,
                                                          uint8_t *atqa, uint8_t *sak,
                                                          uint8_t *more_cards);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_Exchange(phpalI14443p3a_Context *ctx, uint16_t option,
                                                      const uint8_t *data, uint16_t length,
                                                      uint8_t **rx, uint16_t *rx_len);
[[nodiscard]] ReaderStatus phpalI14443p3a_Sw_GetSerialNo(phpalI14443p3a_Context *ctx, uint8_t *uid,
                                                         uint8_t *uid_len);
