// Model of the RC523/PN512 reader chip; see rc523_model.h for the driver protocol, the time
// model and the command state machine.
//
// Bus framing (the driver's request blocks) is handled in ioctl(); register meaning in
// reg_read() / reg_write() by address; everything that happens over time (frames on the air,
// answers, timer, MFAuthent steps) is an event on the chip clock, processed in time order by
// advance_to() before each access.
#include "sim/models/rc523_model.h"

#include "sim/board.h"

#include <algorithm>
#include <cstring>
#include <limits>

using namespace rc523;

namespace {
constexpr unsigned long REQ_READ_REG = 0x40045002;
constexpr unsigned long REQ_WRITE_REG = 0x80045003;
constexpr unsigned long REQ_THIRD = 0x40045004;
constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

constexpr uint16_t CRC_PRESETS[4] = {0x0000, 0x6363, 0xA671, 0xFFFF};
} // namespace

Rc523Model::Rc523Model(Board &board, Rc523Variant variant)
    : DeviceModel(board), variant_(variant), board_origin_us_(board_now_us(board)) {
    power_on_reset();
    // The board's power switch feeds either this chip or the 125 kHz reader; the reset line
    // (NRSTPD) holds the chip in hard power-down while low, and its rising edge resets it.
    board_wire_follow(board, "reader_power_125k", this, [this](int level) {
        set_supply(level != 1, board_wire_level(board_, "reader_reset") != 0);
    });
    board_wire_follow(board, "reader_reset", this, [this](int level) {
        set_supply(board_wire_level(board_, "reader_power_125k") != 1, level != 0);
    });
}

Rc523Model::~Rc523Model() {
    board_wire_forget(board_, this);
}

void Rc523Model::set_supply(bool powered, bool out_of_reset) {
    const bool running = powered && out_of_reset;
    if (running == running_)
        return;
    sync_clock(false);
    running_ = running;
    events.push_back(Rc523Event{now_fc_, running ? "running" : "stopped", running ? 1 : 0, 0});
    // Registers, FIFO and field are lost while the chip is down and come back at their reset
    // values (TxControlReg switches the field off, so the cards lose power too).
    power_on_reset();
}

void Rc523Model::power_on_reset() {
    for (const Rc523Register &r : RC523_REGISTERS)
        regs_[r.address] = r.reset;
    regs_[VersionReg] = variant_.version;
    fifo_len_ = 0;
    internal_.fill(0);
    command_ = CMD_IDLE;
    transceive_wait_send_ = false;
    tx_ = Transmission{};
    rx_ = Reception{};
    auth_.clear();
    crc_calc_ = false;
    crc_ready_ = true;
    crc_ok_ = false;
    timer_running_ = false;
    timer_stopped_value_ = 0;
    if (overheated_)
        regs_[ErrorReg] = ERR_TEMP; // a reset does not cool the chip
    update_field();
}

double Rc523Model::now_us() const {
    return fc_to_us(now_fc_);
}

// ---- driver requests --------------------------------------------------------------------

SimResult Rc523Model::ioctl(unsigned long request, std::vector<uint8_t> &arg) {
    SimResult fault;
    if (take_fault(fault))
        return fault;
    if (request != REQ_READ_REG && request != REQ_WRITE_REG && request != REQ_THIRD)
        return sim_fail(ENOTTY);
    if (arg.size() < 4 || arg[0] > 0x3F)
        return sim_fail(EINVAL);
    if (!running_)
        return sim_fail(EIO); // unpowered or held in reset: the chip does not answer the bus
    if (request == REQ_READ_REG)
        arg[1] = read_register(arg[0]);
    else if (request == REQ_WRITE_REG)
        write_register(arg[0], arg[1]);
    else
        sync_clock(true); // the third request reaches the driver only
    return sim_ok(0);
}

uint8_t Rc523Model::read_register(uint8_t address) {
    sync_clock(true);
    ++bus_reads;
    ++reads_by_register[address & 0x3F];
    return reg_read(address);
}

void Rc523Model::write_register(uint8_t address, uint8_t value) {
    sync_clock(true);
    ++bus_writes;
    if (log_writes)
        write_log.emplace_back(address, value);
    reg_write(address, value);
}

void Rc523Model::status(std::string &json) const {
    json += ",\"pn512_running\":" + std::to_string(running_ ? 1 : 0);
    json += ",\"pn512_field\":" + std::to_string(field_.on() ? 1 : 0);
    json += ",\"pn512_cards\":" + std::to_string(field_.card_count());
    json += ",\"pn512_chip_time_us\":" + std::to_string(static_cast<uint64_t>(now_us()));
    // Driver requests served (register reads and writes): what the reader costs on its bus.
    json += ",\"pn512_bus_accesses\":" + std::to_string(bus_reads + bus_writes);
}

// ---- time -------------------------------------------------------------------------------

void Rc523Model::sync_clock(bool bus_request) {
    uint64_t target = now_fc_;
    if (bus_request) {
        // The board clock counts whole microseconds; what is left over waits for the next one.
        bus_ns_carry_ += bus_time_ns;
        board_advance_us(board_, bus_ns_carry_ / 1000u);
        bus_ns_carry_ %= 1000u;
        if (board_.real_time) // the host's request was faster than the bus it stands for
            target += bus_time_ns * RC523_FC_PER_100_US / 100000;
    }
    const uint64_t board_now = board_now_us(board_);
    if (board_now > board_origin_us_)
        target = std::max(target, us_to_fc(board_now - board_origin_us_));
    advance_to(target);
    if (faults.overheated) { // over-temperature: drivers off; the sensor keeps flagging it
        overheated_ = true;
        set_error(ERR_TEMP);
        update_field();
    }
}

// The receiver's next event: the answer's 5th bit (TAuto), the next FIFO byte, or the frame's
// end.
uint64_t Rc523Model::rx_event_fc() const {
    if (!rx_.active)
        return NEVER;
    const uint64_t next = rx_.next < rx_.bytes.size() ? rx_.at_fc[rx_.next] : rx_.end_fc;
    return std::min(next, rx_.timer_stop_fc);
}

uint64_t Rc523Model::timer_expiry_fc() const {
    return timer_running_ ? timer_start_fc_ + (uint64_t{timer_start_value_} + 1) * timer_tick_fc_
                          : NEVER;
}

uint64_t Rc523Model::next_event_fc() const {
    uint64_t next = std::min(rx_event_fc(), timer_expiry_fc());
    if (tx_.active)
        next = std::min(next, tx_.next_fc);
    if (!auth_.empty())
        next = std::min(next, auth_.front().at_fc);
    return next;
}

void Rc523Model::advance_to(uint64_t target_fc) {
    for (;;) {
        const uint64_t at = next_event_fc();
        if (at == NEVER || at > target_fc)
            break;
        now_fc_ = std::max(now_fc_, at);
        // Same instant: the transmitter first, then the receiver (an answer's 5th bit stops the
        // timer before it can expire), then MFAuthent steps, then the timer.
        if (tx_.active && tx_.next_fc == at) {
            transmit_step();
        } else if (rx_event_fc() == at) {
            reception_step();
        } else if (!auth_.empty() && auth_.front().at_fc == at) {
            AuthAction action = auth_.front();
            auth_.erase(auth_.begin());
            auth_step(action);
        } else {
            timer_expiry();
        }
    }
    now_fc_ = std::max(now_fc_, target_fc);
}

// ---- timer ------------------------------------------------------------------------------

uint64_t Rc523Model::timer_tick_fc() const {
    const uint64_t prescaler = (uint64_t{regs_[TModeReg] & 0x0Fu} << 8) | regs_[TPrescalerReg];
    return 2 * prescaler + 1;
}

void Rc523Model::timer_start(uint64_t at_fc) {
    timer_running_ = true;
    timer_start_fc_ = at_fc;
    timer_tick_fc_ = timer_tick_fc();
    timer_start_value_ = static_cast<uint16_t>((regs_[TReloadRegH] << 8) | regs_[TReloadRegL]);
}

void Rc523Model::timer_stop(uint64_t at_fc) {
    if (!timer_running_)
        return;
    const uint64_t ticks = (at_fc - timer_start_fc_) / timer_tick_fc_;
    timer_stopped_value_ =
        static_cast<uint16_t>(ticks >= timer_start_value_ ? 0 : timer_start_value_ - ticks);
    timer_running_ = false;
}

uint16_t Rc523Model::timer_value() const {
    if (!timer_running_)
        return timer_stopped_value_;
    const uint64_t ticks = (now_fc_ - timer_start_fc_) / timer_tick_fc_;
    return static_cast<uint16_t>(ticks >= timer_start_value_ ? 0 : timer_start_value_ - ticks);
}

void Rc523Model::timer_expiry() {
    const uint64_t at = timer_expiry_fc();
    set_irq(IRQ_TIMER);
    events.push_back(Rc523Event{at, "timer_irq", 1, fifo_len_});
    if (regs_[TModeReg] & 0x10) { // TAutoRestart: reload and count on
        timer_start(at);
    } else {
        timer_running_ = false;
        timer_stopped_value_ = 0;
    }
}

// ---- registers --------------------------------------------------------------------------

uint8_t Rc523Model::reg_read(uint8_t address) {
    switch (address) {
    case CommandReg:
        return static_cast<uint8_t>((regs_[CommandReg] & 0x30) | command_);
    case ComIrqReg:
        return faults.irq_never ? 0 : static_cast<uint8_t>(regs_[ComIrqReg] & 0x7F);
    case DivIrqReg:
        return faults.irq_never ? 0 : static_cast<uint8_t>(regs_[DivIrqReg] & DIVIRQ_MASK);
    case Status1Reg: {
        uint8_t s = 0;
        if (crc_ok_)
            s |= ST1_CRC_OK;
        if (crc_ready_)
            s |= ST1_CRC_READY;
        const bool pending = (regs_[ComIrqReg] & regs_[ComIEnReg] & 0x7F) ||
                             (regs_[DivIrqReg] & regs_[DivIEnReg] & DIVIRQ_MASK);
        if (pending && !faults.irq_never)
            s |= ST1_IRQ;
        if (timer_running_)
            s |= ST1_TRUNNING;
        const unsigned water = regs_[WaterLevelReg] & 0x3F;
        if (FIFO_BYTES - fifo_len_ <= water)
            s |= ST1_HIALERT;
        if (fifo_len_ <= water)
            s |= ST1_LOALERT;
        return s;
    }
    case FIFODataReg:
        return fifo_pop();
    case FIFOLevelReg:
        return static_cast<uint8_t>(fifo_len_);
    case ControlReg:
        return static_cast<uint8_t>(regs_[ControlReg] & 0x37); // TStopNow/TStartNow read 0
    case BitFramingReg:
        return static_cast<uint8_t>(regs_[BitFramingReg] & 0x77); // StartSend reads 0
    case TCounterValRegH:
        return static_cast<uint8_t>(timer_value() >> 8);
    case TCounterValRegL:
        return static_cast<uint8_t>(timer_value() & 0xFF);
    default:
        return regs_[address];
    }
}

void Rc523Model::reg_write(uint8_t address, uint8_t value) {
    const uint8_t writable = RC523_REGISTERS[address].writable;
    switch (address) {
    case CommandReg: {
        regs_[CommandReg] = static_cast<uint8_t>((regs_[CommandReg] & ~0x30) | (value & 0x30));
        const uint8_t command = value & 0x0F;
        if (command != CMD_NO_CMD_CHANGE)
            start_command(command);
        return;
    }
    case ComIrqReg:
        if (value & IRQ_SET)
            regs_[ComIrqReg] = static_cast<uint8_t>(regs_[ComIrqReg] | (value & 0x7F));
        else
            regs_[ComIrqReg] = static_cast<uint8_t>(regs_[ComIrqReg] & ~(value & 0x7F));
        return;
    case DivIrqReg:
        if (value & IRQ_SET)
            regs_[DivIrqReg] = static_cast<uint8_t>(regs_[DivIrqReg] | (value & DIVIRQ_MASK));
        else
            regs_[DivIrqReg] = static_cast<uint8_t>(regs_[DivIrqReg] & ~(value & DIVIRQ_MASK));
        return;
    case Status2Reg: // MFCrypto1On can only be cleared by the host
        regs_[Status2Reg] = static_cast<uint8_t>((value & 0x40) | (regs_[Status2Reg] & 0x07) |
                                                 (value & regs_[Status2Reg] & ST2_CRYPTO1_ON));
        if ((value & 0x80) && !faults.overheated && overheated_) { // TempSensClear, cooled down
            overheated_ = false;
            regs_[ErrorReg] = static_cast<uint8_t>(regs_[ErrorReg] & ~ERR_TEMP);
            update_field();
        }
        return;
    case FIFODataReg: {
        const bool receiving = command_ == CMD_TRANSCEIVE && !tx_.active && !transceive_wait_send_;
        if (command_ == CMD_MF_AUTHENT || receiving) {
            set_error(ERR_WR);
            return;
        }
        fifo_push(value);
        run_crc();
        return;
    }
    case FIFOLevelReg:
        if (value & 0x80) {
            fifo_flush();
            regs_[ErrorReg] = static_cast<uint8_t>(regs_[ErrorReg] & ~ERR_BUFFER_OVFL);
        }
        return;
    case ControlReg:
        regs_[ControlReg] =
            static_cast<uint8_t>((regs_[ControlReg] & ~writable) | (value & writable));
        if (value & 0x80)
            timer_stop(now_fc_);
        if (value & 0x40)
            timer_start(now_fc_);
        return;
    case BitFramingReg:
        regs_[BitFramingReg] = static_cast<uint8_t>(value & writable);
        if ((value & 0x80) && command_ == CMD_TRANSCEIVE && transceive_wait_send_)
            start_transmission();
        return;
    case TxControlReg:
        regs_[TxControlReg] = value;
        update_field();
        return;
    default:
        regs_[address] = static_cast<uint8_t>((regs_[address] & ~writable) | (value & writable));
        return;
    }
}

// ---- FIFO and flags ---------------------------------------------------------------------

void Rc523Model::fifo_push(uint8_t byte) {
    if (fifo_len_ >= FIFO_BYTES) {
        set_error(ERR_BUFFER_OVFL);
        return;
    }
    fifo_[fifo_len_++] = byte;
    fifo_changed();
}

uint8_t Rc523Model::fifo_pop() {
    if (fifo_len_ == 0)
        return 0;
    const uint8_t byte = fifo_[0];
    std::memmove(fifo_.data(), fifo_.data() + 1, fifo_len_ - 1);
    --fifo_len_;
    fifo_changed();
    return byte;
}

void Rc523Model::fifo_flush() {
    fifo_len_ = 0;
    fifo_changed();
}

void Rc523Model::fifo_changed() {
    const unsigned water = regs_[WaterLevelReg] & 0x3F;
    if (FIFO_BYTES - fifo_len_ <= water)
        set_irq(IRQ_HIALERT);
    if (fifo_len_ <= water)
        set_irq(IRQ_LOALERT);
}

void Rc523Model::set_irq(uint8_t bits) {
    regs_[ComIrqReg] = static_cast<uint8_t>(regs_[ComIrqReg] | (bits & 0x7F));
}

void Rc523Model::set_div_irq(uint8_t bits) {
    regs_[DivIrqReg] = static_cast<uint8_t>(regs_[DivIrqReg] | (bits & DIVIRQ_MASK));
}

void Rc523Model::set_error(uint8_t bits) {
    if (!bits)
        return;
    regs_[ErrorReg] = static_cast<uint8_t>(regs_[ErrorReg] | bits);
    set_irq(IRQ_ERR);
}

// ---- commands ---------------------------------------------------------------------------

void Rc523Model::stop_command() {
    tx_ = Transmission{};
    rx_ = Reception{};
    auth_.clear();
    crc_calc_ = false;
    transceive_wait_send_ = false;
    command_ = CMD_IDLE;
}

void Rc523Model::command_done() {
    command_ = CMD_IDLE;
    transceive_wait_send_ = false;
    set_irq(IRQ_IDLE);
}

void Rc523Model::start_command(uint8_t command) {
    stop_command();
    events.push_back(Rc523Event{now_fc_, "command", command, fifo_len_});
    if (command != CMD_IDLE && command != CMD_SOFT_RESET)
        regs_[ErrorReg] = static_cast<uint8_t>(regs_[ErrorReg] & ERR_TEMP);
    switch (command) {
    case CMD_IDLE:
        return; // the host's Idle raises no IdleIRq
    case CMD_MEM:
        if (fifo_len_ == 0) {
            for (uint8_t byte : internal_)
                fifo_push(byte);
        } else {
            const unsigned n =
                std::min<unsigned>(fifo_len_, static_cast<unsigned>(internal_.size()));
            for (unsigned i = 0; i < n; ++i)
                internal_[i] = fifo_pop();
        }
        command_done();
        return;
    case CMD_GENERATE_RANDOM_ID:
        for (unsigned i = 0; i < 10; ++i) { // deterministic generator: runs are repeatable
            random_state_ = random_state_ * 1664525u + 1013904223u;
            internal_[i] = static_cast<uint8_t>(random_state_ >> 24);
        }
        command_done();
        return;
    case CMD_CALC_CRC:
        command_ = CMD_CALC_CRC;
        crc_calc_ = true;
        crc_reg_ = CRC_PRESETS[regs_[ModeReg] & 0x03];
        crc_ready_ = false;
        run_crc();
        return;
    case CMD_TRANSMIT:
        command_ = CMD_TRANSMIT;
        start_transmission();
        return;
    case CMD_RECEIVE:
        command_ = CMD_RECEIVE; // the receiver takes the first frame that begins from now on
        listen(now_fc_);
        return;
    case CMD_TRANSCEIVE:
        command_ = CMD_TRANSCEIVE;
        transceive_wait_send_ = true;
        return;
    case CMD_AUTOCOLL:
        command_ = CMD_AUTOCOLL; // waits for an external reader's field
        return;
    case CMD_MF_AUTHENT:
        start_mf_authent();
        return;
    case CMD_SOFT_RESET: {
        const auto kept = internal_;
        power_on_reset();
        internal_ = kept;
        events.push_back(Rc523Event{now_fc_, "softreset", 1, 0});
        return;
    }
    default: // an unknown command: back to Idle with IdleIRq
        command_done();
        return;
    }
}

void Rc523Model::run_crc() {
    if (!crc_calc_)
        return;
    const bool msb_first = (regs_[ModeReg] & 0x80) != 0;
    while (fifo_len_ > 0)
        crc_reg_ = rf_crc16_update(crc_reg_, fifo_pop(), msb_first);
    regs_[CRCResultRegH] = static_cast<uint8_t>(crc_reg_ >> 8);
    regs_[CRCResultRegL] = static_cast<uint8_t>(crc_reg_ & 0xFF);
    crc_ready_ = true;
    crc_ok_ = crc_reg_ == 0;
    set_div_irq(DIVIRQ_CRC);
}

// ---- transmitter ------------------------------------------------------------------------

uint64_t Rc523Model::bit_fc(uint8_t mode_reg) const {
    return rf_bit_fc(static_cast<uint8_t>((regs_[mode_reg] >> 4) & 0x07));
}

bool Rc523Model::parity_on() const {
    return !(regs_[ManualRCVReg] & 0x10) && (regs_[TxModeReg] & 0x03) == 0;
}

void Rc523Model::start_transmission() {
    transceive_wait_send_ = false;
    rx_ = Reception{};
    tx_ = Transmission{};
    tx_.active = true;
    tx_.start_fc = now_fc_;
    tx_.next_fc = faults.tx_stalled ? NEVER : now_fc_ + bit_fc(TxModeReg); // start of frame
    tx_.frame.crc = (regs_[TxModeReg] & 0x80) != 0;
    tx_.frame.parity = parity_on();
    tx_.frame.crypto = (regs_[Status2Reg] & ST2_CRYPTO1_ON) != 0;
    tx_.frame.speed = static_cast<uint8_t>((regs_[TxModeReg] >> 4) & 0x07);
    tx_.frame.framing = static_cast<uint8_t>(regs_[TxModeReg] & 0x03);
}

void Rc523Model::transmit_step() {
    if (tx_.last_taken || fifo_len_ == 0) {
        transmission_finished(now_fc_);
        return;
    }
    tx_.frame.bytes.push_back(fifo_pop());
    const uint64_t byte_bits = 8 + (tx_.frame.parity ? 1 : 0);
    if (fifo_len_ > 0) {
        tx_.next_fc = now_fc_ + byte_bits * bit_fc(TxModeReg);
        return;
    }
    // The FIFO ran empty: this byte ends the frame, with TxLastBits valid bits, then the CRC.
    tx_.last_taken = true;
    tx_.frame.last_bits = regs_[BitFramingReg] & 0x07;
    uint64_t bits = tx_.frame.last_bits ? tx_.frame.last_bits : byte_bits;
    if (tx_.frame.crc)
        bits += 2 * byte_bits;
    tx_.next_fc = now_fc_ + bits * bit_fc(TxModeReg);
}

void Rc523Model::transmission_finished(uint64_t end_fc) {
    tx_.active = false;
    const RfFrame sent = tx_.frame;
    if (!sent.bytes.empty())
        air_log.push_back(Rc523AirFrame{tx_.start_fc, end_fc, sent, command_});
    set_irq(IRQ_TX);
    if (regs_[TModeReg] & 0x80) // TAuto: the timer starts at the end of every transmission
        timer_start(end_fc);
    if (!sent.bytes.empty())
        field_.send(sent, end_fc); // the answers go on the air whoever listens
    if (command_ == CMD_TRANSMIT) {
        command_done(); // the receiver stays off; a Receive started in time hears the answer
        return;
    }
    if (command_ == CMD_TRANSCEIVE && !sent.bytes.empty())
        listen(end_fc + uint64_t{regs_[RxSelReg] & 0x3Fu} * bit_fc(RxModeReg)); // after RxWait
}

// ---- receiver ---------------------------------------------------------------------------

// Sets the receiver up for the first frame that begins at or after `from_fc`: what the field
// carries is laid into FIFO bytes (RxAlign), checked (CRC, parity, collisions) and timed. No
// frame due: the receiver keeps waiting; only the timer or the host ends the wait.
void Rc523Model::listen(uint64_t from_fc) {
    rx_ = Reception{};
    RfReceiverSetup setup;
    setup.speed = static_cast<uint8_t>((regs_[RxModeReg] >> 4) & 0x07);
    setup.framing = static_cast<uint8_t>(regs_[RxModeReg] & 0x03);
    setup.rx_align = (regs_[BitFramingReg] >> 4) & 0x07;
    setup.parity = !(regs_[ManualRCVReg] & 0x10) && setup.framing == 0;
    const RfHeard heard = field_.hear(from_fc, setup);
    if (!heard.heard)
        return;

    Reception r;
    r.active = true;
    r.start_fc = heard.start_fc;
    r.end_fc = heard.end_fc;
    r.coll = 0x20; // CollPosNotValid
    const uint64_t bit = rf_bit_fc(setup.speed);
    // The 5th bit on the air (start bit and 4 data bits) stops a TAuto timer; a shorter frame
    // never gets there.
    r.timer_stop_fc =
        heard.air_bits >= 5 ? heard.start_fc + bit * RC523_TAUTO_STOP_BIT_FIFTHS / 5 : NEVER;
    if (heard.protocol_error)
        r.errors |= ERR_PROTOCOL;
    if (heard.parity_error)
        r.errors |= ERR_PARITY;

    std::vector<uint8_t> bits = heard.bits;
    const size_t total = bits.size();
    if (heard.first_collision >= 0) {
        const size_t coll_index = static_cast<size_t>(heard.first_collision);
        if (!(regs_[CollReg] & 0x80)) // ValuesAfterColl = 0: later bits cleared
            std::fill(bits.begin() + static_cast<long>(std::min(coll_index, total)), bits.end(), 0);
        r.errors |= ERR_COLL;
        if (!heard.collision_in_parity) {
            const size_t pos = setup.rx_align + coll_index + 1;
            r.coll = pos < 32 ? static_cast<uint8_t>(pos) : pos == 32 ? 0 : 0x20;
        }
    }

    size_t stored = total;
    if ((regs_[RxModeReg] & 0x80) && total > 0) { // RxCRCEn: the last two bytes are checked
        if (total < 16 || total % 8 != 0) {
            r.errors |= ERR_CRC;
            stored = 0;
        } else {
            stored = total - 16;
            std::vector<uint8_t> bytes(total / 8, 0);
            for (size_t i = 0; i < total; ++i)
                bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (bits[i] << (i % 8)));
            const uint16_t crc = rf_crc_a(bytes.data(), bytes.size() - 2);
            const uint16_t got =
                static_cast<uint16_t>(bytes[bytes.size() - 2] | (bytes[bytes.size() - 1] << 8));
            r.crc_ok = crc == got;
            if (!r.crc_ok)
                r.errors |= ERR_CRC;
        }
    }

    // FIFO layout: the first received bit at bit RxAlign of the first byte; each byte enters the
    // FIFO as its last bit arrives.
    const size_t fifo_bits = setup.rx_align + stored;
    const size_t fifo_bytes = stored ? (fifo_bits + 7) / 8 : 0;
    r.bytes.assign(fifo_bytes, 0);
    for (size_t i = 0; i < stored; ++i) {
        const size_t at = setup.rx_align + i;
        r.bytes[at / 8] = static_cast<uint8_t>(r.bytes[at / 8] | (bits[i] << (at % 8)));
    }
    for (size_t j = 0; j < fifo_bytes; ++j) {
        const size_t last_bit = std::min((j + 1) * 8 - setup.rx_align, stored) - 1;
        r.at_fc.push_back(heard.bit_done_fc[last_bit]);
    }
    r.last_bits = static_cast<uint8_t>(stored ? fifo_bits % 8 : 0);
    rx_ = r;
}

void Rc523Model::reception_step() {
    if (rx_.timer_stop_fc == now_fc_) {
        rx_.timer_stop_fc = NEVER;
        if ((regs_[TModeReg] & 0x80) && !(regs_[RxModeReg] & 0x04)) // TAuto without RxMultiple
            timer_stop(now_fc_);
        return;
    }
    if (rx_.next < rx_.bytes.size()) {
        fifo_push(rx_.bytes[rx_.next++]);
        return;
    }
    rx_.active = false;
    regs_[ControlReg] = static_cast<uint8_t>((regs_[ControlReg] & ~0x07) | rx_.last_bits);
    regs_[CollReg] = static_cast<uint8_t>((regs_[CollReg] & 0x80) | rx_.coll);
    crc_ok_ = rx_.crc_ok;
    set_error(rx_.errors);
    set_irq(IRQ_RX);
    if (command_ == CMD_RECEIVE)
        command_done();
    else if (command_ == CMD_TRANSCEIVE)
        transceive_wait_send_ = true; // a new StartSend sends the next frame
}

// ---- MFAuthent --------------------------------------------------------------------------

void Rc523Model::start_mf_authent() {
    command_ = CMD_MF_AUTHENT;
    if (fifo_len_ < 12) { // the command needs its 12 bytes: a short block ends it with an error
        set_error(ERR_PROTOCOL);
        command_done();
        return;
    }
    uint8_t block[12];
    for (uint8_t &b : block)
        b = fifo_pop();
    const uint64_t bit = RF_BIT_106_FC;
    const uint64_t tx1_end = now_fc_ + bit * (1 + 4 * 9); // command, block, CRC_A
    auth_.push_back(AuthAction{tx1_end, AuthStep::TimerStart});
    RfFrame auth_frame;
    auth_frame.bytes = {block[0], block[1]};
    auth_frame.crc = true;
    air_log.push_back(Rc523AirFrame{now_fc_, tx1_end, auth_frame, CMD_MF_AUTHENT});
    // Every card hears the command with the UID bytes from the FIFO; the chip picks none.
    const std::vector<RfAuthAnswer> answers =
        field_.authenticate(block[0], block[1], block + 2, block + 8);
    if (answers.empty())
        return; // only the timer (or the host) ends the command
    const uint64_t fdt = RF_FDT_LAST_ONE_FC;
    const uint64_t fifth_bit = bit * RC523_TAUTO_STOP_BIT_FIFTHS / 5;
    auth_.push_back(AuthAction{tx1_end + fdt + fifth_bit, AuthStep::RxStart});
    if (answers.size() > 1) { // two cards' nonces (or NAKs) collide: no nonce to go on with
        auth_.push_back(AuthAction{tx1_end + fdt + bit * (1 + 4 * 9), AuthStep::Collision});
        return;
    }
    const RfAuthAnswer answer = answers.front();
    if (answer == RfAuthAnswer::Nak) {
        auth_.push_back(AuthAction{tx1_end + fdt + bit * 5, AuthStep::Nak});
        return;
    }
    const uint64_t nonce_end = tx1_end + fdt + bit * (1 + 4 * 9);
    const uint64_t tx2_end = nonce_end + fdt + bit * (1 + 8 * 9); // reader nonce and token
    auth_.push_back(AuthAction{tx2_end, AuthStep::TimerStart});
    if (answer == RfAuthAnswer::WrongKey)
        return;
    auth_.push_back(AuthAction{tx2_end + fdt + fifth_bit, AuthStep::RxStart});
    if (answer == RfAuthAnswer::WrongKeyNak)
        auth_.push_back(AuthAction{tx2_end + fdt + bit * 5, AuthStep::Nak});
    else
        auth_.push_back(AuthAction{tx2_end + fdt + bit * (1 + 4 * 9), AuthStep::Done});
}

void Rc523Model::auth_step(const AuthAction &action) {
    switch (action.step) {
    case AuthStep::TimerStart:
        if (regs_[TModeReg] & 0x80)
            timer_start(action.at_fc);
        return;
    case AuthStep::RxStart:
        if ((regs_[TModeReg] & 0x80) && !(regs_[RxModeReg] & 0x04))
            timer_stop(action.at_fc);
        return;
    case AuthStep::Done:
        regs_[Status2Reg] = static_cast<uint8_t>(regs_[Status2Reg] | ST2_CRYPTO1_ON);
        command_done();
        return;
    case AuthStep::Nak: // 4 bits where 32 were due
        set_error(ERR_PROTOCOL);
        command_done();
        return;
    case AuthStep::Collision:
        set_error(ERR_COLL);
        command_done();
        return;
    }
}

// ---- field and cards --------------------------------------------------------------------

void Rc523Model::update_field() {
    const bool on = (regs_[TxControlReg] & 0x03) != 0 && !overheated_;
    if (on == field_.on())
        return;
    events.push_back(Rc523Event{now_fc_, "field", on ? 1 : 0, fifo_len_});
    field_.set_on(on); // powers the cards; off drops the answers still to come
    if (!on)
        silence_cards();
}

// The cards lost power: whatever they were still to send never comes. An answer not yet begun
// is dropped (the receiver keeps waiting); one under way breaks off after the bytes already
// received, and a frame without its end is no valid frame (ProtocolErr). MFAuthent keeps only
// the chip's own transmission still on the air; the card's answers, and the token that would
// have followed the card's nonce, are gone.
void Rc523Model::silence_cards() {
    if (rx_.active) {
        if (now_fc_ < rx_.start_fc) {
            rx_ = Reception{};
        } else {
            rx_.bytes.resize(rx_.next);
            rx_.at_fc.resize(rx_.next);
            rx_.end_fc = now_fc_;
            if (rx_.timer_stop_fc > now_fc_)
                rx_.timer_stop_fc = NEVER;
            rx_.last_bits = 0;
            rx_.crc_ok = false;
            rx_.errors = static_cast<uint8_t>(rx_.errors | ERR_PROTOCOL);
        }
    }
    auto answer = std::find_if(auth_.begin(), auth_.end(),
                               [](const AuthAction &a) { return a.step != AuthStep::TimerStart; });
    auth_.erase(answer, auth_.end());
}
