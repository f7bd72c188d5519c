// Shared test fixtures: a fresh temporary directory per test, and a fresh sim-local board in it.
#pragma once

#include "sim/sim_local.h"

#include <gtest/gtest.h>
#include <string>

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

  private:
    TempDir dir_;
};
