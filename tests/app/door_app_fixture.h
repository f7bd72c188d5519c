// A test of the daemon's door modules on a fresh simulated board: the board-device modules,
// the parameter store and the user database all start closed, the expander is open (as the
// reader start-up leaves it) and the virtual clock can be moved in whole seconds.
#pragma once

#include "app/door.h"
#include "app/door_contact.h"
#include "app/local_socket.h"
#include "app/log.h"
#include "app/nvram.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "sim/models/nvram_model.h"
#include "tests/devices/device_fixture.h"
#include "tests/support/audio_player.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

class DoorAppTest : public DeviceTest {
  protected:
    void SetUp() override {
        DB_Close();
        nvram_close();
        DeviceTest::SetUp();
        log_init();
        nvram_store = NvramStore{}; // closed above: the door parameters start at 0
        door_state = Door{};
        site_events_reset(); // no events or sending socket of an earlier test
        door_contact_reset();
        ASSERT_EQ(tca6424a_ensure_open(TCA6424A_PATH), 0);
    }
    void TearDown() override {
        // A test that closed the player's socket itself has left it to nobody.
        if (audio_ && audio_fd_ < 0)
            audio_->forget_fd();
        audio_.reset();
        audio_fd_ = -1;
        DB_Close();
        nvram_close();
        DeviceTest::TearDown();
    }

    // Starts the stand-in audio player (tests/support/audio_player.h) at the unit's audio path:
    // a normal player, whose requests wait until prompts() reads them. audio_fd_ is its
    // listening socket.
    void listen_audio() {
        audio_ = std::make_unique<AudioPlayer>(root() + AUDIO_SOCKET_PATH, AudioPlayerMode::Normal);
        audio_fd_ = audio_->fd();
    }
    // The MsgState of every prompt request waiting at the audio player since the last call.
    std::vector<int32_t> prompts() {
        if (!audio_ || audio_fd_ < 0)
            return {};
        return audio_->prompts();
    }
    std::unique_ptr<AudioPlayer> audio_;
    int audio_fd_ = -1;

    // Sends an open-door request record of `type` to the unit's door socket, as the unit's other
    // processes do.
    void send_open(int32_t type) {
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = root() + DOOR_SOCKET_PATH;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        AlarmMsg msg{};
        msg.almType = type;
        EXPECT_EQ(
            ::sendto(sock, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
            static_cast<ssize_t>(sizeof msg));
        ::close(sock);
    }

    void set_param(const char *name, const char *value) {
        ASSERT_EQ(model<NvramModel>().set(name, value), 0);
    }
    // Seconds since the epoch on the board clock.
    uint32_t now_s() { return static_cast<uint32_t>(board_now_us(board()) / 1000000u); }
    void advance_s(uint32_t seconds) { board_advance_us(board(), seconds * 1000000ull); }

    std::string db_path() const { return root() + "/usrdata/userdb.db3"; }

    // Runs `sql` on the unit's database file through a connection of the test's own.
    void db_exec(const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        char *err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // Creates the user table holding the given card IDs.
    void enrol(std::initializer_list<const char *> ids) {
        db_exec(USERINFO_CREATE_SQL);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO userinfo(ID, name) VALUES(?1, 'x')", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        for (const char *id : ids) {
            sqlite3_bind_text(stmt, 1, id, -1, SQLITE_STATIC);
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
};
