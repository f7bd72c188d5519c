// The card handlers on a simulated board: reader, backlight, database, audio player and door
// together, as one loop pass sees them. The 13.56 MHz handler reads card models in the field of
// the reader chip model, with the reader started as the daemon starts it.
#include "app/card_events.h"
#include "app/door.h"
#include "app/local_socket.h"
#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "tests/app/door_app_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A card handler's surroundings: hold time 5 s, the user database open, and the stand-in audio
// player, a listening stream socket at the unit's audio path.
class CardHandlerTest : public DoorAppTest {
  protected:
    // The base set-up resets door_params and makes the fresh board, so the hold time can only be
    // stored and read back after it has run.
    void SetUp() override {
        DoorAppTest::SetUp();
        set_param("14101", "5");
        ASSERT_EQ(get_open_hold_tm(), 0);
    }

    // The table is filled through a connection of the test's own, which is closed again before the
    // daemon's side opens the database.
    void open_database(std::initializer_list<const char *> ids) {
        enrol(ids);
        ASSERT_EQ(DB_Open(), 0);
    }
};

class CardEventsTest : public CardHandlerTest {
  protected:
    void SetUp() override {
        CardHandlerTest::SetUp();
        ASSERT_EQ(change_power("ht"), 0);
        // The two IDs differ in letter case on purpose. The handler looks a number up as
        // lower-case hex, so 00ab12cd can be found while ABCDEF01 cannot.
        open_database({"00ab12cd", "ABCDEF01"});
        listen_audio();
    }

    // One handler poll with `number` in the field (0: none); its output.
    std::string poll(uint32_t *openwait, uint32_t number) {
        // A zero leaves the field as it is and does not take a card away, so a test can set up the
        // reader itself and then call poll with 0.
        if (number)
            reader125k().present_card(number);
        testing::internal::CaptureStdout();
        // The handler returns 0 whether a card was served, refused or absent, so what happened has
        // to be read from the output, openwait and the board.
        EXPECT_EQ(operate_id125k_log(openwait), 0);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(CardEventsTest, EnrolledCardOpensTheDoor) {
    uint32_t openwait = 0;
    // With O_NONBLOCK set, an accept on the listening socket fails at once when no connection is
    // pending, where it would otherwise wait for one.
    int flags = ::fcntl(audio_fd_, F_GETFL);
    ::fcntl(audio_fd_, F_SETFL, flags | O_NONBLOCK);
    std::string out = poll(&openwait, 0x00AB12CD);
    // The log gives the number in decimal, 0x00AB12CD being 11211469. The next line printed holds
    // the eight-digit hex text, leading zeros kept, which is the database key.
    EXPECT_NE(out.find("operate_id125k_log carId is:11211469*********\n"), std::string::npos);
    EXPECT_NE(out.find("\nUid uid_str is:00ab12cd*********\n"), std::string::npos);
    EXPECT_NE(out.find("\nThe card uid exist database*********\n"), std::string::npos);
    // openwait belongs to the caller and receives the second at which the door was opened. The
    // virtual clock has not moved since the poll, so the two are equal.
    EXPECT_EQ(openwait, now_s());
    EXPECT_EQ(expander().signal("door_relay"), 1);
    EXPECT_EQ(backlight().level(), 5);
    EXPECT_EQ(prompts(), std::vector<int32_t>{PROMPT_CARD_ENROLLED});
}

TEST_F(CardEventsTest, UnknownCardGetsPromptTwoAndLeavesTheDoor) {
    ::fcntl(audio_fd_, F_SETFL, ::fcntl(audio_fd_, F_GETFL) | O_NONBLOCK);
    // The decimal log line is signed, so numbers from 0x80000000 up come out negative: 0xABCDEF01
    // is 2882400001, and less 4294967296 that gives -1412567295. The second row also shows that
    // the lookup is case-sensitive, as abcdef01 does not match the stored ABCDEF01.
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
        // A refused card leaves openwait at 0, the value for a door that is not held open, yet it
        // lights the backlight just as an enrolled one does.
        EXPECT_EQ(openwait, 0u);
        EXPECT_EQ(expander().signal("door_relay"), 0);
        EXPECT_EQ(backlight().level(), 5);
        // Reading the prompts empties the queue, so the second row sees its own prompt and not the
        // first row's as well.
        EXPECT_EQ(prompts(), std::vector<int32_t>{PROMPT_CARD_UNKNOWN});
    }
}

TEST_F(CardEventsTest, NoCardNumbersProduceNoEvent) {
    ::fcntl(audio_fd_, F_SETFL, ::fcntl(audio_fd_, F_GETFL) | O_NONBLOCK);
    (void)backlight_timeout_check(); // dark, as after start-up
    // Cleared only after the backlight check, so that nothing the check did to the board counts
    // against the polls below.
    board().events.clear();
    // Both the all-zero and the all-ones number stand for an empty field. The card is presented
    // here directly because the poll helper takes 0 to mean "present nothing".
    for (uint32_t number : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        uint32_t openwait = 0;
        reader125k().present_card(number);
        EXPECT_EQ(poll(&openwait, 0), "");
        EXPECT_EQ(openwait, 0u);
    }
    // One failure is enough, since the handler is polled once more. It must end as quietly as an
    // empty field, with no output and no error result.
    reader125k().fail_next(1, EIO); // a failed read is no card too
    uint32_t openwait = 0;
    EXPECT_EQ(poll(&openwait, 0), "");
    // An empty event list covers the relay and the backlight together: a poll without a card may
    // not even light the screen.
    EXPECT_TRUE(board().events.empty());
    EXPECT_TRUE(prompts().empty());
}

TEST_F(CardEventsTest, EnrolledCardInsideTheHoldGetsItsPromptOnly) {
    ::fcntl(audio_fd_, F_SETFL, ::fcntl(audio_fd_, F_GETFL) | O_NONBLOCK);
    uint32_t openwait = 0;
    (void)poll(&openwait, 0x00AB12CD);
    const uint32_t first = openwait;
    // Three seconds is less than the hold of 5, so the second poll falls while the door is still
    // held open.
    advance_s(3);
    std::string out = poll(&openwait, 0x00AB12CD);
    EXPECT_NE(out.find("\nThe card uid exist database*********\n"), std::string::npos);
    // open_the_door prints this text when it opens, so its absence shows that the handler did not
    // open the door a second time.
    EXPECT_EQ(out.find("open_the_door is close"), std::string::npos);
    // The hold is not extended: openwait keeps the first card's second, and a card left at the
    // reader cannot keep the door open by being read repeatedly.
    EXPECT_EQ(openwait, first);
    EXPECT_EQ(prompts(), (std::vector<int32_t>{PROMPT_CARD_ENROLLED, PROMPT_CARD_ENROLLED}));
}

TEST_F(CardEventsTest, AbsentAudioPlayerDoesNotStopTheDoor) {
    ::close(audio_fd_);
    // The -1 tells TearDown that the descriptor is already closed. It then makes the player forget
    // its number, which could by then belong to another open file.
    audio_fd_ = -1;
    uint32_t openwait = 0;
    (void)poll(&openwait, 0x00AB12CD);
    // The socket's path may still exist, but nobody listens on it. The failed prompt must not keep
    // the relay from switching or openwait from being set.
    EXPECT_EQ(expander().signal("door_relay"), 1);
    EXPECT_NE(openwait, 0u);
}

// The 13.56 MHz handler with the reader started; 04A2B3C4 and 045A1C72E13F80 are enrolled, and
// 0411aabb is stored in lower case.
class Pn512HandlerTest : public CardHandlerTest {
  protected:
    void SetUp() override {
        CardHandlerTest::SetUp();
        // The start-up messages are captured to keep them out of the test's output, and are shown
        // only if the start fails.
        testing::internal::CaptureStdout();
        const int init = pn512_init();
        const std::string init_log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(init, 0) << init_log;
        chip_ = board_model<Rc523Model>(board());
        ASSERT_NE(chip_, nullptr);
        // The 13.56 MHz handler looks up upper-case text, the opposite of the 125 kHz one, so the
        // first two IDs can be found and the lower-case one cannot.
        open_database({"04A2B3C4", "045A1C72E13F80", "0411aabb"});
        listen_audio();
    }
    void TearDown() override {
        // The reader is stopped before the base tear-down, in the reverse order of the set-up.
        testing::internal::CaptureStdout();
        (void)pn512_exit();
        testing::internal::GetCapturedStdout();
        CardHandlerTest::TearDown();
    }

    // Puts a card model of `kind` with `uid` into the chip's field.
    void add_card(const std::string &kind, const std::vector<uint8_t> &uid) {
        // If no model can be made for the kind and UID, the reason is left in `error` and shown.
        // The assertion leaves only this helper, so the calling test runs on with nothing added to
        // the field.
        std::string error;
        auto card = field_card_make(kind, uid, std::nullopt, std::nullopt, error);
        ASSERT_NE(card, nullptr) << error;
        chip_->add_card(card);
    }
    // One handler poll; its result, output in `out`.
    int poll(uint32_t *openwait) {
        // Text still buffered from before would otherwise be flushed into the capture and be taken
        // for the handler's output.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        const int result = operate_pn512_log(openwait);
        std::fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        return result;
    }
    bool printed(const std::string &text) const { return out.find(text) != std::string::npos; }

    // Borrowed from the board, which owns the model.
    Rc523Model *chip_ = nullptr;
    // Replaced at each poll, so printed() looks at the latest poll only.
    std::string out;
};

struct Pn512CardRow {
    const char *kind;
    std::vector<uint8_t> uid;
    int code;            // the handler's result: the family code
    // For a UID of 4 bytes this is 8 digits, for one of 7 bytes 14.
    const char *id_text; // the ID text looked up
    // An empty string means that the handler must print no card type line at all.
    const char *type_line;
    // Whether the lookup is expected to succeed, which is not the same as the ID being stored in
    // some spelling.
    bool enrolled;
};

// GoogleTest finds this function by its name and argument type and uses it to show the row in test
// listings and failures.
void PrintTo(const Pn512CardRow &row, std::ostream *os) {
    *os << row.kind << " " << row.id_text;
}

class Pn512CardTest : public Pn512HandlerTest, public testing::WithParamInterface<Pn512CardRow> {};

// Two of the unknown cards differ from an enrolled one only in the last byte, C5 against C4 and 81
// against 80, so a lookup by part of the ID would wrongly open the door.
const Pn512CardRow PN512_CARD_ROWS[] = {
    {"classic-1k",
     {0x04, 0xA2, 0xB3, 0xC4},
     int(CARD_MFC_1K),
     "04A2B3C4",
     "\nCardType is mifare classic 1K\n",
     true},
    {"desfire-ev1",
     {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80},
     int(CARD_DESFIRE),
     "045A1C72E13F80",
     "\nCardType is mifare DESFire\n",
     true},
    {"classic-4k",
     {0x04, 0xA2, 0xB3, 0xC5},
     int(CARD_MFC_4K),
     "04A2B3C5",
     "\nCardType is mifare classic 4K\n",
     false},
    // Stored as 0411aabb: the lookup is by the upper-case text and finds nothing.
    {"classic-1k",
     {0x04, 0x11, 0xAA, 0xBB},
     int(CARD_MFC_1K),
     "0411AABB",
     "\nCardType is mifare classic 1K\n",
     false},
    {"ultralight",
     {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x81},
     int(CARD_MFUL),
     "045A1C72E13F81",
     "",
     false},
};

TEST_P(Pn512CardTest, IdTextDecidesPromptAndDoor) {
    const Pn512CardRow &row = GetParam();
    add_card(row.kind, row.uid);
    board().events.clear();
    uint32_t openwait = 0;
    // The result names the card's family and says nothing about access: an unknown card returns
    // its code just as an enrolled one does.
    EXPECT_EQ(poll(&openwait), row.code) << out;
    if (*row.type_line) {
        EXPECT_TRUE(printed(row.type_line)) << out;
    } else {
        EXPECT_FALSE(printed("CardType is")) << out;
    }
    EXPECT_TRUE(printed("\nUid len is:" + std::to_string(row.uid.size()) + "*********\n")) << out;
    EXPECT_TRUE(printed("\nThe card type ID is:" + std::to_string(row.code) + "\n")) << out;
    EXPECT_TRUE(printed(std::string("\n********userID:") + row.id_text + "**********\n")) << out;
    EXPECT_EQ(backlight().level(), 5);
    if (row.enrolled) {
        EXPECT_TRUE(printed("\nThe card uid exist database*********\n")) << out;
        EXPECT_TRUE(printed("### tm = " + std::to_string(now_s()) + " ### \n")) << out;
        EXPECT_EQ(openwait, now_s());
        EXPECT_EQ(expander().signal("door_relay"), 1);
        EXPECT_EQ(prompts(), std::vector<int32_t>{PROMPT_CARD_ENROLLED});
    } else {
        EXPECT_TRUE(printed("\nThe card uid not exist database*********\n")) << out;
        // The tm line goes with an opening, so a refused card must not print it.
        EXPECT_FALSE(printed("### tm")) << out;
        EXPECT_EQ(openwait, 0u);
        EXPECT_EQ(expander().signal("door_relay"), 0);
        EXPECT_EQ(prompts(), std::vector<int32_t>{PROMPT_CARD_UNKNOWN});
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, Pn512CardTest, testing::ValuesIn(PN512_CARD_ROWS));

TEST_F(Pn512HandlerTest, NoCardDoesNothing) {
    board().events.clear();
    uint32_t openwait = 0;
    EXPECT_EQ(poll(&openwait), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(openwait, 0u);
    EXPECT_TRUE(prompts().empty());
    // Only a change of the backlight is ruled out here. Other board events are let pass, unlike in
    // the 125 kHz test, which wants none.
    for (const SimEvent &e : board().events)
        EXPECT_NE(e.signal, "backlight_level") << e.value;
}

TEST_F(Pn512HandlerTest, EnrolledCardWhileTheDoorIsHeldGetsItsPromptOnly) {
    add_card("classic-1k", {0x04, 0xA2, 0xB3, 0xC4});
    uint32_t openwait = 0;
    ASSERT_EQ(poll(&openwait), int(CARD_MFC_1K)) << out;
    const uint32_t first = openwait;
    ASSERT_EQ(first, now_s());
    advance_s(3);
    // The card model was never taken out of the field, so this poll finds the same card again and
    // still returns its family code although the door is not opened.
    EXPECT_EQ(poll(&openwait), int(CARD_MFC_1K)) << out;
    EXPECT_TRUE(printed("\nThe card uid exist database*********\n")) << out;
    EXPECT_FALSE(printed("### tm")) << out;
    EXPECT_EQ(openwait, first);
    EXPECT_EQ(expander().signal("door_relay"), 1);
    EXPECT_EQ(prompts(), (std::vector<int32_t>{PROMPT_CARD_ENROLLED, PROMPT_CARD_ENROLLED}));
}

TEST_F(Pn512HandlerTest, SevenByteNuidClassicIsAUidLengthError) {
    // Enrolled under its 7-byte ID: the handler must still not open, since no UID is handed back.
    db_exec("INSERT INTO userinfo(ID) VALUES('045A1C72E13F82')");
    add_card("classic-1k", {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x82});
    board().events.clear();
    uint32_t openwait = 0;
    // The family is recognised and printed, but the UID comes back with length 0. The handler then
    // gives up before the lookup with -1, unlike the 0 for an empty field, and neither prompt nor
    // backlight follows.
    EXPECT_EQ(poll(&openwait), -1) << out;
    EXPECT_TRUE(printed("\nUid len is:0*********\n")) << out;
    EXPECT_TRUE(printed("\nThe card type ID is:" + std::to_string(int(CARD_MFC_1K_NUID)) + "\n"))
        << out;
    EXPECT_TRUE(printed("\nThe uid len error*********\n")) << out;
    EXPECT_FALSE(printed("userID:")) << out;
    EXPECT_EQ(openwait, 0u);
    EXPECT_EQ(expander().signal("door_relay"), 0);
    EXPECT_TRUE(prompts().empty());
    for (const SimEvent &e : board().events)
        EXPECT_NE(e.signal, "backlight_level") << e.value;
}

TEST(CardIdText, UidBytesBecomeUpperCaseDigitsInOrder) {
    const uint8_t uid[10] = {0x04, 0xA2, 0xB3, 0xC4, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0x0a};
    // Only lengths of 4, 7 and 10 bytes give a text, of two digits a byte with zeros kept, so 0x0a
    // ends the longest one as 0A. Lengths 5 and 0 are refused.
    const std::pair<size_t, const char *> rows[] = {
        {4, "04A2B3C4"}, {7, "04A2B3C45D6E7F"}, {10, "04A2B3C45D6E7F80910A"}, {5, ""}, {0, ""}};
    for (auto [len, text] : rows) {
        SCOPED_TRACE(len);
        // Starting from a non-empty text shows that a refused length clears the buffer and does
        // not leave an old ID behind in it.
        char out[CARD_UID_TEXT_BYTES] = "junk";
        EXPECT_EQ(card_uid_text(uid, len, out), *text ? 0 : -1);
        EXPECT_STREQ(out, text);
    }
    char out[CARD_125K_TEXT_BYTES];
    card_125k_text(0x00AB12CD, out);
    EXPECT_STREQ(out, "00ab12cd");
    // With the top bit set the number is still written as plain hex, although the log prints it as
    // a negative decimal.
    card_125k_text(0x80000001, out);
    EXPECT_STREQ(out, "80000001");
}
} // namespace
