// The 125 kHz card reader. See rfid125k.h.
#include "devices/rfid125k.h"

#include "devices/reader_power.h"
#include "devices/tca6424a.h"
#include "platform/platform.h"

#include <cstdio>
#include <fcntl.h>

Rfid125k rfid125k_reader{};

int rfid125k_init() {
    if (reader_power_on(rfid125k_reader.expander, ReaderPower::Rfid125k) != 0) {
        std::puts("change_power to rfid_125k error ");
        tca6424a_close(rfid125k_reader.expander);
        return -1;
    }
    if (rfid125k_open() != 0) {
        std::puts("rfid125k_open error ");
        return -1;
    }
    return 0;
}

int rfid125k_open() {
    Rfid125k &r = rfid125k_reader;
    if (r.fd > 0)
        return 0;
    r.fd = plat_open(RFID125K_PATH, O_RDWR);
    if (r.fd > 0)
        return 0;
    std::printf("open %s error \n", RFID125K_PATH);
    return -1;
}

int rfid125k_read_id(uint32_t *out) {
    uint32_t number = 0;
    if (!out) {
        std::puts("input params is NULL ");
        return -1;
    }
    if (rfid125k_reader.fd <= 0 && rfid125k_open() != 0) {
        std::puts("rfid125k_open error ");
        return -1;
    }
    if (plat_ioctl(rfid125k_reader.fd, RFID125K_IOCTL_GET_ID, &number) != 0) {
        (void)rfid125k_close(); // opened afresh at the next read
        return -1;
    }
    *out = number;
    return 0;
}

int rfid125k_get_card(uint32_t *out) {
    return rfid125k_read_id(out) == 0 ? 0 : -1;
}

int rfid125k_close() {
    Rfid125k &r = rfid125k_reader;
    if (r.fd > 0) {
        int result = plat_close(r.fd);
        r.fd = -1;
        return result;
    }
    return r.fd;
}

int rfid125k_exit() {
    (void)rfid125k_close();
    return tca6424a_close(rfid125k_reader.expander);
}
