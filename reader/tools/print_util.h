// Diagnostic print helpers shared by the reader stack and the card libraries. Output goes to
// standard output through printf, unbuffered ordering left to the caller's stdout settings.
#pragma once

#include <cstdint>

// Prints `title` between two line ends ("\n%s\n").
void print_title(const char *title);

// Prints `len_bytes` bytes of `bytes`, each as "0x%02x ", then one line end. Length 0 prints
// only the line end; `bytes` may then be null.
void print_hex_bytes(const uint8_t *bytes, uint32_t len_bytes);
