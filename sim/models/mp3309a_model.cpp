// Model of the MP3309A backlight driver. Registers and outputs: mp3309a_model.h.
#include "sim/models/mp3309a_model.h"

#include "sim/board.h"

// Keeps two registers and derives the lit level from them and the enable wire. Register writes and
// wire changes both end in refresh_output(), which alone records level events. The registers are
// reset before the wire is followed, so a callback finds them initialised.
Mp3309aModel::Mp3309aModel(Board &board) : DeviceModel(board) {
    power_on_reset();
    board_wire_follow(board, "backlight_enable", this, [this](int) { refresh_output(); });
}

Mp3309aModel::~Mp3309aModel() {
    // The wire callback captures `this`, so it must be dropped before the object goes.
    board_wire_forget(board_, this);
}

void Mp3309aModel::power_on_reset() {
    for (const Mp3309aRegister &r : MP3309A_REGISTERS)
        regs_[r.addr] = r.reset_value;
    // Matches the reset registers: config 0x40 selects the PWM input, so the level is 0 whatever
    // the wire says.
    level_ = 0;
    open_count_ = 0;
}

int Mp3309aModel::brightness() const {
    // Register value 0x04 gives code 1 and level 16; 0x40 gives code 16 and level 1.
    int code = (regs_[0] >> 2) & 0x1F;
    int level = 0;
    for (int i = 0; i < 5; ++i)
        if (code & (1 << i))
            level |= 1 << (4 - i);
    return level;
}

void Mp3309aModel::refresh_output() {
    bool enabled = board_wire_level(board_, "backlight_enable") == 1;
    bool register_dimming = (regs_[1] & 0x40) == 0;
    int level = enabled && register_dimming ? brightness() : 0;
    if (level != level_) {
        level_ = level;
        board_record(board_, "backlight_level", level);
    }
}

SimResult Mp3309aModel::open(int /*flags*/) {
    ++open_count_;
    return sim_ok();
}

void Mp3309aModel::close() {
    if (open_count_ > 0)
        --open_count_;
}

SimResult Mp3309aModel::ioctl(unsigned long request, std::vector<uint8_t> &arg) {
    SimResult fault;
    if (take_fault(fault))
        return fault;
    if (request != MP3309A_MODEL_IOCTL_READ && request != MP3309A_MODEL_IOCTL_WRITE)
        return sim_fail(ENOTTY);
    if (arg.size() != 4)
        return sim_fail(EFAULT);
    bool write = request == MP3309A_MODEL_IOCTL_WRITE;
    // One-shot, and tested before the range check, so a fault can also be armed for a register the
    // chip lacks.
    if (fault_armed_ && fault_write_ == write && fault_addr_ == arg[0]) {
        fault_armed_ = false;
        return sim_fail(fault_err_);
    }
    if (arg[0] >= regs_.size())
        return sim_fail(EIO); // not acknowledged
    if (!write) {
        arg[1] = regs_[arg[0]];
    } else {
        regs_[arg[0]] = arg[1];
        refresh_output();
    }
    return sim_ok();
}

void Mp3309aModel::status(std::string &json) const {
    json += ",\"backlight_level\":" + std::to_string(level_) +
            ",\"backlight_brightness\":" + std::to_string(brightness()) + ",\"backlight_regs\":[" +
            std::to_string(regs_[0]) + "," + std::to_string(regs_[1]) + "]";
}
