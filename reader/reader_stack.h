// One reader stack: every layer's context of the contactless reader stack with the buffers lent
// to them, its set-up and the two activations every program that talks to a type A card does.
//
// A program that drives the reader makes one ReaderStack of its own (the daemon's lives in
// reader.cpp behind pn512_init and detect_card; tools, benchmarks, fuzz targets and test fixtures
// make theirs) and keeps it for as long as it uses the card: the layers hold pointers into it, so
// it must not move or be copied once reader_stack_init has run. The stack never allocates.
//
// What the record owns, and what it leaves to others:
//   bus, key store (2 entries, 1 version slot each, 1 usage counter), HAL (a 512-byte transmit
//   and a 512-byte receive buffer of the record's own), ISO 14443-3A, 14443-4A and 14443-4, the
//   MIFARE layer (bound to the HAL and the 14443-4 layer), and a 256-byte scratch buffer (the
//   chip version at start-up, the ATS of reader_stack_activate_4).
//   The reader device is opened and closed by the program, which hands its descriptor to the
//   record's bus context (bus.iDeviceFd, kept by reader_stack_init), and the chip is reset by
//   it: reader_stack_init touches no device.
#pragma once

#include "reader/bus/reader_bus.h"
#include "reader/hal/hal.h"
#include "reader/keystore/keystore.h"
#include "reader/pal/i14443p3a.h"
#include "reader/pal/i14443p4.h"
#include "reader/pal/i14443p4a.h"
#include "reader/pal/mifare.h"
#include "reader/reader_status.h"

#include <cstdint>

constexpr uint16_t READER_STACK_HAL_BUFFER_BYTES = 512;
constexpr uint16_t READER_STACK_KEY_ENTRIES = 2;
constexpr uint16_t READER_STACK_KEY_VERSIONS_PER_ENTRY = 1;
constexpr uint16_t READER_STACK_KEY_USAGE_COUNTERS = 1;
constexpr uint16_t READER_STACK_SCRATCH_BYTES = 256;
// The HAL's bBusAddressing for the unit's chip: I2C.
constexpr uint8_t READER_STACK_BUS_ADDRESSING_I2C = 2;

struct ReaderStack {
    ReaderBus_Context bus;
    phKeyStore_Context keystore;
    KeyEntry key_entries[READER_STACK_KEY_ENTRIES];
    KeyVersionSlot key_versions[READER_STACK_KEY_ENTRIES * READER_STACK_KEY_VERSIONS_PER_ENTRY];
    KeyUsageCounter key_counters[READER_STACK_KEY_USAGE_COUNTERS];
    phhalHw_Rc523_Context hal;
    phpalI14443p3a_Context p3a;
    phpalI14443p4a_Context p4a;
    phpalI14443p4_Context p4;
    phpalMifare_Context mifare;
    uint8_t scratch[READER_STACK_SCRATCH_BYTES]; // chip version, ATS
    uint8_t hal_tx[READER_STACK_HAL_BUFFER_BYTES];
    // Last, so that a record of its own on the heap puts the allocator's guard right after the
    // buffer a card's answers are written to.
    uint8_t hal_rx[READER_STACK_HAL_BUFFER_BYTES];
};

// What one type A activation learnt.
struct ReaderActivationA {
    uint8_t field_ready;            // 1 once the field reset and type A set-up succeeded
    uint8_t uid[I14443P3A_MAX_UID]; // the activated card's UID, card order
    uint8_t uid_len;                // 4, 7 or 10; 0 when no card was activated
    uint8_t atqa[2];                // atqa[0] is the byte received first
    uint8_t sak;                    // the final SAK
    uint8_t more_cards;             // 1 when a collision was seen
};

// Sets up every layer of `stack`, in this order: bus; HAL (the record's two buffers, the bus and
// the key store); the HAL's bus addressing (I2C); ISO 14443-3A, 14443-4A and 14443-4 on the HAL;
// the key store (2 entries, 1 version slot each, 1 usage counter); the MIFARE layer on the HAL
// and the 14443-4 layer. No chip access. Result: 0, or the status of the first set-up that
// failed (the later ones are then not done). May be called again on the same record: every layer
// starts afresh.
[[nodiscard]] ReaderStatus reader_stack_init(ReaderStack *stack);

// Activates one type A card as a poll does: field reset, the type A protocol settings, field
// reset again (every card in the field starts from power-up), receive start position 0 (a card
// pulled in the middle of a chained answer can leave it behind), then the ISO 14443-3A activation
// with no UID given (REQA, anticollision and select through every cascade level).
// `*activation` is cleared first. Result 0: a card is selected and `*activation` holds its UID,
// ATQA and SAK. A failed field reset, protocol set-up or start position gives its status with
// field_ready 0 (the reader failed, not a card); a failed activation (no card, any ISO 14443-3A
// error) gives the activation's status with field_ready 1 (ATQA and SAK then as far as the
// activation got).
[[nodiscard]] ReaderStatus reader_stack_activate_a(ReaderStack *stack,
                                                   ReaderActivationA *activation);

// Takes the card that reader_stack_activate_a selected on to ISO 14443-4: RATS with `fsdi`
// (reader frame size integer, 0..8) and `cid` (0..14), the ATS into the scratch buffer; PPS with
// the 4A layer's DRI and DSI when either is not 0 (RATS sets both to 0, so none is sent as things
// stand); then the block protocol's parameters from the 4A layer (CID off, its CID, NAD off, its
// FWI, FSDI and FSCI). Result: 0, or the status of the first of the three that failed.
[[nodiscard]] ReaderStatus reader_stack_activate_4(ReaderStack *stack, uint8_t fsdi, uint8_t cid);
