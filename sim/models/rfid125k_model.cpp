// Model of the 125 kHz card reader. Behaviour: rfid125k_model.h.
#include "sim/models/rfid125k_model.h"

#include "sim/board.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Hands out each card number from a single slot: present_card fills it and marks it unread, and
// ioctl copies the number out and clears the mark. Supply is not stored here but read from a board
// wire on demand, so a change of power leaves the slot as it is.
bool Rfid125kModel::powered() const {
    return board_wire_level(board_, "reader_power_125k") == 1;
}

void Rfid125kModel::present_card(uint32_t number) {
    in_field_ = true;
    unread_ = true;
    number_ = number;
    board_record_input(board_, "card125k", static_cast<long>(number));
}

void Rfid125kModel::remove_card() {
    in_field_ = false;
    unread_ = false;
    number_ = 0;
    board_record_input(board_, "card125k", 0);
}

SimResult Rfid125kModel::ioctl(unsigned long request, std::vector<uint8_t> &arg) {
    SimResult fault;
    if (take_fault(fault))
        return fault;
    if (request != RFID125K_MODEL_IOCTL_GET_ID)
        return sim_fail(ENOTTY);
    if (arg.size() != 4)
        return sim_fail(EFAULT);
    // Tested before the unread mark is touched, so a request refused here does not use up the
    // presentation.
    if (!powered())
        return sim_fail(EIO);
    uint32_t answer = 0;
    if (in_field_ && unread_) {
        answer = number_;
        unread_ = false;
    }
    std::memcpy(arg.data(), &answer, sizeof answer);
    return sim_ok();
}

void Rfid125kModel::status(std::string &json) const {
    json += ",\"card125k\":" + (in_field_ ? std::to_string(number_) : std::string("null")) +
            ",\"reader125k_powered\":" + std::string(powered() ? "1" : "0");
}

bool Rfid125kModel::control(const std::vector<std::string> &words, std::string &reply,
                            bool &failed) {
    if (words.empty() || words[0] != "card125k")
        return false;
    if (words.size() == 2 && words[1] == "none") {
        remove_card();
        return true;
    }
    // strtoull negates after a minus sign instead of failing, hence the test of the first
    // character.
    if (words.size() == 2 && !words[1].empty() && words[1][0] != '-') {
        errno = 0;
        char *end = nullptr;
        unsigned long long v = std::strtoull(words[1].c_str(), &end, 0);
        // errno catches overflow, *end catches a tail as in "12x", and the bound keeps the cast
        // lossless: 4294967296 ends in the usage reply.
        if (errno == 0 && *end == '\0' && v <= 0xFFFFFFFFull) {
            present_card(static_cast<uint32_t>(v));
            return true;
        }
    }
    // True is still returned, since the first word matched; failed carries the error.
    failed = true;
    reply = "usage: card125k NUMBER | card125k none  (NUMBER decimal or 0x hexadecimal, 32 bits)\n";
    return true;
}
