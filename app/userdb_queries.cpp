// The queries of the user database on a given connection, shared by the daemon's lookup
// (userdb.cpp) and the maintenance API (userdb_admin.cpp). See userdb_queries.h.
#include "app/userdb_queries.h"

#include <cstring>
#include <sqlite3.h>

namespace userdb_sql {
namespace {
constexpr const char SECURED_SQL[] = "SELECT 1 FROM door_secured WHERE ID = ?1 LIMIT 1";
constexpr const char RULES_SQL[] =
    "SELECT valid_from, valid_until, schedule, set_by FROM door_rules WHERE ID = ?1";
constexpr const char WINDOWS_SQL[] = "SELECT days, start_min, end_min FROM door_schedules "
                                     "WHERE name = ?1 AND set_by = ?2 ORDER BY rowid";
} // namespace

int exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

int64_t first_int(sqlite3 *db, const char *sql, const char *text, int64_t none) {
    sqlite3_stmt *stmt = nullptr;
    int64_t value = none;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        (!text || sqlite3_bind_text(stmt, 1, text, -1, SQLITE_STATIC) == SQLITE_OK) &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

// 1 when `db` has a table named `name`, 0 when not, -1 when the question failed (a count
// always has its row).
int table_exists(sqlite3 *db, const char *name) {
    const int64_t tables = first_int(db, TABLE_EXISTS_SQL, name, -1);
    return tables < 0 ? -1 : tables > 0 ? 1 : 0;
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
int run_bound(sqlite3 *db, const char *sql, const char *a, const char *b) {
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
} // namespace userdb_sql
