// Status words of the contactless reader stack.
//
// Every reader-stack operation returns a `ReaderStatus`: 0 is success; otherwise the high byte
// names the layer that produced the failure (its component code) and the low byte the kind of
// failure. A layer passes a lower layer's non-zero status up unchanged and ORs its own component
// code into the bare codes of its internal routines. Callers test the kind on the low byte only.
#pragma once

#include <cstdint>

using ReaderStatus = uint16_t;

// Returns the status of `expr` from the enclosing function when it is not success, unchanged:
// the one way every layer passes a lower layer's failure up.
#define READER_CHECK(expr)                                                                         \
    do {                                                                                           \
        const ReaderStatus reader_check_status_ = (expr);                                          \
        if (reader_check_status_ != SUCCESS)                                                       \
            return reader_check_status_;                                                           \
    } while (0)

// Component codes (high byte).
constexpr uint16_t COMP_BUS = 0x0100;
constexpr uint16_t COMP_HAL = 0x0200;
constexpr uint16_t COMP_I14443P3A = 0x0300;
constexpr uint16_t COMP_I14443P4A = 0x0500;
constexpr uint16_t COMP_I14443P4 = 0x0600;
constexpr uint16_t COMP_MIFARE = 0x0700;
constexpr uint16_t COMP_KEYSTORE = 0xE200;
constexpr uint16_t COMP_TOOLS = 0xE300;

// Error codes (low byte).
constexpr uint16_t SUCCESS = 0x00;
constexpr uint16_t ERR_IO_TIMEOUT = 0x01;
constexpr uint16_t ERR_INTEGRITY = 0x02;
constexpr uint16_t ERR_COLLISION = 0x03;
constexpr uint16_t ERR_BUFFER_OVERFLOW = 0x04;
constexpr uint16_t ERR_FRAMING = 0x05;
constexpr uint16_t ERR_PROTOCOL = 0x06;
constexpr uint16_t ERR_AUTH = 0x07;
constexpr uint16_t ERR_READ_WRITE = 0x08;
constexpr uint16_t ERR_TEMPERATURE = 0x09;
constexpr uint16_t ERR_INTERFACE = 0x0B;
constexpr uint16_t ERR_WRONG_CONTEXT = 0x20;
constexpr uint16_t ERR_INVALID_PARAMETER = 0x21;
constexpr uint16_t ERR_PARAMETER_OVERFLOW = 0x22;
constexpr uint16_t ERR_UNSUPPORTED_PARAMETER = 0x23;
constexpr uint16_t ERR_UNSUPPORTED_COMMAND = 0x24;
constexpr uint16_t ERR_USE_CONDITION = 0x25;
constexpr uint16_t ERR_KEY = 0x26;
constexpr uint16_t SUCCESS_CHAINING = 0x71;
constexpr uint16_t SUCCESS_INCOMPLETE_BYTE = 0x72;
constexpr uint16_t ERR_INTERNAL = 0x7F;

// Layer-specific codes (0x80 and up).
constexpr uint16_t ERR_P4_RECOVERY_FAILED = 0x80; // ISO 14443-4 block protocol
constexpr uint16_t ERR_MF_NAK0 = 0x80;            // MIFARE layer, 4-bit NAK answers
constexpr uint16_t ERR_MF_NAK1 = 0x81;
constexpr uint16_t ERR_MF_NAK4 = 0x82;
constexpr uint16_t ERR_MF_NAK5 = 0x83;

// Exchange option bits shared by every layer that sends frames.
constexpr uint16_t EXCHANGE_OPT_DEFAULT = 0x0000;
constexpr uint16_t EXCHANGE_OPT_APPEND = 0x4000; // keep what the transmit buffer holds
constexpr uint16_t EXCHANGE_OPT_BUFFER = 0x8000; // only add to the transmit buffer, send nothing

// The kind of failure (low byte) of a status.
constexpr uint16_t reader_status_code(ReaderStatus status) {
    return status & 0x00FF;
}

// A bare code of a layer's internal routine, marked with the layer's component code; 0 stays 0.
constexpr ReaderStatus reader_status_add_component(uint16_t bare_code, uint16_t component) {
    return bare_code == SUCCESS ? ReaderStatus{SUCCESS}
                                : static_cast<ReaderStatus>((bare_code & 0x00FF) | component);
}
