// The stand-in audio player; see audio_player.h.
#include "tests/support/audio_player.h"

#include "sim/audio_prompt.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {
// How long a player that does not read holds a blocked daemon before its guard releases it:
// far longer than any pass of the loop, even on a loaded machine.
constexpr auto NOT_READING_GUARD = std::chrono::seconds(20);

// Keeps the flags already set on `fd` and adds O_NONBLOCK to them.
void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}
} // namespace

AudioPlayer::AudioPlayer(std::string path, AudioPlayerMode mode) : path_(std::move(path)) {
    start(mode);
}

AudioPlayer::~AudioPlayer() {
    stop();
}

// A guarded player keeps its listening socket, so its queue survives; the guard is joined first
// because it may close `fd_`. After the guard has fired, `fd_` is -1 and prompts() returns
// nothing.
void AudioPlayer::become_normal() {
    if (mode_ == AudioPlayerMode::NotReading) {
        stop_guard();
        mode_ = AudioPlayerMode::Normal;
        set_nonblocking(fd_);
        return;
    }
    stop();
    start(AudioPlayerMode::Normal);
}

std::vector<int32_t> AudioPlayer::prompts() {
    std::vector<int32_t> states;
    if (mode_ != AudioPlayerMode::Normal || fd_ < 0)
        return states;
    for (;;) {
        // The listener is non-blocking, so an empty queue ends the loop. The accepted socket is
        // non-blocking too: a client that connected but sent nothing cannot hang the test.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0)
            break;
        AudioPrompt prompt{};
        if (audio_prompt_recv(c, MSG_WAITALL, prompt))
            states.push_back(prompt.state);
        ::close(c);
    }
    return states;
}

// Needs `thread_` already joined, since assigning over a running std::thread terminates the
// process. The path is unlinked first because bind() fails on an existing one.
void AudioPlayer::start(AudioPlayerMode mode) {
    mode_ = mode;
    ::unlink(path_.c_str());
    if (mode == AudioPlayerMode::Absent)
        return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path_;
    if (mode == AudioPlayerMode::Refusing)
        return; // bound, never listening: every connection is refused
    ASSERT_EQ(::listen(fd_, mode == AudioPlayerMode::NotReading ? 0 : 8), 0) << path_;
    if (mode == AudioPlayerMode::Normal)
        set_nonblocking(fd_);
    if (mode == AudioPlayerMode::ClosingAtOnce)
        thread_ = std::thread([fd = fd_] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0)
                    return; // shut down
                ::close(c);
            }
        });
    if (mode == AudioPlayerMode::NotReading)
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // False only when the whole time passed with `done_` still unset; a `done_` set before
            // the wait began is seen as well.
            if (!cv_.wait_for(lock, NOT_READING_GUARD, [this] { return done_; })) {
                blocked_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                ::close(std::exchange(fd_, -1));
            }
        });
}

void AudioPlayer::stop_guard() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void AudioPlayer::stop() {
    // The accepting thread ends when its socket is shut down.
    if (mode_ == AudioPlayerMode::ClosingAtOnce && fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
    // Joining before the close keeps the thread from using a descriptor number that has been given
    // out again.
    stop_guard();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Lets a later start() arm a new guard.
    done_ = false;
    ::unlink(path_.c_str());
}
