// The user database's maintenance API (userdb_admin_open .. ): doortool's and the site agent's
// writes of users, marks, rules and schedules on a connection of their own. See userdb.h.
#include "app/userdb.h"

#include "app/userdb_queries.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

using userdb_sql::column_text;
using userdb_sql::ID_ENROLLED_SQL;
using userdb_sql::id_row;
using userdb_sql::rules_row;
using userdb_sql::run_bound;
using userdb_sql::secured_row;
using userdb_sql::table_exists;

namespace {
// Opens a read-write connection to the user database and runs on it the statements that enrol,
// rename, list and remove users, mark IDs, and store rules and schedules. A caller gets the
// connection from userdb_admin_open, hands it to the other functions and ends with
// userdb_admin_close. Marks, rules and schedules carry a set_by text, 'unit' or 'site', which
// decides whose rows a write or a clear may touch. Setting a mark, rule or schedule first creates
// its table if need be, while clearing one treats a missing table as nothing to do. No function
// here opens a transaction, so a caller that needs several changes to land together must hold one
// around them.
constexpr const char USERINFO_INDEX_SQL[] =
    "CREATE INDEX IF NOT EXISTS userinfo_id ON userinfo(ID)";
constexpr const char ENROL_SQL[] =
    "INSERT INTO userinfo(ID, IDtype, name, enable, local) VALUES(?1, 1, ?2, 1, 1)";
constexpr const char SITE_ENROL_SQL[] =
    "INSERT INTO userinfo(ID, IDtype, name, enable, local) VALUES(?1, 1, ?2, 1, 0)";
constexpr const char RENAME_SQL[] = "UPDATE userinfo SET name = ?2 WHERE ID = ?1";
constexpr const char REMOVE_SQL[] = "DELETE FROM userinfo WHERE ID = ?1";
constexpr const char LIST_SQL[] = "SELECT ID, name FROM userinfo ORDER BY rowid";

// A mark of the unit replaces whatever mark the ID had; a mark of the site never replaces one.
constexpr const char SECURE_SQL[] =
    "INSERT OR REPLACE INTO door_secured(ID, set_by) VALUES(?1, 'unit')";
constexpr const char SECURE_SITE_SQL[] =
    "INSERT OR IGNORE INTO door_secured(ID, set_by) VALUES(?1, 'site')";
constexpr const char UNSECURE_SQL[] = "DELETE FROM door_secured WHERE ID = ?1";
constexpr const char UNSECURE_SITE_SQL[] =
    "DELETE FROM door_secured WHERE ID = ?1 AND set_by = 'site'";
constexpr const char MARK_SETTER_SQL[] = "SELECT set_by FROM door_secured WHERE ID = ?1";
// A table of the older shape (ID alone): its marks were set by this unit's doortool, or by an
// agent that could not tell them apart; either way no site message may clear them now.
constexpr const char MARKS_COLUMN_SQL[] =
    "SELECT count(*) FROM pragma_table_info('door_secured') WHERE name = 'set_by'";
// SQLite accepts a new NOT NULL column on a table with rows only with a non-null default; that
// default is also what makes the existing marks read as 'unit'.
constexpr const char MARKS_MIGRATE_SQL[] =
    "ALTER TABLE door_secured ADD COLUMN set_by TEXT NOT NULL DEFAULT 'unit'";
constexpr const char SITE_OWNED_SQL[] = "SELECT 1 FROM site_users WHERE ID = ?1 LIMIT 1";
constexpr const char RULES_UNIT_SQL[] =
    "INSERT OR REPLACE INTO door_rules(ID, valid_from, valid_until, schedule, set_by) "
    "VALUES(?1, ?2, ?3, ?4, 'unit')";
// A rule of the unit stays the unit's: the site's write changes only a row of the site.
constexpr const char RULES_SITE_SQL[] =
    "INSERT INTO door_rules(ID, valid_from, valid_until, schedule, set_by) "
    "VALUES(?1, ?2, ?3, ?4, 'site') ON CONFLICT(ID) DO UPDATE SET valid_from = "
    "excluded.valid_from, "
    "valid_until = excluded.valid_until, schedule = excluded.schedule WHERE set_by = 'site'";
constexpr const char RULES_CLEAR_SQL[] = "DELETE FROM door_rules WHERE ID = ?1";
constexpr const char RULES_CLEAR_BY_SQL[] = "DELETE FROM door_rules WHERE ID = ?1 AND set_by = ?2";
constexpr const char SCHEDULE_CLEAR_SQL[] =
    "DELETE FROM door_schedules WHERE name = ?1 AND set_by = ?2";
constexpr const char SCHEDULES_CLEAR_SQL[] = "DELETE FROM door_schedules WHERE set_by = ?1";
constexpr const char SCHEDULE_ADD_SQL[] =
    "INSERT INTO door_schedules(name, set_by, days, start_min, end_min) VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr const char SCHEDULE_LIST_SQL[] = "SELECT name, days, start_min, end_min FROM "
                                           "door_schedules WHERE set_by = ?1 ORDER BY name, rowid";

// Binds an optional time to parameter `index`.
int bind_time(sqlite3_stmt *stmt, int index, bool has, int64_t value) {
    // NULL stands for "no limit on this side"; column_time in the queries turns it back into has =
    // false, so a stored 0 stays a real time.
    return has ? sqlite3_bind_int64(stmt, index, value) : sqlite3_bind_null(stmt, index);
}
} // namespace

int userdb_admin_open(const char *path, bool create, sqlite3 **db, char *reason) {
    *db = nullptr;
    char mapped[4096];
    // This result leaves `reason` unwritten; only USERDB_ADMIN_NO_OPEN comes with a text.
    if (plat_map_path(path, mapped, sizeof mapped) != 0)
        return USERDB_ADMIN_NO_PATH;
    sqlite3 *opened = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    struct stat st {};
    // Must be asked before the open, which itself creates the file. Only a file that was absent
    // gets its mode set below; an existing one keeps the mode it has.
    const bool creating = create && plat_stat(mapped, &st) != 0 && errno == ENOENT;
    if (sqlite3_open_v2(mapped, &opened, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, and the message belongs to
        // it, so the text is copied out before the close. A null handle means it could not be
        // allocated, and closing null does nothing.
        std::snprintf(reason, USERDB_REASON_BYTES, "%s",
                      opened ? sqlite3_errmsg(opened) : "out of memory");
        sqlite3_close(opened);
        return USERDB_ADMIN_NO_OPEN;
    }
    // The library made the file (empty) with its own 0644 less the umask; its journals take the
    // file's mode. Owner and group get to write, nobody else to read, whatever the mask: on the
    // unit the database's maintainers (doortool as root, the agent's user) and its reader (the
    // daemon, root without CAP_DAC_OVERRIDE) meet in its group.
    if (creating && plat_chmod(mapped, USERDB_FILE_MODE) != 0) {
        // errno is turned into text before sqlite3_close, whose own system calls may overwrite it.
        std::snprintf(reason, USERDB_REASON_BYTES, "%s", std::strerror(errno));
        sqlite3_close(opened);
        return USERDB_ADMIN_NO_OPEN;
    }
    (void)sqlite3_busy_timeout(opened, USERDB_ADMIN_BUSY_MS);
    *db = opened;
    return 0;
}

// sqlite3_close refuses to close while a prepared statement is still open, so any function added
// here has to finalize its statements on its failure paths too, as the present ones do.
void userdb_admin_close(sqlite3 *db) {
    sqlite3_close(db);
}

// The text belongs to the connection and may be replaced by the next SQLite call on it: read it
// right after the failure and before userdb_admin_close.
const char *userdb_error(sqlite3 *db) {
    return sqlite3_errmsg(db);
}

// Folds table_exists's three answers into two: -1, a failed question, comes out as 0 like a
// missing table.
int userdb_table_exists(sqlite3 *db) {
    return table_exists(db, "userinfo") > 0 ? 1 : 0;
}

// The index is on ID but not UNIQUE, so it speeds up the lookups by ID without itself refusing a
// second row for the same one.
int userdb_create_table(sqlite3 *db) {
    if (sqlite3_exec(db, USERINFO_CREATE_SQL, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, USERINFO_INDEX_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    return 0;
}

int userdb_id_enrolled(sqlite3 *db, const char *id) {
    sqlite3_stmt *stmt = nullptr;
    int found = 0;
    if (sqlite3_prepare_v2(db, ID_ENROLLED_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK)
        found = sqlite3_step(stmt) == SQLITE_ROW ? 1 : 0;
    sqlite3_finalize(stmt);
    return found;
}

// One inserted row is the only success; a refused insert, for instance on a constraint, gives -1.
// The row gets local = 1, where userdb_site_enrol writes 0.
int userdb_enrol(sqlite3 *db, const char *id, const char *name) {
    return run_bound(db, ENROL_SQL, id, name) == 1 ? 1 : -1;
}

int userdb_site_enrol(sqlite3 *db, const char *id, const char *name) {
    return run_bound(db, SITE_ENROL_SQL, id, name) == 1 ? 1 : -1;
}

// Passes on the number of rows changed: 0 when nobody has this ID, -1 on failure. A caller must
// not take 0 for success.
int userdb_rename(sqlite3 *db, const char *id, const char *name) {
    return run_bound(db, RENAME_SQL, id, name);
}

int userdb_remove(sqlite3 *db, const char *id) {
    return run_bound(db, REMOVE_SQL, id);
}

// Brings door_secured to the shape with set_by, whichever state it is in. With the older table the
// column count is 0 and the ALTER runs; with the current one it is 1 and nothing more happens, so
// calling this before each write is harmless.
int userdb_marks_prepare(sqlite3 *db) {
    if (sqlite3_exec(db, DOOR_SECURED_CREATE_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    sqlite3_stmt *stmt = nullptr;
    // -1 keeps a failed question apart from a "no"; otherwise the ALTER would be tried on a table
    // whose shape is unknown.
    int has_column = -1;
    if (sqlite3_prepare_v2(db, MARKS_COLUMN_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        has_column = sqlite3_column_int(stmt, 0) > 0 ? 1 : 0;
    sqlite3_finalize(stmt);
    if (has_column < 0)
        return -1;
    if (has_column == 0 &&
        sqlite3_exec(db, MARKS_MIGRATE_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    return 0;
}

int userdb_secure(sqlite3 *db, const char *id) {
    if (userdb_marks_prepare(db) != 0)
        return -1;
    return run_bound(db, SECURE_SQL, id) >= 0 ? 0 : -1;
}

// 0 means the ID is marked, not that the mark is the site's: over an existing mark of the unit the
// INSERT OR IGNORE changes 0 rows, which still counts as success.
int userdb_secure_site(sqlite3 *db, const char *id) {
    if (userdb_marks_prepare(db) != 0)
        return -1;
    return run_bound(db, SECURE_SITE_SQL, id) >= 0 ? 0 : -1;
}

// The DELETE names only ID, so it works on either shape of the table and needs no
// userdb_marks_prepare.
int userdb_unsecure(sqlite3 *db, const char *id) {
    const int table = table_exists(db, "door_secured");
    if (table <= 0)
        return table;
    return run_bound(db, UNSECURE_SQL, id) >= 0 ? 0 : -1;
}

int userdb_unsecure_site(sqlite3 *db, const char *id) {
    // Asked first because userdb_marks_prepare would create the table just to clear nothing from
    // it.
    const int table = table_exists(db, "door_secured");
    if (table <= 0)
        return table;
    // A table of the older shape has no mark of the site to clear.
    if (userdb_marks_prepare(db) != 0)
        return -1;
    return run_bound(db, UNSECURE_SITE_SQL, id) >= 0 ? 0 : -1;
}

int userdb_is_secured(sqlite3 *db, const char *id) {
    return secured_row(db, id, 0);
}

// Null when the ID has no mark or the lookup failed. Otherwise the result is one of the two
// constants, so the caller has nothing to free.
const char *userdb_mark_setter(sqlite3 *db, const char *id) {
    if (secured_row(db, id, 0) != 1)
        return nullptr;
    sqlite3_stmt *stmt = nullptr;
    const char *setter = nullptr;
    if (sqlite3_prepare_v2(db, MARK_SETTER_SQL, -1, &stmt, nullptr) != SQLITE_OK) {
        // A table of the older shape: every mark in it is the unit's.
        sqlite3_finalize(stmt);
        return USERDB_MARK_UNIT;
    }
    if (sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        // SQLite's text is gone after sqlite3_finalize, so it is compared here and mapped to a
        // constant. Text other than the site's, NULL included, counts as the unit's, the setter no
        // site message may clear.
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        setter = text && std::strcmp(reinterpret_cast<const char *>(text), USERDB_MARK_SITE) == 0
                     ? USERDB_MARK_SITE
                     : USERDB_MARK_UNIT;
    }
    sqlite3_finalize(stmt);
    return setter;
}

int userdb_site_owned(sqlite3 *db, const char *id) {
    return id_row(db, "site_users", SITE_OWNED_SQL, id, 0);
}

// Rows come in rowid order, with NULL columns as "". The pointers hold only during the callback,
// since the next step releases them; `row` must copy what it keeps.
int userdb_list(sqlite3 *db, void (*row)(void *context, const char *id, const char *name),
                void *context) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, LIST_SQL, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *id = sqlite3_column_text(stmt, 0);
        const unsigned char *name = sqlite3_column_text(stmt, 1);
        row(context, id ? reinterpret_cast<const char *>(id) : "",
            name ? reinterpret_cast<const char *>(name) : "");
    }
    sqlite3_finalize(stmt);
    return 0;
}

// Runs before every write of a rule or schedule, so both CREATE statements have to accept tables
// that already exist.
int userdb_rules_prepare(sqlite3 *db) {
    return sqlite3_exec(db, DOOR_RULES_CREATE_SQL, nullptr, nullptr, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, DOOR_SCHEDULES_CREATE_SQL, nullptr, nullptr, nullptr) ==
                       SQLITE_OK
               ? 0
               : -1;
}

// Stores the whole rule, replacing earlier limits instead of merging them. With no start, an end
// of 1700000000 and an empty schedule, the row holds NULL, 1700000000, NULL, and rules_row reads
// it back the same way.
int userdb_rules_set(sqlite3 *db, const char *id, const AccessRules &rules) {
    // Any set_by other than the site's is written as 'unit'. A site rule that meets a unit rule
    // fails the upsert's WHERE, changes nothing and still ends in SQLITE_DONE, so the result is 0
    // although the unit's rule stands.
    const bool site = std::strcmp(rules.set_by, USERDB_MARK_SITE) == 0;
    sqlite3_stmt *stmt = nullptr;
    int result = -1;
    if (userdb_rules_prepare(db) == 0 &&
        sqlite3_prepare_v2(db, site ? RULES_SITE_SQL : RULES_UNIT_SQL, -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        bind_time(stmt, 2, rules.has_from, rules.valid_from_s) == SQLITE_OK &&
        bind_time(stmt, 3, rules.has_until, rules.valid_until_s) == SQLITE_OK &&
        (rules.schedule[0] ? sqlite3_bind_text(stmt, 4, rules.schedule, -1, SQLITE_TRANSIENT)
                           : sqlite3_bind_null(stmt, 4)) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_DONE)
        result = 0;
    sqlite3_finalize(stmt);
    return result;
}

// A null `set_by` clears the rule whoever set it; otherwise only that setter's rule goes. The
// result is 0 whether or not there was a row to delete.
int userdb_rules_clear(sqlite3 *db, const char *id, const char *set_by) {
    const int table = table_exists(db, "door_rules");
    if (table <= 0)
        return table;
    return (set_by ? run_bound(db, RULES_CLEAR_BY_SQL, id, set_by)
                   : run_bound(db, RULES_CLEAR_SQL, id)) >= 0
               ? 0
               : -1;
}

int userdb_rules_get(sqlite3 *db, const char *id, AccessRules *out) {
    return rules_row(db, id, out);
}

// Replaces the schedule by deleting its rows and adding one per window; a `count` of 0 therefore
// just removes it. The unit and the site can each have a schedule of the same name, as only rows
// of `set_by` are deleted.
int userdb_schedule_set(sqlite3 *db, const char *name, const char *set_by,
                        const AccessWindow *windows, size_t count) {
    if (userdb_rules_prepare(db) != 0 || run_bound(db, SCHEDULE_CLEAR_SQL, name, set_by) < 0)
        return -1;
    // Insertion order matters, since window_rows reads the windows back by rowid. Values are
    // stored as given; that reader skips a row whose days exceed 0x7F or whose minutes exceed
    // 1440, so 480 to 1020 passes the range test and 480 to 1500 does not.
    for (size_t i = 0; i < count; ++i) {
        sqlite3_stmt *stmt = nullptr;
        const bool ok = sqlite3_prepare_v2(db, SCHEDULE_ADD_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
                        sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                        sqlite3_bind_text(stmt, 2, set_by, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                        sqlite3_bind_int(stmt, 3, windows[i].days) == SQLITE_OK &&
                        sqlite3_bind_int(stmt, 4, windows[i].start_min) == SQLITE_OK &&
                        sqlite3_bind_int(stmt, 5, windows[i].end_min) == SQLITE_OK &&
                        sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
        if (!ok)
            return -1;
    }
    return 0;
}

int userdb_schedule_remove(sqlite3 *db, const char *name, const char *set_by) {
    const int table = table_exists(db, "door_schedules");
    if (table <= 0)
        return table;
    // No name means all schedules of `set_by`. This needs its own statement: a null name bound
    // into SCHEDULE_CLEAR_SQL would be SQL NULL, and name = NULL matches no row.
    if (!name) {
        sqlite3_stmt *stmt = nullptr;
        const bool ok =
            sqlite3_prepare_v2(db, SCHEDULES_CLEAR_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 1, set_by, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
        return ok ? 0 : -1;
    }
    return run_bound(db, SCHEDULE_CLEAR_SQL, name, set_by) >= 0 ? 0 : -1;
}

// Calls `row` once per window, not per schedule; sorting by name keeps one schedule's windows
// together, so a change of name marks the next. The name must be copied if kept beyond the
// callback.
int userdb_schedule_list(sqlite3 *db, const char *set_by,
                         void (*row)(void *context, const char *name, const AccessWindow &w),
                         void *context) {
    const int table = table_exists(db, "door_schedules");
    if (table <= 0)
        return table;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, SCHEDULE_LIST_SQL, -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 1, set_by, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt, 0);
        const AccessWindow w{static_cast<uint8_t>(sqlite3_column_int(stmt, 1)),
                             static_cast<uint16_t>(sqlite3_column_int(stmt, 2)),
                             static_cast<uint16_t>(sqlite3_column_int(stmt, 3))};
        row(context, name ? reinterpret_cast<const char *>(name) : "", w);
    }
    sqlite3_finalize(stmt);
    // The loop also ends on an error, so only SQLITE_DONE proves the list complete. On -1 the
    // callback may already have received some of the rows.
    return rc == SQLITE_DONE ? 0 : -1;
}
