// The user database: the daemon's lookup on the module's handle (DB_Open .. DB_Lookup_User, the
// rules and marks of a card, add_user). See userdb.h; the maintenance API is userdb_admin.cpp,
// the test-user reader userdb_test_users.cpp.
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

using userdb_sql::bind_field;
using userdb_sql::rules_row;
using userdb_sql::secured_row;
using userdb_sql::TABLE_EXISTS_SQL;
using userdb_sql::window_rows;

namespace {
// How long a lookup waits for a lock another connection holds (the table's maintainer
// committing) before it gives up: well inside one loop pass. The waits go through the platform
// seam's sleep in 5 ms steps, so the lookup goes on within 5 ms of the commit's end.
constexpr int BUSY_TIMEOUT_US = 200000;
constexpr int BUSY_STEP_US = 5000;

// The lookup's record: one per process (the daemon's handle), made fresh by DB_Close.
struct UserDbLookup {
    sqlite3 *db = nullptr;
    // Set by DB_Open and cleared by DB_Close: while it is set, a lookup opens the file when the
    // handle is not open (the file may have appeared since) and reopens it when the file was
    // replaced.
    bool open_wanted = false;
    // The file the handle was opened on (device and inode, taken just before the open): another
    // process that replaces the database by renaming a new file over it leaves the handle on the
    // old one, so a lookup compares these with the file now at the path first.
    dev_t db_dev = 0;
    ino_t db_ino = 0;
    // The lookup statement, prepared at the first lookup on the open handle and kept until
    // DB_Close: compiling it costs several times what running it costs on an indexed table. It
    // is reset after every lookup, so it holds no read transaction (and no lock) between cards;
    // the library compiles it again by itself when another process changes the schema. A lookup
    // that fails drops it, so the next one starts from a fresh statement.
    sqlite3_stmt *find_stmt = nullptr;
};
UserDbLookup g;

constexpr const char FIND_USER_SQL[] = "SELECT * FROM userinfo WHERE ID = ?1";
constexpr const char ADD_USER_SQL[] =
    "INSERT INTO userinfo(ID, IDtype, passwd, building, room_num, sip_num, name, female, "
    "identify_num, cellphone_num, EOD, enable, local) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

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
    g.db = db;
    g.db_dev = st.st_dev;
    g.db_ino = st.st_ino;
    return SQLITE_OK;
}

// Closes the handle with the lookup statement kept on it (a statement left unfinalised would
// keep the connection, and its file, open).
void close_file() {
    sqlite3_finalize(g.find_stmt);
    g.find_stmt = nullptr;
    sqlite3_close(g.db);
    g.db = nullptr;
}

// Makes the handle stand for the file now at the path, before a lookup: one stat when it is open
// and the file is the one it was opened on. A file replaced or removed since is closed (and the
// replacement opened); a file missing at the open is opened once it is there. Result SQLITE_OK
// with the handle open, or the SQLite result code of the failure (SQLITE_MISUSE when the
// database was never opened or was closed) with the handle null.
int make_current() {
    if (!g.open_wanted)
        return g.db ? SQLITE_OK : SQLITE_MISUSE;
    if (g.db) {
        char path[4096];
        struct stat st {};
        if (plat_map_path(USERDB_PATH, path, sizeof path) == 0 && plat_stat(path, &st) == 0 &&
            st.st_dev == g.db_dev && st.st_ino == g.db_ino)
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
    if (!g.db || sqlite3_prepare_v2(g.db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

void print_rules_error(int rc) {
    std::printf("DB_Access_Rules database %s error: %s \n", USERDB_PATH,
                g.db                  ? sqlite3_errmsg(g.db)
                : rc == SQLITE_MISUSE ? "database not open"
                                      : sqlite3_errstr(rc));
}
} // namespace

int DB_Open() {
    if (g.db)
        return 0;
    std::puts("@@@@@@@@@@@@@@@@@DB_Open");
    g.open_wanted = true; // a failed open is tried again at each lookup
    if (open_file() == SQLITE_OK)
        return 0;
    std::printf("sqlite3_open %s error \n", USERDB_PATH);
    return -1;
}

int DB_Close() {
    if (g.db) {
        std::puts("@@@@@@@@@@@@@@@@@DB_Close");
        close_file();
    }
    g = UserDbLookup{};
    return 0;
}

int DB_Find_User(const char *id) {
    return DB_Lookup_User(id) == 1 ? 1 : 0;
}

int DB_Lookup_User(const char *id) {
    int found = 0;
    std::printf("\n********userID:%s**********\n", id ? id : "(null)");
    int rc = id ? make_current() : SQLITE_MISUSE;
    if (rc == SQLITE_OK && !g.find_stmt) {
        g.find_stmt = prepare(FIND_USER_SQL);
        if (!g.find_stmt)
            rc = sqlite3_errcode(g.db);
    }
    // The text is bound without a copy: the binding is cleared before the caller gets it back.
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(g.find_stmt, 1, id, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(g.find_stmt)) == SQLITE_ROW)
            found = 1; // no column is examined: the row's existence is the answer
    // The library's text for the failure, taken before the reset.
    char reason[160];
    std::snprintf(reason, sizeof reason, "%s",
                  rc == SQLITE_DONE     ? ""
                  : g.db                ? sqlite3_errmsg(g.db)
                  : rc == SQLITE_MISUSE ? "database not open"
                                        : sqlite3_errstr(rc));
    if (g.find_stmt) {
        sqlite3_reset(g.find_stmt);
        sqlite3_clear_bindings(g.find_stmt);
    }
    if (rc != SQLITE_DONE) {
        // A failed query (no database, no table, a lock held past the busy time-out, a broken
        // file) finds nothing; the second line tells it from a card that is not enrolled.
        std::printf("exec sql fail %s\n", FIND_USER_SQL);
        if (id)
            std::printf("DB_Find_User database %s error: %s \n", USERDB_PATH, reason);
        sqlite3_finalize(g.find_stmt);
        g.find_stmt = nullptr;
        return -1;
    }
    return found;
}
int DB_Access_Rules(const char *id, AccessRules *out) {
    const int rc = id ? make_current() : SQLITE_MISUSE;
    const int result = rc == SQLITE_OK ? rules_row(g.db, id, out) : -1;
    if (result < 0)
        print_rules_error(rc);
    return result;
}

int DB_Schedule_Windows(const char *name, const char *set_by, AccessWindow *out, size_t max,
                        size_t *count) {
    *count = 0;
    const int rc = name && set_by ? make_current() : SQLITE_MISUSE;
    const int result = rc == SQLITE_OK ? window_rows(g.db, name, set_by, out, max, count) : -1;
    if (result < 0)
        print_rules_error(rc);
    return result;
}

int DB_Is_Secured(const char *id) {
    const int rc = id ? make_current() : SQLITE_MISUSE;
    const int result = rc == SQLITE_OK ? secured_row(g.db, id, USERDB_NO_MARKS_TABLE) : -1;
    if (result < 0)
        std::printf("DB_Is_Secured database %s error: %s \n", USERDB_PATH,
                    g.db                  ? sqlite3_errmsg(g.db)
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
    } else if (g.db) {
        rc = sqlite3_errcode(g.db);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK)
        std::printf("exec sql fail %s\n", TABLE_EXISTS_SQL);
    std::printf("DB_Judge_Table_Exist ret:%d\n", rc);
    return 0;
}
