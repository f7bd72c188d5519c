// Text conversions of door-site. See site_text.h.
#include "site/site_text.h"

#include "agent/site_json.h"
#include "agent/site_users.h"

#include <cstdio>
#include <ctime>
#include <set>

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts the year from March, so a leap day falls at the end of the year and the month lengths
    // before it never shift. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
    // 135080, and the sum 584388 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years as well: January of year 0 arrives here as -1 and must give
    // era -1 with yoe 399, where plain division would give era 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0: 1 March gives 2 / 5 = 0 and 1 April gives 155 / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads exactly `n` decimal digits at `at`, without sign or space. Too short a text or another
// character gives false and leaves *out as it was. Callers pass at most 12 digits, so the value
// cannot overflow.
bool digits(const std::string &s, size_t at, size_t n, int64_t *out) {
    if (at + n > s.size())
        return false;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
        const char c = s[at + k];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

} // namespace

std::string site_escape(const std::string &text, bool keep_layout) {
    return site_text_escape(text, keep_layout);
}

// Works in two passes: the text is first split into records by the quoting rules alone, then each
// record is checked as a user. The first error ends the import.
int site_csv_parse(const std::string &text, std::vector<SiteCsvUser> *out, std::string *why) {
    std::vector<std::vector<std::string>> records;
    std::vector<size_t> record_lines;
    size_t line = 1;
    size_t i = 0;
    // A final line feed ends the last record; it does not start an empty one.
    while (i < text.size()) {
        std::vector<std::string> fields;
        // A quoted field may hold line feeds, so a record can span several lines; errors found in
        // the second pass name its first line.
        const size_t start_line = line;
        for (;;) {
            std::string field;
            if (i < text.size() && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= text.size()) {
                        *why = "line " + std::to_string(start_line) + ": unterminated quote";
                        return -1;
                    }
                    if (text[i] == '"') {
                        // A doubled quote stands for one quote character, and a single one closes
                        // the field: "a""b" reads as a"b.
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field.push_back('"');
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == '\n')
                        ++line;
                    field.push_back(text[i++]);
                }
                // Only a separator or the end of the text may follow the closing quote.
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    *why = "line " + std::to_string(line) + ": text after a closing quote";
                    return -1;
                }
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    if (text[i] == '"') {
                        *why = "line " + std::to_string(line) + ": a quote inside a field";
                        return -1;
                    }
                    field.push_back(text[i++]);
                }
            }
            fields.push_back(field);
            // A comma always promises another field, even at the end of the text: `a,` gives two
            // fields, the second empty.
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            // Accepts CRLF as well as LF. A carriage return as the very last byte also ends the
            // record.
            if (i < text.size() && text[i] == '\r')
                ++i;
            if (i < text.size()) {
                if (text[i] != '\n') {
                    *why = "line " + std::to_string(line) + ": a lone carriage return";
                    return -1;
                }
                ++i;
                ++line;
            }
            break;
        }
        records.push_back(fields);
        record_lines.push_back(start_line);
    }
    // The header must match exactly, in spelling and order. Empty text has no record and fails
    // here, while a header alone is a valid import of no users.
    if (records.empty() || records[0] != std::vector<std::string>{"id", "name", "secured"}) {
        *why = "line 1: the header must be id,name,secured";
        return -1;
    }
    std::vector<SiteCsvUser> users;
    std::set<std::string> ids;
    for (size_t r = 1; r < records.size(); ++r) {
        const auto &f = records[r];
        const std::string at = "line " + std::to_string(record_lines[r]) + ": ";
        if (f.size() == 1 && f[0].empty())
            continue; // a blank line
        if (f.size() != 3) {
            *why = at + "expected 3 fields (id,name,secured), found " + std::to_string(f.size());
            return -1;
        }
        SiteCsvUser u;
        u.id = f[0];
        u.name = f[1];
        u.line = record_lines[r];
        // The rejected ID can hold arbitrary bytes from the file, so the message shows it escaped.
        if (!site_user_id_valid(u.id)) {
            *why = at + "\"" + site_escape(u.id) + "\" is not a card ID";
            return -1;
        }
        std::string name_why;
        if (!site_name_valid(u.name, &name_why)) {
            *why = at + name_why;
            return -1;
        }
        const std::string &s = f[2];
        if (s == "true" || s == "yes" || s == "1")
            u.secured = true;
        else if (s == "false" || s == "no" || s == "0" || s.empty())
            u.secured = false;
        else {
            *why = at + "secured must be true or false";
            return -1;
        }
        if (!ids.insert(u.id).second) {
            *why = at + "ID " + u.id + " appears twice";
            return -1;
        }
        // Users gather in a local list that reaches *out only after the last record passes.
        users.push_back(u);
    }
    *out = users;
    return 0;
}

std::string site_csv_field(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        // Doubling each quote is what site_csv_parse undoes when it reads the field back.
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

int site_time_parse(const std::string &text, int64_t *out) {
    if (text.empty() || text.size() > 40)
        return -1;
    bool all_digits = true;
    for (char c : text)
        all_digits = all_digits && c >= '0' && c <= '9';
    // Text of digits alone is always epoch seconds, so `2026` means 2026 seconds after the epoch
    // and not a year.
    if (all_digits) {
        if (text.size() > 12)
            return -1;
        int64_t v = 0;
        (void)digits(text, 0, text.size(), &v);
        *out = v;
        return 0;
    }
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The order matters: the length is tested before text[4] and text[7] are read.
    if (!digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &mo) ||
        text[7] != '-' || !digits(text, 8, 2, &d))
        return -1;
    size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!digits(text, at + 1, 2, &h) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, &mi))
            return -1;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, &s))
                return -1;
            at += 3;
        }
    }
    int64_t offset_s = 0;
    // Whatever follows the date or time must be a zone that ends the text, so fractions of a
    // second are refused. The length test also keeps text[at + 3] in range.
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
            at += 1;
        } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size()) {
            int64_t oh = 0, om = 0;
            if (!digits(text, at + 1, 2, &oh) || text[at + 3] != ':' ||
                !digits(text, at + 4, 2, &om) || oh > 23 || om > 59)
                return -1;
            // The offset is how far local time is ahead of UTC and is subtracted at the end:
            // 14:05+02:00 gives 7200 and so 12:05 UTC.
            offset_s = (oh * 3600 + om * 60) * (text[at] == '+' ? 1 : -1);
            at += 6;
        } else {
            return -1;
        }
    }
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. Second 60 is allowed for leap seconds and
    // counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || h > 23 || mi > 59 || s > 60)
        return -1;
    // The table gives February 29 days, so common years are sorted out here: 2000 is a leap year,
    // 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap)
        return -1;
    *out = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset_s;
    return 0;
}

std::string site_time_format(int64_t t) {
    const time_t value = static_cast<time_t>(t);
    struct tm tm {};
    // Fails when the year does not fit struct tm; the bare number is returned then.
    if (!gmtime_r(&value, &tm))
        return std::to_string(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}
