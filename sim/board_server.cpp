// The board server: owns one simulated board in a root directory and plays the unit's kernel
// drivers and hardware for `doord-sim` (sim-remote backend) and for control clients
// (`boardctl`). It also runs the stand-in audio player on the unit's audio socket.
//
// Usage: board-server [--root DIR]      (default ./board)
//
// Root layout: board.sock (this server), nvram.img (parameter image), tmp/ (the unit's
// sockets), usrdata/ (the user database). One thread; requests are served one at a time in
// the order they arrive, so the board is never touched by two requests at once.
#include "sim/audio_prompt.h"
#include "sim/board.h"
#include "sim/board_protocol.h"
#include "sim/field_cards.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {
// Runs a single-threaded poll loop over two listening sockets and their connections, with one
// Server record holding the board, the clients and the received prompts. A board client sends
// request frames: OPEN ties its connection to a device model, later IOCTL, READ and MMAP requests
// go to that model, and CONTROL works without one. Audio clients send prompt heads, which are
// stamped with board time and kept for the "prompts" command. run prepares directories, board,
// sockets and signals in that order, then loops until a stop signal sets the flag.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    // Setting a flag is all a handler can do without risk of interrupting the loop halfway through
    // a board change; the loop tests it between rounds.
    g_stop = 1;
}

// One client of board.sock: a device connection once it has opened a device.
struct Client {
    int fd;
    // Null until an OPEN succeeds. The model belongs to the board, so the client merely points at
    // it.
    DeviceModel *device;
};

// One connection to the stand-in audio player and the bytes of an incomplete head.
struct AudioClient {
    int fd;
    // Holds fewer than AUDIO_PROMPT_BYTES bytes between calls of serve_audio.
    std::vector<uint8_t> pending;
};

// One prompt request the audio player received, and when.
struct Prompt {
    uint64_t time_us;
    int32_t state;
    int32_t len;
};

struct Server {
    Board board;
    int listen_fd = -1;
    int audio_fd = -1;
    std::vector<Client> clients;
    std::vector<AudioClient> audio_clients;
    std::vector<Prompt> prompts;
};

// Returns a listening socket or -1 after printing the reason. It unlinks the path first, because
// bind fails on a socket file left by an earlier run. That would also cut off a running server, so
// run probes for one before calling this.
int listen_unix(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "board-server: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "board-server: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

std::string reply_text_prompts(const Server &s) {
    std::string out;
    for (const Prompt &p : s.prompts)
        out += std::to_string(p.time_us) + " MsgState=" + std::to_string(p.state) +
               " MsgLen=" + std::to_string(p.len) + "\n";
    return out;
}

std::string reply_text_history(const std::vector<SimEvent> &history) {
    std::string out;
    for (const SimEvent &e : history)
        out += std::to_string(e.time_us) + " " + e.signal + " " + std::to_string(e.value) + "\n";
    return out;
}

// Tries the server's own commands first, then the field cards, then the models, so an earlier
// stage hides a verb of the same name in a later one. `text` becomes the reply payload whatever
// the result, which lets a failed command still explain itself.
BoardReply control(Server &s, const std::vector<std::string> &words) {
    BoardReply rep;
    std::string text;
    rep.result = BOARD_CONTROL_OK;
    if (words.size() == 1 && words[0] == "status") {
        text = board_status_json(s.board);
        // Inserts before the closing brace: {"a":1} becomes {"a":1,"prompts_received":2}. The
        // prompts live in the server, so the board cannot report them itself.
        text.insert(text.size() - 1, ",\"prompts_received\":" + std::to_string(s.prompts.size()));
        text += "\n";
    } else if (words.size() == 1 && words[0] == "events") {
        text = reply_text_history(s.board.events);
    } else if (words.size() == 1 && words[0] == "inputs") {
        text = reply_text_history(s.board.inputs);
    } else if (words.size() == 1 && words[0] == "prompts") {
        text = reply_text_prompts(s);
    } else if (words.size() >= 3 && words.size() <= 4 && words[0] == "fail") {
        DeviceModel *model = board_device(s.board, words[1].c_str());
        char *end = nullptr;
        long count = std::strtol(words[2].c_str(), &end, 10);
        // Without a fourth word the injected error is EIO. atoi turns a name such as "ENOENT" into
        // 0, which the check below refuses, so the error must be given as a number.
        int err = words.size() == 4 ? std::atoi(words[3].c_str()) : EIO;
        // `end` stops at the first character that is no digit, so a count of "3x" is refused
        // rather than taken as 3.
        if (!model || *end != '\0' || count < 0 || err <= 0) {
            rep.result = BOARD_CONTROL_FAILED;
            text = "usage: fail /dev/DEVICE COUNT [ERRNO]\n";
        } else {
            model->fail_next(static_cast<int>(count), err);
        }
    } else if (FieldCardsResult cards = FieldCardsResult::Ok;
               field_cards_control(s.board, words, text, cards)) {
        // The card commands tell a refusal from malformed arguments, and the client gets a
        // different result code for each.
        rep.result = cards == FieldCardsResult::Ok        ? BOARD_CONTROL_OK
                     : cards == FieldCardsResult::Refused ? BOARD_CONTROL_FAILED
                                                          : BOARD_CONTROL_USAGE;
    } else {
        bool failed = false;
        // False means that no model knew the verb; a model that knew it but could not carry it out
        // sets `failed` instead.
        if (!board_control(s.board, words, text, failed)) {
            rep.result = BOARD_CONTROL_UNKNOWN;
            text = "unknown command\n";
        } else if (failed) {
            rep.result = BOARD_CONTROL_FAILED;
        }
    }
    rep.payload.assign(text.begin(), text.end());
    return rep;
}

// Serves one request of `c`. Result false when the connection is to be closed.
bool serve(Server &s, Client &c) {
    BoardRequest req;
    // Covers both a closed connection and a malformed frame; after either, there is no known start
    // of a next frame to go on from.
    if (!board_recv_request(c.fd, req))
        return false;
    BoardReply rep;
    auto fail = [&rep](int err) {
        rep.result = -1;
        rep.err = err;
    };
    switch (req.op) {
    case BOARD_OP_OPEN: {
        std::string path(req.payload.begin(), req.payload.end());
        DeviceModel *model = board_device(s.board, path.c_str());
        // A connection serves one device for its whole life, so a second OPEN gets EBUSY even for
        // the same path.
        if (c.device) {
            fail(EBUSY);
        } else if (!model || !model->present) {
            fail(ENOENT);
        } else {
            SimResult r = model->open(static_cast<int>(req.flags));
            rep.result = r.result;
            rep.err = r.err;
            // The connection is tied to the model after a successful open, so a refused client may
            // try again and its disconnect closes nothing.
            if (r.result >= 0)
                c.device = model;
        }
        break;
    }
    case BOARD_OP_IOCTL:
        if (!c.device) {
            fail(EBADF);
        } else {
            SimResult r = c.device->ioctl(static_cast<unsigned long>(req.request), req.payload);
            rep.result = r.result;
            rep.err = r.err;
            // The model worked on the request's own buffer, so that buffer goes back as the reply,
            // carrying whatever the driver wrote into it.
            rep.payload = std::move(req.payload);
        }
        break;
    case BOARD_OP_READ:
        if (!c.device) {
            fail(EBADF);
        } else {
            SimResult r = c.device->read(req.payload);
            rep.result = r.result;
            rep.err = r.err;
            rep.payload = std::move(req.payload);
        }
        break;
    case BOARD_OP_MMAP: {
        std::string file = c.device ? c.device->mmap_file() : std::string();
        if (file.empty()) {
            // An empty name has two causes: nothing is open on this connection (EBADF), or the
            // open device has no file to map (ENODEV).
            fail(c.device ? ENODEV : EBADF);
        } else {
            char abs[PATH_MAX];
            // The root may be relative, as the default ./board is, and the client may run in
            // another directory, so it gets an absolute path.
            if (!realpath(file.c_str(), abs))
                fail(errno);
            else
                rep.payload.assign(abs, abs + std::strlen(abs));
        }
        break;
    }
    case BOARD_OP_CONTROL: {
        std::vector<std::string> words;
        std::string word;
        for (uint8_t b : req.payload) {
            if (b == 0) {
                // A word is complete at its NUL: "card\0a\0" gives two words. Bytes after the last
                // NUL form no word and are dropped.
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(b));
            }
        }
        rep = control(s, words);
        break;
    }
    default:
        fail(EINVAL);
        break;
    }
    // An operation that failed still gets its reply and keeps the connection open; the result here
    // depends on the sending alone.
    return board_send_reply(c.fd, rep);
}

// Reads what an audio client sent; every complete head becomes one prompt record.
// Result false at the end of the connection.
bool serve_audio(Server &s, AudioClient &a) {
    uint8_t buf[512];
    ssize_t n = ::recv(a.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    // Stream data may arrive cut anywhere, so new bytes join those left from the last call. With 3
    // bytes pending and 14 more received, the loop records two prompts and leaves 1 byte.
    a.pending.insert(a.pending.end(), buf, buf + n);
    while (a.pending.size() >= AUDIO_PROMPT_BYTES) {
        const AudioPrompt head = audio_prompt_decode(a.pending.data());
        // The stamp is the time the head was completed here, not the time the sender began it.
        s.prompts.push_back({board_now_us(s.board), head.state, head.len});
        a.pending.erase(a.pending.begin(), a.pending.begin() + AUDIO_PROMPT_BYTES);
    }
    return true;
}

int run(const std::string &root) {
    // The empty entry makes the root itself and must come first, since the other two lie inside
    // it. Directories that exist already are kept with their contents.
    for (const char *dir : {"", "/tmp", "/usrdata"}) {
        std::string path = root + dir;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "board-server: cannot create %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // A successful connect proves that a live server owns this root. A socket file left behind by
    // a dead one refuses the connection, and the start goes on.
    int probe = board_connect(root);
    if (probe >= 0) {
        ::close(probe);
        std::fprintf(stderr, "board-server: a board server already runs in %s\n", root.c_str());
        return 1;
    }

    static Server s; // large and long-lived
    // The board is built before the sockets exist, so no client can reach it half made.
    if (board_init(s.board, root, true) != 0) {
        std::fprintf(stderr, "board-server: cannot build the board in %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::string board_sock = root + "/" + BOARD_SOCKET_NAME;
    std::string audio_sock = root + "/tmp/audioPlaySockFile";
    s.listen_fd = listen_unix(board_sock);
    s.audio_fd = listen_unix(audio_sock);
    if (s.listen_fd < 0 || s.audio_fd < 0)
        return 1;

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a closed pipe then returns an error instead of ending the server.
    signal(SIGPIPE, SIG_IGN);
    // The stop signals are let in only while the server waits in ppoll: one that came between
    // the test of g_stop and a plain poll would leave the server waiting for good.
    sigset_t stop_signals;
    sigset_t wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // wait_mask receives the mask in force before the block. Taking the two stop signals out of it
    // makes sure that ppoll lets them in, even if the parent process started the server with them
    // blocked.
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    std::printf("board server ready in %s\n", root.c_str());
    // Flushed at once, so that a program reading this line through a pipe learns without delay
    // that it can connect.
    std::fflush(stdout);

    while (!g_stop) {
        // The list is rebuilt in each round: slot 0 is the board socket, slot 1 the audio socket,
        // then the clients, then the audio clients. With 2 clients and 1 audio client, the clients
        // have slots 2 and 3 and the audio client slot 4.
        std::vector<pollfd> fds;
        fds.push_back({s.listen_fd, POLLIN, 0});
        fds.push_back({s.audio_fd, POLLIN, 0});
        for (const Client &c : s.clients)
            fds.push_back({c.fd, POLLIN, 0});
        for (const AudioClient &a : s.audio_clients)
            fds.push_back({a.fd, POLLIN, 0});
        if (::ppoll(fds.data(), fds.size(), nullptr, &wait_mask) < 0) {
            // A stop signal ends ppoll with EINTR, and `continue` leads to the test of g_stop.
            if (errno == EINTR)
                continue;
            std::perror("board-server: ppoll");
            break;
        }
        // `at` runs on through both loops, so skipped entries must advance it too; it does so in
        // the loop headers for that reason.
        size_t at = 2;
        for (size_t i = 0; i < s.clients.size(); ++i, ++at) {
            // Hangup and error count as readable: the receive call then fails or returns 0, and
            // the connection is cleaned up along the usual path.
            if (!(fds[at].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (!serve(s, s.clients[i])) {
                // A client that leaves without closing its device has it closed here, which pairs
                // the successful open in serve.
                if (s.clients[i].device)
                    s.clients[i].device->close();
                ::close(s.clients[i].fd);
                // The entry is marked and not erased yet, because erasing it would shift the later
                // clients away from their poll slots.
                s.clients[i].fd = -1;
            }
        }
        for (size_t i = 0; i < s.audio_clients.size(); ++i, ++at) {
            if ((fds[at].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !serve_audio(s, s.audio_clients[i])) {
                ::close(s.audio_clients[i].fd);
                s.audio_clients[i].fd = -1;
            }
        }
        // Both loops are done with the slots, so the marked entries can go now.
        std::erase_if(s.clients, [](const Client &c) { return c.fd < 0; });
        std::erase_if(s.audio_clients, [](const AudioClient &a) { return a.fd < 0; });
        // New connections are taken after the existing ones are served; added earlier, they would
        // have no slot in this round's list. One is accepted per round, and any others waiting
        // make the next ppoll return at once.
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                s.clients.push_back({fd, nullptr});
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(s.audio_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Starts with no pending bytes; its first data is read in a later round.
            if (fd >= 0)
                s.audio_clients.push_back({fd, {}});
        }
    }

    for (const Client &c : s.clients)
        ::close(c.fd);
    ::unlink(board_sock.c_str());
    ::unlink(audio_sock.c_str());
    std::printf("board server stopped\n");
    return 0;
}
} // namespace

// Exits with 2 on bad arguments, 1 when the server cannot start and 0 once its loop has ended. A
// --root without a directory after it counts as a bad argument.
int main(int argc, char **argv) {
    std::string root = "./board";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: board-server [--root DIR]\n");
            return 2;
        }
    }
    return run(root);
}
