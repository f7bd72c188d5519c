// Reader start-up, card detection and shut-down. See reader.h.
//
// The daemon's reader (Pn512Reader: its reader stack with every layer's context, the HAL's two
// 512-byte buffers, the key store's arrays and a 256-byte scratch buffer for the chip version
// and the ATS, the expander it is handed and the state of the last poll) exists once per
// process, here.
#include "reader/reader.h"

#include "devices/reader_power.h"
#include "devices/tca6424a.h"
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"
#include "reader/reader_stack.h"
#include "reader/reader_status.h"
#include "reader/tools/print_util.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <utility>

Pn512Reader pn512_reader{};

namespace {
constexpr useconds_t POWER_SETTLE_US = 20000; // the power switch needs time to settle
constexpr const char *PN512_PATH = "/dev/pn512";
constexpr uint8_t VERSION_REG = 0x37;

// DESFire GetVersion: the command, its continuation and the status bytes of the three answers.
constexpr uint8_t DESFIRE_GET_VERSION = 0x60;
constexpr uint8_t DESFIRE_ADDITIONAL_FRAME = 0xAF;
constexpr uint8_t DESFIRE_OK = 0x00;
// Answer lengths, status byte included: 7 hardware bytes, 7 software bytes, then UID (7),
// batch number (5), week and year of production.
constexpr uint16_t VERSION_PART_BYTES = 1 + 7;
constexpr uint16_t VERSION_LAST_PART_BYTES = 1 + 14;
constexpr uint8_t DESFIRE_UID_BYTES = 7;

void print_labelled(const char *label, const uint8_t *bytes, uint32_t len_bytes) {
    print_title(label);
    print_hex_bytes(bytes, len_bytes);
}

// Hands the complete UID the ISO 14443-3A layer kept to the caller, with the diagnostic line.
void hand_over_serial_number(ReaderStack *stack, uint8_t *uid, uint8_t *uid_len) {
    uint8_t serial[DETECT_UID_BYTES] = {};
    uint8_t serial_len = 0;
    // Without a complete UID the layer refuses and the length stays 0.
    (void)phpalI14443p3a_GetSerialNo(&stack->p3a, serial, &serial_len);
    std::printf("phpalI14443p3a_GetSerialNo uidLen:%d, uid:%x:%x:%x:%x\n", serial_len, serial[0],
                serial[1], serial[2], serial[3]);
    std::memcpy(uid, serial, serial_len);
    *uid_len = serial_len;
}

// One GetVersion exchange; the answer must carry `status` and be `min_bytes` long (exactly, when
// `exact`). A short or failed answer would leave bytes of an earlier frame in its place.
ReaderStatus version_exchange(ReaderStack *stack, uint8_t command, uint8_t status,
                              uint16_t min_bytes, bool exact, uint8_t **answer) {
    uint16_t answer_len = 0;
    ReaderStatus st =
        phpalI14443p4_Exchange(&stack->p4, EXCHANGE_OPT_DEFAULT, &command, 1, answer, &answer_len);
    if (st != 0)
        return st;
    bool length_ok = exact ? answer_len == min_bytes : answer_len >= min_bytes;
    if (!length_ok || (*answer)[0] != status)
        return COMP_I14443P4 | ERR_PROTOCOL;
    return 0;
}

// Row a of the identification: an ISO 14443-4 card is activated and asked for its DESFire
// version information, whose last part carries the 7-byte UID.
uint32_t identify_iso14443_4(ReaderStack *stack, uint8_t *uid, uint8_t *uid_len) {
    print_title("ISO-4 compliant card detected\n");
    // The FSDI and CID the 4A context holds: 0 and 0 (RATS E0 00, a 16-byte reader frame).
    ReaderStatus st = reader_stack_activate_4(stack, stack->p4a.bFsdi, stack->p4a.bCid);
    if (st != 0)
        return st;
    // After a successful RATS the block protocol takes the 4A context's parameters without
    // fail (RATS keeps FWI, FSCI, FSDI and CID in range), so both lines stand for their step.
    print_title("**** ATS successful\n");
    print_title("**** Set Protocol successful\n");

    uint8_t *answer = nullptr;
    st = version_exchange(stack, DESFIRE_GET_VERSION, DESFIRE_ADDITIONAL_FRAME, VERSION_PART_BYTES,
                          true, &answer);
    if (st != 0)
        return st;
    print_labelled("\nThe vendor ID is:", &answer[1], 1);
    print_labelled("\nThe type is:", &answer[2], 1);
    print_labelled("\nThe subtype is:", &answer[3], 1);
    print_labelled("\nThe major version number is:", &answer[4], 1);
    print_labelled("\nThe minor version number is:", &answer[5], 1);
    print_labelled("\nThe storage size is:", &answer[6], 1);
    print_labelled("\nThe communication protocol type is:", &answer[7], 1);
    print_title("\n\n");

    st = version_exchange(stack, DESFIRE_ADDITIONAL_FRAME, DESFIRE_ADDITIONAL_FRAME,
                          VERSION_PART_BYTES, true, &answer);
    if (st != 0)
        return st;
    st = version_exchange(stack, DESFIRE_ADDITIONAL_FRAME, DESFIRE_OK, VERSION_LAST_PART_BYTES,
                          false, &answer);
    if (st != 0)
        return st;
    print_labelled("\nThe UID is:", &answer[1], 7);
    print_labelled("\nThe production patch number is:", &answer[8], 5);
    print_labelled("\nThe calendar week of production is:", &answer[13], 1);
    print_labelled("\nThe year of production is:", &answer[14], 1);
    print_title("\n\n");

    std::memcpy(uid, &answer[1], DESFIRE_UID_BYTES);
    *uid_len = DESFIRE_UID_BYTES;
    std::puts("*********phpalI14443p4a_DesfireAuthenticate end*******");
    return CARD_DESFIRE;
}

// The identification by SAK and ATQA: rows tested in order, the first that applies decides.
// A row applies when (SAK & sak_mask) == sak_value and its ATQA test holds. The order carries
// meaning: a row may rely on every earlier row not having applied (rows c and d take every SAK
// 0x09, so the rows e to h1 see a SAK with bit 3 set other than 0x09, and so on).
enum class AtqaTest : uint8_t {
    Any,
    Byte0Masked, // (ATQA[0] & atqa_mask) == atqa_value
    Byte0Uid4,   // ATQA[0] is 0x02 or 0x04
    Byte0Uid7,   // ATQA[0] is 0x42 or 0x44
    Byte1Any,    // (ATQA[1] & atqa_mask) is not 0
};

enum class RowAction : uint8_t {
    GoOn,   // print the row's card line and test the next rows
    Decide, // print, hand the UID over when the row says so, return the row's card code
    Layer4, // the ISO 14443-4 path (identify_iso14443_4)
};

struct IdentifyRow {
    const char *name;
    uint8_t sak_mask;
    uint8_t sak_value;
    AtqaTest atqa;
    uint8_t atqa_mask;
    uint8_t atqa_value;
    RowAction action;
    const char *first_line; // printed before the UID hand-over, or null
    bool hands_over_uid;    // the serial number goes to the caller
    const char *card_line;  // printed after the hand-over, or null
    uint32_t code;          // the result of a Decide row
};

constexpr uint8_t SAK_LAYER4 = 0x20;      // ISO 14443-4 compliant (MIFARE Plus sec3 too)
constexpr uint8_t SAK_CLASSIC = 0x08;     // MIFARE Classic command set (Plus sec1)
constexpr uint8_t SAK_PLUS_SEC2 = 0x10;   // MIFARE Plus sec2
constexpr uint8_t SAK_UID_CASCADE = 0x04; // the UID was not complete at this level
constexpr uint8_t ATQA0_UID7 = 0x40;      // ATQA[0] bit 6: double-size UID
constexpr uint8_t ATQA0_4K = 0x02;        // ATQA[0] bit 1
constexpr uint8_t ATQA0_UID7_4K = ATQA0_UID7 | ATQA0_4K;

constexpr IdentifyRow IDENTIFY_ROWS[] = {
    {"a: ISO 14443-4", SAK_LAYER4, SAK_LAYER4, AtqaTest::Byte1Any, 0x03, 0, RowAction::Layer4,
     nullptr, false, nullptr, CARD_DESFIRE},
    {"b: Plus sec3", SAK_LAYER4, SAK_LAYER4, AtqaTest::Any, 0, 0, RowAction::GoOn,
     "\nMifare Plus sec3 card detected", false, nullptr, CARD_NONE},
    {"b1: Plus sec3, 4-byte UID", SAK_LAYER4, SAK_LAYER4, AtqaTest::Byte0Uid4, 0, 0,
     RowAction::Decide, nullptr, true, "\nMifare Plus  sec3 UID=4byte card detected",
     CARD_MFP_SEC3_UID4},
    {"b2: Plus sec3, 7-byte UID", SAK_LAYER4, SAK_LAYER4, AtqaTest::Byte0Uid7, 0, 0,
     RowAction::Decide, nullptr, true, "\nMifare Plus  sec3 UID=7byte card detected",
     CARD_MFP_SEC3_UID7},
    {"b3: Plus sec3, other ATQA", SAK_LAYER4, SAK_LAYER4, AtqaTest::Any, 0, 0, RowAction::Decide,
     nullptr, false, nullptr, CARD_NONE},
    {"c: Classic Mini, 7-byte UID", 0xFF, 0x09, AtqaTest::Byte0Masked, ATQA0_UID7, ATQA0_UID7,
     RowAction::Decide, nullptr, false, "\nMifare Classic Mini NUID card detected",
     CARD_MFC_MINI_NUID},
    {"d: Classic Mini", 0xFF, 0x09, AtqaTest::Any, 0, 0, RowAction::Decide, nullptr, true,
     "\nMifare Classic Mini card detected", CARD_MFC_MINI},
    {"e: Classic or Plus sec1 4K, 7-byte UID", SAK_CLASSIC, SAK_CLASSIC, AtqaTest::Byte0Masked,
     ATQA0_UID7_4K, ATQA0_UID7_4K, RowAction::Decide, nullptr, false,
     "\nMifare Classic or Plus sec1 4K NUID card detected", CARD_MFC_4K_NUID},
    {"f: Classic or Plus sec1 4K", SAK_CLASSIC, SAK_CLASSIC, AtqaTest::Byte0Masked, ATQA0_UID7_4K,
     ATQA0_4K, RowAction::Decide, nullptr, true, "\nMifare Classic or Plus sec1 4K card detected",
     CARD_MFC_4K},
    {"g: Classic 1K or Plus sec1 2K, 7-byte UID", SAK_CLASSIC, SAK_CLASSIC, AtqaTest::Byte0Masked,
     ATQA0_UID7_4K, ATQA0_UID7, RowAction::Decide, nullptr, false,
     "\nMifare Classic 1K or Plus sec1 2K NUID card detected", CARD_MFC_1K_NUID},
    {"h1: Classic 1K or Plus sec1 2K, UID not complete", SAK_CLASSIC | SAK_UID_CASCADE,
     SAK_CLASSIC | SAK_UID_CASCADE, AtqaTest::Byte0Masked, ATQA0_UID7_4K, 0, RowAction::Decide,
     "\nMifare Classic 1K or Plus sec1 2K UID not complete", true,
     "\nMifare Classic 1K or Plus sec1 2K card detected", CARD_MFC_1K},
    {"h2: Classic 1K or Plus sec1 2K", SAK_CLASSIC | SAK_UID_CASCADE, SAK_CLASSIC,
     AtqaTest::Byte0Masked, ATQA0_UID7_4K, 0, RowAction::Decide,
     "\nMifare Classic 1K or Plus sec1 2K UID complete but not support ISO1443-4\n", true,
     "\nMifare Classic 1K or Plus sec1 2K card detected", CARD_MFC_1K},
    {"i: Plus sec2", SAK_PLUS_SEC2, SAK_PLUS_SEC2, AtqaTest::Any, 0, 0, RowAction::GoOn,
     "\nMifare Plus sec2 card detected", false, nullptr, CARD_NONE},
    {"i1: Plus sec2 SAK 0x11, 4-byte UID", 0xFF, 0x11, AtqaTest::Byte0Uid4, 0, 0, RowAction::Decide,
     nullptr, true, "\nMifare Plus  sec2 UID=4byte card detected", CARD_MFP_SEC2_SAK11_UID4},
    {"i2: Plus sec2 SAK 0x11, 7-byte UID", 0xFF, 0x11, AtqaTest::Byte0Uid7, 0, 0, RowAction::Decide,
     nullptr, true, "\nMifare Plus  sec2 UID=7byte card detected", CARD_MFP_SEC2_SAK11_UID7},
    {"i3: Plus sec2, 4-byte UID", SAK_PLUS_SEC2, SAK_PLUS_SEC2, AtqaTest::Byte0Uid4, 0, 0,
     RowAction::Decide, nullptr, true, "\nMifare Plus  sec2 UID=4byte card detected",
     CARD_MFP_SEC2_UID4},
    {"i4: Plus sec2, 7-byte UID", SAK_PLUS_SEC2, SAK_PLUS_SEC2, AtqaTest::Byte0Uid7, 0, 0,
     RowAction::Decide, nullptr, true, "\nMifare Plus  sec2 UID=7byte card detected",
     CARD_MFP_SEC2_UID7},
    {"i5: Plus sec2, other ATQA", SAK_PLUS_SEC2, SAK_PLUS_SEC2, AtqaTest::Any, 0, 0,
     RowAction::Decide, nullptr, false, nullptr, CARD_NONE},
    {"j: Ultralight", 0xFF, 0x00, AtqaTest::Any, 0, 0, RowAction::Decide, nullptr, true,
     "\nMifare UltraLight card detected", CARD_MFUL},
    {"k: not recognised", 0x00, 0x00, AtqaTest::Any, 0, 0, RowAction::Decide, nullptr, false,
     nullptr, CARD_NONE},
};

constexpr bool row_applies(const IdentifyRow &row, uint8_t sak, const uint8_t atqa[2]) {
    if ((sak & row.sak_mask) != row.sak_value)
        return false;
    switch (row.atqa) {
    case AtqaTest::Byte0Masked:
        return (atqa[0] & row.atqa_mask) == row.atqa_value;
    case AtqaTest::Byte0Uid4:
        return atqa[0] == 0x02 || atqa[0] == 0x04;
    case AtqaTest::Byte0Uid7:
        return atqa[0] == 0x42 || atqa[0] == 0x44;
    case AtqaTest::Byte1Any:
        return (atqa[1] & row.atqa_mask) != 0;
    default:
        return true;
    }
}

// The first row that applies and is not GoOn, or null (never: the last row takes everything).
constexpr const IdentifyRow *deciding_row(uint8_t sak, const uint8_t atqa[2]) {
    for (const IdentifyRow &row : IDENTIFY_ROWS)
        if (row.action != RowAction::GoOn && row_applies(row, sak, atqa))
            return &row;
    return nullptr;
}

// A few cards of the table, checked while compiling.
constexpr uint8_t ATQA_4_00[2] = {0x04, 0x00};
constexpr uint8_t ATQA_44_00[2] = {0x44, 0x00};
constexpr uint8_t ATQA_44_03[2] = {0x44, 0x03};
constexpr uint8_t ATQA_02_00[2] = {0x02, 0x00};
constexpr uint8_t ATQA_08_00[2] = {0x08, 0x00};
static_assert(deciding_row(0x08, ATQA_4_00)->code == CARD_MFC_1K);
static_assert(deciding_row(0x08, ATQA_44_00)->code == CARD_MFC_1K_NUID);
static_assert(deciding_row(0x18, ATQA_02_00)->code == CARD_MFC_4K);
static_assert(deciding_row(0x00, ATQA_44_00)->code == CARD_MFUL);
static_assert(deciding_row(0x20, ATQA_44_03)->action == RowAction::Layer4);
static_assert(deciding_row(0x20, ATQA_4_00)->code == CARD_MFP_SEC3_UID4);
static_assert(deciding_row(0x28, ATQA_4_00)->code == CARD_MFP_SEC3_UID4);
static_assert(deciding_row(0x10, ATQA_08_00)->code == CARD_NONE);
static_assert(deciding_row(0x11, ATQA_44_00)->code == CARD_MFP_SEC2_SAK11_UID7);
static_assert(deciding_row(0x40, ATQA_4_00)->code == CARD_NONE);

// Runs the table over the activated card: prints each applying row's lines in order up to the
// deciding row and returns its result.
uint32_t identify(ReaderStack *stack, uint8_t sak, const uint8_t atqa[2], uint8_t *uid,
                  uint8_t *uid_len) {
    for (const IdentifyRow &row : IDENTIFY_ROWS) {
        if (!row_applies(row, sak, atqa))
            continue;
        if (row.action == RowAction::Layer4)
            return identify_iso14443_4(stack, uid, uid_len);
        if (row.first_line)
            print_title(row.first_line);
        if (row.hands_over_uid)
            hand_over_serial_number(stack, uid, uid_len);
        if (row.card_line)
            print_title(row.card_line);
        if (row.action == RowAction::Decide)
            return row.code;
    }
    return CARD_NONE;
}
} // namespace

int pn512_init() {
    // The reader's power, device and reset line are the start-up's own: the reader is powered
    // once, here, and its device opened after the power has settled.
    Tca6424a *expander = pn512_reader.expander;
    if (reader_power_on(expander, ReaderPower::Pn512) != 0) {
        std::puts("change_power to pn512 error ");
        (void)tca6424a_close(expander);
        return -1;
    }
    (void)plat_usleep(POWER_SETTLE_US);
    // A start-up after a failed one opens the chip's device afresh.
    if (pn512_bus.iDeviceFd > 0)
        (void)plat_close(pn512_bus.iDeviceFd);
    pn512_bus.iDeviceFd = plat_open(PN512_PATH, O_RDWR);
    pn512_reader.stack.bus.iDeviceFd =
        pn512_bus.iDeviceFd; // the daemon's stack talks to that device
    (void)pn512_reset_pulse(expander);
    print_title("Start\n");

    ReaderStatus st = reader_stack_init(&pn512_reader.stack);
    if (st == 0)
        st = phhalHw_Rc523_SoftReset(&pn512_reader.stack.hal);
    if (st == 0)
        st = phhalHw_ReadRegister(&pn512_reader.stack.hal, VERSION_REG,
                                  &pn512_reader.stack.scratch[0]);
    if (st != 0)
        return st;

    print_title("The version number of the reader IC is:\n");
    std::printf("0x%02x\n", pn512_reader.stack.scratch[0]);
    print_title("/****** Mifare section ******/\n");
    return 0;
}

int pn512_exit() {
    print_title("\n/****** End of execution ******/");
    (void)pn512_close();
    return 0;
}

int pn512_close() {
    // Closes the reader's expander only when its descriptor is greater than 0.
    (void)tca6424a_close(pn512_reader.expander);
    // The closed number is forgotten: a later start-up must not close it again, by then perhaps
    // another module's descriptor.
    pn512_reader.stack.bus.iDeviceFd = -1;
    return plat_close(std::exchange(pn512_bus.iDeviceFd, -1));
}

uint32_t detect_card_on(ReaderStack *stack, uint8_t *uid, uint8_t *uid_len) {
    // The activation record starts cleared on every poll: a collided REQA stores no ATQA, and
    // the table must not read the last card's values.
    ReaderActivationA card;
    const ReaderStatus st = reader_stack_activate_a(stack, &card);
    if (st != 0)
        return card.field_ready ? CARD_NONE : st;
    std::memcpy(uid, card.uid, card.uid_len);
    return identify(stack, card.sak, card.atqa, uid, uid_len);
}

// The part of a poll's budget kept for ending it once the HAL's deadline has passed: the HAL's
// grace (RC523_DEADLINE_GRACE_US) plus the register accesses of the error paths, each about
// 0.1 ms over I2C.
constexpr uint64_t POLL_WRAP_UP_US = 100000;
static_assert(POLL_WRAP_UP_US > RC523_DEADLINE_GRACE_US + 20000, "room for the error paths");

uint32_t detect_card(uint8_t *uid, uint8_t *uid_len) {
    // The HAL stops sending and waiting at the deadline; what ends the poll after it (an answer
    // already under way, the HAL's grace for a chip that raises nothing, the register accesses of
    // the error paths of every layer) fits in the rest of the budget.
    pn512_reader.poll_deadline_us = plat_monotonic_us() + READER_POLL_BUDGET_US - POLL_WRAP_UP_US;
    (void)phhalHw_SetDeadline(&pn512_reader.stack.hal, pn512_reader.poll_deadline_us);
    const uint32_t result = detect_card_on(&pn512_reader.stack, uid, uid_len);
    // Outside a poll the stack works without a budget.
    (void)phhalHw_SetDeadline(&pn512_reader.stack.hal, 0);
    pn512_reader.session_open = result == CARD_DESFIRE;
    return result;
}

// The part of a probe's budget kept for ending it once the HAL's deadline has passed, as for a
// poll (POLL_WRAP_UP_US); a probe sends two short frames at most, so 10 ms are left to them.
constexpr uint64_t PROBE_WRAP_UP_US = 70000;
static_assert(PROBE_WRAP_UP_US >= RC523_DEADLINE_GRACE_US + 20000, "room for the error paths");
static_assert(READER_PROBE_BUDGET_US >= PROBE_WRAP_UP_US + 10000, "room for HLTA and REQA");

// Whether a failed REQA or HLTA still shows that something in the field answered.
static bool card_answered(ReaderStatus st) {
    switch (reader_status_code(st)) {
    case ERR_INTEGRITY:
    case ERR_COLLISION:
    case ERR_BUFFER_OVERFLOW:
    case ERR_FRAMING:
    case ERR_PROTOCOL:
    case SUCCESS_INCOMPLETE_BYTE:
        return true;
    default:
        return false;
    }
}

// probe_card without its time budget.
static uint32_t probe_field(bool first) {
    ReaderStatus st = 0;
    uint8_t atqa[2] = {0, 0};
    if (first) {
        // Silence is the answer of a halted card and of an empty field alike.
        st = phpalI14443p3a_HaltA(&pn512_reader.stack.p3a);
        if (st != 0)
            return card_answered(st) ? PROBE_CARD_HEARD : st;
        st = phpalI14443p3a_RequestA(&pn512_reader.stack.p3a, atqa);
    } else {
        // The framing the first probe's REQA set (no CRC, 145 us) is still in place: nothing
        // else drives the chip between two probes. Only the 7-bit last byte holds for one frame.
        const uint8_t reqa = I14443P3A_REQA;
        uint8_t *rx = nullptr;
        uint16_t rx_len = 0;
        st = phhalHw_SetConfig(&pn512_reader.stack.hal, HWCFG_TX_LAST_BITS, 7);
        if (st == 0)
            st = phpalI14443p3a_Exchange(&pn512_reader.stack.p3a, EXCHANGE_OPT_DEFAULT, &reqa, 1,
                                         &rx, &rx_len);
    }
    if (st == 0 || card_answered(st))
        return PROBE_CARD_HEARD;
    // A time-out, also the one the deadline gives, is a quiet field.
    if (reader_status_code(st) == ERR_IO_TIMEOUT)
        return PROBE_QUIET;
    return st;
}

uint32_t probe_card(bool first) {
    (void)phhalHw_SetDeadline(&pn512_reader.stack.hal,
                              plat_monotonic_us() + READER_PROBE_BUDGET_US - PROBE_WRAP_UP_US);
    const uint32_t result = probe_field(first);
    (void)phhalHw_SetDeadline(&pn512_reader.stack.hal, 0);
    return result;
}

phpalI14443p4_Context *detect_card_session() {
    if (!std::exchange(pn512_reader.session_open, false))
        return nullptr;
    (void)phhalHw_SetDeadline(&pn512_reader.stack.hal, pn512_reader.poll_deadline_us);
    // The dialogue's frames are not printed: an authentication's carry the random numbers.
    pn512_reader.stack.hal.bLogRx = 0;
    return &pn512_reader.stack.p4;
}

void detect_card_session_end() {
    (void)phhalHw_SetDeadline(&pn512_reader.stack.hal, 0);
    pn512_reader.stack.hal.bLogRx = 1;
}
