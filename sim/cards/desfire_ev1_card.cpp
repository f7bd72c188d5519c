// MIFARE DESFire EV1 card model; see desfire_ev1_card.h.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/card_families.h"

#include <utility>

DesfireEv1Card::DesfireEv1Card(std::vector<uint8_t> uid, const DesfireVersion &v)
    : Iso14443_4Card(*card_family("desfire-ev1"), std::move(uid)), version(v) {}

void DesfireEv1Card::on_layer4_reset() {
    version_frames_sent_ = 0;
}

std::optional<std::vector<uint8_t>>
DesfireEv1Card::on_command(const std::vector<uint8_t> &command) {
    if (command.empty())
        return std::vector<uint8_t>{DESFIRE_STATUS_LENGTH_ERROR};
    if (command[0] == DESFIRE_CMD_ADDITIONAL_FRAME && version_frames_sent_ > 0) {
        if (command.size() != 1) {
            version_frames_sent_ = 0;
            return std::vector<uint8_t>{DESFIRE_STATUS_LENGTH_ERROR};
        }
        if (version_frames_sent_ == 1) {
            version_frames_sent_ = 2;
            std::vector<uint8_t> answer = {DESFIRE_STATUS_ADDITIONAL_FRAME};
            answer.insert(answer.end(), version.software.begin(), version.software.end());
            return answer;
        }
        version_frames_sent_ = 0;
        std::vector<uint8_t> answer = {DESFIRE_STATUS_OK};
        const std::vector<uint8_t> &id = uid();
        answer.insert(answer.end(), id.begin(), id.end());
        answer.insert(answer.end(), version.batch.begin(), version.batch.end());
        answer.push_back(version.week);
        answer.push_back(version.year);
        return answer;
    }
    // Any other command ends a GetVersion still under way.
    version_frames_sent_ = 0;
    if (auto answer = on_native_command(command))
        return answer;
    if (command[0] == DESFIRE_CMD_GET_VERSION) {
        if (command.size() != 1)
            return std::vector<uint8_t>{DESFIRE_STATUS_LENGTH_ERROR};
        version_frames_sent_ = 1;
        std::vector<uint8_t> answer = {DESFIRE_STATUS_ADDITIONAL_FRAME};
        answer.insert(answer.end(), version.hardware.begin(), version.hardware.end());
        return answer;
    }
    return std::vector<uint8_t>{DESFIRE_STATUS_ILLEGAL_COMMAND};
}

std::optional<std::vector<uint8_t>>
DesfireEv1Card::on_native_command(const std::vector<uint8_t> &) {
    return std::nullopt;
}
