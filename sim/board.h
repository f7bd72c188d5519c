// The simulated board: the device models of one unit, the board clock and the history of
// output changes.
//
// One Board record owns every model. The board clock is virtual (advanced by the sim-local
// backend's sleeps and by tests) or real (the board server). Models stamp the events they
// record with it.
#pragma once

#include "sim/device_model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One change of a board output, stamped with board time.
struct SimEvent {
    uint64_t time_us;
    std::string signal;
    long value;
};

struct Board {
    std::string root;            // board root directory (files the board keeps live here)
    bool real_time = false;      // true: board time is the host's real time
    uint64_t virtual_now_us = 0; // board time when real_time is false
    std::vector<std::unique_ptr<DeviceModel>> devices;
    std::vector<SimEvent> events;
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

// The model serving `path`, or null.
DeviceModel *board_device(const Board &board, const char *path);

// The model of type T, or null.
template <typename T> T *board_model(const Board &board) {
    for (const auto &d : board.devices)
        if (auto *m = dynamic_cast<T *>(d.get()))
            return m;
    return nullptr;
}

// Records that output `signal` changed to `value`, stamped with board time.
void board_record(Board &board, const std::string &signal, long value);

// The board's outputs as one JSON object.
std::string board_status_json(const Board &board);

// Hands a boardctl command to the models. Result: true when a model knew the verb.
bool board_control(Board &board, const std::vector<std::string> &words, std::string &reply,
                   bool &failed);
