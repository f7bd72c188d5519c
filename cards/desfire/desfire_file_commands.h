// DESFire file, data and value commands inside the selected application: creating and deleting
// files, their settings (with the process-wide cache of desfire_exchange.h), data and record
// reads and writes over several frames, the value operations and the transaction commands.
//
// Every operation takes the ISO 14443-4 context and the card session record first and returns
// -1 on failure (errno as in desfire_card_commands.h). Creation, value and transaction commands
// return 0; writes the number of data bytes written; reads the number of bytes read.
//
// How file data travel follows the card's rule: plain when one of the access rights that allow
// the command is free (0xE), otherwise as the file's communication settings say. The entry
// points whose names do not end in _ex look that up (from the cached file settings); the _ex
// forms take the communication settings (0 plain, 1 MACed, 3 enciphered) from the caller.
//
// The cache entry of a file is cleared by its creation, ChangeFileSettings, writes, value
// changes, ClearRecordFile and DeleteFile; the whole cache by SelectApplication,
// DeleteApplication, FormatPICC, CommitTransaction and AbortTransaction (record counts and
// contents change with them).
#pragma once

#include "cards/desfire/desfire_crypto.h"
#include "cards/desfire/desfire_exchange.h"

#include <cstddef>
#include <cstdint>

// File-creation parameters, filled by the caller.
struct fileAttr {
    uint8_t file_no;         // 0..31
    int32_t has_iso_file_id; // set by the creation entry points
    uint16_t iso_file_id;    // sent by the _with_iso_id forms only
    uint8_t comm_settings;   // 0 plain, 1 MACed, 3 enciphered
    uint16_t access_rights;  // read 15-12, write 11-8, read-write 7-4, change 3-0
    // Data files.
    uint32_t file_size; // at most 24 bits
    // Record files.
    uint32_t record_size;           // at most 24 bits
    uint32_t max_number_of_records; // at most 24 bits
    // Value files.
    int32_t lower_limit;
    int32_t upper_limit;
    int32_t initial_value;
    uint8_t limited_credit_on;
};

// Read and write parameters.
struct DesfireDataRequest {
    uint8_t file_no;       // 0..31
    uint32_t offset;       // bytes (data files) or records back from the newest; 24 bits
    uint32_t length;       // bytes or records; 0 reads everything from the offset; 24 bits
    uint8_t *data;         // source of a write, destination of a read
    int32_t comm_settings; // 0, 1 or 3; filled in by the forms without _ex
    uint32_t data_size;    // bytes `data` holds: nothing is read or written past them
};

// ---- Files -----------------------------------------------------------------------------------

[[nodiscard]] int mifare_desfire_create_std_data_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                      fileAttr *attr);
[[nodiscard]] int mifare_desfire_create_std_data_file_with_iso_id(phpalI14443p4_Context *ctx,
                                                                  DesfireTag *tag, fileAttr *attr);
[[nodiscard]] int mifare_desfire_create_backup_data_file(phpalI14443p4_Context *ctx,
                                                         DesfireTag *tag, fileAttr *attr);
[[nodiscard]] int mifare_desfire_create_backup_data_file_with_iso_id(phpalI14443p4_Context *ctx,
                                                                     DesfireTag *tag,
                                                                     fileAttr *attr);
[[nodiscard]] int desfire_create_linear_record_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                    fileAttr *attr);
[[nodiscard]] int desfire_create_linear_record_file_with_iso_id(phpalI14443p4_Context *ctx,
                                                                DesfireTag *tag, fileAttr *attr);
[[nodiscard]] int desfire_create_cyclic_record_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                    fileAttr *attr);
[[nodiscard]] int desfire_create_cyclic_record_file_with_iso_id(phpalI14443p4_Context *ctx,
                                                                DesfireTag *tag, fileAttr *attr);
[[nodiscard]] int mifare_desfire_create_value_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                   fileAttr *attr);
[[nodiscard]] int desfire_delete_file(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no);
// The numbers of the application's files: `*files` a new heap array (free it) of `*count`.
[[nodiscard]] int desfire_get_file_ids(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t **files,
                                       size_t *count);

// Settings of file `file_no` (0..31, else EINVAL) into `*settings`, from the cache when valid.
// An answer whose length does not match its file type fails (EINVAL).
[[nodiscard]] int mifare_desfire_get_file_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                   uint8_t file_no, DesfireFileSettings *settings);
// ChangeFileSettings: plain when the change right is free, else enciphered.
[[nodiscard]] int mifare_desfire_change_file_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                      uint8_t file_no, uint8_t comm_settings,
                                                      uint16_t access_rights);

// How data of `file_no` travel for reads (read or read-write right) and writes (write or
// read-write right): 0 when one of those rights is free, else the file's communication
// settings. -1 when the settings cannot be had.
[[nodiscard]] int madame_soleil_get_read_communication_settings(phpalI14443p4_Context *ctx,
                                                                DesfireTag *tag, uint8_t file_no);
[[nodiscard]] int madame_soleil_get_write_communication_settings(phpalI14443p4_Context *ctx,
                                                                 DesfireTag *tag, uint8_t file_no);

// ---- Data ------------------------------------------------------------------------------------

// Writes `length` bytes (at most `data_size`) at `offset`, in frames of 55 bytes, then 0xAF and
// 54. Result: `length`; -1 when the card refuses, ends the command before its last frame, or
// still asks for more after it (`last_card_status` = 0xAF).
[[nodiscard]] int mifare_desfire_write_data(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                            DesfireDataRequest *request);
[[nodiscard]] int mifare_desfire_write_data_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                               DesfireDataRequest *request);
[[nodiscard]] int mifare_desfire_write_record(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                              DesfireDataRequest *request);
[[nodiscard]] int mifare_desfire_write_record_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                 DesfireDataRequest *request);
// Reads into `data` (`data_size` bytes; a read whose expected size exceeds it is refused with
// EINVAL before anything is sent). The expected size is `length` bytes, or `length` records of
// the file's record size; with length 0 the file size or all its records. Result: bytes read;
// -1 on refusal, on an additional frame without data, on more data than expected, on fewer
// than asked for, and on a failed check (nothing is written to `data` then; errno EINVAL),
// which includes a MACed or enciphered answer of a session that is the status byte alone when
// data were expected.
[[nodiscard]] int mifare_desfire_read_data(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                           DesfireDataRequest *request);
[[nodiscard]] int mifare_desfire_read_data_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                              DesfireDataRequest *request);
[[nodiscard]] int mifare_desfire_read_records(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                              DesfireDataRequest *request);
[[nodiscard]] int mifare_desfire_read_records_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                 DesfireDataRequest *request);

// ---- Values and transactions -----------------------------------------------------------------

// Credit (read-write right), Debit (read, write or read-write), LimitedCredit (write or
// read-write) of `amount`, effective at CommitTransaction. The _ex forms take `comm_settings`.
[[nodiscard]] int mifare_desfire_credit(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                        uint8_t file_no, int32_t amount);
[[nodiscard]] int mifare_desfire_credit_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                           uint8_t file_no, int32_t amount, int comm_settings);
[[nodiscard]] int mifare_desfire_debit(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                                       int32_t amount);
[[nodiscard]] int mifare_desfire_debit_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                          uint8_t file_no, int32_t amount, int comm_settings);
[[nodiscard]] int mifare_desfire_limited_credit(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                uint8_t file_no, int32_t amount);
[[nodiscard]] int mifare_desfire_limited_credit_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                   uint8_t file_no, int32_t amount,
                                                   int comm_settings);
// The committed value (read, write or read-write right) into `*value`.
[[nodiscard]] int mifare_desfire_get_value(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                           uint8_t file_no, int32_t *value);
[[nodiscard]] int mifare_desfire_get_value_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                              uint8_t file_no, int32_t *value, int comm_settings);
[[nodiscard]] int mifare_desfire_commit_transaction(phpalI14443p4_Context *ctx, DesfireTag *tag);
[[nodiscard]] int desfire_abort_transaction(phpalI14443p4_Context *ctx, DesfireTag *tag);
[[nodiscard]] int desfire_clear_record_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                            uint8_t file_no);
