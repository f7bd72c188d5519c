// MIFARE DESFire EV1 card model: its type A identity (ATQA 44 03, SAK 20, 7-byte UID, its ATS),
// the native command framing inside ISO/IEC 14443-4 I-blocks (command byte + parameters in;
// status byte + data out, 0xAF when more frames follow) and the card behind it: PICC master
// key, applications with their keys, files of the five types, the three authentications, secure
// messaging, transactions and the card's refusals. All of its crypto is the EVP crypto of
// desfire_crypto_evp.h; it shares nothing with the system's DESFire library.
//
// Memory (DesfireCardMemory: keys, applications, files, committed contents) survives the field
// going off. Volatile state (selected application, authentication and its session key and IV,
// a pending transaction, a multi-frame command or answer under way) is lost when the field goes
// off, on a new activation and on HLTA or DESELECT.
//
// Sessions. After 0x0A (native) the card enciphers with CBC from a zero IV for each message and
// deciphers what the reader "deciphered" for sending; MACs are 4 bytes of a CBC-MAC over the
// data part, CRCs inside cryptograms are CRC_A over the data part. After 0x1A or 0xAA (EV1) the
// session IV runs through the whole session: a CMAC over every plain command, the CMAC checked
// on a MACed command, the last cipher block of an enciphered command, an 8-byte CMAC over
// data || 00 on every answer with status 00 (the last frame of a multi-frame answer), the last
// cipher block of an enciphered answer (CRC-32 over data || 00). Any status other than 00, 0xAF
// and 0C ends the session, as do SelectApplication, a change of the session's own key, a new or
// failed authentication and the field going off.
//
// Communication of file data follows the card's rule: a command that the access rights allow
// freely (an applicable right is 0xE) goes plain; otherwise it goes as the file's communication
// settings say (0 plain, 1 MACed, 3 enciphered).
//
// Order of checks for every command: command length (7E); the level the command needs, PICC or
// application (9D); for card and application commands the authentication they need (AE, or 9D
// when the settings forbid it), then parameter values (9E), then existence of the key (40) or
// application (A0); for file commands the file number (9E), the file (F0) and its type (9E)
// before its access rights (AE, or 9D when every applicable right is F); then bounds and limits
// (BE); duplicates and counts (DE, CE); memory (0E); integrity of MACs, CRCs and padding (1E,
// checked once the whole command is in). A refused command changes nothing.
#pragma once

#include "sim/cards/desfire_crypto_evp.h"
#include "sim/cards/iso14443_4_card.h"

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Native status codes of the card (first byte of every answer).
constexpr uint8_t DESFIRE_STATUS_OK = 0x00;
constexpr uint8_t DESFIRE_STATUS_NO_CHANGES = 0x0C;
constexpr uint8_t DESFIRE_STATUS_OUT_OF_MEMORY = 0x0E;
constexpr uint8_t DESFIRE_STATUS_ILLEGAL_COMMAND = 0x1C;
constexpr uint8_t DESFIRE_STATUS_INTEGRITY_ERROR = 0x1E;
constexpr uint8_t DESFIRE_STATUS_NO_SUCH_KEY = 0x40;
constexpr uint8_t DESFIRE_STATUS_LENGTH_ERROR = 0x7E;
constexpr uint8_t DESFIRE_STATUS_PERMISSION_DENIED = 0x9D;
constexpr uint8_t DESFIRE_STATUS_PARAMETER_ERROR = 0x9E;
constexpr uint8_t DESFIRE_STATUS_APPLICATION_NOT_FOUND = 0xA0;
constexpr uint8_t DESFIRE_STATUS_AUTHENTICATION_ERROR = 0xAE;
constexpr uint8_t DESFIRE_STATUS_ADDITIONAL_FRAME = 0xAF;
constexpr uint8_t DESFIRE_STATUS_BOUNDARY_ERROR = 0xBE;
constexpr uint8_t DESFIRE_STATUS_COUNT_ERROR = 0xCE;
constexpr uint8_t DESFIRE_STATUS_DUPLICATE_ERROR = 0xDE;
constexpr uint8_t DESFIRE_STATUS_FILE_NOT_FOUND = 0xF0;

// Native command codes.
constexpr uint8_t DESFIRE_CMD_AUTHENTICATE_LEGACY = 0x0A;
constexpr uint8_t DESFIRE_CMD_AUTHENTICATE_ISO = 0x1A;
constexpr uint8_t DESFIRE_CMD_AUTHENTICATE_AES = 0xAA;
constexpr uint8_t DESFIRE_CMD_CHANGE_KEY_SETTINGS = 0x54;
constexpr uint8_t DESFIRE_CMD_GET_KEY_SETTINGS = 0x45;
constexpr uint8_t DESFIRE_CMD_CHANGE_KEY = 0xC4;
constexpr uint8_t DESFIRE_CMD_GET_KEY_VERSION = 0x64;
constexpr uint8_t DESFIRE_CMD_CREATE_APPLICATION = 0xCA;
constexpr uint8_t DESFIRE_CMD_DELETE_APPLICATION = 0xDA;
constexpr uint8_t DESFIRE_CMD_GET_APPLICATION_IDS = 0x6A;
constexpr uint8_t DESFIRE_CMD_SELECT_APPLICATION = 0x5A;
constexpr uint8_t DESFIRE_CMD_FORMAT_PICC = 0xFC;
constexpr uint8_t DESFIRE_CMD_GET_VERSION = 0x60;
constexpr uint8_t DESFIRE_CMD_GET_FREE_MEMORY = 0x6E;
constexpr uint8_t DESFIRE_CMD_GET_FILE_IDS = 0x6F;
constexpr uint8_t DESFIRE_CMD_GET_FILE_SETTINGS = 0xF5;
constexpr uint8_t DESFIRE_CMD_CHANGE_FILE_SETTINGS = 0x5F;
constexpr uint8_t DESFIRE_CMD_CREATE_STD_DATA_FILE = 0xCD;
constexpr uint8_t DESFIRE_CMD_CREATE_BACKUP_DATA_FILE = 0xCB;
constexpr uint8_t DESFIRE_CMD_CREATE_VALUE_FILE = 0xCC;
constexpr uint8_t DESFIRE_CMD_CREATE_LINEAR_RECORD_FILE = 0xC1;
constexpr uint8_t DESFIRE_CMD_CREATE_CYCLIC_RECORD_FILE = 0xC0;
constexpr uint8_t DESFIRE_CMD_DELETE_FILE = 0xDF;
constexpr uint8_t DESFIRE_CMD_READ_DATA = 0xBD;
constexpr uint8_t DESFIRE_CMD_WRITE_DATA = 0x3D;
constexpr uint8_t DESFIRE_CMD_GET_VALUE = 0x6C;
constexpr uint8_t DESFIRE_CMD_CREDIT = 0x0C;
constexpr uint8_t DESFIRE_CMD_DEBIT = 0xDC;
constexpr uint8_t DESFIRE_CMD_LIMITED_CREDIT = 0x1C;
constexpr uint8_t DESFIRE_CMD_WRITE_RECORD = 0x3B;
constexpr uint8_t DESFIRE_CMD_READ_RECORDS = 0xBB;
constexpr uint8_t DESFIRE_CMD_CLEAR_RECORD_FILE = 0xEB;
constexpr uint8_t DESFIRE_CMD_COMMIT_TRANSACTION = 0xC7;
constexpr uint8_t DESFIRE_CMD_ABORT_TRANSACTION = 0xA7;
constexpr uint8_t DESFIRE_CMD_ADDITIONAL_FRAME = 0xAF;

// Data bytes of one frame of a multi-frame answer (a 64-byte frame less PCB, CID, status, CRC).
constexpr size_t DESFIRE_FRAME_DATA_BYTES = 59;
// Applications and files a card holds at most.
constexpr size_t DESFIRE_MAX_APPLICATIONS = 28;
constexpr uint8_t DESFIRE_MAX_FILE_NO = 31;
// File memory is allocated in blocks of this many bytes.
constexpr uint32_t DESFIRE_ALLOCATION_BYTES = 32;

// The three GetVersion frames, without their status bytes.
// Hardware and software: vendor (0x04 NXP), type, subtype, major, minor, storage size (size
// 2^(n >> 1) bytes, bit 0 = between that and twice it), protocol (0x05: ISO/IEC 14443-2 and -3).
struct DesfireVersion {
    std::array<uint8_t, 7> hardware;
    std::array<uint8_t, 7> software;
    std::array<uint8_t, 5> batch;
    uint8_t week;
    uint8_t year;
};

// A DESFire EV1 with 4 KiB (storage 0x18), hardware 1.0, software 1.4.
constexpr DesfireVersion DESFIRE_EV1_4K_VERSION = {
    {0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05},
    {0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05},
    {0xBA, 0x34, 0x92, 0x51, 0x70},
    0x27,
    0x12,
};

// Key families of the card. DES keys are 2K3DES keys whose halves are equal (the parity bits,
// which carry the key version, aside).
enum class DesfireKeyKind : uint8_t {
    Des2k, // DES or 2K3DES: 16 bytes; version in the low bits of bytes 0-7
    K3Des, // 3K3DES: 24 bytes; version in the low bits of bytes 0-7
    Aes,   // AES-128: 16 bytes and a version byte
};

const char *desfire_key_kind_name(DesfireKeyKind kind);

struct DesfireCardKey {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16, 0x00);
    uint8_t version = 0x00;
};

enum class DesfireFileType : uint8_t {
    StdData = 0,
    BackupData = 1,
    Value = 2,
    LinearRecord = 3,
    CyclicRecord = 4,
};

const char *desfire_file_type_name(DesfireFileType type);

// One file. Contents are the committed ones; what a transaction changed waits in the pending
// fields until CommitTransaction.
struct DesfireCardFile {
    DesfireFileType type = DesfireFileType::StdData;
    uint8_t comm = 0;         // 0 plain, 1 MACed, 3 enciphered
    uint16_t access = 0xEEEE; // read 15-12, write 11-8, read-write 7-4, change 3-0
    // Data files.
    std::vector<uint8_t> data;
    std::optional<std::vector<uint8_t>> pending_data; // backup files
    // Value files.
    int32_t lower_limit = 0;
    int32_t upper_limit = 0;
    int32_t value = 0;
    bool limited_credit_enabled = false;
    int32_t limited_credit_value = 0; // what LimitedCredit may still add
    std::optional<int32_t> pending_value;
    int64_t pending_debits = 0;
    bool pending_credit = false;
    // Record files: records oldest first.
    uint32_t record_size = 0;
    uint32_t max_records = 0;
    std::deque<std::vector<uint8_t>> records;
    std::optional<std::vector<uint8_t>> pending_record;
    bool pending_clear = false;

    bool pending() const {
        return pending_data || pending_value || pending_record || pending_clear;
    }
    void drop_pending();
};

struct DesfireCardApplication {
    uint32_t aid = 0; // first AID byte in bits 0-7
    uint8_t key_settings = 0x0F;
    DesfireKeyKind key_kind = DesfireKeyKind::Des2k;
    std::vector<DesfireCardKey> keys;
    std::map<uint8_t, DesfireCardFile> files;
};

// What the card stores. A factory-new card: all-zero DES PICC master key, settings 0x0F, no
// applications.
struct DesfireCardMemory {
    DesfireCardKey picc_key;
    DesfireKeyKind picc_key_kind = DesfireKeyKind::Des2k;
    uint8_t picc_key_settings = 0x0F;
    std::vector<DesfireCardApplication> applications; // in creation order
    uint32_t used_bytes = 0;                          // file memory taken since the last FormatPICC
};

// DESFire-level faults, applied to the card's native commands (the complete command the ISO
// 14443-4 layer hands over, additional frames included). A fault fires on the `number`-th
// command since the card was made (Number) or on every command with first byte `code` (Code),
// `times` times (0 = always).
//
// Kinds and their `value`:
//   Status            the answer is the status `value` alone and the command has no effect (an
//                     error status ends the session as a real one does)
//   AnswerBytes       the command takes effect; its answer is cut or padded (0xA5, 0xA6, ...)
//                     to `value` bytes (0: an I-block without data)
//   EndlessFrames     the command has no effect; it and every following 0xAF are answered
//                     0xAF and `value` filler bytes, until another command comes
//   EarlyOk           a write that needs further frames is answered 00 after its first frame
//                     and has no effect
//   PowerLossBefore   the card loses power before the command takes effect: no answer, and it
//                     leaves the field before the next frame (put_back() brings it back)
//   PowerLossAfter    as PowerLossBefore, after the command took effect
//   ReplayAuthentication
//                     an emulator replaying a recorded dialogue: the first authentication this
//                     card completes while the fault is planned (on a command the fault matches,
//                     Code: the authentication's command byte) is answered as the card answers
//                     it and recorded, both answers; every later one the fault fires on gets the
//                     recorded first answer and, for its second frame, the recorded last answer,
//                     whatever the reader sent, and no session begins. `fired` counts the
//                     replays; the recording is kept when the field goes off
enum class DesfireFaultKind {
    Status,
    AnswerBytes,
    EndlessFrames,
    EarlyOk,
    PowerLossBefore,
    PowerLossAfter,
    ReplayAuthentication,
};

enum class DesfireFaultTrigger { Number, Code };

struct DesfireFault {
    DesfireFaultKind kind = DesfireFaultKind::Status;
    DesfireFaultTrigger trigger = DesfireFaultTrigger::Number;
    uint32_t number = 1;
    uint8_t code = 0;
    uint32_t times = 1;
    uint32_t value = 0;
    uint32_t fired = 0; // kept by the card
};

class DesfireEv1Card : public Iso14443_4Card {
  public:
    // `uid` must be 7 bytes (the first the manufacturer, 0x04 for NXP). The card's random
    // numbers come from a generator seeded from the UID until seed_random() says otherwise.
    explicit DesfireEv1Card(std::vector<uint8_t> uid,
                            const DesfireVersion &version = DESFIRE_EV1_4K_VERSION);

    DesfireVersion version;
    DesfireCardMemory memory;
    std::vector<DesfireFault> desfire_faults;
    // The UID the last GetVersion frame claims, when set: a card (or an emulator) that answers
    // anticollision with its own UID and GetVersion with another's. Unset: its own UID.
    std::optional<std::vector<uint8_t>> version_uid_claim;

    void seed_random(uint64_t seed) { rng_.seed(seed); }

    // Memory the card has for files: 2^(storage >> 1) bytes of the hardware version.
    uint32_t total_memory_bytes() const;
    uint32_t free_memory_bytes() const;

    // Observation for tests: native commands received since the card was made, the selected
    // application (0 = PICC level), the authenticated key (nothing when not authenticated).
    uint32_t native_commands() const { return native_commands_; }
    uint32_t selected_aid() const { return selected_aid_; }
    std::optional<uint8_t> authenticated_key() const;

  protected:
    std::optional<std::vector<uint8_t>> on_command(const std::vector<uint8_t> &command) override;
    void on_layer4_reset() override;
    void on_power(bool on) override;

    // A hook for variants: answers a command before this class does, or nothing to let it.
    virtual std::optional<std::vector<uint8_t>>
    on_native_command(const std::vector<uint8_t> &command);

  private:
    enum class Scheme { None, Native, Ev1 };
    struct Session {
        Scheme scheme = Scheme::None;
        uint8_t key_no = 0;
        OracleKey type = OracleKey::TwoKey3Des;
        Bytes key; // session key
        Bytes iv;  // EV1 session IV
    };
    struct PendingAuth {
        uint8_t command = 0;
        uint8_t key_no = 0;
        OracleKey type = OracleKey::TwoKey3Des;
        Bytes key;
        Bytes rnd_b;
        Bytes iv;
    };
    struct PendingWrite {
        Bytes frame; // command, header and the body received so far
        size_t expected_bytes = 0;
        uint8_t mode = 0;
    };
    // Result of unwrapping a command's secured body.
    struct Unwrapped {
        uint8_t status = DESFIRE_STATUS_OK;
        Bytes data;
    };

    Bytes process(const Bytes &command);
    Bytes dispatch(const Bytes &command);

    // Answers.
    Bytes fail(uint8_t status);
    Bytes ok(const Bytes &data = {});
    Bytes queue_frames(const Bytes &stream, size_t chunk_bytes);
    Bytes wrap_answer(uint8_t mode, const Bytes &data);

    // Secure messaging of commands.
    void cmac_command(const Bytes &command);
    Unwrapped unwrap(uint8_t mode, const Bytes &frame, size_t header_bytes, size_t data_bytes);
    size_t secured_length(uint8_t mode, size_t data_bytes) const;
    Bytes decipher_body(const Bytes &body);
    size_t session_block() const;
    size_t crc_bytes() const { return session_.scheme == Scheme::Native ? 2 : 4; }

    // Levels, keys, rights.
    DesfireCardApplication *selected_app();
    bool authenticated_with(uint8_t key_no) const;
    bool master_authenticated() const { return authenticated_with(0); }
    struct Access {
        uint8_t status = DESFIRE_STATUS_OK;
        uint8_t mode = 0;
    };
    Access file_access(const DesfireCardFile &file, std::initializer_list<unsigned> shifts) const;
    DesfireCardApplication *application_for(uint8_t free_setting, uint8_t &status);
    DesfireCardFile *find_file(const Bytes &command, uint8_t &status);
    // A file command's file, once found, of a fitting type and open to the session: the file
    // and the mode its data travels in, or (file null) the status the command fails with.
    struct OpenFile {
        DesfireCardFile *file = nullptr;
        uint8_t status = DESFIRE_STATUS_OK;
        uint8_t mode = 0;
    };
    OpenFile open_file(const Bytes &command, bool (*type_fits)(DesfireFileType),
                       std::initializer_list<unsigned> shifts);
    void drop_session();
    void drop_transaction();
    void clear_multiframe();
    void schedule_power_loss();
    // ReplayAuthentication: takes the card's answer `answer` to command `code` into the
    // recording under way.
    void record_replay(uint8_t code, const Bytes &answer);

    // Commands.
    Bytes cmd_authenticate(const Bytes &command);
    Bytes cmd_authenticate_second(const Bytes &command);
    Bytes cmd_get_version(const Bytes &command);
    Bytes cmd_get_free_memory(const Bytes &command);
    Bytes cmd_get_key_settings(const Bytes &command);
    Bytes cmd_change_key_settings(const Bytes &command);
    Bytes cmd_get_key_version(const Bytes &command);
    Bytes cmd_change_key(const Bytes &command);
    Bytes cmd_create_application(const Bytes &command);
    Bytes cmd_delete_application(const Bytes &command);
    Bytes cmd_get_application_ids(const Bytes &command);
    Bytes cmd_select_application(const Bytes &command);
    Bytes cmd_format_picc(const Bytes &command);
    Bytes cmd_create_file(const Bytes &command);
    Bytes cmd_delete_file(const Bytes &command);
    Bytes cmd_get_file_ids(const Bytes &command);
    Bytes cmd_get_file_settings(const Bytes &command);
    Bytes cmd_change_file_settings(const Bytes &command);
    Bytes cmd_read_data(const Bytes &command);
    Bytes cmd_read_records(const Bytes &command);
    Bytes cmd_write(const Bytes &command);
    Bytes cmd_write_continue(const Bytes &command);
    Bytes finish_write(const PendingWrite &write);
    Bytes cmd_get_value(const Bytes &command);
    Bytes cmd_value_change(const Bytes &command);
    Bytes cmd_clear_record_file(const Bytes &command);
    Bytes cmd_transaction(const Bytes &command);

    std::mt19937_64 rng_;
    uint32_t native_commands_ = 0;
    uint32_t selected_aid_ = 0;
    Session session_;
    std::optional<PendingAuth> pending_auth_;
    std::optional<PendingWrite> pending_write_;
    std::deque<Bytes> queued_frames_;
    bool endless_ = false;
    uint32_t endless_filler_bytes_ = 0;
    bool early_ok_ = false;
    bool power_loss_pending_ = false;
    uint32_t power_loss_frame_ = 0;
    // ReplayAuthentication: the recording (first and last answer) and where it stands.
    enum class Replay { Idle, RecordingFirst, RecordingLast, ReplayingLast };
    Replay replay_ = Replay::Idle;
    std::vector<Bytes> replay_answers_;
};

// What `boardctl card dump` shows of a DESFire card: identity, free memory, the PICC master
// key's type, version and settings, and per application its key settings, key type and key
// versions and its files with their settings and committed contents (values, records). Never
// a key value.
std::string desfire_card_dump(const DesfireEv1Card &card);
