// The queries of the user database on a given SQLite connection: written once for the daemon's
// lookup (userdb.cpp), the maintenance API (userdb_admin.cpp) and the site agent's own files
// (its outbox and its table of the site's users), which link the daemon's library.
#pragma once

#include "app/access_rules.h"

#include <cstddef>
#include <cstdint>
#include <sqlite3.h>

namespace userdb_sql {

inline constexpr const char TABLE_EXISTS_SQL[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";

// A row when ID ?1 is enrolled in the user table, none when not: the maintenance API's question
// and the site agent's, which keeps it prepared for a whole sync.
inline constexpr const char ID_ENROLLED_SQL[] = "SELECT 1 FROM userinfo WHERE ID = ?1 LIMIT 1";

// Runs the statements `sql` on `db`. Result 0, or -1 when one failed.
int exec(sqlite3 *db, const char *sql);

// The integer in the first column of the first row `sql` gives on `db`, with `text` bound to
// its parameter ?1 when given. Result: that integer, or `none` when there is no row or the
// query failed.
int64_t first_int(sqlite3 *db, const char *sql, const char *text, int64_t none);

// 1 when `db` has a table named `name`, 0 when not, -1 when the question failed.
int table_exists(sqlite3 *db, const char *name);

// Whether `id` has a row in table `table` on `db` by the one-parameter query `sql`: 1, 0, -1 on
// failure; `no_table` when the table does not exist.
int id_row(sqlite3 *db, const char *table, const char *sql, const char *id, int no_table);

// Whether `id` has a `door_secured` row on `db`: 1, 0, -1 on failure; `no_table` when the
// database has no such table.
int secured_row(sqlite3 *db, const char *id, int no_table);

// Binds a text field of a record: the text up to its NUL, never beyond the field.
int bind_field(sqlite3_stmt *stmt, int index, const char *field, size_t size);

// Runs `sql` on `db` with `a` (and `b` when given) bound to its parameters. Result: the rows
// changed, or -1.
int run_bound(sqlite3 *db, const char *sql, const char *a, const char *b = nullptr);

// Copies text column `col` of `stmt` into `out` (`size` bytes). Result false when it is not text
// or does not fit.
bool column_text(sqlite3_stmt *stmt, int col, char *out, size_t size);

// Reads an optional integer column. Result false when it is neither NULL nor an integer.
bool column_time(sqlite3_stmt *stmt, int col, bool *has, int64_t *value);

// The rules of `id` on `db`: 1, 0 (no row or no table), -1 (a failure or a malformed row).
int rules_row(sqlite3 *db, const char *id, AccessRules *out);

// The windows of schedule `name` of `set_by` on `db` (see DB_Schedule_Windows). Result 0 or -1.
int window_rows(sqlite3 *db, const char *name, const char *set_by, AccessWindow *out, size_t max,
                size_t *count);

} // namespace userdb_sql
