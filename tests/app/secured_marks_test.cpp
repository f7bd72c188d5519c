// Secured marks and who set them: the unit's (doortool at the unit), the site's (the site agent)
// and those of a table of the older shape. Each row writes the unit's user database through the
// functions doortool and the agent use, then asks the daemon's own question (DB_Is_Secured) on a
// fresh sim-local board: a mark this unit set is never cleared by a change, a removal or a sync
// of the site, while the site's own marks follow the site.
#include "agent/site_users.h"
#include "app/userdb.h"

#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

const char ID[] = "04A1B2C3D4E5F6";

// One step of a row, in order.
enum class Step {
    SiteUser,       // the site's message for ID: `payload` (empty: the site removed the user)
    UnitMark,       // doortool at this unit marks ID secured
    SyncWithoutId,  // a complete sync of the site that did not hear ID
    OlderTableMark, // the database holds a mark of ID in a table of the older shape (ID alone)
};

struct StepRow {
    Step step;
    const char *payload;
};

struct MarkRow {
    const char *name;
    std::vector<StepRow> steps;
    int secured;        // DB_Is_Secured(ID) at the end
    const char *setter; // userdb_mark_setter at the end (null: no mark)
};

void PrintTo(const MarkRow &row, std::ostream *os) {
    *os << row.name;
}

const MarkRow MARK_ROWS[] = {
    // doortool marked an ID the agent owns; the site then renamed its user.
    {"SiteChangeAfterALocalMark",
     {{Step::SiteUser, R"({"name":"Ann"})"},
      {Step::UnitMark, nullptr},
      {Step::SiteUser, R"({"name":"Ann B"})"}},
     1,
     USERDB_MARK_UNIT},
    {"SiteUnsecuresAfterALocalMark",
     {{Step::SiteUser, R"({"name":"Ann","secured":true})"},
      {Step::UnitMark, nullptr},
      {Step::SiteUser, R"({"name":"Ann"})"}},
     1,
     USERDB_MARK_UNIT},
    {"SiteMarksAndUnmarksOverALocalMark",
     {{Step::UnitMark, nullptr},
      {Step::SiteUser, R"({"name":"Ann","secured":true})"},
      {Step::SiteUser, R"({"name":"Ann"})"}},
     1,
     USERDB_MARK_UNIT},
    {"SiteRemovalAfterALocalMark",
     {{Step::SiteUser, R"({"name":"Ann"})"}, {Step::UnitMark, nullptr}, {Step::SiteUser, ""}},
     1,
     USERDB_MARK_UNIT},
    {"SyncRemovalAfterALocalMark",
     {{Step::SiteUser, R"({"name":"Ann"})"},
      {Step::UnitMark, nullptr},
      {Step::SyncWithoutId, nullptr}},
     1,
     USERDB_MARK_UNIT},
    // A mark from before marks had a setter counts as the unit's.
    {"OlderTableMarkThenSiteChange",
     {{Step::OlderTableMark, nullptr},
      {Step::SiteUser, R"({"name":"Ann","secured":true})"},
      {Step::SiteUser, R"({"name":"Ann"})"}},
     1,
     USERDB_MARK_UNIT},
    // Control rows: the site's own marks follow the site.
    {"SiteMarkClearedBySite",
     {{Step::SiteUser, R"({"name":"Ann","secured":true})"}, {Step::SiteUser, R"({"name":"Ann"})"}},
     0,
     nullptr},
    {"SiteMarkRemovedWithItsUser",
     {{Step::SiteUser, R"({"name":"Ann","secured":true})"}, {Step::SiteUser, ""}},
     0,
     nullptr},
    {"SiteMarkRemovedBySync",
     {{Step::SiteUser, R"({"name":"Ann","secured":true})"}, {Step::SyncWithoutId, nullptr}},
     0,
     nullptr},
    {"SiteMarkKept",
     {{Step::SiteUser, R"({"name":"Ann"})"}, {Step::SiteUser, R"({"name":"Ann","secured":true})"}},
     1,
     USERDB_MARK_SITE},
};

class SecuredMarksTest : public SimBoardTest, public testing::WithParamInterface<MarkRow> {
  protected:
    void TearDown() override {
        site_users_close(&users_);
        (void)DB_Close();
        SimBoardTest::TearDown();
    }
    // A maintenance connection of the test's own, as doortool opens one.
    sqlite3 *admin() {
        sqlite3 *db = nullptr;
        char reason[USERDB_REASON_BYTES] = {};
        EXPECT_EQ(userdb_admin_open(USERDB_PATH, true, &db, reason), 0) << reason;
        return db;
    }
    void agent_open() {
        if (users_.db)
            return;
        std::string why;
        ASSERT_EQ(site_users_open(&users_, USERDB_PATH, &why), 0) << why;
    }
    void run(const StepRow &s) {
        switch (s.step) {
        case Step::SiteUser: {
            ASSERT_NO_FATAL_FAILURE(agent_open());
            const std::string payload = s.payload;
            ASSERT_GE(site_users_apply(&users_, ID, payload.data(), payload.size()), 0);
            ASSERT_EQ(site_users_commit(&users_), 0);
            break;
        }
        case Step::UnitMark: {
            sqlite3 *db = admin();
            EXPECT_EQ(userdb_secure(db, ID), 0) << userdb_error(db);
            userdb_admin_close(db);
            break;
        }
        case Step::SyncWithoutId: {
            ASSERT_NO_FATAL_FAILURE(agent_open());
            site_users_sync_begin(&users_);
            EXPECT_GE(site_users_sync_end(&users_, 1), 0);
            break;
        }
        case Step::OlderTableMark: {
            sqlite3 *db = admin();
            EXPECT_EQ(sqlite3_exec(db,
                                   (std::string("CREATE TABLE door_secured(ID TEXT PRIMARY KEY);"
                                                "INSERT INTO door_secured VALUES('") +
                                    ID + "')")
                                       .c_str(),
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK)
                << userdb_error(db);
            userdb_admin_close(db);
            break;
        }
        }
    }

    SiteUsers users_;
};

TEST_P(SecuredMarksTest, OnlyTheSetterOfAMarkClearsIt) {
    const MarkRow &row = GetParam();
    for (const StepRow &s : row.steps)
        ASSERT_NO_FATAL_FAILURE(run(s));
    ASSERT_EQ(DB_Open(), 0);
    EXPECT_EQ(DB_Is_Secured(ID), row.secured);
    sqlite3 *db = admin();
    const char *setter = userdb_mark_setter(db, ID);
    EXPECT_STREQ(setter, row.setter);
    userdb_admin_close(db);
}

INSTANTIATE_TEST_SUITE_P(Rows, SecuredMarksTest, testing::ValuesIn(MARK_ROWS),
                         [](const testing::TestParamInfo<MarkRow> &row) {
                             return std::string(row.param.name);
                         });

// A database of the older shape, opened by the agent: the table gets its column, the mark stays
// and reads as the unit's; the daemon's question is answered as before.
using SecuredMarksTable = SimBoardTest;

TEST_F(SecuredMarksTable, OlderMarksTableIsMigratedWithItsMarksAsTheUnits) {
    sqlite3 *db = nullptr;
    char reason[USERDB_REASON_BYTES] = {};
    ASSERT_EQ(userdb_admin_open(USERDB_PATH, true, &db, reason), 0) << reason;
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE door_secured(ID TEXT PRIMARY KEY);"
                           "INSERT INTO door_secured VALUES('04A1B2C3D4E5F6')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_STREQ(userdb_mark_setter(db, ID), USERDB_MARK_UNIT);
    ASSERT_EQ(userdb_marks_prepare(db), 0);
    ASSERT_EQ(userdb_marks_prepare(db), 0); // once is enough; again changes nothing
    EXPECT_STREQ(userdb_mark_setter(db, ID), USERDB_MARK_UNIT);
    EXPECT_EQ(userdb_unsecure_site(db, ID), 0);
    EXPECT_EQ(userdb_is_secured(db, ID), 1);
    EXPECT_EQ(userdb_unsecure(db, ID), 0);
    EXPECT_EQ(userdb_is_secured(db, ID), 0);
    userdb_admin_close(db);
}

} // namespace
