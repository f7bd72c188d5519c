// Model of the RC523/PN512 reader chip behind /dev/pn512 (driver and chip).
//
// Driver: three ioctl requests with a 4-byte block {register, value, value1, value2}:
// 0x40045002 reads register block[0] into block[1]; 0x80045003 writes block[1] to block[0];
// 0x40045004 (the driver's third request) is accepted and has no effect on the chip. A register
// address above 0x3F is refused with EINVAL, any other request with ENOTTY. While the chip is
// unpowered (board wire reader_power_125k at 1) or held in reset (reader_reset at 0) it does
// not answer on its bus: every request fails with EIO, and it comes back in its reset state.
//
// Chip: the registers of rc523_regs.h with their read/write semantics, the 64-byte FIFO (level,
// water level, overflow), the commands Idle, Mem/Configure, Generate RandomID, CalcCRC,
// Transmit, NoCmdChange, Receive, Transceive, AutoColl, MFAuthent and SoftReset with the
// interrupt flags each raises, the timer, the CRC unit, transmit/receive CRC and parity,
// bit-oriented framing, collisions, the error flags, the crypto bit, the RF field switch and the
// version register.
//
// Time: the chip's clock, counted in carrier cycles (1/fc, fc = 13.56 MHz), follows the board
// clock: it is the board time since the chip was made. Every driver request occupies the bus
// for `bus_time_ns` (default 100 000 ns: one register access over I2C at 400 kHz, i.e. about
// 39 SCL clocks of 2.5 us for a read of START, slave address, register, repeated START, slave
// address, data byte and STOP, rounded up for the driver) and moves a virtual board clock on by
// that much, so the reader's busy waits on the chip take board time as they do on the unit. On
// a real-time board (the board server) the host's request is faster than the I2C bus: each
// request still takes at least the bus time on the chip clock, which may then run ahead of the
// board clock by what a burst of requests gained, and falls back onto it once the board clock
// has caught up (the daemon's waits between polls). Frames
// take their air time at the configured bit rate (128/fc per bit at 106 kbit/s, with start
// bit and parity bits); a card's answer starts one frame delay time after the reader frame
// ((9 x 128 + 84)/fc or (9 x 128 + 20)/fc, depending on the last bit sent) plus the card's
// own delay; received bytes enter the FIFO as their last bit arrives; the timer counts in chip
// time. With TAuto the timer starts at the end of each transmission and stops once the 5th bit
// of an answer (start bit and 4 data bits) has arrived, 4.8 bit times after the answer begins.
//
// The field, the cards in it and the merging of their answers belong to the RF field
// (sim/rf_field.h): the chip hands it every frame it sends (with TxModeReg's bit rate and
// framing) and asks it what the receiver hears (RxModeReg's bit rate and framing, RxAlign,
// parity) from the moment the receiver listens: after RxWait at the end of a Transceive's
// frame, or at once when the Receive command starts.
//
// State machine of a communication command (Transmit, Transceive, Receive):
//   idle --command write--> transmitting (Transmit; Transceive on StartSend)
//   transmitting --FIFO empty after the last byte--> (Transmit) idle with TxIRq, IdleIRq
//                                                 --> (Transceive) receiving with TxIRq
//   idle --Receive written--> receiving (the first answer that begins from now on)
//   receiving --end of the answer--> (Receive) idle with RxIRq, IdleIRq
//                                --> (Transceive) waiting for the next StartSend, RxIRq
//   any --Idle or another command written--> the new command
// MFAuthent runs its two exchanges as scheduled steps; it ends by itself only when a card
// answers (authenticated, or a NAK); a silent card leaves it running until the host writes Idle.
// The chip sends the 4 UID bytes from its FIFO and picks no card: every card hears the command
// and decides itself whether to answer. Answers of two cards collide (CollErr, the command ends
// without crypto).
#pragma once

#include "sim/device_model.h"
#include "sim/models/rc523_regs.h"
#include "sim/cards/rf_card.h"
#include "sim/rf_field.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Carrier frequency: cycles per microsecond are 13.56 (1356 per 100 us).
constexpr uint64_t RC523_FC_PER_100_US = 1356;
// TAuto stops the timer once the 5th bit of an answer has arrived: 4.8 bit times (24/5) after
// the answer begins.
constexpr uint64_t RC523_TAUTO_STOP_BIT_FIFTHS = 24;
constexpr uint64_t RC523_DEFAULT_BUS_TIME_NS = 100000;

// A frame the chip sent, with its air time in carrier cycles of the chip clock.
struct Rc523AirFrame {
    uint64_t start_fc;
    uint64_t end_fc;
    RfFrame frame;
    uint8_t command; // the command that sent it
};

// A change the model records in its own history, stamped with the chip clock: "field" (0/1),
// "command" (value = command, level = FIFO bytes at the start), "timer_irq", "softreset". The
// board's output history is left alone: the field switches twice per poll and would drown it.
struct Rc523Event {
    uint64_t time_fc;
    std::string what;
    long value;
    unsigned level;
};

// Injected faults (deterministic, until cleared).
struct Rc523Faults {
    bool irq_never = false;  // Status1Reg IRq, ComIrqReg and DivIrqReg always read 0
    bool tx_stalled = false; // the transmitter takes no byte from the FIFO
    bool overheated = false; // TempErr at the next access, antenna drivers off until cleared
};

class Rc523Model : public DeviceModel {
  public:
    explicit Rc523Model(Board &board, Rc523Variant variant = RC523_VARIANT_PN512_V2);
    ~Rc523Model() override;

    const char *path() const override { return "/dev/pn512"; }
    SimResult ioctl(unsigned long request, std::vector<uint8_t> &arg) override;
    void status(std::string &json) const override;

    // Power-on: every register from the table, FIFO and internal buffer cleared, field off.
    void power_on_reset();

    // Whether the chip runs: supplied (the board's reader power switch selects it) and out of
    // reset (its reset line high). While it does not, every driver request fails with EIO.
    bool running() const { return running_; }

    // Host-side register access as the driver performs it (also takes one bus time on the board
    // clock). For tests that drive the chip without the reader stack.
    uint8_t read_register(uint8_t address);
    void write_register(uint8_t address, uint8_t value);

    // The register's stored value, without side effects or time (tests, status).
    uint8_t peek(uint8_t address) const { return regs_[address]; }
    unsigned fifo_level() const { return fifo_len_; }
    bool field_on() const { return field_.on(); }
    uint8_t running_command() const { return command_; }

    // Chip clock.
    uint64_t now_fc() const { return now_fc_; }
    double now_us() const;
    static uint64_t us_to_fc(uint64_t us) { return us * RC523_FC_PER_100_US / 100; }
    static double fc_to_us(uint64_t fc) { return static_cast<double>(fc) * 100.0 / 1356.0; }

    // Cards in the field (a card placed while the field is on is powered at once); these forward
    // to the RF field.
    void add_card(std::shared_ptr<RfCard> card) { field_.add_card(std::move(card)); }
    void remove_card(const RfCard *card) { field_.remove_card(card); }
    void remove_all_cards() { field_.remove_all_cards(); }
    RfField &field() { return field_; }
    const RfField &field() const { return field_; }

    // Configuration and observation.
    uint64_t bus_time_ns = RC523_DEFAULT_BUS_TIME_NS;
    Rc523Faults faults;
    uint64_t bus_reads = 0;
    uint64_t bus_writes = 0;
    // Host reads per register address (how often a driver polls Status1Reg, ...).
    std::array<uint64_t, 64> reads_by_register{};
    std::vector<Rc523AirFrame> air_log;
    // Host register writes in order, while `log_writes` is set.
    bool log_writes = false;
    std::vector<std::pair<uint8_t, uint8_t>> write_log;
    std::vector<Rc523Event> events;
    const std::array<uint8_t, 25> &internal_buffer() const { return internal_; }

  private:
    struct Transmission {
        bool active = false;
        bool last_taken = false;
        uint64_t start_fc = 0;
        uint64_t next_fc = 0; // next byte taken from the FIFO, or the end of the frame
        RfFrame frame;
    };
    struct Reception {
        bool active = false;
        uint64_t start_fc = 0;
        uint64_t timer_stop_fc = 0;  // TAuto: the 5th bit has arrived (NEVER: not due)
        std::vector<uint8_t> bytes;  // FIFO bytes, aligned as RxAlign says
        std::vector<uint64_t> at_fc; // when each is complete
        size_t next = 0;
        uint64_t end_fc = 0;
        uint8_t last_bits = 0; // RxLastBits of the frame
        uint8_t errors = 0;    // ErrorReg bits raised at the end
        uint8_t coll = 0;      // CollReg read-only part at the end
        bool crc_ok = false;
    };
    enum class AuthStep { TimerStart, RxStart, Done, Nak, Collision };
    struct AuthAction {
        uint64_t at_fc;
        AuthStep step;
    };

    // Brings the chip clock up to the board clock; `bus_request`: a driver request, which first
    // takes one bus time.
    void sync_clock(bool bus_request);
    void advance_to(uint64_t target_fc);
    uint64_t next_event_fc() const;
    uint64_t rx_event_fc() const;
    uint64_t timer_expiry_fc() const;
    void timer_expiry();

    uint8_t reg_read(uint8_t address);
    void reg_write(uint8_t address, uint8_t value);

    void start_command(uint8_t command);
    void stop_command();
    void command_done(); // ends by itself: IdleIRq, command back to Idle
    void start_transmission();
    void transmit_step();
    void transmission_finished(uint64_t end_fc);
    void listen(uint64_t from_fc);
    void reception_step();
    void start_mf_authent();
    void auth_step(const AuthAction &action);
    void run_crc();

    void fifo_push(uint8_t byte);
    uint8_t fifo_pop();
    void fifo_flush();
    void fifo_changed();
    void set_irq(uint8_t bits);
    void set_div_irq(uint8_t bits);
    void set_error(uint8_t bits);

    void timer_start(uint64_t at_fc);
    void timer_stop(uint64_t at_fc);
    uint16_t timer_value() const;
    uint64_t timer_tick_fc() const;

    void update_field();
    void set_supply(bool powered, bool out_of_reset);
    void silence_cards();
    uint64_t bit_fc(uint8_t mode_reg) const;
    bool parity_on() const;

    Rc523Variant variant_;
    std::array<uint8_t, 64> regs_{};
    std::array<uint8_t, rc523::FIFO_BYTES> fifo_{};
    unsigned fifo_len_ = 0;
    std::array<uint8_t, 25> internal_{};
    uint32_t random_state_ = 0x2545F491u;

    uint64_t now_fc_ = 0;
    uint64_t board_origin_us_ = 0; // board time at which the chip clock was 0
    uint64_t bus_ns_carry_ = 0;    // bus time below one microsecond not yet given to the board

    uint8_t command_ = rc523::CMD_IDLE;
    bool transceive_wait_send_ = false; // Transceive between frames, waiting for StartSend
    Transmission tx_;
    Reception rx_;
    std::vector<AuthAction> auth_;
    bool crc_calc_ = false;
    uint16_t crc_reg_ = 0;
    bool crc_ready_ = true; // Status1Reg CRCReady
    bool crc_ok_ = false;   // Status1Reg CRCOk

    bool timer_running_ = false;
    uint64_t timer_tick_fc_ = 1; // latched at the start: (2 x prescaler + 1) carrier cycles
    uint64_t timer_start_fc_ = 0;
    uint16_t timer_start_value_ = 0;
    uint16_t timer_stopped_value_ = 0;

    bool running_ = true;     // supplied and out of reset (see running())
    bool overheated_ = false; // TempErr raised: drivers off until Status2 TempSensClear
    RfField field_;
};
