// DESFire file, data and value commands; see desfire_file_commands.h.
#include "cards/desfire/desfire_file_commands.h"

#include "cards/desfire/desfire_secure_messaging.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns file, data, value and transaction requests into command frames, sends them and returns
// only what the answer check has accepted. Most commands fit one frame and go through
// `simple_command` or directly to `desfire_run_command`; writes and reads of data or records run
// their own multi-frame loops in `write_data` and `read_data`. The `_ex` functions take the
// communication mode from the caller, while their plain namesakes first derive it from the file's
// access rights. Those rights come from the process-wide file settings cache, filled by
// `mifare_desfire_get_file_settings`, so the commands here that can change a file also drop its
// entry.
constexpr uint8_t CMD_CREATE_STD_DATA_FILE = 0xCD;
constexpr uint8_t CMD_CREATE_BACKUP_DATA_FILE = 0xCB;
constexpr uint8_t CMD_CREATE_LINEAR_RECORD_FILE = 0xC1;
constexpr uint8_t CMD_CREATE_CYCLIC_RECORD_FILE = 0xC0;
constexpr uint8_t CMD_CREATE_VALUE_FILE = 0xCC;
constexpr uint8_t CMD_DELETE_FILE = 0xDF;
constexpr uint8_t CMD_GET_FILE_IDS = 0x6F;
constexpr uint8_t CMD_GET_FILE_SETTINGS = 0xF5;
constexpr uint8_t CMD_CHANGE_FILE_SETTINGS = 0x5F;
constexpr uint8_t CMD_WRITE_DATA = 0x3D;
constexpr uint8_t CMD_WRITE_RECORD = 0x3B;
constexpr uint8_t CMD_READ_DATA = 0xBD;
constexpr uint8_t CMD_READ_RECORDS = 0xBB;
constexpr uint8_t CMD_CREDIT = 0x0C;
constexpr uint8_t CMD_DEBIT = 0xDC;
constexpr uint8_t CMD_LIMITED_CREDIT = 0x1C;
constexpr uint8_t CMD_GET_VALUE = 0x6C;
constexpr uint8_t CMD_COMMIT_TRANSACTION = 0xC7;
constexpr uint8_t CMD_ABORT_TRANSACTION = 0xA7;
constexpr uint8_t CMD_CLEAR_RECORD_FILE = 0xEB;

// These values are compared with the first byte of the GetFileSettings answer, which also decides
// how long that answer must be.
constexpr uint8_t FILE_STANDARD = 0;
constexpr uint8_t FILE_BACKUP = 1;
constexpr uint8_t FILE_VALUE = 2;
constexpr uint8_t FILE_LINEAR_RECORD = 3;
constexpr uint8_t FILE_CYCLIC_RECORD = 4;

// A rights nibble of this value grants the right without any key, so a command allowed by it runs
// in plain mode.
constexpr unsigned FREE_ACCESS = 0xE;
// Access-rights nibbles (shift of each in the 16-bit word).
constexpr unsigned RIGHT_READ = 12;
// For the word 0x1E30 the shifts give read 1, write 0xE (free), read-write 3 and change 0.
constexpr unsigned RIGHT_WRITE = 8;
constexpr unsigned RIGHT_READ_WRITE = 4;
constexpr unsigned RIGHT_CHANGE = 0;

// Both limits make frames of at most 55 bytes: later pieces carry one byte less of the command
// because each starts with the 0xAF continuation byte.
constexpr size_t WRITE_FIRST_PIECE_BYTES = 55;
constexpr size_t WRITE_NEXT_PIECE_BYTES = 54;
// What secure messaging adds to N data bytes on the air at most: an 8-byte CMAC, or a CRC-32
// and fill up to a 16-byte block.
constexpr size_t ANSWER_OVERHEAD_BYTES = 4 + 15 + 8;
constexpr size_t FILE_IDS_MAX_BYTES = 32 + 8;

// Sets errno and gives the -1 that callers return in the same statement.
int refuse(int err) {
    errno = err;
    return -1;
}

// Accepts the bare modes 0, 1 and 3 only. A value with flag bits fails, and so does the -1 of a
// failed settings lookup, which is how the card-rule functions get stopped before anything is
// sent.
bool valid_comm(int comm_settings) {
    return comm_settings == SM_MODE_PLAIN || comm_settings == SM_MODE_MACED ||
           comm_settings == SM_MODE_ENCIPHERED;
}

// For these types a read length counts records, so `read_data` has to multiply it by the record
// size.
bool is_record_file(uint8_t type) {
    return type == FILE_LINEAR_RECORD || type == FILE_CYCLIC_RECORD;
}

// A single-frame file command with no data in its answer.
int simple_command(phpalI14443p4_Context *ctx, DesfireTag *tag, const uint8_t *frame,
                   size_t frame_len, const char *prep_message, const char *status_message,
                   const char *check_message, ssize_t prep_offset = 0,
                   int prep_comm = SM_CMAC_SEND) {
    // The answer side has no mode of its own: in an EV1 session the answer's CMAC is verified
    // whatever mode the command was sent in.
    const DesfireCommandSpec spec = {prep_offset,  prep_comm,      SM_CMAC_SEND | SM_CMAC_CHECK,
                                     prep_message, status_message, check_message};
    size_t len = 0;
    // With a null output of capacity 0, an answer that still holds data after the check fails the
    // command.
    return desfire_run_command(ctx, tag, frame, frame_len, spec, nullptr, 0, &len);
}

// The card's rule: plain when one of the rights that allow the command (`shifts`) is free,
// otherwise the file's own communication settings.
int comm_by_card_rule(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                      std::initializer_list<unsigned> shifts, const char *failure_message) {
    DesfireFileSettings settings;
    // On a cache miss this sends GetFileSettings, so the lookup may cost an exchange and must be
    // finished before the caller prepares its own frame.
    if (mifare_desfire_get_file_settings(ctx, tag, file_no, &settings) != 0) {
        if (failure_message)
            std::puts(failure_message);
        return -1;
    }
    // One free right is enough. With rights 0x1E30 a write finds nibble 0xE at shift 8 and goes
    // plain; a read looks at nibbles 1 and 3, finds neither free and uses the file's own mode.
    for (unsigned shift : shifts)
        if (((settings.access_rights >> shift) & 0xFu) == FREE_ACCESS)
            return SM_MODE_PLAIN;
    // This byte is passed on as the card reported it. The data and value commands run it through
    // `valid_comm`, so a value such as 2 is refused there.
    return settings.comm_settings;
}

// Shared by the data-file and record-file creators; value files have a different layout and their
// own function. `command` selects the tail of the frame: a 3-byte file size, or a 3-byte record
// size followed by a 3-byte maximum record count.
int create_file(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command, fileAttr *attr,
                bool with_iso_id) {
    if (!tag || !attr) {
        std::puts("tag or fileAttr is NULL");
        return -1;
    }
    // The caller's record is changed before the remaining checks, so these two fields are updated
    // even when the call is then refused.
    attr->has_iso_file_id = with_iso_id ? 1 : 0;
    if (!with_iso_id)
        attr->iso_file_id = 0;
    if (desfire_tag_check(tag) != 0)
        return -1;
    const bool record =
        command == CMD_CREATE_LINEAR_RECORD_FILE || command == CMD_CREATE_CYCLIC_RECORD_FILE;
    // Only the sizes that this kind of file uses are checked. They travel in three bytes, so a
    // larger value would lose its top byte and create a file of another size.
    if (attr->file_no > DF_MAX_FILE_NO || (!record && attr->file_size > DESFIRE_MAX_24BIT) ||
        (record && (attr->record_size > DESFIRE_MAX_24BIT ||
                    attr->max_number_of_records > DESFIRE_MAX_24BIT)))
        return refuse(EINVAL);
    uint8_t frame[12];
    size_t len = 0;
    frame[len++] = command;
    frame[len++] = attr->file_no;
    if (with_iso_id) {
        frame[len++] = static_cast<uint8_t>(attr->iso_file_id);
        frame[len++] = static_cast<uint8_t>(attr->iso_file_id >> 8);
    }
    frame[len++] = attr->comm_settings;
    frame[len++] = static_cast<uint8_t>(attr->access_rights);
    frame[len++] = static_cast<uint8_t>(attr->access_rights >> 8);
    if (record) {
        desfire_put_le24(frame + len, attr->record_size);
        desfire_put_le24(frame + len + 3, attr->max_number_of_records);
        len += 6;
    } else {
        desfire_put_le24(frame + len, attr->file_size);
        len += 3;
    }
    // Dropped before sending, whatever the card then answers: the number may get a file of another
    // type or other rights, and the next lookup must ask the card.
    desfire_file_settings_cache_clear(attr->file_no);
    return simple_command(ctx, tag, frame, len, "create_application p is NULL", nullptr,
                          record ? "mifare_desfire_create_value_file p is NULL"
                                 : "mifare_cryto_postprocess_data p is NULL");
}

// Checks shared by reads and writes. Offset and length must fit their three-byte fields, and a
// null buffer passes only with a size of 0. Whether the buffer is large enough is left to the
// callers, since a read length may count records or be 0 for everything.
bool read_request_ok(const DesfireDataRequest *request) {
    return request && request->file_no <= DF_MAX_FILE_NO && request->offset <= DESFIRE_MAX_24BIT &&
           request->length <= DESFIRE_MAX_24BIT && valid_comm(request->comm_settings) &&
           (request->data || request->data_size == 0);
}

// Secures header and data as one logical command, then cuts the result into pieces, so MAC, CRC
// and padding cover the whole write and not each frame. Returns the number of caller bytes
// written, without header or security bytes, or -1.
int write_data(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command,
               DesfireDataRequest *request) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!read_request_ok(request) || request->length > request->data_size)
        return refuse(EINVAL);
    const size_t length = request->length;
    // The header takes 8 bytes: command, file number, three of offset and three of length, both
    // low byte first. The data follow it directly.
    auto *frame = static_cast<uint8_t *>(std::malloc(8 + length));
    if (!frame)
        return refuse(ENOMEM);
    frame[0] = command;
    frame[1] = request->file_no;
    desfire_put_le24(frame + 2, request->offset);
    desfire_put_le24(frame + 5, request->length);
    if (length > 0)
        std::memcpy(frame + 8, request->data, length);
    ssize_t n = static_cast<ssize_t>(8 + length);
    // The first 8 bytes stay in clear. `n` goes in as the length of the plain frame and comes back
    // as the length to send, and the returned pointer may lie in the tag's work buffer instead of
    // `frame`.
    const uint8_t *prepared = mifare_cryto_prepare_data(
        tag, frame, &n, 8, request->comm_settings | SM_MAC_SEND | SM_CMAC_SEND | SM_ENCIPHER_SEND);
    // Stays -1 through every `break` below; only a verified final answer replaces it.
    int result = -1;
    if (!prepared) {
        std::puts("desfire_write_data p is NULL");
    } else {
        // `total` counts prepared bytes without the continuation bytes. A total of 120 is cut into
        // 55, 54 and 11, which makes frames of 55, 55 and 12 bytes.
        const size_t total = static_cast<size_t>(n);
        size_t at = 0;
        uint8_t piece[1 + WRITE_NEXT_PIECE_BYTES];
        for (;;) {
            const uint8_t *out = prepared + at;
            size_t out_len = std::min(WRITE_FIRST_PIECE_BYTES, total - at);
            // The first piece already begins with the command byte and is sent straight from the
            // prepared frame. Later ones are copied behind 0xAF, which is not part of the secured
            // data.
            if (at > 0) {
                out_len = std::min(WRITE_NEXT_PIECE_BYTES, total - at);
                piece[0] = DF_STATUS_ADDITIONAL_FRAME;
                std::memcpy(piece + 1, prepared + at, out_len);
                out = piece;
            }
            const uint8_t *answer = nullptr;
            size_t answer_len = 0;
            if (desfire_transceive(ctx, out, at > 0 ? out_len + 1 : out_len, &answer, &answer_len,
                                   "***********request auth error:%x*******\n") != 0)
                break;
            // Advanced before the status is judged, so that below `at < total` means pieces are
            // still waiting and equality means the card has received everything.
            at += out_len;
            const uint8_t status = answer[0];
            if (status != DF_STATUS_OK && status != DF_STATUS_ADDITIONAL_FRAME) {
                std::printf("****return write_data error:%x**\n", status);
                break;
            }
            if (at < total) {
                if (status == DF_STATUS_OK) {
                    // The card took a part of the command as the whole of it.
                    std::printf("desfire_write_data: card ended the write after %zu of %zu "
                                "bytes\n",
                                at, total);
                    break;
                }
                // The card answered 0xAF while pieces remain, which is its request for the next
                // one.
                continue;
            }
            // Everything is sent, yet the card asks for more. There is nothing left to give, so
            // the write fails and the status is kept in the tag for the caller.
            if (status == DF_STATUS_ADDITIONAL_FRAME) {
                std::puts("0xAF (additionnal Frame) failure can happen here");
                tag->last_card_status = status;
                break;
            }
            // The check appends a status byte to the stream, so the data are copied out of the
            // receive buffer into an array with room for it.
            uint8_t stream[DESFIRE_MAX_ANSWER_BYTES + 1];
            std::memcpy(stream, answer + 1, answer_len - 1);
            size_t verified_len = 0;
            if (desfire_verify_answer(tag, stream, answer_len - 1, SM_CMAC_SEND | SM_CMAC_CHECK,
                                      "mifare_desfire_create_value_file p is NULL", nullptr, 0,
                                      &verified_len) != 0)
                break;
            std::puts("Remove header length");
            // Cannot overflow an int, as the length is at most 0xFFFFFF. A write of no bytes that
            // succeeds returns 0, so callers must test for a negative result and not for zero.
            result = static_cast<int>(length);
            break;
        }
        OPENSSL_cleanse(piece, sizeof piece);
        // Must wait until the loop has ended: `prepared` may point into this buffer, and wiping it
        // earlier would send zeros in the remaining pieces.
        desfire_crypto_buffer_wipe(tag); // where a MACed frame was prepared, data in clear
    }
    OPENSSL_cleanse(frame, 8 + length);
    std::free(frame);
    // Done on failure too, because the card may have acted on the command before the exchange
    // broke. A stale record count would make a later whole-file read expect the wrong number of
    // bytes.
    desfire_file_settings_cache_clear(request->file_no);
    return result;
}

// Sends one command, gathers the data of all answer frames and verifies them together, since the
// MAC or cryptogram spans the frames. A length of 0 asks for everything; for record files the
// length counts records. Returns the number of bytes placed in `request->data`, or -1.
int read_data(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command,
              DesfireDataRequest *request) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!read_request_ok(request))
        return refuse(EINVAL);
    uint8_t frame[8] = {command, request->file_no};
    desfire_put_le24(frame + 2, request->offset);
    desfire_put_le24(frame + 5, request->length);
    // The settings have to be fetched before the read command is prepared. In an EV1 session each
    // command moves the session IV on, so a GetFileSettings sent in between would put reader and
    // card out of step, and it could also overwrite a frame held in the work buffer.
    DesfireFileSettings settings;
    if (mifare_desfire_get_file_settings(ctx, tag, request->file_no, &settings) != 0) {
        std::puts("******mifare_desfire_get_file_settings error*****");
        return -1;
    }
    const bool record = is_record_file(settings.file_type);
    const uint64_t unit = record ? settings.settings.linear_record_file.record_size : 1;
    uint64_t count = request->length;
    if (count == 0) {
        // A value file has no size. Its lower limit shares the union's storage with `file_size`
        // and would be taken for one.
        if (settings.file_type == FILE_VALUE)
            return refuse(EINVAL);
        // The offset is not subtracted, so this is an upper bound when reading starts further on.
        // The caller's buffer must still hold the full amount.
        count = record ? settings.settings.linear_record_file.record_count
                       : settings.settings.standard_file.file_size;
    }
    // Ten records of 32 bytes give 320. For data files the unit is 1 and the length is already in
    // bytes.
    const uint64_t expected = count * unit; // both at most 24 bits: no overflow
    if (expected > DESFIRE_MAX_24BIT || expected > request->data_size || expected > 0x7FFFFFFF) {
        std::printf("desfire_read_data: %llu bytes expected, room for %u\n",
                    static_cast<unsigned long long>(expected), request->data_size);
        return refuse(EINVAL);
    }
    ssize_t n = sizeof frame;
    // The whole request goes in clear, with only the EV1 CMAC computed over it. The mode in
    // `request->comm_settings` applies to the answer.
    const uint8_t *prepared = mifare_cryto_prepare_data(tag, frame, &n, 8, SM_CMAC_SEND);
    if (!prepared)
        return -1;
    // Room for the largest answer the expected data can make in any communication setting,
    // and for the status byte the check appends.
    const size_t capacity = static_cast<size_t>(expected) + ANSWER_OVERHEAD_BYTES;
    // Reading 32 bytes enciphered under AES brings 36 with the CRC, filled up to 48; the capacity
    // is then 32 + 27 = 59, and 60 bytes are allocated.
    auto *stream = static_cast<uint8_t *>(std::malloc(capacity + 1));
    if (!stream)
        return refuse(ENOMEM);
    size_t gathered = 0;
    int result = -1;
    // The request for the next frame is this single byte, sent as it is without passing through
    // secure messaging.
    const uint8_t more[1] = {DF_STATUS_ADDITIONAL_FRAME};
    const uint8_t *out = prepared;
    size_t out_len = static_cast<size_t>(n);
    for (;;) {
        const uint8_t *answer = nullptr;
        size_t answer_len = 0;
        if (desfire_transceive(ctx, out, out_len, &answer, &answer_len,
                               "***********request auth error:%x*******\n") != 0)
            break;
        const uint8_t status = answer[0];
        if (status != DF_STATUS_OK && status != DF_STATUS_ADDITIONAL_FRAME) {
            std::printf("****return read_data error:%x**\n", status);
            break;
        }
        const size_t data_len = answer_len - 1;
        // Refusing empty continuation frames guarantees that the loop ends: each round must add at
        // least one byte, and the capacity bounds the sum.
        if (status == DF_STATUS_ADDITIONAL_FRAME && data_len == 0) {
            std::puts("desfire_read_data: additional frame without data");
            break;
        }
        // `gathered` never exceeds `capacity`, so the subtraction cannot wrap around.
        if (data_len > capacity - gathered) {
            std::puts("desfire_read_data: more data than asked for");
            break;
        }
        std::memcpy(stream + gathered, answer + 1, data_len);
        gathered += data_len;
        if (status == DF_STATUS_OK) {
            // In a session a MACed or enciphered answer always carries its MAC, CMAC or
            // cryptogram, but the secure-messaging check passes a lone status byte unchecked:
            // a whole-file read (no length to compare) would take a forged 00 for an empty
            // file. The card said nothing it could prove.
            const int mode = request->comm_settings & SM_MODE_MASK;
            if (gathered == 0 && expected > 0 && tag->session_key &&
                (mode == SM_MODE_MACED || mode == SM_MODE_ENCIPHERED)) {
                std::puts("desfire_read_data p is NULL");
                // Reported like any failed MAC or CMAC check, through the tag's flag and EINVAL.
                tag->last_check_error = 1;
                errno = EINVAL;
                break;
            }
            size_t got = 0;
            // The output capacity is the expected size, so an answer that verifies but holds more
            // data than that is refused as well.
            if (desfire_verify_answer(tag, stream, gathered,
                                      request->comm_settings | SM_MAC_CHECK | SM_CMAC_CHECK |
                                          SM_CMAC_SEND,
                                      "desfire_read_data p is NULL", request->data,
                                      static_cast<size_t>(expected), &got) != 0)
                break;
            // An explicit length must be met exactly: two records of 32 bytes have to bring 64.
            // For length 0 fewer bytes are accepted, since a non-zero offset shortens the answer.
            // The verified bytes are already in the caller's buffer when this fails.
            if (request->length != 0 && got != expected) {
                std::printf("desfire_read_data: %zu bytes read, %llu asked for\n", got,
                            static_cast<unsigned long long>(expected));
                errno = EINVAL;
                break;
            }
            result = static_cast<int>(got);
            break;
        }
        out = more;
        out_len = 1;
    }
    // The stream may hold file data in clear, so it is wiped on every way out of the loop.
    OPENSSL_cleanse(stream, capacity + 1);
    std::free(stream);
    return result;
}

// Common path of credit, debit and limited credit. Command and file number stay in clear and the
// four amount bytes are MACed or enciphered as the mode asks. The sign of the amount is not
// checked here.
int value_command(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command, uint8_t file_no,
                  int32_t amount, int comm_settings, const char *status_message,
                  const char *check_message) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!valid_comm(comm_settings) || file_no > DF_MAX_FILE_NO)
        return refuse(EINVAL);
    uint8_t frame[6] = {command, file_no};
    // Low byte first: an amount of 1000 (0x3E8) is sent as E8 03 00 00.
    desfire_put_le32(frame + 2, static_cast<uint32_t>(amount));
    const int rc =
        simple_command(ctx, tag, frame, sizeof frame, nullptr, status_message, check_message, 2,
                       comm_settings | SM_MAC_SEND | SM_CMAC_SEND | SM_ENCIPHER_SEND);
    // Cleared after the exchange and whatever its result, because the cached limited-credit amount
    // may no longer match the card.
    desfire_file_settings_cache_clear(file_no);
    return rc;
}

// A data command (write or read, of data or records) in the communication settings the card's
// rule gives, stored in the request. Where the file settings cannot be read, `failure_line` (if
// any) is printed and the command is not sent; without one the unusable settings go on into the
// request and the command refuses it (EINVAL).
int data_by_card_rule(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command,
                      DesfireDataRequest *request, const char *failure_line) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!request)
        return refuse(EINVAL);
    // Selects both the rights to look at and the function that runs the command; any other command
    // code is treated as a read.
    const bool write = command == CMD_WRITE_DATA || command == CMD_WRITE_RECORD;
    const int comm =
        write ? madame_soleil_get_write_communication_settings(ctx, tag, request->file_no)
              : madame_soleil_get_read_communication_settings(ctx, tag, request->file_no);
    if (comm < 0 && failure_line) {
        std::puts(failure_line);
        return -1;
    }
    request->comm_settings = comm;
    return write ? write_data(ctx, tag, command, request) : read_data(ctx, tag, command, request);
}

// Commit or abort: a one-byte command that ends the transaction. Whatever the card answers, the
// cached file settings are dropped (record counts and values may have changed).
int transaction_command(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t command) {
    const uint8_t frame[1] = {command};
    const int rc = simple_command(ctx, tag, frame, sizeof frame, nullptr, nullptr,
                                  "mifare_desfire_credit_ex p is NULL");
    // All entries go, because a transaction can span several files of the application.
    desfire_file_settings_cache_clear_all();
    return rc;
}

} // namespace

// ---- Files
// ---------------------------------------------------------------------------------------

int mifare_desfire_create_std_data_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                        fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_STD_DATA_FILE, attr, false);
}

// The identifier in `attr->iso_file_id` is placed after the file number, low byte first. The
// variants without it reset that field to 0.
int mifare_desfire_create_std_data_file_with_iso_id(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                    fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_STD_DATA_FILE, attr, true);
}

int mifare_desfire_create_backup_data_file(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                           fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_BACKUP_DATA_FILE, attr, false);
}

int mifare_desfire_create_backup_data_file_with_iso_id(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                       fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_BACKUP_DATA_FILE, attr, true);
}

int desfire_create_linear_record_file(phpalI14443p4_Context *ctx, DesfireTag *tag, fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_LINEAR_RECORD_FILE, attr, false);
}

int desfire_create_linear_record_file_with_iso_id(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                  fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_LINEAR_RECORD_FILE, attr, true);
}

int desfire_create_cyclic_record_file(phpalI14443p4_Context *ctx, DesfireTag *tag, fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_CYCLIC_RECORD_FILE, attr, false);
}

int desfire_create_cyclic_record_file_with_iso_id(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                  fileAttr *attr) {
    return create_file(ctx, tag, CMD_CREATE_CYCLIC_RECORD_FILE, attr, true);
}

// Limits and initial value are sent as given, without comparing them with each other.
int mifare_desfire_create_value_file(phpalI14443p4_Context *ctx, DesfireTag *tag, fileAttr *attr) {
    if (!tag || !attr) {
        std::puts("tag or fileAttr is NULL");
        return -1;
    }
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (attr->file_no > DF_MAX_FILE_NO)
        return refuse(EINVAL);
    uint8_t frame[17] = {CMD_CREATE_VALUE_FILE, attr->file_no, attr->comm_settings,
                         static_cast<uint8_t>(attr->access_rights),
                         static_cast<uint8_t>(attr->access_rights >> 8)};
    // Three signed 32-bit numbers in two's complement at offsets 5, 9 and 13; a lower limit of -1
    // becomes FF FF FF FF.
    desfire_put_le32(frame + 5, static_cast<uint32_t>(attr->lower_limit));
    desfire_put_le32(frame + 9, static_cast<uint32_t>(attr->upper_limit));
    desfire_put_le32(frame + 13, static_cast<uint32_t>(attr->initial_value));
    // The limited-credit switch is the last byte, at offset 17 behind the 17 bytes built above,
    // which makes a frame of 18.
    uint8_t full[18];
    std::memcpy(full, frame, sizeof frame);
    full[17] = attr->limited_credit_on;
    desfire_file_settings_cache_clear(attr->file_no);
    return simple_command(ctx, tag, full, sizeof full, "create_application p is NULL", nullptr,
                          "mifare_desfire_create_value_file p is NULL");
}

int desfire_delete_file(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (file_no > DF_MAX_FILE_NO)
        return refuse(EINVAL);
    const uint8_t frame[2] = {CMD_DELETE_FILE, file_no};
    // A surviving entry would let the card-rule functions choose a mode for a file that is gone or
    // has been created anew.
    desfire_file_settings_cache_clear(file_no);
    return simple_command(ctx, tag, frame, sizeof frame, "create_application p is NULL", nullptr,
                          "mifare_desfire_create_value_file p is NULL");
}

// On success `*files` is a new heap block with one file number per byte, which the caller releases
// with `free`. On failure it stays null with a count of 0.
int desfire_get_file_ids(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t **files,
                         size_t *count) {
    if (desfire_list_open(tag, files, count) != 0)
        return -1;
    const uint8_t frame[1] = {CMD_GET_FILE_IDS};
    const DesfireCommandSpec spec = {0,       SM_CMAC_SEND, SM_CMAC_SEND | SM_CMAC_CHECK,
                                     nullptr, nullptr,      "mifare_desfire_credit_ex p is NULL"};
    uint8_t ids[FILE_IDS_MAX_BYTES];
    size_t len = 0;
    // The capacity is 32, one byte for each possible file number 0 to 31; a longer verified answer
    // fails.
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, ids, DF_MAX_FILE_NO + 1, &len) !=
        0)
        return -1;
    // At least one byte is requested because `malloc(0)` may return null, and an application
    // without files would then look like a lack of memory.
    auto *copy = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    if (!copy)
        return refuse(ENOMEM);
    if (len > 0)
        std::memcpy(copy, ids, len);
    *files = copy;
    *count = len;
    return 0;
}

// Serves the cache first and asks the card only on a miss. The cache knows a file by its number
// alone, so it is valid for one selected application and has to be cleared when another is
// selected. `settings` is written only on success.
int mifare_desfire_get_file_settings(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                                     DesfireFileSettings *settings) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!settings || file_no > DF_MAX_FILE_NO)
        return refuse(EINVAL);
    if (desfire_file_settings_cache_get(file_no, settings))
        return 0;
    const uint8_t frame[2] = {CMD_GET_FILE_SETTINGS, file_no};
    const DesfireCommandSpec spec = {
        0,       SM_CMAC_SEND, SM_CMAC_SEND | SM_CMAC_CHECK,
        nullptr, nullptr,      "mifare_desfire_get_file_settings p is NULL"};
    uint8_t p[20];
    size_t len = 0;
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, p, sizeof p, &len) != 0)
        return -1;
    // Every type starts with four bytes: type, mode and two of rights. Data files add a 3-byte
    // size (7), value files three 4-byte numbers and a switch (17), record files three 3-byte
    // numbers (13).
    size_t want = 0;
    if (len >= 1) {
        switch (p[0]) {
        case FILE_STANDARD:
        case FILE_BACKUP:
            want = 7;
            break;
        case FILE_VALUE:
            want = 17;
            break;
        case FILE_LINEAR_RECORD:
        case FILE_CYCLIC_RECORD:
            want = 13;
            break;
        default:
            break;
        }
    }
    // An empty answer and an unknown type both leave `want` at 0. Demanding the exact length keeps
    // the parsing below from using bytes of `p` that were never filled.
    if (want == 0 || len != want) {
        std::printf("mifare_desfire_get_file_settings: %zu bytes for file type %d\n", len,
                    len >= 1 ? p[0] : -1);
        return refuse(EINVAL);
    }
    DesfireFileSettings parsed{};
    parsed.file_type = p[0];
    parsed.comm_settings = p[1];
    // Low byte first: 30 1E becomes 0x1E30.
    parsed.access_rights = static_cast<uint16_t>(p[2] | p[3] << 8);
    std::printf("\n mifare_desfire_get_file_settings access_rights:%x\n", parsed.access_rights);
    switch (parsed.file_type) {
    case FILE_STANDARD:
    case FILE_BACKUP:
        parsed.settings.standard_file.file_size = desfire_get_le24(p + 4);
        std::printf("\n mifare_desfire_get_file_settings file_size:%d\n",
                    static_cast<int>(parsed.settings.standard_file.file_size));
        break;
    case FILE_VALUE:
        parsed.settings.value_file.lower_limit = static_cast<int32_t>(desfire_get_le32(p + 4));
        parsed.settings.value_file.upper_limit = static_cast<int32_t>(desfire_get_le32(p + 8));
        parsed.settings.value_file.limited_credit_amount =
            static_cast<int32_t>(desfire_get_le32(p + 12));
        parsed.settings.value_file.limited_credit_on = p[16];
        std::printf("\n mifare_desfire_get_file_settings lower_limit:%d\n",
                    parsed.settings.value_file.lower_limit);
        std::printf("\n mifare_desfire_get_file_settings upper_limit:%d\n",
                    parsed.settings.value_file.upper_limit);
        break;
    // Only the two record types get here, as the length check has already refused unknown ones.
    default:
        parsed.settings.linear_record_file.record_size = desfire_get_le24(p + 4);
        parsed.settings.linear_record_file.max_number_of_records = desfire_get_le24(p + 7);
        parsed.settings.linear_record_file.record_count = desfire_get_le24(p + 10);
        std::printf("\n mifare_desfire_get_file_settings record_size:%d\n",
                    static_cast<int>(parsed.settings.linear_record_file.record_size));
        std::printf("\n mifare_desfire_get_file_settings max_number_of_records:%d\n",
                    static_cast<int>(parsed.settings.linear_record_file.max_number_of_records));
        break;
    }
    // Cached only once verified and fully parsed, so a failed or malformed answer cannot leave an
    // entry behind.
    desfire_file_settings_cache_put(file_no, parsed);
    *settings = parsed;
    return 0;
}

// The file's present change right decides how the command is sent, so the current settings are
// needed first. The new mode and rights are passed to the card without a check here.
int mifare_desfire_change_file_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                        uint8_t file_no, uint8_t comm_settings,
                                        uint16_t access_rights) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    DesfireFileSettings current;
    const int rc = mifare_desfire_get_file_settings(ctx, tag, file_no, &current);
    if (rc != 0) {
        std::puts("mifare_desfire_get_file_settings error");
        return rc;
    }
    // `current` is a copy and survives this. Clearing before the command means that the next
    // lookup asks the card, whether the change succeeds or not.
    desfire_file_settings_cache_clear(file_no);
    const uint8_t frame[5] = {CMD_CHANGE_FILE_SETTINGS, file_no, comm_settings,
                              static_cast<uint8_t>(access_rights),
                              static_cast<uint8_t>(access_rights >> 8)};
    // With rights 0x123E the change nibble is 0xE and the frame goes in clear. With 0x1230 it
    // names key 0, and the three bytes after command and file number are enciphered.
    const bool free_change = ((current.access_rights >> RIGHT_CHANGE) & 0xFu) == FREE_ACCESS;
    return simple_command(ctx, tag, frame, sizeof frame, nullptr, nullptr,
                          "mifare_desfire_get_file_settings p is NULL", free_change ? 0 : 2,
                          free_change ? SM_CMAC_SEND : SM_ENCIPHER_SEND | SM_MODE_ENCIPHERED);
}

// Returns the mode for a read, or -1 when the settings cannot be had. Unlike the write variant it
// adds no message of its own.
int madame_soleil_get_read_communication_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                  uint8_t file_no) {
    return comm_by_card_rule(ctx, tag, file_no, {RIGHT_READ, RIGHT_READ_WRITE}, nullptr);
}

int madame_soleil_get_write_communication_settings(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                                   uint8_t file_no) {
    return comm_by_card_rule(ctx, tag, file_no, {RIGHT_WRITE, RIGHT_READ_WRITE},
                             "mifare_desfire_get_file_settings error");
}

// ---- Data
// ----------------------------------------------------------------------------------------

int mifare_desfire_write_data_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                 DesfireDataRequest *request) {
    return write_data(ctx, tag, CMD_WRITE_DATA, request);
}

int mifare_desfire_write_record_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                   DesfireDataRequest *request) {
    return write_data(ctx, tag, CMD_WRITE_RECORD, request);
}

int mifare_desfire_read_data_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                DesfireDataRequest *request) {
    return read_data(ctx, tag, CMD_READ_DATA, request);
}

// `request->length` counts records while `data_size` and the result count bytes.
int mifare_desfire_read_records_ex(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                   DesfireDataRequest *request) {
    return read_data(ctx, tag, CMD_READ_RECORDS, request);
}

// Overwrites `request->comm_settings` with the mode it finds, so a request that is used again
// carries the new value.
int mifare_desfire_write_data(phpalI14443p4_Context *ctx, DesfireTag *tag,
                              DesfireDataRequest *request) {
    return data_by_card_rule(ctx, tag, CMD_WRITE_DATA, request,
                             "madame_soleil_get_write_communication_settings error");
}

// Without a failure line, a failed settings lookup reaches `write_data` as mode -1 and is refused
// there.
int mifare_desfire_write_record(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                DesfireDataRequest *request) {
    return data_by_card_rule(ctx, tag, CMD_WRITE_RECORD, request, nullptr);
}

int mifare_desfire_read_data(phpalI14443p4_Context *ctx, DesfireTag *tag,
                             DesfireDataRequest *request) {
    return data_by_card_rule(ctx, tag, CMD_READ_DATA, request,
                             "madame_soleil_get_read_communication_settings error");
}

int mifare_desfire_read_records(phpalI14443p4_Context *ctx, DesfireTag *tag,
                                DesfireDataRequest *request) {
    return data_by_card_rule(ctx, tag, CMD_READ_RECORDS, request, nullptr);
}

// ---- Values and transactions
// ---------------------------------------------------------------------

int mifare_desfire_credit_ex(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                             int32_t amount, int comm_settings) {
    return value_command(ctx, tag, CMD_CREDIT, file_no, amount, comm_settings, nullptr,
                         "mifare_desfire_credit_ex p is NULL");
}

int mifare_desfire_debit_ex(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                            int32_t amount, int comm_settings) {
    return value_command(ctx, tag, CMD_DEBIT, file_no, amount, comm_settings, nullptr,
                         "mifare_desfire_credit_ex p is NULL");
}

int mifare_desfire_limited_credit_ex(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                                     int32_t amount, int comm_settings) {
    return value_command(ctx, tag, CMD_LIMITED_CREDIT, file_no, amount, comm_settings,
                         "****mifare_desfire_limited_credit_ex error:%x**\n",
                         "mifare_desfire_limited_credit_ex p is NULL");
}

// Only the read-write right allows a credit, so it alone can make the command plain. If the lookup
// fails, -1 is handed on and `value_command` refuses it without sending.
int mifare_desfire_credit(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                          int32_t amount) {
    const int comm = comm_by_card_rule(ctx, tag, file_no, {RIGHT_READ_WRITE}, nullptr);
    return mifare_desfire_credit_ex(ctx, tag, file_no, amount, comm);
}

// Any of three rights allows a debit. With rights 0xE120 the free read nibble makes a debit plain,
// while a credit, which looks only at read-write (2), keeps the file's mode.
int mifare_desfire_debit(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                         int32_t amount) {
    const int comm =
        comm_by_card_rule(ctx, tag, file_no, {RIGHT_READ, RIGHT_WRITE, RIGHT_READ_WRITE}, nullptr);
    return mifare_desfire_debit_ex(ctx, tag, file_no, amount, comm);
}

// The write right counts here in addition to read-write, so this can go plain on a file where an
// ordinary credit does not.
int mifare_desfire_limited_credit(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                                  int32_t amount) {
    const int comm = comm_by_card_rule(ctx, tag, file_no, {RIGHT_WRITE, RIGHT_READ_WRITE}, nullptr);
    return mifare_desfire_limited_credit_ex(ctx, tag, file_no, amount, comm);
}

// The mode applies to the answer only; the request itself goes in clear with the EV1 CMAC computed
// over it. `*value` is written only after the check and the length test have passed.
int mifare_desfire_get_value_ex(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                                int32_t *value, int comm_settings) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (!value || !valid_comm(comm_settings) || file_no > DF_MAX_FILE_NO)
        return refuse(EINVAL);
    const uint8_t frame[2] = {CMD_GET_VALUE, file_no};
    // The value of a MACed file is checked against its MAC in native sessions too.
    const DesfireCommandSpec spec = {
        0,       SM_CMAC_SEND, comm_settings | SM_MAC_CHECK | SM_CMAC_CHECK | SM_CMAC_SEND,
        nullptr, nullptr,      "mifare_desfire_credit_ex p is NULL"};
    uint8_t data[4];
    size_t len = 0;
    if (desfire_run_command(ctx, tag, frame, sizeof frame, spec, data, sizeof data, &len) != 0)
        return -1;
    // This also catches an answer of a lone status byte, which would otherwise leave `data` unset.
    // More than four bytes already fail inside `desfire_run_command`.
    if (len != 4) {
        std::printf("mifare_desfire_get_value: %zu bytes, expected 4\n", len);
        return refuse(EINVAL);
    }
    *value = static_cast<int32_t>(desfire_get_le32(data));
    std::printf("*******p value:%d********\n", data[0]);
    return 0;
}

// Looks at the same three rights as a debit; a failed lookup passes -1, which the `_ex` form
// refuses.
int mifare_desfire_get_value(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no,
                             int32_t *value) {
    const int comm =
        comm_by_card_rule(ctx, tag, file_no, {RIGHT_READ, RIGHT_WRITE, RIGHT_READ_WRITE}, nullptr);
    return mifare_desfire_get_value_ex(ctx, tag, file_no, value, comm);
}

int mifare_desfire_commit_transaction(phpalI14443p4_Context *ctx, DesfireTag *tag) {
    return transaction_command(ctx, tag, CMD_COMMIT_TRANSACTION);
}

int desfire_abort_transaction(phpalI14443p4_Context *ctx, DesfireTag *tag) {
    return transaction_command(ctx, tag, CMD_ABORT_TRANSACTION);
}

int desfire_clear_record_file(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t file_no) {
    if (desfire_tag_check(tag) != 0)
        return -1;
    if (file_no > DF_MAX_FILE_NO)
        return refuse(EINVAL);
    const uint8_t frame[2] = {CMD_CLEAR_RECORD_FILE, file_no};
    // The cached record count would be outdated. A lookup before the transaction ends may fill the
    // entry again, which is why commit and abort clear the cache once more.
    desfire_file_settings_cache_clear(file_no);
    return simple_command(ctx, tag, frame, sizeof frame, nullptr, nullptr,
                          "mifare_desfire_credit_ex p is NULL");
}
