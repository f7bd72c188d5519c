// MIFARE DESFire EV1 card model: file commands (create, delete, list, settings), data and record
// files, value files and transactions; see desfire_ev1_card.h for the order of checks and the
// communication modes.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/desfire_ev1_card_util.h"

#include <algorithm>
#include <utility>

using namespace desfire_card_util;

// Create*File: the application master key unless the application allows free creation (bit 2).
Bytes DesfireEv1Card::cmd_create_file(const Bytes &command) {
    const uint8_t code = command[0];
    // Total command length with the code byte: code, file number, mode, access rights (2) and a
    // 3-byte size make 8. A value file replaces the size with three 4-byte numbers and a flag
    // (18), a record file with two 3-byte numbers (11). The exact match below is what makes the
    // fixed indexes further down valid.
    size_t length = 8;
    DesfireFileType type = DesfireFileType::StdData;
    switch (code) {
    case DESFIRE_CMD_CREATE_BACKUP_DATA_FILE:
        type = DesfireFileType::BackupData;
        break;
    case DESFIRE_CMD_CREATE_VALUE_FILE:
        type = DesfireFileType::Value;
        length = 18;
        break;
    case DESFIRE_CMD_CREATE_LINEAR_RECORD_FILE:
        type = DesfireFileType::LinearRecord;
        length = 11;
        break;
    case DESFIRE_CMD_CREATE_CYCLIC_RECORD_FILE:
        type = DesfireFileType::CyclicRecord;
        length = 11;
        break;
    default:
        break;
    }
    if (command.size() != length)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardApplication *app = application_for(KEY_SETTINGS_FREE_CREATE_DELETE, status);
    if (app == nullptr)
        return fail(status);
    DesfireCardFile file;
    file.type = type;
    const uint8_t file_no = command[1];
    file.comm = command[2];
    // The rights arrive low byte first: bytes 34 12 give 0x1234, that is read key 1, write key 2,
    // read-write key 3 and change key 4. open_file is given these nibbles by their shifts 12, 8, 4
    // and 0.
    file.access = static_cast<uint16_t>(command[3] | command[4] << 8);
    bool valid =
        file_no <= DESFIRE_MAX_FILE_NO &&
        (file.comm == MODE_PLAIN || file.comm == MODE_MACED || file.comm == MODE_ENCIPHERED);
    uint64_t allocation = 0;
    uint32_t size = 0;
    if (is_data_file(type)) {
        size = get24(command, 5);
        valid = valid && size > 0;
        // A backup file is charged for two copies, and each copy is rounded up to whole allocation
        // units before the doubling.
        allocation = allocation_of(size) * (type == DesfireFileType::BackupData ? 2 : 1);
    } else if (type == DesfireFileType::Value) {
        file.lower_limit = get_s32(command, 5);
        file.upper_limit = get_s32(command, 9);
        file.value = get_s32(command, 13);
        file.limited_credit_enabled = command[17] & 0x01;
        // The limits may be equal and may be negative, but the starting value has to lie within
        // them; cmd_value_change then keeps every later value inside the same range.
        valid = valid && file.lower_limit <= file.upper_limit && file.value >= file.lower_limit &&
                file.value <= file.upper_limit;
        allocation = DESFIRE_ALLOCATION_BYTES;
    } else {
        file.record_size = get24(command, 5);
        file.max_records = get24(command, 8);
        // A commit leaves at most max_records - 1 records in a cyclic file, so a maximum of 1
        // could never hold a record.
        const uint32_t min_records = type == DesfireFileType::CyclicRecord ? 2 : 1;
        valid = valid && file.record_size > 0 && file.max_records >= min_records;
        // The product is taken in 64 bits: two 24-bit factors can give up to 48 bits, and a
        // wrapped 32-bit result could slip past the memory check below.
        allocation = allocation_of(uint64_t{file.record_size} * file.max_records);
    }
    if (!valid)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    if (app->files.count(file_no))
        return fail(DESFIRE_STATUS_DUPLICATE_ERROR);
    // The last check before anything changes, so a refused creation leaves both the memory count
    // and the file list as they were. It also ensures that the allocation fits the 32-bit counter.
    if (allocation > free_memory_bytes())
        return fail(DESFIRE_STATUS_OUT_OF_MEMORY);
    memory.used_bytes += static_cast<uint32_t>(allocation);
    // Data files start filled with zeros. For value and record files size is still 0, so their
    // data stays empty.
    file.data.assign(size, 0x00);
    app->files.emplace(file_no, std::move(file));
    return ok();
}

// DeleteFile: as creation. The file's memory stays taken until FormatPICC, as on the card.
Bytes DesfireEv1Card::cmd_delete_file(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardApplication *app = application_for(KEY_SETTINGS_FREE_CREATE_DELETE, status);
    if (app == nullptr)
        return fail(status);
    // Erasing an absent number would quietly do nothing, so the lookup comes first to give the
    // caller an error status.
    if (find_file(command, status) == nullptr)
        return fail(status);
    app->files.erase(command[1]);
    return ok();
}

Bytes DesfireEv1Card::cmd_get_file_ids(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardApplication *app = application_for(KEY_SETTINGS_FREE_LISTING, status);
    if (app == nullptr)
        return fail(status);
    Bytes ids;
    for (const auto &[no, file] : app->files)
        ids.push_back(no);
    return ok(ids);
}

Bytes DesfireEv1Card::cmd_get_file_settings(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardApplication *app = application_for(KEY_SETTINGS_FREE_LISTING, status);
    if (app == nullptr)
        return fail(status);
    const DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    // The first four bytes are common to all file types and keep the order of the create command:
    // type, mode, then access rights low byte first. The rest depends on the type, giving 7 bytes
    // for data files, 17 for value files and 13 for record files.
    Bytes data = {static_cast<uint8_t>(file->type), file->comm,
                  static_cast<uint8_t>(file->access & 0xFF),
                  static_cast<uint8_t>(file->access >> 8)};
    if (is_data_file(file->type)) {
        put24(data, static_cast<uint32_t>(file->data.size()));
    } else if (file->type == DesfireFileType::Value) {
        put32(data, static_cast<uint32_t>(file->lower_limit));
        put32(data, static_cast<uint32_t>(file->upper_limit));
        // This is the amount LimitedCredit may still give back, not the file's value, which is
        // read with GetValue.
        put32(data, static_cast<uint32_t>(file->limited_credit_value));
        data.push_back(file->limited_credit_enabled ? 0x01 : 0x00);
    } else {
        put24(data, file->record_size);
        put24(data, file->max_records);
        // Counts committed records only; a record still waiting in pending_record is not included.
        put24(data, static_cast<uint32_t>(file->records.size()));
    }
    return ok(data);
}

// ChangeFileSettings: with the change right; plain when that right is free, else the new
// settings travel enciphered with the change key's session.
Bytes DesfireEv1Card::cmd_change_file_settings(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    // No type filter is passed, as every file type has settings. Shift 0 selects the change right,
    // the lowest nibble of the access rights.
    const OpenFile open = open_file(command, nullptr, {0});
    if (open.file == nullptr)
        return fail(open.status);
    DesfireCardFile *file = open.file;
    // Decided from the rights in force before this command: with 0x123E the low nibble is E, so
    // the new settings come in plain. The new rights must not be stored before this choice.
    const bool free_change = ((file->access & 0xFu) == FREE);
    const Unwrapped u = unwrap(free_change ? MODE_PLAIN : MODE_ENCIPHERED, command, 2, 3);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    // The three unwrapped bytes are the mode and the access rights, low byte first. The mode is
    // checked before either field is stored, so a bad mode leaves the old settings whole.
    const uint8_t comm = u.data[0];
    if (comm != MODE_PLAIN && comm != MODE_MACED && comm != MODE_ENCIPHERED)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    file->comm = comm;
    file->access = static_cast<uint16_t>(u.data[1] | u.data[2] << 8);
    return ok();
}

// ---- data -------------------------------------------------------------------------------

Bytes DesfireEv1Card::cmd_read_data(const Bytes &command) {
    if (command.size() != 8)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const OpenFile open = open_file(command, is_data_file, {12, 4});
    if (open.file == nullptr)
        return fail(open.status);
    // Reads the committed contents: data written to a backup file shows up here only after
    // CommitTransaction.
    const DesfireCardFile *file = open.file;
    const size_t size = file->data.size();
    const size_t offset = get24(command, 2);
    size_t length = get24(command, 5);
    if (!in_bounds(offset, length, size))
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    // Length 0 means up to the end: with size 32 and offset 8 it becomes 24. An offset equal to
    // the size has already failed in in_bounds, so the result is at least 1.
    if (length == 0)
        length = size - offset;
    const Bytes data = slice(file->data, offset, length);
    // The whole answer is secured first and cut into frames afterwards, so a MAC or cryptogram
    // covers the data as one piece and not frame by frame.
    return queue_frames(wrap_answer(open.mode, data), DESFIRE_FRAME_DATA_BYTES);
}

// ReadRecords: offset counts back from the newest record (0 = newest), count 0 = all from there
// to the oldest; the records go oldest first.
Bytes DesfireEv1Card::cmd_read_records(const Bytes &command) {
    if (command.size() != 8)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const OpenFile open = open_file(command, is_record_file, {12, 4});
    if (open.file == nullptr)
        return fail(open.status);
    const DesfireCardFile *file = open.file;
    const size_t records = file->records.size();
    const size_t offset = get24(command, 2);
    size_t count = get24(command, 5);
    // An empty file fails here even with offset 0 and count 0, because the offset has to be below
    // the number of records.
    if (!in_bounds(offset, count, records))
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (count == 0)
        count = records - offset;
    Bytes data;
    // The newest record is last in the list, so the range is counted from the back. With 5
    // records, offset 1 and count 2, i runs over 2 and 3, leaving out record 4, the newest.
    for (size_t i = records - offset - count; i < records - offset; ++i)
        data.insert(data.end(), file->records[i].begin(), file->records[i].end());
    return queue_frames(wrap_answer(open.mode, data), DESFIRE_FRAME_DATA_BYTES);
}

// WriteData and WriteRecord: the first frame brings command, file, offset (3), length (3) and
// the start of the body; the card asks for the rest with 0xAF until the whole body (data in the
// mode the rights give, with its MAC or as a cryptogram) is in, then checks and writes.
Bytes DesfireEv1Card::cmd_write(const Bytes &command) {
    if (command.size() < 8)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const bool record = command[0] == DESFIRE_CMD_WRITE_RECORD;
    const OpenFile open = open_file(command, record ? is_record_file : is_data_file, {8, 4});
    if (open.file == nullptr)
        return fail(open.status);
    const DesfireCardFile *file = open.file;
    const size_t offset = get24(command, 2);
    const size_t length = get24(command, 5);
    // in_bounds lets a zero length pass as "up to the end", which has a meaning for reads only, so
    // writes refuse it themselves.
    if (length == 0)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    // A record write is bounded by one record, as its offset counts bytes inside the new record; a
    // data write is bounded by the whole file.
    const size_t limit = record ? file->record_size : file->data.size();
    if (!in_bounds(offset, length, limit))
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    // A full linear file refuses a new record, but once a record is pending, further writes only
    // fill that one and need no extra room.
    if (record && file->type == DesfireFileType::LinearRecord && !file->pending_record &&
        file->records.size() >= file->max_records)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    // The counterpart of the check in cmd_clear_record_file: a transaction holds either a clear or
    // a new record for a file, whichever came first.
    if (record && file->pending_clear)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    PendingWrite w;
    w.frame = command;
    w.mode = open.mode;
    // The 8 header bytes plus the body as it travels, with whatever the mode adds. This total, and
    // not a marker in the frames, tells when the body is complete.
    w.expected_bytes = 8 + secured_length(open.mode, length);
    if (w.frame.size() > w.expected_bytes)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (w.frame.size() == w.expected_bytes)
        return finish_write(w);
    if (early_ok_) {
        // Fault: the card ends the command after its first frame.
        return {DESFIRE_STATUS_OK};
    }
    pending_write_ = std::move(w);
    return {DESFIRE_STATUS_ADDITIONAL_FRAME};
}

// Must be called only while pending_write_ is set, since it is dereferenced unchecked. The leading
// command byte of each further frame is dropped, so the collected frame reads as if it had come in
// one piece.
Bytes DesfireEv1Card::cmd_write_continue(const Bytes &command) {
    PendingWrite &w = *pending_write_;
    w.frame.insert(w.frame.end(), command.begin() + 1, command.end());
    if (w.frame.size() > w.expected_bytes)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (w.frame.size() < w.expected_bytes)
        return {DESFIRE_STATUS_ADDITIONAL_FRAME};
    // w refers into pending_write_, so its contents are moved out before the reset. Resetting
    // first means the write is over whether finish_write succeeds or fails.
    const PendingWrite done = std::move(w);
    pending_write_.reset();
    return finish_write(done);
}

// Relies on the bounds checks made in cmd_write, as offset and length are read again from the same
// stored header. The body is unwrapped before the file is touched, so a failed check writes
// nothing.
Bytes DesfireEv1Card::finish_write(const PendingWrite &w) {
    const size_t offset = get24(w.frame, 2);
    const size_t length = get24(w.frame, 5);
    const Unwrapped u = unwrap(w.mode, w.frame, 8, length);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    uint8_t status = DESFIRE_STATUS_OK;
    // PendingWrite keeps bytes and no file pointer, so the file is looked up again by the number
    // in the stored header.
    DesfireCardFile *file = find_file(w.frame, status);
    if (file == nullptr)
        return fail(status);
    switch (file->type) {
    case DesfireFileType::StdData:
        // A standard file changes at once and takes no part in transactions; AbortTransaction
        // cannot undo this.
        std::copy(u.data.begin(), u.data.end(), file->data.begin() + static_cast<long>(offset));
        break;
    case DesfireFileType::BackupData:
        // The first write of a transaction copies the whole file; later ones add to that copy.
        // Bytes that no write touches thus keep their committed contents when the copy replaces
        // the file.
        if (!file->pending_data)
            file->pending_data = file->data;
        std::copy(u.data.begin(), u.data.end(),
                  file->pending_data->begin() + static_cast<long>(offset));
        break;
    default:
        // Every WriteRecord of one transaction writes into the same new record.
        if (!file->pending_record)
            file->pending_record = Bytes(file->record_size, 0x00);
        std::copy(u.data.begin(), u.data.end(),
                  file->pending_record->begin() + static_cast<long>(offset));
        break;
    }
    return ok();
}

Bytes DesfireEv1Card::cmd_clear_record_file(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const OpenFile open = open_file(command, is_record_file, {4});
    if (open.file == nullptr)
        return fail(open.status);
    DesfireCardFile *file = open.file;
    // Only marks the file: the records stay readable until the commit. A record already pending
    // blocks the clear, as the two cannot share a transaction.
    if (file->pending_record)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    file->pending_clear = true;
    return ok();
}

// ---- values -----------------------------------------------------------------------------

// GetValue: with the read, write or read-write key; the committed value.
Bytes DesfireEv1Card::cmd_get_value(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const OpenFile open = open_file(command, is_value_file, {12, 8, 4});
    if (open.file == nullptr)
        return fail(open.status);
    Bytes data;
    put32(data, static_cast<uint32_t>(open.file->value));
    // The answer is a status byte followed by the secured 4-byte value, built here directly
    // because it needs no splitting into frames.
    const Bytes stream = wrap_answer(open.mode, data);
    Bytes answer = {DESFIRE_STATUS_OK};
    answer.insert(answer.end(), stream.begin(), stream.end());
    return answer;
}

// Credit (read-write key), Debit (read, write or read-write key), LimitedCredit (write or
// read-write key, enabled, at most what the last committed debits took): a 4-byte amount in the
// file's mode; the new value waits for CommitTransaction.
Bytes DesfireEv1Card::cmd_value_change(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint8_t code = command[0];
    const OpenFile open = code == DESFIRE_CMD_CREDIT ? open_file(command, is_value_file, {4})
                          : code == DESFIRE_CMD_DEBIT
                              ? open_file(command, is_value_file, {12, 8, 4})
                              : open_file(command, is_value_file, {8, 4});
    if (open.file == nullptr)
        return fail(open.status);
    DesfireCardFile *file = open.file;
    if (command.size() != 2 + secured_length(open.mode, 4))
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (code == DESFIRE_CMD_LIMITED_CREDIT && !file->limited_credit_enabled)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    const Unwrapped u = unwrap(open.mode, command, 2, 4);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    // Widened to 64 bits so that the sums below cannot overflow: 2147483647 plus 1 has to reach
    // the limit check as 2147483648 and not wrap to a negative value. Negative amounts are
    // refused, as they would turn a credit into a debit.
    const int64_t amount = get_s32(u.data, 0);
    if (amount < 0)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    // Changes in one transaction build on each other: from a value of 100, debits of 30 and 20
    // leave 50 pending, while GetValue still answers 100.
    const int64_t current = file->pending_value.value_or(file->value);
    const int64_t next = code == DESFIRE_CMD_DEBIT ? current - amount : current + amount;
    if (code == DESFIRE_CMD_LIMITED_CREDIT && amount > file->limited_credit_value)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (next > file->upper_limit || next < file->lower_limit)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    file->pending_value = static_cast<int32_t>(next);
    // Debits are summed for the later limited credit (50 in the case of 30 and 20). Any credit,
    // limited or not, sets the flag that makes the commit put that allowance to 0.
    if (code == DESFIRE_CMD_DEBIT)
        file->pending_debits += amount;
    else
        file->pending_credit = true;
    return ok();
}

// ---- transactions -----------------------------------------------------------------------

Bytes DesfireEv1Card::cmd_transaction(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    DesfireCardApplication *app = selected_app();
    if (app == nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    const bool pending = std::any_of(app->files.begin(), app->files.end(),
                                     [](const auto &entry) { return entry.second.pending(); });
    // Holds for commit and abort alike: with nothing pending in the selected application there is
    // nothing to store or drop.
    if (!pending)
        return {DESFIRE_STATUS_NO_CHANGES};
    // Abort skips this block and goes straight to drop_transaction. Commit first copies the
    // pending state of all files of the application, which has to happen before it is dropped.
    if (command[0] == DESFIRE_CMD_COMMIT_TRANSACTION) {
        for (auto &[no, file] : app->files) {
            if (file.pending_data)
                file.data = *file.pending_data;
            if (file.pending_value) {
                file.value = *file.pending_value;
                // A credit outweighs debits of the same transaction and clears the allowance. With
                // debits alone their sum replaces the old allowance, capped because a fall from
                // 2000000000 to -2000000000 sums to 4000000000, beyond 32 bits signed. A debit of
                // 0 leaves it unchanged.
                if (file.pending_credit)
                    file.limited_credit_value = 0;
                else if (file.pending_debits > 0)
                    file.limited_credit_value =
                        static_cast<int32_t>(std::min<int64_t>(file.pending_debits, INT32_MAX));
            }
            if (file.pending_clear)
                file.records.clear();
            if (file.pending_record) {
                // With max_records 3 a cyclic file keeps two records: the third commit appends its
                // record and then drops the oldest from the front. Linear files never drop one, as
                // cmd_write refuses a new record when they are full.
                file.records.push_back(*file.pending_record);
                // A cyclic file keeps one record free for the next transaction.
                if (file.type == DesfireFileType::CyclicRecord &&
                    file.records.size() > file.max_records - 1)
                    file.records.pop_front();
            }
        }
    }
    drop_transaction();
    return ok();
}
