// boardctl: the person's and the tests' handle on a running simulated board.
//
// Every command takes --root DIR (default ./board). `open` sends a datagram to the unit's door
// socket itself, as the unit's SIP and alarm processes do; every other command is carried out
// by the board server.
#include "sim/board_protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {
const char USAGE[] =
    "usage: boardctl [--root DIR] COMMAND\n"
    "commands:\n"
    "  param NAME VALUE         store a parameter\n"
    "  param NAME --delete      remove a parameter\n"
    "  params                   list the parameters (NAME=VALUE)\n"
    "  open sip|alarm|raw HEX   send an open-door datagram (raw: exactly the bytes, may be empty)\n"
    "  card125k NUMBER          present a card to the 125 kHz reader (decimal or 0x hex)\n"
    "  card125k none            take the 125 kHz card away\n"
    "  card add NAME KIND [uid=HEX] [atqa=HEX] [sak=HEX]\n"
    "                           put a card in the 13.56 MHz field; KIND: classic-mini,\n"
    "                           classic-1k, classic-4k, ultralight, plus-sl2, plus-sl3,\n"
    "                           desfire-ev1, iso14443-4\n"
    "  card remove NAME|all     take a card (or every card) out of the field\n"
    "  card dump NAME           the card's memory: blocks, pages, or DESFire applications\n"
    "                           and files (never key values)\n"
    "  cards                    the cards in the field (NAME KIND UID)\n"
    "  prompts                  prompts the audio player received (TIME_US MsgState= MsgLen=)\n"
    "  status                   every output of the board as JSON\n"
    "  events                   output changes, one per line (TIME_US SIGNAL VALUE)\n"
    "  inputs                   cards entering (1, or the 125 kHz number) and leaving (0) the\n"
    "                           fields, one per line (TIME_US card:NAME|card125k VALUE)\n"
    "  door open|close          open or close the door (its contact, on the expander)\n"
    "  door wire Pxy [LEVEL]    wire the door contact to spare expander pin Pxy, LEVEL (0 or\n"
    "                           1, default 1) the pin's level while the door is open\n"
    "  fail /dev/DEVICE COUNT [ERRNO]  make the device's next COUNT requests fail\n";

// Appends one byte per digit pair to `out`. An empty string succeeds and adds nothing; on failure
// `out` may already hold the pairs before the bad one, so callers must drop it.
bool parse_hex(const std::string &hex, std::vector<uint8_t> &out) {
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        long v = std::strtol(pair, &end, 16);
        // The end check rejects a bad second digit such as "5g". The first character needs its own
        // check because strtol skips leading blanks and takes a sign, so " 5" or "-5" would
        // otherwise pass as a number.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Builds the datagram, sends it and returns the process exit status: 0 when sent, 1 when the path
// or the socket fails, 2 when the words are wrong. `words[0]` is the command itself, so the
// arguments start at index 1.
int send_open(const std::string &root, const std::vector<std::string> &words) {
    std::vector<uint8_t> datagram;
    if (words.size() == 2 && (words[1] == "sip" || words[1] == "alarm")) {
        int32_t type = words[1] == "sip" ? 1 : 2;
        // The shifts fix the byte order whatever the host uses: "alarm" is type 2 and goes out as
        // 02 00 00 00, "sip" as 01 00 00 00.
        for (int i = 0; i < 4; ++i) // little-endian, as the unit
            datagram.push_back(static_cast<uint8_t>(static_cast<uint32_t>(type) >> (8 * i)));
    } else if (words.size() >= 2 && words.size() <= 3 && words[1] == "raw") {
        // Without HEX the datagram stays empty and is still sent, since a datagram socket can
        // carry a message of zero bytes.
        if (words.size() == 3 && !parse_hex(words[2], datagram)) {
            std::fprintf(stderr, "boardctl: HEX must be pairs of hexadecimal digits\n");
            return 2;
        }
    } else {
        std::fputs(USAGE, stderr);
        return 2;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root + "/tmp/door_ns";
    // `>=` keeps one byte free for the terminating null that the copy below includes. Where
    // `sun_path` holds 108 bytes, as on Linux, the longest path that passes has 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "boardctl: path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed socket() short-circuits the sendto(), so errno belongs to whichever call failed.
    // The message is printed before close(), which could overwrite errno.
    if (fd < 0 || ::sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        std::fprintf(stderr, "boardctl: cannot send to %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    ::close(fd);
    return 0;
}
} // namespace

int main(int argc, char **argv) {
    std::string root = "./board";
    std::vector<std::string> words;
    // Options are picked out wherever they stand, also after the command, and the last `--root`
    // wins. Everything else, including `--delete`, is kept in order as a word for the command.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else
            words.push_back(arg);
    }
    if (words.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Handled before the server call, so `open` needs only a socket bound at the door path and not
    // a server that answers.
    if (words[0] == "open")
        return send_open(root, words);

    std::string reply;
    // A negative result means that the call itself failed and errno tells why; any other result is
    // the server's verdict, with its text in `reply`.
    int result = board_control_call(root, words, reply);
    if (result < 0) {
        std::fprintf(stderr, "boardctl: no board server in %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Only a successful reply reaches stdout, so a script that captures the output never mistakes
    // an error text for a result.
    std::fputs(reply.c_str(), result == BOARD_CONTROL_OK ? stdout : stderr);
    if (result == BOARD_CONTROL_UNKNOWN) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Here the reply already printed is the whole message, so the general usage text is not added.
    // Results other than OK, unknown and usage end with status 1.
    if (result == BOARD_CONTROL_USAGE)
        return 2;
    return result == BOARD_CONTROL_OK ? 0 : 1;
}
