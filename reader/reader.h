// Reader start-up, card detection and shut-down: the top of the contactless reader stack and
// its face towards the application, the only part of it that reaches the board's I/O expander
// (reader power switch and reset line). The layers below know only the reader device.
//
// `pn512_init` powers the reader, opens and resets the chip and sets up the daemon's reader stack
// (one ReaderStack, reader_stack.h: the contexts, the HAL's two 512-byte buffers, the key store's
// arrays and a 256-byte scratch buffer live in this module until the process ends). `detect_card`
// polls the field once: field reset, ISO 14443-3A activation of one card, identification from
// ATQA and SAK (an ISO 14443-4 card by its DESFire version information) and the UID hand-over.
// Every poll starts from a field reset, so no card state survives from one poll to the next.
#pragma once

#include "devices/tca6424a.h"
#include "reader/reader_stack.h"

#include <cstdint>

// The daemon's reader: its reader stack, the expander record its power switch and reset line are
// on, and what the last detect_card left for detect_card_session. The layers hold pointers into
// the stack, so the record never moves.
struct Pn512Reader {
    ReaderStack stack{};
    Tca6424a *expander = &tca6424a_expander;
    uint64_t poll_deadline_us = 0; // the HAL deadline of the last detect_card
    bool session_open = false;     // its DESFire card may still be talked to
};

// The process's reader, on which pn512_init, detect_card, probe_card, the session calls and
// pn512_close act. A test makes it fresh with `pn512_reader = Pn512Reader{}` (after
// pn512_close); pn512_init then sets every layer up again.
extern Pn512Reader pn512_reader;

// Result of detect_card: 0, one of these card family codes (ASCII letters), or a non-zero
// ReaderStatus (0x0100 or above) when the reader itself failed.
constexpr uint32_t CARD_NONE = 0;
constexpr uint32_t CARD_MFC_MINI_NUID = 'd';       // Classic Mini, 7-byte UID: no UID handed back
constexpr uint32_t CARD_MFC_MINI = 'e';            // Classic Mini
constexpr uint32_t CARD_MFC_1K_NUID = 'f';         // Classic 1K / Plus sec1 2K, 7-byte UID: no UID
constexpr uint32_t CARD_MFC_1K = 'g';              // Classic 1K / Plus sec1 2K
constexpr uint32_t CARD_MFC_4K_NUID = 'j';         // Classic / Plus sec1 4K, 7-byte UID: no UID
constexpr uint32_t CARD_MFC_4K = 'k';              // Classic / Plus sec1 4K
constexpr uint32_t CARD_MFP_SEC2_UID4 = 'l';       // Plus sec2, SAK other than 0x11, 4-byte UID
constexpr uint32_t CARD_MFP_SEC2_UID7 = 'm';       // Plus sec2, SAK other than 0x11, 7-byte UID
constexpr uint32_t CARD_MFP_SEC2_SAK11_UID4 = 'n'; // Plus sec2, SAK 0x11, 4-byte UID
constexpr uint32_t CARD_MFP_SEC2_SAK11_UID7 = 'o'; // Plus sec2, SAK 0x11, 7-byte UID
constexpr uint32_t CARD_MFP_SEC3_UID4 = 'p';       // Plus sec3, 4-byte UID
constexpr uint32_t CARD_MFP_SEC3_UID7 = 'q';       // Plus sec3, 7-byte UID
constexpr uint32_t CARD_MFUL = 'r';                // Ultralight
constexpr uint32_t CARD_DESFIRE = 's';             // ISO 14443-4 card answering GetVersion

// Bytes of the UID buffer detect_card fills.
constexpr unsigned DETECT_UID_BYTES = 10;

// The longest one detect_card poll takes, in microseconds of plat_monotonic_us, whatever the
// card in the field answers. A card may announce frame waiting and guard times of about 5 s
// each in its ATS, ask for more time (S(WTX)) or chain empty blocks without end, or answer each
// frame just before its time-out; the poll still ends within this budget, so the main loop's
// close check and datagram wait run at least once per budget plus their 800 ms. Every card
// family is read in a small part of it (a DESFire poll takes about 80 ms).
constexpr uint64_t READER_POLL_BUDGET_US = 1000000;

// Results of probe_card besides a ReaderStatus (0x0100 or above) of a reader that failed.
constexpr uint32_t PROBE_QUIET = 0;      // no card answered
constexpr uint32_t PROBE_CARD_HEARD = 1; // an ATQA, a collision or another sign of a card

// The longest one probe_card takes, in microseconds of plat_monotonic_us, whatever the field
// answers: a caller that starts a probe only while this much of its own wait is left never
// waits longer for it. A quiet probe takes 31 register accesses (3.1 ms at 100 us each), the
// first of a wait 81 with its HLTA and the REQA framing.
constexpr uint64_t READER_PROBE_BUDGET_US = 80000;

// Powers the 13.56 MHz reader (once, through the process's expander record, reader_power.h),
// waits 20 ms, opens /dev/pn512, pulses the chip's reset line, initialises every layer, soft-resets
// the chip and logs its version. Result 0; -1 when the reader power cannot be switched (the
// expander descriptor is then closed); otherwise the ReaderStatus of the first layer set-up or chip
// access that failed. Steps already done are not undone. May be called again after a failure: the
// chip's device is then opened afresh and every layer set up again.
int pn512_init();

// Logs the end of the reader's use and closes the devices (pn512_close). Result 0.
int pn512_exit();

// Polls the field once. `uid` (DETECT_UID_BYTES) and *uid_len are the caller's, both cleared.
// A successful activation writes the UID bytes to `uid`; *uid_len is set only for a family
// whose UID is handed back (4, 7 or 10; 7 from the version information for CARD_DESFIRE).
// Result: CARD_NONE for no card, a failed activation or an unknown family; a family code; or
// the ReaderStatus of a failed field reset, protocol set-up, ISO 14443-4 activation or version
// exchange (then *uid_len is left as it was). A card that holds the poll up to the end of
// READER_POLL_BUDGET_US gets a status too (0x0201 or 0x020B for the step the budget cut short),
// or CARD_NONE when that step was its activation.
uint32_t detect_card(uint8_t *uid, uint8_t *uid_len);

// A further dialogue with the card of the last detect_card, inside that poll's time budget: after
// a result of CARD_DESFIRE, the daemon stack's ISO 14443-4 context, on which the card is still
// active, with the HAL's deadline set again to where detect_card had it (so the dialogue ends
// within READER_POLL_BUDGET_US of the poll's start, whatever the card does). Null after any
// other result, or when called twice for one poll. The HAL does not print the frames it
// receives in the dialogue (an authentication's carry the card's enciphered random numbers).
// detect_card_session_end lifts the deadline and lets the HAL print frames again.
phpalI14443p4_Context *detect_card_session();
void detect_card_session_end();

// detect_card's poll on a reader stack of the caller's (set up with reader_stack_init, its chip
// reset), without the time budget: the same steps, log lines, results and UID hand-over. A
// program that drives the reader itself (a tool, a test bench) identifies cards with it and then
// reaches the card through the same stack.
uint32_t detect_card_on(ReaderStack *stack, uint8_t *uid, uint8_t *uid_len);

// Looks for a card that came into the field since the last detect_card, without a poll: one
// REQA with the field left on. A card that detect_card (or an earlier probe) woke is not IDLE and
// does not answer it; a card that has just arrived is, and does. The first probe after a
// detect_card (`first` true) sends HLTA before its REQA, which sends the card detect_card left
// ACTIVE to HALT: without it that card would take the REQA for an unexpected frame, fall back to
// IDLE and answer the next probe. The first probe also sets the REQA framing (7 bits, no CRC,
// 145 us) through the ISO 14443-3A layer; the later ones (`first` false, only after a first one
// and before the next detect_card) send the bare REQA in that framing (31 register accesses
// instead of 43). A card a probe halted or woke is back to IDLE after the next detect_card's field
// reset, so a probe never changes what a poll finds. No output is printed. Result: PROBE_QUIET
// (nothing heard, the REQA timed out); PROBE_CARD_HEARD (an ATQA, a collision, a CRC, parity,
// framing or length fault: something in the field answered); or the ReaderStatus of a failed chip
// access. Bounded by READER_PROBE_BUDGET_US.
uint32_t probe_card(bool first);

// Closes the reader's expander record when it is open (tca6424a_close), then the reader device
// descriptor of the bus layer (pn512_bus, which the daemon's stack shares). Result: the result of
// closing the reader device. Both descriptors are -1 afterwards.
int pn512_close();
