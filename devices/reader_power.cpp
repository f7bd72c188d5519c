// The readers' power and the reader chip's reset line. See reader_power.h.
#include "devices/reader_power.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {
constexpr useconds_t PN512_RESET_STEP_US = 500000;

// The switch behind reader_power_on and change_power; `name` is the one the message gives.
int power_switch(Tca6424a *dev, ReaderPower reader, const char *name) {
    if (dev->fd <= 0 && tca6424a_open(dev, TCA6424A_PATH) != 0) {
        std::printf("tca6424a_open %s error \n", TCA6424A_PATH);
        return -1;
    }
    std::printf("Change Power to %s \n", name);
    // P06 low selects the 13.56 MHz reader; a reader already selected is not written.
    const uint8_t select = reader == ReaderPower::Pn512 ? 0 : TCA6424A_P06_POWER_125K;
    const int result =
        tca6424a_update_bits(dev, TCA6424A_REG_OUTPUT0, TCA6424A_P06_POWER_125K, select);
    if (result == TCA6424A_RMW_READ_FAILED) {
        std::puts("tca6424a_read_reg error ");
        return -1;
    }
    if (result == TCA6424A_RMW_WRITE_FAILED) {
        std::puts("tca6424a_write_reg error ");
        return -1;
    }
    return 0;
}

// One reset-pulse step: sets (level true) or clears the reset bit of register 4. A failed read
// leaves the register alone, so no value the chip never returned is written back.
int pn512_reset_step(Tca6424a *dev, bool level) {
    return i2c_update_bits(dev, TCA6424A_REG_OUTPUT0, TCA6424A_P07_PN512_RESET,
                           level ? TCA6424A_P07_PN512_RESET : 0) == 0
               ? 0
               : -1;
}
} // namespace

int reader_power_on(Tca6424a *dev, ReaderPower reader) {
    return power_switch(dev, reader, reader == ReaderPower::Pn512 ? "pn512" : "ht");
}

int change_power(const char *name) {
    if (!name) {
        std::puts("input is NULL ");
        return -1;
    }
    return power_switch(&tca6424a_expander,
                        std::strstr(name, "pn512") ? ReaderPower::Pn512 : ReaderPower::Rfid125k,
                        name);
}

int pn512_open(const char *path) {
    if (tca6424a_expander.fd <= 0)
        (void)tca6424a_open(TCA6424A_PATH);
    if (reader_power_on(&tca6424a_expander, ReaderPower::Pn512) != 0) {
        std::puts("change_power to pn512 error ");
        tca6424a_close();
        return -1;
    }
    return plat_open(path, O_RDWR);
}

int pn512_reset_pulse(Tca6424a *dev) {
    (void)pn512_reset_step(dev, true);
    plat_usleep(PN512_RESET_STEP_US);
    (void)pn512_reset_step(dev, false);
    plat_usleep(PN512_RESET_STEP_US);
    return pn512_reset_step(dev, true);
}

int pn512_reset_pulse() {
    return pn512_reset_pulse(&tca6424a_expander);
}
