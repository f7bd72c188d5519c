// Local socket messaging with the unit's other processes.
//
// Server side: the datagram socket on which other processes ask for the door to be opened
// (AlarmMsg). Client side: one short-lived stream connection to the audio player per card read,
// carrying one 8-byte NvramMsgHead whose MsgState is the prompt to play. Client diagnostics
// carry the prefix "[webs]". Paths given here are unit paths ("/tmp/door_ns"); they are mapped
// through the platform seam before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

// Open-door request received on the door socket (little-endian, as the unit):
//   offset  size  field
//   0       4     almType: 1 = SIP call opens the door, 2 = alarm opens the door
//   4       256   not read
struct AlarmMsg {
    int32_t almType;
    uint8_t rest[256];
};
static_assert(sizeof(AlarmMsg) == 260);
static_assert(offsetof(AlarmMsg, almType) == 0);

constexpr int32_t ALM_TYPE_SIP_CALL = 1;
constexpr int32_t ALM_TYPE_ALARM = 2;

// Prompt request sent to the audio player (little-endian, nothing follows it):
//   offset  size  field
//   0       4     MsgState: prompt code (PROMPT_CARD_ENROLLED or PROMPT_CARD_UNKNOWN)
//   4       4     MsgLen: always NVRAM_MSG_LEN
struct NvramMsgHead {
    int32_t MsgState;
    int32_t MsgLen;
};
static_assert(sizeof(NvramMsgHead) == 8);
static_assert(offsetof(NvramMsgHead, MsgLen) == 4);

constexpr int32_t PROMPT_CARD_ENROLLED = 1;
constexpr int32_t PROMPT_CARD_UNKNOWN = 2;
constexpr int32_t NVRAM_MSG_LEN = 1024;

constexpr const char *DOOR_SOCKET_PATH = "/tmp/door_ns";
constexpr const char *AUDIO_SOCKET_PATH = "/tmp/audioPlaySockFile";

// Creates the non-blocking datagram server socket bound to `path`, removing a stale socket
// file first; the socket file is made accessible to the owner and group only (mode 0660), so
// that only processes of the daemon's user or group can send to it. `address` and `length`
// (outputs) receive the bound address and its length (path length + 2). Result: the
// descriptor, or -1 (message printed, nothing left open).
int LocalSocketCreate(const char *path, sockaddr_un *address, socklen_t *length);

// Fills `address` (AF_UNIX) and `length` for the unit path `path`, mapped by the platform seam.
// Result: true; false (nothing printed) when the path cannot be mapped or does not fit a socket
// address with its NUL.
bool local_socket_address(const char *path, sockaddr_un *address, socklen_t *length);

// Connects a blocking stream socket to `path`. A listener whose connection queue is full is
// tried again five times, 10 ms apart (platform sleeps), and then given up: the call never waits
// for a peer that takes no connections. Result: the descriptor, or -1.
int local_sock_connect(const char *path);

// Sends all `len` bytes of `data` on `sock` (with MSG_NOSIGNAL). Result: `len`; 0 for `len` 0;
// -1 for bad arguments or an unrecoverable error; the failing send() result after the sixth
// EAGAIN of the call (five retries, 10 ms apart). EINTR is retried without limit.
int send_n(int sock, const void *data, int len);

// Sends the 8-byte `head` (`body` must be non-null but is not sent). Result 0 when all 8 bytes
// went out, -1 otherwise.
int send_msg_head(int sock, const NvramMsgHead *head, const void *body);

// One prompt request: connect to `path`, send a head with MsgState = `state` and
// MsgLen = 1024, close. Result 0, or -1 on any failure.
int local_msg_send(const char *path, int32_t state);
