// The board server's wire protocol, spoken over the Unix stream socket `board.sock` in the board
// root by the sim-remote backend (one connection per open device) and by control clients.
//
// Request frame (host byte order):
//   offset  size  meaning
//   0       4     operation (BoardOp)
//   4       4     open flags (OPEN), else 0
//   8       8     ioctl request code (IOCTL), else 0
//   16      4     payload length n (at most BOARD_MAX_PAYLOAD)
//   20      n     payload: OPEN device path; IOCTL argument block (sim/ioctl_wire.h); READ the
//                 caller's buffer; CONTROL the command's words, each followed by a NUL
//
// Reply frame:
//   0       8     result (as the system call returns it; CONTROL: BoardControlResult)
//   8       4     errno when the result is -1
//   12      4     payload length n
//   16      n     payload: IOCTL the argument block as the driver left it; READ the buffer;
//                 MMAP the path of the file that backs the device; CONTROL the reply text
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum BoardOp : uint32_t {
    BOARD_OP_OPEN = 1,
    BOARD_OP_IOCTL = 2,
    BOARD_OP_READ = 3,
    BOARD_OP_MMAP = 4,
    BOARD_OP_CONTROL = 5,
};

enum BoardControlResult : int64_t {
    BOARD_CONTROL_OK = 0,
    BOARD_CONTROL_FAILED = 1,
    BOARD_CONTROL_UNKNOWN = 2,
    BOARD_CONTROL_USAGE = 3, // a known command with malformed arguments
};

constexpr uint32_t BOARD_MAX_PAYLOAD = 1u << 20;
constexpr const char *BOARD_SOCKET_NAME = "board.sock";

struct BoardRequest {
    uint32_t op = 0;
    uint32_t flags = 0;
    uint64_t request = 0;
    std::vector<uint8_t> payload;
};

struct BoardReply {
    int64_t result = 0;
    int32_t err = 0;
    std::vector<uint8_t> payload;
};

// Each sends or receives one whole frame on a blocking stream socket. Result true, or false
// when the peer is gone or the frame is malformed.
bool board_send_request(int fd, const BoardRequest &req);
bool board_recv_request(int fd, BoardRequest &req);
bool board_send_reply(int fd, const BoardReply &rep);
bool board_recv_reply(int fd, BoardReply &rep);

// Connects to the board server of `root`. Result: the socket, or -1 with errno set.
int board_connect(const std::string &root);

// Runs one boardctl command (words as typed) on the board server of `root`. Result: a
// BoardControlResult, or -1 when the server cannot be reached; `reply` receives the text.
int board_control_call(const std::string &root, const std::vector<std::string> &words,
                       std::string &reply);
