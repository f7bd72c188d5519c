// MIFARE DESFire EV1 card model; see desfire_ev1_card.h for what it stores, its sessions and its
// order of checks.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/card_families.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

constexpr uint8_t MODE_PLAIN = 0;
constexpr uint8_t MODE_MACED = 1;
constexpr uint8_t MODE_ENCIPHERED = 3;
constexpr unsigned NO_KEY = 0xF;
constexpr unsigned FREE = 0xE;

uint32_t get24(const Bytes &b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16;
}

int32_t get_s32(const Bytes &b, size_t at) {
    return static_cast<int32_t>(uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 |
                                uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24);
}

void put24(Bytes &b, uint32_t v) {
    for (int i = 0; i < 3; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes slice(const Bytes &b, size_t from, size_t len) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

Bytes rotate_left(const Bytes &b) {
    Bytes out(b.begin() + 1, b.end());
    out.push_back(b[0]);
    return out;
}

size_t padded(size_t len, size_t block) {
    return (len + block - 1) / block * block;
}

size_t key_bytes(DesfireKeyKind kind) {
    return kind == DesfireKeyKind::K3Des ? 24 : 16;
}

OracleKey oracle_type(DesfireKeyKind kind) {
    switch (kind) {
    case DesfireKeyKind::K3Des:
        return OracleKey::ThreeKey3Des;
    case DesfireKeyKind::Aes:
        return OracleKey::Aes;
    case DesfireKeyKind::Des2k:
        break;
    }
    return OracleKey::TwoKey3Des;
}

uint8_t kind_flags(DesfireKeyKind kind) {
    switch (kind) {
    case DesfireKeyKind::K3Des:
        return 0x40;
    case DesfireKeyKind::Aes:
        return 0x80;
    case DesfireKeyKind::Des2k:
        break;
    }
    return 0x00;
}

// Version of a DES-family key: bit 7 is the low bit of byte 0 ... bit 0 the low bit of byte 7.
uint8_t parity_version(const Bytes &key) {
    uint8_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = static_cast<uint8_t>(v << 1 | (key[i] & 1u));
    return v;
}

// A 2K3DES key whose halves are equal but for the parity bits is a DES key.
bool is_single_des(const Bytes &key) {
    for (size_t i = 0; i < 8; ++i)
        if ((key[i] & 0xFE) != (key[i + 8] & 0xFE))
            return false;
    return true;
}

// Session key from the two random numbers (RndA of the reader, RndB of the card).
Bytes session_key_of(DesfireKeyKind kind, const Bytes &key, const Bytes &a, const Bytes &b) {
    auto part = [](Bytes &out, const Bytes &src, size_t from) {
        out.insert(out.end(), src.begin() + static_cast<long>(from),
                   src.begin() + static_cast<long>(from + 4));
    };
    Bytes out;
    switch (kind) {
    case DesfireKeyKind::Des2k:
        part(out, a, 0);
        part(out, b, 0);
        if (is_single_des(key)) {
            out.insert(out.end(), out.begin(), out.end());
        } else {
            part(out, a, 4);
            part(out, b, 4);
        }
        break;
    case DesfireKeyKind::K3Des:
        part(out, a, 0);
        part(out, b, 0);
        part(out, a, 6);
        part(out, b, 6);
        part(out, a, 12);
        part(out, b, 12);
        break;
    case DesfireKeyKind::Aes:
        part(out, a, 0);
        part(out, b, 0);
        part(out, a, 12);
        part(out, b, 12);
        break;
    }
    return out;
}

Bytes crc_a_bytes(const Bytes &data) {
    const uint16_t crc = oracle_crc_a(data);
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

Bytes crc32_bytes(const Bytes &data) {
    Bytes out;
    put32(out, oracle_crc32_no_final_xor(data));
    return out;
}

bool all_zero(const Bytes &b, size_t from) {
    return std::all_of(b.begin() + static_cast<long>(from), b.end(),
                       [](uint8_t x) { return x == 0; });
}

uint64_t allocation_of(uint64_t bytes) {
    return (bytes + DESFIRE_ALLOCATION_BYTES - 1) / DESFIRE_ALLOCATION_BYTES *
           DESFIRE_ALLOCATION_BYTES;
}

bool is_error(uint8_t status) {
    return status != DESFIRE_STATUS_OK && status != DESFIRE_STATUS_ADDITIONAL_FRAME &&
           status != DESFIRE_STATUS_NO_CHANGES;
}

bool is_data_file(DesfireFileType t) {
    return t == DesfireFileType::StdData || t == DesfireFileType::BackupData;
}

bool is_record_file(DesfireFileType t) {
    return t == DesfireFileType::LinearRecord || t == DesfireFileType::CyclicRecord;
}

uint64_t seed_of(const std::vector<uint8_t> &uid) {
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (uint8_t b : uid)
        seed = (seed ^ b) * 0x100000001B3ull;
    return seed;
}

} // namespace

const char *desfire_key_kind_name(DesfireKeyKind kind) {
    switch (kind) {
    case DesfireKeyKind::Des2k:
        return "DES/2K3DES";
    case DesfireKeyKind::K3Des:
        return "3K3DES";
    case DesfireKeyKind::Aes:
        return "AES";
    }
    return "?";
}

const char *desfire_file_type_name(DesfireFileType type) {
    switch (type) {
    case DesfireFileType::StdData:
        return "std-data";
    case DesfireFileType::BackupData:
        return "backup-data";
    case DesfireFileType::Value:
        return "value";
    case DesfireFileType::LinearRecord:
        return "linear-record";
    case DesfireFileType::CyclicRecord:
        return "cyclic-record";
    }
    return "?";
}

void DesfireCardFile::drop_pending() {
    pending_data.reset();
    pending_value.reset();
    pending_debits = 0;
    pending_credit = false;
    pending_record.reset();
    pending_clear = false;
}

DesfireEv1Card::DesfireEv1Card(std::vector<uint8_t> uid, const DesfireVersion &v)
    : Iso14443_4Card(*card_family("desfire-ev1"), std::move(uid)), version(v),
      rng_(seed_of(this->uid())) {}

uint32_t DesfireEv1Card::total_memory_bytes() const {
    return uint32_t{1} << (version.hardware[5] >> 1);
}

uint32_t DesfireEv1Card::free_memory_bytes() const {
    const uint32_t total = total_memory_bytes();
    return memory.used_bytes >= total ? 0 : total - memory.used_bytes;
}

std::optional<uint8_t> DesfireEv1Card::authenticated_key() const {
    if (session_.scheme == Scheme::None)
        return std::nullopt;
    return session_.key_no;
}

// ---- volatile state ---------------------------------------------------------------------

void DesfireEv1Card::drop_session() {
    session_ = Session{};
    pending_auth_.reset();
}

void DesfireEv1Card::drop_transaction() {
    for (DesfireCardApplication &app : memory.applications)
        for (auto &[no, file] : app.files)
            file.drop_pending();
}

void DesfireEv1Card::clear_multiframe() {
    pending_auth_.reset();
    pending_write_.reset();
    queued_frames_.clear();
    endless_ = false;
}

void DesfireEv1Card::on_layer4_reset() {
    clear_multiframe();
    drop_session();
    drop_transaction();
    selected_aid_ = 0;
}

void DesfireEv1Card::on_power(bool on) {
    Iso14443_4Card::on_power(on);
    if (!power_loss_pending_)
        return;
    // The card lost its power some other way first: the planned loss is spent.
    power_loss_pending_ = false;
    std::erase_if(fault_plan, [this](const CardFault &f) {
        return f.kind == CardFaultKind::Removal && f.trigger == CardFaultTrigger::FrameAbsolute &&
               f.frame == power_loss_frame_;
    });
}

void DesfireEv1Card::schedule_power_loss() {
    // The answer never leaves the card, and the card is out of the field before the reader's
    // next frame reaches it.
    CardFault removal;
    removal.kind = CardFaultKind::Removal;
    removal.trigger = CardFaultTrigger::FrameAbsolute;
    removal.frame = frames_total() + 1;
    fault_plan.push_back(removal);
    power_loss_pending_ = true;
    power_loss_frame_ = removal.frame;
}

DesfireCardApplication *DesfireEv1Card::selected_app() {
    if (selected_aid_ == 0)
        return nullptr;
    for (DesfireCardApplication &app : memory.applications)
        if (app.aid == selected_aid_)
            return &app;
    return nullptr;
}

bool DesfireEv1Card::authenticated_with(uint8_t key_no) const {
    return session_.scheme != Scheme::None && session_.key_no == key_no;
}

// ---- answers ----------------------------------------------------------------------------

Bytes DesfireEv1Card::fail(uint8_t status) {
    clear_multiframe();
    drop_session();
    return {status};
}

Bytes DesfireEv1Card::ok(const Bytes &data) {
    Bytes answer = {DESFIRE_STATUS_OK};
    answer.insert(answer.end(), data.begin(), data.end());
    if (session_.scheme == Scheme::Ev1) {
        Bytes mac_input = data;
        mac_input.push_back(DESFIRE_STATUS_OK);
        session_.iv = oracle_cmac_with_iv(session_.type, session_.key, session_.iv, mac_input);
        answer.insert(answer.end(), session_.iv.begin(), session_.iv.begin() + 8);
    }
    return answer;
}

// Splits the answer stream (data and MAC, or cryptogram) into frames of `chunk_bytes`: 0xAF
// before all but the last, 00 before the last. Returns the first frame; the rest wait for the
// reader's 0xAF.
Bytes DesfireEv1Card::queue_frames(const Bytes &stream, size_t chunk_bytes) {
    queued_frames_.clear();
    size_t at = 0;
    do {
        const size_t n = std::min(chunk_bytes, stream.size() - at);
        const bool last = at + n == stream.size();
        Bytes frame = {last ? DESFIRE_STATUS_OK : DESFIRE_STATUS_ADDITIONAL_FRAME};
        frame.insert(frame.end(), stream.begin() + static_cast<long>(at),
                     stream.begin() + static_cast<long>(at + n));
        queued_frames_.push_back(std::move(frame));
        at += n;
    } while (at < stream.size());
    Bytes first = std::move(queued_frames_.front());
    queued_frames_.pop_front();
    return first;
}

// The answer stream of file data sent in `mode` (status 00 implied): plain data; data and its
// MAC or CMAC; or the cryptogram of data, CRC and zero fill.
Bytes DesfireEv1Card::wrap_answer(uint8_t mode, const Bytes &data) {
    Bytes out = data;
    if (session_.scheme == Scheme::Native) {
        const size_t b = oracle_block_size(session_.type);
        if (mode == MODE_MACED) {
            Bytes m = data;
            m.resize(padded(std::max<size_t>(m.size(), 1), b), 0x00);
            const Bytes c = oracle_cbc(session_.type, session_.key, Bytes(b, 0), m, true);
            out.insert(out.end(), c.end() - 8, c.end() - 4);
        } else if (mode == MODE_ENCIPHERED) {
            Bytes p = data;
            const Bytes crc = crc_a_bytes(data);
            p.insert(p.end(), crc.begin(), crc.end());
            p.resize(padded(p.size(), b), 0x00);
            out = oracle_cbc(session_.type, session_.key, Bytes(b, 0), p, true);
        }
    } else if (session_.scheme == Scheme::Ev1) {
        Bytes with_status = data;
        with_status.push_back(DESFIRE_STATUS_OK);
        if (mode == MODE_ENCIPHERED) {
            const size_t b = oracle_block_size(session_.type);
            Bytes p = data;
            const Bytes crc = crc32_bytes(with_status);
            p.insert(p.end(), crc.begin(), crc.end());
            p.resize(padded(p.size(), b), 0x00);
            out = oracle_cbc(session_.type, session_.key, session_.iv, p, true);
            session_.iv = slice(out, out.size() - b, b);
        } else {
            session_.iv =
                oracle_cmac_with_iv(session_.type, session_.key, session_.iv, with_status);
            out.insert(out.end(), session_.iv.begin(), session_.iv.begin() + 8);
        }
    }
    return out;
}

// ---- secure messaging of commands -------------------------------------------------------

void DesfireEv1Card::cmac_command(const Bytes &command) {
    if (session_.scheme == Scheme::Ev1)
        session_.iv = oracle_cmac_with_iv(session_.type, session_.key, session_.iv, command);
}

size_t DesfireEv1Card::session_block() const {
    return oracle_block_size(session_.type);
}

// Bytes that `data_bytes` of data take on the air in `mode` in the current session.
size_t DesfireEv1Card::secured_length(uint8_t mode, size_t data_bytes) const {
    if (session_.scheme == Scheme::None || mode == MODE_PLAIN)
        return data_bytes;
    if (mode == MODE_MACED)
        return data_bytes + (session_.scheme == Scheme::Native ? 4 : 8);
    return padded(data_bytes + crc_bytes(), session_block());
}

// Deciphers a command's cryptogram: the native inverse chain from a zero IV, or CBC from the
// session IV (which becomes the last cipher block).
Bytes DesfireEv1Card::decipher_body(const Bytes &body) {
    if (session_.scheme == Scheme::Native)
        return oracle_receive_encipher(session_.type, session_.key, body);
    const size_t b = session_block();
    Bytes plain = oracle_cbc(session_.type, session_.key, session_.iv, body, false);
    session_.iv = slice(body, body.size() - b, b);
    return plain;
}

// Checks the body of a command (frame bytes after `header_bytes`) that carries `data_bytes` of
// data in `mode`, and gives the data.
DesfireEv1Card::Unwrapped DesfireEv1Card::unwrap(uint8_t mode, const Bytes &frame,
                                                 size_t header_bytes, size_t data_bytes) {
    Unwrapped u;
    if (frame.size() != header_bytes + secured_length(mode, data_bytes)) {
        u.status = DESFIRE_STATUS_LENGTH_ERROR;
        return u;
    }
    if (session_.scheme == Scheme::None || mode == MODE_PLAIN) {
        cmac_command(frame);
        u.data = slice(frame, header_bytes, data_bytes);
        return u;
    }
    if (mode == MODE_MACED) {
        u.data = slice(frame, header_bytes, data_bytes);
        Bytes expected;
        const size_t mac_at = header_bytes + data_bytes;
        if (session_.scheme == Scheme::Native) {
            const size_t b = session_block();
            Bytes m = u.data;
            m.resize(padded(std::max<size_t>(m.size(), 1), b), 0x00);
            const Bytes c = oracle_cbc(session_.type, session_.key, Bytes(b, 0), m, true);
            expected.assign(c.end() - 8, c.end() - 4);
        } else {
            session_.iv = oracle_cmac_with_iv(session_.type, session_.key, session_.iv,
                                              slice(frame, 0, mac_at));
            expected.assign(session_.iv.begin(), session_.iv.begin() + 8);
        }
        if (slice(frame, mac_at, frame.size() - mac_at) != expected)
            u.status = DESFIRE_STATUS_INTEGRITY_ERROR;
        return u;
    }
    const Bytes plain = decipher_body(slice(frame, header_bytes, frame.size() - header_bytes));
    u.data = slice(plain, 0, data_bytes);
    Bytes crc;
    if (session_.scheme == Scheme::Native) {
        crc = crc_a_bytes(u.data);
    } else {
        Bytes covered = slice(frame, 0, header_bytes);
        covered.insert(covered.end(), u.data.begin(), u.data.end());
        crc = crc32_bytes(covered);
    }
    if (slice(plain, data_bytes, crc.size()) != crc || !all_zero(plain, data_bytes + crc.size()))
        u.status = DESFIRE_STATUS_INTEGRITY_ERROR;
    return u;
}

// ---- commands in and out ----------------------------------------------------------------

std::optional<std::vector<uint8_t>>
DesfireEv1Card::on_command(const std::vector<uint8_t> &command) {
    ++native_commands_;
    const uint8_t code = command.empty() ? 0 : command[0];
    std::optional<uint32_t> answer_bytes;
    bool power_loss_after = false;
    for (DesfireFault &f : desfire_faults) {
        if (f.times != 0 && f.fired >= f.times)
            continue;
        const bool match = f.trigger == DesfireFaultTrigger::Number
                               ? native_commands_ == f.number
                               : !command.empty() && code == f.code;
        if (!match)
            continue;
        ++f.fired;
        switch (f.kind) {
        case DesfireFaultKind::Status: {
            const uint8_t status = static_cast<uint8_t>(f.value);
            if (is_error(status))
                return fail(status);
            clear_multiframe();
            return Bytes{status};
        }
        case DesfireFaultKind::AnswerBytes:
            answer_bytes = f.value;
            break;
        case DesfireFaultKind::EndlessFrames: {
            clear_multiframe();
            endless_ = true;
            endless_filler_bytes_ = f.value;
            Bytes answer = {DESFIRE_STATUS_ADDITIONAL_FRAME};
            for (uint32_t i = 0; i < endless_filler_bytes_; ++i)
                answer.push_back(static_cast<uint8_t>(0xA5 + i));
            return answer;
        }
        case DesfireFaultKind::EarlyOk:
            early_ok_ = true;
            break;
        case DesfireFaultKind::PowerLossBefore:
            schedule_power_loss();
            return std::nullopt;
        case DesfireFaultKind::PowerLossAfter:
            power_loss_after = true;
            break;
        }
    }

    if (endless_ && code == DESFIRE_CMD_ADDITIONAL_FRAME) {
        Bytes answer = {DESFIRE_STATUS_ADDITIONAL_FRAME};
        for (uint32_t i = 0; i < endless_filler_bytes_; ++i)
            answer.push_back(static_cast<uint8_t>(0xA5 + i));
        return answer;
    }
    endless_ = false;
    Bytes answer;
    answer = process(command);
    early_ok_ = false;
    if (power_loss_after) {
        schedule_power_loss();
        return std::nullopt;
    }
    if (answer_bytes) {
        const size_t n = *answer_bytes;
        const size_t had = answer.size();
        for (size_t i = had; i < n; ++i)
            answer.push_back(static_cast<uint8_t>(0xA5 + (i - had)));
        answer.resize(n);
    }
    return answer;
}

std::optional<std::vector<uint8_t>>
DesfireEv1Card::on_native_command(const std::vector<uint8_t> &) {
    return std::nullopt;
}

Bytes DesfireEv1Card::process(const Bytes &command) {
    if (command.empty())
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (command[0] == DESFIRE_CMD_ADDITIONAL_FRAME) {
        if (!queued_frames_.empty()) {
            if (command.size() != 1)
                return fail(DESFIRE_STATUS_LENGTH_ERROR);
            Bytes frame = std::move(queued_frames_.front());
            queued_frames_.pop_front();
            return frame;
        }
        if (pending_auth_)
            return cmd_authenticate_second(command);
        if (pending_write_)
            return cmd_write_continue(command);
        return fail(DESFIRE_STATUS_ILLEGAL_COMMAND);
    }
    // A new command ends whatever multi-frame exchange was under way.
    clear_multiframe();
    if (auto answer = on_native_command(command))
        return *answer;
    return dispatch(command);
}

Bytes DesfireEv1Card::dispatch(const Bytes &command) {
    const uint8_t code = command[0];
    switch (code) {
    case DESFIRE_CMD_AUTHENTICATE_LEGACY:
    case DESFIRE_CMD_AUTHENTICATE_ISO:
    case DESFIRE_CMD_AUTHENTICATE_AES:
        return cmd_authenticate(command);
    // Commands whose body carries its own MAC or cryptogram.
    case DESFIRE_CMD_CHANGE_KEY:
        return cmd_change_key(command);
    case DESFIRE_CMD_CHANGE_KEY_SETTINGS:
        return cmd_change_key_settings(command);
    case DESFIRE_CMD_CHANGE_FILE_SETTINGS:
        return cmd_change_file_settings(command);
    case DESFIRE_CMD_WRITE_DATA:
    case DESFIRE_CMD_WRITE_RECORD:
        return cmd_write(command);
    case DESFIRE_CMD_CREDIT:
    case DESFIRE_CMD_DEBIT:
    case DESFIRE_CMD_LIMITED_CREDIT:
        return cmd_value_change(command);
    default:
        break;
    }
    // Plain commands: an EV1 session's IV takes in their CMAC.
    cmac_command(command);
    switch (code) {
    case DESFIRE_CMD_GET_VERSION:
        return cmd_get_version(command);
    case DESFIRE_CMD_GET_FREE_MEMORY:
        return cmd_get_free_memory(command);
    case DESFIRE_CMD_GET_KEY_SETTINGS:
        return cmd_get_key_settings(command);
    case DESFIRE_CMD_GET_KEY_VERSION:
        return cmd_get_key_version(command);
    case DESFIRE_CMD_CREATE_APPLICATION:
        return cmd_create_application(command);
    case DESFIRE_CMD_DELETE_APPLICATION:
        return cmd_delete_application(command);
    case DESFIRE_CMD_GET_APPLICATION_IDS:
        return cmd_get_application_ids(command);
    case DESFIRE_CMD_SELECT_APPLICATION:
        return cmd_select_application(command);
    case DESFIRE_CMD_FORMAT_PICC:
        return cmd_format_picc(command);
    case DESFIRE_CMD_CREATE_STD_DATA_FILE:
    case DESFIRE_CMD_CREATE_BACKUP_DATA_FILE:
    case DESFIRE_CMD_CREATE_VALUE_FILE:
    case DESFIRE_CMD_CREATE_LINEAR_RECORD_FILE:
    case DESFIRE_CMD_CREATE_CYCLIC_RECORD_FILE:
        return cmd_create_file(command);
    case DESFIRE_CMD_DELETE_FILE:
        return cmd_delete_file(command);
    case DESFIRE_CMD_GET_FILE_IDS:
        return cmd_get_file_ids(command);
    case DESFIRE_CMD_GET_FILE_SETTINGS:
        return cmd_get_file_settings(command);
    case DESFIRE_CMD_READ_DATA:
        return cmd_read_data(command);
    case DESFIRE_CMD_READ_RECORDS:
        return cmd_read_records(command);
    case DESFIRE_CMD_GET_VALUE:
        return cmd_get_value(command);
    case DESFIRE_CMD_CLEAR_RECORD_FILE:
        return cmd_clear_record_file(command);
    case DESFIRE_CMD_COMMIT_TRANSACTION:
    case DESFIRE_CMD_ABORT_TRANSACTION:
        return cmd_transaction(command);
    default:
        break;
    }
    return fail(DESFIRE_STATUS_ILLEGAL_COMMAND);
}

// ---- authentication ---------------------------------------------------------------------

// First step: the card's E(RndB). 0x0A takes DES/2K3DES keys (8-byte randoms, native scheme);
// 0x1A DES/2K3DES (8 bytes) and 3K3DES (16 bytes); 0xAA AES keys (16 bytes).
Bytes DesfireEv1Card::cmd_authenticate(const Bytes &command) {
    drop_session(); // an authentication that starts ends the session before it
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint8_t key_no = command[1];
    const DesfireCardApplication *app = selected_app();
    const DesfireCardKey *key = nullptr;
    DesfireKeyKind kind = memory.picc_key_kind;
    if (app == nullptr) {
        if (key_no == 0)
            key = &memory.picc_key;
    } else {
        kind = app->key_kind;
        if (key_no < app->keys.size())
            key = &app->keys[key_no];
    }
    if (key == nullptr)
        return fail(DESFIRE_STATUS_NO_SUCH_KEY);
    const uint8_t code = command[0];
    const bool fits = (code == DESFIRE_CMD_AUTHENTICATE_LEGACY && kind == DesfireKeyKind::Des2k) ||
                      (code == DESFIRE_CMD_AUTHENTICATE_ISO && kind != DesfireKeyKind::Aes) ||
                      (code == DESFIRE_CMD_AUTHENTICATE_AES && kind == DesfireKeyKind::Aes);
    if (!fits)
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);

    PendingAuth a;
    a.command = code;
    a.key_no = key_no;
    a.kind = kind;
    a.type = oracle_type(kind);
    a.key = key->bytes;
    const size_t n = kind == DesfireKeyKind::Des2k ? 8 : 16;
    a.rnd_b.resize(n);
    for (uint8_t &b : a.rnd_b)
        b = static_cast<uint8_t>(rng_() & 0xFF);
    const size_t block = oracle_block_size(a.type);
    const Bytes cipher = oracle_cbc(a.type, a.key, Bytes(block, 0), a.rnd_b, true);
    a.iv = slice(cipher, cipher.size() - block, block);
    pending_auth_ = std::move(a);
    Bytes answer = {DESFIRE_STATUS_ADDITIONAL_FRAME};
    answer.insert(answer.end(), cipher.begin(), cipher.end());
    return answer;
}

// Second step: the reader's E(RndA || RndB'); the card checks RndB' and answers E(RndA').
Bytes DesfireEv1Card::cmd_authenticate_second(const Bytes &command) {
    PendingAuth a = std::move(*pending_auth_);
    pending_auth_.reset();
    const size_t n = a.rnd_b.size();
    if (command.size() != 1 + 2 * n)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const Bytes token = slice(command, 1, 2 * n);
    const size_t block = oracle_block_size(a.type);
    const bool native = a.command == DESFIRE_CMD_AUTHENTICATE_LEGACY;
    const Bytes plain = native ? oracle_receive_encipher(a.type, a.key, token)
                               : oracle_cbc(a.type, a.key, a.iv, token, false);
    if (plain.size() != 2 * n || slice(plain, n, n) != rotate_left(a.rnd_b))
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    const Bytes rnd_a = slice(plain, 0, n);
    const Bytes iv = native ? Bytes(block, 0) : slice(token, token.size() - block, block);
    const Bytes answer_cipher = oracle_cbc(a.type, a.key, iv, rotate_left(rnd_a), true);

    session_.scheme = native ? Scheme::Native : Scheme::Ev1;
    session_.key_no = a.key_no;
    session_.type = a.type;
    session_.key = session_key_of(a.kind, a.key, rnd_a, a.rnd_b);
    session_.iv = Bytes(block, 0);
    Bytes answer = {DESFIRE_STATUS_OK};
    answer.insert(answer.end(), answer_cipher.begin(), answer_cipher.end());
    return answer;
}

// ---- card level -------------------------------------------------------------------------

Bytes DesfireEv1Card::cmd_get_version(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    Bytes last;
    const std::vector<uint8_t> &id = uid();
    last.insert(last.end(), id.begin(), id.end());
    last.insert(last.end(), version.batch.begin(), version.batch.end());
    last.push_back(version.week);
    last.push_back(version.year);
    Bytes all(version.hardware.begin(), version.hardware.end());
    all.insert(all.end(), version.software.begin(), version.software.end());
    all.insert(all.end(), last.begin(), last.end());
    // The CMAC of an EV1 session covers the three frames' data and the final status.
    Bytes final_frame = ok(all);
    final_frame.erase(final_frame.begin() + 1, final_frame.begin() + 1 + 14);
    queued_frames_.clear();
    Bytes software = {DESFIRE_STATUS_ADDITIONAL_FRAME};
    software.insert(software.end(), version.software.begin(), version.software.end());
    queued_frames_.push_back(std::move(software));
    queued_frames_.push_back(std::move(final_frame));
    Bytes hardware = {DESFIRE_STATUS_ADDITIONAL_FRAME};
    hardware.insert(hardware.end(), version.hardware.begin(), version.hardware.end());
    return hardware;
}

Bytes DesfireEv1Card::cmd_get_free_memory(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    Bytes data;
    put24(data, free_memory_bytes());
    return ok(data);
}

Bytes DesfireEv1Card::cmd_get_key_settings(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const DesfireCardApplication *app = selected_app();
    const uint8_t settings = app ? app->key_settings : memory.picc_key_settings;
    if (!(settings & 0x02) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    const uint8_t keys = app ? static_cast<uint8_t>(app->keys.size() | kind_flags(app->key_kind))
                             : static_cast<uint8_t>(0x01 | kind_flags(memory.picc_key_kind));
    return ok({settings, keys});
}

Bytes DesfireEv1Card::cmd_get_key_version(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const DesfireCardApplication *app = selected_app();
    const uint8_t key_no = command[1];
    if (app == nullptr) {
        if (key_no != 0)
            return fail(DESFIRE_STATUS_NO_SUCH_KEY);
        return ok({memory.picc_key.version});
    }
    if (key_no >= app->keys.size())
        return fail(DESFIRE_STATUS_NO_SUCH_KEY);
    return ok({app->keys[key_no].version});
}

// ChangeKeySettings: the master key of the level, settings changeable (bit 3); the new settings
// byte travels enciphered with its CRC.
Bytes DesfireEv1Card::cmd_change_key_settings(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    DesfireCardApplication *app = selected_app();
    uint8_t &settings = app ? app->key_settings : memory.picc_key_settings;
    if (!master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    if (!(settings & 0x08))
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    const Unwrapped u = unwrap(MODE_ENCIPHERED, command, 1, 1);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    settings = u.data[0];
    return ok();
}

// ChangeKey: who may change which key (settings bits 7-4 and bit 0), then the cryptogram: the new
// key (XORed with the old one when another key than the session's changes) [+ AES version] +
// CRC [+ CRC of the new key alone when another key changes] + zero fill.
Bytes DesfireEv1Card::cmd_change_key(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (session_.scheme == Scheme::None)
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    DesfireCardApplication *app = selected_app();
    const uint8_t key_byte = command[1];
    uint8_t key_no = key_byte;
    DesfireKeyKind kind;
    DesfireCardKey *target = nullptr;
    if (app == nullptr) {
        key_no = key_byte & 0x3F;
        if (key_no != 0)
            return fail(DESFIRE_STATUS_NO_SUCH_KEY);
        switch (key_byte & 0xC0) {
        case 0x00:
            kind = DesfireKeyKind::Des2k;
            break;
        case 0x40:
            kind = DesfireKeyKind::K3Des;
            break;
        case 0x80:
            kind = DesfireKeyKind::Aes;
            break;
        default:
            return fail(DESFIRE_STATUS_PARAMETER_ERROR);
        }
        if (!master_authenticated())
            return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
        if (!(memory.picc_key_settings & 0x01))
            return fail(DESFIRE_STATUS_PERMISSION_DENIED);
        target = &memory.picc_key;
    } else {
        if (key_no >= app->keys.size())
            return fail(DESFIRE_STATUS_NO_SUCH_KEY);
        kind = app->key_kind;
        const unsigned change_key = app->key_settings >> 4;
        if (key_no == 0) {
            if (!master_authenticated())
                return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
            if (!(app->key_settings & 0x01))
                return fail(DESFIRE_STATUS_PERMISSION_DENIED);
        } else if (change_key == NO_KEY) {
            return fail(DESFIRE_STATUS_PERMISSION_DENIED);
        } else if (!authenticated_with(change_key == FREE ? key_no
                                                          : static_cast<uint8_t>(change_key))) {
            return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
        }
        target = &app->keys[key_no];
    }

    const bool same = session_.key_no == key_no;
    const size_t len = key_bytes(kind);
    const size_t ver = kind == DesfireKeyKind::Aes ? 1 : 0;
    const size_t crc = crc_bytes();
    const size_t body = padded(len + ver + crc + (same ? 0 : crc), session_block());
    if (command.size() != 2 + body)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const Bytes plain = decipher_body(slice(command, 2, body));
    const Bytes block = slice(plain, 0, len + ver);
    Bytes new_key = slice(block, 0, len);
    if (!same) {
        Bytes old = target->bytes;
        old.resize(len, 0x00);
        for (size_t i = 0; i < len; ++i)
            new_key[i] ^= old[i];
    }
    Bytes check;
    if (session_.scheme == Scheme::Native) {
        check = crc_a_bytes(block);
        if (!same) {
            const Bytes second = crc_a_bytes(new_key);
            check.insert(check.end(), second.begin(), second.end());
        }
    } else {
        Bytes covered = {command[0], key_byte};
        covered.insert(covered.end(), block.begin(), block.end());
        check = crc32_bytes(covered);
        if (!same) {
            const Bytes second = crc32_bytes(new_key);
            check.insert(check.end(), second.begin(), second.end());
        }
    }
    if (slice(plain, len + ver, check.size()) != check ||
        !all_zero(plain, len + ver + check.size()))
        return fail(DESFIRE_STATUS_INTEGRITY_ERROR);

    target->bytes = new_key;
    target->version = ver ? block[len] : parity_version(new_key);
    if (app == nullptr)
        memory.picc_key_kind = kind;
    if (same) {
        // The session's own key is gone: so is the session, and the answer carries no CMAC.
        drop_session();
        return {DESFIRE_STATUS_OK};
    }
    return ok();
}

// ---- applications -----------------------------------------------------------------------

Bytes DesfireEv1Card::cmd_create_application(const Bytes &command) {
    if (command.size() != 6)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (selected_app() != nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(memory.picc_key_settings & 0x04) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    const uint32_t aid = get24(command, 1);
    const uint8_t keys = command[5] & 0x0F;
    const uint8_t flags = command[5] & 0xF0;
    if (aid == 0 || keys == 0 || keys > 14 || (flags != 0x00 && flags != 0x40 && flags != 0x80))
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    for (const DesfireCardApplication &app : memory.applications)
        if (app.aid == aid)
            return fail(DESFIRE_STATUS_DUPLICATE_ERROR);
    if (memory.applications.size() >= DESFIRE_MAX_APPLICATIONS)
        return fail(DESFIRE_STATUS_COUNT_ERROR);
    DesfireCardApplication app;
    app.aid = aid;
    app.key_settings = command[4];
    app.key_kind = flags == 0x40   ? DesfireKeyKind::K3Des
                   : flags == 0x80 ? DesfireKeyKind::Aes
                                   : DesfireKeyKind::Des2k;
    DesfireCardKey key;
    key.bytes.assign(key_bytes(app.key_kind), 0x00);
    app.keys.assign(keys, key);
    memory.applications.push_back(std::move(app));
    return ok();
}

// DeleteApplication: the PICC master key, or the application's own master key with the
// application selected.
Bytes DesfireEv1Card::cmd_delete_application(const Bytes &command) {
    if (command.size() != 4)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint32_t aid = get24(command, 1);
    const bool allowed = master_authenticated() && (selected_aid_ == 0 || selected_aid_ == aid);
    if (!allowed)
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    if (aid == 0)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    auto it = std::find_if(memory.applications.begin(), memory.applications.end(),
                           [aid](const DesfireCardApplication &a) { return a.aid == aid; });
    if (it == memory.applications.end())
        return fail(DESFIRE_STATUS_APPLICATION_NOT_FOUND);
    memory.applications.erase(it);
    if (selected_aid_ == aid) {
        selected_aid_ = 0;
        drop_session();
        return {DESFIRE_STATUS_OK};
    }
    return ok();
}

// GetApplicationIDs: 19 AIDs per frame at most.
Bytes DesfireEv1Card::cmd_get_application_ids(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (selected_app() != nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(memory.picc_key_settings & 0x02) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    Bytes aids;
    for (const DesfireCardApplication &app : memory.applications)
        put24(aids, app.aid);
    Bytes stream = aids;
    const Bytes answer = ok(aids);
    stream.insert(stream.end(), answer.begin() + 1 + static_cast<long>(aids.size()), answer.end());
    return queue_frames(stream, 57);
}

Bytes DesfireEv1Card::cmd_select_application(const Bytes &command) {
    if (command.size() != 4)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint32_t aid = get24(command, 1);
    drop_session();
    if (aid != 0 && std::none_of(memory.applications.begin(), memory.applications.end(),
                                 [aid](const DesfireCardApplication &a) { return a.aid == aid; }))
        return fail(DESFIRE_STATUS_APPLICATION_NOT_FOUND);
    drop_transaction();
    selected_aid_ = aid;
    return {DESFIRE_STATUS_OK};
}

Bytes DesfireEv1Card::cmd_format_picc(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (selected_app() != nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    memory.applications.clear();
    memory.used_bytes = 0;
    return ok();
}

// ---- files ------------------------------------------------------------------------------

// The file command[1] names in the selected application; status 9D at PICC level, 9E for a
// number above 31, F0 when missing.
DesfireCardFile *DesfireEv1Card::find_file(const Bytes &command, uint8_t &status) {
    DesfireCardApplication *app = selected_app();
    if (app == nullptr) {
        status = DESFIRE_STATUS_PERMISSION_DENIED;
        return nullptr;
    }
    const uint8_t file_no = command[1];
    if (file_no > DESFIRE_MAX_FILE_NO) {
        status = DESFIRE_STATUS_PARAMETER_ERROR;
        return nullptr;
    }
    auto it = app->files.find(file_no);
    if (it == app->files.end()) {
        status = DESFIRE_STATUS_FILE_NOT_FOUND;
        return nullptr;
    }
    status = DESFIRE_STATUS_OK;
    return &it->second;
}

// Whether one of the rights at `shifts` (12 read, 8 write, 4 read-write, 0 change) lets the
// session use the file, and in which mode: plain when a right is free, else the file's mode.
DesfireEv1Card::Access DesfireEv1Card::file_access(const DesfireCardFile &file,
                                                   std::initializer_list<unsigned> shifts) const {
    Access a;
    bool any_key = false;
    for (unsigned shift : shifts) {
        const unsigned right = (file.access >> shift) & 0xFu;
        if (right == FREE) {
            a.mode = MODE_PLAIN;
            return a;
        }
        if (right != NO_KEY)
            any_key = true;
    }
    for (unsigned shift : shifts) {
        const unsigned right = (file.access >> shift) & 0xFu;
        if (right != NO_KEY && authenticated_with(static_cast<uint8_t>(right))) {
            a.mode = file.comm;
            return a;
        }
    }
    a.status = any_key ? DESFIRE_STATUS_AUTHENTICATION_ERROR : DESFIRE_STATUS_PERMISSION_DENIED;
    return a;
}

// Create*File: the application master key unless the application allows free creation (bit 2).
Bytes DesfireEv1Card::cmd_create_file(const Bytes &command) {
    const uint8_t code = command[0];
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
    DesfireCardApplication *app = selected_app();
    if (app == nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(app->key_settings & 0x04) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    DesfireCardFile file;
    file.type = type;
    const uint8_t file_no = command[1];
    file.comm = command[2];
    file.access = static_cast<uint16_t>(command[3] | command[4] << 8);
    bool valid =
        file_no <= DESFIRE_MAX_FILE_NO &&
        (file.comm == MODE_PLAIN || file.comm == MODE_MACED || file.comm == MODE_ENCIPHERED);
    uint64_t allocation = 0;
    uint32_t size = 0;
    if (is_data_file(type)) {
        size = get24(command, 5);
        valid = valid && size > 0;
        allocation = allocation_of(size) * (type == DesfireFileType::BackupData ? 2 : 1);
    } else if (type == DesfireFileType::Value) {
        file.lower_limit = get_s32(command, 5);
        file.upper_limit = get_s32(command, 9);
        file.value = get_s32(command, 13);
        file.limited_credit_enabled = command[17] & 0x01;
        valid = valid && file.lower_limit <= file.upper_limit && file.value >= file.lower_limit &&
                file.value <= file.upper_limit;
        allocation = DESFIRE_ALLOCATION_BYTES;
    } else {
        file.record_size = get24(command, 5);
        file.max_records = get24(command, 8);
        const uint32_t min_records = type == DesfireFileType::CyclicRecord ? 2 : 1;
        valid = valid && file.record_size > 0 && file.max_records >= min_records;
        allocation = allocation_of(uint64_t{file.record_size} * file.max_records);
    }
    if (!valid)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    if (app->files.count(file_no))
        return fail(DESFIRE_STATUS_DUPLICATE_ERROR);
    if (allocation > free_memory_bytes())
        return fail(DESFIRE_STATUS_OUT_OF_MEMORY);
    memory.used_bytes += static_cast<uint32_t>(allocation);
    file.data.assign(size, 0x00);
    app->files.emplace(file_no, std::move(file));
    return ok();
}

// DeleteFile: as creation. The file's memory stays taken until FormatPICC, as on the card.
Bytes DesfireEv1Card::cmd_delete_file(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    DesfireCardApplication *app = selected_app();
    if (app == nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(app->key_settings & 0x04) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    if (find_file(command, status) == nullptr)
        return fail(status);
    app->files.erase(command[1]);
    return ok();
}

Bytes DesfireEv1Card::cmd_get_file_ids(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    DesfireCardApplication *app = selected_app();
    if (app == nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(app->key_settings & 0x02) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    Bytes ids;
    for (const auto &[no, file] : app->files)
        ids.push_back(no);
    return ok(ids);
}

Bytes DesfireEv1Card::cmd_get_file_settings(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    DesfireCardApplication *app = selected_app();
    if (app == nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(app->key_settings & 0x02) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    const DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    Bytes data = {static_cast<uint8_t>(file->type), file->comm,
                  static_cast<uint8_t>(file->access & 0xFF),
                  static_cast<uint8_t>(file->access >> 8)};
    if (is_data_file(file->type)) {
        put24(data, static_cast<uint32_t>(file->data.size()));
    } else if (file->type == DesfireFileType::Value) {
        put32(data, static_cast<uint32_t>(file->lower_limit));
        put32(data, static_cast<uint32_t>(file->upper_limit));
        put32(data, static_cast<uint32_t>(file->limited_credit_value));
        data.push_back(file->limited_credit_enabled ? 0x01 : 0x00);
    } else {
        put24(data, file->record_size);
        put24(data, file->max_records);
        put24(data, static_cast<uint32_t>(file->records.size()));
    }
    return ok(data);
}

// ChangeFileSettings: with the change right; plain when that right is free, else the new
// settings travel enciphered with the change key's session.
Bytes DesfireEv1Card::cmd_change_file_settings(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    const Access access = file_access(*file, {0});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
    const bool free_change = ((file->access & 0xFu) == FREE);
    const Unwrapped u = unwrap(free_change ? MODE_PLAIN : MODE_ENCIPHERED, command, 2, 3);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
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
    uint8_t status = DESFIRE_STATUS_OK;
    const DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    if (!is_data_file(file->type))
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const Access access = file_access(*file, {12, 4});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
    const size_t size = file->data.size();
    const size_t offset = get24(command, 2);
    size_t length = get24(command, 5);
    if (offset >= size || offset + length > size)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (length == 0)
        length = size - offset;
    const Bytes data = slice(file->data, offset, length);
    return queue_frames(wrap_answer(access.mode, data), DESFIRE_FRAME_DATA_BYTES);
}

// ReadRecords: offset counts back from the newest record (0 = newest), count 0 = all from there
// to the oldest; the records go oldest first.
Bytes DesfireEv1Card::cmd_read_records(const Bytes &command) {
    if (command.size() != 8)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    const DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    if (!is_record_file(file->type))
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const Access access = file_access(*file, {12, 4});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
    const size_t records = file->records.size();
    const size_t offset = get24(command, 2);
    size_t count = get24(command, 5);
    if (offset >= records || offset + count > records)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (count == 0)
        count = records - offset;
    Bytes data;
    for (size_t i = records - offset - count; i < records - offset; ++i)
        data.insert(data.end(), file->records[i].begin(), file->records[i].end());
    return queue_frames(wrap_answer(access.mode, data), DESFIRE_FRAME_DATA_BYTES);
}

// WriteData and WriteRecord: the first frame brings command, file, offset (3), length (3) and
// the start of the body; the card asks for the rest with 0xAF until the whole body (data in the
// mode the rights give, with its MAC or as a cryptogram) is in, then checks and writes.
Bytes DesfireEv1Card::cmd_write(const Bytes &command) {
    if (command.size() < 8)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    uint8_t status = DESFIRE_STATUS_OK;
    const DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    const bool record = command[0] == DESFIRE_CMD_WRITE_RECORD;
    if (record ? !is_record_file(file->type) : !is_data_file(file->type))
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const Access access = file_access(*file, {8, 4});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
    const size_t offset = get24(command, 2);
    const size_t length = get24(command, 5);
    if (length == 0)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const size_t limit = record ? file->record_size : file->data.size();
    if (offset >= limit || offset + length > limit)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (record && file->type == DesfireFileType::LinearRecord && !file->pending_record &&
        file->records.size() >= file->max_records)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (record && file->pending_clear)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    PendingWrite w;
    w.frame = command;
    w.mode = access.mode;
    w.expected_bytes = 8 + secured_length(access.mode, length);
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

Bytes DesfireEv1Card::cmd_write_continue(const Bytes &command) {
    PendingWrite &w = *pending_write_;
    w.frame.insert(w.frame.end(), command.begin() + 1, command.end());
    if (w.frame.size() > w.expected_bytes)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (w.frame.size() < w.expected_bytes)
        return {DESFIRE_STATUS_ADDITIONAL_FRAME};
    const PendingWrite done = std::move(w);
    pending_write_.reset();
    return finish_write(done);
}

Bytes DesfireEv1Card::finish_write(const PendingWrite &w) {
    const size_t offset = get24(w.frame, 2);
    const size_t length = get24(w.frame, 5);
    const Unwrapped u = unwrap(w.mode, w.frame, 8, length);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardFile *file = find_file(w.frame, status);
    if (file == nullptr)
        return fail(status);
    switch (file->type) {
    case DesfireFileType::StdData:
        std::copy(u.data.begin(), u.data.end(), file->data.begin() + static_cast<long>(offset));
        break;
    case DesfireFileType::BackupData:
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
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    if (!is_record_file(file->type))
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const Access access = file_access(*file, {4});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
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
    uint8_t status = DESFIRE_STATUS_OK;
    const DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    if (file->type != DesfireFileType::Value)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const Access access = file_access(*file, {12, 8, 4});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
    Bytes data;
    put32(data, static_cast<uint32_t>(file->value));
    const Bytes stream = wrap_answer(access.mode, data);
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
    uint8_t status = DESFIRE_STATUS_OK;
    DesfireCardFile *file = find_file(command, status);
    if (file == nullptr)
        return fail(status);
    if (file->type != DesfireFileType::Value)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const uint8_t code = command[0];
    const Access access = code == DESFIRE_CMD_CREDIT  ? file_access(*file, {4})
                          : code == DESFIRE_CMD_DEBIT ? file_access(*file, {12, 8, 4})
                                                      : file_access(*file, {8, 4});
    if (access.status != DESFIRE_STATUS_OK)
        return fail(access.status);
    if (command.size() != 2 + secured_length(access.mode, 4))
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (code == DESFIRE_CMD_LIMITED_CREDIT && !file->limited_credit_enabled)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    const Unwrapped u = unwrap(access.mode, command, 2, 4);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    const int64_t amount = get_s32(u.data, 0);
    if (amount < 0)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    const int64_t current = file->pending_value.value_or(file->value);
    const int64_t next = code == DESFIRE_CMD_DEBIT ? current - amount : current + amount;
    if (code == DESFIRE_CMD_LIMITED_CREDIT && amount > file->limited_credit_value)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    if (next > file->upper_limit || next < file->lower_limit)
        return fail(DESFIRE_STATUS_BOUNDARY_ERROR);
    file->pending_value = static_cast<int32_t>(next);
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
    if (!pending)
        return {DESFIRE_STATUS_NO_CHANGES};
    if (command[0] == DESFIRE_CMD_COMMIT_TRANSACTION) {
        for (auto &[no, file] : app->files) {
            if (file.pending_data)
                file.data = *file.pending_data;
            if (file.pending_value) {
                file.value = *file.pending_value;
                if (file.pending_credit)
                    file.limited_credit_value = 0;
                else if (file.pending_debits > 0)
                    file.limited_credit_value =
                        static_cast<int32_t>(std::min<int64_t>(file.pending_debits, INT32_MAX));
            }
            if (file.pending_clear)
                file.records.clear();
            if (file.pending_record) {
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

// ---- dump -------------------------------------------------------------------------------

namespace {

std::string hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

} // namespace

std::string desfire_card_dump(const DesfireEv1Card &card) {
    const DesfireCardMemory &m = card.memory;
    std::string out;
    out += fmt("desfire-ev1 uid %s\n", hex(card.uid()).c_str());
    out += fmt("free memory %u of %u bytes\n", card.free_memory_bytes(), card.total_memory_bytes());
    out += fmt("picc master key %s version 0x%02x settings 0x%02x\n",
               desfire_key_kind_name(m.picc_key_kind), m.picc_key.version, m.picc_key_settings);
    out += fmt("applications %zu\n", m.applications.size());
    for (const DesfireCardApplication &app : m.applications) {
        out += fmt("application %06x key settings 0x%02x keys %zu %s\n", app.aid, app.key_settings,
                   app.keys.size(), desfire_key_kind_name(app.key_kind));
        for (size_t k = 0; k < app.keys.size(); ++k)
            out += fmt("  key %zu version 0x%02x\n", k, app.keys[k].version);
        for (const auto &[no, f] : app.files) {
            out += fmt("  file %u %s comm %u access %04x", no, desfire_file_type_name(f.type),
                       f.comm, f.access);
            if (is_data_file(f.type)) {
                out += fmt(" size %zu\n", f.data.size());
                out += "    data " + hex(f.data) + "\n";
            } else if (f.type == DesfireFileType::Value) {
                out +=
                    fmt(" lower %d upper %d limited credit %s %d\n", f.lower_limit, f.upper_limit,
                        f.limited_credit_enabled ? "on" : "off", f.limited_credit_value);
                out += fmt("    value %d\n", f.value);
            } else {
                out += fmt(" record size %u max records %u records %zu\n", f.record_size,
                           f.max_records, f.records.size());
                for (size_t r = 0; r < f.records.size(); ++r)
                    out += fmt("    record %zu ", r) + hex(f.records[r]) + "\n";
            }
        }
    }
    return out;
}
