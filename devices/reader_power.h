// The readers' power and the 13.56 MHz reader chip's reset line, on the I/O expander.
//
// One switch powers either the 13.56 MHz reader or the 125 kHz reader (P06 of output port 0:
// 0 = 13.56 MHz, 1 = 125 kHz), and P07 is the 13.56 MHz reader chip's reset line (0 = held in
// reset). Each reader's start-up powers its reader once through the expander record it is
// handed (reader/reader.h, rfid125k.h); this module owns no state of its own. Both pins are
// changed by a read-modify-write of register 4 that keeps the door relays' bits. Messages go to
// standard output.
#pragma once

#include "devices/tca6424a.h"

// The reader a power switch selects, and the name its message gives ("Change Power to %s \n").
enum class ReaderPower : uint8_t {
    Pn512,    // the 13.56 MHz reader: "pn512"
    Rfid125k, // the 125 kHz reader: "ht"
};

// Powers `reader` through `dev`, opening the expander when needed: prints "Change Power to %s \n"
// with the reader's name, then switches P06 unless it already selects the reader (then nothing
// is written). Result 0 when the reader is powered, -1 on failure (pins unchanged) after
// "tca6424a_open %s error \n", "tca6424a_read_reg error " or "tca6424a_write_reg error ".
int reader_power_on(Tca6424a *dev, ReaderPower reader);

// Powers the reader named `name` on the process's expander: a name containing "pn512" selects
// the 13.56 MHz reader, any other name the 125 kHz reader; the message names `name`. A null name
// prints "input is NULL ". Result as reader_power_on.
int change_power(const char *name);

// Opens the expander when needed, powers the 13.56 MHz reader and opens its device `path`
// read-write, without the 20 ms the power needs to settle (the reader start-up does its own
// steps). Result: the device descriptor, or -1 (a failed power switch also closes the expander
// descriptor).
int pn512_open(const char *path);

// Pulses the 13.56 MHz reader chip's reset line (P07) through `dev`: high, 500 ms, low, 500 ms,
// high. A step whose register read fails writes nothing, and so does a step that finds the line
// already at its level. Result: that of the last step, 0, or -1 when its read or its write
// failed. The form without a record acts on the process's expander.
int pn512_reset_pulse(Tca6424a *dev);
int pn512_reset_pulse();
