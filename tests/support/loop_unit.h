// The in-process unit harness: the daemon's loop (door_loop_start, door_loop_pass) on a fresh
// sim-local board in virtual time, with what surrounds it on a unit: the parameters, the user
// database, the stand-in audio player, cards at either reader and datagrams on the door socket.
//
// A LoopUnit is a fresh board in a fresh root (with the unit's tmp/ and usrdata/); every
// descriptor the daemon's modules keep is closed before the board is made and again when the
// unit goes, as a fresh process has them (the site events' ring is emptied with them). The daemon's
// log (standard output of start() and pass()) is kept, and its last part shown when the test
// failed.
#pragma once

#include "app/door_loop.h"
#include "sim/board.h"
#include "sim/cards/rf_card.h"
#include "tests/support/audio_player.h"
#include "tests/support/sim_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The reader a unit is set up for (parameter "14105").
enum class UnitReader { Reader13m, Reader125k };

class LoopUnit {
  public:
    LoopUnit();
    ~LoopUnit();
    LoopUnit(const LoopUnit &) = delete;
    LoopUnit &operator=(const LoopUnit &) = delete;

    const std::string &root() const { return dir_.path(); }
    Board &board() { return sim_local_board(); }
    // The board's model of type T; every board has one of each.
    template <typename T> T &model() {
        T *m = board_model<T>(board());
        if (!m)
            std::abort();
        return *m;
    }

    // Stores a parameter in the board's parameter store (a refusal fails the test).
    void set_param(const char *name, const std::string &value);
    // The door parameters of a plain unit: "14100", "14102" and "14103" 0, hold time "14101"
    // `hold_s`, and the reader "14105".
    void set_door_params(uint32_t hold_s, UnitReader reader);

    // The unit's user database file (a path of the root).
    std::string db_path() const;
    // Runs `sql` on the database file through a connection of the test's own.
    void db_exec(const std::string &sql);
    // Creates the user table (when missing) holding card IDs `ids`, in one transaction.
    void enrol(const std::vector<std::string> &ids);

    // Starts the stand-in audio player at the unit's audio path in `mode` (replacing one that
    // runs). player() is the running one.
    void start_player(AudioPlayerMode mode);
    AudioPlayer &player() { return *player_; }

    // door_loop_start on the unit. Result: its result.
    int start();
    // One pass (door_loop_pass). Result: its result. The pass's virtual time is recorded.
    int pass();
    DoorLoop &loop() { return loop_; }
    // Virtual time of the last pass, and of the longest since start().
    uint64_t last_pass_us() const { return last_pass_us_; }
    uint64_t longest_pass_us() const { return longest_pass_us_; }
    // What the daemon printed in start() and pass() so far.
    const std::string &log() const { return log_; }

    // Seconds since the epoch on the board clock; moves the clock on by whole seconds.
    uint32_t now_s();
    void advance_s(uint32_t seconds);
    // The door relay's output (1 on, 0 off).
    int relay();
    // The recorded changes of board output `signal`, as (time since the board started, value).
    std::vector<std::pair<uint64_t, long>> changes(const std::string &signal);

    // Sends `len` bytes as one datagram to the unit's door socket, as the unit's other
    // processes do. Result: whether the socket took all of it.
    bool send_datagram(const void *bytes, size_t len);
    // Sends a SIP-call open-door request (the 4-byte almType). Result as above.
    bool send_sip();

    // Puts `card` in the 13.56 MHz field (one card at a time).
    void present(std::shared_ptr<RfCard> card);
    // Puts a card of field kind `kind` (see field_card_make) with `uid` in the field.
    void present(const char *kind, const std::vector<uint8_t> &uid);
    // Presents card `number` at the 125 kHz reader.
    void present_125k(uint32_t number);
    // Takes the card presented last away from its reader.
    void take_away();

  private:
    TempDir dir_;
    DoorLoop loop_{};
    bool started_ = false;
    bool reader_13m_ = false;
    std::unique_ptr<AudioPlayer> player_;
    std::shared_ptr<RfCard> card_; // in the 13.56 MHz field
    bool card_125k_ = false;       // a number at the 125 kHz reader
    uint64_t last_pass_us_ = 0;
    uint64_t longest_pass_us_ = 0;
    std::string log_;
};
