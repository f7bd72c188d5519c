// The stand-in audio player of the in-process tests: a stream socket at the unit's audio path
// (a path of the test's board root) in one of the behaviours a real player shows.
//   Normal         listens; the requests wait in its queue until prompts() reads them.
//   Absent         no socket at the path: every connect fails at once.
//   Refusing       a socket bound at the path that never listens: every connect is refused.
//   ClosingAtOnce  a thread accepts every connection and closes it unread.
//   NotReading     listens with the smallest queue and never accepts, so a second request finds
//                  the queue full. A daemon blocked on it would stop the test for good: after a
//                  generous time a guard closes the socket, which releases the daemon, and
//                  blocked_the_daemon() tells the test.
// The player owns its socket and thread; it removes its path when it goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class AudioPlayerMode { Normal, Absent, Refusing, ClosingAtOnce, NotReading };

class AudioPlayer {
  public:
    // Starts the player at `path` in `mode`; a socket that cannot be set up fails the test.
    AudioPlayer(std::string path, AudioPlayerMode mode);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer &) = delete;
    AudioPlayer &operator=(const AudioPlayer &) = delete;

    // Turns the player into a normal one. A player that was not reading keeps its socket: the
    // requests queued meanwhile are read by the next prompts().
    void become_normal();
    // The MsgState of every prompt request waiting at a normal player, oldest first; empty for
    // the other behaviours.
    std::vector<int32_t> prompts();
    // Whether the daemon stayed blocked on the player until the guard released it.
    bool blocked_the_daemon() const { return blocked_; }
    // The listening socket (-1 when there is none).
    int fd() const { return fd_; }
    // Forgets the socket without closing it: its user has closed it already.
    void forget_fd() { fd_ = -1; }

  private:
    void start(AudioPlayerMode mode);
    void stop_guard();
    void stop();

    std::string path_;
    AudioPlayerMode mode_ = AudioPlayerMode::Normal;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> blocked_{false};
};
