// The simulated board: model registry, board clock, output history. See board.h.
#include "sim/board.h"

#include "sim/field_cards.h"

#include "sim/models/nvram_model.h"
#include "sim/models/rc523_model.h"
#include "sim/models/i2c_adapter_model.h"
#include "sim/models/mp3309a_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"

#include <cstring>
#include <ctime>

// Builds the simulated board's state and offers the functions through which models and the server
// use it. The clock has two sources behind board_now_us, the host's real time or a counter moved
// by board_advance_us, and recorded events and inputs take their stamps from it. Wires carry level
// changes from a driving model to its followers without either knowing the other. Status and
// control requests walk the device list in the order board_init filled it. board_init comes first,
// since it clears the tables and creates the models.
int board_init(Board &board, const std::string &root, bool real_time) {
    board.root = root;
    board.real_time = real_time;
    board.virtual_now_us = BOARD_START_TIME_US;
    board.wall_step_us = 0;
    board.field_cards.clear();
    board.devices.clear();
    board.wires.clear();
    board.events.clear();
    board.inputs.clear();

    auto nvram = std::make_unique<NvramModel>(board);
    // The model joins the list after its image is attached, so on failure the board is left with
    // no devices at all.
    if (nvram->attach(root + "/nvram.img") != 0)
        return -1;
    board.devices.push_back(std::move(nvram));
    board.devices.push_back(std::make_unique<Rc523Model>(board));
    board.devices.push_back(std::make_unique<Tca6424aModel>(board));
    board.devices.push_back(std::make_unique<Mp3309aModel>(board));
    board.devices.push_back(std::make_unique<Rfid125kModel>(board));
    for (int bus = 0; bus < 3; ++bus)
        board.devices.push_back(std::make_unique<I2cAdapterModel>(board, bus));
    return 0;
}

uint64_t board_now_us(const Board &board) {
    if (!board.real_time)
        return board.virtual_now_us;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Both parts become whole microseconds, rounded down: 1 s and 2500 ns give 1000002.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void board_advance_us(Board &board, uint64_t delta_us) {
    if (!board.real_time)
        board.virtual_now_us += delta_us;
}

uint64_t board_wall_now_us(const Board &board) {
    // A negative step becomes a large unsigned number, and the wrapping addition then subtracts
    // it: a step of -5 gives board time minus 5.
    return board_now_us(board) + static_cast<uint64_t>(board.wall_step_us);
}

void board_step_wall_clock_us(Board &board, int64_t delta_us) {
    board.wall_step_us += delta_us;
}

DeviceModel *board_device(const Board &board, const char *path) {
    for (const auto &d : board.devices)
        if (std::strcmp(d->path(), path) == 0)
            return d.get();
    return nullptr;
}

// Finds a wire or creates it with level -1, so drivers and followers may name it in either order.
// The reference holds until another wire is added, which can move the table.
static BoardWire &wire(Board &board, const std::string &name) {
    for (BoardWire &w : board.wires)
        if (w.name == name)
            return w;
    board.wires.push_back(BoardWire{name, -1, {}});
    return board.wires.back();
}

void board_wire_drive(Board &board, const std::string &name, int level) {
    BoardWire &w = wire(board, name);
    // Driving the same level again is silent, but a first drive to 0 counts as a change, because
    // an undriven wire is at -1.
    if (w.level == level)
        return;
    // The level is stored before the followers run, so one that reads this wire back sees the new
    // value.
    w.level = level;
    // A follower may drive other wires (and so grow the table): call copies.
    auto followers = w.followers;
    for (const auto &f : followers)
        f.on_change(level);
}

int board_wire_level(const Board &board, const std::string &name) {
    for (const BoardWire &w : board.wires)
        if (w.name == name)
            return w.level;
    return -1;
}

void board_wire_follow(Board &board, const std::string &name, const void *owner,
                       std::function<void(int)> on_change) {
    // Following does not report the present level; a follower that needs it must ask
    // board_wire_level.
    wire(board, name).followers.push_back(BoardWireFollower{owner, std::move(on_change)});
}

void board_wire_forget(Board &board, const void *owner) {
    for (BoardWire &w : board.wires)
        std::erase_if(w.followers,
                      [owner](const BoardWireFollower &f) { return f.owner == owner; });
}

void board_record(Board &board, const std::string &signal, long value) {
    board.events.push_back(SimEvent{board_now_us(board), signal, value});
}

void board_record_input(Board &board, const std::string &signal, long value) {
    board.inputs.push_back(SimEvent{board_now_us(board), signal, value});
}

std::string board_status_json(const Board &board) {
    std::string members = ",\"board_time_us\":" + std::to_string(board_now_us(board));
    for (const auto &d : board.devices)
        d->status(members);
    members += ",\"cards\":" + field_cards_json(board);
    // Each member is appended with a leading comma, and substr(1) drops the first one to leave a
    // valid object.
    return "{" + members.substr(1) + "}";
}

bool board_control(Board &board, const std::vector<std::string> &words, std::string &reply,
                   bool &failed) {
    failed = false;
    // The first model that knows the verb ends the search, and its outcome stands in `failed`.
    for (const auto &d : board.devices)
        if (d->control(words, reply, failed))
            return true;
    return false;
}
