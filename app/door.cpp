// Door control. See door.h.
#include "app/door.h"

#include "app/door_contact.h"
#include "app/local_socket.h"
#include "app/nvram.h"
#include "app/site_events.h"
#include "devices/mp3309a.h"
#include "devices/tca6424a.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

Door door_state{};

namespace {
// Output register 4 bit of each relay channel.
constexpr uint8_t RELAY_BITS[2] = {TCA6424A_P01_DOOR_RELAY, TCA6424A_P02_RELAY2};

uint32_t now_s() {
    return static_cast<uint32_t>(plat_time(nullptr));
}
} // namespace

long check_door_close(uint32_t *openwait) {
    uint32_t now = now_s();
    (void)get_open_hold_tm(); // a missing parameter keeps the previous hold time
    auto hold_s = static_cast<uint32_t>(door_params.openHoldTm);
    // A clock stepped back behind openwait would hold the door open for the step as well: the
    // door fails closed instead, and later cards and requests open it as usual.
    if (*openwait != 0 && (now > *openwait + hold_s || now < *openwait)) {
        std::printf("nowTm = %d,holdtime = %d, openwait = %d \n", static_cast<int>(now),
                    door_params.openHoldTm, static_cast<int>(*openwait));
        if (close_the_door() == 0)
            *openwait = 0;
    } else if (*openwait == 0 && door_state.lock_pending && close_the_door() == 0) {
        // A switch-off that door_lock could not make is tried on every pass.
        door_state.lock_pending = false;
    }
    return backlight_timeout_check();
}

int door_lock() {
    door_state.lock_pending = close_the_door() != 0;
    return door_state.lock_pending ? -1 : 0;
}

uint32_t open_the_door(uint32_t openwait, uint32_t hold_s) {
    uint32_t now = now_s();
    // A grant or request counts for the door contact whether or not the relay switches now.
    door_contact_granted();
    if (now <= openwait + hold_s)
        return 0;
    std::puts("open_the_door is close ");
    int result = exgpio_alarm_out_set(0, 1);
    if (result != 0) {
        std::printf("exgpio_alarm_out_get ret %x error  \n", static_cast<unsigned>(result));
        return 0;
    }
    site_event_emit(SITE_EVENT_DOOR, nullptr, 1);
    return now;
}

int close_the_door() {
    int state = exgpio_alarm_out_get(0);
    if (state < 0) {
        std::printf("exgpio_alarm_out_get ret %x error  \n", static_cast<unsigned>(state));
        return -1;
    }
    if (state == 0) {
        std::puts("close_the_door is closed ");
        return 0;
    }
    int result = exgpio_alarm_out_set(0, 0);
    if (result != 0) {
        std::printf("exgpio_alarm_out_get ret %x error  \n", static_cast<unsigned>(result));
        return -1;
    }
    std::puts("close_the_door is close");
    // Only a relay that was on and is now off is a change of the door: a lock that finds it off
    // already (at start-up, a retried lock) tells the site nothing.
    site_event_emit(SITE_EVENT_DOOR, nullptr, 0);
    return 0;
}

int exgpio_alarm_out_get(int channel) {
    if (static_cast<unsigned>(channel) > 1) {
        std::printf("error channel = %d \n", channel);
        return -1;
    }
    uint8_t value = 0;
    if (i2c_read(door_state.expander, TCA6424A_REG_OUTPUT0, &value) != 0) {
        std::printf("tca6424a_read reg %x error  \n", TCA6424A_REG_OUTPUT0);
        return -1;
    }
    return (value & RELAY_BITS[channel]) ? 1 : 0;
}

int exgpio_alarm_out_set(int channel, int on) {
    if (static_cast<unsigned>(channel) > 1) {
        std::printf("error channel = %d \n", channel);
        return -1;
    }
    const uint8_t bit = RELAY_BITS[channel];
    uint8_t value = 0;
    const int result =
        i2c_update_bits(door_state.expander, TCA6424A_REG_OUTPUT0, bit, on == 1 ? bit : 0, &value);
    if (result == TCA6424A_RMW_READ_FAILED) {
        std::printf("tca6424a_read reg %x error  \n", TCA6424A_REG_OUTPUT0);
        return -1;
    }
    if (result == TCA6424A_RMW_WRITE_FAILED) {
        std::printf("tca6424a_write %x to reg_%x error \n", value, TCA6424A_REG_OUTPUT0);
        return -1;
    }
    return 0;
}

int exgpio_p1_bit2_get() {
    uint8_t value = 0;
    if (i2c_read(door_state.expander, TCA6424A_REG_OUTPUT1, &value) != 0) {
        std::printf("tca6424a_read reg %x error  \n", TCA6424A_REG_OUTPUT1);
        return -1;
    }
    return (value & 0x04) ? 1 : 0;
}

int32_t door_datagram_handle(const unsigned char *datagram, size_t len_bytes, uint32_t *openwait) {
    unsigned char head[sizeof(int32_t)] = {};
    std::memcpy(head, datagram, len_bytes < sizeof head ? len_bytes : sizeof head);
    const int32_t almType = static_cast<int32_t>(
        static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
        static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24);
    if (almType == ALM_TYPE_SIP_CALL || almType == ALM_TYPE_ALARM) {
        std::puts(almType == ALM_TYPE_SIP_CALL ? "\nThe sip call open door*********"
                                               : "\nThe alarm open door*********");
        site_event_emit(SITE_EVENT_DATAGRAM_OPEN, nullptr, almType);
        if (uint32_t opened = open_the_door(*openwait, 0))
            *openwait = opened;
    } else {
        std::printf("almType = %d \n", almType);
    }
    return almType;
}
