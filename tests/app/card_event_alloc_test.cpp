// The daemon's card event takes no heap memory of its own: every allocation made while a card
// handler runs is SQLite's, looking the card up. Counted on a fresh simulated board per table
// row, with the reader started and the database opened as the daemon starts them; SQLite's own
// allocations are counted apart through its memory methods and must make up the whole count.
#include "app/card_events.h"
#include "app/door.h"
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "devices/rfid125k.h"
#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "tests/app/door_app_fixture.h"
#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// SQLite's memory methods with a count in front of every allocation, by the counter's rule.
sqlite3_mem_methods g_sqlite_default{};
std::atomic<uint64_t> g_sqlite_allocations{0};

void *sqlite_counting_malloc(int size) {
    if (alloc_counter_counting())
        g_sqlite_allocations.fetch_add(1, std::memory_order_relaxed);
    return g_sqlite_default.xMalloc(size);
}

void *sqlite_counting_realloc(void *block, int size) {
    if (size > 0 && alloc_counter_counting())
        g_sqlite_allocations.fetch_add(1, std::memory_order_relaxed);
    return g_sqlite_default.xRealloc(block, size);
}

// Puts the counting methods in front of SQLite's default ones, once per process. SQLite takes
// new memory methods only while it is shut down, so no connection may be open.
void sqlite_count_allocations() {
    static bool installed = false;
    if (installed)
        return;
    // Initialising fills in the default methods; they are read back once SQLite is down again.
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_default), SQLITE_OK);
    ASSERT_NE(g_sqlite_default.xMalloc, nullptr);
    sqlite3_mem_methods counting = g_sqlite_default;
    counting.xMalloc = sqlite_counting_malloc;
    counting.xRealloc = sqlite_counting_realloc;
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &counting), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    installed = true;
}

enum class Unit { Reader13M, Reader125k };

struct EventRow {
    const char *name;
    Unit unit;
    const char *kind;         // 13.56 MHz: the card's kind ("" for an empty field)
    std::vector<uint8_t> uid; // 13.56 MHz: its UID
    uint32_t number;          // 125 kHz: the card number (0 for none)
    bool enrolled;
    bool allocate_on_purpose; // the control row: one allocation of the test's own in the count
    bool audio_player = true; // false: nobody listens at the audio socket
    bool user_table = true;   // false: the database file has no user table
    const char *failing_device = ""; // a device whose every driver request fails
};

void PrintTo(const EventRow &row, std::ostream *os) {
    *os << row.name;
}

const EventRow EVENT_ROWS[] = {
    {"Classic1kEnrolled", Unit::Reader13M, "classic-1k", {0x04, 0xA2, 0xB3, 0xC4}, 0, true, false},
    {"Classic4kNotEnrolled",
     Unit::Reader13M,
     "classic-4k",
     {0x04, 0xA2, 0xB3, 0xC5},
     0,
     false,
     false},
    {"DesfireEnrolled",
     Unit::Reader13M,
     "desfire-ev1",
     {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80},
     0,
     true,
     false},
    {"UltralightNotEnrolled",
     Unit::Reader13M,
     "ultralight",
     {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x81},
     0,
     false,
     false},
    {"Classic1kTenByteUidEnrolled",
     Unit::Reader13M,
     "classic-1k",
     {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99},
     0,
     true,
     false},
    {"EmptyField", Unit::Reader13M, "", {}, 0, false, false},
    {"Card125kEnrolled", Unit::Reader125k, "", {}, 0x00AB12CD, true, false},
    {"Card125kNotEnrolled", Unit::Reader125k, "", {}, 0x80000001, false, false},
    {"No125kCard", Unit::Reader125k, "", {}, 0, false, false},
    // Failure paths: the prompt cannot be sent; the lookup fails (no card is enrolled then).
    {"AudioPlayerAbsent",
     Unit::Reader13M,
     "classic-1k",
     {0x04, 0xA2, 0xB3, 0xC4},
     0,
     true,
     false,
     false},
    {"NoUserTable", Unit::Reader125k, "", {}, 0x00AB12CD, false, false, true, false},
    // Failing devices: the backlight, and the expander (the relay cannot be switched).
    {"BacklightFails",
     Unit::Reader13M,
     "desfire-ev1",
     {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80},
     0,
     true,
     false,
     true,
     true,
     MP3309A_PATH},
    {"ExpanderFails", Unit::Reader125k, "", {}, 0x00AB12CD, true, false, true, true, TCA6424A_PATH},
    {"ControlClassic1kEnrolled",
     Unit::Reader13M,
     "classic-1k",
     {0x04, 0xA2, 0xB3, 0xC4},
     0,
     true,
     true},
    {"ControlCard125kNotEnrolled", Unit::Reader125k, "", {}, 0x80000001, false, true},
};

// The ID text a row's card is looked up by.
std::string id_text(const EventRow &row) {
    char text[CARD_UID_TEXT_BYTES] = {};
    if (row.unit == Unit::Reader125k)
        card_125k_text(row.number, text);
    else if (card_uid_text(row.uid.data(), row.uid.size(), text) != 0)
        return "";
    return text;
}

// A unit of the row's reader type, started as the daemon starts it: hold time 5 s, the reader
// up, the user database open with the row's card enrolled (or another one), and the stand-in
// audio player listening.
class CardEventAllocTest : public DoorAppTest, public testing::WithParamInterface<EventRow> {
  protected:
    void SetUp() override {
        DoorAppTest::SetUp();
        sqlite_count_allocations();
        set_param("14101", "5");
        ASSERT_EQ(get_open_hold_tm(), 0);
        const EventRow &row = GetParam();
        testing::internal::CaptureStdout();
        const int init = row.unit == Unit::Reader13M ? pn512_init() : rfid125k_init();
        const std::string init_log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(init, 0) << init_log;
        if (row.unit == Unit::Reader13M && *row.kind) {
            std::string error;
            auto card = field_card_make(row.kind, row.uid, std::nullopt, std::nullopt, error);
            ASSERT_NE(card, nullptr) << error;
            auto *chip = board_model<Rc523Model>(board());
            ASSERT_NE(chip, nullptr);
            chip->add_card(card);
        }
        const std::string id = id_text(row);
        if (row.user_table)
            enrol({"0000AAAA", row.enrolled ? id.c_str() : "0000BBBB"});
        else
            db_exec("CREATE TABLE other(x)");
        testing::internal::CaptureStdout();
        ASSERT_EQ(DB_Open(), 0);
        (void)testing::internal::GetCapturedStdout();
        if (row.audio_player)
            listen_audio();
        if (*row.failing_device) {
            DeviceModel *device = board_device(board(), row.failing_device);
            ASSERT_NE(device, nullptr) << row.failing_device;
            device->fail_next(1000000, EIO);
        }
    }
    void TearDown() override {
        if (GetParam().unit == Unit::Reader13M) {
            testing::internal::CaptureStdout();
            (void)pn512_exit();
            (void)testing::internal::GetCapturedStdout();
        }
        DoorAppTest::TearDown();
    }

    struct Counted {
        uint64_t total = 0;
        uint64_t sqlite = 0;
    };
    // One card event of the row's handler, counted; its log in `out`.
    Counted event(uint32_t *openwait) {
        const EventRow &row = GetParam();
        if (row.unit == Unit::Reader125k && row.number)
            reader125k().present_card(row.number);
        Counted counted;
        testing::internal::CaptureStdout();
        {
            g_sqlite_allocations.store(0);
            AllocCount count;
            if (row.unit == Unit::Reader13M)
                (void)operate_pn512_log(openwait);
            else
                (void)operate_id125k_log(openwait);
            if (row.allocate_on_purpose)
                on_purpose_ = std::make_unique<int>(1);
            counted.total = count.stop();
            counted.sqlite = g_sqlite_allocations.load();
        }
        out = testing::internal::GetCapturedStdout();
        return counted;
    }

    std::string out;
    std::unique_ptr<int> on_purpose_;
};

// The first event after start-up and a second one once the hold time is over: everything the
// heap gives is SQLite's (the control rows add one allocation of their own), and the event
// itself happened as the daemon's card event does.
TEST_P(CardEventAllocTest, OnlySqliteTakesHeapMemory) {
    const EventRow &row = GetParam();
    const bool card_event = *row.kind || row.number != 0;
    const uint64_t own = row.allocate_on_purpose ? 1 : 0;
    const bool opens = row.enrolled && std::string(row.failing_device) != TCA6424A_PATH;
    uint32_t openwait = 0;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first event" : "second event");
        const Counted counted = event(&openwait);
        EXPECT_EQ(counted.total, counted.sqlite + own) << out;
        if (card_event) {
            // The card was looked up (so the SQLite count is a real one), the prompt asked for
            // and, for an enrolled card, the door opened.
            EXPECT_GT(counted.sqlite, 0u) << out;
            EXPECT_NE(out.find("userID:" + id_text(row) + "*"), std::string::npos) << out;
            if (row.audio_player) {
                EXPECT_EQ(prompts(), std::vector<int32_t>{row.enrolled ? PROMPT_CARD_ENROLLED
                                                                       : PROMPT_CARD_UNKNOWN});
            }
            EXPECT_EQ(expander().signal("door_relay"), opens ? 1 : 0);
            EXPECT_EQ(openwait, opens ? now_s() : 0u);
        } else {
            EXPECT_EQ(counted.sqlite, 0u) << out;
            EXPECT_TRUE(prompts().empty());
        }
        std::printf("card event %s, %s: heap allocations %llu, SQLite's %llu\n", row.name,
                    pass == 0 ? "first" : "second", static_cast<unsigned long long>(counted.total),
                    static_cast<unsigned long long>(counted.sqlite));
        // Past the hold time the door closes, so the next event opens it again.
        advance_s(6);
        testing::internal::CaptureStdout();
        (void)check_door_close(&openwait);
        (void)testing::internal::GetCapturedStdout();
    }
}

INSTANTIATE_TEST_SUITE_P(Events, CardEventAllocTest, testing::ValuesIn(EVENT_ROWS),
                         [](const testing::TestParamInfo<EventRow> &row_info) {
                             return std::string(row_info.param.name);
                         });

// Whole loop passes of a started daemon with a card in the field all along, an open-door
// datagram now and then, and the door closing after its hold time: every pass takes from the
// heap only what SQLite takes.
struct LoopRow {
    const char *name;
    Unit unit;
};

void PrintTo(const LoopRow &row, std::ostream *os) {
    *os << row.name;
}

class LoopPassAllocTest : public DoorAppTest, public testing::WithParamInterface<LoopRow> {
  protected:
    void SetUp() override {
        DoorAppTest::SetUp();
        sqlite_count_allocations();
        set_param("14100", "3");
        set_param("14101", "5");
        set_param("14102", "0");
        set_param("14103", "0");
        set_param("14105", GetParam().unit == Unit::Reader13M ? "1" : "0");
        enrol({"04A2B3C4", "00ab12cd"});
        if (GetParam().unit == Unit::Reader13M) {
            std::string error;
            auto card = field_card_make("classic-1k", {0x04, 0xA2, 0xB3, 0xC4}, std::nullopt,
                                        std::nullopt, error);
            ASSERT_NE(card, nullptr) << error;
            chip_ = board_model<Rc523Model>(board());
            ASSERT_NE(chip_, nullptr);
            chip_->add_card(card);
            card_ = card;
        }
        testing::internal::CaptureStdout();
        const int started = door_loop_start(&loop_);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(started, 0) << log;
    }
    void TearDown() override {
        if (loop_.sock > 0)
            ::close(loop_.sock);
        if (GetParam().unit == Unit::Reader13M) {
            testing::internal::CaptureStdout();
            (void)pn512_exit();
            (void)testing::internal::GetCapturedStdout();
        }
        DoorAppTest::TearDown();
    }

    DoorLoop loop_{};
    Rc523Model *chip_ = nullptr;
    std::shared_ptr<Iso14443aCard> card_;
};

// The card stays for the first passes, then leaves; the door is held past its hold time and
// closes, and a datagram opens it once more.
TEST_P(LoopPassAllocTest, EveryPassTakesOnlySqlitesHeapMemory) {
    const LoopRow &row = GetParam();
    constexpr int CARD_PASSES = 3;
    std::vector<long> relay;
    for (int pass = 0; pass < 14; ++pass) {
        SCOPED_TRACE(pass);
        const bool card_present = pass < CARD_PASSES;
        if (row.unit == Unit::Reader125k && card_present)
            reader125k().present_card(0x00AB12CD);
        if (chip_ && pass == CARD_PASSES)
            chip_->remove_card(card_.get());
        if (pass == 1 || pass == 12)
            send_open(ALM_TYPE_SIP_CALL);
        testing::internal::CaptureStdout();
        g_sqlite_allocations.store(0);
        alloc_counter_start();
        const int result = door_loop_pass(&loop_);
        const uint64_t total = alloc_counter_stop();
        const uint64_t sqlite = g_sqlite_allocations.load();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 0) << out;
        EXPECT_EQ(total, sqlite) << out;
        if (card_present)
            EXPECT_GT(sqlite, 0u) << "the card was looked up\n" << out;
        else
            EXPECT_EQ(sqlite, 0u) << out;
        relay.push_back(expander().signal("door_relay"));
    }
    // Opened by the card, closed once the hold time was over (the door is never closed within
    // the 5 s hold, 6 passes of 0.8 s), opened again by the second datagram.
    ASSERT_EQ(relay.size(), 14u);
    EXPECT_EQ(relay[0], 1);
    EXPECT_EQ(relay[6], 1);
    EXPECT_EQ(relay[11], 0);
    EXPECT_EQ(relay[12], 1);
}

INSTANTIATE_TEST_SUITE_P(Units, LoopPassAllocTest,
                         testing::Values(LoopRow{"Reader13M", Unit::Reader13M},
                                         LoopRow{"Reader125k", Unit::Reader125k}),
                         [](const testing::TestParamInfo<LoopRow> &row_info) {
                             return std::string(row_info.param.name);
                         });

} // namespace
