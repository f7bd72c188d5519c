// Local socket messaging against real Unix sockets in the test's board root.
#include "app/local_socket.h"
#include "app/log.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int count_open_fds() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir))
        count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

// A listening stream socket at a path of the board root: the stand-in audio player.
class Listener {
  public:
    explicit Listener(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 4))
            ADD_FAILURE() << "listen on " << path << ": " << std::strerror(errno);
    }
    ~Listener() { close(fd_); }
    // Accepts the next connection and reads everything it sent until it closed.
    std::vector<uint8_t> accept_all() {
        int c = accept(fd_, nullptr, nullptr);
        std::vector<uint8_t> bytes;
        uint8_t buf[64];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        close(c);
        return bytes;
    }

    // Takes the oldest queued connection and closes it unread (a player that got going again).
    bool take_one() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0)
            return false;
        close(c);
        return true;
    }

  private:
    int fd_;
};

class LocalSocketTest : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        log_init();
    }
    std::string unit(const char *path) const { return root() + path; }
};

TEST_F(LocalSocketTest, DoorSocketReplacesAStaleFileAndIsOwnerAndGroupOnly) {
    // A regular file left where the socket goes, and a permissive umask.
    int stale = open(unit("/tmp/door_ns").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(stale, 0);
    close(stale);
    mode_t old_umask = umask(0);
    sockaddr_un addr;
    socklen_t len = 0;
    int sock = LocalSocketCreate("/tmp/door_ns", &addr, &len);
    umask(old_umask);
    ASSERT_GT(sock, 0);

    struct stat st {};
    ASSERT_EQ(stat(unit("/tmp/door_ns").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(len, std::strlen(unit("/tmp/door_ns").c_str()) + 2);
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);

    // It receives a datagram sent to the path.
    int client = socket(AF_UNIX, SOCK_DGRAM, 0);
    int32_t type = 1;
    ASSERT_EQ(sendto(client, &type, sizeof type, 0, reinterpret_cast<sockaddr *>(&addr), len), 4);
    AlarmMsg msg{};
    EXPECT_EQ(recv(sock, &msg, sizeof msg, 0), 4);
    EXPECT_EQ(msg.almType, 1);
    close(client);
    close(sock);
}

TEST_F(LocalSocketTest, DoorSocketInAMissingDirectoryFailsAndLeavesNothingOpen) {
    ASSERT_EQ(rmdir(unit("/tmp").c_str()), 0);
    int before = count_open_fds();
    sockaddr_un addr;
    socklen_t len = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(LocalSocketCreate("/tmp/door_ns", &addr, &len), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bind sock = "), std::string::npos) << out;
    EXPECT_EQ(count_open_fds(), before);
}

TEST_F(LocalSocketTest, PromptPutsExactlyEightLittleEndianBytesOnTheWire) {
    struct Row {
        int32_t state;
        std::array<uint8_t, 8> wire;
    };
    const Row rows[] = {
        {PROMPT_CARD_ENROLLED, {0x01, 0, 0, 0, 0x00, 0x04, 0, 0}},
        {PROMPT_CARD_UNKNOWN, {0x02, 0, 0, 0, 0x00, 0x04, 0, 0}},
    };
    Listener player(unit("/tmp/audioPlaySockFile"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.state);
        testing::internal::CaptureStdout();
        EXPECT_EQ(local_msg_send(AUDIO_SOCKET_PATH, row.state), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("=====MsgState = " + std::to_string(row.state)), std::string::npos);
        std::vector<uint8_t> got = player.accept_all();
        EXPECT_EQ(got, std::vector<uint8_t>(row.wire.begin(), row.wire.end()));
    }
}

TEST_F(LocalSocketTest, AbsentPlayerFailsWithoutSleepingOrLeakingASocket) {
    int before = count_open_fds();
    uint64_t start_us = board_now_us(board());
    testing::internal::CaptureStdout();
    EXPECT_EQ(local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_ENROLLED), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("connect:: "), std::string::npos) << out;
    EXPECT_NE(out.find("[webs]creat local sock err..."), std::string::npos) << out;
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_EQ(board_now_us(board()), start_us);
}

// A player that hangs keeps listening but takes no connection: once its queue is full a
// connect waits until it takes one. The daemon's loop must not wait for it.
class HungPlayerTest : public LocalSocketTest {
  protected:
    void SetUp() override {
        LocalSocketTest::SetUp();
        player_ = std::make_unique<Listener>(unit(AUDIO_SOCKET_PATH));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, unit(AUDIO_SOCKET_PATH).c_str(), sizeof addr.sun_path - 1);
        // Queue connections of our own until the player's queue is full.
        for (int i = 0; i < 64; ++i) {
            int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                ASSERT_EQ(errno, EAGAIN);
                close(c);
                full_ = true;
                break;
            }
            queued_.push_back(c);
        }
        ASSERT_TRUE(full_);
        // Should the call wait for the player after all, the test ends here instead of hanging.
        alarm(60);
    }
    void TearDown() override {
        alarm(0);
        for (int c : queued_)
            close(c);
    }

    std::unique_ptr<Listener> player_;
    std::vector<int> queued_;
    bool full_ = false;
};

TEST_F(HungPlayerTest, PromptIsLostAndTheCallReturnsInVirtualTime) {
    int before = count_open_fds();
    uint64_t start_us = board_now_us(board());
    testing::internal::CaptureStdout();
    EXPECT_EQ(local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_UNKNOWN), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("connect:: "), std::string::npos) << out;
    EXPECT_NE(out.find("[webs]creat local sock err..."), std::string::npos) << out;
    EXPECT_EQ(count_open_fds(), before);
    // A few short retries, then the prompt is given up: well inside one loop pass.
    EXPECT_GT(board_now_us(board()), start_us);
    EXPECT_LE(board_now_us(board()) - start_us, 100000u);
}

TEST_F(HungPlayerTest, PlayerThatTakesAConnectionDuringTheRetriesGetsThePrompt) {
    // The player takes the first queued connection while the daemon waits to retry.
    bool taken = false;
    sim_local_set_sleep_hook([&](useconds_t) {
        if (!taken)
            taken = player_->take_one();
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(local_msg_send(AUDIO_SOCKET_PATH, PROMPT_CARD_ENROLLED), 0);
    (void)testing::internal::GetCapturedStdout();
    sim_local_set_sleep_hook(nullptr);
    EXPECT_TRUE(taken);
}

TEST(SendN, RefusesBadArgumentsAndSendsNothingForZeroLength) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char byte = 'x';
    EXPECT_EQ(send_n(pair[0], &byte, 0), 0);
    EXPECT_EQ(send_n(pair[0], nullptr, 1), -1);
    EXPECT_EQ(send_n(-1, &byte, 1), -1);
    EXPECT_EQ(send_n(pair[0], &byte, -1), -1);
    char got;
    EXPECT_EQ(recv(pair[1], &got, 1, MSG_DONTWAIT), -1); // nothing was sent
    close(pair[0]);
    close(pair[1]);
}

TEST_F(LocalSocketTest, PeerThatClosedGivesAnErrorNotASignal) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    NvramMsgHead head{1, NVRAM_MSG_LEN};
    char body[1];
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_msg_head(pair[0], &head, body), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[webs]socket error....\n[webs]Nvram head err\n"), std::string::npos) << out;
    close(pair[0]);
}

// A non-blocking sender whose peer reads only while the sender sleeps: real EAGAIN from a full
// socket buffer, drained by the peer at chosen retries.
class SendNRetryTest : public LocalSocketTest {
  protected:
    void SetUp() override {
        LocalSocketTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        int small = 4096;
        setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(pair_[0], F_SETFL, fcntl(pair_[0], F_GETFL) | O_NONBLOCK);
        fcntl(pair_[1], F_SETFL, fcntl(pair_[1], F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        close(pair_[0]);
        close(pair_[1]);
    }
    // Fills the sender's buffer until send would block.
    void fill() {
        char chunk[512] = {};
        while (send(pair_[0], chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }
    // Bytes one send() call puts into the empty socket before it would block: what the
    // kernel's buffer takes at once, which differs between kernels and their settings.
    size_t one_send_bytes() {
        std::vector<char> big(1 << 20);
        ssize_t n = send(pair_[0], big.data(), big.size(), MSG_DONTWAIT);
        drain();
        received.clear();
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Reads everything waiting at the peer, appending it to `received`.
    void drain() {
        char buf[65536];
        ssize_t n;
        while ((n = recv(pair_[1], buf, sizeof buf, 0)) > 0)
            received.insert(received.end(), buf, buf + n);
    }
    int pair_[2];
    std::vector<char> received;
};

struct RetryRow {
    int drain_at_sleep; // the peer reads during this sleep (0: never)
    int result;
    int sleeps;
};

void PrintTo(const RetryRow &row, std::ostream *os) {
    *os << "peer reads at sleep " << row.drain_at_sleep;
}

// One row per socket pair: a row that left bytes or a sleep hook behind cannot decide the next.
class SendNRetryRowTest : public SendNRetryTest, public testing::WithParamInterface<RetryRow> {};

const RetryRow RETRY_ROWS[] = {{1, 8, 1}, {5, 8, 5}, {0, -1, 5}};

TEST_P(SendNRetryRowTest, FiveEagainRetriesThenSuccessButNotASixth) {
    const RetryRow &row = GetParam();
    fill();
    int sleeps = 0;
    sim_local_set_sleep_hook([&](useconds_t us) {
        EXPECT_EQ(us, 10000u);
        if (++sleeps == row.drain_at_sleep)
            drain();
    });
    const char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_n(pair_[0], payload, 8), row.result);
    std::string out = testing::internal::GetCapturedStdout();
    sim_local_set_sleep_hook(nullptr);
    EXPECT_EQ(sleeps, row.sleeps);
    EXPECT_NE(
        out.find("[webs]socket send_n EAGAIN try_count:" + std::to_string(row.sleeps) + " error"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("[webs]Error try 5 times failure") != std::string::npos, row.result < 0)
        << out;
    // What arrived: the filler, then the payload exactly when send_n succeeded.
    drain();
    const bool payload_arrived =
        received.size() >= 8 && std::equal(payload, payload + 8, received.end() - 8);
    EXPECT_EQ(payload_arrived, row.result == 8);
}

INSTANTIATE_TEST_SUITE_P(Rows, SendNRetryRowTest, testing::ValuesIn(RETRY_ROWS));

TEST_F(SendNRetryTest, PartialSendsDeliverEveryByteInOrder) {
    // Two and a half buffers' worth, measured on this kernel: send() accepts part of it,
    // blocks, and goes on after the peer has read during the retry sleep. The peer empties
    // the socket at every sleep, so the payload needs about two retries, well inside the
    // budget of five, whatever the kernel's buffer size.
    const size_t buffer_bytes = one_send_bytes();
    ASSERT_GT(buffer_bytes, 0u);
    std::vector<char> payload(buffer_bytes * 5 / 2);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + 1);
    int sleeps = 0;
    sim_local_set_sleep_hook([&](useconds_t) {
        ++sleeps;
        drain();
    });
    testing::internal::CaptureStdout();
    int result = send_n(pair_[0], payload.data(), static_cast<int>(payload.size()));
    std::string out = testing::internal::GetCapturedStdout();
    drain();
    EXPECT_EQ(result, static_cast<int>(payload.size())) << out;
    EXPECT_EQ(received, payload);
    EXPECT_GE(sleeps, 1) << out; // the payload did not fit at once
}

} // namespace
