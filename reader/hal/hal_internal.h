// Helpers shared by the HAL's translation units (not part of its interface).
#pragma once

#include "reader/reader_status.h"

// Returns the status of `expr` from the enclosing function when it is not success.
#define HAL_CHECK(expr)                                                                            \
    do {                                                                                           \
        ReaderStatus hal_check_status_ = (expr);                                                   \
        if (hal_check_status_ != SUCCESS)                                                          \
            return hal_check_status_;                                                              \
    } while (0)

// A bare code of the HAL's own routines, marked with COMP_HAL (0 stays 0).
constexpr ReaderStatus hal_status(uint16_t code) {
    return reader_status_add_component(code, COMP_HAL);
}
