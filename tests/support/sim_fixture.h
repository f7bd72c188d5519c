// Shared test fixtures: a fresh temporary directory per test, and a fresh sim-local board in it.
#pragma once

#include "sim/sim_local.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// Creates a unique directory under $TMPDIR (or /tmp); removes it with its contents when the
// object dies.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A test on a fresh simulated board (sim-local backend): every model in its power-on state,
// virtual time at BOARD_START_TIME_US, unit paths mapped into a fresh temporary root with the
// unit's directories tmp/ and usrdata/.
class SimBoardTest : public ::testing::Test {
  protected:
    void SetUp() override;
    Board &board() { return sim_local_board(); }
    const std::string &root() const { return dir_.path(); }

    // The board's model of type T; every board has one of each.
    template <typename T> T &model() {
        T *m = board_model<T>(board());
        if (!m)
            std::abort();
        return *m;
    }
    // The recorded changes of output `signal`, as (time since the board started, value).
    std::vector<std::pair<uint64_t, long>> changes(const std::string &signal) {
        std::vector<std::pair<uint64_t, long>> out;
        for (const SimEvent &e : board().events)
            if (e.signal == signal)
                out.emplace_back(e.time_us - BOARD_START_TIME_US, e.value);
        return out;
    }

  private:
    TempDir dir_;
};
