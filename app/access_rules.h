// Access rules of a card ID: when an enrolled ID may open the door, decided at the door (so they
// hold while the unit is offline).
//
// An ID may carry rules (userdb.h, table `door_rules`): a first valid second `valid_from`, a
// first invalid second `valid_until` (seconds since the epoch, each optional) and the name of a
// weekly schedule (table `door_schedules`). An ID without rules opens as it always has. With
// rules, the door opens only when every rule allows it now:
//   - the clock is set: a wall clock before ACCESS_CLOCK_FLOOR_S (the build's date) is a unit
//     that lost its time, and nothing it says about "now" can be trusted;
//   - valid_from <= now (the second valid_from itself is the first valid one);
//   - now < valid_until (the second valid_until itself is the first invalid one);
//   - the local wall-clock time (the unit's time zone, daylight-saving time included:
//     plat_localtime) lies inside one window of the schedule. A schedule the unit does not know,
//     or one without windows, allows nothing.
//
// A window is days of the week and a wall-clock span, "Mon-Fri 06:00-09:00": it holds from the
// start minute's first second on each of its days up to (not including) the end minute's first
// second. An end before the start crosses midnight: "Fri 22:00-06:00" holds from Friday 22:00 to
// Saturday 06:00 (its day is the day it starts). An end of 24:00 is the day's end. Wall-clock
// time is what people read off a clock: in the night daylight-saving time begins, the hour that
// does not exist is in no window; in the night it ends, the hour that happens twice is inside a
// window both times.
//
// The texts of windows, names and times are the same in doortool, door-agent and door-site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Midnight (UTC) of the day the system was built, seconds since the epoch.
extern const int64_t ACCESS_CLOCK_FLOOR_S;

constexpr size_t ACCESS_SCHEDULE_NAME_MAX = 32;
// Windows the daemon reads of one schedule; the site and doortool refuse more.
constexpr size_t ACCESS_WINDOWS_MAX = 32;

// One weekly window. days: bit 0 Monday .. bit 6 Sunday (1: the window starts on that day).
// start_min 0..1439 and end_min 1..1440, minutes after local midnight; end_min < start_min
// crosses midnight; end_min == start_min is no window.
struct AccessWindow {
    uint8_t days;
    uint16_t start_min;
    uint16_t end_min;
};

// The rules of one ID, as the daemon reads them.
struct AccessRules {
    bool has_from;
    int64_t valid_from_s;
    bool has_until;
    int64_t valid_until_s;
    char schedule[ACCESS_SCHEDULE_NAME_MAX + 1]; // empty: no schedule
    char set_by[8];                              // "unit" or "site" (userdb.h)
};

enum AccessVerdict {
    ACCESS_ALLOWED = 0,
    ACCESS_NOT_YET_VALID,
    ACCESS_EXPIRED,
    ACCESS_OUTSIDE_SCHEDULE,
    ACCESS_CLOCK_NOT_SET,
};

// Whether `w` is a window as described above.
bool access_window_valid(const AccessWindow &w);

// Whether the local time `local` (tm_wday, tm_hour, tm_min, tm_sec) lies inside window `w`.
bool access_window_contains(const AccessWindow &w, const tm &local);

// The decision for rules `r` at `now_s` (local time `local`; null: it could not be had, which no
// schedule allows) with the `count` windows of its schedule, the clock floor `floor_s`. The first
// rule that refuses gives the verdict, in the order clock, valid_from, valid_until, schedule.
AccessVerdict access_rules_check(const AccessRules &r, const AccessWindow *windows, size_t count,
                                 int64_t now_s, const tm *local, int64_t floor_s);

// The verdict's name in events and logs: "allowed", "not_yet_valid", "expired",
// "outside_schedule", "clock_not_set".
const char *access_verdict_name(AccessVerdict v);

// ---- Texts ---------------------------------------------------------------------------------

// Whether `name` can name a schedule: 1..ACCESS_SCHEDULE_NAME_MAX of A-Z a-z 0-9 _ . -
bool access_schedule_name_valid(const std::string &name);

// Reads a window "DAYS HH:MM-HH:MM"; DAYS is a comma-separated list of days (Mon Tue Wed Thu
// Fri Sat Sun, any case) and day ranges ("Mon-Fri"; "Sat-Mon" wraps). Result 0, or -1 with the
// reason in *why (*out untouched).
int access_window_parse(const std::string &text, AccessWindow *out, std::string *why);

// The window's text in its one canonical form ("Mon-Fri 06:00-09:00", "Mon,Sat-Sun 22:00-06:00").
std::string access_window_text(const AccessWindow &w);

// Reads a time with its zone, ISO 8601 "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" /
// "-HH:MM" (the offset from UTC). Result 0 with seconds since the epoch in *out, or -1 with the
// reason in *why.
int access_time_parse(const std::string &text, int64_t *out, std::string *why);

// The second `s` as "YYYY-MM-DDTHH:MM:SSZ".
std::string access_time_text(int64_t s);
