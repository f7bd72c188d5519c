// The command procedure shared by every DESFire command of the library: tag checks, secure
// messaging of the frame, one layer-4 exchange per frame, the status byte, and the answer laid
// out for its check (data and MAC, then the status byte) and verified.
//
// Commands reach the card through the ISO 14443-4 block protocol's exchange with the default
// option, one call per frame. An answer is the card's status byte followed by its data, up to
// the HAL receive buffer's size; it is valid only until the next exchange, so everything a
// command keeps is copied out at once.
//
// Owns nothing: what it verifies lands in the caller's buffers. The tag's work buffer, where
// secure messaging may leave a MACed frame or a deciphered answer in clear, is wiped once the
// frame is sent and again once the answer is checked and copied out.
#pragma once

#include "cards/desfire/desfire_crypto.h"
#include "reader/pal/i14443p4.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Status bytes of the card's answers that the library acts on.
constexpr uint8_t DF_STATUS_OK = 0x00;
constexpr uint8_t DF_STATUS_ADDITIONAL_FRAME = 0xAF;

// Largest answer a single exchange can bring (the HAL receive buffer).
constexpr size_t DESFIRE_MAX_ANSWER_BYTES = 512;
// Largest 24-bit quantity a command carries (sizes, offsets, counts).
constexpr uint32_t DESFIRE_MAX_24BIT = 0xFFFFFF;

// How one single-frame command is secured, checked and reported.
struct DesfireCommandSpec {
    ssize_t prep_offset;        // bytes of command and header sent in clear
    int prep_comm;              // comm settings of the command side
    int check_comm;             // comm settings of the answer side
    const char *prep_message;   // printed when the frame cannot be prepared
    const char *status_message; // printf format with the status byte, or null for the generic one
    const char *check_message;  // printed when the answer does not verify
};

// The generic status message.
constexpr const char *DESFIRE_GENERIC_STATUS_MESSAGE = "****return get key setting error:%x**\n";

// Prints `message` with `value` in hexadecimal in place of its one "%x" (or after it when it
// has none): the log lines of the commands, whose texts are data.
void desfire_print_status(const char *message, unsigned value);

// Checks that the tag may be used. Result: 0; -1 with errno ENXIO (not active, or null) or
// ENODEV (not a DESFire tag).
[[nodiscard]] int desfire_tag_check(const DesfireTag *tag);

// Opens a command that hands back a list (`*list`, `*count` items) with the checks every such
// command makes: the outputs given are emptied first, so no failure leaves a stale list behind,
// then the tag is checked and both outputs must be given. Result: 0; -1 with errno as
// desfire_tag_check, or EINVAL when an output is missing.
template <typename Item>
[[nodiscard]] int desfire_list_open(const DesfireTag *tag, Item **list, size_t *count) {
    if (list)
        *list = nullptr;
    if (count)
        *count = 0;
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!list || !count) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// One layer-4 exchange of `frame_len` bytes (at most 0xFFFF). Result: 0 with the answer (status
// byte first, at least that byte) in `*answer` / `*answer_len`, valid until the next exchange;
// -1 when the layer failed (its status printed with `failure_format`, when given) or the card
// sent an empty or oversized answer.
[[nodiscard]] int desfire_transceive(phpalI14443p4_Context *ctx, const uint8_t *frame,
                                     size_t frame_len, const uint8_t **answer, size_t *answer_len,
                                     const char *failure_format = nullptr);

// Runs a single-frame command: prepares `frame` (`frame_len` bytes, the caller's buffer is not
// written), exchanges it, wants status 00, verifies the answer and copies the verified data
// (without the trailing status position) to `out` (`out_capacity` bytes) with their count in
// `*out_len`. `out` may be null when `out_capacity` is 0. Result: 0; -1 after the command's failure
// message with errno EINVAL for a failed check or verified data longer than `out_capacity`.
// In an EV1 session an answer that should carry a CMAC and does not is a failed check.
[[nodiscard]] int desfire_run_command(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                      const uint8_t *frame, size_t frame_len,
                                      const DesfireCommandSpec &spec, uint8_t *out,
                                      size_t out_capacity, size_t *out_len);

// Verifies an answer gathered by the caller: `stream` holds the data (and MAC) of all frames,
// `stream_len` bytes, with room for one more byte; the status byte 00 is appended here and
// the whole checked with `check_comm`. Result: 0 with the verified data copied to `out`
// (`out_capacity` bytes) and counted in `*out_len`; -1 (errno EINVAL) when the check fails or
// the data do not fit. Answers of an EV1 session that lack their CMAC fail.
[[nodiscard]] int desfire_verify_answer(DesfireTag *tag, uint8_t *stream, size_t stream_len,
                                        int check_comm, const char *check_message, uint8_t *out,
                                        size_t out_capacity, size_t *out_len);

// ---- File settings and their cache -----------------------------------------------------------

// Settings of one file as GetFileSettings gives them. Words a type does not use are 0.
struct DesfireFileSettings {
    uint8_t file_type;      // 0 standard data, 1 backup data, 2 value, 3 linear, 4 cyclic record
    uint8_t comm_settings;  // 0 plain, 1 MACed, 3 enciphered
    uint16_t access_rights; // read 15-12, write 11-8, read-write 7-4, change 3-0
    // Data files: file_size. Value files: lower_limit, upper_limit, limited_credit_amount and
    // limited_credit_on. Record files: record_size, max_number_of_records, record_count.
    union {
        struct {
            uint32_t file_size;
        } standard_file;
        struct {
            int32_t lower_limit;
            int32_t upper_limit;
            int32_t limited_credit_amount;
            uint8_t limited_credit_on;
        } value_file;
        struct {
            uint32_t record_size;
            uint32_t max_number_of_records;
            uint32_t record_count;
        } linear_record_file;
    } settings;
};
static_assert(sizeof(DesfireFileSettings) == 20, "file settings are 4 bytes and 16 of the type");

constexpr uint8_t DF_MAX_FILE_NO = 31;

// The process-wide cache of file settings of the selected application (files 0-31). Used from
// one thread against one card at a time.
// Copies a valid entry to `out`: 1; 0 when the entry is not valid or the number is above 31.
[[nodiscard]] int desfire_file_settings_cache_get(uint8_t file_no, DesfireFileSettings *out);
void desfire_file_settings_cache_put(uint8_t file_no, const DesfireFileSettings &settings);
// Invalidates one entry (numbers above 31 are ignored), or all of them.
void desfire_file_settings_cache_clear(uint8_t file_no);
void desfire_file_settings_cache_clear_all();

// Little-endian helpers of the frames.
void desfire_put_le24(uint8_t *out, uint32_t value);
void desfire_put_le32(uint8_t *out, uint32_t value);
uint32_t desfire_get_le24(const uint8_t *in);
uint32_t desfire_get_le32(const uint8_t *in);
