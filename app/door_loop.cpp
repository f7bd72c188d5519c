#include "app/door_loop.h"

#include "app/card_events.h"
#include "app/door.h"
#include "app/local_socket.h"
#include "app/nvram.h"
#include "app/userdb.h"
#include "devices/mp3309a.h"
#include "devices/rfid125k.h"
#include "platform/platform.h"
#include "reader/reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>

int door_loop_start(DoorLoop *loop) {
    *loop = DoorLoop{};
    loop->sock = -1;
    // 0 selects the 125 kHz reader; any other value, or none, the 13.56 MHz reader.
    loop->reader_type = get_reader_type();
    if (loop->reader_type == 0)
        (void)rfid125k_init();
    else
        (void)pn512_init();
    // The relay state lives only in the expander's output latch, so a relay that an earlier run
    // left on (a crash or restart while the door was held open) would stay on for good: begin
    // with the door locked. The reader start-up has opened the expander.
    (void)close_the_door();
    (void)DB_Open();
    (void)get_door_params();

    loop->sock = LocalSocketCreate(DOOR_SOCKET_PATH, &loop->address, &loop->length);
    if (loop->sock <= 0) {
        std::printf("LocalSocketCreate %s error \n", DOOR_SOCKET_PATH);
        return -1;
    }
    std::printf("Create alarm server sockfd = %d successful!!! \n", loop->sock);
    // The backlight module starts lit at second 0: this first check switches it off.
    (void)backlight_timeout_check();
    return 0;
}

int door_loop_pass(DoorLoop *loop) {
    (void)check_door_close(&loop->openwait);
    if (loop->reader_type == 0)
        (void)operate_id125k_log(&loop->openwait);
    else
        (void)operate_pn512_log(&loop->openwait);

    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(loop->sock, &read_set);
    // select may change the time-out: it is armed afresh on every pass.
    timeval timeout{0, DOOR_LOOP_WAIT_US};
    int ready = plat_select(loop->sock + 1, &read_set, nullptr, nullptr, &timeout);
    if (ready < 0) {
        if (errno == EINTR) {
            std::puts("select eintr .... ");
            return 0;
        }
        std::puts("alarm svr sock error ");
        return -1;
    }
    if (ready == 0 || !FD_ISSET(loop->sock, &read_set))
        return 0;

    unsigned char buffer[sizeof(AlarmMsg)];
    std::memset(buffer, 0, sizeof buffer);
    // The sender's address lands in the bind address buffer and is not used.
    ssize_t received = recvfrom(loop->sock, buffer, sizeof buffer, 0,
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
