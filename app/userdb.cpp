// The user database. See userdb.h.
#include "app/userdb.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

namespace {
sqlite3 *g_db = nullptr;
// Set by DB_Open and cleared by DB_Close: while it is set, a lookup opens the file when the
// handle is not open (the file may have appeared since) and reopens it when the file was
// replaced.
bool g_open_wanted = false;
// The file the handle was opened on (device and inode, taken just before the open): another
// process that replaces the database by renaming a new file over it leaves the handle on the old
// one, so a lookup compares these with the file now at the path first.
dev_t g_db_dev = 0;
ino_t g_db_ino = 0;
// How long a lookup waits for a lock another connection holds (the table's maintainer
// committing) before it gives up: well inside one loop pass. The waits go through the platform
// seam's sleep in 5 ms steps, so the lookup goes on within 5 ms of the commit's end.
constexpr int BUSY_TIMEOUT_US = 200000;
constexpr int BUSY_STEP_US = 5000;
// The lookup statement, prepared at the first lookup on the open handle and kept until
// DB_Close: compiling it costs several times what running it costs on an indexed table. It is
// reset after every lookup, so it holds no read transaction (and no lock) between cards; the
// library compiles it again by itself when another process changes the schema. A lookup that
// fails drops it, so the next one starts from a fresh statement.
sqlite3_stmt *g_find_stmt = nullptr;

constexpr const char FIND_USER_SQL[] = "SELECT * FROM userinfo WHERE ID = ?1";
constexpr const char ADD_USER_SQL[] =
    "INSERT INTO userinfo(ID, IDtype, passwd, building, room_num, sip_num, name, female, "
    "identify_num, cellphone_num, EOD, enable, local) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr const char TABLE_EXISTS_SQL[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";

constexpr const char USERINFO_INDEX_SQL[] =
    "CREATE INDEX IF NOT EXISTS userinfo_id ON userinfo(ID)";
constexpr const char ID_ENROLLED_SQL[] = "SELECT 1 FROM userinfo WHERE ID = ?1 LIMIT 1";
constexpr const char ENROL_SQL[] =
    "INSERT INTO userinfo(ID, IDtype, name, enable, local) VALUES(?1, 1, ?2, 1, 1)";
constexpr const char SITE_ENROL_SQL[] =
    "INSERT INTO userinfo(ID, IDtype, name, enable, local) VALUES(?1, 1, ?2, 1, 0)";
constexpr const char RENAME_SQL[] = "UPDATE userinfo SET name = ?2 WHERE ID = ?1";
constexpr const char REMOVE_SQL[] = "DELETE FROM userinfo WHERE ID = ?1";
constexpr const char LIST_SQL[] = "SELECT ID, name FROM userinfo ORDER BY rowid";

constexpr const char SECURED_SQL[] = "SELECT 1 FROM door_secured WHERE ID = ?1 LIMIT 1";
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
constexpr const char MARKS_MIGRATE_SQL[] =
    "ALTER TABLE door_secured ADD COLUMN set_by TEXT NOT NULL DEFAULT 'unit'";
constexpr const char SITE_OWNED_SQL[] = "SELECT 1 FROM site_users WHERE ID = ?1 LIMIT 1";

constexpr int TEST_USER_FIRST = 8000;
constexpr int TEST_USER_COUNT = 10;
constexpr size_t SETTINGS_MAX_BYTES = 4096;

// The connection's busy handler: called with the number of waits so far whenever a lock another
// connection holds stops a statement. Result 1 after one more wait, 0 (give up: the statement
// fails with SQLITE_BUSY) once the time-out is spent.
int busy_wait(void *, int waits) {
    if (waits >= BUSY_TIMEOUT_US / BUSY_STEP_US)
        return 0;
    (void)plat_usleep(BUSY_STEP_US);
    return 1;
}

// Opens the database file at its unit path into the module handle, without ever creating it (the
// daemon only reads `userinfo`; a file it created would be empty and owned by the daemon's user).
// Records the file's device and inode and gives the connection its busy handler. Result
// SQLITE_OK, or the SQLite result code of the failure with the handle left null.
int open_file() {
    char path[4096];
    struct stat st {};
    // The file is looked at before it is opened: a file renamed over the path in between is
    // then seen as a replacement at the next lookup, never the other way round.
    if (plat_map_path(USERDB_PATH, path, sizeof path) != 0 || plat_stat(path, &st) != 0)
        return SQLITE_CANTOPEN;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc;
    }
    (void)sqlite3_busy_handler(db, busy_wait, nullptr);
    g_db = db;
    g_db_dev = st.st_dev;
    g_db_ino = st.st_ino;
    return SQLITE_OK;
}

// Closes the handle with the lookup statement kept on it (a statement left unfinalised would
// keep the connection, and its file, open).
void close_file() {
    sqlite3_finalize(g_find_stmt);
    g_find_stmt = nullptr;
    sqlite3_close(g_db);
    g_db = nullptr;
}

// Makes the handle stand for the file now at the path, before a lookup: one stat when it is open
// and the file is the one it was opened on. A file replaced or removed since is closed (and the
// replacement opened); a file missing at the open is opened once it is there. Result SQLITE_OK
// with the handle open, or the SQLite result code of the failure (SQLITE_MISUSE when the
// database was never opened or was closed) with the handle null.
int make_current() {
    if (!g_open_wanted)
        return g_db ? SQLITE_OK : SQLITE_MISUSE;
    if (g_db) {
        char path[4096];
        struct stat st {};
        if (plat_map_path(USERDB_PATH, path, sizeof path) == 0 && plat_stat(path, &st) == 0 &&
            st.st_dev == g_db_dev && st.st_ino == g_db_ino)
            return SQLITE_OK;
        std::printf("DB_Find_User database %s replaced or removed, reopening \n", USERDB_PATH);
        close_file();
    }
    return open_file();
}

// Prepares `sql` on the module handle. Result: the statement, or null (no database, or the
// library refused the statement).
sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    if (!g_db || sqlite3_prepare_v2(g_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// 1 when `db` has a table named `name`, 0 when not, -1 when the question failed.
int table_exists(sqlite3 *db, const char *name) {
    sqlite3_stmt *stmt = nullptr;
    int exists = -1;
    if (sqlite3_prepare_v2(db, TABLE_EXISTS_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        exists = sqlite3_column_int(stmt, 0) > 0 ? 1 : 0;
    sqlite3_finalize(stmt);
    return exists;
}

// Whether `id` has a row in table `table` on `db` by the one-parameter query `sql`: 1, 0, -1 on
// failure; `no_table` when the table does not exist.
int id_row(sqlite3 *db, const char *table, const char *sql, const char *id, int no_table) {
    const int exists = table_exists(db, table);
    if (exists <= 0)
        return exists < 0 ? -1 : no_table;
    sqlite3_stmt *stmt = nullptr;
    int result = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        result = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
    }
    sqlite3_finalize(stmt);
    return result;
}

// Whether `id` has a `door_secured` row on `db`: 1, 0, -1 on failure; `no_table` when the
// database has no such table.
int secured_row(sqlite3 *db, const char *id, int no_table) {
    return id_row(db, "door_secured", SECURED_SQL, id, no_table);
}

// Binds a text field of a record: the text up to its NUL, never beyond the field.
int bind_field(sqlite3_stmt *stmt, int index, const char *field, size_t size) {
    return sqlite3_bind_text(stmt, index, field, static_cast<int>(strnlen(field, size)),
                             SQLITE_TRANSIENT);
}

// Runs `sql` on `db` with `a` (and `b` when given) bound to its parameters. Result: the rows
// changed, or -1.
int run_bound(sqlite3 *db, const char *sql, const char *a, const char *b = nullptr) {
    sqlite3_stmt *stmt = nullptr;
    int result = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, a, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        (!b || sqlite3_bind_text(stmt, 2, b, -1, SQLITE_TRANSIENT) == SQLITE_OK) &&
        sqlite3_step(stmt) == SQLITE_DONE)
        result = sqlite3_changes(db);
    sqlite3_finalize(stmt);
    return result;
}

bool is_lower_hex(const char *text, size_t len) {
    if (std::strlen(text) != len)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// Applies one "NAME=VALUE" setting. `seen` marks the settings given so far (bits 0..3).
bool apply_setting(const std::string &name, const std::string &value, TestUserSettings *out,
                   unsigned &seen) {
    static const char *const ID_NAMES[3] = {"test_id_1", "test_id_2", "test_id_3"};
    for (unsigned i = 0; i < 3; ++i) {
        if (name != ID_NAMES[i])
            continue;
        if ((seen & (1u << i)) || !is_lower_hex(value.c_str(), 14))
            return false;
        std::memcpy(out->ids7[i], value.c_str(), 15);
        seen |= 1u << i;
        return true;
    }
    if (name == "passwd_base") {
        if ((seen & 8u) || value.size() != 8 || value[0] == '0' ||
            value.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out->passwd_base = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        seen |= 8u;
        return true;
    }
    return false;
}
} // namespace

int DB_Open() {
    if (g_db)
        return 0;
    std::puts("@@@@@@@@@@@@@@@@@DB_Open");
    g_open_wanted = true; // a failed open is tried again at each lookup
    if (open_file() == SQLITE_OK)
        return 0;
    std::printf("sqlite3_open %s error \n", USERDB_PATH);
    return -1;
}

int DB_Close() {
    g_open_wanted = false;
    if (g_db) {
        std::puts("@@@@@@@@@@@@@@@@@DB_Close");
        close_file();
    }
    return 0;
}

int DB_Find_User(const char *id) {
    return DB_Lookup_User(id) == 1 ? 1 : 0;
}

int DB_Lookup_User(const char *id) {
    int found = 0;
    std::printf("\n********userID:%s**********\n", id ? id : "(null)");
    int rc = id ? make_current() : SQLITE_MISUSE;
    if (rc == SQLITE_OK && !g_find_stmt) {
        g_find_stmt = prepare(FIND_USER_SQL);
        if (!g_find_stmt)
            rc = sqlite3_errcode(g_db);
    }
    // The text is bound without a copy: the binding is cleared before the caller gets it back.
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(g_find_stmt, 1, id, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(g_find_stmt)) == SQLITE_ROW)
            found = 1; // no column is examined: the row's existence is the answer
    // The library's text for the failure, taken before the reset.
    char reason[160];
    std::snprintf(reason, sizeof reason, "%s",
                  rc == SQLITE_DONE     ? ""
                  : g_db                ? sqlite3_errmsg(g_db)
                  : rc == SQLITE_MISUSE ? "database not open"
                                        : sqlite3_errstr(rc));
    if (g_find_stmt) {
        sqlite3_reset(g_find_stmt);
        sqlite3_clear_bindings(g_find_stmt);
    }
    if (rc != SQLITE_DONE) {
        // A failed query (no database, no table, a lock held past the busy time-out, a broken
        // file) finds nothing; the second line tells it from a card that is not enrolled.
        std::printf("exec sql fail %s\n", FIND_USER_SQL);
        if (id)
            std::printf("DB_Find_User database %s error: %s \n", USERDB_PATH, reason);
        sqlite3_finalize(g_find_stmt);
        g_find_stmt = nullptr;
        return -1;
    }
    return found;
}

namespace {
constexpr const char RULES_SQL[] =
    "SELECT valid_from, valid_until, schedule, set_by FROM door_rules WHERE ID = ?1";
constexpr const char WINDOWS_SQL[] = "SELECT days, start_min, end_min FROM door_schedules "
                                     "WHERE name = ?1 AND set_by = ?2 ORDER BY rowid";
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

// Copies text column `col` of `stmt` into `out` (`size` bytes). Result false when it is not text
// or does not fit.
bool column_text(sqlite3_stmt *stmt, int col, char *out, size_t size) {
    out[0] = '\0';
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return true;
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT)
        return false;
    const unsigned char *text = sqlite3_column_text(stmt, col);
    const int len = sqlite3_column_bytes(stmt, col);
    if (!text || len < 0 || static_cast<size_t>(len) >= size)
        return false;
    std::memcpy(out, text, static_cast<size_t>(len));
    out[len] = '\0';
    return true;
}

// Reads an optional integer column. Result false when it is neither NULL nor an integer.
bool column_time(sqlite3_stmt *stmt, int col, bool *has, int64_t *value) {
    *has = false;
    *value = 0;
    const int type = sqlite3_column_type(stmt, col);
    if (type == SQLITE_NULL)
        return true;
    if (type != SQLITE_INTEGER)
        return false;
    *has = true;
    *value = sqlite3_column_int64(stmt, col);
    return true;
}

// The rules of `id` on `db`: 1, 0 (no row or no table), -1 (a failure or a malformed row).
int rules_row(sqlite3 *db, const char *id, AccessRules *out) {
    const int exists = table_exists(db, "door_rules");
    if (exists <= 0)
        return exists;
    sqlite3_stmt *stmt = nullptr;
    int result = -1;
    AccessRules rules{};
    if (sqlite3_prepare_v2(db, RULES_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            result = 0;
        else if (rc == SQLITE_ROW && column_time(stmt, 0, &rules.has_from, &rules.valid_from_s) &&
                 column_time(stmt, 1, &rules.has_until, &rules.valid_until_s) &&
                 column_text(stmt, 2, rules.schedule, sizeof rules.schedule) &&
                 column_text(stmt, 3, rules.set_by, sizeof rules.set_by))
            result = 1;
    }
    sqlite3_finalize(stmt);
    if (result == 1)
        *out = rules;
    return result;
}

// The windows of schedule `name` of `set_by` on `db` (see DB_Schedule_Windows). Result 0 or -1.
int window_rows(sqlite3 *db, const char *name, const char *set_by, AccessWindow *out, size_t max,
                size_t *count) {
    *count = 0;
    const int exists = table_exists(db, "door_schedules");
    if (exists <= 0)
        return exists;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, WINDOWS_SQL, -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 2, set_by, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW && *count < max) {
        const int64_t days = sqlite3_column_int64(stmt, 0);
        const int64_t start = sqlite3_column_int64(stmt, 1);
        const int64_t end = sqlite3_column_int64(stmt, 2);
        if (days < 0 || days > 0x7F || start < 0 || start > 1440 || end < 0 || end > 1440)
            continue; // no window: it opens nothing
        const AccessWindow w{static_cast<uint8_t>(days), static_cast<uint16_t>(start),
                             static_cast<uint16_t>(end)};
        if (access_window_valid(w))
            out[(*count)++] = w;
    }
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    sqlite3_finalize(stmt);
    if (!ok)
        *count = 0;
    return ok ? 0 : -1;
}

void print_rules_error(int rc) {
    std::printf("DB_Access_Rules database %s error: %s \n", USERDB_PATH,
                g_db                  ? sqlite3_errmsg(g_db)
                : rc == SQLITE_MISUSE ? "database not open"
                                      : sqlite3_errstr(rc));
}

// Binds an optional time to parameter `index`.
int bind_time(sqlite3_stmt *stmt, int index, bool has, int64_t value) {
    return has ? sqlite3_bind_int64(stmt, index, value) : sqlite3_bind_null(stmt, index);
}
} // namespace

int DB_Access_Rules(const char *id, AccessRules *out) {
    const int rc = id ? make_current() : SQLITE_MISUSE;
    const int result = rc == SQLITE_OK ? rules_row(g_db, id, out) : -1;
    if (result < 0)
        print_rules_error(rc);
    return result;
}

int DB_Schedule_Windows(const char *name, const char *set_by, AccessWindow *out, size_t max,
                        size_t *count) {
    *count = 0;
    const int rc = name && set_by ? make_current() : SQLITE_MISUSE;
    const int result = rc == SQLITE_OK ? window_rows(g_db, name, set_by, out, max, count) : -1;
    if (result < 0)
        print_rules_error(rc);
    return result;
}

int DB_Is_Secured(const char *id) {
    const int rc = id ? make_current() : SQLITE_MISUSE;
    const int result = rc == SQLITE_OK ? secured_row(g_db, id, USERDB_NO_MARKS_TABLE) : -1;
    if (result < 0)
        std::printf("DB_Is_Secured database %s error: %s \n", USERDB_PATH,
                    g_db                  ? sqlite3_errmsg(g_db)
                    : rc == SQLITE_MISUSE ? "database not open"
                                          : sqlite3_errstr(rc));
    return result;
}

int add_user(const UserInfo *user) {
    if (!user) {
        std::puts("main key must be input!");
        return 0;
    }
    char id[sizeof user->ID + 1] = {};
    std::memcpy(id, user->ID, strnlen(user->ID, sizeof user->ID));
    if (DB_Find_User(id) == 1) {
        std::printf("%.*s user already existed\n",
                    static_cast<int>(strnlen(user->name, sizeof user->name)), user->name);
        return 2;
    }
    std::printf("-----------we add ID %s \n", id);
    sqlite3_stmt *stmt = prepare(ADD_USER_SQL);
    bool bound =
        stmt && bind_field(stmt, 1, user->ID, sizeof user->ID) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 2, user->IDtype) == SQLITE_OK &&
        bind_field(stmt, 3, user->passwd, sizeof user->passwd) == SQLITE_OK &&
        bind_field(stmt, 4, user->building, sizeof user->building) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 5, user->room_num) == SQLITE_OK &&
        bind_field(stmt, 6, user->sip_num, sizeof user->sip_num) == SQLITE_OK &&
        bind_field(stmt, 7, user->name, sizeof user->name) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 8, user->female) == SQLITE_OK &&
        bind_field(stmt, 9, user->identify_num, sizeof user->identify_num) == SQLITE_OK &&
        bind_field(stmt, 10, user->cellphone_num, sizeof user->cellphone_num) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 11, user->EOD) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 12, user->enable) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 13, user->local) == SQLITE_OK;
    if (!bound) {
        std::printf("exec sql fail %s\n", ADD_USER_SQL);
        sqlite3_finalize(stmt);
        return 0;
    }
    std::puts("------sql_cmd successful-----");
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        std::printf("exec sql fail %s\n", ADD_USER_SQL);
        return 0;
    }
    std::puts("------add_user successful-----");
    return 1;
}

int DB_Judge_Table_Exist(const char *name) {
    int rc = SQLITE_MISUSE;
    sqlite3_stmt *stmt = name ? prepare(TABLE_EXISTS_SQL) : nullptr;
    if (stmt && sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT) == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE)
            rc = SQLITE_OK; // it ran; the count is not read
    } else if (g_db) {
        rc = sqlite3_errcode(g_db);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK)
        std::printf("exec sql fail %s\n", TABLE_EXISTS_SQL);
    std::printf("DB_Judge_Table_Exist ret:%d\n", rc);
    return 0;
}

int test_user_settings_load(const char *path, TestUserSettings *out) {
    if (!out)
        return -1;
    std::memset(out, 0, sizeof *out);
    int fd = path ? plat_open(path, O_RDONLY) : -1;
    if (fd < 0) {
        std::printf("test user settings %s cannot be read \n", path ? path : "(null)");
        return -1;
    }
    std::string text;
    char buf[512];
    ssize_t n = 0;
    while ((n = plat_read(fd, buf, sizeof buf)) > 0 && text.size() <= SETTINGS_MAX_BYTES)
        text.append(buf, static_cast<size_t>(n));
    plat_close(fd);
    unsigned seen = 0;
    bool ok = n == 0 && text.size() <= SETTINGS_MAX_BYTES;
    size_t at = 0;
    while (ok && at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        ok = eq != std::string::npos &&
             apply_setting(line.substr(0, eq), line.substr(eq + 1), out, seen);
    }
    if (!ok || seen != 0x0F) {
        std::printf("test user settings %s invalid: test_id_1..3 (14 lower-case hex digits) and "
                    "passwd_base (8 digits) needed \n",
                    path);
        std::memset(out, 0, sizeof *out);
        return -1;
    }
    return 0;
}

int add_test_users(const TestUserSettings *settings) {
    if (!settings) {
        std::puts("add_test_users: no test user settings given, no test user enrolled");
        return 0;
    }
    UserInfo user;
    for (int index = TEST_USER_FIRST; index < TEST_USER_FIRST + TEST_USER_COUNT; ++index) {
        std::memset(&user, 0, sizeof user);
        const int n = index - TEST_USER_FIRST;
        if (n < 3)
            std::snprintf(user.ID, sizeof user.ID, "%.14s", settings->ids7[n]);
        else
            std::snprintf(user.ID, sizeof user.ID, "%.8s", settings->ids7[1]);
        std::printf("---Do we have testID %s?   \n", user.ID);
        user.IDtype = 1;
        std::snprintf(user.passwd, sizeof user.passwd, "%u",
                      settings->passwd_base + static_cast<uint32_t>(n));
        std::snprintf(user.building, sizeof user.building, "%d", index);
        user.room_num = index;
        std::printf("---add test user ID %s IDtype %d building %s index %d\n", user.ID, user.IDtype,
                    user.building, index);
        (void)add_user(&user);
    }
    return 0;
}

int userdb_admin_open(const char *path, bool create, sqlite3 **db, char *reason) {
    *db = nullptr;
    char mapped[4096];
    if (plat_map_path(path, mapped, sizeof mapped) != 0)
        return USERDB_ADMIN_NO_PATH;
    sqlite3 *opened = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    struct stat st {};
    const bool creating = create && plat_stat(mapped, &st) != 0 && errno == ENOENT;
    if (sqlite3_open_v2(mapped, &opened, flags, nullptr) != SQLITE_OK) {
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
        std::snprintf(reason, USERDB_REASON_BYTES, "%s", std::strerror(errno));
        sqlite3_close(opened);
        return USERDB_ADMIN_NO_OPEN;
    }
    (void)sqlite3_busy_timeout(opened, USERDB_ADMIN_BUSY_MS);
    *db = opened;
    return 0;
}

void userdb_admin_close(sqlite3 *db) {
    sqlite3_close(db);
}

const char *userdb_error(sqlite3 *db) {
    return sqlite3_errmsg(db);
}

int userdb_table_exists(sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int exists = 0;
    if (sqlite3_prepare_v2(db, TABLE_EXISTS_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, "userinfo", -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        exists = sqlite3_column_int(stmt, 0) > 0 ? 1 : 0;
    sqlite3_finalize(stmt);
    return exists;
}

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

int userdb_enrol(sqlite3 *db, const char *id, const char *name) {
    return run_bound(db, ENROL_SQL, id, name) == 1 ? 1 : -1;
}

int userdb_site_enrol(sqlite3 *db, const char *id, const char *name) {
    return run_bound(db, SITE_ENROL_SQL, id, name) == 1 ? 1 : -1;
}

int userdb_rename(sqlite3 *db, const char *id, const char *name) {
    return run_bound(db, RENAME_SQL, id, name);
}

int userdb_remove(sqlite3 *db, const char *id) {
    return run_bound(db, REMOVE_SQL, id);
}

int userdb_marks_prepare(sqlite3 *db) {
    if (sqlite3_exec(db, DOOR_SECURED_CREATE_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    sqlite3_stmt *stmt = nullptr;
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

int userdb_secure_site(sqlite3 *db, const char *id) {
    if (userdb_marks_prepare(db) != 0)
        return -1;
    return run_bound(db, SECURE_SITE_SQL, id) >= 0 ? 0 : -1;
}

int userdb_unsecure(sqlite3 *db, const char *id) {
    const int table = table_exists(db, "door_secured");
    if (table <= 0)
        return table;
    return run_bound(db, UNSECURE_SQL, id) >= 0 ? 0 : -1;
}

int userdb_unsecure_site(sqlite3 *db, const char *id) {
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

int userdb_rules_prepare(sqlite3 *db) {
    return sqlite3_exec(db, DOOR_RULES_CREATE_SQL, nullptr, nullptr, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, DOOR_SCHEDULES_CREATE_SQL, nullptr, nullptr, nullptr) ==
                       SQLITE_OK
               ? 0
               : -1;
}

int userdb_rules_set(sqlite3 *db, const char *id, const AccessRules &rules) {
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

int userdb_schedule_set(sqlite3 *db, const char *name, const char *set_by,
                        const AccessWindow *windows, size_t count) {
    if (userdb_rules_prepare(db) != 0 || run_bound(db, SCHEDULE_CLEAR_SQL, name, set_by) < 0)
        return -1;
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
    return rc == SQLITE_DONE ? 0 : -1;
}
