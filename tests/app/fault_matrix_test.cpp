// One card event while a device fails, on the real loop (door_loop_start, door_loop_pass) of a
// sim-local unit in virtual time: a 13.56 MHz unit with a MIFARE Classic 1K or a DESFire EV1
// card, and a 125 kHz unit.
//
// For the board devices (expander, backlight, reader chip or 125 kHz reader, parameter store)
// and the reads of the database file (through a SQLite file system that fails one read) the
// event's requests fail one at a time: request `skip` of the event fails, for
// skip = 0, 1, 2, ... until a run in which the event made no request that could fail, so the
// matrix covers every request without listing them. The audio player fails by being absent,
// refusing, closing each connection at once or never reading; the user database by a missing
// file, a file that is not a database, a lock held by another connection or a missing table.
//
// Every run is a fresh board with the unit's daemon started on it. An enrolled card arrives,
// the failure is in place for its event (and a second presentation of the same card), then the
// failure ends as the unit's other processes or hardware would end it, and an enrolled card is
// presented once more. Throughout: every pass returns 0, the relay is never on without the
// loop knowing it (openwait 0), and never past openwait + hold time + one pass. At the end the
// next card opens the door and its prompt reaches the audio player.
#include "app/local_socket.h"
#include "app/userdb.h"
#include "sim/models/mp3309a_model.h"
#include "sim/models/nvram_model.h"
#include "sim/models/rc523_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"
#include "tests/support/audio_player.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/loop_unit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t HOLD_S = 2;

enum class UnitKind { Classic1k, Desfire, Reader125k };
enum class Device { Expander, Backlight, Reader, ParamStore, DatabaseFile };
using Player = AudioPlayerMode;
enum class Database { Good, MissingFile, NotADatabase, Locked, TableMissing };

const char *unit_name(UnitKind u) {
    switch (u) {
    case UnitKind::Classic1k:
        return "Classic1k";
    case UnitKind::Desfire:
        return "DesfireEv1";
    case UnitKind::Reader125k:
        return "Reader125k";
    }
    return "?";
}

// The two enrolled cards of a unit: the one whose event meets the failure, and the next one.
struct UnitCards {
    const char *kind; // field card kind, or null for the 125 kHz unit
    std::vector<uint8_t> event_uid, next_uid;
    uint32_t event_number, next_number; // 125 kHz
    const char *event_id, *next_id;     // card ID texts as enrolled
};

UnitCards unit_cards(UnitKind u) {
    switch (u) {
    case UnitKind::Classic1k:
        return {"classic-1k", {0x04, 0xA2, 0xB3, 0xC4}, {0x3C, 0x11, 0x52, 0x9E}, 0, 0, "04A2B3C4",
                "3C11529E"};
    case UnitKind::Desfire:
        return {"desfire-ev1",
                {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80},
                {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
                0,
                0,
                "045A1C72E13F80",
                "04112233445566"};
    case UnitKind::Reader125k:
        return {nullptr, {}, {}, 0x00AB12CD, 0x00C0FFEE, "00ab12cd", "00c0ffee"};
    }
    return {};
}

// One unit of the matrix on the unit harness: its parameters, user database and audio player,
// and the daemon started on it; the unit's checked passes, its cards and the failures.
class Unit {
  public:
    // `before_start` runs on the fresh board just before the daemon starts (a failure of
    // start-up is armed there).
    Unit(UnitKind kind, Player player, Database db,
         const std::function<void(Unit &)> &before_start = {})
        : kind_(kind), cards_(unit_cards(kind)), db_(db) {
        unit_.set_door_params(HOLD_S, kind == UnitKind::Reader125k ? UnitReader::Reader125k
                                                                   : UnitReader::Reader13m);
        prepare_database();
        unit_.start_player(player);
        if (before_start)
            before_start(*this);
        EXPECT_EQ(unit_.start(), 0);
    }
    ~Unit() {
        if (db_lock_)
            sqlite3_close(db_lock_);
    }
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    template <typename T> T &model() { return unit_.model<T>(); }
    DeviceModel &device(Device d) {
        switch (d) {
        case Device::Expander:
            return model<Tca6424aModel>();
        case Device::Backlight:
            return model<Mp3309aModel>();
        case Device::ParamStore:
            return model<NvramModel>();
        case Device::Reader:
        case Device::DatabaseFile:
            break;
        }
        if (kind_ == UnitKind::Reader125k)
            return model<Rfid125kModel>();
        return model<Rc523Model>();
    }
    // Arms a failure of request `skip` (0 = the next) of device `d`, one request only.
    void fail_request(Device d, long skip) {
        if (d == Device::DatabaseFile) {
            faulty_vfs_fail_read(skip);
            return;
        }
        device(d).fail_after(skip, 1, EIO);
    }
    // Whether the armed failure has happened; ends it either way.
    bool failure_spent(Device d) {
        if (d == Device::DatabaseFile)
            return faulty_vfs_failure_spent();
        const bool spent = device(d).faults_pending() == 0;
        device(d).fail_next(0, EIO);
        return spent;
    }
    AudioPlayer &player() { return unit_.player(); }
    const UnitCards &cards() const { return cards_; }

    // One pass of the daemon's loop, checked: it returns 0, and the relay is on only while the
    // loop holds the door open, and not past openwait + hold time + one pass.
    void pass() {
        EXPECT_EQ(unit_.pass(), 0) << "the loop ended";
        const uint64_t now_us = board_now_us(unit_.board());
        if (relay() != 1)
            return;
        const uint32_t openwait = unit_.loop().openwait;
        EXPECT_NE(openwait, 0u) << "relay on while the loop holds no door open";
        const uint64_t deadline_us =
            (uint64_t{openwait} + HOLD_S + 1) * 1000000u + unit_.longest_pass_us();
        EXPECT_LE(now_us, deadline_us) << "relay on past openwait + hold time + one pass";
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i)
            pass();
    }
    // Passes until the door is closed and its hold time plus a second has gone by.
    void pass_until_door_rests() {
        for (int i = 0; i < 20 && (relay() != 0 || unit_.loop().openwait != 0); ++i)
            pass();
        passes(2);
        EXPECT_EQ(relay(), 0) << "relay left on";
        EXPECT_EQ(unit_.loop().openwait, 0u);
    }
    int relay() { return unit_.relay(); }
    // Sends a SIP-call open-door datagram to the unit's door socket, as the SIP process does.
    // Result: whether the socket took it.
    bool send_sip() { return unit_.send_sip(); }

    void present(bool next) {
        if (kind_ == UnitKind::Reader125k)
            unit_.present_125k(next ? cards_.next_number : cards_.event_number);
        else
            unit_.present(cards_.kind, next ? cards_.next_uid : cards_.event_uid);
    }
    void take_away() { unit_.take_away(); }

    // The database as the unit's other processes leave it once the failure is over.
    void repair_database() {
        switch (db_) {
        case Database::Good:
            return;
        case Database::Locked:
            sqlite3_close(std::exchange(db_lock_, nullptr)); // ends the open transaction
            return;
        case Database::NotADatabase:
            // The installer's tool empties the file and builds the table afresh.
            ASSERT_EQ(::truncate(unit_.db_path().c_str(), 0), 0);
            [[fallthrough]];
        case Database::MissingFile:
        case Database::TableMissing:
            enrol();
            return;
        }
    }

  private:
    void enrol() { unit_.enrol({cards_.event_id, cards_.next_id}); }
    void prepare_database() {
        switch (db_) {
        case Database::Good:
        case Database::Locked:
            enrol();
            if (db_ == Database::Locked) {
                ASSERT_EQ(sqlite3_open(unit_.db_path().c_str(), &db_lock_), SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(db_lock_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                          SQLITE_OK);
            }
            return;
        case Database::MissingFile:
            return;
        case Database::NotADatabase: {
            FILE *f = std::fopen(unit_.db_path().c_str(), "wb");
            ASSERT_NE(f, nullptr);
            for (int i = 0; i < 4096; ++i)
                std::fputc((i * 37) & 0xFF, f);
            std::fclose(f);
            return;
        }
        case Database::TableMissing:
            unit_.db_exec("CREATE TABLE other(x INTEGER)");
            return;
        }
    }

    LoopUnit unit_;
    UnitKind kind_;
    UnitCards cards_;
    Database db_;
    sqlite3 *db_lock_ = nullptr;
};

// The event with its failure in place: the card arrives and stays two passes, leaves, and is
// presented once more. `inject` runs just before the first pass of the event.
template <typename Inject> void card_event_under_failure(Unit &unit, Inject inject) {
    unit.passes(2); // start-up over, backlight dark, nothing in the field
    unit.present(false);
    inject();
    unit.passes(2);
    unit.take_away();
    unit.pass();
    unit.present(false);
    unit.passes(2);
    unit.take_away();
}

// After the failure: the door comes to rest, and then the next enrolled card opens it and its
// prompt reaches the player.
void next_card_is_handled(Unit &unit) {
    unit.pass_until_door_rests();
    (void)unit.player().prompts();
    unit.present(true);
    for (int i = 0; i < 3 && unit.relay() != 1; ++i)
        unit.pass();
    EXPECT_EQ(unit.relay(), 1) << "the next card did not open the door";
    const std::vector<int32_t> prompts = unit.player().prompts();
    EXPECT_FALSE(prompts.empty()) << "the next card's prompt did not reach the player";
    for (int32_t p : prompts)
        EXPECT_EQ(p, PROMPT_CARD_ENROLLED);
    unit.take_away();
    unit.pass_until_door_rests();
}

struct DeviceRow {
    UnitKind unit;
    Device device;
};

std::string device_row_name(const testing::TestParamInfo<DeviceRow> &info) {
    static const char *const names[] = {"Expander", "Backlight", "Reader", "ParamStore",
                                        "DatabaseFile"};
    return std::string(unit_name(info.param.unit)) + names[static_cast<int>(info.param.device)];
}

class DeviceFaultMatrix : public testing::TestWithParam<DeviceRow> {};

TEST_P(DeviceFaultMatrix, EveryRequestOfTheEventFailsInTurn) {
    const DeviceRow row = GetParam();
    long skip = 0;
    for (;; ++skip) {
        SCOPED_TRACE("request " + std::to_string(skip) + " of the event fails");
        faulty_vfs_install();
        Unit unit(row.unit, Player::Normal, Database::Good);
        unit.passes(2);
        unit.present(false);
        unit.fail_request(row.device, skip);
        unit.pass();
        // The failure belongs to the event's pass only.
        const bool spent = unit.failure_spent(row.device);
        unit.pass();
        unit.take_away();
        unit.pass();
        next_card_is_handled(unit);
        if (!spent || testing::Test::HasFailure())
            break;
    }
    // A device the event does not use at all would make this matrix a single row.
    EXPECT_GT(skip, 0) << "the event made no request of the device";
    std::printf("%s: %ld requests of the event failed in turn\n",
                device_row_name({GetParam(), 0}).c_str(), skip);
}

INSTANTIATE_TEST_SUITE_P(Units, DeviceFaultMatrix,
                         testing::Values(DeviceRow{UnitKind::Classic1k, Device::Expander},
                                         DeviceRow{UnitKind::Classic1k, Device::Backlight},
                                         DeviceRow{UnitKind::Classic1k, Device::Reader},
                                         DeviceRow{UnitKind::Classic1k, Device::ParamStore},
                                         DeviceRow{UnitKind::Classic1k, Device::DatabaseFile},
                                         DeviceRow{UnitKind::Desfire, Device::Expander},
                                         DeviceRow{UnitKind::Desfire, Device::Backlight},
                                         DeviceRow{UnitKind::Desfire, Device::Reader},
                                         DeviceRow{UnitKind::Desfire, Device::ParamStore},
                                         DeviceRow{UnitKind::Desfire, Device::DatabaseFile},
                                         DeviceRow{UnitKind::Reader125k, Device::Expander},
                                         DeviceRow{UnitKind::Reader125k, Device::Backlight},
                                         DeviceRow{UnitKind::Reader125k, Device::Reader},
                                         DeviceRow{UnitKind::Reader125k, Device::ParamStore},
                                         DeviceRow{UnitKind::Reader125k, Device::DatabaseFile}),
                         device_row_name);

struct PeerRow {
    UnitKind unit;
    Player player;
    Database db;
};

std::string peer_row_name(const testing::TestParamInfo<PeerRow> &info) {
    static const char *const players[] = {"", "PlayerAbsent", "PlayerRefusing",
                                          "PlayerClosingAtOnce", "PlayerNotReading"};
    static const char *const dbs[] = {"", "DbMissingFile", "DbNotADatabase", "DbLocked",
                                      "DbTableMissing"};
    return std::string(unit_name(info.param.unit)) + players[static_cast<int>(info.param.player)] +
           dbs[static_cast<int>(info.param.db)];
}

class PeerFaultMatrix : public testing::TestWithParam<PeerRow> {};

TEST_P(PeerFaultMatrix, LoopGoesOnAndTheNextCardIsHandled) {
    const PeerRow row = GetParam();
    Unit unit(row.unit, row.player, row.db);
    card_event_under_failure(unit, [] {});
    if (row.db != Database::Good) {
        EXPECT_EQ(unit.relay(), 0) << "a card opened the door without its database";
    }
    unit.player().become_normal();
    unit.repair_database();
    next_card_is_handled(unit);
    EXPECT_FALSE(unit.player().blocked_the_daemon()) << "the daemon blocked on the audio player";
}

std::vector<PeerRow> peer_rows() {
    std::vector<PeerRow> rows;
    for (UnitKind u : {UnitKind::Classic1k, UnitKind::Desfire, UnitKind::Reader125k}) {
        for (Player p :
             {Player::Absent, Player::Refusing, Player::ClosingAtOnce, Player::NotReading})
            rows.push_back({u, p, Database::Good});
        for (Database d : {Database::MissingFile, Database::NotADatabase, Database::Locked,
                           Database::TableMissing})
            rows.push_back({u, Player::Normal, d});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Units, PeerFaultMatrix, testing::ValuesIn(peer_rows()), peer_row_name);

// Start-up with a failing device: request `skip` of start-up fails, for skip = 0, 1, 2, ...
// until start-up made no request that could fail. Within a few passes a SIP datagram opens the
// door, and then an enrolled card does.
class StartUpFaultMatrix : public testing::TestWithParam<DeviceRow> {};

// A few passes, until the relay is on. Result: whether it came on.
bool passes_until_relay_on(Unit &unit, int most) {
    for (int i = 0; i < most && unit.relay() != 1; ++i)
        unit.pass();
    return unit.relay() == 1;
}

TEST_P(StartUpFaultMatrix, EveryRequestOfStartUpFailsInTurn) {
    const DeviceRow row = GetParam();
    long skip = 0;
    for (;; ++skip) {
        SCOPED_TRACE("request " + std::to_string(skip) + " of start-up fails");
        faulty_vfs_install();
        Unit unit(row.unit, Player::Normal, Database::Good,
                  [&](Unit &u) { u.fail_request(row.device, skip); });
        const bool spent = unit.failure_spent(row.device);
        unit.pass();
        ASSERT_TRUE(unit.send_sip());
        EXPECT_TRUE(passes_until_relay_on(unit, 3)) << "a SIP request did not open the door";
        unit.pass_until_door_rests();
        next_card_is_handled(unit);
        if (!spent || testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(skip, 0) << "start-up made no request of the device";
    std::printf("%s: %ld requests of start-up failed in turn\n",
                device_row_name({GetParam(), 0}).c_str(), skip);
}

INSTANTIATE_TEST_SUITE_P(Units, StartUpFaultMatrix,
                         testing::Values(DeviceRow{UnitKind::Classic1k, Device::Expander},
                                         DeviceRow{UnitKind::Classic1k, Device::Reader},
                                         DeviceRow{UnitKind::Classic1k, Device::ParamStore},
                                         DeviceRow{UnitKind::Reader125k, Device::Expander},
                                         DeviceRow{UnitKind::Reader125k, Device::ParamStore}),
                         device_row_name);

// A device whose file is missing while the daemon starts (a driver loaded late) and appears
// afterwards: within a few passes the door opens for a SIP request and for an enrolled card.
class AbsentAtStartUp : public testing::TestWithParam<DeviceRow> {};

TEST_P(AbsentAtStartUp, TheDeviceIsUsedOnceItAppears) {
    const DeviceRow row = GetParam();
    faulty_vfs_install();
    Unit unit(row.unit, Player::Normal, Database::Good,
              [&](Unit &u) { u.device(row.device).present = false; });
    unit.pass();
    unit.device(row.device).present = true;
    ASSERT_TRUE(unit.send_sip());
    EXPECT_TRUE(passes_until_relay_on(unit, 3)) << "a SIP request did not open the door";
    unit.pass_until_door_rests();
    next_card_is_handled(unit);
}

INSTANTIATE_TEST_SUITE_P(Units, AbsentAtStartUp,
                         testing::Values(DeviceRow{UnitKind::Classic1k, Device::Expander},
                                         DeviceRow{UnitKind::Classic1k, Device::Reader},
                                         DeviceRow{UnitKind::Classic1k, Device::Backlight},
                                         DeviceRow{UnitKind::Reader125k, Device::Expander},
                                         DeviceRow{UnitKind::Reader125k, Device::Reader}),
                         device_row_name);

} // namespace
