// The simulated board: the device models of one unit, the board clock and the history of
// output changes.
//
// One Board record owns every model. The board clock is virtual (advanced by the sim-local
// backend's sleeps and by tests) or real (the board server). Models stamp the events they
// record with it.
#pragma once

#include "sim/device_model.h"
#include "sim/field_cards.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One change of a board output, stamped with board time.
struct SimEvent {
    uint64_t time_us;
    std::string signal;
    long value;
};

// One wire of the board between chips: a named signal that one model drives and others
// follow. Models never call each other; the driver sets the level and the wire tells each
// follower about a change.
//
//   wire               driven by          followed by
//   reader_power_125k  expander pin P06   125 kHz reader (powered at 1), reader chip (at 0)
//   reader_reset       expander pin P07   reader chip (held in reset while 0)
//   backlight_enable   expander pin P22   backlight driver (LEDs lit only at 1)
struct BoardWireFollower {
    const void *owner; // the model that follows, for board_wire_forget
    std::function<void(int level)> on_change;
};

struct BoardWire {
    std::string name;
    int level = -1; // -1 until first driven
    std::vector<BoardWireFollower> followers;
};

struct Board {
    std::string root;            // board root directory (files the board keeps live here)
    bool real_time = false;      // true: board time is the host's real time
    uint64_t virtual_now_us = 0; // board time when real_time is false
    // Steps of the wall clock (what the system's time() reads) against board time, as an
    // administrator or a time daemon makes them: board time itself never steps.
    int64_t wall_step_us = 0;
    std::vector<BoardWire> wires; // before the models: followers refer to them
    std::vector<std::unique_ptr<DeviceModel>> devices;
    std::vector<FieldCard> field_cards; // the named cards of boardctl (sim/field_cards.h)
    std::vector<SimEvent> events;
    // What a person does to the board's inputs, stamped the same way: a card entering or
    // leaving a field. With the output history it times the unit from the outside.
    std::vector<SimEvent> inputs;
};

// Virtual board time at which a fresh board starts: 2025-01-01 00:00:00 UTC, so that
// time-based state of the system never sees 0.
constexpr uint64_t BOARD_START_TIME_US = 1735689600ull * 1000000ull;

// Builds a board in `root` (an existing directory): every device model of the unit, created
// in its power-on state. Result 0, or -1 when a model cannot create its backing file.
int board_init(Board &board, const std::string &root, bool real_time);

// Current board time in microseconds since the epoch.
uint64_t board_now_us(const Board &board);

// Advances virtual board time (no effect on a real-time board).
void board_advance_us(Board &board, uint64_t delta_us);

// The board's wall clock in microseconds since the epoch: board time plus every step made by
// board_step_wall_clock_us. The system's time() reads it.
uint64_t board_wall_now_us(const Board &board);

// Steps the wall clock by `delta_us` (negative: back), leaving board time as it is.
void board_step_wall_clock_us(Board &board, int64_t delta_us);

// The model serving `path`, or null.
DeviceModel *board_device(const Board &board, const char *path);

// The model of type T, or null.
template <typename T> T *board_model(const Board &board) {
    for (const auto &d : board.devices)
        if (auto *m = dynamic_cast<T *>(d.get()))
            return m;
    return nullptr;
}

// Drives wire `name` to `level` (0 or 1); every follower hears of a change, in the order they
// started following.
void board_wire_drive(Board &board, const std::string &name, int level);

// The level wire `name` is driven to, or -1 while nothing has driven it.
int board_wire_level(const Board &board, const std::string &name);

// Calls `on_change` with the new level whenever wire `name` changes, until `owner` forgets its
// wires (a model does so when it is destroyed).
void board_wire_follow(Board &board, const std::string &name, const void *owner,
                       std::function<void(int)> on_change);
void board_wire_forget(Board &board, const void *owner);

// Records that output `signal` changed to `value`, stamped with board time.
void board_record(Board &board, const std::string &signal, long value);

// Records that a person changed input `signal` to `value`, stamped with board time. Signals:
// "card:NAME" (1 when the named card enters the 13.56 MHz field, 0 when it leaves) and
// "card125k" (the number presented to the 125 kHz reader, 0 when the card is taken away).
void board_record_input(Board &board, const std::string &signal, long value);

// The board's outputs as one JSON object.
std::string board_status_json(const Board &board);

// Hands a boardctl command to the models. Result: true when a model knew the verb.
bool board_control(Board &board, const std::vector<std::string> &words, std::string &reply,
                   bool &failed);
