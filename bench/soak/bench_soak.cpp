// bench-soak: the daemon's real loop for many passes on a simulated board while the world around
// it acts at random, and what the unit costs and whether it keeps its promises meanwhile.
//
//   bench-soak [--polls N] [--seed S] [--reader 13m|125k|both] [--pass-timeout-s T] [--log FILE]
//
// Each unit (13.56 MHz reader, 125 kHz reader; `both`, the default, runs N passes on each, one
// after the other) runs in a child process of its own on a fresh sim-local board in a fresh
// temporary root, in virtual time: door_loop_start, then door_loop_pass N times. Before each
// pass, and from the board's sleep hook in the middle of a pass, the world (seeded std::mt19937,
// so a run is reproduced by its seed) puts cards in the field and takes them away (every family
// the field offers, random UIDs of the lengths each family takes, some enrolled, sometimes two
// at once; on the 125 kHz unit card numbers at its reader), sends open-door datagrams of random
// type and 0 to 300 bytes, lets the stand-in audio player listen, hang (listen and take no
// connection) or go away, changes parameters in the parameter store, makes device requests fail
// (expander, backlight, reader chip, 125 kHz reader, parameter store) or takes a device file
// away, and, for a while, holds the user database locked or renames its table away. It also
// puts hostile cards in the 13.56 MHz field (cards that would hold a poll for seconds, from the
// hostile card table), steps the wall clock back or forward, and now and then restarts the
// daemon (as systemd would after a crash) with one device request of its start-up failing or a
// device file missing.
//
// After every pass the child checks, counting each failure (it never stops for one):
//   - the pass returned 0;
//   - the door relay (the expander model's output) is on only while the daemon holds the door
//     open, and not past the hold time plus the pass that ends it, unless an expander or
//     parameter-store fault may have stopped the switch-off in this pass or the one before;
//   - the door opened only when an enrolled card was in the field or an open-door datagram of
//     type 1 or 2 was handled in that pass;
//   - the daemon handled the open-door datagram that was its turn (one per pass);
//   - the pass ended within PASS_BOUND_US of board time, whatever was in the field;
//   - after the wall clock was stepped back behind the second the door opened, the relay is off
//     at the end of the next pass (unless that pass opened it again);
//   - the device descriptors the system holds on the board did not grow;
//   - an enrolled card the unit reads (see unit_reads), alone in the field for two whole passes
//     while nothing failed, was read: the door opened or its hold was renewed.
// At the end the process's descriptors must be as many as after start-up.
//
// The parent process watches each child through a pipe: the child announces every pass before
// it runs it; a child that dies or goes silent for longer than the per-pass time-out is reported
// with the pass and the seed. The daemon's log goes to /dev/null (or --log FILE). Exit status 0
// only when every unit ran every pass with no failure and its child ended cleanly (so a leak
// report of LeakSanitizer at the child's exit fails the run).
#include "bench/support/bench_root.h"
#include "app/card_events.h"
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "app/nvram.h"
#include "app/userdb.h"
#include "devices/mp3309a.h"
#include "devices/rfid125k.h"
#include "devices/tca6424a.h"
#include "reader/reader.h"
#include "sim/audio_prompt.h"
#include "sim/cards/hostile_cards.h"
#include "sim/field_cards.h"
#include "sim/models/mp3309a_model.h"
#include "sim/models/nvram_model.h"
#include "sim/models/rc523_model.h"
#include "sim/models/rfid125k_model.h"
#include "sim/models/tca6424a_model.h"
#include "sim/sim_local.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SOAK_BUILD_TYPE
#define SOAK_BUILD_TYPE "unknown"
#endif

namespace {

enum class Unit { Reader13m, Reader125k };

const char *unit_name(Unit unit) {
    return unit == Unit::Reader13m ? "13.56 MHz unit" : "125 kHz unit";
}

struct Options {
    long polls = 100000;
    uint32_t seed = 0;
    bool seed_given = false;
    bool run_13m = true;
    bool run_125k = true;
    long pass_timeout_s = 30;
    std::string log_path = "/dev/null";
};

// The stand-in audio player's listen backlog: a hung player holds this many connections (and
// one more) before a connect would have to wait.
constexpr int AUDIO_BACKLOG = 4;

// The world's own database connections do not wait for the disk: their writes' durability is
// of no interest here, and their syncs would count as the unit's host time.
constexpr const char *WORLD_DB_PRAGMA = "PRAGMA synchronous=OFF";

// The longest a pass may take on the board clock: a reader start-up (its reset pulse, 1 s), one
// poll (its budget, 1 s), the wait (0.8 s), and room for a prompt's connect retries and a
// database lookup waiting out a writer's lock.
constexpr uint64_t PASS_BOUND_US = 3500000;

// What a child sends back once its passes are done (a plain record through the pipe).
struct Summary {
    long passes = 0;
    double virtual_s = 0;
    double host_s = 0;
    double cpu_s = 0; // the child's processor time over the passes (user and system)
    long rss_start_kib = 0;
    long rss_end_kib = 0;
    long sim_log_kib = 0; // the expander model's request log (kept for tests) at the end
    long fds_start = 0;
    long fds_end = 0;
    long devices_start = 0;
    long devices_end = 0;
    long cards = 0;
    long cards_enrolled = 0;
    long doors_opened = 0;
    long datagrams = 0;
    long prompts = 0;
    long param_changes = 0;
    long faults = 0;
    long db_locks = 0;
    long hostile_cards = 0;
    long clock_steps = 0;
    long restarts = 0;
    uint64_t longest_pass_us = 0;
    // From an enrolled card's arrival at a closed door to the relay, board time.
    long card_to_relay_n = 0;
    uint64_t card_to_relay_p50_us = 0;
    uint64_t card_to_relay_p99_us = 0;
    uint64_t card_to_relay_max_us = 0;
    long failures = 0;
};

// Messages of the child on the pipe: a pass about to run, or the end with the summary after it.
struct PipeMessage {
    uint32_t kind; // PIPE_PASS or PIPE_DONE
    uint32_t pass;
};
constexpr uint32_t PIPE_PASS = 1;
constexpr uint32_t PIPE_DONE = 2;

long proc_status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return value;
}

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long open_fd_count() {
    std::error_code ec;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count - 1; // the directory iterator's own descriptor
}

bool write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The parameter text as the daemon converts it (strtol, clamped to 32 bits).
int64_t param_value(const std::string &text) {
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    return std::clamp<long long>(v, INT32_MIN, INT32_MAX);
}

std::string hex_upper(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A card of the 13.56 MHz field: its family kind and UID.
struct CardSpec {
    std::string kind;
    std::vector<uint8_t> uid;
    bool enrolled = false;
};

// UID lengths each family takes (a DESFire EV1 and an Ultralight have 7-byte UIDs, a MIFARE Plus
// in security level 3 a 4- or 7-byte one).
struct KindLengths {
    const char *kind;
    std::vector<size_t> lengths;
};
const std::vector<KindLengths> &kind_lengths() {
    static const std::vector<KindLengths> table = {
        {"classic-mini", {4, 7, 10}}, {"classic-1k", {4, 7, 10}}, {"classic-4k", {4, 7, 10}},
        {"ultralight", {7}},          {"plus-sl2", {4, 7, 10}},   {"plus-sl3", {4, 7}},
        {"desfire-ev1", {7}},         {"iso14443-4", {4, 7, 10}},
    };
    return table;
}

// Whether the unit reads a card of `kind` with a UID of `len` bytes. A MIFARE Classic with a
// 7-byte UID is identified without handing its UID over, and a MIFARE Plus in security level 2
// or 3 with a 10-byte UID is not identified: the daemon is not to act on either.
bool unit_reads(const std::string &kind, size_t len) {
    if (kind.rfind("classic-", 0) == 0)
        return len != 7;
    if (kind.rfind("plus-", 0) == 0 || kind == "iso14443-4")
        return len != 10;
    return true;
}

// A device fault the world injected, and the pass at which it ends.
struct ActiveFault {
    DeviceModel *model;
    bool expander_writes; // injected with Tca6424aModel::fail_next_writes
    bool missing;         // the device file is gone (every open refused) instead
    long until_pass;
};

// The unit's surroundings in one child: the board root, the world's sockets and database
// connection, the random source and the running counts.
class World {
  public:
    // `root`: an empty directory for the board, which the parent removes.
    World(Unit unit, uint32_t seed, const Options &opts, std::string root)
        : unit_(unit), rng_(seed), opts_(opts), root_(std::move(root)) {}
    ~World() {
        close_audio();
        if (dgram_fd_ >= 0)
            ::close(dgram_fd_);
        unlock_db();
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Builds the board, the parameters and the user table, then starts the daemon. Result 0.
    int start(int pipe_fd);
    // Runs the passes. The summary is complete afterwards.
    void run(int pipe_fd);
    const Summary &summary() const { return sum_; }

  private:
    Board &board() { return sim_local_board(); }
    template <typename T> T &model() {
        T *m = board_model<T>(board());
        if (!m)
            std::abort(); // every board has one of each model
        return *m;
    }
    // The wall clock the daemon's time() reads (steps included).
    uint32_t now_s() { return static_cast<uint32_t>(board_wall_now_us(board()) / 1000000u); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    long uniform(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng_); }

    void fail(long pass, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    void set_param(const std::string &name, const std::string &value);
    void enrol_pool();
    CardSpec random_card();

    void world_acts(long pass);
    void mid_pass_act();
    void card_arrives();
    void cards_leave(bool all);
    void presence_ends();
    void send_datagram();
    void change_params();
    void inject_fault(long pass);
    void end_faults(long pass);
    void open_audio();
    void close_audio();
    void drain_audio();
    void lock_db();
    void unlock_db();
    void take_table_away();
    void step_clock();
    void restart_daemon(long pass);
    bool fault_window(long pass) const;

    Unit unit_;
    std::mt19937 rng_;
    const Options &opts_;
    std::string root_;
    DoorLoop loop_{};
    Summary sum_{};

    // 13.56 MHz field: cards in it.
    std::vector<std::pair<std::shared_ptr<RfCard>, bool>> field_; // card, enrolled
    std::vector<CardSpec> pool_13m_;
    std::vector<uint32_t> pool_125k_;
    bool enrolled_in_pass_ = false; // an enrolled card was in the field during this pass
    uint32_t number_125k_ = 0;      // the number in the 125 kHz field, if any
    bool in_field_125k_ = false;
    long card_leaves_at_ = -1; // pass before which the cards leave
    long current_pass_ = 0;

    // One enrolled card alone in the field while nothing fails must be read: the daemon then
    // opens the door or renews its hold (openwait at or after the card's arrival).
    struct Presence {
        bool active = false;
        bool watched = false; // still alone, healthy, door closed at arrival, hold 0..30 s
        uint32_t arrival_s = 0;
        // Timed from its arrival to the relay: an enrolled card the unit reads, alone, at a
        // closed door, faults or not.
        bool timed = false;
        uint64_t arrival_us = 0;
        long passes = 0; // whole passes with the card in the field
        bool read = false;
        long first_pass = 0;
    } presence_;

    // Open-door datagrams sent and not yet handled, by their almType.
    std::deque<int32_t> datagrams_;
    int dgram_fd_ = -1;
    int audio_fd_ = -1;
    bool audio_stalled_ = false;

    int64_t hold_s_ = 5;       // the hold time the daemon has, as the world set it
    bool hold_erased_ = false; // "14101" is missing from the store
    std::vector<uint64_t> card_to_relay_us_;
    std::vector<ActiveFault> faults_;
    long last_fault_end_ = -10;
    sqlite3 *lock_db_ = nullptr;
    bool table_away_ = false;
    long unlock_at_ = -1;
    bool stepped_back_ = false; // the wall clock went back before this pass

    // What the sleep hook does in the middle of the current pass.
    enum class MidPass { None, CardArrives, CardsLeave, Datagram };
    MidPass mid_pass_ = MidPass::None;
    int mid_pass_countdown_ = 0;
};

void World::fail(long pass, const char *fmt, ...) {
    ++sum_.failures;
    if (sum_.failures > 20)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "bench-soak: %s, seed %u, pass %ld: %s\n", unit_name(unit_), opts_.seed,
                 pass, text);
}

void World::set_param(const std::string &name, const std::string &value) {
    (void)model<NvramModel>().set(name, value);
}

CardSpec World::random_card() {
    const auto &kinds = kind_lengths();
    const KindLengths &k = kinds[static_cast<size_t>(uniform(0, long(kinds.size()) - 1))];
    CardSpec spec;
    spec.kind = k.kind;
    const size_t len = k.lengths[static_cast<size_t>(uniform(0, long(k.lengths.size()) - 1))];
    for (size_t i = 0; i < len; ++i)
        spec.uid.push_back(static_cast<uint8_t>(uniform(0, 255)));
    // The cascade tag 0x88 never begins a cascade level's UID bytes, and a 4-byte UID beginning
    // with 0x08 is a random ID, drawn afresh at every power-up: never enrolled.
    if (spec.uid[0] == 0x88 || (len == 4 && spec.uid[0] == 0x08))
        spec.uid[0] = 0x09;
    if (len > 4 && spec.uid[3] == 0x88)
        spec.uid[3] = 0x08;
    if (len > 7 && spec.uid[6] == 0x88)
        spec.uid[6] = 0x08;
    return spec;
}

void World::enrol_pool() {
    std::vector<std::string> ids;
    if (unit_ == Unit::Reader13m) {
        for (int i = 0; i < 32; ++i) {
            CardSpec spec = random_card();
            spec.enrolled = true;
            ids.push_back(hex_upper(spec.uid));
            pool_13m_.push_back(spec);
        }
    } else {
        for (int i = 0; i < 32; ++i) {
            auto number = static_cast<uint32_t>(uniform(1, 0xFFFFFFFEL));
            char text[CARD_125K_TEXT_BYTES];
            std::snprintf(text, sizeof text, "%08x", number);
            ids.emplace_back(text);
            pool_125k_.push_back(number);
        }
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open((root_ + USERDB_PATH).c_str(), &db) == SQLITE_OK) {
        sqlite3_exec(db, WORLD_DB_PRAGMA, nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_exec(db, USERINFO_CREATE_SQL, nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS userinfo_id ON userinfo(ID)", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO userinfo(ID, name) VALUES(?1, 'soak')", -1, &stmt,
                           nullptr);
        for (const std::string &id : ids) {
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

int World::start(int pipe_fd) {
    (void)pipe_fd;
    ::mkdir((root_ + "/tmp").c_str(), 0755);
    ::mkdir((root_ + "/usrdata").c_str(), 0755);
    if (sim_local_reset(root_) != 0)
        return -1;
    set_param("14100", "3");
    set_param("14101", "5");
    set_param("14102", "0");
    set_param("14103", "0");
    set_param("14105", unit_ == Unit::Reader13m ? "1" : "0");
    hold_s_ = 5;
    enrol_pool();

    dgram_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (door_loop_start(&loop_) != 0)
        return -1;
    sim_local_set_sleep_hook([this](useconds_t) { mid_pass_act(); });
    return 0;
}

void World::open_audio() {
    if (audio_fd_ >= 0)
        return;
    const std::string path = root_ + AUDIO_SOCKET_PATH;
    ::unlink(path.c_str());
    audio_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(audio_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(audio_fd_, AUDIO_BACKLOG) != 0) {
        ::close(audio_fd_);
        audio_fd_ = -1;
    }
}

void World::close_audio() {
    if (audio_fd_ < 0)
        return;
    audio_stalled_ = false;
    drain_audio();
    ::close(audio_fd_);
    audio_fd_ = -1;
    ::unlink((root_ + AUDIO_SOCKET_PATH).c_str());
}

void World::drain_audio() {
    if (audio_fd_ < 0 || audio_stalled_)
        return;
    for (;;) {
        int c = ::accept4(audio_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            break;
        AudioPrompt prompt{};
        if (audio_prompt_recv(c, MSG_DONTWAIT, prompt))
            ++sum_.prompts;
        ::close(c);
    }
}

void World::lock_db() {
    if (lock_db_)
        return;
    if (sqlite3_open((root_ + USERDB_PATH).c_str(), &lock_db_) != SQLITE_OK ||
        sqlite3_exec(lock_db_, WORLD_DB_PRAGMA, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(lock_db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(lock_db_);
        lock_db_ = nullptr;
        return;
    }
    ++sum_.db_locks;
}

void World::unlock_db() {
    if (table_away_) {
        sqlite3 *db = nullptr;
        if (sqlite3_open((root_ + USERDB_PATH).c_str(), &db) == SQLITE_OK) {
            sqlite3_exec(db, WORLD_DB_PRAGMA, nullptr, nullptr, nullptr);
            sqlite3_exec(db, "ALTER TABLE userinfo_away RENAME TO userinfo", nullptr, nullptr,
                         nullptr);
        }
        sqlite3_close(db);
        table_away_ = false;
    }
    if (!lock_db_)
        return;
    sqlite3_exec(lock_db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(lock_db_);
    lock_db_ = nullptr;
}

void World::take_table_away() {
    sqlite3 *db = nullptr;
    if (sqlite3_open((root_ + USERDB_PATH).c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, WORLD_DB_PRAGMA, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "ALTER TABLE userinfo RENAME TO userinfo_away", nullptr, nullptr,
                     nullptr) == SQLITE_OK) {
        table_away_ = true;
        ++sum_.db_locks;
    }
    sqlite3_close(db);
}

void World::card_arrives() {
    ++sum_.cards;
    const bool was_empty = unit_ == Unit::Reader13m ? field_.empty() : !in_field_125k_;
    if (was_empty) {
        presence_ = Presence{};
        presence_.active = true;
        presence_.watched = loop_.openwait == 0 && hold_s_ >= 0 && hold_s_ <= 30 &&
                            faults_.empty() && !fault_window(current_pass_) && unlock_at_ < 0;
        presence_.arrival_s = now_s();
        presence_.timed = loop_.openwait == 0;
        presence_.arrival_us = board_now_us(board());
        presence_.first_pass = current_pass_;
    } else {
        presence_.watched = false; // two cards: the reader picks one
        presence_.timed = false;
    }
    if (unit_ == Unit::Reader125k) {
        uint32_t number;
        if (chance(0.4)) {
            number = pool_125k_[static_cast<size_t>(uniform(0, long(pool_125k_.size()) - 1))];
            ++sum_.cards_enrolled;
            enrolled_in_pass_ = true;
        } else {
            // Now and then the two numbers the reader never reports as a card.
            const long pick = uniform(0, 19);
            number = pick == 0   ? 0u
                     : pick == 1 ? 0xFFFFFFFFu
                                 : static_cast<uint32_t>(uniform(0, 0xFFFFFFFFL));
            if (std::find(pool_125k_.begin(), pool_125k_.end(), number) != pool_125k_.end()) {
                ++sum_.cards_enrolled;
                enrolled_in_pass_ = true;
            }
        }
        model<Rfid125kModel>().present_card(number);
        number_125k_ = number;
        in_field_125k_ = true;
        const bool reads =
            number != 0 && number != 0xFFFFFFFFu &&
            std::find(pool_125k_.begin(), pool_125k_.end(), number) != pool_125k_.end();
        presence_.watched = presence_.watched && reads;
        presence_.timed = presence_.timed && reads;
        return;
    }
    if (chance(0.03)) {
        // A hostile card: one that would hold a poll for seconds without the poll's budget.
        const auto &rows = hostile_card_rows();
        const HostileCardRow &row = rows[static_cast<size_t>(uniform(0, long(rows.size()) - 2))];
        ++sum_.hostile_cards;
        std::shared_ptr<Iso14443aCard> card = row.make();
        model<Rc523Model>().add_card(card);
        field_.emplace_back(card, false);
        presence_.watched = false;
        presence_.timed = false;
        return;
    }
    CardSpec spec = chance(0.4)
                        ? pool_13m_[static_cast<size_t>(uniform(0, long(pool_13m_.size()) - 1))]
                        : random_card();
    std::string error;
    std::shared_ptr<Iso14443aCard> card =
        field_card_make(spec.kind, spec.uid, std::nullopt, std::nullopt, error);
    if (!card) {
        std::fprintf(stderr, "bench-soak: card %s refused: %s\n", spec.kind.c_str(), error.c_str());
        return;
    }
    if (spec.enrolled) {
        ++sum_.cards_enrolled;
        enrolled_in_pass_ = true;
    }
    model<Rc523Model>().add_card(card);
    field_.emplace_back(card, spec.enrolled);
    if (opts_.log_path != "/dev/null")
        std::printf("=== bench-soak: %s %s arrives%s\n", spec.kind.c_str(),
                    hex_upper(spec.uid).c_str(), spec.enrolled ? " (enrolled)" : "");
    const bool reads = spec.enrolled && unit_reads(spec.kind, spec.uid.size());
    presence_.watched = presence_.watched && reads;
    presence_.timed = presence_.timed && reads;
}

void World::presence_ends() {
    if (presence_.active && presence_.watched && presence_.passes >= 2 && !presence_.read)
        fail(current_pass_,
             "an enrolled card alone in the field for %ld passes from pass %ld was not read "
             "(hold %lld s)",
             presence_.passes, presence_.first_pass, static_cast<long long>(hold_s_));
    presence_ = Presence{};
}

void World::cards_leave(bool all) {
    if (unit_ == Unit::Reader125k) {
        model<Rfid125kModel>().remove_card();
        in_field_125k_ = false;
        presence_ends();
        return;
    }
    if (field_.empty())
        return;
    if (all || field_.size() == 1)
        presence_ends();
    else
        presence_.watched = false;
    size_t first = all ? 0 : static_cast<size_t>(uniform(0, long(field_.size()) - 1));
    size_t last = all ? field_.size() : first + 1;
    for (size_t i = first; i < last; ++i)
        model<Rc523Model>().remove_card(field_[i].first.get());
    field_.erase(field_.begin() + long(first), field_.begin() + long(last));
}

void World::send_datagram() {
    // Types 1 and 2 open the door; 0, 3, -1 and any other value do not.
    int32_t type;
    const long pick = uniform(0, 9);
    if (pick < 3)
        type = 1;
    else if (pick < 5)
        type = 2;
    else if (pick < 7)
        type = static_cast<int32_t>(uniform(-1, 3));
    else
        type = static_cast<int32_t>(static_cast<uint32_t>(uniform(0, 0xFFFFFFFFL)));
    const auto len = static_cast<size_t>(chance(0.2) ? uniform(0, 4) : uniform(0, 300));
    std::vector<uint8_t> bytes(len);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(uniform(0, 255));
    for (size_t i = 0; i < 4 && i < len; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(type) >> (8 * i));
    // The type the daemon reads: the bytes sent, the missing ones 0.
    uint32_t seen = 0;
    for (size_t i = 0; i < 4 && i < len; ++i)
        seen |= static_cast<uint32_t>(bytes[i]) << (8 * i);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root_ + DOOR_SOCKET_PATH;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::sendto(dgram_fd_, bytes.data(), len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                 sizeof addr) == static_cast<ssize_t>(len)) {
        ++sum_.datagrams;
        datagrams_.push_back(static_cast<int32_t>(seen));
    }
}

void World::change_params() {
    ++sum_.param_changes;
    static const char *const holds[] = {"0",  "1",  "2",   "3",  "5",  "10",
                                        "30", "-1", "abc", "7x", " 4", ""};
    const long pick = uniform(0, 19);
    if (pick < 14) {
        const char *text = holds[static_cast<size_t>(uniform(0, long(std::size(holds)) - 1))];
        set_param("14101", text);
        hold_s_ = param_value(text);
        hold_erased_ = false;
    } else if (pick < 16) {
        // Without the parameter the daemon keeps the hold time it has.
        hold_erased_ = model<NvramModel>().erase("14101") == 0 || hold_erased_;
    } else {
        static const char *const others[] = {"14100", "14102", "14103", "14105"};
        set_param(others[static_cast<size_t>(uniform(0, 3))], std::to_string(uniform(-2, 20)));
    }
}

void World::inject_fault(long pass) {
    static const int errs[] = {EIO, ETIMEDOUT, ENXIO, EREMOTEIO, EAGAIN};
    const int err = errs[static_cast<size_t>(uniform(0, long(std::size(errs)) - 1))];
    DeviceModel *target = nullptr;
    bool writes = false;
    switch (uniform(0, 5)) {
    case 0:
        target = &model<Tca6424aModel>();
        break;
    case 1:
        target = &model<Tca6424aModel>();
        writes = true;
        break;
    case 2:
        target = &model<Mp3309aModel>();
        break;
    case 3:
        target = unit_ == Unit::Reader13m ? static_cast<DeviceModel *>(&model<Rc523Model>())
                                          : &model<Rfid125kModel>();
        break;
    case 4:
        target = &model<NvramModel>();
        break;
    default:
        target = unit_ == Unit::Reader13m ? static_cast<DeviceModel *>(&model<Rc523Model>())
                                          : &model<Tca6424aModel>();
        break;
    }
    for (const ActiveFault &f : faults_)
        if (f.model == target)
            return;
    ++sum_.faults;
    const auto count = static_cast<int>(uniform(1, 6));
    // Now and then the device file itself goes away for a while (a driver unloaded): a
    // descriptor the system holds keeps working, a new open is refused.
    const bool missing = !writes && chance(0.2);
    if (missing)
        target->present = false;
    else if (writes)
        static_cast<Tca6424aModel *>(target)->fail_next_writes(count, err);
    else
        target->fail_after(uniform(0, 30), count, err);
    faults_.push_back(ActiveFault{target, writes, missing, pass + uniform(1, 4)});
}

void World::end_faults(long pass) {
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->until_pass > pass) {
            ++it;
            continue;
        }
        if (it->missing)
            it->model->present = true;
        else if (it->expander_writes)
            static_cast<Tca6424aModel *>(it->model)->fail_next_writes(0, EIO);
        else
            it->model->fail_after(0, 0, EIO);
        last_fault_end_ = pass;
        it = faults_.erase(it);
    }
}

// Whether an expander or parameter-store fault may have kept the relay on in this pass: one is
// active, or one ended just before it (the switch-off is then tried again in this pass).
bool World::fault_window(long pass) const {
    for (const ActiveFault &f : faults_)
        if (dynamic_cast<Tca6424aModel *>(f.model) || dynamic_cast<NvramModel *>(f.model))
            return true;
    return pass - last_fault_end_ <= 1;
}

// An administrator or a time daemon steps the wall clock: back by up to a month, or forward by
// up to an hour. Board time (and the chip's) runs on.
void World::step_clock() {
    ++sum_.clock_steps;
    const bool back = chance(0.7);
    const int64_t step_s = back ? -uniform(1, 30L * 24 * 3600) : uniform(1, 3600);
    board_step_wall_clock_us(board(), step_s * 1000000);
    stepped_back_ = back;
    presence_.watched = false; // the card's arrival second is on the other side of the step
}

// The daemon restarts, as systemd starts it again after a crash: every descriptor its modules
// hold closes with the old process, and the new one starts with one request of its start-up
// failing, or a device file missing for a few passes.
void World::restart_daemon(long pass) {
    ++sum_.restarts;
    if (loop_.sock >= 0)
        ::close(loop_.sock);
    (void)rfid125k_exit();
    mp3309a_close();
    (void)pn512_close();
    DB_Close();
    nvram_close();
    datagrams_.clear(); // the old socket's queue goes with it
    // The unit's reader type as installed (the world changes "14105" at random, which the
    // running daemon never reads again).
    set_param("14105", unit_ == Unit::Reader13m ? "1" : "0");
    // A hold time the world erased is read as 0 by a new daemon: the world puts back the one
    // the old daemon kept, so that its own idea of the hold stays right.
    if (hold_erased_) {
        set_param("14101", std::to_string(hold_s_));
        hold_erased_ = false;
    }
    static const int errs[] = {EIO, ETIMEDOUT, ENXIO, EREMOTEIO};
    DeviceModel *targets[] = {&model<Tca6424aModel>(), &model<NvramModel>(),
                              unit_ == Unit::Reader13m
                                  ? static_cast<DeviceModel *>(&model<Rc523Model>())
                                  : &model<Rfid125kModel>()};
    DeviceModel *target = targets[static_cast<size_t>(uniform(0, 2))];
    bool busy = false;
    for (const ActiveFault &f : faults_)
        busy = busy || f.model == target;
    if (!busy) {
        ++sum_.faults;
        const bool missing = chance(0.3);
        if (missing)
            target->present = false;
        else
            target->fail_after(uniform(0, 12), 1,
                               errs[static_cast<size_t>(uniform(0, long(std::size(errs)) - 1))]);
        faults_.push_back(ActiveFault{target, false, missing, pass + uniform(1, 4)});
    }
    (void)door_loop_start(&loop_);
    presence_.watched = false;
}

void World::world_acts(long pass) {
    enrolled_in_pass_ = false;
    end_faults(pass);
    if (unlock_at_ >= 0 && pass >= unlock_at_) {
        unlock_db();
        unlock_at_ = -1;
    }
    drain_audio();

    const bool card_now = unit_ == Unit::Reader13m ? !field_.empty() : in_field_125k_;
    if (card_now && pass >= card_leaves_at_)
        cards_leave(true);
    else if (!card_now && chance(0.12)) {
        card_arrives();
        if (unit_ == Unit::Reader13m && chance(0.15))
            card_arrives(); // two at once
        card_leaves_at_ = pass + uniform(1, 8);
    }
    if (chance(0.05))
        send_datagram();
    if (chance(0.01))
        change_params();
    if (chance(0.01)) {
        // The audio player comes, goes, or hangs: it keeps listening and takes no connection
        // until it comes back.
        const long pick = uniform(0, 2);
        if (pick == 0) {
            close_audio();
        } else {
            open_audio();
            audio_stalled_ = pick == 2;
        }
    }
    if (chance(0.01))
        inject_fault(pass);
    stepped_back_ = false;
    if (chance(0.002))
        step_clock();
    if (chance(0.0005))
        restart_daemon(pass);
    if (unlock_at_ < 0 && chance(0.002)) {
        // Another process holds the user database locked, or has taken the table away while
        // it rebuilds it.
        if (chance(0.5))
            lock_db();
        else
            take_table_away();
        unlock_at_ = pass + uniform(1, 20);
    }

    mid_pass_ = MidPass::None;
    if (chance(0.05)) {
        const long pick = uniform(0, 2);
        mid_pass_ = pick == 0   ? MidPass::CardArrives
                    : pick == 1 ? MidPass::CardsLeave
                                : MidPass::Datagram;
        mid_pass_countdown_ = static_cast<int>(uniform(0, 3));
    }
    // Cards already in the field count for this pass.
    if (unit_ == Unit::Reader13m) {
        for (const auto &c : field_)
            enrolled_in_pass_ = enrolled_in_pass_ || c.second;
    } else if (in_field_125k_) {
        enrolled_in_pass_ =
            std::find(pool_125k_.begin(), pool_125k_.end(), number_125k_) != pool_125k_.end();
    }
}

// The world acting while the daemon sleeps in the middle of a pass: a card arriving or leaving
// during a poll, a datagram during the wait.
void World::mid_pass_act() {
    if (mid_pass_ == MidPass::None || mid_pass_countdown_-- > 0)
        return;
    const MidPass what = mid_pass_;
    mid_pass_ = MidPass::None;
    switch (what) {
    case MidPass::CardArrives:
        if (unit_ == Unit::Reader13m ? field_.size() < 2 : !in_field_125k_)
            card_arrives();
        break;
    case MidPass::CardsLeave:
        cards_leave(false);
        break;
    case MidPass::Datagram:
        send_datagram();
        break;
    case MidPass::None:
        break;
    }
}

void World::run(int pipe_fd) {
    sum_.rss_start_kib = proc_status_kib("VmRSS");
    sum_.fds_start = open_fd_count();
    sum_.devices_start = sim_local_open_devices();
    const uint64_t virtual_start_us = board_now_us(board());
    const auto host_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    Tca6424aModel &expander = model<Tca6424aModel>();

    for (long pass = 1; pass <= opts_.polls; ++pass) {
        PipeMessage msg{PIPE_PASS, static_cast<uint32_t>(pass)};
        (void)write_all(pipe_fd, &msg, sizeof msg);
        board().events.clear();
        current_pass_ = pass;
        world_acts(pass);
        if (opts_.log_path != "/dev/null")
            std::printf("=== bench-soak: pass %ld\n", pass); // finds a failure in the log
        const uint32_t start_s = now_s();
        const uint64_t start_us = board_now_us(board());

        const int rc = door_loop_pass(&loop_);

        mid_pass_ = MidPass::None;
        const uint32_t end_s = now_s();
        const uint64_t pass_us = board_now_us(board()) - start_us;
        sum_.longest_pass_us = std::max(sum_.longest_pass_us, pass_us);
        if (rc != 0)
            fail(pass, "the pass returned %d", rc);
        if (pass_us > PASS_BOUND_US)
            fail(pass, "the pass took %llu us of board time",
                 static_cast<unsigned long long>(pass_us));
        // The daemon handles one datagram per pass: the one whose turn it was.
        int32_t handled = 0;
        bool had_datagram = false;
        if (!datagrams_.empty()) {
            handled = datagrams_.front();
            had_datagram = true;
            datagrams_.pop_front();
        }
        char peek = 0;
        const bool queued = ::recv(loop_.sock, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
        if (queued != !datagrams_.empty()) {
            fail(pass, "%zu open-door datagrams should wait, the door socket %s", datagrams_.size(),
                 queued ? "holds some" : "is empty");
            datagrams_.clear();
            while (::recv(loop_.sock, &peek, 1, MSG_DONTWAIT) >= 0) {
            }
        }

        // The relay's switch-ons in this pass, from the expander model's history (cleared after
        // every pass, so that the history does not grow for the whole run).
        bool switched_on = false;
        uint64_t on_us = 0;
        for (const SimEvent &e : board().events)
            if (!switched_on && e.signal == "door_relay" && e.value == 1) {
                switched_on = true;
                on_us = e.time_us;
            }
        board().events.clear();
        // The chip model's own histories are the bench's to empty as well.
        if (Rc523Model *chip = board_model<Rc523Model>(board())) {
            chip->air_log.clear();
            chip->events.clear();
            chip->write_log.clear();
        }
        if (switched_on) {
            ++sum_.doors_opened;
            const bool asked =
                had_datagram && (handled == ALM_TYPE_SIP_CALL || handled == ALM_TYPE_ALARM);
            if (!enrolled_in_pass_ && !asked)
                fail(pass, "the door opened with no enrolled card and no open-door request");
            if (presence_.active && presence_.timed && !asked) {
                card_to_relay_us_.push_back(on_us - presence_.arrival_us);
                presence_.timed = false;
            }
        }
        if (expander.signal("door_relay") == 1) {
            // A daemon restarted while its expander fails cannot lock the door until the
            // expander answers (it tries on every pass).
            if (loop_.openwait == 0 && !fault_window(pass))
                fail(pass, "the relay is on while the daemon holds the door closed");
            // The hold was over when this pass began: the pass should have switched it off.
            else if (!switched_on && !fault_window(pass) &&
                     int64_t(start_s) > int64_t(loop_.openwait) + hold_s_)
                fail(pass, "the relay is still on at second %u, opened at %u with hold %lld s",
                     end_s, loop_.openwait, static_cast<long long>(hold_s_));
            // The clock went back behind the opening: the pass should have closed the door.
            else if (!switched_on && !fault_window(pass) && stepped_back_ &&
                     start_s < loop_.openwait)
                fail(pass, "the relay is still on after the clock went back to %u, opened at %u",
                     start_s, loop_.openwait);
        }
        if (presence_.active) {
            ++presence_.passes;
            // A negative hold keeps a card from opening the door (the unsigned bound is never
            // passed), as does a hold of years.
            if (!faults_.empty() || fault_window(pass) || unlock_at_ >= 0 || hold_s_ < 0 ||
                hold_s_ > 30)
                presence_.watched = false;
            if (loop_.openwait != 0 && loop_.openwait >= presence_.arrival_s)
                presence_.read = true;
        }
        const int devices = sim_local_open_devices();
        if (devices > sum_.devices_start)
            fail(pass, "the system holds %d device descriptors, %ld after start-up", devices,
                 sum_.devices_start);
    }

    sum_.passes = opts_.polls;
    if (!card_to_relay_us_.empty()) {
        std::sort(card_to_relay_us_.begin(), card_to_relay_us_.end());
        const size_t n = card_to_relay_us_.size();
        sum_.card_to_relay_n = static_cast<long>(n);
        sum_.card_to_relay_p50_us = card_to_relay_us_[n / 2];
        sum_.card_to_relay_p99_us = card_to_relay_us_[std::min(n - 1, n * 99 / 100)];
        sum_.card_to_relay_max_us = card_to_relay_us_.back();
    }
    sum_.host_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    sum_.cpu_s = cpu_seconds() - cpu_start;
    sum_.virtual_s = static_cast<double>(board_now_us(board()) - virtual_start_us) / 1e6;
    // The world's own descriptors back as they were after start-up before counting.
    close_audio();
    unlock_db();
    sum_.rss_end_kib = proc_status_kib("VmRSS");
    sum_.sim_log_kib = static_cast<long>(model<Tca6424aModel>().driver_log().capacity() *
                                         sizeof(Tca6424aDriverAccess) / 1024);
    sum_.fds_end = open_fd_count();
    sum_.devices_end = sim_local_open_devices();
    if (sum_.fds_end > sum_.fds_start)
        fail(opts_.polls, "the process holds %ld descriptors, %ld after start-up", sum_.fds_end,
             sum_.fds_start);
}

// The child: one unit from start-up to the last pass. Returns its exit status.
int run_child(Unit unit, const Options &opts, const std::string &root, int pipe_fd) {
    const int log_fd = ::open(opts.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log_fd >= 0) {
        std::fflush(stdout);
        ::dup2(log_fd, STDOUT_FILENO);
        ::close(log_fd);
    }
    std::signal(SIGPIPE, SIG_IGN);
    const uint32_t unit_seed = opts.seed + (unit == Unit::Reader13m ? 0u : 1u);
    int status = 0;
    {
        World world(unit, unit_seed, opts, root);
        if (world.start(pipe_fd) != 0) {
            std::fprintf(stderr, "bench-soak: %s: the board or the daemon did not start\n",
                         unit_name(unit));
            status = 2;
        } else {
            world.run(pipe_fd);
            PipeMessage msg{PIPE_DONE, static_cast<uint32_t>(opts.polls)};
            Summary sum = world.summary();
            if (!write_all(pipe_fd, &msg, sizeof msg) || !write_all(pipe_fd, &sum, sizeof sum))
                status = 2;
        }
    }
    // The daemon's module state (parameter mapping, database handle, reader stack) lives until
    // the process ends, as it does on the unit.
    DB_Close();
    nvram_close();
    return status;
}

// What the parent learnt of one unit.
struct UnitResult {
    Unit unit;
    bool done = false;
    Summary sum{};
    long crashed_or_hung = 0;
    std::string trouble; // how the child ended when it did not end cleanly
};

bool read_exact(int fd, void *data, size_t len, long timeout_ms, bool &timed_out) {
    auto *p = static_cast<uint8_t *>(data);
    timed_out = false;
    while (len > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(timeout_ms));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            timed_out = true;
            return false;
        }
        ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

UnitResult run_unit(Unit unit, const Options &opts) {
    UnitResult res;
    res.unit = unit;
    // The board root belongs to the parent, so that it goes even when the child is killed.
    const BenchRoot bench_root("bench-soak");
    if (!bench_root.ok()) {
        res.trouble = "no temporary root";
        return res;
    }
    const std::string &root = bench_root.path();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        res.trouble = "no pipe";
        return res;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        res.trouble = "fork failed";
        ::close(fds[0]);
        ::close(fds[1]);
        return res;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const int status = run_child(unit, opts, root, fds[1]);
        ::close(fds[1]);
        std::exit(status); // exit, not _exit: leak checking runs at exit
    }
    ::close(fds[1]);
    uint32_t last_pass = 0;
    const long timeout_ms = opts.pass_timeout_s * 1000;
    for (;;) {
        PipeMessage msg{};
        bool timed_out = false;
        if (!read_exact(fds[0], &msg, sizeof msg, timeout_ms, timed_out)) {
            if (timed_out) {
                ++res.crashed_or_hung;
                res.trouble = "pass " + std::to_string(last_pass) + " did not end within " +
                              std::to_string(opts.pass_timeout_s) + " s";
                ::kill(pid, SIGKILL);
            }
            break;
        }
        if (msg.kind == PIPE_PASS) {
            last_pass = msg.pass;
            continue;
        }
        if (msg.kind == PIPE_DONE &&
            read_exact(fds[0], &res.sum, sizeof res.sum, timeout_ms, timed_out))
            res.done = true;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && res.trouble.empty()) {
        ++res.crashed_or_hung;
        res.trouble = "crashed with signal " + std::to_string(WTERMSIG(status)) + " in pass " +
                      std::to_string(last_pass);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && res.trouble.empty()) {
        if (!res.done)
            ++res.crashed_or_hung;
        res.trouble = "ended with exit status " + std::to_string(WEXITSTATUS(status)) +
                      (res.done ? " after the last pass" : " in pass " + std::to_string(last_pass));
    } else if (!res.done && res.trouble.empty()) {
        ++res.crashed_or_hung;
        res.trouble = "ended without a report in pass " + std::to_string(last_pass);
    }
    return res;
}

bool parse_long(const char *text, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno || !end || *end || end == text)
        return false;
    out = v;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: bench-soak [--polls N] [--seed S] [--reader 13m|125k|both] "
                         "[--pass-timeout-s T] [--log FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (arg == "--polls" && value && parse_long(value, n) && n > 0) {
            opts.polls = n;
        } else if (arg == "--seed" && value && parse_long(value, n) && n >= 0 &&
                   static_cast<unsigned long>(n) <= UINT32_MAX) {
            opts.seed = static_cast<uint32_t>(n);
            opts.seed_given = true;
        } else if (arg == "--reader" && value &&
                   (std::strcmp(value, "13m") == 0 || std::strcmp(value, "125k") == 0 ||
                    std::strcmp(value, "both") == 0)) {
            opts.run_13m = std::strcmp(value, "125k") != 0;
            opts.run_125k = std::strcmp(value, "13m") != 0;
        } else if (arg == "--pass-timeout-s" && value && parse_long(value, n) && n > 0) {
            opts.pass_timeout_s = n;
        } else if (arg == "--log" && value) {
            opts.log_path = value;
        } else {
            return usage();
        }
        ++i;
    }
    if (!opts.seed_given)
        opts.seed = std::random_device{}();

    std::printf("bench-soak: seed %u, %ld passes per unit, %s build\n", opts.seed, opts.polls,
                SOAK_BUILD_TYPE);
    std::vector<UnitResult> results;
    if (opts.run_13m)
        results.push_back(run_unit(Unit::Reader13m, opts));
    if (opts.run_125k)
        results.push_back(run_unit(Unit::Reader125k, opts));

    bool ok = true;
    std::printf("\n| figure |");
    for (const UnitResult &r : results)
        std::printf(" %s |", unit_name(r.unit));
    std::printf("\n|---|");
    for (size_t i = 0; i < results.size(); ++i)
        std::printf("---:|");
    std::printf("\n");
    auto row = [&](const char *name, auto value_of) {
        std::printf("| %s |", name);
        for (const UnitResult &r : results)
            std::printf(" %s |", r.done ? value_of(r.sum).c_str() : "-");
        std::printf("\n");
    };
    auto num = [](long v) { return std::to_string(v); };
    auto fixed = [](double v, int digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", digits, v);
        return std::string(text);
    };
    row("passes run", [&](const Summary &s) { return num(s.passes); });
    row("virtual time covered (h)", [&](const Summary &s) { return fixed(s.virtual_s / 3600, 1); });
    row("host time (s)", [&](const Summary &s) { return fixed(s.host_s, 2); });
    row("passes per second of host time", [&](const Summary &s) {
        return fixed(s.host_s > 0 ? static_cast<double>(s.passes) / s.host_s : 0, 0);
    });
    row("processor time (s)", [&](const Summary &s) { return fixed(s.cpu_s, 2); });
    row("passes per second of processor time", [&](const Summary &s) {
        return fixed(s.cpu_s > 0 ? static_cast<double>(s.passes) / s.cpu_s : 0, 0);
    });
    row("VmRSS after start-up / at the end (KiB)",
        [&](const Summary &s) { return num(s.rss_start_kib) + " / " + num(s.rss_end_kib); });
    row("of which the expander model's request log at the end (KiB)",
        [&](const Summary &s) { return num(s.sim_log_kib); });
    row("open descriptors after start-up / at the end",
        [&](const Summary &s) { return num(s.fds_start) + " / " + num(s.fds_end); });
    row("board devices held after start-up / at the end",
        [&](const Summary &s) { return num(s.devices_start) + " / " + num(s.devices_end); });
    row("cards presented (enrolled)",
        [&](const Summary &s) { return num(s.cards) + " (" + num(s.cards_enrolled) + ")"; });
    row("doors opened", [&](const Summary &s) { return num(s.doors_opened); });
    row("open-door datagrams", [&](const Summary &s) { return num(s.datagrams); });
    row("prompts the audio player received", [&](const Summary &s) { return num(s.prompts); });
    row("parameter changes", [&](const Summary &s) { return num(s.param_changes); });
    row("device faults injected", [&](const Summary &s) { return num(s.faults); });
    row("user database locked or its table away",
        [&](const Summary &s) { return num(s.db_locks); });
    row("hostile cards presented", [&](const Summary &s) { return num(s.hostile_cards); });
    row("wall clock steps", [&](const Summary &s) { return num(s.clock_steps); });
    row("daemon restarts with a start-up fault", [&](const Summary &s) { return num(s.restarts); });
    row("longest pass (board time, ms)",
        [&](const Summary &s) { return fixed(static_cast<double>(s.longest_pass_us) / 1000, 1); });
    row("card to relay, enrolled card at a closed door (board time, ms): n, median / p99 / max",
        [&](const Summary &s) {
            return num(s.card_to_relay_n) + ", " +
                   fixed(static_cast<double>(s.card_to_relay_p50_us) / 1000, 0) + " / " +
                   fixed(static_cast<double>(s.card_to_relay_p99_us) / 1000, 0) + " / " +
                   fixed(static_cast<double>(s.card_to_relay_max_us) / 1000, 0);
        });
    row("invariant failures", [&](const Summary &s) { return num(s.failures); });
    std::printf("| crashed or hung passes |");
    for (const UnitResult &r : results)
        std::printf(" %ld |", r.crashed_or_hung);
    std::printf("\n");

    for (const UnitResult &r : results) {
        if (!r.trouble.empty())
            std::printf("%s: %s (seed %u)\n", unit_name(r.unit), r.trouble.c_str(), opts.seed);
        if (!r.done || r.crashed_or_hung || r.sum.failures || !r.trouble.empty())
            ok = false;
    }
    std::printf("%s\n", ok ? "bench-soak: no failure" : "bench-soak: FAILED");
    return ok ? 0 : 1;
}
