// door-site's SQLite store. See site_store.h.
#include "site/site_store.h"

#include "app/access_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// SQLite waits up to this long for a lock held by another connection before a call fails with
// SQLITE_BUSY. The caller's thread is blocked meanwhile. The store's own connection and the source
// side of a backup both use it.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Besides the tables of site_store.h, the access log keeps what its queries need at 10^7 events:
//   events_by_unit(unit, time), events_by_user(user_id, time)   a unit's or a card's newest
//                                          events without reading the rest of the log
//   event_names(user_id, name, events)     every (card, stored name) pair of the log with its
//                                          number of events, kept by triggers on events; a name
//                                          search looks its text up here (a few thousand rows)
//                                          and reads each matching pair's events through
//                                          events_by_user
// A database made before them gets them at its first open (event_names filled from the log).

constexpr const char *SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta(name, value) VALUES('generation', 0);"
    "INSERT OR IGNORE INTO meta(name, value) VALUES('schedules', 0);"
    "CREATE TABLE IF NOT EXISTS schedules(name TEXT PRIMARY KEY, windows TEXT NOT NULL,"
    " changed_at INTEGER NOT NULL, changed_by TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " secured INTEGER NOT NULL, created_at INTEGER NOT NULL, created_by TEXT NOT NULL,"
    " changed_at INTEGER NOT NULL, changed_by TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events(unit TEXT NOT NULL, epoch TEXT NOT NULL DEFAULT '',"
    " seq INTEGER NOT NULL, time INTEGER NOT NULL, kind TEXT NOT NULL, user_id TEXT NOT NULL,"
    " name TEXT NOT NULL, received_at INTEGER NOT NULL, body TEXT NOT NULL,"
    " UNIQUE(unit, epoch, seq));"
    "CREATE INDEX IF NOT EXISTS events_by_time ON events(time);"
    "CREATE INDEX IF NOT EXISTS events_by_received ON events(received_at);"
    "CREATE INDEX IF NOT EXISTS events_by_unit ON events(unit, time);"
    "CREATE INDEX IF NOT EXISTS events_by_user ON events(user_id, time);"
    "CREATE TABLE IF NOT EXISTS event_names(user_id TEXT NOT NULL, name TEXT NOT NULL,"
    " events INTEGER NOT NULL, PRIMARY KEY(user_id, name)) WITHOUT ROWID;"
    "CREATE TRIGGER IF NOT EXISTS event_names_add AFTER INSERT ON events WHEN new.name <> ''"
    " BEGIN INSERT INTO event_names(user_id, name, events) VALUES(new.user_id, new.name, 1)"
    " ON CONFLICT(user_id, name) DO UPDATE SET events = events + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS event_names_remove AFTER DELETE ON events WHEN old.name <> ''"
    " BEGIN UPDATE event_names SET events = events - 1"
    " WHERE user_id = old.user_id AND name = old.name;"
    " DELETE FROM event_names WHERE user_id = old.user_id AND name = old.name AND events <= 0;"
    " END;"
    "CREATE TABLE IF NOT EXISTS unit_status(unit TEXT NOT NULL, at INTEGER NOT NULL,"
    " state TEXT NOT NULL, door TEXT NOT NULL, users TEXT NOT NULL,"
    " door_state TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS unit_status_by_unit ON unit_status(unit);"
    "CREATE TABLE IF NOT EXISTS pending(id TEXT PRIMARY KEY, unit TEXT NOT NULL,"
    " request TEXT NOT NULL, name TEXT NOT NULL, secured INTEGER NOT NULL,"
    " proof INTEGER NOT NULL, received_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS audit(at INTEGER NOT NULL, who TEXT NOT NULL,"
    " what TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS operators(name TEXT PRIMARY KEY, role TEXT NOT NULL,"
    " hash TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS operator_tokens(hash TEXT PRIMARY KEY,"
    " operator TEXT NOT NULL REFERENCES operators(name) ON DELETE CASCADE,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS operator_tokens_by_operator ON operator_tokens(operator);";

// Run once, when the log is older than event_names. The grouping gives the counts the triggers
// would have reached, and leaves out empty names as their WHEN clauses do. A second run would
// break the primary key (user_id, name) on the first pair already there.
constexpr const char *EVENT_NAMES_FILL_SQL =
    "INSERT INTO event_names(user_id, name, events) SELECT user_id, name, count(*) FROM events"
    " WHERE name <> '' GROUP BY user_id, name;";

// One prepared statement, finalised when it goes out of scope.
struct Stmt {
    // Stays null when the prepare fails; sqlite3_finalize(nullptr) does nothing, so the destructor
    // needs no check.
    sqlite3_stmt *st = nullptr;
    // The result of the prepare only. A failing step does not change it, so whoever steps the
    // statement must look at the step's own result.
    int rc = SQLITE_OK;
    Stmt(SiteStore *s, const char *sql) {
        rc = sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK)
            s->error = sqlite3_errmsg(s->db);
    }
    ~Stmt() { sqlite3_finalize(st); }
    // A copy would hold the same handle and finalise it a second time.
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return rc == SQLITE_OK; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as
    // lower_ascii(...) may be passed. A bind's result is dropped on purpose: events_bind and the
    // user list also bind parameters their SQL text does not have, and SQLite answers those with
    // SQLITE_RANGE and changes nothing.
    void text(int i, const std::string &v) {
        (void)sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void integer(int i, int64_t v) { (void)sqlite3_bind_int64(st, i, v); }
    // The text is fetched before its length, because sqlite3_column_bytes then counts the bytes of
    // that UTF-8 form. The length keeps embedded zero bytes. SQL NULL becomes the empty string, so
    // a caller that must tell them apart asks sqlite3_column_type first, as read_user does.
    std::string column_text(int i) {
        const unsigned char *p = sqlite3_column_text(st, i);
        const int n = sqlite3_column_bytes(st, i);
        return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)) : "";
    }
    int64_t column_int(int i) { return sqlite3_column_int64(st, i); }
};

// Runs all the statements in `sql` up to the first that fails; what ran before it stays unless the
// caller's transaction is rolled back. That is why the multi-statement migrations and SCHEMA_SQL
// run inside transaction().
int exec(SiteStore *s, const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(s->db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's allocation: it is copied into s->error before it is freed.
        s->error = message ? message : sqlite3_errmsg(s->db);
        sqlite3_free(message);
        return -1;
    }
    return 0;
}

// Runs `body` in one write transaction: committed when it returns >= 0, rolled back otherwise.
template <typename F> int transaction(SiteStore *s, F body) {
    // IMMEDIATE takes the write lock at once, so what `body` reads cannot be changed by another
    // connection before it writes, and waiting for the lock happens here, under the busy timeout.
    // It does not nest: a BEGIN inside an open transaction fails, so `body` must call only helpers
    // that start none, such as user_upsert or audit_insert.
    if (exec(s, "BEGIN IMMEDIATE") != 0)
        return -1;
    // The statements declared in `body` are finalised when it returns, before the COMMIT or
    // ROLLBACK below.
    const int result = body();
    // A COMMIT that fails can leave the transaction open, and the next BEGIN would then fail too,
    // so it is rolled back like a failed body. A result of 0 is committed as well: what the body
    // wrote before finding nothing more to do is kept.
    if (result < 0 || exec(s, "COMMIT") != 0) {
        (void)exec(s, "ROLLBACK");
        return -1;
    }
    return result;
}

// Steps `q` once. Result 1 when it gives a row, 0 when it gives none, -1 (the reason in s->error).
int has_row(SiteStore *s, Stmt &q) {
    // The statement may be left standing on its row. Its columns can be read until it is stepped
    // again, reset or finalised, which is what read_one relies on.
    const int rc = sqlite3_step(q.st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    return rc == SQLITE_ROW ? 1 : 0;
}

// Steps `q` to its end and makes each row a T with `read(q, &row)`. *out gets every row, or stays
// as it was when a step fails. Result 0, or -1 with the reason in s->error.
template <typename T, typename Read>
int read_rows(SiteStore *s, Stmt &q, Read read, std::vector<T> *out) {
    // Rows are gathered here and moved to the caller at SQLITE_DONE, so an error halfway through
    // never shows as a shorter list.
    std::vector<T> rows;
    int rc = 0;
    while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
        // Value-initialised, so a field that `read` does not set has a defined value and nothing
        // carries over from the row before.
        T row{};
        read(q, &row);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    *out = std::move(rows);
    return 0;
}

// Steps `q` once and, when it gives a row, reads it into *out with `read(q, out)`. Result 1 (read),
// 0 (no row, *out untouched), or -1 with the reason in s->error.
template <typename T, typename Read> int read_one(SiteStore *s, Stmt &q, Read read, T *out) {
    // A negative result falls through as it is: `read` runs for a row only.
    const int found = has_row(s, q);
    if (found == 1)
        read(q, out);
    return found;
}

// Result 1 when the table `name` exists, 0 when not, -1.
int table_exists(SiteStore *s, const char *name) {
    Stmt q(s, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!q.ok())
        return -1;
    q.text(1, name);
    return has_row(s, q);
}

// Result 1 when the table `table` has the column `column`, 0 when not (or there is no such
// table), -1.
int column_exists(SiteStore *s, const char *table, const char *column) {
    Stmt q(s, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!q.ok())
        return -1;
    q.text(1, table);
    q.text(2, column);
    return has_row(s, q);
}

// A log stored before events carried their outbox's epoch (events unique by unit and seq only):
// rebuilt with the epoch column, its rows given the empty epoch, their order (rowid) kept. Its
// indexes and triggers go with the old table; SCHEMA_SQL makes them again, and event_names is
// left as it was (no trigger runs for the copy). Result 0 (also with nothing to do) or -1.
int events_epoch_migrate(SiteStore *s) {
    // A new store has no events table yet: the 0 goes back as success, and SCHEMA_SQL then makes
    // the table with its epoch column.
    const int exists = table_exists(s, "events");
    if (exists <= 0)
        return exists;
    // Finding the column is what makes the migration run once: after the rebuild it is there, and
    // later opens stop here.
    const int has = column_exists(s, "events", "epoch");
    if (has != 0)
        return has < 0 ? -1 : 0;
    // The table as SCHEMA_SQL makes it.
    return exec(s,
                "CREATE TABLE events_epoch(unit TEXT NOT NULL, epoch TEXT NOT NULL DEFAULT '',"
                " seq INTEGER NOT NULL, time INTEGER NOT NULL, kind TEXT NOT NULL,"
                " user_id TEXT NOT NULL, name TEXT NOT NULL, received_at INTEGER NOT NULL,"
                " body TEXT NOT NULL, UNIQUE(unit, epoch, seq));"
                "INSERT INTO events_epoch(rowid, unit, epoch, seq, time, kind, user_id, name,"
                " received_at, body) SELECT rowid, unit, '', seq, time, kind, user_id, name,"
                " received_at, body FROM events ORDER BY rowid;"
                "DROP TRIGGER IF EXISTS event_names_add; DROP TRIGGER IF EXISTS event_names_remove;"
                "DROP TABLE events; ALTER TABLE events_epoch RENAME TO events;");
}

// A store made before units had a door state: the column is added (empty for the old rows).
// Result 0 (also with nothing to do) or -1.
int unit_status_door_state_migrate(SiteStore *s) {
    const int exists = table_exists(s, "unit_status");
    if (exists <= 0)
        return exists;
    const int has = column_exists(s, "unit_status", "door_state");
    if (has != 0)
        return has < 0 ? -1 : 0;
    // SQLite adds a NOT NULL column to a table that has rows only with a non-null default, hence
    // the empty string.
    return exec(s, "ALTER TABLE unit_status ADD COLUMN door_state TEXT NOT NULL DEFAULT ''");
}

// For statements that give no rows: a row counts as a failure here. It tests the prepare itself,
// so callers may bind without a check of their own; binding to a null statement only returns an
// error, and the failure comes out here with the reason the constructor stored.
int step_done(SiteStore *s, Stmt &q) {
    if (!q.ok())
        return -1;
    if (sqlite3_step(q.st) != SQLITE_DONE) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    return 0;
}

// Belongs in the transaction that changes the users, so the counter and the users are committed or
// lost together. It goes up by one per transaction, not per user: an import that changes 500 users
// raises it from 7 to 8.
int bump_generation(SiteStore *s) {
    Stmt q(s, "UPDATE meta SET value = value + 1 WHERE name = 'generation'");
    return step_done(s, q);
}

// Has no transaction of its own. Called from a transaction body, the entry stands or falls with
// the change it describes; called through site_store_audit_add, it is committed by itself.
int audit_insert(SiteStore *s, const std::string &who, const std::string &what, int64_t now) {
    Stmt q(s, "INSERT INTO audit(at, who, what) VALUES(?, ?, ?)");
    q.integer(1, now);
    q.text(2, who);
    q.text(3, what);
    return step_done(s, q);
}

// A store made before users had rules: the columns are added (NULL: no rule). Result 0 or -1.
int users_rules_migrate(SiteStore *s) {
    // SCHEMA_SQL makes the users table without these three columns, so a new store gets them here
    // too, right after its tables are made. Each is looked for by itself, so a table that has some
    // of them gets just the rest.
    for (const char *column : {"valid_from", "valid_until", "schedule"}) {
        const int has = column_exists(s, "users", column);
        if (has < 0)
            return -1;
        if (has == 1)
            continue;
        // A column name cannot be a bound parameter, so the SQL is put together as text; the names
        // come from the fixed list above.
        const std::string sql = std::string("ALTER TABLE users ADD COLUMN ") + column +
                                (std::string(column) == "schedule" ? " TEXT" : " INTEGER");
        if (exec(s, sql.c_str()) != 0)
            return -1;
    }
    return 0;
}

// Reads by position: the numbers follow the order of USER_COLUMNS, and a column added there in the
// middle shifts every later one here.
void read_user(Stmt &q, SiteUserRecord *u) {
    u->id = q.column_text(0);
    u->name = q.column_text(1);
    u->secured = q.column_int(2) != 0;
    u->created_at = q.column_int(3);
    u->created_by = q.column_text(4);
    u->changed_at = q.column_int(5);
    u->changed_by = q.column_text(6);
    // NULL also reads as the integer 0, which is a valid time, so the presence of a rule is taken
    // from the column's type. The type is asked before the value is read, since it is unreliable
    // once SQLite has converted the value.
    u->has_from = sqlite3_column_type(q.st, 7) != SQLITE_NULL;
    u->valid_from = q.column_int(7);
    u->has_until = sqlite3_column_type(q.st, 8) != SQLITE_NULL;
    u->valid_until = q.column_int(8);
    // NULL, meaning no schedule, reads as the empty string, the form that the rules code tests
    // with empty().
    u->schedule = q.column_text(9);
}

// Shared by the single read and the list, so that read_user fits both.
constexpr const char *USER_COLUMNS = "id, name, secured, created_at, created_by, changed_at, "
                                     "changed_by, valid_from, valid_until, schedule";

// A rule that is not set shows as a dash: a user without rules gives " valid_from=- valid_until=-
// schedule=-". The leading space is there because the text is appended to the card ID in the audit
// entry.
std::string describe_rules(const SiteUserRecord &r) {
    return std::string(" valid_from=") + (r.has_from ? access_time_text(r.valid_from) : "-") +
           " valid_until=" + (r.has_until ? access_time_text(r.valid_until) : "-") +
           " schedule=" + (r.schedule.empty() ? "-" : r.schedule);
}

std::string describe(const std::string &id, const std::string &name, bool secured) {
    return id + " name=" + site_json_string(name) + (secured ? " secured" : " not-secured");
}

// Adds or changes one user inside the caller's transaction. Result 2 added, 1 changed, 0 same, -1.
int user_upsert(SiteStore *s, const std::string &id, const std::string &name, bool secured,
                const std::string &who, int64_t now) {
    // Only the name and the secured mark are compared and written. The validity and the schedule
    // are left alone, so importing or editing a user does not lose its rules.
    SiteUserRecord old;
    const int found = site_store_user_get(s, id, &old);
    if (found < 0)
        return -1;
    if (found == 1 && old.name == name && old.secured == secured)
        return 0;
    // Both statements number their parameters alike (?4 the time, ?5 the author), so one set of
    // binds serves either. The INSERT uses ?4 and ?5 twice, which makes a new user's creation and
    // last change the same; the UPDATE leaves created_at and created_by as they were.
    Stmt q(s, found == 1 ? "UPDATE users SET name = ?2, secured = ?3, changed_at = ?4,"
                           " changed_by = ?5 WHERE id = ?1"
                         : "INSERT INTO users(id, name, secured, created_at, created_by,"
                           " changed_at, changed_by) VALUES(?1, ?2, ?3, ?4, ?5, ?4, ?5)");
    q.text(1, id);
    q.text(2, name);
    q.integer(3, secured ? 1 : 0);
    q.integer(4, now);
    q.text(5, who);
    if (step_done(s, q) != 0)
        return -1;
    // Tells an addition from an edit, for the audit text of a single write and the counts of an
    // import.
    return found == 1 ? 1 : 2;
}

// Folds A to Z only and leaves the bytes of other UTF-8 characters alone. SQLite's built-in
// lower() does the same, so a text lowered here can be looked for in lower(name): "ÉVA" becomes
// "Éva" on both sides.
std::string lower_ascii(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

int site_store_open(SiteStore *s, const char *path, std::string *why) {
    sqlite3 *db = nullptr;
    // NOFOLLOW makes SQLite refuse a path that is a symbolic link.
    if (sqlite3_open_v2(path, &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        *why = std::string(path) + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
        // SQLite usually hands out a handle even when the open fails, and it must be closed after
        // its message is read. Closing a null handle does nothing.
        sqlite3_close(db);
        return -1;
    }
    s->db = db;
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // WAL lets another connection, such as a backup's, read while this one writes. FULL syncs the
    // log at each commit, so a committed change survives a power cut. Foreign keys are off by
    // default, belong to the connection and cannot be switched inside a transaction, so they are
    // set before it begins; the cascade from operators to their tokens depends on them.
    if (exec(s, "PRAGMA journal_mode=WAL") != 0 || exec(s, "PRAGMA synchronous=FULL") != 0 ||
        exec(s, "PRAGMA foreign_keys=ON") != 0 ||
        transaction(s, [&] {
            // A log stored before event_names existed: its pairs are counted once, here.
            const int had_names = table_exists(s, "event_names");
            // The order matters. Whether event_names exists is asked before SCHEMA_SQL creates it.
            // The epoch rebuild also comes first, because it drops the indexes and triggers that
            // SCHEMA_SQL makes again. The rule columns come last, because they need the users
            // table to exist.
            if (had_names < 0 || events_epoch_migrate(s) != 0 ||
                unit_status_door_state_migrate(s) != 0 || exec(s, SCHEMA_SQL) != 0 ||
                users_rules_migrate(s) != 0)
                return -1;
            // In the same transaction as the creation of the table: a failed fill undoes the table
            // too, so the next open finds it absent and counts again.
            return had_names == 1 ? 0 : exec(s, EVENT_NAMES_FILL_SQL);
        }) != 0) {
        *why = std::string(path) + ": " + s->error;
        // Leaves s->db null, so a later site_store_close on the same store does nothing.
        site_store_close(s);
        return -1;
    }
    return 0;
}

void site_store_close(SiteStore *s) {
    if (s->db)
        sqlite3_close(s->db);
    s->db = nullptr;
}

// SCHEMA_SQL makes this row at every open if it is absent, so finding none is an error and not a
// zero.
int site_store_generation(SiteStore *s, uint64_t *out) {
    Stmt q(s, "SELECT value FROM meta WHERE name = 'generation'");
    if (!q.ok() || sqlite3_step(q.st) != SQLITE_ROW) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    *out = static_cast<uint64_t>(q.column_int(0));
    return 0;
}

int site_store_user_put(SiteStore *s, const std::string &id, const std::string &name, bool secured,
                        const std::string &who, int64_t now) {
    return transaction(s, [&] {
        const int r = user_upsert(s, id, name, secured, who, now);
        // An unchanged user ends here: no new generation and no audit entry for a write that wrote
        // nothing.
        if (r <= 0)
            return r;
        if (bump_generation(s) != 0 ||
            audit_insert(s, who,
                         (r == 2 ? "user add " : "user edit ") + describe(id, name, secured),
                         now) != 0)
            return -1;
        // An addition and an edit both give 1; the difference is kept in the audit text only.
        return 1;
    });
}

int site_store_user_rules_put(SiteStore *s, const std::string &id, const SiteUserRecord &rules,
                              const std::string &who, int64_t now) {
    return transaction(s, [&] {
        SiteUserRecord old;
        const int found = site_store_user_get(s, id, &old);
        // A user that does not exist gives 0, the same result as rules that are already in place.
        // Rules never create a user, so a new one is put first.
        if (found <= 0)
            return found;
        // A time counts only when its flag is set on both sides. Two records without a start are
        // equal even if one holds valid_from 0 and the other 500.
        if (old.has_from == rules.has_from &&
            (!rules.has_from || old.valid_from == rules.valid_from) &&
            old.has_until == rules.has_until &&
            (!rules.has_until || old.valid_until == rules.valid_until) &&
            old.schedule == rules.schedule)
            return 0;
        Stmt q(s, "UPDATE users SET valid_from = ?2, valid_until = ?3, schedule = ?4,"
                  " changed_at = ?5, changed_by = ?6 WHERE id = ?1");
        if (!q.ok())
            return -1;
        q.text(1, id);
        // A parameter that is never bound is NULL, so leaving out the bind is what clears a rule.
        // The same holds for the end and the schedule below.
        if (rules.has_from)
            q.integer(2, rules.valid_from);
        if (rules.has_until)
            q.integer(3, rules.valid_until);
        if (!rules.schedule.empty())
            q.text(4, rules.schedule);
        q.integer(5, now);
        q.text(6, who);
        if (step_done(s, q) != 0 || bump_generation(s) != 0 ||
            audit_insert(s, who, "user rules " + id + describe_rules(rules), now) != 0)
            return -1;
        return 1;
    });
}

int site_store_schedules_generation(SiteStore *s, uint64_t *out) {
    Stmt q(s, "SELECT value FROM meta WHERE name = 'schedules'");
    if (!q.ok() || sqlite3_step(q.st) != SQLITE_ROW) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    *out = static_cast<uint64_t>(q.column_int(0));
    return 0;
}

namespace {
// The schedules have a counter apart from the users' generation: a schedule that is set or removed
// does not raise the users' counter, nor the other way round.
int bump_schedules(SiteStore *s) {
    Stmt q(s, "UPDATE meta SET value = value + 1 WHERE name = 'schedules'");
    return step_done(s, q);
}
} // namespace

int site_store_schedule_put(SiteStore *s, const std::string &name, const std::string &windows,
                            const std::string &who, int64_t now) {
    return transaction(s, [&] {
        Stmt old(s, "SELECT windows FROM schedules WHERE name = ?");
        if (!old.ok())
            return -1;
        old.text(1, name);
        const int rc = sqlite3_step(old.st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
        // The texts are compared byte by byte. The same hours written in another way count as a
        // change and raise the counter, so callers should pass one canonical form.
        if (rc == SQLITE_ROW && old.column_text(0) == windows)
            return 0;
        // The whole row is replaced. That loses nothing, since each column gets a new value here.
        Stmt q(s, "INSERT OR REPLACE INTO schedules(name, windows, changed_at, changed_by)"
                  " VALUES(?, ?, ?, ?)");
        if (!q.ok())
            return -1;
        q.text(1, name);
        q.text(2, windows);
        q.integer(3, now);
        q.text(4, who);
        if (step_done(s, q) != 0 || bump_schedules(s) != 0 ||
            audit_insert(s, who, "schedule set " + name + " " + windows, now) != 0)
            return -1;
        return 1;
    });
}

int site_store_schedule_remove(SiteStore *s, const std::string &name, const std::string &who,
                               int64_t now) {
    return transaction(s, [&] {
        // Asked inside the write transaction, so no other connection can give a user this schedule
        // between the check and the DELETE. Nothing in the schema links users.schedule to the
        // schedules table; this query is what keeps the rule here.
        Stmt used(s, "SELECT 1 FROM users WHERE schedule = ? LIMIT 1");
        if (!used.ok())
            return -1;
        used.text(1, name);
        const int rc = sqlite3_step(used.st);
        if (rc == SQLITE_ROW)
            return 2;
        if (rc != SQLITE_DONE) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
        Stmt q(s, "DELETE FROM schedules WHERE name = ?");
        q.text(1, name);
        if (step_done(s, q) != 0)
            return -1;
        // sqlite3_changes tells about the latest INSERT, UPDATE or DELETE, so it is read before
        // bump_schedules, whose UPDATE would replace the count.
        if (sqlite3_changes(s->db) == 0)
            return 0;
        if (bump_schedules(s) != 0 || audit_insert(s, who, "schedule remove " + name, now) != 0)
            return -1;
        return 1;
    });
}

int site_store_schedules_list(SiteStore *s, std::vector<SiteScheduleRecord> *out) {
    Stmt q(s, "SELECT name, windows, changed_at, changed_by FROM schedules ORDER BY name");
    if (!q.ok())
        return -1;
    return read_rows(
        s, q,
        [](Stmt &r, SiteScheduleRecord *row) {
            *row = {r.column_text(0), r.column_text(1), r.column_int(2), r.column_text(3)};
        },
        out);
}

// Opens no transaction, so it works alone and also inside the bodies of user_upsert and
// site_store_user_rules_put, where it sees their uncommitted writes.
int site_store_user_get(SiteStore *s, const std::string &id, SiteUserRecord *out) {
    Stmt q(s, (std::string("SELECT ") + USER_COLUMNS + " FROM users WHERE id = ?").c_str());
    if (!q.ok())
        return -1;
    q.text(1, id);
    return read_one(s, q, read_user, out);
}

int site_store_user_remove(SiteStore *s, const std::string &id, const std::string &who,
                           int64_t now) {
    return transaction(s, [&] {
        Stmt q(s, "DELETE FROM users WHERE id = ?");
        q.text(1, id);
        if (step_done(s, q) != 0)
            return -1;
        // Read before bump_generation runs its own UPDATE. Removing an unknown user gives 0 and
        // leaves the generation and the audit as they were.
        if (sqlite3_changes(s->db) == 0)
            return 0;
        if (bump_generation(s) != 0 || audit_insert(s, who, "user remove " + id, now) != 0)
            return -1;
        return 1;
    });
}

int site_store_users_list(SiteStore *s, const std::string &search, size_t offset, size_t count,
                          std::vector<SiteUserRecord> *out, size_t *total) {
    // LIKE is case-insensitive for ASCII letters (as lower_ascii), and cheaper than lower() and
    // instr() on every row: a search of 10^5 users is one scan for the count and one for the
    // page. The page of a search is sorted from the matches (+id: not by a walk of the ID
    // index, which is slower than the scan when few match); without one it walks the index and
    // stops at the page's end.
    std::string pattern = "%";
    // The characters that LIKE treats specially are escaped, so they match themselves: a search
    // for "a_b" becomes "%a\_b%" and does not find "axb".
    for (char c : search) {
        if (c == '%' || c == '_' || c == '\\')
            pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('%');
    const std::string where =
        search.empty() ? " FROM users"
                       : " FROM users WHERE name LIKE ?1 ESCAPE '\\' OR id LIKE ?1 ESCAPE '\\'";
    // The total costs a query of its own, so a caller that passes null skips it. It counts all
    // matches, whatever the page.
    if (total) {
        Stmt c(s, ("SELECT count(*)" + where).c_str());
        if (!c.ok())
            return -1;
        c.text(1, pattern);
        if (sqlite3_step(c.st) != SQLITE_ROW) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
        *total = static_cast<size_t>(c.column_int(0));
    }
    // The byte order of the IDs: TEXT's BINARY collation compares bytes (memcmp).
    Stmt q(s, (std::string("SELECT ") + USER_COLUMNS + where +
               (search.empty() ? " ORDER BY id" : " ORDER BY +id") + " LIMIT ?2 OFFSET ?3")
                  .c_str());
    if (!q.ok())
        return -1;
    q.text(1, pattern);
    // A negative LIMIT means no limit in SQLite, so a count of 0 asks for every row from the
    // offset on.
    q.integer(2, count == 0 ? -1 : static_cast<int64_t>(count));
    q.integer(3, static_cast<int64_t>(offset));
    return read_rows(s, q, read_user, out);
}

int site_store_users_import(SiteStore *s, const std::vector<SiteCsvUser> &users,
                            const std::string &who, int64_t now, SiteImportResult *result) {
    // Counted in a local and copied out after the commit: a failed import changes no user and
    // leaves *result as it was.
    SiteImportResult r;
    const int rc = transaction(s, [&] {
        for (const SiteCsvUser &u : users) {
            // Each row sees those before it, so the last of several rows with one ID wins. On an
            // empty store, the same ID with names "A" and then "B" counts as one added and one
            // changed.
            const int done = user_upsert(s, u.id, u.name, u.secured, who, now);
            if (done < 0)
                return -1;
            (done == 2 ? r.added : done == 1 ? r.changed : r.unchanged) += 1;
        }
        // An import that changes nothing writes no audit entry and keeps the generation.
        if (r.added + r.changed == 0)
            return 0;
        const std::string what = "user import: " + std::to_string(r.added) + " added, " +
                                 std::to_string(r.changed) + " changed, " +
                                 std::to_string(r.unchanged) + " unchanged";
        if (bump_generation(s) != 0 || audit_insert(s, who, what, now) != 0)
            return -1;
        return 0;
    });
    if (rc < 0)
        return -1;
    *result = r;
    return 0;
}

int site_store_event_add(SiteStore *s, const SiteEventRecord &e) {
    // The name comes from the users table at the moment of the insert, and e.name is not used, so
    // later edits of the user do not alter the log. An unknown card or an empty ID stores an empty
    // name. OR IGNORE drops an event whose (unit, epoch, seq) is already stored, which makes a
    // repeated delivery harmless.
    Stmt q(s, "INSERT OR IGNORE INTO events(unit, seq, time, kind, user_id, name, received_at,"
              " body, epoch) VALUES(?1, ?2, ?3, ?4, ?5,"
              " ifnull((SELECT name FROM users WHERE id = ?5 AND ?5 <> ''), ''), ?6, ?7, ?8)");
    if (!q.ok())
        return -1;
    q.text(1, e.unit);
    q.integer(2, static_cast<int64_t>(e.seq));
    q.integer(3, e.time);
    q.text(4, e.kind);
    q.text(5, e.user_id);
    q.integer(6, e.received_at);
    q.text(7, e.body);
    q.text(8, e.epoch);
    if (step_done(s, q) != 0)
        return -1;
    // 0 means the event was already there. Rows written by the event_names_add trigger are not
    // part of this count.
    return sqlite3_changes(s->db) > 0 ? 1 : 0;
}

namespace {

// A refusal's reason is the body's "reason" text (the body was checked to be JSON when it came).
#define EVENT_REASON_SQL                                                                           \
    "CASE WHEN json_valid(body) AND json_type(body, '$.reason') = 'text'"                          \
    " THEN json_extract(body, '$.reason') ELSE '' END"
// events_read takes these columns by position. The rowid is among them because it orders events of
// the same second and marks where a page ended.
constexpr const char *EVENT_COLUMNS = "SELECT unit, seq, time, kind, user_id, name, received_at, "
                                      "body, rowid, epoch, " EVENT_REASON_SQL " FROM events";

// A name search reads this many rows' worth for each (card, name) pair it looks up.
constexpr int64_t PAIR_LOOKUP_COST = 8;

// The conditions of `f` that are set, and only those: the planner then sees which index serves
// the query (a condition like "?1 = '' OR unit = ?1" hides the unit from it, and every query
// walked the whole log newest first). Parameters: ?1 unit, ?2 card ID, ?3 the name text in lower
// case, ?4 since, ?5 until, ?6 kind, ?7 one exact stored name (with `exact_name`).
std::string events_where(const SiteEventFilter &f, bool exact_name) {
    std::string where;
    const auto add = [&where](const char *condition) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
    };
    if (!f.unit.empty())
        add("unit = ?1");
    if (!f.user_id.empty())
        add("user_id = ?2");
    if (!f.name_text.empty())
        add("instr(lower(name), ?3) > 0");
    if (exact_name)
        add("name = ?7");
    if (f.since != 0)
        add("time >= ?4");
    if (f.until != 0)
        add("time <= ?5");
    if (!f.kind.empty())
        add("kind = ?6");
    if (!f.reason.empty())
        add("(" EVENT_REASON_SQL ") = ?12");
    // Continues below the last event of the previous page in the order time, then rowid, both
    // descending. With before_time 100 and before_row 7, the events (100, 6) and (99, 50) qualify
    // and (100, 8) does not. New events arriving meanwhile do not shift the pages, as they would
    // with an offset.
    if (f.before_row != 0)
        add("(time < ?10 OR (time = ?10 AND rowid < ?11))");
    return where;
}

// Binds the filter's values whether or not events_where put their conditions in the text. An
// unused parameter has no effect, and one numbered above the statement's highest is refused and
// ignored. The callers bind ?7 to ?9, the exact name, the limit and the offset, themselves.
void events_bind(Stmt &q, const SiteEventFilter &f) {
    q.text(1, f.unit);
    q.text(2, f.user_id);
    q.text(3, lower_ascii(f.name_text));
    q.integer(4, f.since);
    q.integer(5, f.until);
    q.text(6, f.kind);
    if (!f.reason.empty())
        q.text(12, f.reason);
    q.integer(10, f.before_time);
    q.integer(11, f.before_row);
}

struct EventRow {
    SiteEventRecord e;
    int64_t rowid = 0;
};

// Steps `q` to its end, appending its rows. Result 0 or -1.
int events_read(SiteStore *s, Stmt &q, std::vector<EventRow> *rows) {
    int rc = 0;
    while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
        EventRow r;
        r.e.unit = q.column_text(0);
        // SQLite integers are signed 64-bit. The cast undoes the one made in site_store_event_add,
        // so the number comes back as it went in.
        r.e.seq = static_cast<uint64_t>(q.column_int(1));
        r.e.time = q.column_int(2);
        r.e.kind = q.column_text(3);
        r.e.user_id = q.column_text(4);
        r.e.name = q.column_text(5);
        r.e.received_at = q.column_int(6);
        r.e.body = q.column_text(7);
        r.rowid = q.column_int(8);
        r.e.row = r.rowid;
        r.e.epoch = q.column_text(9);
        r.e.reason = q.column_text(10);
        // A reason is a word of a-z and '_' (what the service takes from an event); any other
        // text in a body is none.
        if (r.e.reason.size() > 32 ||
            r.e.reason.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
            r.e.reason.clear();
        // Appends and never clears, because events_by_name collects the rows of several pairs in
        // one vector.
        rows->push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    return 0;
}

// A name search (without a card ID) through event_names: the pairs whose stored name holds the
// text, each pair's newest `wanted` events through events_by_user, merged newest first. Taken
// when that reads fewer rows than the newest-first walk of the log, which stops after about
// wanted x (events in the log / matching events) rows: a rare name is looked up, a common text
// walks. Result 1 with at most `wanted` rows in *out, 0 when the walk is cheaper, -1.
int events_by_name(SiteStore *s, const SiteEventFilter &f, int64_t wanted,
                   std::vector<EventRow> *out) {
    std::vector<std::pair<std::string, std::string>> pairs;
    int64_t matching = 0;
    int64_t reads = 0;
    {
        Stmt p(s, "SELECT user_id, name, events FROM event_names WHERE instr(lower(name), ?1) > 0");
        if (!p.ok())
            return -1;
        p.text(1, lower_ascii(f.name_text));
        int rc = 0;
        while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
            const int64_t events = p.column_int(2);
            pairs.emplace_back(p.column_text(0), p.column_text(1));
            matching += events;
            // At most `wanted` rows are read of each pair, plus a fixed cost for the lookup. With
            // 50 wanted, a pair of 3 events adds 3 + 8 = 11 and a pair of 1000 adds 50 + 8 = 58.
            reads += std::min(events, wanted) + PAIR_LOOKUP_COST;
        }
        if (rc != SQLITE_DONE) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
    }
    // Without a pair no stored name holds the text: the comparison is skipped and the result is 1
    // with no rows, so the log is not walked in vain. With pairs, `matching` is above 0, as the
    // triggers delete a pair whose count falls to 0, and the division below holds.
    if (!pairs.empty()) {
        // The span of the rowids stands for the number of events. Both ends come straight from the
        // table's own tree, where count(*) would read it all; gaps in the rowids make it an
        // overestimate. An empty log gives 0.
        Stmt span(s, "SELECT ifnull((SELECT max(rowid) FROM events) -"
                     " (SELECT min(rowid) FROM events) + 1, 0)");
        if (!span.ok() || sqlite3_step(span.st) != SQLITE_ROW) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
        const double log = static_cast<double>(span.column_int(0));
        // For a log of 1,000,000 events and 50 wanted: 100 matching events make the walk about
        // 500,000 rows, so a lookup wins. With 500,000 matching the walk is about 100 rows, so 20
        // pairs at 58 reads each (1160) lose to it. The walk never counts more than the whole log.
        const double walk =
            std::min(log, static_cast<double>(wanted) * log / static_cast<double>(matching));
        if (static_cast<double>(reads) > walk)
            return 0;
    }
    // The filter's other conditions still apply to each pair. The name text is dropped because the
    // exact name replaces it, and the card ID only has to be non-empty here so that events_where
    // writes its condition; the real one is bound in the loop.
    SiteEventFilter pair = f;
    pair.name_text.clear();
    pair.user_id = "?"; // bound per pair
    Stmt q(s, (std::string(EVENT_COLUMNS) + events_where(pair, true) +
               " ORDER BY time DESC, rowid DESC LIMIT ?8")
                  .c_str());
    if (!q.ok())
        return -1;
    std::vector<EventRow> rows;
    for (const auto &[id, name] : pairs) {
        // A statement that has been stepped takes no new bindings until it is reset.
        sqlite3_reset(q.st);
        pair.user_id = id;
        events_bind(q, pair);
        q.text(7, name);
        // Each pair is asked for the full number, since the newest events may all belong to a
        // single one.
        q.integer(8, wanted);
        if (events_read(s, q, &rows) != 0)
            return -1;
    }
    // The order must be the one of the SQL, time and then rowid, newest first. Otherwise a page
    // found by lookup and the next one found by the walk could repeat or skip events.
    std::sort(rows.begin(), rows.end(), [](const EventRow &a, const EventRow &b) {
        return a.e.time != b.e.time ? a.e.time > b.e.time : a.rowid > b.rowid;
    });
    if (static_cast<int64_t>(rows.size()) > wanted)
        rows.resize(static_cast<size_t>(wanted));
    *out = std::move(rows);
    return 1;
}

} // namespace

int site_store_events_query(SiteStore *s, const SiteEventFilter &f, size_t offset, size_t count,
                            std::vector<SiteEventRecord> *out) {
    // How many of the newest matching events the page needs (all: no bound).
    const int64_t wanted = count == 0 ? INT64_MAX : static_cast<int64_t>(offset + count);
    std::vector<EventRow> rows;
    int by_name = 0;
    // With a card ID the index events_by_user already narrows the query, so the name text is left
    // as a plain condition on that card's events.
    if (!f.name_text.empty() && f.user_id.empty()) {
        by_name = events_by_name(s, f, wanted, &rows);
        if (by_name < 0)
            return -1;
        // The lookup returns the newest offset + count events, counted from the start. For offset
        // 50 and count 25 it gives up to 75, and the first 50 are dropped here. When the walk was
        // chosen, `rows` is empty and this does nothing.
        rows.erase(rows.begin(),
                   rows.begin() + static_cast<std::ptrdiff_t>(std::min(offset, rows.size())));
    }
    if (by_name == 0) {
        Stmt q(s, (std::string(EVENT_COLUMNS) + events_where(f, false) +
                   " ORDER BY time DESC, rowid DESC LIMIT ?8 OFFSET ?9")
                      .c_str());
        if (!q.ok())
            return -1;
        events_bind(q, f);
        q.integer(8, count == 0 ? -1 : static_cast<int64_t>(count));
        q.integer(9, static_cast<int64_t>(offset));
        if (events_read(s, q, &rows) != 0)
            return -1;
    }
    std::vector<SiteEventRecord> records;
    records.reserve(rows.size());
    for (EventRow &r : rows)
        records.push_back(std::move(r.e));
    *out = std::move(records);
    return 0;
}

// Applies the filter of events_where to one event in memory, where an unset field lets everything
// through. A condition added to one of the two belongs in the other as well. The paging part needs
// e.row, which events_read fills in.
bool site_event_matches(const SiteEventFilter &f, const SiteEventRecord &e) {
    return (f.unit.empty() || f.unit == e.unit) && (f.user_id.empty() || f.user_id == e.user_id) &&
           (f.name_text.empty() ||
            lower_ascii(e.name).find(lower_ascii(f.name_text)) != std::string::npos) &&
           (f.since == 0 || e.time >= f.since) && (f.until == 0 || e.time <= f.until) &&
           (f.kind.empty() || f.kind == e.kind) && (f.reason.empty() || f.reason == e.reason) &&
           (f.before_row == 0 || e.time < f.before_time ||
            (e.time == f.before_time && e.row < f.before_row));
}

long site_store_prune(SiteStore *s, int64_t before) {
    // Goes by when the event was received, not by when it happened, so one that a unit delivers
    // late is still kept for the full period. The event_names_remove trigger lowers the pair
    // counts for each deleted event.
    Stmt q(s, "DELETE FROM events WHERE received_at < ?");
    q.integer(1, before);
    if (step_done(s, q) != 0)
        return -1;
    return sqlite3_changes(s->db);
}

int site_store_unit_status(SiteStore *s, const SiteUnitStatus &st) {
    return transaction(s, [&] {
        // The latest row is the one with the highest rowid, that is, the last one written. Reading
        // and inserting in one transaction keeps two equal states from being recorded one after
        // the other.
        Stmt last(s, "SELECT state, door, users, door_state FROM unit_status WHERE unit = ?"
                     " ORDER BY rowid DESC LIMIT 1");
        if (!last.ok())
            return -1;
        last.text(1, st.unit);
        const int rc = sqlite3_step(last.st);
        // The time is not compared: a unit that repeats its state adds no row, and the stored time
        // stays that of the change.
        if (rc == SQLITE_ROW && last.column_text(0) == st.state && last.column_text(1) == st.door &&
            last.column_text(2) == st.users && last.column_text(3) == st.door_state)
            return 0;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
        Stmt q(s, "INSERT INTO unit_status(unit, at, state, door, users, door_state)"
                  " VALUES(?, ?, ?, ?, ?, ?)");
        q.text(1, st.unit);
        q.integer(2, st.at);
        q.text(3, st.state);
        q.text(4, st.door);
        q.text(5, st.users);
        q.text(6, st.door_state);
        return step_done(s, q) == 0 ? 1 : -1;
    });
}

namespace {
int read_statuses(SiteStore *s, Stmt &q, std::vector<SiteUnitStatus> *out) {
    return read_rows(
        s, q,
        [](Stmt &r, SiteUnitStatus *st) {
            // The positions match the column lists of site_store_units and
            // site_store_unit_history, which must stay alike.
            st->unit = r.column_text(0);
            st->at = r.column_int(1);
            st->state = r.column_text(2);
            st->door = r.column_text(3);
            st->users = r.column_text(4);
            st->door_state = r.column_text(5);
        },
        out);
}
} // namespace

int site_store_units(SiteStore *s, std::vector<SiteUnitStatus> *out) {
    // The subquery picks the last row written for each unit. Going by rowid and not by `at` gives
    // the latest state even when the clock was set back.
    Stmt q(s, "SELECT unit, at, state, door, users, door_state FROM unit_status WHERE rowid IN"
              " (SELECT max(rowid) FROM unit_status GROUP BY unit) ORDER BY unit");
    return q.ok() ? read_statuses(s, q, out) : -1;
}

int site_store_unit_history(SiteStore *s, const std::string &unit, size_t count,
                            std::vector<SiteUnitStatus> *out) {
    Stmt q(s, "SELECT unit, at, state, door, users, door_state FROM unit_status WHERE unit = ?"
              " ORDER BY rowid DESC LIMIT ?");
    if (!q.ok())
        return -1;
    q.text(1, unit);
    q.integer(2, count == 0 ? -1 : static_cast<int64_t>(count));
    return read_statuses(s, q, out);
}

int site_store_pending_put(SiteStore *s, const SitePending &p) {
    // The card ID is the primary key, so at most one request waits per card: a newer one replaces
    // it, from whatever unit it comes.
    Stmt q(s, "INSERT OR REPLACE INTO pending(id, unit, request, name, secured, proof,"
              " received_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
    q.text(1, p.id);
    q.text(2, p.unit);
    q.text(3, p.request);
    q.text(4, p.name);
    q.integer(5, p.secured ? 1 : 0);
    q.integer(6, p.proof ? 1 : 0);
    q.integer(7, p.received_at);
    return step_done(s, q);
}

namespace {
void read_pending(Stmt &q, SitePending *p) {
    p->id = q.column_text(0);
    p->unit = q.column_text(1);
    p->request = q.column_text(2);
    p->name = q.column_text(3);
    p->secured = q.column_int(4) != 0;
    p->proof = q.column_int(5) != 0;
    p->received_at = q.column_int(6);
}
} // namespace

int site_store_pending_get(SiteStore *s, const std::string &id, SitePending *out) {
    Stmt q(s, "SELECT id, unit, request, name, secured, proof, received_at FROM pending"
              " WHERE id = ?");
    if (!q.ok())
        return -1;
    q.text(1, id);
    return read_one(s, q, read_pending, out);
}

int site_store_pending_remove(SiteStore *s, const std::string &id) {
    Stmt q(s, "DELETE FROM pending WHERE id = ?");
    q.text(1, id);
    if (step_done(s, q) != 0)
        return -1;
    return sqlite3_changes(s->db) > 0 ? 1 : 0;
}

int site_store_pending_list(SiteStore *s, std::vector<SitePending> *out) {
    // Oldest request first; the ID settles the order of requests received in the same second, so
    // the list is stable.
    Stmt q(s, "SELECT id, unit, request, name, secured, proof, received_at FROM pending"
              " ORDER BY received_at, id");
    if (!q.ok())
        return -1;
    return read_rows(s, q, read_pending, out);
}

int site_store_audit_add(SiteStore *s, const std::string &who, const std::string &what,
                         int64_t now) {
    return audit_insert(s, who, what, now);
}

int site_store_audit_list(SiteStore *s, size_t count, std::vector<SiteAudit> *out) {
    Stmt q(s, "SELECT at, who, what, rowid FROM audit ORDER BY rowid DESC LIMIT ?");
    if (!q.ok())
        return -1;
    q.integer(1, count == 0 ? -1 : static_cast<int64_t>(count));
    return read_rows(
        s, q,
        [](Stmt &r, SiteAudit *row) {
            *row = {r.column_int(0), r.column_text(1), r.column_text(2), r.column_int(3)};
        },
        out);
}

int site_store_backup(const char *from, const char *to, std::string *why) {
    sqlite3 *src = nullptr;
    sqlite3 *dst = nullptr;
    // Works on the file with connections of its own and reads only, so it needs no open SiteStore
    // and can run while another process has the store open.
    int rc = sqlite3_open_v2(from, &src, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        *why = std::string(from) + ": " + (src ? sqlite3_errmsg(src) : "cannot open");
        sqlite3_close(src);
        return -1;
    }
    sqlite3_busy_timeout(src, BUSY_TIMEOUT_MS);
    // A fresh file only: a backup never overwrites something that is there.
    const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = std::string(to) + ": " + std::strerror(errno);
        sqlite3_close(src);
        return -1;
    }
    ::close(fd);
    // The empty file just made is a valid empty database to SQLite. CREATE is left out, so a file
    // that has vanished in between is an error and is not made again with other permissions.
    rc = sqlite3_open_v2(to, &dst, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
        if (!b) {
            // A failed init leaves its reason in the destination's handle, not in the source's.
            rc = sqlite3_errcode(dst);
        } else {
            // Pages in steps, so the service's writes wait at most one step; a write in between
            // restarts the copy, which stays consistent.
            do {
                // At SQLite's default page size of 4096 bytes, one step copies 1 MiB. The source
                // is locked for reading during a step and released between steps.
                rc = sqlite3_backup_step(b, 256);
                // A lock held by someone else is not a failure: the step is tried again after a
                // pause, for as long as it takes.
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                    sqlite3_sleep(20);
            } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
            sqlite3_backup_finish(b);
            // A complete copy ends with SQLITE_DONE, which becomes SQLITE_OK for the test below;
            // any other code is the error that stopped the loop.
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
    }
    if (rc != SQLITE_OK)
        *why = std::string(to) + ": " + sqlite3_errstr(rc);
    sqlite3_close(dst);
    sqlite3_close(src);
    return rc == SQLITE_OK ? 0 : -1;
}

namespace {
// The units removed from the site (site_store_unit_remove) that have not come back since. Made
// when first needed, so that a store made before it simply has none.
int removed_table(SiteStore *s) {
    // Costs little when the table is there. The functions that use unit_removed call this first,
    // as SCHEMA_SQL does not make the table.
    return exec(s, "CREATE TABLE IF NOT EXISTS unit_removed(unit TEXT PRIMARY KEY,"
                   " at INTEGER NOT NULL)");
}
} // namespace

int site_store_unit_remove(SiteStore *s, const std::string &unit, const std::string &who,
                           int64_t now) {
    return transaction(s, [&] {
        if (removed_table(s) != 0)
            return -1;
        // Only the status history goes. The unit's events stay in the log and can still be
        // queried.
        Stmt q(s, "DELETE FROM unit_status WHERE unit = ?");
        q.text(1, unit);
        if (step_done(s, q) != 0)
            return -1;
        // A unit without any status is unknown: the result is 0, and neither the mark nor an audit
        // entry is written.
        if (sqlite3_changes(s->db) == 0)
            return 0;
        // Replaces an earlier mark, so removing a unit again just moves the time.
        Stmt mark(s, "INSERT OR REPLACE INTO unit_removed(unit, at) VALUES(?, ?)");
        mark.text(1, unit);
        mark.integer(2, now);
        if (step_done(s, mark) != 0)
            return -1;
        return audit_insert(s, who, "unit remove " + unit, now) == 0 ? 1 : -1;
    });
}

int site_store_unit_removed(SiteStore *s, const std::string &unit) {
    if (removed_table(s) != 0)
        return -1;
    Stmt q(s, "SELECT 1 FROM unit_removed WHERE unit = ?");
    if (!q.ok())
        return -1;
    q.text(1, unit);
    const int rc = sqlite3_step(q.st);
    if (rc == SQLITE_ROW)
        return 1;
    if (rc != SQLITE_DONE) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    return 0;
}

int site_store_unit_back(SiteStore *s, const std::string &unit) {
    if (removed_table(s) != 0)
        return -1;
    // Takes the mark away and nothing else: the deleted history does not return. Result 1 when the
    // unit was marked, 0 when it was not.
    Stmt q(s, "DELETE FROM unit_removed WHERE unit = ?");
    q.text(1, unit);
    if (step_done(s, q) != 0)
        return -1;
    return sqlite3_changes(s->db) > 0 ? 1 : 0;
}

int site_store_audit_page(SiteStore *s, int64_t before_row, size_t count,
                          std::vector<SiteAudit> *out) {
    // A before_row of 0 starts at the newest entry; the next page passes the rowid of the last
    // entry shown. With 50 per page and entries 120 to 71 shown, before_row 71 gives 70 to 21.
    Stmt q(s, "SELECT at, who, what, rowid FROM audit WHERE ?1 = 0 OR rowid < ?1"
              " ORDER BY rowid DESC LIMIT ?2");
    if (!q.ok())
        return -1;
    q.integer(1, before_row);
    q.integer(2, count == 0 ? -1 : static_cast<int64_t>(count));
    return read_rows(
        s, q,
        [](Stmt &r, SiteAudit *row) {
            *row = {r.column_int(0), r.column_text(1), r.column_text(2), r.column_int(3)};
        },
        out);
}

int site_store_entries(SiteStore *s, int64_t from, int hours,
                       std::map<std::string, std::vector<int64_t>> *out) {
    std::map<std::string, std::vector<int64_t>> counts;
    // Zero or negative hours give empty rows, and the time range of the query below is then empty
    // as well.
    const size_t n = hours > 0 ? static_cast<size_t>(hours) : 0;
    {
        // Units that have reported a status are put in first with all zeros, so one without
        // entries still appears in the result.
        Stmt u(s, "SELECT DISTINCT unit FROM unit_status");
        if (!u.ok())
            return -1;
        int rc = 0;
        while ((rc = sqlite3_step(u.st)) == SQLITE_ROW)
            counts[u.column_text(0)].assign(n, 0);
        if (rc != SQLITE_DONE) {
            s->error = sqlite3_errmsg(s->db);
            return -1;
        }
    }
    // events_by_time gives the range; the hour is computed per row.
    Stmt q(s, "SELECT unit, (time - ?1) / 3600 AS hour, count(*) FROM events"
              " WHERE time >= ?1 AND time < ?2 AND kind = 'granted' GROUP BY unit, hour");
    if (!q.ok())
        return -1;
    q.integer(1, from);
    q.integer(2, from + static_cast<int64_t>(n) * 3600);
    int rc = 0;
    while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
        // Creates the row of a unit that has events but no status, such as one that was removed;
        // the resize then fills it with zeros. For a unit already listed the resize changes
        // nothing.
        std::vector<int64_t> &row = counts[q.column_text(0)];
        row.resize(n, 0);
        const int64_t hour = q.column_int(1);
        if (hour >= 0 && static_cast<size_t>(hour) < n)
            row[static_cast<size_t>(hour)] = q.column_int(2);
    }
    if (rc != SQLITE_DONE) {
        s->error = sqlite3_errmsg(s->db);
        return -1;
    }
    *out = std::move(counts);
    return 0;
}

namespace {
// Three queries share this order of columns: the lookup by name, the list and the lookup by token.
void read_operator(Stmt &q, SiteOperator *o) {
    o->name = q.column_text(0);
    o->role = q.column_text(1);
    o->hash = q.column_text(2);
    o->created_at = q.column_int(3);
}
} // namespace

int site_store_operator_add(SiteStore *s, const SiteOperator &o, const std::string &who,
                            int64_t now) {
    return transaction(s, [&] {
        // An existing name is left as it is, with its role and hash, and the result is 0. The
        // creation time is `now`; o.created_at is not used.
        Stmt q(s, "INSERT OR IGNORE INTO operators(name, role, hash, created_at)"
                  " VALUES(?, ?, ?, ?)");
        q.text(1, o.name);
        q.text(2, o.role);
        q.text(3, o.hash);
        q.integer(4, now);
        if (step_done(s, q) != 0)
            return -1;
        if (sqlite3_changes(s->db) == 0)
            return 0;
        return audit_insert(s, who, "operator add " + o.name + " role=" + o.role, now) == 0 ? 1
                                                                                            : -1;
    });
}

int site_store_operator_get(SiteStore *s, const std::string &name, SiteOperator *out) {
    Stmt q(s, "SELECT name, role, hash, created_at FROM operators WHERE name = ?");
    if (!q.ok())
        return -1;
    q.text(1, name);
    return read_one(s, q, read_operator, out);
}

int site_store_operators(SiteStore *s, std::vector<SiteOperator> *out) {
    // Sorted by the bytes of the name, so upper case comes before lower case: "Zoe" stands before
    // "adam".
    Stmt q(s, "SELECT name, role, hash, created_at FROM operators ORDER BY CAST(name AS BLOB)");
    if (!q.ok())
        return -1;
    return read_rows(s, q, read_operator, out);
}

int site_store_operator_remove(SiteStore *s, const std::string &name, const std::string &who,
                               int64_t now) {
    return transaction(s, [&] {
        SiteOperator o;
        const int found = site_store_operator_get(s, name, &o);
        if (found <= 0)
            return found;
        // The last administrator stays: the count includes the operator being removed, so 1 means
        // that no other would be left. Counted in the write transaction, so two removals at once
        // cannot both see a second administrator.
        if (o.role == "admin") {
            Stmt c(s, "SELECT count(*) FROM operators WHERE role = 'admin'");
            if (!c.ok() || sqlite3_step(c.st) != SQLITE_ROW) {
                s->error = sqlite3_errmsg(s->db);
                return -1;
            }
            if (c.column_int(0) <= 1)
                return 2;
        }
        // The tokens go before the operator they refer to, so none outlives it even on a
        // connection where foreign keys are off.
        Stmt t(s, "DELETE FROM operator_tokens WHERE operator = ?");
        t.text(1, name);
        Stmt q(s, "DELETE FROM operators WHERE name = ?");
        q.text(1, name);
        if (step_done(s, t) != 0 || step_done(s, q) != 0 ||
            audit_insert(s, who, "operator remove " + name, now) != 0)
            return -1;
        return 1;
    });
}

int site_store_token_add(SiteStore *s, const std::string &name, const std::string &token_hash,
                         const std::string &who, int64_t now) {
    return transaction(s, [&] {
        SiteOperator o;
        // An unknown operator gives 0 and no token is stored.
        const int found = site_store_operator_get(s, name, &o);
        if (found <= 0)
            return found;
        Stmt q(s, "INSERT INTO operator_tokens(hash, operator, created_at) VALUES(?, ?, ?)");
        q.text(1, token_hash);
        q.text(2, name);
        q.integer(3, now);
        // The hash is the primary key, so storing the same one twice fails and rolls back. The
        // audit names the operator but not the hash.
        if (step_done(s, q) != 0 || audit_insert(s, who, "operator token " + name, now) != 0)
            return -1;
        return 1;
    });
}

int site_store_token_operator(SiteStore *s, const std::string &token_hash, SiteOperator *out) {
    // The join returns the operator as it is now, so the role in force is the current one and not
    // that of the day the token was made. A token whose operator is gone finds no row.
    Stmt q(s, "SELECT o.name, o.role, o.hash, o.created_at FROM operator_tokens t"
              " JOIN operators o ON o.name = t.operator WHERE t.hash = ?");
    if (!q.ok())
        return -1;
    q.text(1, token_hash);
    return read_one(s, q, read_operator, out);
}
