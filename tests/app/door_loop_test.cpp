// The daemon's loop on a sim-local unit in virtual time: what nothing outside the daemon may
// take from it (a stop leaves the door locked; a path taken from the door socket does not stop
// card service; a reader that failed to start is started again, at most once a second).
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "sim/models/nvram_model.h"
#include "sim/models/rc523_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/loop_unit.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A 125 kHz unit on the unit harness (hold time 60 s, card 00ab12cd enrolled); the daemon
// starts with start().
class DoorLoopTest : public testing::Test {
  protected:
    static constexpr uint32_t ENROLLED_CARD = 0x00AB12CD;

    void SetUp() override {
        unit_.set_param("14101", "60");
        unit_.set_param("14105", "0"); // the 125 kHz unit
        unit_.enrol({"00ab12cd"});
    }
    void TearDown() override {
        sim_local_set_sleep_hook({});
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
    }
    void start() { ASSERT_EQ(unit_.start(), 0); }
    int pass() { return unit_.pass(); }
    bool send_sip() { return unit_.send_sip(); }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    int relay() { return unit_.relay(); }
    Rfid125kModel &reader125k() { return unit_.model<Rfid125kModel>(); }
    Tca6424aModel &expander() { return unit_.model<Tca6424aModel>(); }
    const std::string &root() const { return unit_.root(); }
    uint32_t now_s() { return unit_.now_s(); }
    void advance_s(uint32_t seconds) { unit_.advance_s(seconds); }

    LoopUnit unit_;
    DoorLoop &loop_ = unit_.loop();
    const std::string &log_ = unit_.log(); // what the daemon printed in start() and pass()
};

TEST_F(DoorLoopTest, StopSignalEndsTheLoopAfterItsPassWithTheDoorLocked) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        start();
        reader125k().present_card(ENROLLED_CARD);
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(relay(), 1);
        reader125k().remove_card();

        // The signal comes while the pass waits for a datagram.
        door_loop_catch_stop_signals();
        int waits = 0;
        sim_local_set_sleep_hook([&](useconds_t) {
            if (waits++ == 0)
                std::raise(sig);
        });
        testing::internal::CaptureStdout();
        const int status = door_loop_run(&loop_);
        const std::string out = testing::internal::GetCapturedStdout();
        sim_local_set_sleep_hook({});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(waits, 1) << "the loop went on after the signal's pass";
        EXPECT_EQ(relay(), 0) << "the door was left open";
        EXPECT_NE(out.find("doord stopped, door locked"), std::string::npos) << out;
        EXPECT_FALSE(door_loop_stop_requested()) << "the honoured stop request stayed";
        ::close(std::exchange(loop_.sock, -1));
    }
}

TEST_F(DoorLoopTest, StopWhenTheExpanderFailsReportsTheDoorNotLocked) {
    start();
    reader125k().present_card(ENROLLED_CARD);
    ASSERT_EQ(pass(), 0);
    ASSERT_EQ(relay(), 1);
    expander().fail_next(100, EIO);
    door_loop_request_stop();
    testing::internal::CaptureStdout();
    EXPECT_EQ(door_loop_run(&loop_), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("doord stopped, the door could not be locked"), std::string::npos) << out;
    expander().fail_next(0, EIO);
}

TEST_F(DoorLoopTest, DirectoryAtTheSocketPathDoesNotStopCardService) {
    const std::string path = root() + DOOR_SOCKET_PATH;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); // any local user can make one in /tmp
    start();
    EXPECT_LT(loop_.sock, 0);
    EXPECT_NE(log_.find("LocalSocketCreate /tmp/door_ns error"), std::string::npos) << log_;

    reader125k().present_card(ENROLLED_CARD);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(relay(), 1) << "a card was not served without the socket";
    reader125k().remove_card();

    // Once the path is free, the socket comes back within the retry interval.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    const uint32_t freed_s = now_s();
    while (loop_.sock < 0 && now_s() - freed_s <= DOOR_SOCKET_RETRY_S + 1)
        ASSERT_EQ(pass(), 0);
    ASSERT_GE(loop_.sock, 0) << "the socket did not come back";
    const uint32_t before = loop_.openwait;
    advance_s(1);
    ASSERT_TRUE(send_sip());
    ASSERT_EQ(pass(), 0);
    EXPECT_GT(loop_.openwait, before) << "a SIP request was not served";
}

TEST_F(DoorLoopTest, ReaderThatFailedToStartIsStartedAgainAtMostOnceASecond) {
    unit_.set_param("14105", "1");
    unit_.model<Rc523Model>().present = false;
    start();
    EXPECT_FALSE(loop_.reader_up);
    const size_t attempts_at_start = count(log_, "\nStart\n");
    const uint32_t first_s = now_s();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(pass(), 0);
    const uint32_t seconds = now_s() - first_s;
    const size_t retries = count(log_, "\nStart\n") - attempts_at_start;
    EXPECT_GE(retries, 2u);
    EXPECT_LE(retries, seconds + 1) << "the reader was started more often than once a second";

    unit_.model<Rc523Model>().present = true;
    advance_s(1);
    ASSERT_EQ(pass(), 0);
    EXPECT_TRUE(loop_.reader_up) << "the reader did not come back";
}

} // namespace

namespace {

// A parameter store that fails while a 125 kHz unit starts: the daemon cannot read which reader
// the unit has, serves with the 13.56 MHz reader meanwhile, and once the store answers starts
// the 125 kHz reader it names, so the unit's cards open the door again without a restart.
TEST_F(DoorLoopTest, ReaderTypeIsReadAgainOnceTheParameterStoreAnswers) {
    unit_.model<NvramModel>().present = false;
    start();
    EXPECT_FALSE(loop_.reader_type_known);
    EXPECT_NE(loop_.reader_type, 0);

    unit_.model<NvramModel>().present = true;
    advance_s(1);
    ASSERT_EQ(pass(), 0);
    EXPECT_TRUE(loop_.reader_type_known);
    EXPECT_EQ(loop_.reader_type, 0);
    EXPECT_TRUE(loop_.reader_up) << "the 125 kHz reader was not started";

    reader125k().present_card(ENROLLED_CARD);
    for (int i = 0; i < 2 && relay() != 1; ++i)
        ASSERT_EQ(pass(), 0);
    EXPECT_EQ(relay(), 1) << "the unit's card did not open the door";
}

} // namespace
