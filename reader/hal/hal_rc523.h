// RC523/PN512 hardware abstraction layer (HAL): context record, register access and the chip
// primitives (FIFO, interrupt wait, time-out programming and timer wait, field, buffer views),
// implemented in hal_rc523.cpp; configuration by identifier and protocol settings, implemented
// in hal_rc523_config.cpp on top of the primitives.
//
// The HAL owns no memory: the caller lends a transmit and a receive buffer (the first byte of
// each is never touched) and the context record. Every register access is one exchange of the
// bus layer (reader/bus). The exchange engine is in hal_rc523_exchange.h, MIFARE Classic
// authentication and the auxiliary chip commands in hal_rc523_aux.h, the generic entries that
// check the context identifier in hal.h; hal_internal.h draws the layers (calls only go down).
#pragma once

#include "reader/bus/reader_bus.h"
#include "reader/keystore/keystore.h"
#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t HAL_RC523_ID = 0x0202; // COMP_HAL, implementation 2

// Card types (bProtocol).
constexpr uint8_t CARDTYPE_CURRENT = 0; // ApplyProtocolSettings: re-apply the current one
constexpr uint8_t CARDTYPE_ISO14443A = 1;
constexpr uint8_t CARDTYPE_ISO14443B = 2;
constexpr uint8_t CARDTYPE_FELICA = 3;
constexpr uint8_t CARDTYPE_PASSIVE_INITIATOR = 7;
constexpr uint8_t CARDTYPE_PASSIVE_TARGET = 8;

// Configuration identifiers.
constexpr uint16_t HWCFG_PARITY = 0;
constexpr uint16_t HWCFG_TX_CRC = 1;
constexpr uint16_t HWCFG_RX_CRC = 2;
constexpr uint16_t HWCFG_TX_LAST_BITS = 3;
constexpr uint16_t HWCFG_RX_LAST_BITS = 4;
constexpr uint16_t HWCFG_RX_ALIGN = 5;
constexpr uint16_t HWCFG_RX_WAIT = 6;
constexpr uint16_t HWCFG_CLEAR_AFTER_COLL = 8;
constexpr uint16_t HWCFG_TX_RATE = 9;
constexpr uint16_t HWCFG_RX_RATE = 10;
constexpr uint16_t HWCFG_MOD_INDEX = 11;
constexpr uint16_t HWCFG_FORCE_ASK100 = 12;
constexpr uint16_t HWCFG_TIMEOUT_US = 13;
constexpr uint16_t HWCFG_TIMEOUT_MS = 14;
constexpr uint16_t HWCFG_TIMING_MODE = 16;
constexpr uint16_t HWCFG_TIMING_US = 17;
constexpr uint16_t HWCFG_TIMING_MS = 18;
constexpr uint16_t HWCFG_FIELD_OFF_TIME = 19;
constexpr uint16_t HWCFG_FIELD_RECOVERY_TIME = 20;
constexpr uint16_t HWCFG_CRYPTO1_OFF = 46;
constexpr uint16_t HWCFG_ADDITIONAL_INFO = 47;
constexpr uint16_t HWCFG_RX_START_POS = 48;
constexpr uint16_t HWCFG_RX_BUF_SIZE = 49;
constexpr uint16_t HWCFG_TX_BUF_SIZE = 50;
constexpr uint16_t HWCFG_TX_BUF_LEN = 51;
constexpr uint16_t HWCFG_TX_BUF_BYTE = 52;
constexpr uint16_t HWCFG_FIFO_PRELOAD_MAX = 53;
constexpr uint16_t HWCFG_BUS_ADDRESSING = 64;
constexpr uint16_t HWCFG_SERIAL_BAUD = 65;
constexpr uint16_t HWCFG_RF_RESET_ON_TIMEOUT = 80;

constexpr uint16_t HAL_SHADOW_COUNT = 15; // identifiers 0..14

// Chip registers the HAL uses.
namespace rc523reg {
constexpr uint8_t CommandReg = 0x01;
constexpr uint8_t ComIEnReg = 0x02;
constexpr uint8_t DivIEnReg = 0x03;
constexpr uint8_t ComIrqReg = 0x04;
constexpr uint8_t DivIrqReg = 0x05;
constexpr uint8_t ErrorReg = 0x06;
constexpr uint8_t Status1Reg = 0x07;
constexpr uint8_t Status2Reg = 0x08;
constexpr uint8_t FIFODataReg = 0x09;
constexpr uint8_t FIFOLevelReg = 0x0A;
constexpr uint8_t WaterLevelReg = 0x0B;
constexpr uint8_t ControlReg = 0x0C;
constexpr uint8_t BitFramingReg = 0x0D;
constexpr uint8_t CollReg = 0x0E;
constexpr uint8_t ModeReg = 0x11;
constexpr uint8_t TxModeReg = 0x12;
constexpr uint8_t RxModeReg = 0x13;
constexpr uint8_t TxControlReg = 0x14;
constexpr uint8_t TxAutoReg = 0x15;
constexpr uint8_t RxSelReg = 0x17;
constexpr uint8_t RxThresholdReg = 0x18;
constexpr uint8_t ManualRCVReg = 0x1D;
constexpr uint8_t TypeBReg = 0x1E;
constexpr uint8_t SerialSpeedReg = 0x1F;
constexpr uint8_t CRCResultRegH = 0x21;
constexpr uint8_t CRCResultRegL = 0x22;
constexpr uint8_t GsNOffReg = 0x23;
constexpr uint8_t ModWidthReg = 0x24;
constexpr uint8_t RFCfgReg = 0x26;
constexpr uint8_t GsNOnReg = 0x27;
constexpr uint8_t CWGsPReg = 0x28;
constexpr uint8_t ModGsPReg = 0x29;
constexpr uint8_t TModeReg = 0x2A;
constexpr uint8_t TPrescalerReg = 0x2B;
constexpr uint8_t TReloadRegH = 0x2C;
constexpr uint8_t TReloadRegL = 0x2D;
constexpr uint8_t TCounterValRegH = 0x2E;
constexpr uint8_t TCounterValRegL = 0x2F;
constexpr uint8_t VersionReg = 0x37;
} // namespace rc523reg

// Chip commands (CommandReg bits 3..0).
constexpr uint8_t RC523_CMD_IDLE = 0x00;
constexpr uint8_t RC523_CMD_CONFIGURE = 0x01;
constexpr uint8_t RC523_CMD_RANDOM_ID = 0x02;
constexpr uint8_t RC523_CMD_CALC_CRC = 0x03;
constexpr uint8_t RC523_CMD_TRANSMIT = 0x04;
constexpr uint8_t RC523_CMD_NO_CMD_CHANGE = 0x07;
constexpr uint8_t RC523_CMD_RECEIVE = 0x08;
constexpr uint8_t RC523_CMD_TRANSCEIVE = 0x0C;
constexpr uint8_t RC523_CMD_AUTOCOLL = 0x0D;
constexpr uint8_t RC523_CMD_MF_AUTHENT = 0x0E;
constexpr uint8_t RC523_CMD_SOFT_RESET = 0x0F;

// ComIrqReg / ComIEnReg bits; DivIrqReg / DivIEnReg bit.
constexpr uint8_t RC523_IRQ_TX = 0x40;
constexpr uint8_t RC523_IRQ_RX = 0x20;
constexpr uint8_t RC523_IRQ_IDLE = 0x10;
constexpr uint8_t RC523_IRQ_HIALERT = 0x08;
constexpr uint8_t RC523_IRQ_ERR = 0x02;
constexpr uint8_t RC523_IRQ_TIMER = 0x01;
constexpr uint8_t RC523_DIVIRQ_CRC = 0x04;

// Interrupt source sets the HAL waits on (ComIEnReg bits).
// The transmit phase ends on the last bit sent or on the command ending by itself.
constexpr uint8_t RC523_IRQS_TX_DONE = RC523_IRQ_TX | RC523_IRQ_IDLE; // 0x50
// The receive wait also wakes on HiAlert so that a long answer is drained before the FIFO fills.
constexpr uint8_t RC523_IRQS_RX_WAIT =
    RC523_IRQ_RX | RC523_IRQ_IDLE | RC523_IRQ_HIALERT | RC523_IRQ_ERR | RC523_IRQ_TIMER; // 0x3B
// An answer (or the attempt) is over: end of frame, command ended, error or time-out.
constexpr uint8_t RC523_IRQS_RX_END =
    RC523_IRQ_RX | RC523_IRQ_IDLE | RC523_IRQ_ERR | RC523_IRQ_TIMER; // 0x33
// Enabled before MFAuthent is loaded: the command ending or the time-out.
constexpr uint8_t RC523_IRQS_AUTH_ENABLE = RC523_IRQ_IDLE | RC523_IRQ_TIMER; // 0x11
// An auxiliary command ended by itself or with an error.
constexpr uint8_t RC523_IRQS_CMD_END = RC523_IRQ_IDLE | RC523_IRQ_ERR; // 0x12
// The chip timer ran out (Wait), or an error stopped it.
constexpr uint8_t RC523_IRQS_TIMER_END = RC523_IRQ_ERR | RC523_IRQ_TIMER; // 0x03
// Writing this to ComIrqReg / DivIrqReg (Set bit 0) clears every flag.
constexpr uint8_t RC523_IRQ_CLEAR_ALL = 0x7F;

// Status1Reg bits (read-only).
constexpr uint8_t RC523_STATUS1_CRC_READY = 0x20; // 1: the CRC unit has processed all data
constexpr uint8_t RC523_STATUS1_IRQ = 0x10;       // 1: an enabled interrupt flag is set
constexpr uint8_t RC523_STATUS1_TRUNNING = 0x08;  // 1: the timer is counting
// Status2Reg bit 3 MFCrypto1On: 1 after a successful MFAuthent; cleared only by software.
constexpr uint8_t RC523_STATUS2_CRYPTO1_ON = 0x08;
// ControlReg: bit 6 TStartNow (write-only, 1 starts the timer); bits 2..0 RxLastBits
// (read-only, valid bits of the last byte received, 0 = 8).
constexpr uint8_t RC523_CONTROL_TSTART_NOW = 0x40;
constexpr uint8_t RC523_CONTROL_RX_LAST_BITS = 0x07;
// BitFramingReg bit 7 StartSend: 1 starts the transmission of a Transceive.
constexpr uint8_t RC523_BITFRAMING_START_SEND = 0x80;
// FIFOLevelReg: bit 7 FlushBuffer (write-only, 1 empties the FIFO); bits 6..0 bytes held.
constexpr uint8_t RC523_FIFO_FLUSH = 0x80;
constexpr uint8_t RC523_FIFO_LEVEL_MASK = 0x7F;
// TModeReg bit 7 TAuto: 1 starts the timer at the end of every transmission.
constexpr uint8_t RC523_TMODE_TAUTO = 0x80;

// ErrorReg bits.
constexpr uint8_t RC523_ERR_WR = 0x80;
constexpr uint8_t RC523_ERR_TEMP = 0x40;
constexpr uint8_t RC523_ERR_BUFFER_OVFL = 0x10;
constexpr uint8_t RC523_ERR_COLL = 0x08;
constexpr uint8_t RC523_ERR_CRC = 0x04;
constexpr uint8_t RC523_ERR_PARITY = 0x02;
constexpr uint8_t RC523_ERR_PROTOCOL = 0x01;

constexpr uint16_t RC523_FIFO_BYTES = 64;

// Timer constants (single precision, as the time-out arithmetic uses them).
constexpr float RC523_CHIP_MHZ = 13.56f;         // ticks of the chip clock per microsecond
constexpr float RC523_TIMEOUT_BIAS_BASE = 9.44f; // bias = 9.44 / (rx rate + 1) x 4.8 us
constexpr float RC523_TIMEOUT_BIAS_FACTOR = 4.8f;
constexpr float RC523_FELICA_EXTENSION_US = 240.0f;
constexpr float RC523_LONGEST_TIMEOUT_US = 39586812.0f;
constexpr uint16_t RC523_LONGEST_WAIT_CHUNK_MS = 39585;

// Bound of the interrupt wait and of the transmit feeding loop, in bus accesses. Each access is
// a register read over I2C (the start-up selects I2C addressing), at least 39 SCL clocks of
// 2.5 us at 400 kHz = 97.5 us. The longest time-out the chip timer can hold (39 586 812 us)
// therefore ends within this many accesses; a chip that has not raised its interrupt by then
// never will, and the wait gives up with 0x020B instead of hanging the door.
constexpr uint32_t RC523_FASTEST_ACCESS_NS = 97500;
constexpr uint32_t RC523_POLL_BOUND_ACCESSES =
    static_cast<uint32_t>(39586812ull * 1000ull / RC523_FASTEST_ACCESS_NS + 1);

// After the context's deadline has passed, how long the interrupt wait still polls before it
// gives up with 0x020B. A chip timer clamped to the deadline raises its interrupt within its
// receive bias (45 us at 106 kbit/s) after it, and an answer that began before the deadline
// ends within the air time of a full receive buffer (511 bytes, 43 ms at 106 kbit/s); a chip
// that has raised nothing by then is not going to.
constexpr uint32_t RC523_DEADLINE_GRACE_US = 50000;

struct phhalHw_Rc523_Context {
    uint16_t wIdentifier;               // HAL_RC523_ID after init
    ReaderBus_Context *pBusCtx;         // bus layer below
    phKeyStore_Context *pKeyStoreCtx;   // key store for MfcAuthenticateKeyNo, may be null
    uint8_t *pTxBuf;                    // caller's transmit buffer + 1
    uint16_t wTxCapacity;               // caller's size - 1
    uint16_t wTxLen;                    // bytes held in the transmit buffer
    uint8_t *pRxBuf;                    // caller's receive buffer + 1
    uint16_t wRxCapacity;               // caller's size - 1
    uint16_t wRxLen;                    // last received frame, counted from pRxBuf
    uint16_t wRxStart;                  // offset at which received data is stored
    uint16_t wFifoPreloadMax;           // FIFO bytes written before a command starts (0..64)
    uint8_t bProtocol;                  // card type
    uint16_t wShadow[HAL_SHADOW_COUNT]; // configuration value per identifier 0..14
    uint16_t wMeasureMode;              // timing measurement mode (identifier 16)
    uint8_t bTimeoutUnitMs;             // 1: the time-out in force was set in ms
    uint32_t dwMeasuredUs;              // timing measurement counter
    uint16_t wFieldOffMs;               // field-off time of a field reset
    uint16_t wFieldRecoveryMs;          // wait after the field is back on
    uint16_t wAddInfo;                  // valid bits / collision position / byte index
    uint8_t bBusAddressing;             // 0 serial, 1 SPI, 2 I2C
    uint8_t bResetFieldOnTimeout;       // 1: field reset after a receive time-out
    uint64_t qwDeadlineUs;              // plat_monotonic_us() by which exchanges and waits end;
                                        // 0: none (see phhalHw_Rc523_SetDeadline)
    uint8_t bTimerCut;                  // 1: the chip timer was cut short to the deadline
    uint8_t bLogRx;                     // 1: received frames are printed (after init); 0: not,
                                        // for a dialogue whose frames carry secrets
};

// Initialises the context on the caller's buffers (usable capacity = size - 1 each; the first
// byte of each buffer is never used). Results: 0x0220 for a wrong context size; 0x0221 for a
// buffer size of 0; otherwise 0 with every field but wShadow at its initial value. No chip
// access.
[[nodiscard]] ReaderStatus phhalHw_Rc523_Init(phhalHw_Rc523_Context *ctx, uint16_t size,
                                              ReaderBus_Context *bus, phKeyStore_Context *keystore,
                                              uint8_t *tx_buf, uint16_t tx_size, uint8_t *rx_buf,
                                              uint16_t rx_size);

// Bounds every exchange and wait from now on by `deadline_us` (a time of plat_monotonic_us), or
// lifts the bound (0). While a deadline is set: the chip timer of an exchange or a wait is
// programmed to expire by the deadline at the latest (the configured time-out in the shadow is
// kept; only the timer is shortened); an exchange (other than one that only buffers) or a wait
// asked for once the deadline has passed gives 0x0201 at once, without touching the chip; and
// the interrupt wait gives up with 0x020B once RC523_DEADLINE_GRACE_US have gone by after it.
// Whatever a card answers, the HAL thus returns within the grace (plus a few register accesses)
// after the deadline. No chip access.
void phhalHw_Rc523_SetDeadline(phhalHw_Rc523_Context *ctx, uint64_t deadline_us);

// One register write / read through the bus in the context's addressing mode. Results: 0, the
// bus error 0x010B unchanged, or 0x020B when the bus moved the wrong number of bytes (or, in
// serial mode, the echo differs).
[[nodiscard]] ReaderStatus phhalHw_Rc523_WriteRegister(phhalHw_Rc523_Context *ctx, uint8_t address,
                                                       uint8_t value);
[[nodiscard]] ReaderStatus phhalHw_Rc523_ReadRegister(phhalHw_Rc523_Context *ctx, uint8_t address,
                                                      uint8_t *value);
// `length` writes / reads of one register (the FIFO), stopping at the first error.
[[nodiscard]] ReaderStatus phhalHw_Rc523_WriteMultiple(phhalHw_Rc523_Context *ctx, uint8_t address,
                                                       const uint8_t *data, uint16_t length);
[[nodiscard]] ReaderStatus phhalHw_Rc523_ReadMultiple(phhalHw_Rc523_Context *ctx, uint8_t address,
                                                      uint16_t length, uint8_t *data);

// Configuration by identifier (HWCFG_*). Results: 0; 0x0221 value outside its set; 0x0204
// buffer position or length out of range; 0x0222 value not representable (GetConfig of 13, 17,
// 18); 0x0223 unknown identifier, or the wrong direction; 0x027F unknown SerialSpeedReg value;
// register access errors. A refused SetConfig writes no register and keeps the shadow.
[[nodiscard]] ReaderStatus phhalHw_Rc523_SetConfig(phhalHw_Rc523_Context *ctx, uint16_t id,
                                                   uint16_t value);
[[nodiscard]] ReaderStatus phhalHw_Rc523_GetConfig(phhalHw_Rc523_Context *ctx, uint16_t id,
                                                   uint16_t *value);

// Loads the registers and default configuration of `card_type` (CARDTYPE_*; 0 re-applies the
// current type from the shadow). Unknown types give 0x0221 (after bProtocol and the shadow were
// changed, before any register write). The first failing step is returned; earlier writes stay.
[[nodiscard]] ReaderStatus phhalHw_Rc523_ApplyProtocolSettings(phhalHw_Rc523_Context *ctx,
                                                               uint8_t card_type);

// Field on (TxControlReg | 0x03; 0x0225 in the passive-target protocol, nothing written) and
// off (TxControlReg & 0xFC). Neither waits.
[[nodiscard]] ReaderStatus phhalHw_Rc523_FieldOn(phhalHw_Rc523_Context *ctx);
[[nodiscard]] ReaderStatus phhalHw_Rc523_FieldOff(phhalHw_Rc523_Context *ctx);

// Waits `time` microseconds (unit 0) or milliseconds (unit 1) on the chip timer, in chunks of at
// most 39 585 ms, then programs the receive time-out in force again. 0x0221 for unit > 1. With a
// deadline set the wait ends by it at the latest, and once it has passed 0x0201 at once.
[[nodiscard]] ReaderStatus phhalHw_Rc523_Wait(phhalHw_Rc523_Context *ctx, uint8_t unit,
                                              uint16_t time);

// Field off, wait wFieldOffMs, field on, wait wFieldRecoveryMs. First failure returned.
[[nodiscard]] ReaderStatus phhalHw_Rc523_FieldReset(phhalHw_Rc523_Context *ctx);

// Idle, all interrupt flags cleared, SoftReset. Does not wait for the reset to finish.
[[nodiscard]] ReaderStatus phhalHw_Rc523_SoftReset(phhalHw_Rc523_Context *ctx);

// Waits for one of the enabled interrupt sources (`com_en` ComIEnReg bits, `div_en` DivIEnReg
// bits) by polling Status1Reg's IRq bit, then disables them again and reads ComIrqReg /
// DivIrqReg into the outputs that are not null. Results: 0; 0x027F when both bit sets are 0;
// 0x020B when the IRq bit has not shown within RC523_POLL_BOUND_ACCESSES reads, or by
// RC523_DEADLINE_GRACE_US after the context's deadline (the sources are disabled again, the
// chip is left idle with its FIFO flushed, the outputs untouched); register access errors.
[[nodiscard]] ReaderStatus phhalHw_Rc523_WaitIrq(phhalHw_Rc523_Context *ctx, uint8_t com_en,
                                                 uint8_t div_en, uint8_t *com_irq,
                                                 uint8_t *div_irq);

// Writes as many of `length` bytes as fit into the FIFO; *written = bytes written. Result 0x0204
// when not all fitted (the caller writes the rest later), else 0.
[[nodiscard]] ReaderStatus phhalHw_Rc523_WriteFifo(phhalHw_Rc523_Context *ctx, const uint8_t *data,
                                                   uint16_t length, uint16_t *written);
// Reads what the FIFO holds, at most `max_bytes`, into `data`; *read = bytes read. When the FIFO
// holds more: reads `max_bytes`, flushes, returns 0x0204.
[[nodiscard]] ReaderStatus phhalHw_Rc523_ReadFifo(phhalHw_Rc523_Context *ctx, uint16_t max_bytes,
                                                  uint8_t *data, uint16_t *read);
[[nodiscard]] ReaderStatus phhalHw_Rc523_FlushFifo(phhalHw_Rc523_Context *ctx);

// Programs the chip timer for `value` microseconds (unit 0) or milliseconds (unit 1) plus the
// receive bias (and the FeliCa extension), shortened to the time left before the context's
// deadline when one is set. 0x0222 when the time exceeds 39 586 812 us (the timer keeps its
// previous setting).
[[nodiscard]] ReaderStatus phhalHw_Rc523_ProgramTimeout(phhalHw_Rc523_Context *ctx, uint8_t unit,
                                                        uint16_t value);

// Buffer views: pointer, bytes held, capacity (see the context fields). The scratch area's
// length is always 0.
void phhalHw_Rc523_GetTxBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                               uint16_t *capacity);
void phhalHw_Rc523_GetRxBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                               uint16_t *capacity);
void phhalHw_Rc523_GetScratchBuffer(phhalHw_Rc523_Context *ctx, uint8_t **buf, uint16_t *len,
                                    uint16_t *capacity);
