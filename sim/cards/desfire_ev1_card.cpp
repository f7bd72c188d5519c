// MIFARE DESFire EV1 card model: construction, volatile state, the native command path (faults,
// multi-frame continuation, dispatch) and the common start of file commands; see
// desfire_ev1_card.h for what it stores, its sessions and its order of checks. The other parts
// live in desfire_ev1_session.cpp (answers, secure messaging, authentication),
// desfire_ev1_card_commands.cpp (card and application commands), desfire_ev1_file_commands.cpp
// (file, data, value and transaction commands) and desfire_ev1_dump.cpp.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/card_families.h"
#include "sim/cards/desfire_ev1_card_util.h"

#include <algorithm>
#include <utility>

using namespace desfire_card_util;

namespace {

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
    if (replay_ != Replay::Idle && replay_answers_.size() != 2)
        replay_answers_.clear(); // a recording cut short is no recording
    replay_ = Replay::Idle;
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
        case DesfireFaultKind::ReplayAuthentication:
            if (replay_answers_.size() == 2) {
                clear_multiframe();
                drop_session();
                replay_ = Replay::ReplayingLast;
                return replay_answers_[0];
            }
            // Nothing recorded yet: this authentication is the card's own, and is recorded.
            --f.fired;
            if (replay_ == Replay::Idle)
                replay_ = Replay::RecordingFirst;
            break;
        }
    }

    // The second frame of a replayed authentication: the recorded last answer, whatever came.
    if (replay_ == Replay::ReplayingLast) {
        replay_ = Replay::Idle;
        if (code == DESFIRE_CMD_ADDITIONAL_FRAME)
            return replay_answers_[1];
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
    record_replay(code, answer);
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

void DesfireEv1Card::record_replay(uint8_t code, const Bytes &answer) {
    if (replay_ == Replay::RecordingFirst) {
        // The card's first answer to the authentication (0xAF and its enciphered RndB).
        replay_answers_ = {answer};
        replay_ = !answer.empty() && answer[0] == DESFIRE_STATUS_ADDITIONAL_FRAME
                      ? Replay::RecordingLast
                      : Replay::Idle;
    } else if (replay_ == Replay::RecordingLast) {
        // Its last answer: kept only when the authentication succeeded.
        if (code == DESFIRE_CMD_ADDITIONAL_FRAME && !answer.empty() &&
            answer[0] == DESFIRE_STATUS_OK)
            replay_answers_.push_back(answer);
        else
            replay_answers_.clear();
        replay_ = Replay::Idle;
    }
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

// ---- files ------------------------------------------------------------------------------

// The selected application for a command of the application level: status 9D at PICC level,
// AE unless its key settings have `free_setting` (free listing, free create/delete) or the
// application master key is authenticated.
DesfireCardApplication *DesfireEv1Card::application_for(uint8_t free_setting, uint8_t &status) {
    DesfireCardApplication *app = selected_app();
    if (app == nullptr) {
        status = DESFIRE_STATUS_PERMISSION_DENIED;
        return nullptr;
    }
    if (!(app->key_settings & free_setting) && !master_authenticated()) {
        status = DESFIRE_STATUS_AUTHENTICATION_ERROR;
        return nullptr;
    }
    status = DESFIRE_STATUS_OK;
    return app;
}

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

// The start that file commands share, in the card's order of checks: the file command[1] names
// (find_file: 9D, 9E, F0), its type (9E unless `type_fits` takes it; null takes every type),
// then the rights at `shifts` (file_access: AE, or 9D when every applicable right is F).
DesfireEv1Card::OpenFile DesfireEv1Card::open_file(const Bytes &command,
                                                   bool (*type_fits)(DesfireFileType),
                                                   std::initializer_list<unsigned> shifts) {
    OpenFile open;
    DesfireCardFile *file = find_file(command, open.status);
    if (file == nullptr)
        return open;
    if (type_fits != nullptr && !type_fits(file->type)) {
        open.status = DESFIRE_STATUS_PARAMETER_ERROR;
        return open;
    }
    const Access access = file_access(*file, shifts);
    open.status = access.status;
    if (access.status != DESFIRE_STATUS_OK)
        return open;
    open.file = file;
    open.mode = access.mode;
    return open;
}
