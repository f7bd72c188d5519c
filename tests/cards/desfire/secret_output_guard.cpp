/*
 * Redirects descriptors 1 and 2 into a temporary file for the length of a test, then searches what
 * was written for watched byte strings. start() must come first; output() may be called while the
 * capture runs, and finish() restores the descriptors, echoes the text and does the search, so
 * secrets can be added until then. The file-level descriptors mirror those of the running guard so
 * that a crash handler, which has no object, can still recover the output.
 */
#include "tests/cards/desfire/secret_output_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define DESFIRE_TEST_HAVE_SANITIZER 1
#endif

namespace {

// The capture in progress, for the crash path below (one guard at a time).
volatile int g_capture_fd = -1;
volatile int g_saved_stdout = -1;
volatile int g_saved_stderr = -1;

// A test that crashes while its output is captured would lose the crash report with it: put
// the descriptors back and copy what was captured to the real stderr, with signal-safe calls
// only, before the process dies.
void dump_capture_on_crash() {
    const int fd = g_capture_fd;
    if (fd < 0)
        return;
    // Cleared before copying, so a second entry during the same death, such as an abort followed
    // by the sanitizer callback, returns at once.
    g_capture_fd = -1;
    dup2(g_saved_stdout, 1);
    dup2(g_saved_stderr, 2);
    char buf[4096];
    off_t pos = 0;
    for (;;) {
        const ssize_t got = pread(fd, buf, sizeof buf, pos);
        if (got <= 0)
            break;
        if (write(2, buf, static_cast<size_t>(got)) < 0)
            break;
        pos += got;
    }
}

extern "C" void crash_signal_handler(int sig) {
    dump_capture_on_crash();
    // With the default action back in place, raising the signal again ends the process with its
    // original cause instead of re-entering this handler.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_crash_dump() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(sig, crash_signal_handler);
#ifdef DESFIRE_TEST_HAVE_SANITIZER
    __sanitizer_set_death_callback(dump_capture_on_crash);
#endif
}

} // namespace

void SecretOutputGuard::start() {
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/desfire-output-XXXXXX";
    capture_fd_ = mkstemp(path);
    ASSERT_GE(capture_fd_, 0);
    // The open descriptor keeps the nameless file alive; it disappears when the last descriptor
    // closes, even after a crash.
    unlink(path);
    saved_stdout_ = dup(1);
    saved_stderr_ = dup(2);
    install_crash_dump();
    g_saved_stdout = saved_stdout_;
    g_saved_stderr = saved_stderr_;
    // Set last, because a non-negative value tells the crash path that the saved descriptors are
    // ready.
    g_capture_fd = capture_fd_;
    dup2(capture_fd_, 1);
    dup2(capture_fd_, 2);
}

std::string SecretOutputGuard::output() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    if (capture_fd_ < 0)
        return text;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
        // pread leaves the file offset alone. Descriptors 1 and 2 share that offset, so later
        // prints still append after a mid-test read.
        const ssize_t got = pread(capture_fd_, buf, sizeof buf, pos);
        if (got <= 0)
            break;
        text.append(buf, static_cast<size_t>(got));
        pos += got;
    }
    return text;
}

void SecretOutputGuard::finish() {
    if (capture_fd_ < 0)
        return;
    const std::string text = output();
    g_capture_fd = -1;
    dup2(saved_stdout_, 1);
    dup2(saved_stderr_, 2);
    close(saved_stdout_);
    close(saved_stderr_);
    close(capture_fd_);
    capture_fd_ = -1;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);

    const std::string digits = hex_digits_only(text);
    for (const auto &secret : secrets_) {
        // An 11-byte secret gives four windows, starting at 0 to 3, so a partial leak of 8 bytes
        // is found; a 2-byte one is searched whole.
        const size_t window = secret.size() < 8 ? secret.size() : 8;
        for (size_t start = 0; start + window <= secret.size(); ++start) {
            std::string needle;
            char hex[3];
            for (size_t i = start; i < start + window; ++i) {
                std::snprintf(hex, sizeof hex, "%02x", secret[i]);
                needle += hex;
            }
            if (digits.find(needle) != std::string::npos) {
                ADD_FAILURE() << "secret bytes " << needle << " appear in the library's output";
                break; // one report per secret
            }
        }
    }
}

void SecretOutputGuard::watch(const uint8_t *bytes, size_t len_bytes) {
    std::vector<uint8_t> secret(bytes, bytes + len_bytes);
    for (const auto &known : secrets_)
        if (known == secret)
            return;
    secrets_.push_back(std::move(secret));
}

void SecretOutputGuard::watch_key(const DesfireKey *key) {
    size_t len = 16;
    if (key->type == KEY_DES)
        len = 8;
    else if (key->type == KEY_3K3DES)
        len = 24;
    watch(key->data.data(), len);
}

std::string hex_digits_only(const std::string &text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The prefix's zero would split the digits: "0xA0, 0xA1" must become "a0a1", not "0a00a1".
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}
