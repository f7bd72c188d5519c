// The 125 kHz card handler on a simulated board: reader, backlight, database, audio player and
// door together, as one loop pass sees them.
#include "app/card_events.h"
#include "app/door.h"
#include "app/local_socket.h"
#include "tests/app/door_app_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
class CardEventsTest : public DoorAppTest {
  protected:
    void SetUp() override {
        DoorAppTest::SetUp();
        ASSERT_EQ(change_power("ht"), 0);
        set_param("14101", "5");
        ASSERT_EQ(get_open_hold_tm(), 0);
        enrol({"00ab12cd", "ABCDEF01"});
        ASSERT_EQ(DB_Open(), 0);
        listen_audio();
    }
    void TearDown() override {
        if (audio_fd_ >= 0)
            ::close(audio_fd_);
        audio_fd_ = -1;
        DoorAppTest::TearDown();
    }

    // The stand-in audio player: a listening stream socket at the unit's audio path.
    void listen_audio() {
        audio_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = root() + AUDIO_SOCKET_PATH;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(audio_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(audio_fd_, 8), 0);
    }
    // The MsgState of every prompt request waiting at the audio player.
    std::vector<int32_t> prompts() {
        std::vector<int32_t> states;
        for (;;) {
            int c = ::accept4(audio_fd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0)
                break;
            NvramMsgHead head{};
            if (::recv(c, &head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head))
                states.push_back(head.MsgState);
            ::close(c);
        }
        return states;
    }
    // One handler poll with `number` in the field (0: none); its output.
    std::string poll(uint32_t *openwait, uint32_t number) {
        if (number)
            reader125k().present_card(number);
        testing::internal::CaptureStdout();
        EXPECT_EQ(operate_id125k_log(openwait), 0);
        return testing::internal::GetCapturedStdout();
    }

    int audio_fd_ = -1;
};

TEST_F(CardEventsTest, EnrolledCardOpensTheDoor) {
    uint32_t openwait = 0;
    int flags = ::fcntl(audio_fd_, F_GETFL);
    ::fcntl(audio_fd_, F_SETFL, flags | O_NONBLOCK);
    std::string out = poll(&openwait, 0x00AB12CD);
    EXPECT_NE(out.find("operate_id125k_log carId is:11211469*********\n"), std::string::npos);
    EXPECT_NE(out.find("\nUid uid_str is:00ab12cd*********\n"), std::string::npos);
    EXPECT_NE(out.find("\nThe card uid exist database*********\n"), std::string::npos);
    EXPECT_EQ(openwait, now_s());
    EXPECT_EQ(expander().signal("door_relay"), 1);
    EXPECT_EQ(backlight().level(), 5);
    EXPECT_EQ(prompts(), std::vector<int32_t>{PROMPT_CARD_ENROLLED});
}

TEST_F(CardEventsTest, UnknownCardGetsPromptTwoAndLeavesTheDoor) {
    ::fcntl(audio_fd_, F_SETFL, ::fcntl(audio_fd_, F_GETFL) | O_NONBLOCK);
    const std::pair<uint32_t, const char *> rows[] = {
        {0x80000001, "operate_id125k_log carId is:-2147483647*********\n"},
        {0xABCDEF01, "operate_id125k_log carId is:-1412567295*********\n"}, // stored upper-case
    };
    for (auto [number, line] : rows) {
        SCOPED_TRACE(line);
        uint32_t openwait = 0;
        std::string out = poll(&openwait, number);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(out.find("\nThe operate_id125k_log uid not exist database*********\n"),
                  std::string::npos);
        EXPECT_EQ(openwait, 0u);
        EXPECT_EQ(expander().signal("door_relay"), 0);
        EXPECT_EQ(backlight().level(), 5);
        EXPECT_EQ(prompts(), std::vector<int32_t>{PROMPT_CARD_UNKNOWN});
    }
}

TEST_F(CardEventsTest, NoCardNumbersProduceNoEvent) {
    ::fcntl(audio_fd_, F_SETFL, ::fcntl(audio_fd_, F_GETFL) | O_NONBLOCK);
    (void)backlight_timeout_check(); // dark, as after start-up
    board().events.clear();
    for (uint32_t number : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        uint32_t openwait = 0;
        reader125k().present_card(number);
        EXPECT_EQ(poll(&openwait, 0), "");
        EXPECT_EQ(openwait, 0u);
    }
    reader125k().fail_next(1, EIO); // a failed read is no card too
    uint32_t openwait = 0;
    EXPECT_EQ(poll(&openwait, 0), "");
    EXPECT_TRUE(board().events.empty());
    EXPECT_TRUE(prompts().empty());
}

TEST_F(CardEventsTest, EnrolledCardInsideTheHoldGetsItsPromptOnly) {
    ::fcntl(audio_fd_, F_SETFL, ::fcntl(audio_fd_, F_GETFL) | O_NONBLOCK);
    uint32_t openwait = 0;
    (void)poll(&openwait, 0x00AB12CD);
    const uint32_t first = openwait;
    advance_s(3);
    std::string out = poll(&openwait, 0x00AB12CD);
    EXPECT_NE(out.find("\nThe card uid exist database*********\n"), std::string::npos);
    EXPECT_EQ(out.find("open_the_door is close"), std::string::npos);
    EXPECT_EQ(openwait, first);
    EXPECT_EQ(prompts(), (std::vector<int32_t>{PROMPT_CARD_ENROLLED, PROMPT_CARD_ENROLLED}));
}

TEST_F(CardEventsTest, AbsentAudioPlayerDoesNotStopTheDoor) {
    ::close(audio_fd_);
    audio_fd_ = -1;
    uint32_t openwait = 0;
    (void)poll(&openwait, 0x00AB12CD);
    EXPECT_EQ(expander().signal("door_relay"), 1);
    EXPECT_NE(openwait, 0u);
}

TEST(CardIdText, UidBytesBecomeUpperCaseDigitsInOrder) {
    const uint8_t uid[10] = {0x04, 0xA2, 0xB3, 0xC4, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0x0a};
    const std::pair<size_t, const char *> rows[] = {
        {4, "04A2B3C4"}, {7, "04A2B3C45D6E7F"}, {10, "04A2B3C45D6E7F80910A"}, {5, ""}, {0, ""}};
    for (auto [len, text] : rows) {
        SCOPED_TRACE(len);
        char out[CARD_UID_TEXT_BYTES] = "junk";
        EXPECT_EQ(card_uid_text(uid, len, out), *text ? 0 : -1);
        EXPECT_STREQ(out, text);
    }
    char out[CARD_125K_TEXT_BYTES];
    card_125k_text(0x00AB12CD, out);
    EXPECT_STREQ(out, "00ab12cd");
    card_125k_text(0x80000001, out);
    EXPECT_STREQ(out, "80000001");
}
} // namespace
