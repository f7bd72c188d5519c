// A test on a fresh simulated board whose device modules start as in a new process: every
// descriptor the board-device modules keep is closed and each module's record made fresh before
// the board is replaced and again afterwards, so no test sees another test's descriptors or
// state.
#pragma once

#include "devices/i2c_dev.h"
#include "devices/mp3309a.h"
#include "devices/reader_power.h"
#include "devices/rfid125k.h"
#include "devices/tca6424a.h"
#include "sim/board.h"
#include "sim/models/i2c_adapter_model.h"
#include "sim/models/mp3309a_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/sim_fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

inline void close_board_devices() {
    (void)rfid125k_exit(); // the reader, then the expander
    mp3309a_close();
    for (I2cDevice &dev : i2c_dev_table)
        if (dev.fd > 0)
            (void)i2c_dev_close(&dev);
    rfid125k_reader = Rfid125k{};
    mp3309a_backlight = Mp3309a{};
    tca6424a_expander = Tca6424a{};
}

class DeviceTest : public SimBoardTest {
  protected:
    void SetUp() override {
        close_board_devices();
        SimBoardTest::SetUp();
    }
    void TearDown() override { close_board_devices(); }

    Tca6424aModel &expander() { return model<Tca6424aModel>(); }
    Mp3309aModel &backlight() { return model<Mp3309aModel>(); }
    Rfid125kModel &reader125k() { return model<Rfid125kModel>(); }
    I2cAdapterModel &adapter(int bus) {
        auto *m = dynamic_cast<I2cAdapterModel *>(
            board_device(board(), ("/dev/i2c-" + std::to_string(bus)).c_str()));
        if (!m)
            std::abort();
        return *m;
    }

    // The register writes the expander driver received.
    std::vector<std::pair<uint8_t, uint8_t>> expander_writes() {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const Tca6424aDriverAccess &a : expander().driver_log())
            if (a.write)
                out.emplace_back(a.reg, a.value);
        return out;
    }
};
