#include "app/door_loop.h"

#include "app/card_events.h"
#include "app/door.h"
#include "app/door_contact.h"
#include "app/local_socket.h"
#include "app/nvram.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "devices/mp3309a.h"
#include "devices/rfid125k.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "reader/reader_status.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/select.h>

namespace {
volatile std::sig_atomic_t g_stop_requested = 0;

// Attempts to lock the door on the way out, STOP_LOCK_PAUSE_US apart: an expander request that
// fails once is opened and tried again.
constexpr int STOP_LOCK_ATTEMPTS = 3;
constexpr useconds_t STOP_LOCK_PAUSE_US = 100000;

// Lookups of the reader type at start-up while the parameter store fails.
constexpr int READER_TYPE_ATTEMPTS = 3;
constexpr useconds_t READER_TYPE_PAUSE_US = 100000;

void on_stop_signal(int /*signal*/) {
    g_stop_requested = 1;
}

uint32_t now_s() {
    return static_cast<uint32_t>(plat_time(nullptr));
}

// Whether at least `interval_s` seconds have passed since `last_s`; a clock stepped back behind
// `last_s` counts as passed, so no step of the clock can hold off a retry.
bool interval_passed(uint32_t now, uint32_t last_s, uint32_t interval_s) {
    return now < last_s || now - last_s >= interval_s;
}

// Creates the door socket; a failure is logged and left to later passes.
void door_socket_create(DoorLoop *loop) {
    loop->socket_tried_s = now_s();
    loop->sock = LocalSocketCreate(DOOR_SOCKET_PATH, &loop->address, &loop->length);
    if (loop->sock <= 0) {
        loop->sock = -1;
        std::printf("LocalSocketCreate %s error \n", DOOR_SOCKET_PATH);
        return;
    }
    std::printf("Create alarm server sockfd = %d successful!!! \n", loop->sock);
}

// Reads the reader type; a store that failed leaves it unknown (the 13.56 MHz reader meanwhile).
void reader_type_read(DoorLoop *loop) {
    loop->type_tried_s = now_s();
    loop->reader_type = get_reader_type();
    loop->reader_type_known = !nvram_store_failed();
}

// Starts the reader of the unit (powers it and opens its device; the 13.56 MHz reader's chip is
// reset and every layer of its stack set up); a failed start-up is tried again on a later pass.
void reader_start(DoorLoop *loop) {
    loop->reader_tried_s = now_s();
    loop->reader_up = (loop->reader_type == 0 ? rfid125k_init() : pn512_init()) == 0;
}

// One reader poll. A reader that is down is started again, at most once a second; a 13.56 MHz
// poll that could not reach the chip marks the reader down, so its device is opened and the chip
// set up afresh.
void reader_poll(DoorLoop *loop) {
    if (!loop->reader_type_known && interval_passed(now_s(), loop->type_tried_s, 1)) {
        const int was = loop->reader_type;
        reader_type_read(loop);
        if (loop->reader_type_known && (loop->reader_type == 0) != (was == 0)) {
            // The store names the other reader: the one started meanwhile is closed.
            if (was == 0)
                (void)rfid125k_close();
            else
                (void)pn512_close();
            reader_start(loop);
        }
    }
    if (!loop->reader_up) {
        if (!interval_passed(now_s(), loop->reader_tried_s, 1))
            return;
        reader_start(loop);
        if (!loop->reader_up)
            return;
    }
    if (loop->reader_type == 0) {
        (void)operate_id125k_log(&loop->openwait);
        return;
    }
    const int result = operate_pn512_log(&loop->openwait);
    if (static_cast<uint32_t>(result) > 0xFF && (result & 0xFF) == ERR_INTERFACE)
        loop->reader_up = false;
}
} // namespace

int door_loop_start(DoorLoop *loop) {
    *loop = DoorLoop{};
    loop->sock = -1;
    // 0 selects the 125 kHz reader; any other value, or none, the 13.56 MHz reader. A store
    // that fails is asked again; while it keeps failing, the 13.56 MHz reader serves and later
    // passes ask again (reader_poll).
    reader_type_read(loop);
    for (int attempt = 1; attempt < READER_TYPE_ATTEMPTS && !loop->reader_type_known; ++attempt) {
        (void)plat_usleep(READER_TYPE_PAUSE_US);
        reader_type_read(loop);
    }
    reader_start(loop);
    // The relay state lives only in the expander's output latch, so a relay that an earlier run
    // left on (a crash or restart while the door was held open) would stay on for good: begin
    // with the door locked (retried by every pass until it succeeds).
    (void)door_lock();
    (void)DB_Open();
    (void)get_door_params();
    door_socket_create(loop);
    site_events_open();
    // The backlight module starts lit at second 0: this first check switches it off.
    (void)backlight_timeout_check();
    return 0;
}

// Receives one datagram from the door socket and serves it. Result 0, or -1 when the receive
// failed for a reason other than a momentarily empty socket or an interruption.
static int door_datagram_receive(DoorLoop *loop) {
    unsigned char buffer[sizeof(AlarmMsg)];
    std::memset(buffer, 0, sizeof buffer);
    // The sender's address lands in the bind address buffer and is not used.
    ssize_t received = plat_recvfrom(loop->sock, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&loop->address), &loop->length);
    if (received <= 0) {
        // An empty datagram, or a datagram that another reader took first, must not stop the
        // door controller: any local process can send one.
        std::puts("alarm read error ");
        if (received == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        return -1;
    }
    (void)door_datagram_handle(buffer, static_cast<size_t>(received), &loop->openwait);
    return 0;
}

// Whether a probe may end the wait at `now_us`: at most once per DOOR_LOOP_WAIT_US, so that a
// card that keeps answering probes (one the anticollision left aside) cannot make the loop spin.
// The bound is lifted once the field was quiet for DOOR_PROBE_QUIET_TO_LIFT probes in a row.
static bool early_end_allowed(const DoorLoop *loop, uint64_t now_us) {
    return loop->early_end_us == 0 || now_us < loop->early_end_us ||
           now_us - loop->early_end_us >= static_cast<uint64_t>(DOOR_LOOP_WAIT_US);
}

// The pass's wait: at most DOOR_LOOP_WAIT_US for a datagram, cut into probe slices on a
// 13.56 MHz unit whose reader is up. Result as door_loop_pass.
static int door_wait(DoorLoop *loop) {
    bool probing = loop->reader_type != 0 && loop->reader_up;
    // The card the poll read (if any) is still ACTIVE: the first probe halts it (and sets the
    // framing the later probes of the wait reuse).
    bool first_probe = true;
    int quiet_in_row = 0;
    const uint64_t start_us = plat_monotonic_us();
    const uint64_t end_us = start_us + static_cast<uint64_t>(DOOR_LOOP_WAIT_US);
    uint64_t now_us = start_us;
    // Probes keep to a grid from the start of the wait, whatever each one took.
    uint64_t next_probe_us = start_us;
    // The door contact (when the unit has one) is read on a grid of its own.
    uint64_t next_sample_us = start_us;
    for (;;) {
        while (next_probe_us <= now_us)
            next_probe_us += static_cast<uint64_t>(DOOR_PROBE_INTERVAL_US);
        while (next_sample_us <= now_us)
            next_sample_us += static_cast<uint64_t>(DOOR_CONTACT_SAMPLE_US);
        const bool sampling = door_contact_sampling();
        uint64_t slice_us = end_us - now_us;
        if (probing)
            slice_us = std::min<uint64_t>(slice_us, next_probe_us - now_us);
        if (sampling)
            slice_us = std::min<uint64_t>(slice_us, next_sample_us - now_us);
        // Without a socket the wait is a plain pause, so the loop keeps its pace.
        fd_set read_set;
        FD_ZERO(&read_set);
        if (loop->sock >= 0)
            FD_SET(loop->sock, &read_set);
        // select may change the time-out: it is armed afresh for every slice.
        timeval timeout{static_cast<time_t>(slice_us / 1000000),
                        static_cast<suseconds_t>(slice_us % 1000000)};
        const int ready = plat_select(loop->sock + 1, &read_set, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                std::puts("select eintr .... ");
                return 0;
            }
            std::puts("alarm svr sock error ");
            return -1;
        }
        if (ready > 0 && loop->sock >= 0 && FD_ISSET(loop->sock, &read_set))
            return door_datagram_receive(loop);

        // A stop signal that came between two slices (in a probe) ends the wait as one that
        // interrupts the select does.
        now_us = plat_monotonic_us();
        if (sampling && now_us >= next_sample_us)
            door_contact_sample(&loop->openwait);
        if (now_us >= end_us || now_us < start_us || door_loop_stop_requested())
            return 0;
        // A probe starts only while its whole budget fits in the wait (and, with the contact's
        // slices between, only at its own time).
        if (!probing || (sampling && now_us < next_probe_us) ||
            end_us - now_us < READER_PROBE_BUDGET_US)
            continue;
        const bool may_end = early_end_allowed(loop, now_us);
        const uint32_t probe = probe_card(first_probe);
        first_probe = false;
        if (probe == PROBE_CARD_HEARD && may_end) {
            loop->early_end_us = plat_monotonic_us();
            return 0;
        }
        // Cards held together answer every other probe (the one a probe woke falls back to IDLE
        // on the next REQA), so a field quiet for several probes in a row holds none: the next
        // card to arrive may end the wait at once (after a card was read and taken away, say).
        quiet_in_row = probe == PROBE_QUIET ? quiet_in_row + 1 : 0;
        if (quiet_in_row >= DOOR_PROBE_QUIET_TO_LIFT)
            loop->early_end_us = 0;
        // A reader that failed is left to the next poll, which sees it as it would have without
        // probes.
        if (probe != PROBE_QUIET && probe != PROBE_CARD_HEARD)
            probing = false;
        now_us = plat_monotonic_us();
        if (now_us >= end_us)
            return 0;
    }
}

int door_loop_pass(DoorLoop *loop) {
    // Events the site agent could not take yet go out first, oldest first; this never waits.
    site_events_flush();
    (void)check_door_close(&loop->openwait);
    door_contact_pass(&loop->openwait);
    reader_poll(loop);

    if (loop->sock < 0 && interval_passed(now_s(), loop->socket_tried_s, DOOR_SOCKET_RETRY_S))
        door_socket_create(loop);
    return door_wait(loop);
}

void door_loop_catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait ends at once
    (void)plat_sigaction(SIGTERM, &action, nullptr);
    (void)plat_sigaction(SIGINT, &action, nullptr);
}

bool door_loop_stop_requested() {
    return g_stop_requested != 0;
}

void door_loop_request_stop() {
    g_stop_requested = 1;
}

int door_loop_run(DoorLoop *loop) {
    int status = 0;
    while (!door_loop_stop_requested()) {
        if (door_loop_pass(loop) != 0) {
            status = -1;
            break;
        }
    }
    g_stop_requested = 0; // honoured
    // Whatever ends the loop, the door is left locked.
    for (int attempt = 0; attempt < STOP_LOCK_ATTEMPTS; ++attempt) {
        if (door_lock() == 0) {
            loop->openwait = 0;
            std::puts("doord stopped, door locked");
            return status;
        }
        (void)plat_usleep(STOP_LOCK_PAUSE_US);
    }
    std::puts("doord stopped, the door could not be locked");
    return status == 0 ? 1 : status;
}
