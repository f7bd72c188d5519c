// The daemon's open-door datagram handling as its loop does it: any local process can send the
// door socket any datagram, so a hostile peer's bytes must never end the loop and only a SIP
// call (almType 1) or an alarm (almType 2) may open the door.
//
// Each run starts a fresh sim-local 125 kHz unit (hold time 5 s, no card in the field) with the
// daemon's own start-up, puts its door in one of four states, sends the whole input (0 to 300
// bytes) as one datagram to the door socket and runs one loop pass. The reader is the 125 kHz
// one because a pass handles a datagram the same way behind either reader, and its start-up is
// cheap enough for a fresh board per run.
//
// Choices derived from the input (so that the datagram itself stays the whole input): the byte
// sum of the input plus its length, c, picks
//   c & 3          the door state before the pass (DoorState below)
//   (c >> 2) % 10  tenths of a second into the current second at which the datagram comes in
//
// Checks (a violation aborts): the pass returns 0; almType (the first four bytes little-endian,
// missing bytes 0) 1 or 2 switches the relay on and moves openwait to the current second
// whenever the door was not opened within that same second; any other almType leaves relay and
// openwait as the close check left them; no board output other than the door relay changes; the
// datagram is taken off the socket.
#include "app/door.h"
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "app/nvram.h"
#include "app/userdb.h"
#include "devices/mp3309a.h"
#include "devices/rfid125k.h"
#include "devices/tca6424a.h"
#include "sim/board.h"
#include "sim/models/nvram_model.h"
#include "sim/models/tca6424a_model.h"
#include "sim/sim_local.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t DATAGRAM_MAX_BYTES = 300;
constexpr uint32_t HOLD_S = 5;

enum DoorState : unsigned {
    DOOR_CLOSED = 0,     // openwait 0, relay off
    DOOR_OPENED_NOW = 1, // opened within the current second
    DOOR_HELD_OPEN = 2,  // opened 2 s ago, still inside its hold time
    DOOR_HOLD_OVER = 3,  // opened HOLD_S + 2 s ago: this pass's close check switches it off
};

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "door_datagram: %s\n", what);
        std::abort();
    }
}

// The board directory, made once per process; each run gets a fresh board in it.
const std::string &board_root() {
    static const std::string root = [] {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/doorfuzz.XXXXXX";
        check(mkdtemp(templ.data()) != nullptr, "no board directory");
        ::mkdir((templ + "/tmp").c_str(), 0755);
        ::mkdir((templ + "/usrdata").c_str(), 0755);
        return templ;
    }();
    return root;
}

// Closes every descriptor the daemon's modules keep, so that the next board starts with the
// modules as a fresh process has them.
void close_unit_modules() {
    (void)rfid125k_exit(); // the reader, then the expander
    (void)tca6424a_close();
    mp3309a_close();
    DB_Close();
    nvram_close();
}

uint32_t now_s() {
    return static_cast<uint32_t>(board_now_us(sim_local_board()) / 1000000u);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > DATAGRAM_MAX_BYTES)
        return -1;

    unsigned choice = static_cast<unsigned>(size);
    for (size_t i = 0; i < size; ++i)
        choice += data[i];
    const auto state = static_cast<DoorState>(choice & 3u);
    const uint64_t tenths = (choice >> 2) % 10u;

    close_unit_modules();
    check(sim_local_reset(board_root()) == 0, "board");
    Board &board = sim_local_board();
    auto *store = board_model<NvramModel>(board);
    auto *expander = board_model<Tca6424aModel>(board);
    check(store && expander, "board models");
    check(store->set("14105", "0") == 0 && store->set("14101", std::to_string(HOLD_S).c_str()) == 0,
          "parameters");

    DoorLoop loop{};
    check(door_loop_start(&loop) == 0, "start-up");

    // Put the door in its state through the daemon's own door control, then let time run to
    // the moment the datagram comes in.
    board_advance_us(board, 1000000u - board_now_us(board) % 1000000u); // a whole second
    if (state != DOOR_CLOSED) {
        loop.openwait = open_the_door(0, HOLD_S);
        check(loop.openwait != 0, "door not opened before the datagram");
    }
    if (state == DOOR_HELD_OPEN)
        board_advance_us(board, 2 * 1000000u);
    if (state == DOOR_HOLD_OVER)
        board_advance_us(board, (HOLD_S + 2) * 1000000u);
    board_advance_us(board, tenths * 100000u);

    int sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    check(sender >= 0, "sender socket");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string door_path = board_root() + DOOR_SOCKET_PATH;
    check(door_path.size() < sizeof to.sun_path, "door socket path too long");
    std::memcpy(to.sun_path, door_path.c_str(), door_path.size() + 1);
    check(::sendto(sender, data, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
              static_cast<ssize_t>(size),
          "datagram not sent");

    const uint32_t openwait_before = loop.openwait;
    const int relay_before = expander->signal("door_relay");
    const size_t events_before = board.events.size();
    const uint32_t now = now_s();

    check(door_loop_pass(&loop) == 0, "the pass ended the daemon");
    check(now_s() == now, "the pass waited although a datagram was ready");

    unsigned char head[4] = {};
    for (size_t i = 0; i < size && i < sizeof head; ++i)
        head[i] = data[i];
    const auto alm_type = static_cast<int32_t>(
        static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
        static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24);
    const bool opens = alm_type == ALM_TYPE_SIP_CALL || alm_type == ALM_TYPE_ALARM;

    // What the close check at the top of the pass leaves.
    uint32_t openwait_mid = openwait_before;
    int relay_mid = relay_before;
    if (openwait_before != 0 && now > openwait_before + HOLD_S) {
        openwait_mid = 0;
        relay_mid = 0;
    }
    const bool switch_on = opens && now > openwait_mid;
    const uint32_t openwait_want = switch_on ? now : openwait_mid;
    const int relay_want = switch_on ? 1 : relay_mid;

    check(loop.openwait == openwait_want, "openwait not as the datagram decides");
    check(expander->signal("door_relay") == relay_want, "relay not as the datagram decides");
    if (opens && state != DOOR_OPENED_NOW)
        check(switch_on, "an open-door request did not open the door");
    for (size_t i = events_before; i < board.events.size(); ++i)
        check(board.events[i].signal == "door_relay", "a board output other than the relay moved");
    unsigned char left = 0;
    check(::recv(loop.sock, &left, 1, MSG_DONTWAIT) < 0, "the datagram was left on the socket");

    ::close(sender);
    ::close(loop.sock);
    close_unit_modules();
    return 0;
}
