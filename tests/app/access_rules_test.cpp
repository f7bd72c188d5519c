// The access rules of a card ID (validity and weekly schedules) decided by the daemon's loop on
// the in-process unit, in virtual time: each row is a fresh board whose wall clock is stepped to
// the row's second, in the row's time zone, with an enrolled card in the field. The rules and
// schedules are written as doortool and the agent write them (userdb.h). What is checked is what
// the door does (relay, prompt) and the log line naming the reason.
//
// Rows name local wall-clock times with the offset from UTC they have at that moment, on days
// computed from the build's date (the year after it: a clock before the build's date is "not
// set"), so the table holds whenever the suite is built: the first Monday of January, and the
// days daylight-saving time begins and ends in Europe (last Sundays of March and October, 01:00
// UTC) and in the United States (second Sunday of March, first Sunday of November, 02:00 local).
// The zones are POSIX rules, the same on every machine whatever its time-zone database, and for
// some rows the zone names of the system's database (tzdata, installed by the setup).
#include "app/access_rules.h"
#include "app/card_events.h"
#include "app/local_socket.h"
#include "app/userdb.h"
#include "sim/board.h"
#include "sim/sim_local.h"
#include "tests/support/loop_unit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t HOLD_S = 5;
const std::vector<uint8_t> UID = {0x04, 0xA2, 0xB3, 0xC4};
const char ID[] = "04A2B3C4";

constexpr const char *BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char *NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";
// The same zones by name, from the system's time-zone database (tzdata).
constexpr const char *BERLIN_NAME = "Europe/Berlin";
constexpr const char *NEW_YORK_NAME = "America/New_York";

// The schedules every row's unit knows (set by the unit, and one by the site).
struct ScheduleRow {
    const char *name;
    const char *set_by;
    std::vector<const char *> windows;
};
const std::vector<ScheduleRow> SCHEDULES = {
    {"cleaning", USERDB_MARK_UNIT, {"Mon-Fri 06:00-09:00"}},
    {"night", USERDB_MARK_UNIT, {"Fri 22:00-06:00"}},
    {"sunday_late", USERDB_MARK_UNIT, {"Sun 23:00-01:00"}},
    {"dst", USERDB_MARK_UNIT, {"Sun 01:30-02:30"}},
    {"fall_us", USERDB_MARK_UNIT, {"Sun 01:00-01:30"}},
    {"two", USERDB_MARK_UNIT, {"Tue 10:00-11:00", "Wed 14:00-24:00"}},
    {"site_hours", USERDB_MARK_SITE, {"Mon-Sun 00:00-24:00"}},
};

// The day a row's local time is on.
enum class Day { JanuaryMonday, EuSpring, EuFall, UsSpring, UsFall, Unset };

struct Row {
    const char *name;
    const char *zone;
    Day day;
    int plus_days;      // days after that day
    const char *local;  // "HH:MM:SS" wall-clock time
    int utc_offset_h;   // the zone's offset from UTC at that moment
    bool rules;         // the ID has a door_rules row
    const char *set_by; // whose rules
    const char *schedule;
    bool has_from;
    int64_t from_delta_s; // valid_from: the row's second plus this
    bool has_until;
    int64_t until_delta_s;
    const char *reason; // null: the door opens
};

// Seconds since the epoch of an ISO time (the system's own reader: it is tested on its own too).
int64_t at(const std::string &iso) {
    int64_t s = 0;
    std::string why;
    EXPECT_EQ(access_time_parse(iso, &s, &why), 0) << iso << ": " << why;
    return s;
}

// Monday 0 .. Sunday 6 of the day `days` after the epoch (a Thursday).
int weekday(int64_t days) {
    return static_cast<int>((days % 7 + 3) % 7);
}

// The year after the build's.
int test_year() {
    return std::stoi(access_time_text(ACCESS_CLOCK_FLOOR_S).substr(0, 4)) + 1;
}

// Days after the epoch of the `nth` (1-based; 0: the last) Sunday of `month` in `year`.
int64_t sunday(int year, int month, int nth) {
    char text[32];
    if (nth == 0) {
        // The last: count back from the month's last day (31 for March and October).
        std::snprintf(text, sizeof text, "%04d-%02d-31T00:00:00Z", year, month);
        const int64_t last = at(text) / 86400;
        return last - (weekday(last) + 1) % 7;
    }
    std::snprintf(text, sizeof text, "%04d-%02d-01T00:00:00Z", year, month);
    const int64_t first = at(text) / 86400;
    return first + (6 - weekday(first) + 7) % 7 + 7 * (nth - 1);
}

// Days after the epoch of a row's day.
int64_t day_of(Day day) {
    const int year = test_year();
    switch (day) {
    case Day::JanuaryMonday: {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-01-01T00:00:00Z", year);
        const int64_t first = at(text) / 86400;
        return first + (7 - weekday(first)) % 7;
    }
    case Day::EuSpring:
        return sunday(year, 3, 0);
    case Day::EuFall:
        return sunday(year, 10, 0);
    case Day::UsSpring:
        return sunday(year, 3, 2);
    case Day::UsFall:
        return sunday(year, 11, 1);
    case Day::Unset:
        break;
    }
    return 0;
}

// The second a row happens at.
int64_t row_second(const Row &row) {
    const int64_t days = day_of(row.day) + row.plus_days;
    int h = 0;
    int m = 0;
    int s = 0;
    EXPECT_EQ(std::sscanf(row.local, "%d:%d:%d", &h, &m, &s), 3);
    return days * 86400 + h * 3600 + m * 60 + s - int64_t{row.utc_offset_h} * 3600;
}

// Rows: the schedules' edges (start and end seconds) across midnight, the week's end and both
// daylight-saving changes in two zones; the validity edges; a clock that is not set; an ID
// without rules.
const Row ROWS[] = {
    // Same-day window, Mon-Fri 06:00-09:00, Berlin in winter (+1).
    {"CleaningOneSecondEarly", BERLIN, Day::JanuaryMonday, 0, "05:59:59", 1, true, "unit",
     "cleaning", false, 0, false, 0, "outside_schedule"},
    {"CleaningFirstSecond", BERLIN, Day::JanuaryMonday, 0, "06:00:00", 1, true, "unit", "cleaning",
     false, 0, false, 0, nullptr},
    {"CleaningLastSecond", BERLIN, Day::JanuaryMonday, 0, "08:59:59", 1, true, "unit", "cleaning",
     false, 0, false, 0, nullptr},
    {"CleaningFirstSecondAfter", BERLIN, Day::JanuaryMonday, 0, "09:00:00", 1, true, "unit",
     "cleaning", false, 0, false, 0, "outside_schedule"},
    {"CleaningOnSaturday", BERLIN, Day::JanuaryMonday, 5, "07:00:00", 1, true, "unit", "cleaning",
     false, 0, false, 0, "outside_schedule"},
    // The same wall-clock edges in New York (-5): the unit's zone decides, not UTC.
    {"CleaningNewYorkFirstSecond", NEW_YORK, Day::JanuaryMonday, 0, "06:00:00", -5, true, "unit",
     "cleaning", false, 0, false, 0, nullptr},
    {"CleaningNewYorkOneSecondEarly", NEW_YORK, Day::JanuaryMonday, 0, "05:59:59", -5, true, "unit",
     "cleaning", false, 0, false, 0, "outside_schedule"},
    // Across midnight: Fri 22:00 to Sat 06:00.
    {"NightOneSecondEarly", BERLIN, Day::JanuaryMonday, 4, "21:59:59", 1, true, "unit", "night",
     false, 0, false, 0, "outside_schedule"},
    {"NightFirstSecond", BERLIN, Day::JanuaryMonday, 4, "22:00:00", 1, true, "unit", "night", false,
     0, false, 0, nullptr},
    {"NightSaturdayMorning", BERLIN, Day::JanuaryMonday, 5, "05:59:59", 1, true, "unit", "night",
     false, 0, false, 0, nullptr},
    {"NightSaturdayEnd", BERLIN, Day::JanuaryMonday, 5, "06:00:00", 1, true, "unit", "night", false,
     0, false, 0, "outside_schedule"},
    {"NightThursdayIsNoNight", BERLIN, Day::JanuaryMonday, 3, "23:00:00", 1, true, "unit", "night",
     false, 0, false, 0, "outside_schedule"},
    {"NightFridayMorningIsThursdays", BERLIN, Day::JanuaryMonday, 4, "01:00:00", 1, true, "unit",
     "night", false, 0, false, 0, "outside_schedule"},
    // Across the week's end: Sun 23:00 to Mon 01:00.
    {"SundayLateBeforeMidnight", BERLIN, Day::JanuaryMonday, 6, "23:30:00", 1, true, "unit",
     "sunday_late", false, 0, false, 0, nullptr},
    {"SundayLateIntoMonday", BERLIN, Day::JanuaryMonday, 7, "00:59:59", 1, true, "unit",
     "sunday_late", false, 0, false, 0, nullptr},
    {"SundayLateEndsMonday", BERLIN, Day::JanuaryMonday, 7, "01:00:00", 1, true, "unit",
     "sunday_late", false, 0, false, 0, "outside_schedule"},
    {"SundayLateNotOnSaturday", BERLIN, Day::JanuaryMonday, 5, "23:30:00", 1, true, "unit",
     "sunday_late", false, 0, false, 0, "outside_schedule"},
    // A schedule of two windows on two days.
    {"TwoWindowsFirst", BERLIN, Day::JanuaryMonday, 1, "10:30:00", 1, true, "unit", "two", false, 0,
     false, 0, nullptr},
    {"TwoWindowsSecondToMidnight", BERLIN, Day::JanuaryMonday, 2, "23:59:59", 1, true, "unit",
     "two", false, 0, false, 0, nullptr},
    {"TwoWindowsNotThursday", BERLIN, Day::JanuaryMonday, 3, "00:00:00", 1, true, "unit", "two",
     false, 0, false, 0, "outside_schedule"},
    // Europe, the night summer time begins (02:00 CET becomes 03:00 CEST): Sun 01:30-02:30 holds
    // up to 01:59:59 CET, and the next second is 03:00:00 CEST, outside.
    {"EuSpringBeforeTheGap", BERLIN, Day::EuSpring, 0, "01:59:59", 1, true, "unit", "dst", false, 0,
     false, 0, nullptr},
    {"EuSpringAfterTheGap", BERLIN, Day::EuSpring, 0, "03:00:00", 2, true, "unit", "dst", false, 0,
     false, 0, "outside_schedule"},
    // The next morning by summer time (+2): 06:00 is 04:00 UTC.
    {"EuSpringMondayFirstSecond", BERLIN, Day::EuSpring, 1, "06:00:00", 2, true, "unit", "cleaning",
     false, 0, false, 0, nullptr},
    {"EuSpringMondayOneSecondEarly", BERLIN, Day::EuSpring, 1, "05:59:59", 2, true, "unit",
     "cleaning", false, 0, false, 0, "outside_schedule"},
    // Europe, the night summer time ends (03:00 CEST becomes 02:00 CET): 02:15 happens twice,
    // inside both times; 02:30 CET ends it.
    {"EuFallFirstTwoFifteen", BERLIN, Day::EuFall, 0, "02:15:00", 2, true, "unit", "dst", false, 0,
     false, 0, nullptr},
    {"EuFallSecondTwoFifteen", BERLIN, Day::EuFall, 0, "02:15:00", 1, true, "unit", "dst", false, 0,
     false, 0, nullptr},
    {"EuFallEnd", BERLIN, Day::EuFall, 0, "02:30:00", 1, true, "unit", "dst", false, 0, false, 0,
     "outside_schedule"},
    {"EuFallOneSecondEarly", BERLIN, Day::EuFall, 0, "01:29:59", 2, true, "unit", "dst", false, 0,
     false, 0, "outside_schedule"},
    // The United States, the night daylight time begins (02:00 EST becomes 03:00 EDT).
    {"UsSpringBeforeTheGap", NEW_YORK, Day::UsSpring, 0, "01:59:59", -5, true, "unit", "dst", false,
     0, false, 0, nullptr},
    {"UsSpringAfterTheGap", NEW_YORK, Day::UsSpring, 0, "03:00:00", -4, true, "unit", "dst", false,
     0, false, 0, "outside_schedule"},
    // The United States, the night it ends (02:00 EDT becomes 01:00 EST): 01:15 twice.
    {"UsFallFirstOneFifteen", NEW_YORK, Day::UsFall, 0, "01:15:00", -4, true, "unit", "fall_us",
     false, 0, false, 0, nullptr},
    {"UsFallSecondOneFifteen", NEW_YORK, Day::UsFall, 0, "01:15:00", -5, true, "unit", "fall_us",
     false, 0, false, 0, nullptr},
    {"UsFallEnd", NEW_YORK, Day::UsFall, 0, "01:30:00", -5, true, "unit", "fall_us", false, 0,
     false, 0, "outside_schedule"},
    // The changes again with the zones named as an installer names them.
    {"EuSpringAfterTheGapByName", BERLIN_NAME, Day::EuSpring, 0, "03:00:00", 2, true, "unit", "dst",
     false, 0, false, 0, "outside_schedule"},
    {"EuSpringBeforeTheGapByName", BERLIN_NAME, Day::EuSpring, 0, "01:59:59", 1, true, "unit",
     "dst", false, 0, false, 0, nullptr},
    {"EuFallSecondTwoFifteenByName", BERLIN_NAME, Day::EuFall, 0, "02:15:00", 1, true, "unit",
     "dst", false, 0, false, 0, nullptr},
    {"UsSpringAfterTheGapByName", NEW_YORK_NAME, Day::UsSpring, 0, "03:00:00", -4, true, "unit",
     "dst", false, 0, false, 0, "outside_schedule"},
    {"UsFallSecondOneFifteenByName", NEW_YORK_NAME, Day::UsFall, 0, "01:15:00", -5, true, "unit",
     "fall_us", false, 0, false, 0, nullptr},
    {"UsFallEndByName", NEW_YORK_NAME, Day::UsFall, 0, "01:30:00", -5, true, "unit", "fall_us",
     false, 0, false, 0, "outside_schedule"},
    // Validity to the second: valid_from is the first valid second, valid_until the first
    // invalid one.
    {"OneSecondBeforeValidFrom", BERLIN, Day::JanuaryMonday, 0, "12:00:00", 1, true, "unit", "",
     true, 1, false, 0, "not_yet_valid"},
    {"AtValidFrom", BERLIN, Day::JanuaryMonday, 0, "12:00:00", 1, true, "unit", "", true, 0, false,
     0, nullptr},
    {"OneSecondBeforeValidUntil", BERLIN, Day::JanuaryMonday, 0, "12:00:00", 1, true, "unit", "",
     false, 0, true, 1, nullptr},
    {"AtValidUntil", BERLIN, Day::JanuaryMonday, 0, "12:00:00", 1, true, "unit", "", false, 0, true,
     0, "expired"},
    {"ValidButOutsideTheSchedule", BERLIN, Day::JanuaryMonday, 0, "12:00:00", 1, true, "unit",
     "cleaning", true, -60, true, 60, "outside_schedule"},
    // A schedule the unit does not know allows nothing; a rule of the site looks among the
    // site's schedules only.
    {"UnknownSchedule", BERLIN, Day::JanuaryMonday, 0, "07:00:00", 1, true, "unit", "ghost", false,
     0, false, 0, "outside_schedule"},
    {"SiteRuleWithTheUnitsScheduleName", BERLIN, Day::JanuaryMonday, 0, "07:00:00", 1, true, "site",
     "cleaning", false, 0, false, 0, "outside_schedule"},
    {"SiteRuleWithTheSitesSchedule", BERLIN, Day::JanuaryMonday, 0, "07:00:00", 1, true, "site",
     "site_hours", false, 0, false, 0, nullptr},
    // A clock before the build's date: an ID with rules fails closed (even a rule that would let
    // it in), an ID without rules opens as always.
    {"UnsetClockWithRules", BERLIN, Day::Unset, 0, "00:00:00", 0, true, "unit", "site_hours", true,
     -1000000, false, 0, "clock_not_set"},
    {"UnsetClockWithoutRules", BERLIN, Day::Unset, 0, "00:00:00", 0, false, "unit", "", false, 0,
     false, 0, nullptr},
    {"NoRulesAtNight", BERLIN, Day::JanuaryMonday, 5, "03:00:00", 1, false, "unit", "", false, 0,
     false, 0, nullptr},
};

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

class CardRulesTest : public testing::TestWithParam<Row> {};

// Writes the row's rules and every schedule, as the unit's maintainers do.
void write_rules(const Row &row, int64_t second) {
    sqlite3 *db = nullptr;
    char reason[USERDB_REASON_BYTES] = {};
    ASSERT_EQ(userdb_admin_open(USERDB_PATH, false, &db, reason), 0) << reason;
    for (const ScheduleRow &schedule : SCHEDULES) {
        std::vector<AccessWindow> windows;
        for (const char *text : schedule.windows) {
            AccessWindow w{};
            std::string why;
            ASSERT_EQ(access_window_parse(text, &w, &why), 0) << text << ": " << why;
            windows.push_back(w);
        }
        ASSERT_EQ(
            userdb_schedule_set(db, schedule.name, schedule.set_by, windows.data(), windows.size()),
            0)
            << userdb_error(db);
    }
    if (row.rules) {
        AccessRules rules{};
        rules.has_from = row.has_from;
        rules.valid_from_s = second + row.from_delta_s;
        rules.has_until = row.has_until;
        rules.valid_until_s = second + row.until_delta_s;
        std::snprintf(rules.schedule, sizeof rules.schedule, "%s", row.schedule);
        std::snprintf(rules.set_by, sizeof rules.set_by, "%s", row.set_by);
        ASSERT_EQ(userdb_rules_set(db, ID, rules), 0) << userdb_error(db);
    }
    userdb_admin_close(db);
}

TEST_P(CardRulesTest, TheDoorOpensOnlyWhenEveryRuleAllowsIt) {
    const Row &row = GetParam();
    LoopUnit unit;
    unit.set_door_params(HOLD_S, UnitReader::Reader13m);
    unit.start_player(AudioPlayerMode::Normal);
    unit.enrol({ID});
    sim_local_set_time_zone(row.zone);
    int64_t second = static_cast<int64_t>(board_wall_now_us(unit.board()) / 1000000u);
    if (row.day != Day::Unset)
        second = row_second(row);
    else
        ASSERT_LT(second, ACCESS_CLOCK_FLOOR_S) << "the board starts before the build's date";
    write_rules(row, second);
    ASSERT_EQ(unit.start(), 0);
    // The wall clock at the start of the row's second: the card is read and decided within the
    // pass's poll, milliseconds before its wait.
    if (row.day != Day::Unset)
        board_step_wall_clock_us(
            unit.board(), second * 1000000 - static_cast<int64_t>(board_wall_now_us(unit.board())));
    unit.present("classic-1k", UID);
    ASSERT_EQ(unit.pass(), 0);

    const std::vector<int32_t> prompts = unit.player().prompts();
    if (!row.reason) {
        EXPECT_EQ(unit.relay(), 1);
        EXPECT_EQ(prompts, std::vector<int32_t>{PROMPT_CARD_ENROLLED});
        EXPECT_NE(unit.log().find("The card uid exist database"), std::string::npos);
        EXPECT_EQ(unit.log().find("refused by its rules"), std::string::npos) << unit.log();
    } else {
        EXPECT_EQ(unit.relay(), 0);
        EXPECT_EQ(prompts, std::vector<int32_t>{PROMPT_CARD_UNKNOWN});
        char line[128];
        std::snprintf(line, sizeof line, CARD_RULES_REFUSED_LINE, row.reason);
        EXPECT_NE(unit.log().find(line), std::string::npos) << unit.log();
        EXPECT_EQ(unit.log().find("The card uid exist database"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CardRulesTest, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<Row> &row) {
                             return std::string(row.param.name);
                         });

// The texts of windows and times: what doortool, the agent and door-site read and write.
TEST(CardRulesText, WindowsReadBackInTheirOneForm) {
    const struct {
        const char *text;
        const char *canonical; // null: refused
    } rows[] = {
        {"Mon-Fri 06:00-09:00", "Mon-Fri 06:00-09:00"},
        {"mon,tue,wed,thu,fri 06:00-09:00", "Mon-Fri 06:00-09:00"},
        {"Sat-Mon 22:00-06:00", "Mon,Sat-Sun 22:00-06:00"},
        {"Sun 00:00-24:00", "Sun 00:00-24:00"},
        {"Mon 09:00-09:00", nullptr},
        {"Mon 24:00-09:00", nullptr},
        {"Mon 00:00-00:00", nullptr},
        {"Mon 06:00-24:01", nullptr},
        {"Mo 06:00-09:00", nullptr},
        {"Mon 6:00-09:00", nullptr},
        {"Mon-Fri", nullptr},
        {"Mon  06:00-09:00", nullptr},
        {"Mon, 06:00-09:00", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        AccessWindow w{};
        std::string why;
        const int rc = access_window_parse(row.text, &w, &why);
        if (!row.canonical) {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_EQ(rc, 0) << why;
        EXPECT_EQ(access_window_text(w), row.canonical);
    }
}

TEST(CardRulesText, TimesCarryTheirZone) {
    const struct {
        const char *text;
        int64_t seconds; // -1: refused
    } rows[] = {
        {"2027-01-04T08:00:00+01:00", 1799046000},
        {"2027-01-04T07:00:00Z", 1799046000},
        {"2027-01-04T02:00:00-05:00", 1799046000},
        {"2028-02-29T00:00:00Z", 1835395200},
        {"2027-02-29T00:00:00Z", -1},
        {"2027-01-04T08:00:00", -1},
        {"2027-01-04 08:00:00Z", -1},
        {"2027-01-04T24:00:00Z", -1},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        int64_t s = 0;
        std::string why;
        const int rc = access_time_parse(row.text, &s, &why);
        if (row.seconds < 0) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0) << why;
        EXPECT_EQ(s, row.seconds);
        EXPECT_EQ(at(access_time_text(s)), s);
    }
}

} // namespace
