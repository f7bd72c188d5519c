// Access rules of a card ID; see access_rules.h. Pure computation: the caller brings the time,
// the local time and the rows.
#include "app/access_rules.h"

#include <cstdio>

#ifndef DOOR_BUILD_DATE_S
#error "DOOR_BUILD_DATE_S (the build's date, seconds since the epoch) must be defined"
#endif

// Decides whether a card's rules allow entry at a given second, and converts windows and times
// between text and numbers. access_rules_check compares plain epoch seconds first and asks
// access_window_contains only when a schedule is named. The parsers share the small readers below,
// which report bad input as -1, and turn it into a result plus a reason. Nothing here keeps state
// between calls. The floor is the build date cut down to a multiple of 86400, so a clock showing
// any moment of the build day already passes.
const int64_t ACCESS_CLOCK_FLOOR_S = (int64_t{DOOR_BUILD_DATE_S} / 86400) * 86400;

namespace {
constexpr const char *DAY_NAMES[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr uint16_t DAY_MIN = 1440;

// Days since 1970-01-01 of the civil date y-m-d (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down by 399 first to make it
    // round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 the era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, with the same March-based year and 400-year eras; the month returns
// to 1..12 at the end, and January and February get their year back.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365; the last term keeps the era's final day, a
    // 29 February, in year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1..12, as it indexes the table unchecked.
unsigned month_days(int64_t y, unsigned m) {
    static constexpr unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Reads `n` decimal digits of `text` at `at`. Result: the value, or -1.
int digits(const std::string &text, size_t at, size_t n) {
    // Signs and spaces are refused as well as short text, so a result of 0 or more means exactly
    // `n` digits were there.
    if (at + n > text.size())
        return -1;
    int value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The day index (Monday 0) of the name `text`, any case; -1 for none.
int day_index(const std::string &text) {
    if (text.size() != 3)
        return -1;
    for (int i = 0; i < 7; ++i) {
        bool same = true;
        for (size_t k = 0; k < 3; ++k) {
            const char a =
                text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] + 32) : text[k];
            const char b = DAY_NAMES[i][k] >= 'A' && DAY_NAMES[i][k] <= 'Z'
                               ? static_cast<char>(DAY_NAMES[i][k] + 32)
                               : DAY_NAMES[i][k];
            same = same && a == b;
        }
        if (same)
            return i;
    }
    return -1;
}

// Reads "HH:MM" (00:00..23:59, and 24:00 when `end`). Result: minutes, or -1.
int clock_minutes(const std::string &text, bool end) {
    if (text.size() != 5 || text[2] != ':')
        return -1;
    const int h = digits(text, 0, 2);
    const int m = digits(text, 3, 2);
    // 24:00 passes only as an end and gives 1440; 24:01 is refused even there.
    if (h < 0 || m < 0 || m > 59 || h > 24 || (h == 24 && (!end || m != 0)))
        return -1;
    return h * 60 + m;
}
} // namespace

bool access_window_valid(const AccessWindow &w) {
    return w.days != 0 && w.days < 0x80 && w.start_min < DAY_MIN && w.end_min >= 1 &&
           w.end_min <= DAY_MIN && w.end_min != w.start_min;
}

bool access_window_contains(const AccessWindow &w, const tm &local) {
    if (!access_window_valid(w) || local.tm_wday < 0 || local.tm_wday > 6)
        return false;
    // tm_wday counts from Sunday 0, so Sunday becomes 6 and Monday 0, matching the bits of `days`.
    const int day = (local.tm_wday + 6) % 7; // Monday 0
    const int previous = (day + 6) % 7;
    // A leap second (tm_sec 60) belongs to the minute it ends.
    const int64_t second =
        int64_t{local.tm_hour} * 3600 + local.tm_min * 60 + (local.tm_sec > 59 ? 59 : local.tm_sec);
    const int64_t start_s = int64_t{w.start_min} * 60;
    // An end of 24:00 gives 86400, above every second of the day, so such a window takes the
    // same-day branch.
    const int64_t end_s = int64_t{w.end_min} * 60;
    const bool today = (w.days >> day) & 1u;
    if (w.start_min < w.end_min)
        return today && second >= start_s && second < end_s;
    // Across midnight: the evening of its own day and the morning after.
    return (today && second >= start_s) || (((w.days >> previous) & 1u) && second < end_s);
}

AccessVerdict access_rules_check(const AccessRules &r, const AccessWindow *windows, size_t count,
                                 int64_t now_s, const tm *local, int64_t floor_s) {
    // Must come first: the comparisons below mean nothing with a wrong clock, and an expired card
    // could pass.
    if (now_s < floor_s)
        return ACCESS_CLOCK_NOT_SET;
    if (r.has_from && now_s < r.valid_from_s)
        return ACCESS_NOT_YET_VALID;
    if (r.has_until && now_s >= r.valid_until_s)
        return ACCESS_EXPIRED;
    // Returns before `local` is looked at, so a missing local time refuses only IDs that have a
    // schedule.
    if (r.schedule[0] == '\0')
        return ACCESS_ALLOWED;
    if (!local)
        return ACCESS_OUTSIDE_SCHEDULE;
    for (size_t i = 0; i < count; ++i)
        if (access_window_contains(windows[i], *local))
            return ACCESS_ALLOWED;
    // Also reached with a `count` of 0, so an unknown or empty schedule refuses.
    return ACCESS_OUTSIDE_SCHEDULE;
}

const char *access_verdict_name(AccessVerdict v) {
    switch (v) {
    case ACCESS_ALLOWED:
        return "allowed";
    case ACCESS_NOT_YET_VALID:
        return "not_yet_valid";
    case ACCESS_EXPIRED:
        return "expired";
    case ACCESS_OUTSIDE_SCHEDULE:
        return "outside_schedule";
    case ACCESS_CLOCK_NOT_SET:
        return "clock_not_set";
    }
    // A value outside the enum gets the name of a refusal, never "allowed".
    return "outside_schedule";
}

bool access_schedule_name_valid(const std::string &name) {
    // The upper limit lets the name fit AccessRules::schedule with its terminating zero.
    if (name.empty() || name.size() > ACCESS_SCHEDULE_NAME_MAX)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

int access_window_parse(const std::string &text, AccessWindow *out, std::string *why) {
    const size_t space = text.find(' ');
    if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
        *why = "a window is \"DAYS HH:MM-HH:MM\", e.g. \"Mon-Fri 06:00-09:00\"";
        return -1;
    }
    const std::string days_text = text.substr(0, space);
    const std::string span = text.substr(space + 1);
    uint8_t days = 0;
    size_t at = 0;
    // `<=` gives an empty last item its turn: in "Mon," `at` reaches 4, the text's size, and the
    // empty item is refused. Plain "Mon" also moves `at` to 4, past its size of 3, and ends.
    while (at <= days_text.size()) {
        size_t comma = days_text.find(',', at);
        if (comma == std::string::npos)
            comma = days_text.size();
        const std::string item = days_text.substr(at, comma - at);
        const size_t dash = item.find('-');
        const int first = day_index(item.substr(0, dash));
        // Splits at the first dash only, so "Mon-Wed-Fri" leaves "Wed-Fri", which is no day name.
        const int last = dash == std::string::npos ? first : day_index(item.substr(dash + 1));
        if (first < 0 || last < 0) {
            *why = "days are Mon Tue Wed Thu Fri Sat Sun, in a list (Mon,Wed) or ranges "
                   "(Mon-Fri)";
            return -1;
        }
        // The bit is set before the end test, so a single day runs once, and the modulo carries a
        // range over Sunday: "Sat-Mon" visits 5, 6, 0 and gives 0x61. Days named twice merge.
        for (int d = first;; d = (d + 1) % 7) {
            days = static_cast<uint8_t>(days | (1u << d));
            if (d == last)
                break;
        }
        at = comma + 1;
    }
    const size_t dash = span.find('-');
    const int start = dash == std::string::npos ? -1 : clock_minutes(span.substr(0, dash), false);
    const int end = dash == std::string::npos ? -1 : clock_minutes(span.substr(dash + 1), true);
    // Midnight as an end has to be written 24:00; 00:00 is refused.
    if (start < 0 || end < 0 || end == 0) {
        *why = "a span is HH:MM-HH:MM (00:00 to 24:00)";
        return -1;
    }
    if (start == end) {
        *why = "a window's start and end differ";
        return -1;
    }
    *out = AccessWindow{days, static_cast<uint16_t>(start), static_cast<uint16_t>(end)};
    return 0;
}

std::string access_window_text(const AccessWindow &w) {
    std::string days;
    for (int d = 0; d < 7;) {
        if (!((w.days >> d) & 1u)) {
            ++d;
            continue;
        }
        // Runs do not wrap past Sunday, so each set of days has one text: 0x61 becomes
        // "Mon,Sat-Sun", which parses back to 0x61.
        int last = d;
        while (last + 1 < 7 && ((w.days >> (last + 1)) & 1u))
            ++last;
        if (!days.empty())
            days += ",";
        days += DAY_NAMES[d];
        if (last > d)
            days += std::string("-") + DAY_NAMES[last];
        d = last + 1;
    }
    char span[32];
    std::snprintf(span, sizeof span, " %02u:%02u-%02u:%02u", w.start_min / 60u, w.start_min % 60u,
                  w.end_min / 60u, w.end_min % 60u);
    return days + span;
}

int access_time_parse(const std::string &text, int64_t *out, std::string *why) {
    *why = "a time is YYYY-MM-DDTHH:MM:SS with Z or an offset (+01:00), e.g. "
           "2027-01-04T08:00:00+01:00";
    // The two lengths are the Z and the offset form; checking them first keeps the fixed positions
    // below in range.
    if (text.size() != 20 && text.size() != 25)
        return -1;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return -1;
    const int y = digits(text, 0, 4);
    const int mo = digits(text, 5, 2);
    const int d = digits(text, 8, 2);
    const int h = digits(text, 11, 2);
    const int mi = digits(text, 14, 2);
    const int s = digits(text, 17, 2);
    // The month is checked before month_days uses it, and `d` before its cast to unsigned. A leap
    // second (60) is refused.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59 || static_cast<unsigned>(d) > month_days(y, static_cast<unsigned>(mo)))
        return -1;
    int offset_s = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z')
            return -1;
    } else {
        const int oh = digits(text, 20, 2);
        const int om = digits(text, 23, 2);
        if ((text[19] != '+' && text[19] != '-') || text[22] != ':' || oh < 0 || oh > 23 ||
            om < 0 || om > 59)
            return -1;
        // Local time is UTC plus the offset, so it is subtracted below: 08:00:00+01:00 is
        // 07:00:00Z.
        offset_s = (oh * 3600 + om * 60) * (text[19] == '-' ? -1 : 1);
    }
    const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    *out = days * 86400 + h * 3600 + mi * 60 + s - offset_s;
    why->clear();
    return 0;
}

std::string access_time_text(int64_t s) {
    int64_t days = s / 86400;
    int64_t rest = s % 86400;
    // Before 1970 the remainder is negative and a day is borrowed: -1 becomes day -1, second
    // 86399, or 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, &y, &m, &d);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}
