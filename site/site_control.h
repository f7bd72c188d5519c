// The administration socket of door-site: how a command of the operators' command line reaches
// the running service and how its answer comes back. A Unix stream socket; one command per
// connection.
//
// Request, from the command line: the command's words, each with its length (byte order:
// little-endian):
//   offset  size  meaning
//   0       4     number of words N (1..64)
//   4       4     length L of word 1, then its L bytes; the same for words 2..N
// The whole request is at most SITE_CONTROL_REQUEST_MAX bytes (an import carries its file).
//
// Answer, from the service: frames until the exit frame (an `events --follow` sends output frames
// until either side closes):
//   0       1     'o' (standard output), 'e' (standard error) or 'x' (exit status)
//   1       4     length L (little-endian)
//   5       L     the bytes ('x': one byte, the command's exit status)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t SITE_CONTROL_REQUEST_MAX = 64 * 1024 * 1024;
constexpr size_t SITE_CONTROL_WORDS_MAX = 64;

// The request bytes of `words`.
std::string site_control_request(const std::vector<std::string> &words);

// Reads a request from the start of `buffer`. Result 1 with the words in *out and the bytes it
// took in *used; 0 when more bytes are needed; -1 when it can never be one (too many words, too
// large).
int site_control_parse(const std::string &buffer, std::vector<std::string> *out, size_t *used);

// One answer frame of `type` ('o', 'e', 'x') with `bytes`.
std::string site_control_frame(char type, const std::string &bytes);

// Runs `words` through the service listening at `socket_path`: output frames to standard output
// and errors to standard error (on a terminal, with control bytes escaped). Result: the
// command's exit status, or 1 with a message when the service cannot be reached.
int site_control_run(const std::string &socket_path, const std::vector<std::string> &words);

// `text` with the bytes a terminal would act on written as \xNN (line feeds and tabs kept,
// backslashes kept).
std::string site_terminal_safe(const std::string &text);
