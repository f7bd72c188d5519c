// The user database: the SQLite file /usrdata/userdb.db3 (a unit path, mapped by the platform
// seam), table `userinfo`.
//
// Owns the one database handle: null until DB_Open succeeds, null again after DB_Close or a
// failed open. The daemon opens it once at start-up and keeps it; it never creates the file or
// the table (the file is opened read-write without the create flag, for add_user). For every
// card read it asks whether a `userinfo` row has the card's ID text: that question is the whole
// access decision. No row is cached, so a change made by another process is seen at the next
// lookup (the library's file locking keeps the two apart; a lookup that meets a lock waits up to
// 200 ms in short sleeps through the platform seam, then fails and finds nothing). The lookup's
// compiled statement is kept while the handle is open; it holds no lock between lookups.
//
// Between DB_Open and DB_Close each lookup first makes sure the handle is on the file now at
// the path (one stat: device and inode as at the open): a file another process replaced (by
// renaming a new one over it) or removed is closed and the file now there opened, and a file
// that was missing (at the open or since) is opened once it appears.
//
// The table's maintainer (doortool) works on a connection of its own, apart from the daemon's
// handle, with the userdb_admin_* and userdb_* functions at the end: it names the database file,
// and its enrolment creates the file, the table and the table's index on ID when they are
// missing. Those functions print nothing; the caller reports a failure, with userdb_error.
//
// Every statement binds the values the caller supplies; caller text never becomes statement
// text. Messages go to standard output.
#pragma once

#include "app/access_rules.h"

#include <cstddef>
#include <cstdint>

struct sqlite3;

constexpr const char *USERDB_PATH = "/usrdata/userdb.db3";

// A `userinfo` table with the thirteen columns add_user writes, for the tools and tests that
// make a database (the daemon never runs it).
constexpr const char *USERINFO_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS userinfo(ID TEXT, IDtype INTEGER, passwd TEXT, building TEXT, "
    "room_num INTEGER, sip_num TEXT, name TEXT, female INTEGER, identify_num TEXT, "
    "cellphone_num TEXT, EOD INTEGER, enable INTEGER, local INTEGER)";

// One user record, as add_user writes it. Text fields are NUL-terminated within their space.
struct UserInfo {
    int32_t index; // not stored
    char ID[24];   // the card ID text: the key
    uint8_t IDtype;
    char passwd[12];
    char building[11];
    int32_t room_num;
    char sip_num[20];
    char name[32];
    uint8_t female;
    char identify_num[20];
    char cellphone_num[19];
    int32_t EOD;
    uint8_t enable;
    uint8_t local;
};

// Opens the database unless it is open; a missing file is not created. Result 0 when open (now
// or already); -1 ("sqlite3_open %s error \n", handle null; every later lookup tries the open
// again until DB_Close).
int DB_Open();

// Closes the handle when it is open, with the lookup statement kept on it; lookups no longer
// open the file. Result 0.
int DB_Close();

// 1 when at least one `userinfo` row has `ID` equal to `id` (SQL equality: case matters), 0
// otherwise. Before the query the handle is brought onto the file now at the path ("DB_Find_User
// database %s replaced or removed, reopening \n" when the file changed). A query that fails
// also gives 0, with "exec sql fail %s\n" (the statement text) and, for a database reason (no
// file, not open, lock held past the time-out, I/O error, no table, not a database), "DB_Find_User
// database %s error: %s \n" with the unit path and the library's error text.
int DB_Find_User(const char *id);

// As DB_Find_User, and -1 (not 0) when the query failed: the decision can tell a card that is not
// enrolled from a database that could not say. Same log lines.
int DB_Lookup_User(const char *id);

// Access rules (access_rules.h): tables `door_rules` and `door_schedules` in the same file,
// written only by this system's maintainers (doortool for the unit's users, the site agent for
// the site's), as `door_secured` is; `set_by` keeps the two apart, as for the marks. A rule's
// schedule is looked up among the schedules of the same `set_by`. An ID without a `door_rules`
// row (or a database without the table) has no rules. NULL columns are rules not given.
constexpr const char *DOOR_RULES_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS door_rules(ID TEXT PRIMARY KEY, valid_from INTEGER, "
    "valid_until INTEGER, schedule TEXT, set_by TEXT NOT NULL DEFAULT 'unit')";
constexpr const char *DOOR_SCHEDULES_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS door_schedules(name TEXT NOT NULL, set_by TEXT NOT NULL, "
    "days INTEGER NOT NULL, start_min INTEGER NOT NULL, end_min INTEGER NOT NULL)";

// The rules of `id` on the daemon's handle (asked only for an enrolled ID). Result 1 with *out
// filled; 0 no rules (no row, or no table); -1 the question failed ("DB_Access_Rules database %s
// error: %s \n"), which the caller treats as a refusal (fail closed). A row whose values are not
// of their kind counts as failed too.
int DB_Access_Rules(const char *id, AccessRules *out);

// The windows of schedule `name` set by `set_by`, at most `max` of them into `out`, their number
// in *count (0: the unit does not know the schedule). Rows that are no window are left out.
// Result 0, or -1 ("DB_Access_Rules database %s error: %s \n"; *count 0).
int DB_Schedule_Windows(const char *name, const char *set_by, AccessWindow *out, size_t max,
                        size_t *count);

// Secured IDs: table `door_secured(ID TEXT PRIMARY KEY, set_by TEXT)` in the same file, written
// only by this system's maintainers (doortool at the unit, the site agent for the site's users),
// so the processes that maintain `userinfo` are not disturbed. A secured ID opens the door only
// for a card that proves its key (door_keys.h). `set_by` says who set the mark:
//   'unit'   doortool at this unit (`enrol --secured`); only `doortool remove` clears it
//   'site'   the site agent, for a user of the site marked secured; the agent clears it when the
//            site says so, and never touches a mark of the unit
// A table of the older shape, without `set_by`, gets the column on the next write of a
// maintainer (userdb_marks_prepare), its marks as set by this unit: nothing a site says clears
// them.
constexpr const char *DOOR_SECURED_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS door_secured(ID TEXT PRIMARY KEY, "
    "set_by TEXT NOT NULL DEFAULT 'unit')";

// Who set a mark (column `set_by`).
constexpr const char *USERDB_MARK_UNIT = "unit";
constexpr const char *USERDB_MARK_SITE = "site";

// DB_Is_Secured's result for a database that has no `door_secured` table at all.
constexpr int USERDB_NO_MARKS_TABLE = 2;

// Whether `id` is secured, on the daemon's handle (asked only for an enrolled ID). Result 1
// secured; 0 not secured (no row); USERDB_NO_MARKS_TABLE when the database has no
// `door_secured` table (a database this system never marked, or one that replaced a marked one:
// the caller decides, see card_events.h); -1 the question failed for another reason
// ("DB_Is_Secured database %s error: %s \n"), which the caller treats as secured (fail closed).
int DB_Is_Secured(const char *id);

// Inserts `user` as one row. Result 1 added; 2 a row with that ID exists ("%s user already
// existed\n" with the record's name); 0 failed or no record given.
int add_user(const UserInfo *user);

// Runs a count of the `sqlite_master` tables named `name` and prints "DB_Judge_Table_Exist
// ret:%d\n" with the SQLite result code of the run (0 when it ran, whatever the count). Result
// always 0.
int DB_Judge_Table_Exist(const char *name);

// The test users' card IDs and password base. Test users are only ever enrolled from settings
// the caller gives: an ID that ships inside the program would open every unit it runs on.
struct TestUserSettings {
    char ids7[3][15];     // three 7-byte UIDs as 14 lower-case hexadecimal digits
    uint32_t passwd_base; // 8-digit base of the passwords (10000000..99999999)
};

// Reads test-user settings from the file at unit path `path`, lines "NAME=VALUE" in the settings
// syntax of the unit's programs (settings/settings_file.h: blanks around a line, a name and a
// value do not count; empty lines and lines starting with # are skipped):
//   test_id_1=<14 lower-case hex digits>   test_id_2=...   test_id_3=...
//   passwd_base=<8 decimal digits>
// Result 0 with *out filled; -1 (message printed, *out zeroed) when the file cannot be read or
// a setting is missing, repeated or malformed.
int test_user_settings_load(const char *path, TestUserSettings *out);

// Enrols the ten test users 8000..8009 from `settings`: 8000..8002 get the three 7-byte IDs,
// 8003..8009 the 4-byte ID made of the first eight digits of the second one; passwd is the
// decimal text of passwd_base + (index - 8000), building the index's text, room_num the index,
// IDtype 1. With null settings it enrols nothing and says so. Result 0.
int add_test_users(const TestUserSettings *settings);

// ---- Table maintenance (the installer's tool) ----------------------------------------------

// Results of userdb_admin_open besides 0.
constexpr int USERDB_ADMIN_NO_PATH = 1;     // the unit path cannot be mapped: nothing opened
constexpr int USERDB_ADMIN_NO_OPEN = 2;     // the library could not open the file
constexpr size_t USERDB_REASON_BYTES = 256; // room for the library's text of a failed open

// How long a maintenance connection waits for a lock the daemon's lookup holds.
constexpr int USERDB_ADMIN_BUSY_MS = 2000;

// Mode of a database file userdb_admin_open creates: its owner and group read and write.
constexpr unsigned USERDB_FILE_MODE = 0660;

// Opens the database at unit path `path` read-write on a connection of the caller's own,
// creating the file when `create` is true (never otherwise: a missing file then fails) with mode
// USERDB_FILE_MODE, whatever the umask (a file that is there keeps its mode). *db (an
// output) is the connection, to be closed with userdb_admin_close; null on failure. Result 0;
// USERDB_ADMIN_NO_PATH; USERDB_ADMIN_NO_OPEN with the library's text (or "out of memory") in
// `reason` (USERDB_REASON_BYTES, an output).
int userdb_admin_open(const char *path, bool create, sqlite3 **db, char *reason);

// Closes a connection of userdb_admin_open (null: nothing).
void userdb_admin_close(sqlite3 *db);

// The library's text for the last failure on `db`.
const char *userdb_error(sqlite3 *db);

// 1 when the database has a `userinfo` table; 0 when it has none or the question failed.
int userdb_table_exists(sqlite3 *db);

// Creates the `userinfo` table (USERINFO_CREATE_SQL) and its index on ID, each unless it exists.
// Result 0, or -1 (userdb_error tells why; a table made before a failed index stays).
int userdb_create_table(sqlite3 *db);

// 1 when a `userinfo` row has ID `id`; 0 when none has or the question failed.
int userdb_id_enrolled(sqlite3 *db, const char *id);

// Adds one row: ID `id`, IDtype 1, name `name`, enable 1, local 1 (the other columns empty).
// Result 1, or -1 (userdb_error tells why). It does not look for the ID first.
int userdb_enrol(sqlite3 *db, const char *id, const char *name);

// Adds one row for a user of the site (the site agent's rows): ID `id`, IDtype 1, name `name`,
// enable 1, local 0 (the other columns empty). Result 1, or -1 (userdb_error tells why). It does
// not look for the ID first.
int userdb_site_enrol(sqlite3 *db, const char *id, const char *name);

// Sets the name of the rows with ID `id` to `name`. Result: the number of rows changed, or -1.
int userdb_rename(sqlite3 *db, const char *id, const char *name);

// Removes the rows with ID `id`. Result: the number of rows removed, or -1.
int userdb_remove(sqlite3 *db, const char *id);

// Creates the `door_secured` table when missing, and gives a table of the older shape its
// `set_by` column (its marks become the unit's). Result 0, or -1 (userdb_error tells why).
int userdb_marks_prepare(sqlite3 *db);

// Marks `id` secured by this unit (userdb_marks_prepare first; marking twice is one mark, and a
// site's mark of the ID becomes the unit's). Result 0, or -1 (userdb_error tells why).
int userdb_secure(sqlite3 *db, const char *id);

// Marks `id` secured for the site (userdb_marks_prepare first); a mark of the unit stays the
// unit's. Result 0, or -1.
int userdb_secure_site(sqlite3 *db, const char *id);

// Clears the mark of `id`, whoever set it (nothing when there is none or no table). Result 0,
// or -1.
int userdb_unsecure(sqlite3 *db, const char *id);

// Clears the mark of `id` only when the site set it: a mark of this unit (or of a table of the
// older shape) stays. Nothing when there is none or no table. Result 0, or -1.
int userdb_unsecure_site(sqlite3 *db, const char *id);

// 1 when `id` is marked secured; 0 when not (or no table); -1 when the question failed.
int userdb_is_secured(sqlite3 *db, const char *id);

// Who set the mark of `id`: USERDB_MARK_UNIT or USERDB_MARK_SITE (a table of the older shape:
// the unit), or null when there is no mark, no table or the question failed.
const char *userdb_mark_setter(sqlite3 *db, const char *id);

// 1 when `id` is a user of the site the site agent wrote (table `site_users` of the agent,
// agent/site_users.h); 0 when not or there is no such table; -1 when the question failed.
int userdb_site_owned(sqlite3 *db, const char *id);

// Creates `door_rules` and `door_schedules` when missing. Result 0, or -1.
int userdb_rules_prepare(sqlite3 *db);

// Sets the rules of `id` to `rules` (its set_by says whose: USERDB_MARK_UNIT or USERDB_MARK_SITE;
// userdb_rules_prepare first). The unit's rules replace whatever the ID had; the site's never
// replace the unit's (nothing is written then). Result 0, or -1.
int userdb_rules_set(sqlite3 *db, const char *id, const AccessRules &rules);

// Clears the rules of `id` when `set_by` set them (null: whoever did); nothing when there are
// none or no table. Result 0, or -1.
int userdb_rules_clear(sqlite3 *db, const char *id, const char *set_by);

// The rules of `id`: 1 with *out filled, 0 none (or no table), -1 the question failed.
int userdb_rules_get(sqlite3 *db, const char *id, AccessRules *out);

// Makes `windows` (`count`, each access_window_valid) the whole of schedule `name` of `set_by`
// (userdb_rules_prepare first). Result 0, or -1.
int userdb_schedule_set(sqlite3 *db, const char *name, const char *set_by,
                        const AccessWindow *windows, size_t count);

// Removes schedule `name` of `set_by` (null name: every schedule of `set_by`); nothing when there
// is none or no table. Result 0, or -1.
int userdb_schedule_remove(sqlite3 *db, const char *name, const char *set_by);

// Calls `row` with each window of the schedules of `set_by`, by name and in the order written.
// Result 0 (also with no table), or -1.
int userdb_schedule_list(sqlite3 *db, const char *set_by,
                         void (*row)(void *context, const char *name, const AccessWindow &w),
                         void *context);

// Calls `row` with each row's ID and name (empty text for a NULL) in the order they were added.
// Result 0, or -1 when the query cannot be prepared (no row given). A query that fails later
// ends the list.
int userdb_list(sqlite3 *db, void (*row)(void *context, const char *id, const char *name),
                void *context);
