// One reader stack: set-up and activations. See reader_stack.h.
#include "reader/reader_stack.h"

// Sets up a caller-owned ReaderStack and takes a type A card through its activations. The
// functions share that record and run in order: set-up, type A activation, then the ISO 14443-4
// step, which needs a card already selected. Each chains its calls on one status, so the first
// non-zero value skips the remaining steps and becomes the result.
ReaderStatus reader_stack_init(ReaderStack *stack) {
    ReaderStatus st = ReaderBus_Init(&stack->bus, sizeof stack->bus);
    if (st == 0)
        // The HAL keeps a pointer to the key store, which is set up further down: the HAL only
        // reaches it for an authentication by key number, long after this.
        st = phhalHw_Rc523_Init(&stack->hal, sizeof stack->hal, &stack->bus, &stack->keystore,
                                stack->hal_tx, sizeof stack->hal_tx, stack->hal_rx,
                                sizeof stack->hal_rx);
    if (st == 0)
        stack->hal.bBusAddressing = READER_STACK_BUS_ADDRESSING_I2C;
    if (st == 0)
        st = phpalI14443p3a_Sw_Init(&stack->p3a, sizeof stack->p3a, &stack->hal);
    if (st == 0)
        st = phpalI14443p4a_Sw_Init(&stack->p4a, sizeof stack->p4a, &stack->hal);
    if (st == 0)
        st = phpalI14443p4_Sw_Init(&stack->p4, sizeof stack->p4, &stack->hal);
    if (st == 0)
        st = phKeyStore_Sw_Init(&stack->keystore, sizeof stack->keystore, stack->key_entries,
                                READER_STACK_KEY_ENTRIES, stack->key_versions,
                                READER_STACK_KEY_VERSIONS_PER_ENTRY, stack->key_counters,
                                READER_STACK_KEY_USAGE_COUNTERS);
    if (st == 0)
        st = phpalMifare_Sw_Init(&stack->mifare, sizeof stack->mifare, &stack->hal, &stack->p4);
    return st;
}

ReaderStatus reader_stack_activate_a(ReaderStack *stack, ReaderActivationA *activation) {
    *activation = ReaderActivationA{};
    ReaderStatus st = phhalHw_FieldReset(&stack->hal);
    if (st == 0)
        st = phhalHw_ApplyProtocolSettings(&stack->hal, CARDTYPE_ISO14443A);
    if (st == 0)
        st = phhalHw_FieldReset(&stack->hal);
    if (st == 0)
        st = phhalHw_SetConfig(&stack->hal, HWCFG_RX_START_POS, 0);
    if (st != 0)
        return st;
    activation->field_ready = 1;
    // The status goes back unfiltered, so an empty field gives a non-zero result as well; only
    // field_ready separates that from a reader fault.
    return phpalI14443p3a_ActivateCard(&stack->p3a, nullptr, 0, activation->uid,
                                       &activation->uid_len, activation->atqa, &activation->sak,
                                       &activation->more_cards);
}

ReaderStatus reader_stack_activate_4(ReaderStack *stack, uint8_t fsdi, uint8_t cid) {
    phpalI14443p4a_Context *p4a = &stack->p4a;
    // No buffer size is passed, so scratch must stay large enough for the longest ATS, whose
    // one-byte length can name at most 255 bytes. The ATS overwrites whatever scratch held.
    ReaderStatus st = phpalI14443p4a_Rats(p4a, fsdi, cid, stack->scratch);
    if (st == 0 && (p4a->bDri != 0 || p4a->bDsi != 0))
        st = phpalI14443p4a_Pps(p4a, p4a->bDri, p4a->bDsi);
    // Has to come after RATS: the frame waiting and frame size values are read from the 4A context
    // of this activation.
    if (st == 0)
        st = phpalI14443p4_SetProtocol(&stack->p4, 0, p4a->bCid, 0, 0, p4a->bFwi, p4a->bFsdi,
                                       p4a->bFsci);
    return st;
}
