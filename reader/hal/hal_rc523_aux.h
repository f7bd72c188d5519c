// RC523 MIFARE Classic authentication (the chip's MFAuthent and Crypto1 unit) and the chip's
// auxiliary commands: Configure (card-emulation parameters), Generate RandomID, CalcCRC,
// Transmit or Receive alone, AutoColl.
#pragma once

#include "reader/hal/hal_rc523.h"

constexpr uint8_t MFC_KEY_A = 0x0A;
constexpr uint8_t MFC_KEY_B = 0x0B;
constexpr uint16_t RC523_CONFIGURE_BYTES = 25;
constexpr uint16_t HAL_OPT_KEEP_TIMER = 0x0010; // TransmitOnly/ReceiveOnly option bit 4

// MFAuthent block (FIFO bytes, in order):
//   offset  size  meaning
//   0       1     0x60 key A, 0x61 key B
//   1       1     block number
//   2       6     key
//   8       4     first four UID bytes
// Results: 0 (Crypto1 on); 0x0221 key type not 0x0A/0x0B; 0x0201 no answer before the receive
// time-out in force; 0x0207 the chip ended without switching Crypto1 on; FIFO and bus errors.
[[nodiscard]] ReaderStatus phhalHw_Rc523_MfcAuthenticate(phhalHw_Rc523_Context *ctx, uint8_t block,
                                                         uint8_t key_type, const uint8_t *key,
                                                         const uint8_t *uid);

// As above with the key taken from the key store (type KEYTYPE_MIFARE, first six bytes).
// 0x0225 without key store; a store status with low byte 0x21 becomes 0x0221, others pass
// unchanged; 0x0221 for another key type.
[[nodiscard]] ReaderStatus phhalHw_Rc523_MfcAuthenticateKeyNo(phhalHw_Rc523_Context *ctx,
                                                              uint8_t block, uint8_t key_type,
                                                              uint16_t key_no, uint16_t key_version,
                                                              const uint8_t *uid);

// Card-emulation parameter block (25 bytes):
//   offset  size  meaning
//   0       2     SENS_RES (ATQA)
//   2       3     NFCID1
//   5       1     SEL_RES (SAK)
//   6       18    POL_RES (FeliCa polling answer)
//   24      1     NFCID3
// `length` 25 loads `block`, 0 reads the chip's copy into `out` (25 bytes). 0x0221 other
// lengths; 0x0204 scratch area too small; 0x027F a read-back of another size; error flags as
// 0x0202 / 0x0204 / 0x0208.
[[nodiscard]] ReaderStatus phhalHw_Rc523_Configure(phhalHw_Rc523_Context *ctx, const uint8_t *block,
                                                   uint16_t length, uint8_t *out);
[[nodiscard]] ReaderStatus phhalHw_Rc523_ConfigureListen(phhalHw_Rc523_Context *ctx,
                                                         const uint8_t *sens_res,
                                                         const uint8_t *nfcid1, uint8_t sel_res,
                                                         const uint8_t *pol_res, uint8_t nfcid3);

// Generate RandomID: the ten random bytes stay inside the chip.
[[nodiscard]] ReaderStatus phhalHw_Rc523_GenerateRandomId(phhalHw_Rc523_Context *ctx);

// CRC of `length` (1..64) bytes computed by the chip with the preset ModeReg selects. 0x0221 for
// a length outside 1..64; 0x027F when the chip does not report CRCReady.
[[nodiscard]] ReaderStatus phhalHw_Rc523_CalcCrc(phhalHw_Rc523_Context *ctx, const uint8_t *data,
                                                 uint16_t length, uint16_t *crc);

// Transmit without receiving. Option bits 14, 15 as for the exchange; bit 4 keeps the timer's
// automatic start (without it TAuto is off during the frame and set again afterwards).
[[nodiscard]] ReaderStatus phhalHw_Rc523_TransmitOnly(phhalHw_Rc523_Context *ctx, uint16_t option,
                                                      const uint8_t *data, uint16_t length);

// Receive without transmitting. Option bit 4 starts the timer now; without it the timer must be
// running already (else 0x0201 at once).
[[nodiscard]] ReaderStatus phhalHw_Rc523_ReceiveOnly(phhalHw_Rc523_Context *ctx, uint16_t option,
                                                     uint8_t **rx, uint16_t *rx_len);

// AutoColl (PN512 card mode): waits for a reader to activate the chip as a target and returns
// the first frame it received.
[[nodiscard]] ReaderStatus phhalHw_Rc523_AutoColl(phhalHw_Rc523_Context *ctx, uint8_t **rx,
                                                  uint16_t *rx_len);
