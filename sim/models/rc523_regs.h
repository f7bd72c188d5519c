// Register table of the RC523/PN512 reader chip (shared by the chip model and its tests).
//
// One row per address 0x00-0x3F: name, value after power-on or SoftReset, and the bits a host
// write stores directly. Registers with side effects (command, interrupt flags with their
// Set1/Set2 selector, FIFO, control bits, computed status and counter values) are handled by
// address in the model; their mask here lists the plainly stored bits only.
#pragma once

#include <array>
#include <cstdint>

struct Rc523Register {
    uint8_t address;
    const char *name;
    uint8_t reset;    // value after power-on / SoftReset
    uint8_t writable; // bits a host write stores (1 = stored; 0 = read-only, reserved or handled)
};

// Addresses used by the model.
namespace rc523 {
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

// Commands (CommandReg bits 3..0).
constexpr uint8_t CMD_IDLE = 0x0;
constexpr uint8_t CMD_MEM = 0x1; // Configure on the PN512
constexpr uint8_t CMD_GENERATE_RANDOM_ID = 0x2;
constexpr uint8_t CMD_CALC_CRC = 0x3;
constexpr uint8_t CMD_TRANSMIT = 0x4;
constexpr uint8_t CMD_NO_CMD_CHANGE = 0x7;
constexpr uint8_t CMD_RECEIVE = 0x8;
constexpr uint8_t CMD_TRANSCEIVE = 0xC;
constexpr uint8_t CMD_AUTOCOLL = 0xD;
constexpr uint8_t CMD_MF_AUTHENT = 0xE;
constexpr uint8_t CMD_SOFT_RESET = 0xF;

// ComIrqReg / ComIEnReg bits (bit 7 of ComIrqReg is Set1: 1 sets the bits written as 1, 0
// clears them; bit 7 of ComIEnReg inverts the IRQ pin).
constexpr uint8_t IRQ_SET = 0x80;
constexpr uint8_t IRQ_TX = 0x40;
constexpr uint8_t IRQ_RX = 0x20;
constexpr uint8_t IRQ_IDLE = 0x10;
constexpr uint8_t IRQ_HIALERT = 0x08;
constexpr uint8_t IRQ_LOALERT = 0x04;
constexpr uint8_t IRQ_ERR = 0x02;
constexpr uint8_t IRQ_TIMER = 0x01;
// DivIrqReg bits (bit 7 Set2 as above).
constexpr uint8_t DIVIRQ_CRC = 0x04;
constexpr uint8_t DIVIRQ_MASK = 0x1F; // SiginAct, Mode, CRC, RfOn, RfOff

// ErrorReg bits (read-only; a command start clears all but TempErr).
constexpr uint8_t ERR_WR = 0x80;
constexpr uint8_t ERR_TEMP = 0x40;
constexpr uint8_t ERR_BUFFER_OVFL = 0x10;
constexpr uint8_t ERR_COLL = 0x08;
constexpr uint8_t ERR_CRC = 0x04;
constexpr uint8_t ERR_PARITY = 0x02;
constexpr uint8_t ERR_PROTOCOL = 0x01;

// Status1Reg bits (read-only, computed).
constexpr uint8_t ST1_CRC_OK = 0x40;
constexpr uint8_t ST1_CRC_READY = 0x20;
constexpr uint8_t ST1_IRQ = 0x10;
constexpr uint8_t ST1_TRUNNING = 0x08;
constexpr uint8_t ST1_HIALERT = 0x02;
constexpr uint8_t ST1_LOALERT = 0x01;
// Status2Reg bit 3: MFCrypto1On (set by a successful MFAuthent only; the host clears it).
constexpr uint8_t ST2_CRYPTO1_ON = 0x08;

constexpr size_t FIFO_BYTES = 64;
} // namespace rc523

// The register table. Reset values of the RC522/PN512 family; VersionReg's value comes from the
// chip variant (Rc523Variant).
constexpr std::array<Rc523Register, 64> RC523_REGISTERS = {{
    {0x00, "Reserved00", 0x00, 0x00},
    {0x01, "CommandReg", 0x20, 0x30}, // 5 RcvOff, 4 PowerDown stored; 3..0 command: handled
    {0x02, "ComIEnReg", 0x80, 0xFF},
    {0x03, "DivIEnReg", 0x00, 0x9F},
    {0x04, "ComIrqReg", 0x14, 0x00},    // Set1 selector: handled
    {0x05, "DivIrqReg", 0x00, 0x00},    // Set2 selector: handled
    {0x06, "ErrorReg", 0x00, 0x00},     // read-only
    {0x07, "Status1Reg", 0x21, 0x00},   // read-only, computed
    {0x08, "Status2Reg", 0x00, 0xC8},   // 7 TempSensClear (action), 6 I2CForceHS, 3 MFCrypto1On
                                        // (host clears only): handled; 2..0 modem state RO
    {0x09, "FIFODataReg", 0x00, 0x00},  // handled
    {0x0A, "FIFOLevelReg", 0x00, 0x00}, // 7 FlushBuffer (write-only): handled; 6..0 RO
    {0x0B, "WaterLevelReg", 0x08, 0x3F},
    {0x0C, "ControlReg", 0x10, 0x10},    // 7 TStopNow, 6 TStartNow write-only; 4 Initiator; 2..0 RO
    {0x0D, "BitFramingReg", 0x00, 0x77}, // 7 StartSend write-only; 6..4 RxAlign; 2..0 TxLastBits
    {0x0E, "CollReg", 0xA0, 0x80},       // 7 ValuesAfterColl; 5 CollPosNotValid, 4..0 CollPos RO
    {0x0F, "Reserved0F", 0x00, 0x00},
    {0x10, "Reserved10", 0x00, 0x00},
    {0x11, "ModeReg", 0x3F, 0xFB},
    {0x12, "TxModeReg", 0x00, 0xFF},
    {0x13, "RxModeReg", 0x00, 0xFF},
    {0x14, "TxControlReg", 0x80, 0xFF},
    {0x15, "TxAutoReg", 0x00, 0xFF},
    {0x16, "TxSelReg", 0x10, 0x3F},
    {0x17, "RxSelReg", 0x84, 0xFF},
    {0x18, "RxThresholdReg", 0x84, 0xF7},
    {0x19, "DemodReg", 0x4D, 0xFF},
    {0x1A, "FelNFC1Reg", 0x00, 0xFF},
    {0x1B, "FelNFC2Reg", 0x00, 0xFF},
    {0x1C, "MifNFCReg", 0x62, 0xFF},
    {0x1D, "ManualRCVReg", 0x00, 0x7F},
    {0x1E, "TypeBReg", 0x00, 0xFF},
    {0x1F, "SerialSpeedReg", 0xEB, 0xFF},
    {0x20, "Reserved20", 0x00, 0x00},
    {0x21, "CRCResultRegH", 0xFF, 0x00},
    {0x22, "CRCResultRegL", 0xFF, 0x00},
    {0x23, "GsNOffReg", 0x88, 0xFF},
    {0x24, "ModWidthReg", 0x26, 0xFF},
    {0x25, "TxBitPhaseReg", 0x87, 0xFF},
    {0x26, "RFCfgReg", 0x48, 0xFF},
    {0x27, "GsNOnReg", 0x88, 0xFF},
    {0x28, "CWGsPReg", 0x20, 0x3F},
    {0x29, "ModGsPReg", 0x20, 0x3F},
    {0x2A, "TModeReg", 0x00, 0xFF},
    {0x2B, "TPrescalerReg", 0x00, 0xFF},
    {0x2C, "TReloadRegH", 0x00, 0xFF},
    {0x2D, "TReloadRegL", 0x00, 0xFF},
    {0x2E, "TCounterValRegH", 0x00, 0x00}, // read-only, computed
    {0x2F, "TCounterValRegL", 0x00, 0x00}, // read-only, computed
    {0x30, "Reserved30", 0x00, 0x00},
    {0x31, "TestSel1Reg", 0x00, 0xFF},
    {0x32, "TestSel2Reg", 0x00, 0xFF},
    {0x33, "TestPinEnReg", 0x80, 0xFF},
    {0x34, "TestPinValueReg", 0x00, 0xFF},
    {0x35, "TestBusReg", 0x00, 0x00},
    {0x36, "AutoTestReg", 0x40, 0x4F},
    {0x37, "VersionReg", 0x00, 0x00}, // read-only; value from the variant
    {0x38, "AnalogTestReg", 0x00, 0xFF},
    {0x39, "TestDAC1Reg", 0x00, 0x3F},
    {0x3A, "TestDAC2Reg", 0x00, 0x3F},
    {0x3B, "TestADCReg", 0x00, 0x00},
    {0x3C, "Reserved3C", 0x00, 0x00},
    {0x3D, "Reserved3D", 0x00, 0x00},
    {0x3E, "Reserved3E", 0x00, 0x00},
    {0x3F, "Reserved3F", 0x00, 0x00},
}};

constexpr bool rc523_table_in_address_order() {
    for (size_t i = 0; i < RC523_REGISTERS.size(); ++i)
        if (RC523_REGISTERS[i].address != i)
            return false;
    return true;
}
static_assert(rc523_table_in_address_order(), "row i describes address i");

// Chip variants differ in what VersionReg reports.
struct Rc523Variant {
    const char *name;
    uint8_t version;
};
constexpr Rc523Variant RC523_VARIANT_PN512_V1{"PN512 v1", 0x80};
constexpr Rc523Variant RC523_VARIANT_PN512_V2{"PN512 v2", 0x82};
constexpr Rc523Variant RC523_VARIANT_RC522_V1{"RC522 v1", 0x91};
constexpr Rc523Variant RC523_VARIANT_RC522_V2{"RC522 v2", 0x92};
constexpr Rc523Variant RC523_VARIANT_CLONE{"clone", 0x88};
