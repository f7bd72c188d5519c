// doord: the door-access daemon of the unit.
//
// Start-up brings up the one card reader the parameter store selects, opens the user database,
// reads the door parameters and creates the door socket on which the unit's other processes
// ask for the door to be opened. The loop then runs for the rest of the process's life; each
// pass, in this order: close the door once its hold time is over, poll the reader once, and
// wait at most 800 ms for an open-door datagram. One thread, no signal handlers: a signal that
// interrupts the wait costs one pass.
//
// The daemon ends (status 255) only when the door socket cannot be created or the wait or a
// receive fails for a reason other than an interruption or a momentarily empty socket.
#include "app/card_events.h"
#include "app/door.h"
#include "app/local_socket.h"
#include "app/log.h"
#include "app/nvram.h"
#include "app/userdb.h"
#include "devices/mp3309a.h"
#include "devices/rfid125k.h"
#include "reader/reader.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {
constexpr long LOOP_WAIT_US = 800000;
constexpr size_t RECEIVE_BUFFER_BYTES = sizeof(AlarmMsg);
} // namespace

int main() {
    log_init();

    // 0 selects the 125 kHz reader; any other value, or none, the 13.56 MHz reader.
    const int reader_type = get_reader_type();
    if (reader_type == 0)
        (void)rfid125k_init();
    else
        (void)pn512_init();
    // The relay state lives only in the expander's output latch, so a relay that an earlier run
    // left on (a crash or restart while the door was held open) would stay on for good: begin
    // with the door locked. The reader start-up has opened the expander.
    (void)close_the_door();
    (void)DB_Open();
    (void)get_door_params();

    sockaddr_un address;
    socklen_t length = 0;
    int sock = LocalSocketCreate(DOOR_SOCKET_PATH, &address, &length);
    if (sock <= 0) {
        std::printf("LocalSocketCreate %s error \n", DOOR_SOCKET_PATH);
        return -1;
    }
    std::printf("Create alarm server sockfd = %d successful!!! \n", sock);
    // The backlight module starts lit at second 0: this first check switches it off.
    (void)backlight_timeout_check();
    const int width = sock + 1;
    uint32_t openwait = 0; // second the relay was last switched on; 0: door not held open

    for (;;) {
        (void)check_door_close(&openwait);
        if (reader_type == 0)
            (void)operate_id125k_log(&openwait);
        else
            (void)operate_pn512_log(&openwait);

        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(sock, &read_set);
        // select may change the time-out: it is re-armed on every pass.
        timeval timeout{0, LOOP_WAIT_US};
        int ready = select(width, &read_set, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                std::puts("select eintr .... ");
                continue;
            }
            std::puts("alarm svr sock error ");
            return -1;
        }
        if (ready == 0 || !FD_ISSET(sock, &read_set))
            continue;

        unsigned char buffer[RECEIVE_BUFFER_BYTES];
        std::memset(buffer, 0, sizeof buffer);
        // The sender's address lands in the bind address buffer and is not used.
        ssize_t received = recvfrom(sock, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr *>(&address), &length);
        if (received <= 0) {
            // An empty datagram, or a datagram that another reader took first, must not stop
            // the door controller: any local process can send one.
            std::puts("alarm read error ");
            if (received == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        (void)door_datagram_handle(buffer, static_cast<size_t>(received), &openwait);
    }
}
