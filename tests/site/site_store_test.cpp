// door-site's store, settings and text conversions, in process: a real SQLite file in a fresh
// temporary directory per test.
#include "site/site_config.h"
#include "site/site_control.h"
#include "site/site_store.h"
#include "site/site_text.h"

#include "tests/support/sim_fixture.h"

#include <cstring>
#include <sqlite3.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

// SetUp opens the store and TearDown closes it, so each test body starts with an open, empty store
// and may close and reopen it, as long as it leaves store_ in a state TearDown can close. Tests
// that need an older schema on disk build that file through a raw sqlite3 connection first.
class SiteStoreTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    void SetUp() override {
        std::string why;
        ASSERT_EQ(site_store_open(&store_, path().c_str(), &why), 0) << why;
    }
    void TearDown() override { site_store_close(&store_); }
    // Tests also use this path to open a second, raw sqlite3 connection to the store's file, to
    // change its schema behind the store's back.
    std::string path() const { return dir_.path() + "/site.db3"; }
    // Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and so
    // cannot stand in a function that returns one. If the read fails, the test is marked failed
    // and goes on with whatever g holds.
    uint64_t generation() {
        uint64_t g = 0;
        EXPECT_EQ(site_store_generation(&store_, &g), 0);
        return g;
    }
    // Flattens a listing to its IDs so that order and paging can be compared as one vector. A
    // count of 0 means no limit, so the defaults return every user.
    std::vector<std::string> ids(const std::string &search = "", size_t offset = 0,
                                 size_t count = 0) {
        std::vector<SiteUserRecord> rows;
        EXPECT_EQ(site_store_users_list(&store_, search, offset, count, &rows), 0);
        std::vector<std::string> out;
        for (const auto &u : rows)
            out.push_back(u.id);
        return out;
    }
    // Builds an event with received_at equal to time, which lets the prune test set the receipt
    // time through the same argument. The name stays empty because the store fills it in, and the
    // body "{}" carries no reason.
    SiteEventRecord event(const std::string &unit, uint64_t seq, int64_t time,
                          const std::string &kind = "granted", const std::string &id = "") {
        SiteEventRecord e;
        e.unit = unit;
        e.seq = seq;
        e.time = time;
        e.kind = kind;
        e.user_id = id;
        e.received_at = time;
        e.body = "{}";
        return e;
    }

    // Declared before store_, so it is destroyed after it: the directory outlives the store that
    // has a file open in it.
    TempDir dir_;
    SiteStore store_;
};

TEST_F(SiteStoreTest, UserChangesCountGenerationsAndAreAudited) {
    EXPECT_EQ(generation(), 0u);
    // The return value tells the caller what happened: 1 means a change was written, 0 means there
    // was nothing to change. The last argument is the time of the change and the one before it who
    // made it; both end up in the user's record.
    EXPECT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", false, "root", 100), 1);
    EXPECT_EQ(generation(), 1u);
    // The same again changes nothing: no new generation, no audit row.
    EXPECT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", false, "ops", 200), 0);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", true, "ops", 300), 1);
    EXPECT_EQ(generation(), 2u);
    SiteUserRecord u;
    ASSERT_EQ(site_store_user_get(&store_, "04A1B2C3", &u), 1);
    EXPECT_EQ(u.name, "Alice");
    EXPECT_TRUE(u.secured);
    // Creation time and author stay those of the first put (100, root), while the changed fields
    // follow the last effective one (300, ops). The put at 200 left no trace because it changed
    // nothing.
    EXPECT_EQ(u.created_at, 100);
    EXPECT_EQ(u.created_by, "root");
    EXPECT_EQ(u.changed_at, 300);
    EXPECT_EQ(u.changed_by, "ops");
    EXPECT_EQ(site_store_user_remove(&store_, "04A1B2C3", "ops", 400), 1);
    // Removing a user who is already gone gives 0, not an error, and moves no generation: the
    // count stands at 3 after the add, the change to secured and one removal.
    EXPECT_EQ(site_store_user_remove(&store_, "04A1B2C3", "ops", 500), 0);
    EXPECT_EQ(site_store_user_get(&store_, "04A1B2C3", &u), 0);
    EXPECT_EQ(generation(), 3u);
    std::vector<SiteAudit> audit;
    ASSERT_EQ(site_store_audit_list(&store_, 0, &audit), 0);
    // Five calls were made but only three took effect, and only those have rows. The limit 0 asks
    // for the whole audit, newest first, so the removal is audit[0] and the add audit[2].
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[0].what, "user remove 04A1B2C3");
    EXPECT_EQ(audit[1].who, "ops");
    EXPECT_EQ(audit[2].what, "user add 04A1B2C3 name=\"Alice\" not-secured");
}

// A user's rules and the site's schedules: each change counts its own generation and is
// audited; a schedule a user names cannot be removed.
TEST_F(SiteStoreTest, RulesAndSchedulesCountGenerationsAndAreAudited) {
    ASSERT_EQ(site_store_user_put(&store_, "04A1B2C3", "Cleaner", false, "root", 100), 1);
    // Starts at a value other than the expected 0, so the check below passes only if the call
    // really writes its result.
    uint64_t schedules = 9;
    ASSERT_EQ(site_store_schedules_generation(&store_, &schedules), 0);
    EXPECT_EQ(schedules, 0u);
    EXPECT_EQ(site_store_schedule_put(&store_, "cleaning", "Mon-Fri 06:00-09:00", "root", 101), 1);
    EXPECT_EQ(site_store_schedule_put(&store_, "cleaning", "Mon-Fri 06:00-09:00", "root", 102), 0);
    ASSERT_EQ(site_store_schedules_generation(&store_, &schedules), 0);
    EXPECT_EQ(schedules, 1u);
    // Taken after the schedule was stored, so the difference checked below comes from the user
    // rules alone. The schedules have a generation of their own.
    const uint64_t before = generation();
    SiteUserRecord rules;
    rules.has_from = true;
    rules.valid_from = 1799046000;
    rules.schedule = "cleaning";
    EXPECT_EQ(site_store_user_rules_put(&store_, "04A1B2C3", rules, "ops", 103), 1);
    EXPECT_EQ(site_store_user_rules_put(&store_, "04A1B2C3", rules, "ops", 104), 0);
    // An ID with no user gives 0, the same as unchanged rules. A caller cannot tell the two apart
    // from the return value, and neither moves the generation.
    EXPECT_EQ(site_store_user_rules_put(&store_, "99999999", rules, "ops", 104), 0);
    EXPECT_EQ(generation(), before + 1);
    SiteUserRecord u;
    ASSERT_EQ(site_store_user_get(&store_, "04A1B2C3", &u), 1);
    EXPECT_TRUE(u.has_from);
    EXPECT_EQ(u.valid_from, 1799046000);
    EXPECT_FALSE(u.has_until);
    EXPECT_EQ(u.schedule, "cleaning");
    // The rules record passed in has an empty name, yet the stored name survives: only the
    // validity times and the schedule are taken from it.
    EXPECT_EQ(u.name, "Cleaner");
    // A third result, 2, says the schedule is still named by a user and was kept. Once the rules
    // are cleared the same call gives 1, and after that 0 because nothing is left to remove.
    EXPECT_EQ(site_store_schedule_remove(&store_, "cleaning", "ops", 105), 2);
    // A default record has no from, no until and no schedule, so storing it clears all the rules.
    // The audit row then shows "-" for each of the three.
    rules = SiteUserRecord{};
    EXPECT_EQ(site_store_user_rules_put(&store_, "04A1B2C3", rules, "ops", 106), 1);
    EXPECT_EQ(site_store_schedule_remove(&store_, "cleaning", "ops", 107), 1);
    EXPECT_EQ(site_store_schedule_remove(&store_, "cleaning", "ops", 108), 0);
    std::vector<SiteScheduleRecord> list;
    ASSERT_EQ(site_store_schedules_list(&store_, &list), 0);
    EXPECT_TRUE(list.empty());
    std::vector<SiteAudit> audit;
    ASSERT_EQ(site_store_audit_list(&store_, 0, &audit), 0);
    ASSERT_GE(audit.size(), 4u);
    // The refused removal at 105 would sit between the two rules rows if it were audited. audit[1]
    // and audit[2] are adjacent, so a refusal leaves no row.
    EXPECT_EQ(audit[0].what, "schedule remove cleaning");
    EXPECT_EQ(audit[1].what, "user rules 04A1B2C3 valid_from=- valid_until=- schedule=-");
    EXPECT_EQ(
        audit[2].what,
        "user rules 04A1B2C3 valid_from=2027-01-04T07:00:00Z valid_until=- schedule=cleaning");
    EXPECT_EQ(audit[3].what, "schedule set cleaning Mon-Fri 06:00-09:00");
}

// A store made before users had rules gets the columns at its next open, its users without any;
// a refusal's reason is read from the event's body, and an event stored without one has none.
TEST_F(SiteStoreTest, AnOlderStoreGetsTheRulesColumnsAndEventsTheirReason) {
    // The columns are added while opening, so the store has to be closed, altered through a raw
    // connection and opened again. TearDown then closes the reopened store.
    site_store_close(&store_);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // The INSERT names no columns, so its seven values must match exactly what is left of the
    // table after the three drops. A new column in users would make this statement fail until it
    // is dropped here too.
    ASSERT_EQ(sqlite3_exec(db,
                           "ALTER TABLE users DROP COLUMN valid_from;"
                           "ALTER TABLE users DROP COLUMN valid_until;"
                           "ALTER TABLE users DROP COLUMN schedule;"
                           "INSERT INTO users VALUES('04A1B2C3', 'Old', 0, 1, 'root', 1, 'root');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    std::string why;
    ASSERT_EQ(site_store_open(&store_, path().c_str(), &why), 0) << why;
    SiteUserRecord u;
    ASSERT_EQ(site_store_user_get(&store_, "04A1B2C3", &u), 1);
    EXPECT_EQ(u.name, "Old");
    EXPECT_FALSE(u.has_from || u.has_until || !u.schedule.empty());

    // Both events are refusals of the same user and differ in whether the body has a "reason"
    // member. The record's own reason field is left unset, so what the query returns can only come
    // from the body.
    SiteEventRecord old = event("door-1", 1, 1000, "refused", "04A1B2C3");
    old.body = R"({"unit":"door-1","seq":1,"event":"refused","id":"04A1B2C3"})";
    SiteEventRecord now = event("door-1", 2, 1001, "refused", "04A1B2C3");
    now.body = R"({"unit":"door-1","seq":2,"event":"refused","id":"04A1B2C3","reason":"expired"})";
    ASSERT_EQ(site_store_event_add(&store_, old), 1);
    ASSERT_EQ(site_store_event_add(&store_, now), 1);
    std::vector<SiteEventRecord> rows;
    ASSERT_EQ(site_store_events_query(&store_, {}, 0, 0, &rows), 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].reason, "expired");
    EXPECT_EQ(rows[1].reason, "");
    // Asked for by reason: the stored query and the followers' match agree.
    SiteEventFilter f;
    f.reason = "expired";
    // The same vector is passed again while it still holds two rows, and one row comes back: a
    // query replaces the contents of its output and does not append to them.
    ASSERT_EQ(site_store_events_query(&store_, f, 0, 0, &rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].seq, 2u);
    EXPECT_TRUE(site_event_matches(f, rows[0]));
    // Filter fields combine, so an event must meet all that are set. The text "old" finds the user
    // name "Old" whatever its case, and that name was copied onto the event when it was stored.
    f.unit = "door-1";
    f.name_text = "old";
    ASSERT_EQ(site_store_events_query(&store_, f, 0, 0, &rows), 0);
    EXPECT_EQ(rows.size(), 1u) << "by name and reason";
    f.reason = "unknown";
    ASSERT_EQ(site_store_events_query(&store_, f, 0, 0, &rows), 0);
    EXPECT_TRUE(rows.empty());
}

// Byte order puts digits before letters and a shorter ID before a longer one that begins with it,
// so 04A1B2C3 comes before 04A1B2C3D4E5F6 and the lower-case aabbccdd comes last.
TEST_F(SiteStoreTest, UsersListInByteOrderWithSearchAndPages) {
    for (const char *id : {"aabbccdd", "04A1B2C3", "11223344", "04A1B2C3D4E5F6"})
        ASSERT_EQ(site_store_user_put(&store_, id, std::string("N-") + id, false, "t", 1), 1);
    ASSERT_EQ(site_store_user_put(&store_, "99999999", "Front Desk", false, "t", 1), 1);
    // Offset and count apply to the sorted result: offset 1 with count 2 gives the second and
    // third IDs. A count past the end returns what is left, and an offset of 5 on five users gives
    // an empty page rather than an error.
    struct Row {
        const char *search;
        size_t offset, count;
        std::vector<std::string> expected;
    } rows[] = {
        {"", 0, 0, {"04A1B2C3", "04A1B2C3D4E5F6", "11223344", "99999999", "aabbccdd"}},
        {"", 1, 2, {"04A1B2C3D4E5F6", "11223344"}},
        {"", 4, 10, {"aabbccdd"}},
        {"", 5, 10, {}},
        {"04a1", 0, 0, {"04A1B2C3", "04A1B2C3D4E5F6"}}, // ID, any case
        {"front", 0, 0, {"99999999"}},                  // name, any case
        {"nobody", 0, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.search) + " " + std::to_string(r.offset));
        EXPECT_EQ(ids(r.search, r.offset, r.count), r.expected);
    }
    size_t total = 0;
    std::vector<SiteUserRecord> page;
    // The optional last argument receives the number of matches before paging. Two IDs contain
    // "04", so total is 2 although the page holds only 1.
    ASSERT_EQ(site_store_users_list(&store_, "04", 0, 1, &page, &total), 0);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(page.size(), 1u);
}

// The name is copied onto the event when it is stored, not looked up when it is read. Later
// renames and removals therefore leave the log as it was, which the four rows show from newest to
// oldest.
TEST_F(SiteStoreTest, EventsAreStoredOncePerUnitAndSeqWithTheNameOfThatMoment) {
    ASSERT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", false, "t", 1), 1);
    EXPECT_EQ(site_store_event_add(&store_, event("door-1", 1, 1000, "granted", "04A1B2C3")), 1);
    // The same unit and sequence again is a repeated delivery and gives 0, so a unit may send an
    // event twice without doubling it. The next line reuses sequence 1 for another unit, which is
    // a different event.
    EXPECT_EQ(site_store_event_add(&store_, event("door-1", 1, 1000, "granted", "04A1B2C3")), 0);
    EXPECT_EQ(site_store_event_add(&store_, event("door-2", 1, 1001, "granted", "04A1B2C3")), 1);
    ASSERT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice Renamed", false, "t", 2), 1);
    EXPECT_EQ(site_store_event_add(&store_, event("door-1", 2, 1002, "granted", "04A1B2C3")), 1);
    ASSERT_EQ(site_store_user_remove(&store_, "04A1B2C3", "t", 3), 1);
    EXPECT_EQ(site_store_event_add(&store_, event("door-1", 3, 1003, "refused", "04A1B2C3")), 1);
    std::vector<SiteEventRecord> rows;
    ASSERT_EQ(site_store_events_query(&store_, {}, 0, 0, &rows), 0);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "");              // removed by then
    EXPECT_EQ(rows[1].name, "Alice Renamed"); // after the rename
    EXPECT_EQ(rows[2].name, "Alice");
    EXPECT_EQ(rows[3].name, "Alice");
}

TEST_F(SiteStoreTest, EventQueriesFilterNewestFirstAndPage) {
    ASSERT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", false, "t", 1), 1);
    ASSERT_EQ(site_store_user_put(&store_, "11223344", "Bob", false, "t", 1), 1);
    ASSERT_EQ(site_store_event_add(&store_, event("door-1", 1, 100, "granted", "04A1B2C3")), 1);
    ASSERT_EQ(site_store_event_add(&store_, event("door-1", 2, 200, "refused", "11223344")), 1);
    ASSERT_EQ(site_store_event_add(&store_, event("door-2", 1, 300, "granted", "11223344")), 1);
    ASSERT_EQ(site_store_event_add(&store_, event("door-2", 2, 400, "open")), 1);
    // Unit and sequence together identify each event in this test, so "door-2#1" is enough to
    // compare both which rows came back and their order.
    const auto keys = [](const std::vector<SiteEventRecord> &rows) {
        std::vector<std::string> out;
        for (const auto &e : rows)
            out.push_back(e.unit + "#" + std::to_string(e.seq));
        return out;
    };
    // In the filters below an empty string or a 0 time means no condition. Both time bounds are
    // inclusive: since 200 and until 200 each keep the event at 200, and the range 150 to 350
    // keeps those at 200 and 300.
    struct Row {
        const char *name;
        SiteEventFilter filter;
        size_t offset, count;
        std::vector<std::string> expected;
    } rows[] = {
        {"all", {}, 0, 0, {"door-2#2", "door-2#1", "door-1#2", "door-1#1"}},
        {"page 2 of 2", {}, 2, 2, {"door-1#2", "door-1#1"}},
        {"unit", {"door-1", "", "", 0, 0, "", ""}, 0, 0, {"door-1#2", "door-1#1"}},
        {"id", {"", "11223344", "", 0, 0, "", ""}, 0, 0, {"door-2#1", "door-1#2"}},
        {"name", {"", "", "ALI", 0, 0, "", ""}, 0, 0, {"door-1#1"}},
        {"since", {"", "", "", 200, 0, "", ""}, 0, 0, {"door-2#2", "door-2#1", "door-1#2"}},
        {"until", {"", "", "", 0, 200, "", ""}, 0, 0, {"door-1#2", "door-1#1"}},
        {"range", {"", "", "", 150, 350, "", ""}, 0, 0, {"door-2#1", "door-1#2"}},
        {"kind", {"", "", "", 0, 0, "granted", ""}, 0, 0, {"door-2#1", "door-1#1"}},
        {"nothing", {"door-3", "", "", 0, 0, "", ""}, 0, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<SiteEventRecord> got;
        ASSERT_EQ(site_store_events_query(&store_, r.filter, r.offset, r.count, &got), 0);
        EXPECT_EQ(keys(got), r.expected);
        // The live filter of `events --follow` agrees with the query.
        std::vector<SiteEventRecord> all;
        // Fetches every event and puts each one through site_event_matches, the in-memory
        // counterpart of the query. A new filter field has to be handled in both, or the two
        // counts drift apart.
        ASSERT_EQ(site_store_events_query(&store_, {}, 0, 0, &all), 0);
        size_t matching = 0;
        for (const auto &e : all)
            matching += site_event_matches(r.filter, e) ? 1 : 0;
        // Paged rows are left out because their expected list is only one page: "page 2 of 2"
        // expects two events while its empty filter matches all four.
        if (r.count == 0) {
            EXPECT_EQ(matching, r.expected.size());
        }
    }
}

// The list holds one changed user and two new ones, with the refused ID last. By the time the
// trigger fires there is earlier work to undo, which is what makes the rollback visible.
TEST_F(SiteStoreTest, ImportIsAllOrNothing) {
    ASSERT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", false, "t", 1), 1);
    std::vector<SiteCsvUser> users = {{"04A1B2C3", "Alice B", true, 2},
                                      {"11223344", "Bob", false, 3},
                                      {"aabbccdd", "Carol", false, 4}};
    // A failure inside the transaction (a trigger that refuses the third user) leaves nothing.
    sqlite3 *db = nullptr;
    // A second connection to the same file. A trigger is part of the database schema, so one
    // created here also fires for the inserts made through store_.
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.id = 'aabbccdd'"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    SiteImportResult result;
    EXPECT_EQ(site_store_users_import(&store_, users, "ops", 10, &result), -1);
    EXPECT_EQ(ids(), std::vector<std::string>{"04A1B2C3"});
    SiteUserRecord u;
    ASSERT_EQ(site_store_user_get(&store_, "04A1B2C3", &u), 1);
    EXPECT_EQ(u.name, "Alice");
    // The generation still counts only the first put. The rename to "Alice B" and the insert of
    // Bob were undone together with it.
    EXPECT_EQ(generation(), 1u);
    // Without the fault: all of it, one generation, one audit row.
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(site_store_users_import(&store_, users, "ops", 10, &result), 0);
    // Two new IDs are added, and Alice counts as changed because her name and secured flag differ.
    // However many users an import touches, the generation moves once, from 1 to 2.
    EXPECT_EQ(result.added, 2u);
    EXPECT_EQ(result.changed, 1u);
    EXPECT_EQ(result.unchanged, 0u);
    EXPECT_EQ(generation(), 2u);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces. The one-element list above has no comma and needs none.
    EXPECT_EQ(ids(), (std::vector<std::string>{"04A1B2C3", "11223344", "aabbccdd"}));
    // Importing the same list again finds all three unchanged and leaves the generation at 2, so
    // repeating an import is harmless to readers that watch it.
    ASSERT_EQ(site_store_users_import(&store_, users, "ops", 11, &result), 0);
    EXPECT_EQ(result.unchanged, 3u);
    EXPECT_EQ(generation(), 2u);
}

// Events are received at 100, 200, 300, 400 and 500. The bound 300 is exclusive, so the first two
// go and the one at exactly 300 stays.
TEST_F(SiteStoreTest, PruneRemovesOnlyEventsReceivedBeforeTheBound) {
    for (uint64_t seq = 1; seq <= 5; ++seq)
        ASSERT_EQ(
            site_store_event_add(&store_, event("door-1", seq, static_cast<int64_t>(seq * 100))),
            1);
    EXPECT_EQ(site_store_prune(&store_, 300), 2);
    EXPECT_EQ(site_store_prune(&store_, 300), 0);
    std::vector<SiteEventRecord> rows;
    ASSERT_EQ(site_store_events_query(&store_, {}, 0, 0, &rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    // Queries return the newest first, so back() is the oldest survivor.
    EXPECT_EQ(rows.back().seq, 3u);
    // A pruned (unit, seq) sent again is stored again: the log keeps what it was sent since.
    EXPECT_EQ(site_store_event_add(&store_, event("door-1", 1, 100)), 1);
}

// A report counts as a change when something other than its time differs from the unit's last
// record. The second one differs only in time (2 against 1) and gives 0, so a stored time is when
// the state was first seen, not when it was last confirmed.
TEST_F(SiteStoreTest, UnitStatusIsRecordedOnChangeOnly) {
    const auto status = [](const char *unit, int64_t at, const char *state, const char *door) {
        SiteUnitStatus st;
        st.unit = unit;
        st.at = at;
        st.state = state;
        st.door = door;
        return st;
    };
    EXPECT_EQ(site_store_unit_status(&store_, status("door-1", 1, "online", "closed")), 1);
    EXPECT_EQ(site_store_unit_status(&store_, status("door-1", 2, "online", "closed")), 0);
    EXPECT_EQ(site_store_unit_status(&store_, status("door-1", 3, "online", "open")), 1);
    EXPECT_EQ(site_store_unit_status(&store_, status("door-2", 4, "offline", "")), 1);
    EXPECT_EQ(site_store_unit_status(&store_, status("door-1", 5, "offline", "")), 1);
    std::vector<SiteUnitStatus> units;
    // Returns the latest record of each unit, one row per unit, while the history below returns
    // every recorded change of a single unit.
    ASSERT_EQ(site_store_units(&store_, &units), 0);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].unit, "door-1");
    EXPECT_EQ(units[0].state, "offline");
    EXPECT_EQ(units[0].at, 5);
    std::vector<SiteUnitStatus> history;
    ASSERT_EQ(site_store_unit_history(&store_, "door-1", 0, &history), 0);
    // Of door-1's four reports, those at 1, 3 and 5 were recorded. They come newest first, so
    // history[2] is the one at time 1.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1].door, "open");
    EXPECT_EQ(history[2].at, 1);
}

// A unit's door contact state belongs to its status: a change of it alone is a change. A store
// made before units had one gets the column, its rows with no state.
TEST_F(SiteStoreTest, DoorStateIsPartOfTheStatusAndAnOlderStoreGetsIt) {
    // SetUp has already created site.db3 with the current schema, so the older store needs a file
    // of its own.
    const std::string old_path = dir_.path() + "/old.db3";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
    // Only unit_status exists in this file. Opening it has to add the missing column and also cope
    // with the absence of every other table.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE unit_status(unit TEXT NOT NULL, at INTEGER NOT NULL,"
                           " state TEXT NOT NULL, door TEXT NOT NULL, users TEXT NOT NULL);"
                           "INSERT INTO unit_status VALUES('door-1', 1, 'online', 'closed', '');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    SiteStore old;
    std::string why;
    ASSERT_EQ(site_store_open(&old, old_path.c_str(), &why), 0) << why;
    std::vector<SiteUnitStatus> units;
    ASSERT_EQ(site_store_units(&old, &units), 0);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].door, "closed");
    EXPECT_EQ(units[0].door_state, "");

    SiteUnitStatus st = units[0];
    // Each row is compared with the state recorded before it. The stored row has no door state, so
    // "" is no change; "locked" is recorded once and its repeat is not; going back from "forced"
    // to "" is a change again.
    const struct {
        const char *door_state;
        int recorded;
    } rows[] = {{"", 0}, {"locked", 1}, {"locked", 0}, {"forced", 1}, {"", 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.door_state);
        // The time advances on every report, so the two 0 results also show that a newer time
        // alone records nothing.
        st.at += 1;
        st.door_state = row.door_state;
        EXPECT_EQ(site_store_unit_status(&old, st), row.recorded);
    }
    std::vector<SiteUnitStatus> history;
    ASSERT_EQ(site_store_unit_history(&old, "door-1", 0, &history), 0);
    // The row that was in the old file plus the three recorded changes make four. Newest first
    // they are "", "forced", "locked" and the original.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].door_state, "forced");
    EXPECT_EQ(history[2].door_state, "locked");
    // TearDown closes only store_, so this second store must be closed here, before the directory
    // goes away.
    site_store_close(&old);
}

// Pending requests are keyed by user ID alone, not by unit and ID: the second request comes from
// another door and asks for something else, yet it takes the first one's place.
TEST_F(SiteStoreTest, ANewerRequestForAnIdReplacesTheOlder) {
    SitePending p;
    p.id = "04A1B2C3";
    p.unit = "door-1";
    p.request = "enrol";
    p.name = "Alice";
    ASSERT_EQ(site_store_pending_put(&store_, p), 0);
    p.unit = "door-2";
    p.request = "remove";
    ASSERT_EQ(site_store_pending_put(&store_, p), 0);
    std::vector<SitePending> rows;
    ASSERT_EQ(site_store_pending_list(&store_, &rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].unit, "door-2");
    EXPECT_EQ(rows[0].request, "remove");
    EXPECT_EQ(site_store_pending_remove(&store_, "04A1B2C3"), 1);
    EXPECT_EQ(site_store_pending_get(&store_, "04A1B2C3", &p), 0);
}

// The backup works from two paths, not from an open store, and here it runs while store_ still has
// the source open. Opening the copy as a store and reading the user back shows it is complete
// enough to use.
TEST_F(SiteStoreTest, BackupIsAReadableCopyAndNeverOverwrites) {
    ASSERT_EQ(site_store_user_put(&store_, "04A1B2C3", "Alice", false, "t", 1), 1);
    const std::string copy = dir_.path() + "/copy.db3";
    std::string why;
    ASSERT_EQ(site_store_backup(path().c_str(), copy.c_str(), &why), 0) << why;
    // The target now exists, so the same call is refused and the first copy is left for the checks
    // below.
    EXPECT_EQ(site_store_backup(path().c_str(), copy.c_str(), &why), -1);
    SiteStore other;
    ASSERT_EQ(site_store_open(&other, copy.c_str(), &why), 0) << why;
    SiteUserRecord u;
    EXPECT_EQ(site_store_user_get(&other, "04A1B2C3", &u), 1);
    site_store_close(&other);
}

// ---- Text --------------------------------------------------------------------------------------

TEST(SiteTextTest, NamesAreShortPrintableUtf8) {
    // The length limit falls between the two runs of "a": 31 bytes pass and 32 are refused. An
    // empty name is valid. The refused strings cover both control characters and byte sequences
    // that are not well-formed UTF-8.
    struct Row {
        std::string name;
        bool valid;
    } rows[] = {
        {"", true},
        {"Front desk", true},
        {"Zoë Ørsted", true},
        {std::string(31, 'a'), true},
        {std::string(32, 'a'), false},
        {"tab\there", false},
        {"esc\x1b[2J", false},
        {"del\x7f", false},
        {"c1\xc2\x9b", false},      // CSI as a C1 control
        {"bad\xff", false},         // not UTF-8
        {"over\xc0\xaf", false},    // overlong
        {"surr\xed\xa0\x80", false} // a surrogate
    };
    for (const Row &r : rows) {
        // The names contain raw control bytes, so they are escaped before they reach the test's
        // own output.
        SCOPED_TRACE(site_escape(r.name));
        std::string why;
        EXPECT_EQ(site_name_valid(r.name, &why), r.valid) << why;
    }
}

TEST(SiteTextTest, EscapeLeavesNoControlBytes) {
    EXPECT_EQ(site_escape("a\x1b[2Jb"), "a\\x1b[2Jb");
    EXPECT_EQ(site_escape("Zoë"), "Zoë");
    // U+009B is a control character even though its two bytes are valid UTF-8, so both are
    // escaped, as is the stray 0xff. The backslash is doubled so that a literal one cannot be
    // mistaken for the start of an escape.
    EXPECT_EQ(site_escape("\xc2\x9b\xff\\"), "\\xc2\\x9b\\xff\\\\");
    // The second argument lets line feeds through, for text that spans lines. Without it a line
    // feed becomes \x0a.
    EXPECT_EQ(site_escape("a\nb", true), "a\nb");
    EXPECT_EQ(site_escape("a\nb"), "a\\x0ab");
}

// Unlike site_escape, this keeps tabs, line feeds and backslashes as they are, because it is
// applied to whole laid-out output. A carriage return is still escaped.
TEST(SiteTextTest, TerminalOutputKeepsItsLayoutButNoControlBytes) {
    EXPECT_EQ(site_terminal_safe("id\tname\nZoë \\ ok\n"), "id\tname\nZoë \\ ok\n");
    // The literal is split after \x07 because a hex escape takes in every hex digit that follows:
    // written together, "\x07b" would be the single byte 0x7b. The \x9b below is split from "2J"
    // for the same reason.
    EXPECT_EQ(site_terminal_safe("a\x1b]0;title\x07"
                                 "b\r"),
              "a\\x1b]0;title\\x07b\\x0d");
    EXPECT_EQ(site_terminal_safe("\xc2\x9b"
                                 "2J\xff\xc0\x80"),
              "\\xc2\\x9b2J\\xff\\xc0\\x80");
    EXPECT_EQ(site_terminal_safe("\x7f"), "\\x7f");
}

TEST(SiteTextTest, CsvImportNamesTheBadLine) {
    struct Row {
        const char *name;
        std::string text;
        const char *error; // nullptr: accepted
        size_t users;
    } rows[] = {
        {"good", "id,name,secured\r\n04A1B2C3,Alice,true\n11223344,,\n", nullptr, 2},
        {"quoted", "id,name,secured\n04A1B2C3,\"Smith, \"\"J\"\"\",no\n", nullptr, 1},
        {"empty", "id,name,secured\n", nullptr, 0},
        {"header", "ID,Name\n04A1B2C3,A,true\n", "line 1:", 0},
        {"bad id", "id,name,secured\n04A1B2C3,A,true\nXYZ,B,false\n", "line 3:", 0},
        {"bad secured", "id,name,secured\n04A1B2C3,A,maybe\n", "line 2:", 0},
        {"fields", "id,name,secured\n04A1B2C3,A\n", "line 2:", 0},
        {"twice", "id,name,secured\n04A1B2C3,A,\n04A1B2C3,B,\n", "line 3:", 0},
        {"long name", "id,name,secured\n04A1B2C3," + std::string(40, 'x') + ",\n", "line 2:", 0},
        {"control",
         "id,name,secured\n04A1B2C3,a\x1b"
         "b,\n",
         "line 2:", 0},
        {"quote", "id,name,secured\n04A1B2C3,\"open,\n", "line 2:", 0},
        // A quoted field may span lines; the record is named by the line it starts on.
        {"multi-line field", "id,name,secured\n04A1B2C3,A,\n11223344,\"a\nb\",\n", "line 3:", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A marker entry shows what happens to the output: an accepted text replaces it, even with
        // an empty list, and a refused one must leave it untouched so that a caller never sees
        // half an import.
        std::vector<SiteCsvUser> users = {{"untouched", "", false, 0}};
        std::string why;
        const int rc = site_csv_parse(r.text, &users, &why);
        if (!r.error) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(users.size(), r.users);
        } else {
            EXPECT_EQ(rc, -1);
            // rfind with position 0 can only match at the start of the string, so this checks a
            // prefix.
            EXPECT_EQ(why.rfind(r.error, 0), 0u) << why;
            ASSERT_EQ(users.size(), 1u);
            EXPECT_EQ(users[0].id, "untouched");
        }
    }
}

// A round trip: what site_csv_field writes, site_csv_parse must read back unchanged, including a
// comma, quotes, non-ASCII text and an empty name. The IDs are distinct because the parser refuses
// a repeated one.
TEST(SiteTextTest, CsvExportFieldsReadBack) {
    const std::vector<std::string> names = {"plain", "a,b", "say \"hi\"", "Zoë", ""};
    std::string text = "id,name,secured\r\n";
    const char *ids[] = {"04000001", "04000002", "04000003", "04000004", "04000005"};
    for (size_t i = 0; i < names.size(); ++i)
        text += std::string(ids[i]) + "," + site_csv_field(names[i]) + ",false\r\n";
    std::vector<SiteCsvUser> users;
    std::string why;
    ASSERT_EQ(site_csv_parse(text, &users, &why), 0) << why;
    ASSERT_EQ(users.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(users[i].name, names[i]);
}

// Digits alone are taken as epoch seconds; anything else must be a real calendar date with an
// optional time. A time without a zone is read as UTC, and an offset is subtracted, so
// 14:05:30+01:00 becomes 13:05:30 UTC. 29 February is accepted in 2024 and refused in 2026.
TEST(SiteTextTest, TimesAsEpochOrIso8601) {
    struct Row {
        const char *text;
        int64_t expected; // -1: refused
    } rows[] = {
        {"0", 0},
        {"1765900000", 1765900000},
        {"2026-12-18", 1797552000},
        {"2026-12-18T14:05", 1797552000 + 14 * 3600 + 5 * 60},
        {"2026-12-18T14:05:30Z", 1797552000 + 14 * 3600 + 5 * 60 + 30},
        {"2026-12-18 14:05:30+01:00", 1797552000 + 13 * 3600 + 5 * 60 + 30},
        {"2024-02-29", 1709164800},
        {"2026-02-29", -1},
        {"2026-13-01", -1},
        {"2026-12-18T25:00", -1},
        {"yesterday", -1},
        {"", -1},
        {"2026-12-18T14:05Zjunk", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // The marker -7 is neither an expected time nor the return code, so finding it afterwards
        // proves that a refused text leaves the output alone.
        int64_t t = -7;
        const int rc = site_time_parse(r.text, &t);
        if (r.expected < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(t, -7);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(t, r.expected);
        }
    }
    EXPECT_EQ(site_time_format(1797552000 + 30), "2026-12-18T00:00:30Z");
}

TEST(SiteTextTest, JsonObjectsOfTheUnits) {
    std::map<std::string, SiteJsonValue> m;
    std::string why;
    // The nested member holds a "}" inside a string. A parser that merely looked for the next
    // closing brace would end the object too early there.
    const std::string event =
        R"({"unit":"door-1","seq":17,"time":1765900000,"event":"granted","id":"04A1B2C3","x":{"a":[1,"}"]}})";
    ASSERT_EQ(site_json_object(event.data(), event.size(), &m, &why), 0) << why;
    // Numbers are kept as their text, so a sequence is compared as "17" and the caller converts
    // it.
    EXPECT_EQ(m["seq"].text, "17");
    EXPECT_EQ(m["event"].text, "granted");
    EXPECT_EQ(m["x"].kind, SiteJsonValue::NESTED);
    const std::string escaped = R"({"name":"Zo\u00eb \"Q\"","ok":true})";
    ASSERT_EQ(site_json_object(escaped.data(), escaped.size(), &m, &why), 0) << why;
    EXPECT_EQ(m["name"].text, "Zoë \"Q\"");
    EXPECT_TRUE(m["ok"].boolean);
    // In order: no input, an array instead of an object, an unclosed object, a repeated key, text
    // after the object, a lone surrogate, a misspelt literal, and a raw control byte inside a
    // string.
    for (const char *bad : {"", "[]", "{", R"({"a":1,"a":2})", R"({"a":1} x)", R"({"a":"\ud800"})",
                            R"({"a":tru})", "{\"a\":\"\x01\"}"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(site_json_object(bad, std::strlen(bad), &m, &why), -1);
    }
}

TEST(SiteConfigTest, SettingsAndTheirRefusals) {
    SiteConfig c;
    std::string why;
    // Only some settings are given, so the port, client ID and database path checked below are
    // defaults. The space after the comma in auto_approve is dropped, and the list becomes a set.
    ASSERT_EQ(site_config_parse("broker_host=mq\nprefix=acme/site\nauto_approve=door-1, door-2\n"
                                "retention_days=30\npassword=secret\n",
                                &c, &why),
              0)
        << why;
    EXPECT_EQ(c.mqtt.broker_host, "mq");
    EXPECT_EQ(c.mqtt.broker_port, 1883);
    EXPECT_EQ(c.client_id, "door-site");
    EXPECT_EQ(c.database, SITE_DATABASE_PATH);
    EXPECT_EQ(c.retention_days, 30);
    EXPECT_EQ(c.auto_approve, (std::set<std::string>{"door-1", "door-2"}));
    struct Row {
        const char *text;
        const char *error;
    } rows[] = {
        {"# c\n\nbogus=1\n", "line 3: unknown setting bogus"},
        {"prefix=a\nprefix=b\n", "line 2: repeated setting prefix"},
        {"prefix=a/+/b\n", "line 1: prefix"},
        {"retention_days=0\n", "line 1: retention_days"},
        {"auto_approve=door 1\n", "line 1: auto_approve"},
        {"database=relative.db3\n", "line 1: database"},
        {"password\n", "line 1: expected name=value"},
        {"cert_file=/c\n", "cert_file and key_file go together"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(site_config_parse(r.text, &c, &why), -1);
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << why;
        // The accepted text above had "secret" as its password, and no refusal message may contain
        // that word, since messages end up where others can read them.
        EXPECT_EQ(why.find("secret"), std::string::npos);
    }
}

} // namespace

namespace {

// The settings file holds the broker's password: only a file of its own, kept from others.
TEST(SiteConfigFileTest, OnlyAPrivateRegularFileIsRead) {
    TempDir dir;
    const std::string path = dir.path() + "/site.conf";
    {
        // The inner scope closes the stream, so the whole text is in the file before the first
        // load.
        std::ofstream out(path);
        out << "password=secret\nprefix=acme\n";
    }
    // All rows share one file and run in order, so each arrange step sets the mode it needs and
    // does not rely on the previous one. The steps run in the loop below, not while the table is
    // built.
    struct Row {
        const char *name;
        std::function<void()> arrange;
        const char *error; // nullptr: read
        const char *target;
    } rows[] = {
        {"private", [&] { ::chmod(path.c_str(), 0600); }, nullptr, "site.conf"},
        {"group may read", [&] { ::chmod(path.c_str(), 0640); }, "readable or writable by group",
         "site.conf"},
        {"others may write", [&] { ::chmod(path.c_str(), 0602); }, "readable or writable by group",
         "site.conf"},
        {"a link",
         [&] {
             ::chmod(path.c_str(), 0600);
             // The file behind the link is set to 0600 first, so the link itself is the only
             // reason left for a refusal. The same goes for the directory below, created with
             // 0700.
             ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "/link.conf").c_str()), 0);
         },
         "symbolic links", "link.conf"}, // O_NOFOLLOW: ELOOP
        {"a directory", [&] { ::mkdir((dir.path() + "/dir.conf").c_str(), 0700); },
         "not a regular file", "dir.conf"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.arrange();
        SiteConfig c;
        std::string why;
        const int rc = site_config_load((dir.path() + "/" + r.target).c_str(), &c, &why);
        if (!r.error) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(c.mqtt.prefix, "acme");
        } else {
            EXPECT_EQ(rc, -1);
            // Looks for the text anywhere in the message, unlike the prefix checks above.
            EXPECT_NE(why.find(r.error), std::string::npos) << why;
            EXPECT_EQ(why.find("secret"), std::string::npos);
        }
    }
    // Another user's file: refused to the service, read by root's command line.
    if (::geteuid() == 0) {
        ::chmod(path.c_str(), 0600);
        // Giving a file to another user needs root, so this part is skipped otherwise. The mode is
        // put back to 0600 first, which leaves the owner as the only thing wrong.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        SiteConfig c;
        std::string why;
        EXPECT_EQ(site_config_load(path.c_str(), &c, &why), -1);
        EXPECT_NE(why.find("not owned by root or by this user"), std::string::npos) << why;
        // The fourth argument accepts a file that belongs to another user; left out, as in the
        // call above, the same file is refused even when the process runs as root.
        EXPECT_EQ(site_config_load(path.c_str(), &c, &why, true), 0) << why;
    }
}

// A unit whose outbox was lost starts its sequence at 1 again under a new epoch: those events are
// new, not repeats; a repeat is the same unit, epoch and sequence.
TEST_F(SiteStoreTest, AnOutboxsNewEpochIsANewSeriesOfEvents) {
    struct Row {
        const char *unit;
        const char *epoch;
        uint64_t seq;
        int added; // site_store_event_add's result
    };
    const Row rows[] = {
        {"door-1", "", 1, 1},                 // an agent that sends no epoch
        {"door-1", "0123456789abcdef", 1, 1}, // its first outbox
        {"door-1", "0123456789abcdef", 2, 1},
        {"door-1", "0123456789abcdef", 1, 0}, // a repeat
        {"door-1", "fedcba9876543210", 1, 1}, // a new outbox: a new series
        {"door-1", "fedcba9876543210", 2, 1},
        {"door-1", "fedcba9876543210", 2, 0},
        {"door-2", "fedcba9876543210", 1, 1}, // another unit
        {"door-1", "", 1, 0},
    };
    // Every delivery gets a later time, which fixes the newest-first order checked below. It also
    // means that a repeat arrives with a different time and still gives 0: the time is not part of
    // an event's identity.
    int64_t time = 1000;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.unit) + " " + r.epoch + " #" + std::to_string(r.seq));
        SiteEventRecord e = event(r.unit, r.seq, ++time);
        e.epoch = r.epoch;
        EXPECT_EQ(site_store_event_add(&store_, e), r.added) << store_.error;
    }
    std::vector<SiteEventRecord> stored;
    ASSERT_EQ(site_store_events_query(&store_, {}, 0, 0, &stored), 0);
    // Six of the nine deliveries were new. The newest stored is door-2's, and the oldest is the
    // first one, with the empty epoch.
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0].unit, "door-2");
    EXPECT_EQ(stored[0].epoch, "fedcba9876543210");
    EXPECT_EQ(stored.back().epoch, "");
}

// A log stored before events carried an epoch (unique by unit and sequence) opens: its events
// stay, in their order, under the empty epoch, repeats of them are still repeats, and a new
// outbox's events are stored beside them.
TEST(SiteStoreSchema, ALogOfTheOlderSchemaOpensWithItsEventsUnderTheEmptyEpoch) {
    // Not a SiteStoreTest, because that fixture would create the file with the current schema
    // before the old one could be written.
    TempDir dir;
    const std::string path = dir.path() + "/site.db3";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The old table's UNIQUE(unit, seq) is the heart of this test: adding a column would not
        // lift it, and it would refuse a new epoch's event with the same sequence. Both events
        // have time 500, so only their order of arrival can separate them.
        ASSERT_EQ(sqlite3_exec(
                      db,
                      "CREATE TABLE events(unit TEXT NOT NULL, seq INTEGER NOT NULL,"
                      " time INTEGER NOT NULL, kind TEXT NOT NULL, user_id TEXT NOT NULL,"
                      " name TEXT NOT NULL, received_at INTEGER NOT NULL, body TEXT NOT NULL,"
                      " UNIQUE(unit, seq));"
                      "CREATE INDEX events_by_time ON events(time);"
                      "INSERT INTO events VALUES('door-1', 1, 500, 'granted', '04A1B2C3', 'Alice',"
                      " 500, '{}');"
                      "INSERT INTO events VALUES('door-1', 2, 500, 'refused', '11223344', '', 501,"
                      " '{}');",
                      nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    SiteStore store;
    std::string why;
    ASSERT_EQ(site_store_open(&store, path.c_str(), &why), 0) << why;
    std::vector<SiteEventRecord> rows;
    ASSERT_EQ(site_store_events_query(&store, {}, 0, 0, &rows), 0);
    ASSERT_EQ(rows.size(), 2u);
    // Newest first: the same time, then the order of arrival.
    EXPECT_EQ(rows[0].seq, 2u);
    EXPECT_EQ(rows[1].seq, 1u);
    EXPECT_EQ(rows[1].name, "Alice");
    EXPECT_EQ(rows[0].epoch, "");
    // A copy, since rows is filled again below. Unchanged, it repeats a migrated event and gives
    // 0; with an epoch set, the same unit and sequence are stored as a new event.
    SiteEventRecord again = rows[1];
    EXPECT_EQ(site_store_event_add(&store, again), 0);
    again.epoch = "0123456789abcdef";
    EXPECT_EQ(site_store_event_add(&store, again), 1);
    SiteEventFilter by_name;
    by_name.name_text = "alice";
    ASSERT_EQ(site_store_events_query(&store, by_name, 0, 0, &rows), 0);
    // The event just added was passed in with the name "Alice" but is not found by it. The store
    // takes the name from its users, and this one has none, so only the migrated event still
    // carries it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].seq, 1u);
    site_store_close(&store);
    // Opened again, nothing more is rebuilt.
    ASSERT_EQ(site_store_open(&store, path.c_str(), &why), 0) << why;
    // The two migrated events and the one added under the new epoch are all still there after a
    // second open.
    ASSERT_EQ(site_store_events_query(&store, {}, 0, 0, &rows), 0);
    EXPECT_EQ(rows.size(), 3u);
    site_store_close(&store);
}

} // namespace
