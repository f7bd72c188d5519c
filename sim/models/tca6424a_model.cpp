// Model of the TCA6424A expander and its driver. Register map and signals: tca6424a_model.h.
#include "sim/models/tca6424a_model.h"

#include "sim/board.h"

namespace {
// Keeps one register array that driver requests and I2C messages both reach through reg_read and
// reg_write. A write to a writable register ends in recompute_outputs, which derives the pin
// levels from latches, directions and external levels and passes the results to the board. The
// constructor resets before it probes, because the probe edits the latches and directions that the
// reset leaves behind.
const Tca6424aRegister *find_register(uint8_t addr) {
    for (const Tca6424aRegister &r : TCA6424A_REGISTERS)
        if (r.addr == addr)
            return &r;
    return nullptr;
}

// Next command address after an auto-incremented access: within the bank of three.
uint8_t next_in_bank(uint8_t addr) {
    uint8_t bank = static_cast<uint8_t>(addr & ~0x03);
    uint8_t index = static_cast<uint8_t>((addr & 0x03) + 1);
    // Index 3 has no register, so it wraps: 0x0D gives 0x0E, and 0x0E gives 0x0C.
    return static_cast<uint8_t>(bank | (index >= 3 ? 0 : index));
}
} // namespace

bool tca6424a_pin_spare(int pin) {
    if (pin < 0 || pin >= 24 || pin == tca6424a_pin(1, 2))
        return false;
    for (const Tca6424aSignal &s : TCA6424A_SIGNALS)
        if (s.pin == pin)
            return false;
    return true;
}

namespace {
// "Pxy" (port x 0..2, bit y 0..7) as a pin number, or -1.
int pin_from_text(const std::string &text) {
    if (text.size() != 3 || (text[0] != 'P' && text[0] != 'p') || text[1] < '0' || text[1] > '2' ||
        text[2] < '0' || text[2] > '7')
        return -1;
    return tca6424a_pin(text[1] - '0', text[2] - '0');
}

std::string pin_text(int pin) {
    return "P" + std::to_string(pin / 8) + std::to_string(pin % 8);
}
} // namespace

Tca6424aModel::Tca6424aModel(Board &board) : DeviceModel(board) {
    power_on_reset();
    driver_probe();
}

void Tca6424aModel::power_on_reset() {
    regs_.fill(0);
    for (const Tca6424aRegister &r : TCA6424A_REGISTERS)
        regs_[r.addr] = r.reset_value;
    external_.fill(0);
    for (const Tca6424aSignal &s : TCA6424A_SIGNALS)
        if (s.pull_level)
            external_[static_cast<size_t>(s.pin / 8)] |= static_cast<uint8_t>(1u << (s.pin % 8));
    contact_drive();
    command_ = 0;
    refused_count_ = 0;
    driver_log_.clear();
    for (size_t i = 0; i < TCA6424A_SIGNALS.size(); ++i) {
        const Tca6424aSignal &s = TCA6424A_SIGNALS[i];
        signal_values_[i] = (pin_level(s.pin) ^ (s.active_low ? 1 : 0));
    }
    compute_inputs();
}

void Tca6424aModel::driver_probe() {
    for (const Tca6424aSignal &s : TCA6424A_SIGNALS) {
        if (!s.output_at_probe)
            continue;
        auto port = static_cast<uint8_t>(s.pin / 8);
        auto mask = static_cast<uint8_t>(1u << (s.pin % 8));
        uint8_t latch = s.pull_level ? static_cast<uint8_t>(regs_[0x04 + port] | mask)
                                     : static_cast<uint8_t>(regs_[0x04 + port] & ~mask);
        // The latch goes first. Latches reset to 0xFF, so switching the direction first would
        // raise door_relay briefly and record a change. For that signal the latch becomes 0xFD,
        // then the configuration 0xFD, and the pin stays low throughout.
        reg_write(static_cast<uint8_t>(0x04 + port), latch);
        reg_write(static_cast<uint8_t>(0x0C + port),
                  static_cast<uint8_t>(regs_[0x0C + port] & ~mask));
    }
}

uint8_t Tca6424aModel::pin_level(int pin) const {
    auto port = static_cast<size_t>(pin / 8);
    auto mask = static_cast<uint8_t>(1u << (pin % 8));
    bool output = (regs_[0x0C + port] & mask) == 0;
    uint8_t source = output ? regs_[0x04 + port] : external_[port];
    return (source & mask) ? 1 : 0;
}

int Tca6424aModel::signal(const std::string &name) const {
    for (size_t i = 0; i < TCA6424A_SIGNALS.size(); ++i)
        if (name == TCA6424A_SIGNALS[i].name)
            return signal_values_[i];
    return -1;
}

// The level is kept even while the pin is an output, but pin_level shows it only once the pin is
// an input.
void Tca6424aModel::set_external_level(int pin, uint8_t level) {
    auto port = static_cast<size_t>(pin / 8);
    auto mask = static_cast<uint8_t>(1u << (pin % 8));
    external_[port] = level ? static_cast<uint8_t>(external_[port] | mask)
                            : static_cast<uint8_t>(external_[port] & ~mask);
    recompute_outputs();
}

void Tca6424aModel::contact_drive() {
    auto port = static_cast<size_t>(contact_pin_ / 8);
    auto mask = static_cast<uint8_t>(1u << (contact_pin_ % 8));
    const uint8_t level = contact_open_ ? contact_open_level_ : contact_open_level_ ^ 1;
    external_[port] = level ? static_cast<uint8_t>(external_[port] | mask)
                            : static_cast<uint8_t>(external_[port] & ~mask);
}

bool Tca6424aModel::door_contact_set(bool open) {
    if (open == contact_open_)
        return false;
    contact_open_ = open;
    contact_drive();
    board_record(board_, "door_contact", open ? 1 : 0);
    recompute_outputs();
    return true;
}

bool Tca6424aModel::door_contact_wire(int pin, uint8_t open_level) {
    if (!tca6424a_pin_spare(pin) || open_level > 1)
        return false;
    // The pin left behind is no longer driven by anything.
    external_[static_cast<size_t>(contact_pin_ / 8)] &=
        static_cast<uint8_t>(~(1u << (contact_pin_ % 8)));
    contact_pin_ = pin;
    contact_open_level_ = open_level;
    contact_drive();
    recompute_outputs();
    return true;
}

bool Tca6424aModel::control(const std::vector<std::string> &words, std::string &reply,
                            bool &failed) {
    if (words.empty() || words[0] != "door")
        return false;
    if (words.size() == 2 && (words[1] == "open" || words[1] == "close")) {
        (void)door_contact_set(words[1] == "open");
        return true;
    }
    if ((words.size() == 3 || words.size() == 4) && words[1] == "wire") {
        const int pin = pin_from_text(words[2]);
        const std::string level = words.size() == 4 ? words[3] : "1";
        if ((level == "0" || level == "1") &&
            door_contact_wire(pin, static_cast<uint8_t>(level[0] - '0')))
            return true;
    }
    failed = true;
    reply = "usage: door open | door close | door wire Pxy [OPEN_LEVEL]  (a spare pin: not P01 "
            "P02 P06 P07 P12 P17 P20 P21 P22; OPEN_LEVEL 0 or 1, the pin's level while the door is "
            "open)\n";
    return true;
}

void Tca6424aModel::compute_inputs() {
    for (uint8_t port = 0; port < 3; ++port) {
        uint8_t level = 0;
        for (int bit = 0; bit < 8; ++bit)
            level = static_cast<uint8_t>(level | (pin_level(port * 8 + bit) << bit));
        // Polarity is applied only to the register. Signals come from pin_level, so inverting a
        // port never changes them.
        regs_[port] = static_cast<uint8_t>(level ^ regs_[0x08 + port]);
    }
}

// The one place where derived state is brought up to date: the input port registers from the
// pin levels and the signal values (recording each change); every signal drives the board wire
// of its name, which the chips wired to it follow.
void Tca6424aModel::recompute_outputs() {
    compute_inputs();
    for (size_t i = 0; i < TCA6424A_SIGNALS.size(); ++i) {
        const Tca6424aSignal &s = TCA6424A_SIGNALS[i];
        int value = pin_level(s.pin) ^ (s.active_low ? 1 : 0);
        if (value != signal_values_[i]) {
            signal_values_[i] = value;
            board_record(board_, s.name, value);
        }
        // Driven even without a change, because power_on_reset updates signal_values_ but leaves
        // the wires alone.
        board_wire_drive(board_, s.name, value);
    }
}

bool Tca6424aModel::reg_read(uint8_t addr, uint8_t &value) {
    if (!find_register(addr))
        return false;
    value = regs_[addr];
    return true;
}

bool Tca6424aModel::reg_write(uint8_t addr, uint8_t value) {
    const Tca6424aRegister *r = find_register(addr);
    if (!r)
        return false;
    if (!r->writable)
        return true; // acknowledged, no effect
    regs_[addr] = value;
    recompute_outputs();
    return true;
}

SimResult Tca6424aModel::ioctl(unsigned long request, std::vector<uint8_t> &arg) {
    SimResult fault;
    if (take_fault(fault))
        return fault;
    if (request != TCA6424A_MODEL_IOCTL_READ && request != TCA6424A_MODEL_IOCTL_WRITE)
        return sim_fail(ENOTTY);
    if (arg.size() != 2)
        return sim_fail(EFAULT);
    if (request == TCA6424A_MODEL_IOCTL_WRITE && write_fault_count_ > 0) {
        --write_fault_count_;
        return sim_fail(write_fault_errno_);
    }
    auto addr = static_cast<uint8_t>(arg[0] & ~TCA6424A_AUTO_INCREMENT);
    if (request == TCA6424A_MODEL_IOCTL_READ && read_fault_count_ > 0 && addr == read_fault_reg_) {
        --read_fault_count_;
        return sim_fail(read_fault_errno_);
    }
    bool acked =
        request == TCA6424A_MODEL_IOCTL_READ ? reg_read(addr, arg[1]) : reg_write(addr, arg[1]);
    if (!acked) {
        ++refused_count_;
        return sim_fail(EIO);
    }
    driver_log_.push_back({request == TCA6424A_MODEL_IOCTL_WRITE, addr, arg[1]});
    return sim_ok();
}

bool Tca6424aModel::bus_write(const uint8_t *bytes, size_t len) {
    if (len == 0) // address alone: acknowledged; the command pointer and registers stay
        return true;
    uint8_t addr = bytes[0] & static_cast<uint8_t>(~TCA6424A_AUTO_INCREMENT);
    // One check covers the whole message, since next_in_bank stays within three existing
    // registers. A refused message leaves the command pointer where it was.
    if (!find_register(addr)) {
        ++refused_count_;
        return false;
    }
    command_ = bytes[0];
    // A lone command byte skips the loop and just sets where the next bus_read starts.
    for (size_t i = 1; i < len; ++i) {
        uint8_t at = command_ & static_cast<uint8_t>(~TCA6424A_AUTO_INCREMENT);
        reg_write(at, bytes[i]);
        // Command 0x85 with three data bytes writes 0x05, 0x06 and 0x04, leaving the pointer at
        // 0x85.
        if (command_ & TCA6424A_AUTO_INCREMENT)
            command_ = static_cast<uint8_t>(TCA6424A_AUTO_INCREMENT | next_in_bank(at));
    }
    return true;
}

bool Tca6424aModel::bus_read(uint8_t *bytes, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        uint8_t at = command_ & static_cast<uint8_t>(~TCA6424A_AUTO_INCREMENT);
        // The result needs no check: command_ is 0 after reset and otherwise comes from an address
        // bus_write accepted.
        reg_read(at, bytes[i]);
        if (command_ & TCA6424A_AUTO_INCREMENT)
            command_ = static_cast<uint8_t>(TCA6424A_AUTO_INCREMENT | next_in_bank(at));
    }
    return true;
}

void Tca6424aModel::status(std::string &json) const {
    for (size_t i = 0; i < TCA6424A_SIGNALS.size(); ++i)
        json += ",\"" + std::string(TCA6424A_SIGNALS[i].name) +
                "\":" + std::to_string(signal_values_[i]);
    json += ",\"expander_output\":[" + std::to_string(regs_[4]) + "," + std::to_string(regs_[5]) +
            "," + std::to_string(regs_[6]) + "]";
    json += ",\"expander_input\":[" + std::to_string(regs_[0]) + "," + std::to_string(regs_[1]) +
            "," + std::to_string(regs_[2]) + "]";
    json += ",\"door_contact\":" + std::to_string(contact_open_ ? 1 : 0) +
            ",\"door_contact_pin\":\"" + pin_text(contact_pin_) +
            "\",\"door_contact_open_level\":" + std::to_string(contact_open_level_);
}
