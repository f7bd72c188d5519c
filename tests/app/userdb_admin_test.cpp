// The user table's maintenance connection (the installer's tool) against real SQLite files in the
// test's board root, beside the daemon's lookup.
#include "app/userdb.h"
#include "tests/app/door_app_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
// Drives the maintenance side of the user table through one connection, db_, which each test opens
// itself and TearDown closes. Opening with create makes the file but no table, so a test has to
// call userdb_create_table before enrolling can succeed. Results are checked through the same
// connection with rows(), and in one test also through the daemon's DB_Open and DB_Find_User,
// which read the same file.
class UserDbAdminTest : public DoorAppTest {
  protected:
    void TearDown() override {
        // Runs even when an ASSERT ended the test early, so db_ may still be null here.
        userdb_admin_close(db_);
        DoorAppTest::TearDown();
    }

    // Every row as "ID\tname".
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        // A lambda without captures converts to a plain function pointer, so the vector has to
        // travel through the context argument.
        auto add = [](void *context, const char *id, const char *name) {
            static_cast<std::vector<std::string> *>(context)->push_back(std::string(id) + "\t" +
                                                                        name);
        };
        // EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns rows.
        EXPECT_EQ(userdb_list(db_, add, &out), 0);
        return out;
    }

    sqlite3 *db_ = nullptr;
    char reason_[USERDB_REASON_BYTES] = {};
};

TEST_F(UserDbAdminTest, OnlyAnOpenThatAsksCreatesTheFile) {
    EXPECT_EQ(userdb_admin_open(USERDB_PATH, false, &db_, reason_), USERDB_ADMIN_NO_OPEN);
    EXPECT_EQ(db_, nullptr);
    EXPECT_STRNE(reason_, "");
    EXPECT_FALSE(std::filesystem::exists(db_path())) << "an open without create made the file";

    ASSERT_EQ(userdb_admin_open(USERDB_PATH, true, &db_, reason_), 0);
    EXPECT_TRUE(std::filesystem::exists(db_path()));
    EXPECT_EQ(userdb_table_exists(db_), 0);
    // No table: the list cannot be prepared.
    EXPECT_EQ(userdb_list(
                  db_, [](void *, const char *, const char *) {}, nullptr),
              -1);
}

// The file the maintenance connection creates is its owner's and group's to write (on the unit
// the agent's user and the daemon meet in its group), whatever the umask; a file that is there
// keeps the mode its owner gave it (SQLite gives the file's mode to its journals).
TEST_F(UserDbAdminTest, ACreatedFileIsTheGroupsToWriteWhateverTheUmask) {
    struct Row {
        const char *what;
        mode_t umask_bits;
        int existing_mode; // -1: no file before the open
        unsigned mode;     // the file's mode after the open
    };
    const Row rows[] = {
        {"created under a private mask", 077, -1, USERDB_FILE_MODE},
        {"created under root's usual mask", 022, -1, USERDB_FILE_MODE},
        {"created under no mask", 0, -1, USERDB_FILE_MODE},
        {"an existing private file stays private", 0, 0600, 0600},
        {"an existing file readable by all stays so", 077, 0644, 0644},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(db_path());
        if (r.existing_mode >= 0) {
            ASSERT_EQ(userdb_admin_open(USERDB_PATH, true, &db_, reason_), 0) << reason_;
            userdb_admin_close(db_);
            db_ = nullptr;
            ASSERT_EQ(::chmod(db_path().c_str(), static_cast<mode_t>(r.existing_mode)), 0);
        }
        const mode_t before = ::umask(r.umask_bits);
        const int opened = userdb_admin_open(USERDB_PATH, true, &db_, reason_);
        ::umask(before);
        ASSERT_EQ(opened, 0) << reason_;
        // The connection works on the file whatever its mode.
        ASSERT_EQ(userdb_create_table(db_), 0) << userdb_error(db_);
        userdb_admin_close(db_);
        db_ = nullptr;
        struct stat st {};
        ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, r.mode);
    }
}

TEST_F(UserDbAdminTest, EnrolledIdsAreWhatTheDaemonFinds) {
    ASSERT_EQ(userdb_admin_open(USERDB_PATH, true, &db_, reason_), 0);
    ASSERT_EQ(userdb_create_table(db_), 0);
    EXPECT_EQ(userdb_table_exists(db_), 1);
    EXPECT_EQ(userdb_create_table(db_), 0) << "a second creation must leave the table";
    // The lookup by ID runs on the index.
    sqlite3_stmt *plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "EXPLAIN QUERY PLAN SELECT * FROM userinfo WHERE ID = 'a'",
                                 -1, &plan, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(plan), SQLITE_ROW);
    // Column 3 of a query plan row is its readable detail. The text belongs to the statement, so
    // it is copied before the finalize.
    const std::string detail = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
    sqlite3_finalize(plan);
    EXPECT_NE(detail.find("userinfo_id"), std::string::npos) << detail;

    EXPECT_EQ(userdb_enrol(db_, "04A2B3C4", "front door"), 1);
    EXPECT_EQ(userdb_enrol(db_, "x' OR '1'='1", ""), 1);
    EXPECT_EQ(userdb_id_enrolled(db_, "04A2B3C4"), 1);
    EXPECT_EQ(userdb_id_enrolled(db_, "04a2b3c4"), 0);
    // Pasted into quoted SQL, this ID would make the condition true for every row; 0 shows it is
    // compared as text.
    EXPECT_EQ(userdb_id_enrolled(db_, "' OR '1'='1"), 0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"04A2B3C4\tfront door", "x' OR '1'='1\t"}));

    // The daemon's lookup prints to stdout; the output is captured only to keep it out of the test
    // log.
    testing::internal::CaptureStdout();
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(DB_Find_User("04A2B3C4"), 1);
    EXPECT_EQ(userdb_remove(db_, "04A2B3C4"), 1);
    EXPECT_EQ(DB_Find_User("04A2B3C4"), 0) << "the daemon still finds a removed ID";
    testing::internal::GetCapturedStdout();
    // Nothing left to remove gives 0, distinct from the -1 of a missing table.
    EXPECT_EQ(userdb_remove(db_, "04A2B3C4"), 0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"x' OR '1'='1\t"}));
}

TEST_F(UserDbAdminTest, FailuresLeaveTheLibrarysReason) {
    // A unit path too long for the board root is refused before any open.
    const std::string long_path = "/usrdata/" + std::string(5000, 'a');
    EXPECT_EQ(userdb_admin_open(long_path.c_str(), true, &db_, reason_), USERDB_ADMIN_NO_PATH);
    EXPECT_EQ(db_, nullptr);

    ASSERT_EQ(userdb_admin_open(USERDB_PATH, true, &db_, reason_), 0);
    // No table: enrolment and removal fail with the library's reason.
    EXPECT_EQ(userdb_enrol(db_, "04A2B3C4", ""), -1);
    // Read straight after the failed enrolment, since a later call on the connection can replace
    // SQLite's message.
    EXPECT_NE(std::string(userdb_error(db_)).find("no such table"), std::string::npos)
        << userdb_error(db_);
    EXPECT_EQ(userdb_remove(db_, "04A2B3C4"), -1);
    // Unlike enrolment and removal, this check answers 0 without a table, so 0 alone does not show
    // that the table exists.
    EXPECT_EQ(userdb_id_enrolled(db_, "04A2B3C4"), 0);
}
} // namespace
