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
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "app/log.h"
#include "app/nvram.h"
#include "app/userdb.h"
#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/nvram_model.h"
#include "sim/models/rc523_model.h"
#include "tests/devices/device_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t HOLD_S = 2;

enum class UnitKind { Classic1k, Desfire, Reader125k };
enum class Device { Expander, Backlight, Reader, ParamStore, DatabaseFile };
enum class Player { Normal, Absent, Refusing, ClosingAtOnce, NotReading };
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

// A SQLite file system, made the default, that passes everything to the one it replaces but
// can fail one read of a database file: once armed with `skip`, the read after `skip` more reads
// answers SQLITE_IOERR_READ, as a failing flash page does.
namespace faulty_vfs {

struct File {
    sqlite3_file base;
    sqlite3_file *real; // the replaced file system's file, right behind this record
};

sqlite3_vfs *g_real = nullptr;
long g_skip = 0;
int g_pending = 0;

sqlite3_file *real_of(sqlite3_file *f) {
    return reinterpret_cast<File *>(f)->real;
}
int x_close(sqlite3_file *f) {
    return real_of(f)->pMethods->xClose(real_of(f));
}
int x_read(sqlite3_file *f, void *buf, int amount, sqlite3_int64 offset) {
    if (g_pending > 0 && g_skip-- == 0) {
        --g_pending;
        return SQLITE_IOERR_READ;
    }
    return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int x_write(sqlite3_file *f, const void *buf, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file *f, int flags) {
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file *f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file *f, int *out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file *f, int op, void *arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file *f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device_characteristics(sqlite3_file *f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// Version 1 methods only: no shared memory (the unit's database is in rollback-journal mode) and
// no memory mapping, so every page read goes through x_read.
const sqlite3_io_methods METHODS = {1,
                                    x_close,
                                    x_read,
                                    x_write,
                                    x_truncate,
                                    x_sync,
                                    x_file_size,
                                    x_lock,
                                    x_unlock,
                                    x_check_reserved,
                                    x_file_control,
                                    x_sector_size,
                                    x_device_characteristics,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
    auto *file = reinterpret_cast<File *>(f);
    file->real = reinterpret_cast<sqlite3_file *>(file + 1);
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
    file->base.pMethods = file->real->pMethods ? &METHODS : nullptr;
    return rc;
}
int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
    return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
int x_randomness(sqlite3_vfs *, int n, char *out) {
    return g_real->xRandomness(g_real, n, out);
}
int x_sleep(sqlite3_vfs *, int us) {
    return g_real->xSleep(g_real, us);
}
int x_current_time(sqlite3_vfs *, double *out) {
    return g_real->xCurrentTime(g_real, out);
}
int x_last_error(sqlite3_vfs *, int n, char *out) {
    return g_real->xGetLastError(g_real, n, out);
}

// Makes the file system the default one (once per process) and disarms it.
void install() {
    static sqlite3_vfs vfs = [] {
        sqlite3_initialize();
        g_real = sqlite3_vfs_find(nullptr);
        sqlite3_vfs v{};
        v.iVersion = 1;
        v.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
        v.mxPathname = g_real->mxPathname;
        v.zName = "faulty-read";
        v.xOpen = x_open;
        v.xDelete = x_delete;
        v.xAccess = x_access;
        v.xFullPathname = x_full_pathname;
        v.xRandomness = x_randomness;
        v.xSleep = x_sleep;
        v.xCurrentTime = x_current_time;
        v.xGetLastError = x_last_error;
        return v;
    }();
    static const int registered = sqlite3_vfs_register(&vfs, 1);
    EXPECT_EQ(registered, SQLITE_OK);
    g_pending = 0;
}

} // namespace faulty_vfs

// The stand-in audio player at the unit's audio path, in one of its behaviours; become_normal
// turns it into a player that accepts every connection and reads its prompt request.
class AudioPlayer {
  public:
    AudioPlayer(std::string path, Player mode) : path_(std::move(path)) { start(mode); }
    ~AudioPlayer() { stop(); }
    AudioPlayer(const AudioPlayer &) = delete;
    AudioPlayer &operator=(const AudioPlayer &) = delete;

    void become_normal() {
        if (mode_ == Player::NotReading) {
            // Keeps the listening socket: the requests queued meanwhile are read now.
            stop_watchdog();
            mode_ = Player::Normal;
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
            return;
        }
        stop();
        start(Player::Normal);
    }
    // The MsgState of every prompt request waiting at a normal player.
    std::vector<int32_t> prompts() {
        std::vector<int32_t> states;
        if (mode_ != Player::Normal)
            return states;
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0)
                break;
            NvramMsgHead head{};
            if (::recv(c, &head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head))
                states.push_back(head.MsgState);
            ::close(c);
        }
        return states;
    }
    // Whether the daemon stayed blocked on the player until the guard released it.
    bool blocked_the_daemon() const { return blocked_; }

  private:
    void start(Player mode) {
        mode_ = mode;
        ::unlink(path_.c_str());
        if (mode == Player::Absent)
            return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        if (mode == Player::Refusing)
            return; // bound, never listening: every connection is refused
        // Not reading: the smallest queue, never accepted, so a second request finds it full.
        ASSERT_EQ(::listen(fd_, mode == Player::NotReading ? 0 : 8), 0);
        if (mode == Player::Normal)
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (mode == Player::ClosingAtOnce)
            thread_ = std::thread([fd = fd_] {
                for (;;) {
                    int c = ::accept(fd, nullptr, nullptr);
                    if (c < 0)
                        return; // shut down
                    ::close(c);
                }
            });
        if (mode == Player::NotReading)
            // A daemon blocked on this player would stop the test for good: after a generous
            // time the guard closes the player, which releases it, and the test fails.
            thread_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
                    blocked_ = true;
                    ::shutdown(fd_, SHUT_RDWR);
                    ::close(std::exchange(fd_, -1));
                }
            });
    }
    void stop_watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    void stop() {
        if (mode_ == Player::ClosingAtOnce && fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        stop_watchdog();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        done_ = false;
        ::unlink(path_.c_str());
    }

    std::string path_;
    Player mode_ = Player::Normal;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> blocked_{false};
};

// Closes every descriptor the daemon's modules keep, as a fresh process has them.
void close_unit_modules() {
    close_board_devices();
    (void)tca6424a_close();
    DB_Close();
    nvram_close();
}

// One unit: a fresh board in a fresh root, its parameters and user database, the audio player
// and the daemon started on it; everything is closed again when it goes. The daemon's log is
// captured and shown only when the run failed.
class Unit {
  public:
    // `before_start` runs on the fresh board just before the daemon starts (a failure of
    // start-up is armed there).
    Unit(UnitKind kind, Player player, Database db,
         const std::function<void(Unit &)> &before_start = {})
        : kind_(kind), cards_(unit_cards(kind)) {
        close_unit_modules();
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        log_init();
        testing::internal::CaptureStdout();
        auto &store = model<NvramModel>();
        for (const char *name : {"14100", "14102", "14103"})
            EXPECT_EQ(store.set(name, "0"), 0);
        EXPECT_EQ(store.set("14101", std::to_string(HOLD_S)), 0);
        EXPECT_EQ(store.set("14105", kind == UnitKind::Reader125k ? "0" : "1"), 0);
        db_ = db;
        prepare_database();
        player_ = std::make_unique<AudioPlayer>(dir_.path() + AUDIO_SOCKET_PATH, player);
        chip_ = board_model<Rc523Model>(board());
        if (before_start)
            before_start(*this);
        EXPECT_EQ(door_loop_start(&loop_), 0);
    }
    ~Unit() {
        if (db_lock_)
            sqlite3_close(db_lock_);
        player_.reset();
        if (loop_.sock > 0)
            ::close(loop_.sock);
        if (kind_ != UnitKind::Reader125k)
            (void)pn512_exit();
        close_unit_modules();
        std::fflush(stdout);
        const std::string log = testing::internal::GetCapturedStdout();
        if (testing::Test::HasFailure())
            std::printf("--- daemon log (last 4000 bytes) ---\n%s\n",
                        log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    Board &board() { return sim_local_board(); }
    template <typename T> T &model() {
        T *m = board_model<T>(board());
        if (!m)
            std::abort();
        return *m;
    }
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
            faulty_vfs::g_skip = skip;
            faulty_vfs::g_pending = 1;
            return;
        }
        device(d).fail_after(skip, 1, EIO);
    }
    // Whether the armed failure has happened; ends it either way.
    bool failure_spent(Device d) {
        if (d == Device::DatabaseFile)
            return std::exchange(faulty_vfs::g_pending, 0) == 0;
        const bool spent = device(d).faults_pending() == 0;
        device(d).fail_next(0, EIO);
        return spent;
    }
    AudioPlayer &player() { return *player_; }
    const UnitCards &cards() const { return cards_; }

    // One pass of the daemon's loop, checked: it returns 0, and the relay is on only while the
    // loop holds the door open, and not past openwait + hold time + one pass.
    void pass() {
        const uint64_t start_us = board_now_us(board());
        EXPECT_EQ(door_loop_pass(&loop_), 0) << "the loop ended";
        const uint64_t now_us = board_now_us(board());
        longest_pass_us_ = std::max(longest_pass_us_, now_us - start_us);
        if (relay() != 1)
            return;
        EXPECT_NE(loop_.openwait, 0u) << "relay on while the loop holds no door open";
        const uint64_t deadline_us =
            (uint64_t{loop_.openwait} + HOLD_S + 1) * 1000000u + longest_pass_us_;
        EXPECT_LE(now_us, deadline_us) << "relay on past openwait + hold time + one pass";
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i)
            pass();
    }
    // Passes until the door is closed and its hold time plus a second has gone by.
    void pass_until_door_rests() {
        for (int i = 0; i < 20 && (relay() != 0 || loop_.openwait != 0); ++i)
            pass();
        passes(2);
        EXPECT_EQ(relay(), 0) << "relay left on";
        EXPECT_EQ(loop_.openwait, 0u);
    }
    int relay() { return model<Tca6424aModel>().signal("door_relay"); }
    // Sends a SIP-call open-door datagram to the unit's door socket, as the SIP process does.
    // Result: whether the socket took it.
    bool send_sip() {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_.path() + DOOR_SOCKET_PATH;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int32_t sip = ALM_TYPE_SIP_CALL;
        const bool sent = ::sendto(fd, &sip, sizeof sip, 0, reinterpret_cast<sockaddr *>(&addr),
                                   sizeof addr) == static_cast<ssize_t>(sizeof sip);
        ::close(fd);
        return sent;
    }

    void present(bool next) {
        if (kind_ == UnitKind::Reader125k) {
            model<Rfid125kModel>().present_card(next ? cards_.next_number : cards_.event_number);
            return;
        }
        std::string error;
        card_ = field_card_make(cards_.kind, next ? cards_.next_uid : cards_.event_uid,
                                std::nullopt, std::nullopt, error);
        ASSERT_NE(card_, nullptr) << error;
        chip_->add_card(card_);
    }
    void take_away() {
        if (kind_ == UnitKind::Reader125k) {
            model<Rfid125kModel>().remove_card();
            return;
        }
        chip_->remove_card(card_.get());
        card_.reset();
    }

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
            ASSERT_EQ(::truncate(db_path().c_str(), 0), 0);
            [[fallthrough]];
        case Database::MissingFile:
        case Database::TableMissing:
            enrol();
            return;
        }
    }

  private:
    std::string db_path() const { return dir_.path() + USERDB_PATH; }
    void exec(sqlite3 *db, const char *sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
    }
    void enrol() {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        // One transaction and no syncs: the file only has to outlive the run.
        exec(db, "PRAGMA synchronous = OFF");
        exec(db, "BEGIN");
        exec(db, USERINFO_CREATE_SQL);
        for (const char *id : {cards_.event_id, cards_.next_id})
            exec(db,
                 ("INSERT INTO userinfo(ID, name) VALUES('" + std::string(id) + "', 'x')").c_str());
        exec(db, "COMMIT");
        sqlite3_close(db);
    }
    void prepare_database() {
        switch (db_) {
        case Database::Good:
        case Database::Locked:
            enrol();
            if (db_ == Database::Locked) {
                ASSERT_EQ(sqlite3_open(db_path().c_str(), &db_lock_), SQLITE_OK);
                exec(db_lock_, "BEGIN EXCLUSIVE");
            }
            return;
        case Database::MissingFile:
            return;
        case Database::NotADatabase: {
            FILE *f = std::fopen(db_path().c_str(), "wb");
            ASSERT_NE(f, nullptr);
            for (int i = 0; i < 4096; ++i)
                std::fputc((i * 37) & 0xFF, f);
            std::fclose(f);
            return;
        }
        case Database::TableMissing: {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
            exec(db, "CREATE TABLE other(x INTEGER)");
            sqlite3_close(db);
            return;
        }
        }
    }

    TempDir dir_;
    UnitKind kind_;
    UnitCards cards_;
    Database db_ = Database::Good;
    sqlite3 *db_lock_ = nullptr;
    std::unique_ptr<AudioPlayer> player_;
    DoorLoop loop_{};
    Rc523Model *chip_ = nullptr;
    std::shared_ptr<Iso14443aCard> card_;
    uint64_t longest_pass_us_ = 0;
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
        faulty_vfs::install();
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
        faulty_vfs::install();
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
    faulty_vfs::install();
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
