// The in-process unit harness; see loop_unit.h.
#include "tests/support/loop_unit.h"

#include "app/door.h"
#include "app/local_socket.h"
#include "app/door_contact.h"
#include "app/log.h"
#include "app/nvram.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/nvram_model.h"
#include "sim/models/rc523_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"
#include "tests/devices/device_fixture.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// How much of the daemon's log a failed test shows: its end, where the failure is.
constexpr size_t LOG_TAIL_BYTES = 4000;

// Closes every descriptor the daemon's modules keep, as a fresh process has them.
void close_unit_modules() {
    // These are process-wide globals, which outlive a LoopUnit, so both the constructor and the
    // destructor run this: a test gets neither the last one's door state nor its open database.
    close_board_devices();
    (void)tca6424a_close();
    DB_Close();
    nvram_close();
    // Closing alone leaves the old contents in these two globals, so they are overwritten with
    // fresh values.
    nvram_store = NvramStore{};
    door_state = Door{};
    // The events a test left for the site agent, and the sending socket, go with its unit.
    site_events_reset();
    door_contact_reset();
}
} // namespace

LoopUnit::LoopUnit() {
    // Must come before sim_local_reset(): the modules close what they opened on the old board
    // while that board still exists.
    close_unit_modules();
    ::mkdir((root() + "/tmp").c_str(), 0755);
    ::mkdir((root() + "/usrdata").c_str(), 0755);
    EXPECT_EQ(sim_local_reset(root()), 0);
    log_init();
}

// The order matters: the player and the loop's socket go first, then the reader and the modules,
// and the log is printed last, once standard output is no longer captured.
LoopUnit::~LoopUnit() {
    player_.reset();
    // Zero or a negative value is taken as no socket, so a unit that never got one closes nothing
    // here.
    if (loop_.sock > 0)
        ::close(loop_.sock);
    // What the modules print while they close is captured and dropped, so it reaches neither the
    // test's output nor log_.
    testing::internal::CaptureStdout();
    if (started_ && loop_.reader_type != 0)
        (void)pn512_exit();
    close_unit_modules();
    (void)testing::internal::GetCapturedStdout();
    // HasFailure() covers the whole running test, so a failure before this unit was made also
    // prints its log. A log of 10000 bytes is cut from offset 6000, one of 1200 is shown from 0;
    // without the size check the unsigned subtraction would wrap and substr() would throw.
    if (testing::Test::HasFailure())
        std::printf(
            "--- daemon log (last %zu bytes) ---\n%s\n", LOG_TAIL_BYTES,
            log_.substr(log_.size() > LOG_TAIL_BYTES ? log_.size() - LOG_TAIL_BYTES : 0).c_str());
}

void LoopUnit::set_param(const char *name, const std::string &value) {
    EXPECT_EQ(model<NvramModel>().set(name, value), 0) << name << " " << value;
}

void LoopUnit::set_door_params(uint32_t hold_s, UnitReader reader) {
    for (const char *name : {"14100", "14102", "14103"})
        set_param(name, "0");
    set_param("14101", std::to_string(hold_s));
    set_param("14105", reader == UnitReader::Reader125k ? "0" : "1");
}

std::string LoopUnit::db_path() const {
    return root() + USERDB_PATH;
}

void LoopUnit::db_exec(const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    // SQLite sets err only on failure, hence the null check; sqlite3_free() accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

void LoopUnit::enrol(const std::vector<std::string> &ids) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    // One transaction and no syncs: the file only has to outlive the test.
    for (const char *sql : {"PRAGMA synchronous = OFF", "BEGIN", USERINFO_CREATE_SQL})
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_stmt *stmt = nullptr;
    // Prepared only after USERINFO_CREATE_SQL has run, because SQLite resolves the table name
    // here.
    EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO userinfo(ID, name) VALUES(?1, 'x')", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    // One statement serves all the IDs: it has to be reset after each step before the next ID can
    // be bound. With no IDs, just the table is made.
    for (const std::string &id : ids) {
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << id;
        sqlite3_reset(stmt);
    }
    // An unfinalized statement would make sqlite3_close() return SQLITE_BUSY and leave the
    // connection open.
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

void LoopUnit::start_player(AudioPlayerMode mode) {
    // Ends the running player before the next is built; the assignment alone would construct the
    // new one while the old one still exists for the same socket path.
    player_.reset();
    player_ = std::make_unique<AudioPlayer>(root() + AUDIO_SOCKET_PATH, mode);
}

int LoopUnit::start() {
    testing::internal::CaptureStdout();
    const int result = door_loop_start(&loop_);
    log_ += testing::internal::GetCapturedStdout();
    // Set whatever the result, so the destructor also considers the reader after a failed start.
    started_ = true;
    longest_pass_us_ = 0;
    return result;
}

int LoopUnit::pass() {
    // Both readings come from the board's virtual clock, so the host's speed does not count: a
    // pass that moves it from 5000000 to 5300000 is recorded as 300000 us.
    const uint64_t start_us = board_now_us(board());
    testing::internal::CaptureStdout();
    const int result = door_loop_pass(&loop_);
    log_ += testing::internal::GetCapturedStdout();
    last_pass_us_ = board_now_us(board()) - start_us;
    longest_pass_us_ = std::max(longest_pass_us_, last_pass_us_);
    return result;
}

uint32_t LoopUnit::now_s() {
    // Cuts to whole seconds: 1999999 us gives 1.
    return static_cast<uint32_t>(board_now_us(board()) / 1000000u);
}

void LoopUnit::advance_s(uint32_t seconds) {
    // The 64-bit factor keeps the product from wrapping, which 32 bits would do from 4295 seconds
    // on.
    board_advance_us(board(), seconds * 1000000ull);
}

int LoopUnit::relay() {
    return model<Tca6424aModel>().signal("door_relay");
}

// Keeps the order of the board's event record; a signal with no events gives an empty list.
std::vector<std::pair<uint64_t, long>> LoopUnit::changes(const std::string &signal) {
    std::vector<std::pair<uint64_t, long>> out;
    for (const SimEvent &e : board().events)
        if (e.signal == signal)
            out.emplace_back(e.time_us - BOARD_START_TIME_US, e.value);
    return out;
}

bool LoopUnit::send_datagram(const void *bytes, size_t len) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root() + DOOR_SOCKET_PATH;
    // Copies at most one byte less than sun_path holds; the zeroed struct supplies the terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool sent = ::sendto(fd, bytes, len, 0, reinterpret_cast<sockaddr *>(&addr),
                               sizeof addr) == static_cast<ssize_t>(len);
    ::close(fd);
    return sent;
}

bool LoopUnit::send_sip() {
    const int32_t sip = ALM_TYPE_SIP_CALL;
    return send_datagram(&sip, sizeof sip);
}

void LoopUnit::present(std::shared_ptr<RfCard> card) {
    ASSERT_NE(card, nullptr);
    // card_ remembers only the latest card, and take_away() removes that one, so take a card away
    // before presenting the next.
    card_ = std::move(card);
    model<Rc523Model>().add_card(card_);
}

void LoopUnit::present(const char *kind, const std::vector<uint8_t> &uid) {
    std::string error;
    std::shared_ptr<RfCard> card = field_card_make(kind, uid, std::nullopt, std::nullopt, error);
    ASSERT_NE(card, nullptr) << error;
    present(std::move(card));
}

void LoopUnit::present_125k(uint32_t number) {
    model<Rfid125kModel>().present_card(number);
    card_125k_ = true;
}

// Handles both readers, since a test may have a card at each; with none presented it does nothing.
void LoopUnit::take_away() {
    if (card_125k_) {
        model<Rfid125kModel>().remove_card();
        card_125k_ = false;
    }
    if (card_) {
        model<Rc523Model>().remove_card(card_.get());
        card_.reset();
    }
}
