// bench-userdb: what the daemon's access decision costs on a large user table.
//
// Fills the unit's user database (table `userinfo`, the schema the daemon and doortool use) with
// a million card IDs in a temporary board root, then measures on that file, in host time per
// lookup:
//   - DB_Find_User: the daemon's lookup, through its module, on the handle DB_Open opens the
//     way the daemon does (the unit path mapped by the platform seam);
//   - raw: one prepared `SELECT * FROM userinfo WHERE ID = ?1` on a connection of its own,
//     prepared once, reset and bound for every lookup: the floor for the same question;
//   - log line: the line DB_Find_User prints for each call, printed alone, so that its share of
//     the daemon's time can be read off;
// for IDs that are enrolled (hits) and IDs that are not (misses), first without an index on ID,
// then with `CREATE INDEX IF NOT EXISTS userinfo_id ON userinfo(ID)`.
//
// The daemon's module prints a line per lookup: standard output goes to /dev/null while the
// lookups run (the descriptor is pointed there with dup2), so the terminal is not what is
// measured; the tables are printed on the original standard output at the end.
//
// The two contenders run alternately in blocks of lookups over the same seeded ID sequence, so
// that a neighbour's load on a shared machine falls on both alike.
//
// Usage: bench-userdb [users] [indexed-lookups] [scan-lookups]
//   defaults 1000000 users, 100000 lookups per row with the index, 20 per row without it (each
//   of those reads the whole table).
#include "app/userdb.h"
#include "bench/support/bench_root.h"
#include "sim/sim_local.h"
#include "tools/quiet_stdout.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A bijection of 32-bit values (multiplication by an odd constant and xor-shifts), so that the
// IDs made from distinct indexes are distinct and look random.
uint32_t scramble(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// The card ID text of user `index`, in the forms the daemon looks up, in turn: a 4-, 7- or
// 10-byte UID as 8, 14 or 20 upper-case digits, a 125 kHz card as 8 lower-case digits. Distinct
// indexes give distinct texts (their last 8 digits are distinct).
std::string card_id(uint32_t index) {
    const uint32_t value = scramble(index);
    char text[24];
    switch (index % 4u) {
    case 0:
        std::snprintf(text, sizeof text, "%08" PRIX32, value);
        break;
    case 1:
        std::snprintf(text, sizeof text, "04%04" PRIX32 "%08" PRIX32, index & 0xFFFFu, value);
        break;
    case 2:
        std::snprintf(text, sizeof text, "04%04" PRIX32 "0000%08" PRIX32, index & 0xFFFFu, value);
        break;
    default:
        std::snprintf(text, sizeof text, "%08" PRIx32, value);
        break;
    }
    return text;
}

bool exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "bench-userdb: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
}

// Creates the table and fills it with users 0..users-1 in one transaction, every column set as
// the installer's tools set it.
bool fill(const std::string &path, uint32_t users) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && exec(db, USERINFO_CREATE_SQL) &&
              exec(db, "BEGIN");
    sqlite3_stmt *insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT INTO userinfo(ID, IDtype, passwd, building, room_num, "
                                  "sip_num, name, female, identify_num, cellphone_num, EOD, "
                                  "enable, local) VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, '', '', "
                                  "0, 1, 1)",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (uint32_t i = 0; ok && i < users; ++i) {
        const std::string id = card_id(i);
        char passwd[12], building[12], sip[20], name[32];
        std::snprintf(passwd, sizeof passwd, "%08u", 10000000u + i % 90000000u);
        std::snprintf(building, sizeof building, "%u", 1u + i / 10000u);
        std::snprintf(sip, sizeof sip, "sip:%u", 100000u + i);
        std::snprintf(name, sizeof name, "user %u", i);
        ok = sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_text(insert, 2, passwd, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_text(insert, 3, building, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int(insert, 4, static_cast<int>(i % 1000u)) == SQLITE_OK &&
             sqlite3_bind_text(insert, 5, sip, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_text(insert, 6, name, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int(insert, 7, static_cast<int>(i & 1u)) == SQLITE_OK &&
             sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && exec(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

bool create_index(const std::string &path) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              exec(db, "CREATE INDEX IF NOT EXISTS userinfo_id ON userinfo(ID)");
    sqlite3_close(db);
    return ok;
}

long long file_bytes(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A raw lookup: the daemon's question on a statement prepared once.
struct RawLookup {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;

    bool open(const std::string &path) {
        return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "SELECT * FROM userinfo WHERE ID = ?1", -1, &stmt, nullptr) ==
                   SQLITE_OK;
    }
    ~RawLookup() {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    // 1 found, 0 not found, -1 the query failed.
    int find(const char *id) {
        int found = 0;
        int rc = sqlite3_bind_text(stmt, 1, id, -1, SQLITE_STATIC);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
                found = 1; // run to the end, as the daemon's lookup does
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rc == SQLITE_DONE ? found : -1;
    }
};

struct Stats {
    double mean_us = 0;
    double median_us = 0;
    double p99_us = 0;
    size_t lookups = 0;
};

Stats stats_of(std::vector<double> samples_us) {
    Stats s;
    s.lookups = samples_us.size();
    if (samples_us.empty())
        return s;
    double sum = 0;
    for (double v : samples_us)
        sum += v;
    s.mean_us = sum / static_cast<double>(samples_us.size());
    std::sort(samples_us.begin(), samples_us.end());
    s.median_us = samples_us[samples_us.size() / 2];
    s.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
    return s;
}

struct Row {
    std::string index;
    std::string ids;
    Stats daemon, raw, log_line;
};

using Lookup = std::function<int(const char *)>;

// Times every lookup of `ids` with each contender, alternating blocks of `block` lookups.
// Result false when a contender's answer is not its `expected` one (-1: not looked at).
bool time_lookups(const std::vector<std::string> &ids, const std::vector<int> &expected,
                  size_t block, const std::vector<Lookup> &contenders,
                  std::vector<std::vector<double>> &out) {
    using clock = std::chrono::steady_clock;
    out.assign(contenders.size(), {});
    bool ok = true;
    for (size_t start = 0; start < ids.size(); start += block) {
        const size_t end = std::min(ids.size(), start + block);
        for (size_t c = 0; c < contenders.size(); ++c) {
            for (size_t i = start; i < end; ++i) {
                const auto t0 = clock::now();
                const int found = contenders[c](ids[i].c_str());
                const auto t1 = clock::now();
                out[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                if (expected[c] >= 0 && found != expected[c]) {
                    std::fprintf(stderr, "bench-userdb: lookup %zu of %s answered %d, not %d\n", c,
                                 ids[i].c_str(), found, expected[c]);
                    ok = false;
                }
            }
        }
    }
    return ok;
}

bool measure(const std::string &path, const char *index_name, uint32_t users, size_t lookups,
             std::vector<Row> &rows) {
    RawLookup raw;
    if (!raw.open(path)) {
        std::fprintf(stderr, "bench-userdb: the raw statement cannot be prepared\n");
        return false;
    }
    const std::vector<Lookup> contenders = {
        [](const char *id) { return DB_Find_User(id); },
        [&raw](const char *id) { return raw.find(id); },
        // The daemon's line alone (its answer is not looked at).
        [](const char *id) {
            std::printf("\n********userID:%s**********\n", id);
            return -1;
        },
    };
    std::mt19937 rng(14u);
    bool ok = true;
    for (int hit = 1; hit >= 0; --hit) {
        // Hits are enrolled users; misses are IDs of the same forms made from indexes past the
        // last user (distinct from every enrolled ID).
        std::uniform_int_distribution<uint32_t> pick(hit ? 0u : users,
                                                     hit ? users - 1u : 2u * users);
        std::vector<std::string> ids(lookups);
        for (std::string &id : ids)
            id = card_id(pick(rng));
        std::vector<std::vector<double>> warm, samples;
        const size_t block = std::max<size_t>(1, std::min<size_t>(1000, lookups / 10));
        const std::vector<int> expected = {hit, hit, -1};
        // Warm the page caches of both connections first (the daemon's stays open for years).
        const std::vector<std::string> warm_ids(
            ids.begin(), ids.begin() + static_cast<long>(std::min<size_t>(ids.size(), 1000)));
        ok &= time_lookups(warm_ids, expected, block, contenders, warm);
        ok &= time_lookups(ids, expected, block, contenders, samples);
        Row row{index_name, hit ? "hit" : "miss", stats_of(samples[0]), stats_of(samples[1]),
                stats_of(samples[2])};
        rows.push_back(row);
    }
    return ok;
}

void print_rows(const std::vector<Row> &rows) {
    std::printf("%-11s %-5s %-13s %8s %10s %10s %10s %12s %8s\n", "index", "IDs", "lookup",
                "lookups", "mean us", "median us", "p99 us", "lookups/s", "vs raw");
    for (const Row &row : rows) {
        const std::pair<const char *, const Stats *> lines[] = {
            {"DB_Find_User", &row.daemon}, {"raw SELECT", &row.raw}, {"log line", &row.log_line}};
        for (auto [name, s] : lines)
            std::printf("%-11s %-5s %-13s %8zu %10.3f %10.3f %10.3f %12.0f %7.2fx\n",
                        row.index.c_str(), row.ids.c_str(), name, s->lookups, s->mean_us,
                        s->median_us, s->p99_us, s->mean_us > 0 ? 1e6 / s->mean_us : 0.0,
                        row.raw.mean_us > 0 ? s->mean_us / row.raw.mean_us : 0.0);
    }
}

} // namespace

int main(int argc, char **argv) {
    const uint32_t users =
        argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    const size_t indexed_lookups = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000u;
    const size_t scan_lookups = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20u;
    if (users < 1 || users > 0x7FFFFFFFu || indexed_lookups < 1 || scan_lookups < 1) {
        std::fprintf(stderr, "usage: bench-userdb [users] [indexed-lookups] [scan-lookups]\n");
        return 2;
    }
    BenchRoot root("bench-userdb");
    if (!root.ok() || sim_local_reset(root.path()) != 0) {
        std::fprintf(stderr, "bench-userdb: no board root\n");
        return 1;
    }
    const std::string path = root.path() + "/usrdata/userdb.db3";
    const auto t0 = std::chrono::steady_clock::now();
    if (!fill(path, users))
        return 1;
    const double fill_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long bytes_plain = file_bytes(path);

    std::vector<Row> rows;
    bool ok = true;
    long long bytes_indexed = -1;
    {
        QuietStdout quiet;
        ok &= DB_Open() == 0;
        ok &= measure(path, "none", users, scan_lookups, rows);
        if (create_index(path)) {
            bytes_indexed = file_bytes(path);
            ok &= measure(path, "userinfo_id", users, indexed_lookups, rows);
        } else {
            ok = false;
        }
        DB_Close();
    }
    std::printf("\nuserinfo with %u users, filled in %.1f s (one transaction, prepared INSERT)\n",
                users, fill_s);
    std::printf("file size: %lld bytes without the index on ID, %lld bytes with it\n", bytes_plain,
                bytes_indexed);
    std::printf("host time per lookup; standard output to /dev/null while the lookups run; "
                "\"log line\" is DB_Find_User's own line printed alone\n\n");
    print_rows(rows);
    if (!ok) {
        std::fprintf(stderr, "bench-userdb: a lookup failed or gave a wrong answer\n");
        return 1;
    }
    return 0;
}
