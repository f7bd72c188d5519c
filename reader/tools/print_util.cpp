// Diagnostic print helpers; see print_util.h.
#include "reader/tools/print_util.h"

#include <cstdio>

// Prints diagnostics to standard output with printf; byte value 10 comes out as "0x0a ", trailing
// space included.
void print_title(const char *title) {
    std::printf("\n%s\n", title);
}

void print_hex_bytes(const uint8_t *bytes, uint32_t len_bytes) {
    for (uint32_t i = 0; i < len_bytes; ++i)
        std::printf("0x%02x ", bytes[i]);
    std::printf("\n");
}
