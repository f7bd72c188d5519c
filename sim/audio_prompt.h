// The audio player's side of a prompt request, for the stand-in players of the simulated board
// and of the tests: the daemon connects to the player's stream socket, sends one 8-byte head and
// closes. Head (little-endian, as the unit and the host):
//   offset  size  field
//   0       4     MsgState: the prompt to play
//   4       4     MsgLen
#pragma once

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

constexpr size_t AUDIO_PROMPT_BYTES = 8;

// One prompt request as the player received it.
struct AudioPrompt {
    int32_t state;
    int32_t len;
};

// Reads the prompt request at the start of `bytes` (AUDIO_PROMPT_BYTES of them).
inline AudioPrompt audio_prompt_decode(const uint8_t *bytes) {
    AudioPrompt p{};
    std::memcpy(&p.state, bytes, 4);
    std::memcpy(&p.len, bytes + 4, 4);
    return p;
}

// Receives one prompt request on the accepted connection `fd` with recv `flags` (MSG_WAITALL to
// wait for all of it, MSG_DONTWAIT to take only what has come). Result true when a whole head
// was read into `out`; false otherwise, `out` untouched.
inline bool audio_prompt_recv(int fd, int flags, AudioPrompt &out) {
    uint8_t head[AUDIO_PROMPT_BYTES];
    if (::recv(fd, head, sizeof head, flags) != static_cast<ssize_t>(sizeof head))
        return false;
    out = audio_prompt_decode(head);
    return true;
}
