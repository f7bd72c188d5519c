// Reader start-up and card detection. See reader.h.
//
// The stack's records exist once per process, here: the bus, HAL, ISO 14443-3A, 14443-4A,
// 14443-4, MIFARE and key store contexts, the HAL's 512-byte transmit and receive buffers, the
// key store's arrays and a 256-byte scratch buffer for the chip version and the ATS.
#include "reader/reader.h"

#include "devices/tca6424a.h"
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"
#include "reader/hal/hal.h"
#include "reader/keystore/keystore.h"
#include "reader/pal/i14443p3a.h"
#include "reader/pal/i14443p4.h"
#include "reader/pal/i14443p4a.h"
#include "reader/pal/mifare.h"
#include "reader/reader_status.h"
#include "reader/tools/print_util.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint16_t HAL_BUFFER_BYTES = 512;
constexpr uint16_t KEY_ENTRIES = 2;
constexpr uint16_t KEY_VERSIONS_PER_ENTRY = 1;
constexpr uint16_t KEY_USAGE_COUNTERS = 1;
constexpr uint8_t BUS_ADDRESSING_I2C = 2;
constexpr useconds_t POWER_SETTLE_US = 20000; // the power switch needs time to settle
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

ReaderBus_Context g_bus;
phhalHw_Rc523_Context g_hal;
phpalI14443p3a_Context g_p3a;
phpalI14443p4a_Context g_p4a;
phpalI14443p4_Context g_p4;
phpalMifare_Context g_mifare;
phKeyStore_Context g_keystore;
KeyEntry g_key_entries[KEY_ENTRIES];
KeyVersionSlot g_key_versions[KEY_ENTRIES * KEY_VERSIONS_PER_ENTRY];
KeyUsageCounter g_key_counters[KEY_USAGE_COUNTERS];
uint8_t g_hal_tx[HAL_BUFFER_BYTES];
uint8_t g_hal_rx[HAL_BUFFER_BYTES];
uint8_t g_scratch[256];

void print_labelled(const char *label, const uint8_t *bytes, uint32_t len_bytes) {
    print_title(label);
    print_hex_bytes(bytes, len_bytes);
}

// Hands the complete UID the ISO 14443-3A layer kept to the caller, with the diagnostic line.
void hand_over_serial_number(uint8_t *uid, uint8_t *uid_len) {
    uint8_t serial[DETECT_UID_BYTES] = {};
    uint8_t serial_len = 0;
    // Without a complete UID the layer refuses and the length stays 0.
    (void)phpalI14443p3a_GetSerialNo(&g_p3a, serial, &serial_len);
    std::printf("phpalI14443p3a_GetSerialNo uidLen:%d, uid:%x:%x:%x:%x\n", serial_len, serial[0],
                serial[1], serial[2], serial[3]);
    std::memcpy(uid, serial, serial_len);
    *uid_len = serial_len;
}

// One GetVersion exchange; the answer must carry `status` and be `min_bytes` long (exactly, when
// `exact`). A short or failed answer would leave bytes of an earlier frame in its place.
ReaderStatus version_exchange(uint8_t command, uint8_t status, uint16_t min_bytes, bool exact,
                              uint8_t **answer) {
    uint16_t answer_len = 0;
    ReaderStatus st =
        phpalI14443p4_Exchange(&g_p4, EXCHANGE_OPT_DEFAULT, &command, 1, answer, &answer_len);
    if (st != 0)
        return st;
    bool length_ok = exact ? answer_len == min_bytes : answer_len >= min_bytes;
    if (!length_ok || (*answer)[0] != status)
        return COMP_I14443P4 | ERR_PROTOCOL;
    return 0;
}

// Row a of the identification: an ISO 14443-4 card is activated and asked for its DESFire
// version information, whose last part carries the 7-byte UID.
uint32_t identify_iso14443_4(uint8_t *uid, uint8_t *uid_len) {
    print_title("ISO-4 compliant card detected\n");
    ReaderStatus st = phpalI14443p4a_Rats(&g_p4a, g_p4a.bFsdi, g_p4a.bCid, g_scratch);
    if (st != 0)
        return st;
    print_title("**** ATS successful\n");
    if (g_p4a.bDri != 0 || g_p4a.bDsi != 0) {
        st = phpalI14443p4a_Pps(&g_p4a, g_p4a.bDri, g_p4a.bDsi);
        if (st != 0)
            return st;
    }
    st =
        phpalI14443p4_SetProtocol(&g_p4, 0, g_p4a.bCid, 0, 0, g_p4a.bFwi, g_p4a.bFsdi, g_p4a.bFsci);
    if (st != 0)
        return st;
    print_title("**** Set Protocol successful\n");

    uint8_t *answer = nullptr;
    st = version_exchange(DESFIRE_GET_VERSION, DESFIRE_ADDITIONAL_FRAME, VERSION_PART_BYTES, true,
                          &answer);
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

    st = version_exchange(DESFIRE_ADDITIONAL_FRAME, DESFIRE_ADDITIONAL_FRAME, VERSION_PART_BYTES,
                          true, &answer);
    if (st != 0)
        return st;
    st = version_exchange(DESFIRE_ADDITIONAL_FRAME, DESFIRE_OK, VERSION_LAST_PART_BYTES, false,
                          &answer);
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

bool atqa0_is_uid4(uint8_t atqa0) {
    return atqa0 == 0x02 || atqa0 == 0x04;
}
bool atqa0_is_uid7(uint8_t atqa0) {
    return atqa0 == 0x42 || atqa0 == 0x44;
}

// The identification table by SAK and ATQA, tested in order (rows b to k; row a is the
// ISO 14443-4 path).
uint32_t identify_by_sak_atqa(uint8_t sak, const uint8_t atqa[2], uint8_t *uid, uint8_t *uid_len) {
    if (sak & 0x20) {
        print_title("\nMifare Plus sec3 card detected");
        if (atqa0_is_uid4(atqa[0])) {
            hand_over_serial_number(uid, uid_len);
            print_title("\nMifare Plus  sec3 UID=4byte card detected");
            return CARD_MFP_SEC3_UID4;
        }
        if (atqa0_is_uid7(atqa[0])) {
            hand_over_serial_number(uid, uid_len);
            print_title("\nMifare Plus  sec3 UID=7byte card detected");
            return CARD_MFP_SEC3_UID7;
        }
        return CARD_NONE;
    }
    const bool uid7 = (atqa[0] & 0x40) != 0;
    if (sak & 0x08) {
        if (sak == 0x09) {
            if (uid7) {
                print_title("\nMifare Classic Mini NUID card detected");
                return CARD_MFC_MINI_NUID;
            }
            hand_over_serial_number(uid, uid_len);
            print_title("\nMifare Classic Mini card detected");
            return CARD_MFC_MINI;
        }
        if (atqa[0] & 0x02) {
            if (uid7) {
                print_title("\nMifare Classic or Plus sec1 4K NUID card detected");
                return CARD_MFC_4K_NUID;
            }
            hand_over_serial_number(uid, uid_len);
            print_title("\nMifare Classic or Plus sec1 4K card detected");
            return CARD_MFC_4K;
        }
        if (uid7) {
            print_title("\nMifare Classic 1K or Plus sec1 2K NUID card detected");
            return CARD_MFC_1K_NUID;
        }
        print_title((sak & 0x04) ? "\nMifare Classic 1K or Plus sec1 2K UID not complete"
                                 : "\nMifare Classic 1K or Plus sec1 2K UID complete but not "
                                   "support ISO1443-4\n");
        hand_over_serial_number(uid, uid_len);
        print_title("\nMifare Classic 1K or Plus sec1 2K card detected");
        return CARD_MFC_1K;
    }
    if (sak & 0x10) {
        print_title("\nMifare Plus sec2 card detected");
        const bool sak11 = sak == 0x11;
        if (atqa0_is_uid4(atqa[0])) {
            hand_over_serial_number(uid, uid_len);
            print_title("\nMifare Plus  sec2 UID=4byte card detected");
            return sak11 ? CARD_MFP_SEC2_SAK11_UID4 : CARD_MFP_SEC2_UID4;
        }
        if (atqa0_is_uid7(atqa[0])) {
            hand_over_serial_number(uid, uid_len);
            print_title("\nMifare Plus  sec2 UID=7byte card detected");
            return sak11 ? CARD_MFP_SEC2_SAK11_UID7 : CARD_MFP_SEC2_UID7;
        }
        return CARD_NONE;
    }
    if (sak == 0x00) {
        hand_over_serial_number(uid, uid_len);
        print_title("\nMifare UltraLight card detected");
        return CARD_MFUL;
    }
    return CARD_NONE;
}
} // namespace

int pn512_init() {
    if (change_power("pn512") != 0) {
        std::puts("change_power to pn512 error ");
        (void)tca6424a_close();
        return -1;
    }
    (void)plat_usleep(POWER_SETTLE_US);
    // A start-up after a failed one opens the chip's device afresh.
    if (reader_device_fd > 0)
        (void)plat_close(reader_device_fd);
    reader_device_fd = pn512_open("/dev/pn512");
    (void)pn512_reset_pulse();
    print_title("Start\n");

    (void)ReaderBus_Init(&g_bus, sizeof g_bus);
    (void)phhalHw_Rc523_Init(&g_hal, sizeof g_hal, &g_bus, &g_keystore, g_hal_tx, sizeof g_hal_tx,
                             g_hal_rx, sizeof g_hal_rx);
    g_hal.bBusAddressing = BUS_ADDRESSING_I2C;

    ReaderStatus st = phpalI14443p3a_Sw_Init(&g_p3a, sizeof g_p3a, &g_hal);
    if (st == 0)
        st = phpalI14443p4a_Sw_Init(&g_p4a, sizeof g_p4a, &g_hal);
    if (st == 0)
        st = phpalI14443p4_Sw_Init(&g_p4, sizeof g_p4, &g_hal);
    if (st == 0)
        st = phKeyStore_Sw_Init(&g_keystore, sizeof g_keystore, g_key_entries, KEY_ENTRIES,
                                g_key_versions, KEY_VERSIONS_PER_ENTRY, g_key_counters,
                                KEY_USAGE_COUNTERS);
    if (st == 0)
        st = phpalMifare_Sw_Init(&g_mifare, sizeof g_mifare, &g_hal, &g_p4);
    if (st == 0)
        st = phhalHw_Rc523_SoftReset(&g_hal);
    if (st == 0)
        st = phhalHw_ReadRegister(&g_hal, VERSION_REG, &g_scratch[0]);
    if (st != 0)
        return st;

    print_title("The version number of the reader IC is:\n");
    std::printf("0x%02x\n", g_scratch[0]);
    print_title("/****** Mifare section ******/\n");
    return 0;
}

phpalMifare_Context *reader_mifare_context() {
    return &g_mifare;
}

int pn512_exit() {
    print_title("\n/****** End of execution ******/");
    (void)pn512_close();
    return 0;
}

// detect_card without its time budget.
static uint32_t poll_field(uint8_t *uid, uint8_t *uid_len) {
    ReaderStatus st = phhalHw_FieldReset(&g_hal);
    if (st == 0)
        st = phhalHw_ApplyProtocolSettings(&g_hal, CARDTYPE_ISO14443A);
    if (st == 0)
        st = phhalHw_FieldReset(&g_hal);
    // A card pulled in the middle of a chained answer can leave the receive start position
    // behind; every activation starts from the beginning of the receive buffer.
    if (st == 0)
        st = phhalHw_SetConfig(&g_hal, HWCFG_RX_START_POS, 0);
    if (st != 0)
        return st;

    // Zeroed per poll: a collided REQA stores no ATQA, and the table must not read the last
    // card's values.
    uint8_t atqa[2] = {0, 0};
    uint8_t sak = 0;
    uint8_t activated_len = 0;
    uint8_t more_cards = 0;
    if (phpalI14443p3a_ActivateCard(&g_p3a, nullptr, 0, uid, &activated_len, atqa, &sak,
                                    &more_cards) != 0)
        return CARD_NONE;

    if ((sak & 0x20) && (atqa[1] & 0x03))
        return identify_iso14443_4(uid, uid_len);
    return identify_by_sak_atqa(sak, atqa, uid, uid_len);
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
    (void)phhalHw_SetDeadline(&g_hal,
                              plat_monotonic_us() + READER_POLL_BUDGET_US - POLL_WRAP_UP_US);
    const uint32_t result = poll_field(uid, uid_len);
    // The card libraries use the same stack outside a poll, without a budget.
    (void)phhalHw_SetDeadline(&g_hal, 0);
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
        st = phpalI14443p3a_HaltA(&g_p3a);
        if (st != 0)
            return card_answered(st) ? PROBE_CARD_HEARD : st;
        st = phpalI14443p3a_RequestA(&g_p3a, atqa);
    } else {
        // The framing the first probe's REQA set (no CRC, 145 us) is still in place: nothing
        // else drives the chip between two probes. Only the 7-bit last byte holds for one frame.
        const uint8_t reqa = I14443P3A_REQA;
        uint8_t *rx = nullptr;
        uint16_t rx_len = 0;
        st = phhalHw_SetConfig(&g_hal, HWCFG_TX_LAST_BITS, 7);
        if (st == 0)
            st = phpalI14443p3a_Exchange(&g_p3a, EXCHANGE_OPT_DEFAULT, &reqa, 1, &rx, &rx_len);
    }
    if (st == 0 || card_answered(st))
        return PROBE_CARD_HEARD;
    // A time-out, also the one the deadline gives, is a quiet field.
    if (reader_status_code(st) == ERR_IO_TIMEOUT)
        return PROBE_QUIET;
    return st;
}

uint32_t probe_card(bool first) {
    (void)phhalHw_SetDeadline(&g_hal,
                              plat_monotonic_us() + READER_PROBE_BUDGET_US - PROBE_WRAP_UP_US);
    const uint32_t result = probe_field(first);
    (void)phhalHw_SetDeadline(&g_hal, 0);
    return result;
}
