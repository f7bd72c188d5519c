// Captures everything a test prints (stdout and stderr, at descriptor level) and checks that
// no watched secret appears in it as hexadecimal, in any case and with any separators.
#pragma once

#include "cards/desfire/desfire_crypto.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SecretOutputGuard {
  public:
    // Starts capturing.
    void start();
    // Stops capturing, echoes what was captured to the real stdout and reports a test failure
    // for every watched secret found in it.
    void finish();
    // Everything printed since start() (flushes first).
    std::string output();
    // Watches these bytes (every 8-byte window of them, or the whole when shorter).
    void watch(const uint8_t *bytes, size_t len_bytes);
    // Watches the key bytes its type uses.
    void watch_key(const DesfireKey *key);

  private:
    int capture_fd_ = -1;
    int saved_stdout_ = -1;
    int saved_stderr_ = -1;
    std::vector<std::vector<uint8_t>> secrets_;
};

// Hex digits of `text` with "0x" prefixes and every non-hex character removed, lower case.
std::string hex_digits_only(const std::string &text);
