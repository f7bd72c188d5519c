// The 125 kHz card reader, /dev/rfid125k.
//
// Owns the reader descriptor. The reader's kernel driver does the radio work and hands out the
// number of the card in its field as one 32-bit value; 0 and 0xFFFFFFFF mean no card (the card
// handler applies that rule). The reader is powered through the expander's reader power switch
// (reader_power.h), which this module flips at start-up. Messages go to standard output.
#pragma once

#include "devices/tca6424a.h"

#include <cstdint>

// Card-number request: _IOR('R', 1, 4 bytes). Argument: one 32-bit unsigned card number in the
// unit's byte order, set to 0 by the caller and filled by the driver.
constexpr unsigned long RFID125K_IOCTL_GET_ID = 0x40045201;

constexpr const char *RFID125K_PATH = "/dev/rfid125k";

// The 125 kHz reader's state.
struct Rfid125k {
    int fd = -1;                             // /dev/rfid125k; 0 or negative: not open
    Tca6424a *expander = &tca6424a_expander; // the expander its power switch is on
};

// The process's 125 kHz reader, on which the operations below act. A test makes it fresh with
// `rfid125k_reader = Rfid125k{}` (after rfid125k_close).
extern Rfid125k rfid125k_reader;

// Powers the 125 kHz reader (reader_power_on, message "Change Power to ht \n") and opens its
// device. Result 0; -1 when the
// power switch failed (the expander descriptor is then closed too) or the device cannot be
// opened (every later read retries the open).
int rfid125k_init();

// Opens /dev/rfid125k read-write unless it is open. Result 0 when open (now or already), -1.
int rfid125k_open();

// Reads the card number into *out (an output), opening the device first when needed. Result 0
// with the number stored; -1 for a null `out`, a failed open or a failed request (*out is then
// not written; a failed request closes the device, which the next read opens afresh).
int rfid125k_read_id(uint32_t *out);

// rfid125k_read_id: 0 when it returned 0, -1 otherwise.
int rfid125k_get_card(uint32_t *out);

// Closes the reader descriptor when it is greater than 0 and sets it to -1. Result: the result
// of close, or the descriptor's value when it was not open.
int rfid125k_close();

// Closes the reader descriptor and then the expander descriptor (each only when open, each set
// to -1). Result: the result for the expander descriptor.
int rfid125k_exit();
