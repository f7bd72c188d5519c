// The user database against real SQLite files in the test's board root.
#include "app/userdb.h"
#include "sim/sim_local.h"
#include "tests/app/door_app_fixture.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
class UserDbTest : public DoorAppTest {
  protected:
    // Every row of `sql` on the test's own connection, columns joined by '|', rows by '\n'.
    std::string query(const std::string &sql) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        std::string out;
        auto collect = [](void *arg, int n, char **values, char **) {
            auto *text = static_cast<std::string *>(arg);
            for (int i = 0; i < n; ++i)
                *text += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
            *text += "\n";
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return out;
    }
    int find(const char *id) {
        testing::internal::CaptureStdout();
        int found = DB_Find_User(id);
        last_output = testing::internal::GetCapturedStdout();
        return found;
    }
    std::string last_output;
};

TEST_F(UserDbTest, LookupMatchesTheIdTextExactly) {
    enrol({"04A2B3C4", "00ab12cd", "dup", "dup", "x' OR '1'='1"});
    ASSERT_EQ(DB_Open(), 0);
    const std::pair<const char *, int> rows[] = {
        {"04A2B3C4", 1}, {"04a2b3c4", 0}, {"00ab12cd", 1},    {"00AB12CD", 0},     {"dup", 1},
        {"", 0},         {"00ab12c", 0},  {"' OR '1'='1", 0}, {"x' OR '1'='1", 1},
    };
    for (auto [id, expected] : rows) {
        SCOPED_TRACE(id);
        EXPECT_EQ(find(id), expected);
        EXPECT_EQ(last_output, std::string("\n********userID:") + id + "**********\n");
    }
}

// What the database is when the lookup runs.
enum class DbState { NoTable, NoFile, NotOpen, NotADatabase, LockedPastTheTimeOut };

struct FailedQueryRow {
    const char *what;
    DbState state;
    const char *reason; // the library's text in the lookup's database error line
};

void PrintTo(const FailedQueryRow &row, std::ostream *os) {
    *os << row.what;
}

class FailedQueryTest : public UserDbTest, public testing::WithParamInterface<FailedQueryRow> {
  protected:
    void TearDown() override {
        sqlite3_close(locker_);
        UserDbTest::TearDown();
    }
    sqlite3 *locker_ = nullptr; // another connection holding the file's write lock
};

const FailedQueryRow FAILED_QUERY_ROWS[] = {
    {"no table", DbState::NoTable, "no such table: userinfo"},
    {"no file", DbState::NoFile, "unable to open database file"},
    {"not open", DbState::NotOpen, "database not open"},
    {"not a database", DbState::NotADatabase, "file is not a database"},
    {"locked past the time-out", DbState::LockedPastTheTimeOut, "database is locked"},
};

// A lookup that fails for a database reason finds nothing and says why, apart from a card that
// is not enrolled (which prints only the ID line).
TEST_P(FailedQueryTest, FindsNothingAndLogsTheReason) {
    const FailedQueryRow &row = GetParam();
    switch (row.state) {
    case DbState::NoTable:
    case DbState::NotOpen:
        db_exec("CREATE TABLE other(x)");
        break;
    case DbState::NoFile:
        break;
    case DbState::NotADatabase:
        std::ofstream(db_path()) << std::string(4096, 'x');
        break;
    case DbState::LockedPastTheTimeOut:
        enrol({"00ab12cd"});
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &locker_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(locker_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        break;
    }
    if (row.state != DbState::NotOpen) {
        testing::internal::CaptureStdout();
        const int opened = DB_Open();
        const std::string out = testing::internal::GetCapturedStdout();
        if (row.state == DbState::NoFile) {
            EXPECT_EQ(opened, -1);
            EXPECT_EQ(out, "@@@@@@@@@@@@@@@@@DB_Open\nsqlite3_open /usrdata/userdb.db3 error \n");
        } else {
            EXPECT_EQ(opened, 0);
            EXPECT_EQ(out, "@@@@@@@@@@@@@@@@@DB_Open\n");
        }
    }
    const uint64_t start_us = board_now_us(board());
    EXPECT_EQ(find("00ab12cd"), 0);
    EXPECT_EQ(last_output, std::string("\n********userID:00ab12cd**********\n"
                                       "exec sql fail SELECT * FROM userinfo WHERE ID = ?1\n"
                                       "DB_Find_User database /usrdata/userdb.db3 error: ") +
                               row.reason + " \n");
    // Only a lock makes the lookup wait, and then for its time-out only: well inside one loop
    // pass (the loop's select waits 800 ms).
    const uint64_t waited_us = board_now_us(board()) - start_us;
    if (row.state == DbState::LockedPastTheTimeOut) {
        EXPECT_GE(waited_us, 200000u);
        EXPECT_LE(waited_us, 250000u);
    } else {
        EXPECT_EQ(waited_us, 0u);
    }
    EXPECT_EQ(::access(db_path().c_str(), F_OK) == 0, row.state != DbState::NoFile)
        << "the lookup created the file";
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedQueryTest, testing::ValuesIn(FAILED_QUERY_ROWS));

TEST_F(UserDbTest, LockedDatabaseFailsCleanlyAndTheNextLookupWorks) {
    enrol({"00ab12cd"});
    ASSERT_EQ(DB_Open(), 0);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(find("00ab12cd"), 0);
    EXPECT_NE(last_output.find("exec sql fail"), std::string::npos);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO userinfo(ID) VALUES('11111111'); COMMIT", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(find("00ab12cd"), 1);
    EXPECT_EQ(find("11111111"), 1); // a row another process added is seen at once
}

// The table's maintainer holds the write lock while it commits: a lookup that meets it waits
// (virtual time, through the platform seam's sleep) and finds the card once the commit is over,
// as long as that is inside the 200 ms time-out; past it the lookup fails, and the next one works.
TEST_F(UserDbTest, LookupWaitsForACommitInsideTheBusyTimeOut) {
    struct Row {
        uint64_t release_after_us; // of the lookup's sleeps
        int found;
    };
    const Row rows[] = {{5000, 1}, {50000, 1}, {195000, 1}, {250000, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.release_after_us);
        DB_Close();
        ASSERT_EQ(::unlink(db_path().c_str()) == 0 || errno == ENOENT, true);
        enrol({"00ab12cd"});
        ASSERT_EQ(DB_Open(), 0);
        sqlite3 *maintainer = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &maintainer), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(maintainer,
                               "BEGIN EXCLUSIVE; INSERT INTO userinfo(ID) VALUES('11111111')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        uint64_t slept_us = 0;
        bool committed = false;
        sim_local_set_sleep_hook([&](useconds_t us) {
            slept_us += us;
            if (!committed && slept_us >= row.release_after_us)
                committed =
                    sqlite3_exec(maintainer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        });
        EXPECT_EQ(find("11111111"), row.found);
        EXPECT_GE(slept_us, std::min<uint64_t>(row.release_after_us, 200000u));
        EXPECT_EQ(last_output.find("DB_Find_User database") != std::string::npos, row.found == 0)
            << last_output;
        if (!committed) {
            ASSERT_EQ(sqlite3_exec(maintainer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sim_local_set_sleep_hook(nullptr);
        sqlite3_close(maintainer);
        EXPECT_EQ(find("11111111"), 1);
        EXPECT_EQ(find("00ab12cd"), 1);
    }
}

// A writer without a busy time-out gives up at once when any reader holds the file's lock: so
// these writes also show that a lookup leaves no read transaction open behind it.
TEST_F(UserDbTest, LookupSeesChangesAnotherConnectionMakesAfterIt) {
    enrol({"00ab12cd"});
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(find("00ab12cd"), 1);
    EXPECT_EQ(find("11111111"), 0);
    db_exec("INSERT INTO userinfo(ID) VALUES('11111111')");
    EXPECT_EQ(find("11111111"), 1);
    db_exec("DELETE FROM userinfo WHERE ID = '00ab12cd'");
    EXPECT_EQ(find("00ab12cd"), 0);
    EXPECT_EQ(last_output.find("exec sql fail"), std::string::npos) << last_output;
    db_exec("BEGIN EXCLUSIVE; INSERT INTO userinfo(ID) VALUES('22222222'); COMMIT");
    EXPECT_EQ(find("22222222"), 1);
}

// Descriptors of this process open on `path`.
int descriptors_on(const std::string &path) {
    int count = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == path)
            ++count;
    }
    return count;
}

TEST_F(UserDbTest, CloseReleasesTheFileAndOpenUsesTheFileAsItIsNow) {
    enrol({"aaaa0001"});
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(find("aaaa0001"), 1);
    EXPECT_EQ(find("bbbb0002"), 0);
    EXPECT_EQ(DB_Close(), 0);
    EXPECT_EQ(descriptors_on(db_path()), 0);
    // The installer replaces the whole file while the daemon has it closed.
    ASSERT_EQ(::unlink(db_path().c_str()), 0);
    enrol({"bbbb0002"});
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(find("bbbb0002"), 1);
    EXPECT_EQ(find("aaaa0001"), 0);
    EXPECT_EQ(last_output.find("exec sql fail"), std::string::npos) << last_output;
}

// Descriptors of this process open on a file that was at `path` and has been removed or
// replaced since.
int descriptors_on_gone(const std::string &path) {
    return descriptors_on(path + " (deleted)");
}

// The table's maintainer may replace the whole file (a new file renamed over the old one) or
// remove it while the daemon has it open: the next lookup must decide on the file now at the
// path, never on the rows of the one that was there at the open.
TEST_F(UserDbTest, ReplacedOrRemovedFileIsReopenedAtTheNextLookup) {
    const std::string reopening =
        "DB_Find_User database /usrdata/userdb.db3 replaced or removed, reopening \n";
    for (bool by_rename : {true, false}) {
        SCOPED_TRACE(by_rename ? "replaced by rename" : "removed, then made again");
        DB_Close();
        ASSERT_EQ(::unlink(db_path().c_str()) == 0 || errno == ENOENT, true);
        enrol({"aaaa0001", "bbbb0002"});
        ASSERT_EQ(DB_Open(), 0);
        EXPECT_EQ(find("aaaa0001"), 1);
        EXPECT_EQ(find("bbbb0002"), 1);
        EXPECT_EQ(last_output.find(reopening), std::string::npos) << "reopened an unchanged file";
        if (by_rename) {
            // The new file is made beside the old one, then renamed over it.
            const std::string next = root() + "/usrdata/userdb.db3.new";
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(next.c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, USERINFO_CREATE_SQL, nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "INSERT INTO userinfo(ID) VALUES('bbbb0002')", nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
            EXPECT_EQ(find("aaaa0001"), 1); // the old file is still at the path
            ASSERT_EQ(::rename(next.c_str(), db_path().c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(db_path().c_str()), 0);
            EXPECT_EQ(find("aaaa0001"), 0);
            EXPECT_EQ(last_output, "\n********userID:aaaa0001**********\n" + reopening +
                                       "exec sql fail SELECT * FROM userinfo WHERE ID = ?1\n"
                                       "DB_Find_User database /usrdata/userdb.db3 error: unable "
                                       "to open database file \n");
            EXPECT_EQ(::access(db_path().c_str(), F_OK), -1) << "the lookup made the file";
            enrol({"bbbb0002"});
        }
        EXPECT_EQ(find("aaaa0001"), 0); // the removed card is refused at the next lookup
        EXPECT_EQ(last_output.find("exec sql fail"), std::string::npos) << last_output;
        EXPECT_EQ(last_output.find(reopening) != std::string::npos, by_rename) << last_output;
        EXPECT_EQ(descriptors_on_gone(db_path()), 0) << "the old file is still open";
        EXPECT_EQ(find("bbbb0002"), 1);
        EXPECT_EQ(last_output.find(reopening), std::string::npos) << last_output;
    }
}

// A missing file is never created (an empty file would be the daemon's, and would stay empty
// of the table); every lookup tries it again, and once it appears the cards in it are found.
TEST_F(UserDbTest, MissingFileIsNotCreatedAndIsUsedOnceItAppears) {
    EXPECT_EQ(DB_Open(), -1);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(find("00ab12cd"), 0);
        EXPECT_NE(last_output.find("DB_Find_User database /usrdata/userdb.db3 error: unable to "
                                   "open database file \n"),
                  std::string::npos)
            << last_output;
        EXPECT_EQ(::access(db_path().c_str(), F_OK), -1) << "the file was created";
    }
    enrol({"00ab12cd"});
    EXPECT_EQ(find("00ab12cd"), 1);
    EXPECT_EQ(last_output, "\n********userID:00ab12cd**********\n");
    EXPECT_EQ(find("11111111"), 0);
    // Closed on purpose, the database is not opened again by a lookup.
    EXPECT_EQ(DB_Close(), 0);
    EXPECT_EQ(find("00ab12cd"), 0);
    EXPECT_EQ(descriptors_on(db_path()), 0);
}

struct SchemaChangeRow {
    const char *what;
    const char *sql;   // run by another connection between two lookups
    bool old_row_kept; // the row enrolled before the change is still there
};

void PrintTo(const SchemaChangeRow &row, std::ostream *os) {
    *os << row.what;
}

class SchemaChangeTest : public UserDbTest, public testing::WithParamInterface<SchemaChangeRow> {};

const SchemaChangeRow SCHEMA_CHANGE_ROWS[] = {
    {"index added",
     "CREATE INDEX userinfo_id ON userinfo(ID);"
     "INSERT INTO userinfo(ID) VALUES('11111111')",
     true},
    {"table dropped and recreated",
     "DROP TABLE userinfo;"
     "CREATE TABLE userinfo(ID TEXT, IDtype INTEGER, passwd TEXT, building TEXT, room_num "
     "INTEGER, sip_num TEXT, name TEXT, female INTEGER, identify_num TEXT, cellphone_num TEXT, "
     "EOD INTEGER, enable INTEGER, local INTEGER);"
     "INSERT INTO userinfo(ID) VALUES('11111111')",
     false},
    {"table recreated with other columns",
     "DROP TABLE userinfo;"
     "CREATE TABLE userinfo(name TEXT, note TEXT, ID TEXT);"
     "INSERT INTO userinfo(ID) VALUES('11111111')",
     false},
    {"other table added and column added",
     "CREATE TABLE other(x);"
     "ALTER TABLE userinfo ADD COLUMN photo BLOB;"
     "INSERT INTO userinfo(ID) VALUES('11111111')",
     true},
};

TEST_P(SchemaChangeTest, LookupAfterTheChangeSeesTheNewTable) {
    enrol({"00ab12cd"});
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(find("00ab12cd"), 1);
    db_exec(GetParam().sql);
    EXPECT_EQ(find("11111111"), 1);
    EXPECT_EQ(last_output.find("exec sql fail"), std::string::npos) << last_output;
    EXPECT_EQ(find("00ab12cd"), GetParam().old_row_kept ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SchemaChangeTest, testing::ValuesIn(SCHEMA_CHANGE_ROWS));

TEST_F(UserDbTest, DroppedTableFailsEveryLookupUntilItIsCreatedAgain) {
    enrol({"00ab12cd"});
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(find("00ab12cd"), 1);
    db_exec("DROP TABLE userinfo");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(find("00ab12cd"), 0);
        EXPECT_NE(last_output.find("exec sql fail SELECT * FROM userinfo WHERE ID = ?1\n"),
                  std::string::npos)
            << last_output;
    }
    enrol({"00ab12cd"});
    EXPECT_EQ(find("00ab12cd"), 1);
    EXPECT_EQ(last_output.find("exec sql fail"), std::string::npos) << last_output;
}

// Counts the allocations SQLite makes while it lives. The library is shut down and started
// again around it, which needs every connection closed: the module's too.
class SqliteAllocations {
  public:
    SqliteAllocations() {
        DB_Close();
        ok_ = sqlite3_shutdown() == SQLITE_OK &&
              sqlite3_config(SQLITE_CONFIG_GETMALLOC, &saved_) == SQLITE_OK;
        sqlite3_mem_methods counting = saved_;
        counting.xMalloc = [](int n) {
            ++count_;
            return saved_.xMalloc(n);
        };
        counting.xRealloc = [](void *p, int n) {
            ++count_;
            return saved_.xRealloc(p, n);
        };
        ok_ = ok_ && sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK &&
              sqlite3_initialize() == SQLITE_OK;
    }
    ~SqliteAllocations() {
        DB_Close();
        if (sqlite3_shutdown() == SQLITE_OK && saved_.xMalloc)
            sqlite3_config(SQLITE_CONFIG_MALLOC, &saved_);
        sqlite3_initialize();
    }
    SqliteAllocations(const SqliteAllocations &) = delete;
    SqliteAllocations &operator=(const SqliteAllocations &) = delete;
    bool ok() const { return ok_; }
    long count() const { return count_; }

  private:
    bool ok_ = false;
    static inline sqlite3_mem_methods saved_{};
    static inline long count_ = 0;
};

// Compiling the query costs several times what running it costs on an indexed table: a lookup
// on an open database allocates no more than running a statement prepared once does (compiling
// it again would allocate a hundred times and more).
TEST_F(UserDbTest, RepeatedLookupsAllocateNoMoreThanAStatementPreparedOnce) {
    enrol({"00ab12cd", "11111111"});
    db_exec("CREATE INDEX userinfo_id ON userinfo(ID)");
    SqliteAllocations allocations;
    ASSERT_TRUE(allocations.ok());
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM userinfo WHERE ID = ?1", -1, &stmt, nullptr),
              SQLITE_OK);
    auto raw_find = [stmt](const char *id) {
        int found = 0;
        EXPECT_EQ(sqlite3_bind_text(stmt, 1, id, -1, SQLITE_STATIC), SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            found = 1;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return found;
    };
    ASSERT_EQ(DB_Open(), 0);
    const char *const ids[] = {"00ab12cd", "22222222", "11111111"};
    for (const char *id : ids) // both warm
        EXPECT_EQ(find(id), raw_find(id)) << id;
    constexpr int LOOKUPS = 30;
    long start = allocations.count();
    for (int i = 0; i < LOOKUPS; ++i)
        EXPECT_EQ(raw_find(ids[i % 3]), i % 3 != 1);
    const long raw_allocations = allocations.count() - start;
    start = allocations.count();
    for (int i = 0; i < LOOKUPS; ++i)
        EXPECT_EQ(find(ids[i % 3]), i % 3 != 1);
    const long lookup_allocations = allocations.count() - start;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_LE(lookup_allocations, raw_allocations);
}

TEST_F(UserDbTest, OpenTwiceOpensOnceAndCloseForgets) {
    enrol({"00ab12cd"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(DB_Open(), 0);
    EXPECT_EQ(DB_Open(), 0);
    EXPECT_EQ(DB_Close(), 0);
    EXPECT_EQ(DB_Close(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "@@@@@@@@@@@@@@@@@DB_Open\n@@@@@@@@@@@@@@@@@DB_Close\n");
    EXPECT_EQ(find("00ab12cd"), 0);
}

TEST_F(UserDbTest, OpenFailureLeavesNoHandle) {
    ASSERT_EQ(::rmdir((root() + "/usrdata").c_str()), 0); // no directory for the file
    testing::internal::CaptureStdout();
    EXPECT_EQ(DB_Open(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "@@@@@@@@@@@@@@@@@DB_Open\nsqlite3_open /usrdata/userdb.db3 error \n");
    EXPECT_EQ(find("00ab12cd"), 0);
}

TEST_F(UserDbTest, AddUserStoresEveryFieldAndRefusesDuplicates) {
    enrol({});
    ASSERT_EQ(DB_Open(), 0);
    UserInfo user{};
    std::strcpy(user.ID, "00ab12cd");
    user.IDtype = 2;
    std::strcpy(user.passwd, "it's");
    std::strcpy(user.building, "B7");
    user.room_num = -12;
    std::strcpy(user.sip_num, "sip:1");
    std::strcpy(user.name, "O'Brien");
    user.female = 1;
    std::strcpy(user.identify_num, "X1");
    std::strcpy(user.cellphone_num, "555");
    user.EOD = 2147483647;
    user.enable = 255;
    user.local = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_user(&user), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("-----------we add ID 00ab12cd \n------sql_cmd successful-----\n"
                       "------add_user successful-----\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(query("SELECT * FROM userinfo"),
              "00ab12cd|2|it's|B7|-12|sip:1|O'Brien|1|X1|555|2147483647|255|3\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(add_user(&user), 2);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("O'Brien user already existed\n"), std::string::npos) << out;
    user.name[0] = '\0';
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_user(&user), 2);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n user already existed\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(add_user(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "main key must be input!\n");
}

TEST_F(UserDbTest, AddUserWithoutTableFails) {
    db_exec("CREATE TABLE other(x)");
    ASSERT_EQ(DB_Open(), 0);
    UserInfo user{};
    std::strcpy(user.ID, "00ab12cd");
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_user(&user), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("exec sql fail INSERT INTO userinfo"),
              std::string::npos);
}

TEST_F(UserDbTest, TableProbeOnlyLogs) {
    enrol({});
    ASSERT_EQ(DB_Open(), 0);
    for (const char *name : {"userinfo", "nosuchtable", "x'; DROP TABLE userinfo; --"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(DB_Judge_Table_Exist(name), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "DB_Judge_Table_Exist ret:0\n");
    }
    EXPECT_EQ(query("SELECT count(*) FROM userinfo"), "0\n");
}

class TestUsersTest : public UserDbTest {
  protected:
    void write_settings(const std::string &text) {
        std::ofstream(root() + "/usrdata/testusers.conf") << text;
    }
};

TEST_F(TestUsersTest, WithoutSettingsNothingIsEnrolled) {
    enrol({});
    ASSERT_EQ(DB_Open(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_test_users(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "add_test_users: no test user settings given, no test user enrolled\n");
    EXPECT_EQ(query("SELECT count(*) FROM userinfo"), "0\n");
}

TEST_F(TestUsersTest, SettingsFileEnrolsFourUsers) {
    enrol({});
    ASSERT_EQ(DB_Open(), 0);
    write_settings("# bench units only\n"
                   "test_id_1=04112233445566\n"
                   "test_id_2=04aabbccddeeff\r\n"
                   "\n"
                   "test_id_3=0400000000a0b1\n"
                   "passwd_base=12345678\n");
    TestUserSettings settings{};
    ASSERT_EQ(test_user_settings_load("/usrdata/testusers.conf", &settings), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_test_users(&settings), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        query("SELECT ID, IDtype, passwd, building, room_num FROM userinfo ORDER BY room_num"),
        "04112233445566|1|12345678|8000|8000\n"
        "04aabbccddeeff|1|12345679|8001|8001\n"
        "0400000000a0b1|1|12345680|8002|8002\n"
        "04aabbcc|1|12345681|8003|8003\n");
    EXPECT_NE(out.find("---Do we have testID 04aabbcc?   \n"), std::string::npos);
    EXPECT_EQ(out.find("12345681"), std::string::npos); // passwords are not shown
    size_t duplicates = 0;
    for (size_t at = 0; (at = out.find("\n user already existed\n", at)) != std::string::npos; ++at)
        ++duplicates;
    EXPECT_EQ(duplicates, 6u);
}

// The settings syntax of the unit's programs: blanks around a line, a name and a value do not
// count, and an indented '#' starts a comment.
TEST_F(TestUsersTest, BlanksAroundSettingsAndIndentedCommentsAreTheSyntaxOfEverySettingsFile) {
    write_settings("  # bench units only\n"
                   "test_id_1 = 04112233445566\n"
                   "\ttest_id_2=04aabbccddeeff  \r\n"
                   "test_id_3=\t0400000000a0b1\n"
                   "passwd_base =12345678\n");
    TestUserSettings settings{};
    ASSERT_EQ(test_user_settings_load("/usrdata/testusers.conf", &settings), 0);
    EXPECT_STREQ(settings.ids7[0], "04112233445566");
    EXPECT_STREQ(settings.ids7[1], "04aabbccddeeff");
    EXPECT_STREQ(settings.ids7[2], "0400000000a0b1");
    EXPECT_EQ(settings.passwd_base, 12345678u);
}

TEST_F(TestUsersTest, MalformedSettingsAreRefused) {
    const char *const texts[] = {
        "test_id_1=04112233445566\ntest_id_2=04aabbccddeeff\ntest_id_3=0400000000a0b1\n",
        "test_id_1=04112233445566\ntest_id_2=04AABBCCDDEEFF\ntest_id_3=0400000000a0b1\n"
        "passwd_base=12345678\n",
        "test_id_1=0411223344556\ntest_id_2=04aabbccddeeff\ntest_id_3=0400000000a0b1\n"
        "passwd_base=12345678\n",
        "test_id_1=04112233445566\ntest_id_2=04aabbccddeeff\ntest_id_3=0400000000a0b1\n"
        "passwd_base=1234567\n",
        "test_id_1=04112233445566\ntest_id_1=04aabbccddeeff\ntest_id_3=0400000000a0b1\n"
        "passwd_base=12345678\n",
        "test_id_1 04112233445566\n",
        "colour=blue\n",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        write_settings(text);
        TestUserSettings settings{};
        settings.passwd_base = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(test_user_settings_load("/usrdata/testusers.conf", &settings), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid"), std::string::npos);
        EXPECT_EQ(settings.passwd_base, 0u);
    }
    testing::internal::CaptureStdout();
    TestUserSettings settings{};
    EXPECT_EQ(test_user_settings_load("/usrdata/none.conf", &settings), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "test user settings /usrdata/none.conf cannot be read \n");
}
} // namespace
