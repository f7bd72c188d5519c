// Text conversions of door-site. See site_text.h.
#include "site/site_text.h"

#include "agent/site_users.h"

#include <cstdio>
#include <ctime>
#include <set>

namespace {

// The length of the valid UTF-8 sequence at s[i] (1..4) with its code point in *cp, or 0 when
// the bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence(const std::string &s, size_t i, uint32_t *cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len = 0;
    uint32_t value = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        value = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        value = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        value = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (b(i + k) & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = value;
    return len;
}

bool control_code(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

std::string hex_byte(unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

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

// ---- JSON ----------------------------------------------------------------------------------

struct JsonReader {
    const char *p;
    const char *end;
    std::string why;
};

void skip_space(JsonReader *r) {
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r'))
        ++r->p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool read_hex4(JsonReader *r, uint32_t *out) {
    if (r->end - r->p < 4)
        return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(r->p[k]);
        if (h < 0)
            return false;
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    r->p += 4;
    *out = v;
    return true;
}

void put_utf8(std::string *s, uint32_t cp) {
    if (cp < 0x80) {
        s->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool read_string(JsonReader *r, std::string *out) {
    if (r->p >= r->end || *r->p != '"')
        return false;
    ++r->p;
    std::string s;
    while (r->p < r->end && *r->p != '"') {
        const char c = *r->p++;
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
        if (c != '\\') {
            s.push_back(c);
            continue;
        }
        if (r->p >= r->end)
            return false;
        const char e = *r->p++;
        switch (e) {
        case '"':
            s.push_back('"');
            break;
        case '\\':
            s.push_back('\\');
            break;
        case '/':
            s.push_back('/');
            break;
        case 'b':
            s.push_back('\b');
            break;
        case 'f':
            s.push_back('\f');
            break;
        case 'n':
            s.push_back('\n');
            break;
        case 'r':
            s.push_back('\r');
            break;
        case 't':
            s.push_back('\t');
            break;
        case 'u': {
            uint32_t cp = 0;
            if (!read_hex4(r, &cp))
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t low = 0;
                if (r->end - r->p < 6 || r->p[0] != '\\' || r->p[1] != 'u')
                    return false;
                r->p += 2;
                if (!read_hex4(r, &low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;
            }
            put_utf8(&s, cp);
            break;
        }
        default:
            return false;
        }
    }
    if (r->p >= r->end)
        return false;
    ++r->p;
    *out = s;
    return true;
}

// Skips a nested value (object or array) with its strings; depth bounded.
bool skip_nested(JsonReader *r) {
    int depth = 0;
    do {
        if (r->p >= r->end)
            return false;
        const char c = *r->p;
        if (c == '"') {
            std::string ignored;
            if (!read_string(r, &ignored))
                return false;
            continue;
        }
        if (c == '{' || c == '[') {
            if (++depth > 32)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
        ++r->p;
    } while (depth > 0);
    return true;
}

bool read_value(JsonReader *r, SiteJsonValue *v) {
    skip_space(r);
    if (r->p >= r->end)
        return false;
    const char c = *r->p;
    const auto literal = [&](const char *word) {
        const size_t n = std::char_traits<char>::length(word);
        if (static_cast<size_t>(r->end - r->p) < n || std::string(r->p, n) != word)
            return false;
        r->p += n;
        return true;
    };
    if (c == '"') {
        v->kind = SiteJsonValue::STRING;
        return read_string(r, &v->text);
    }
    if (c == '{' || c == '[') {
        const char *start = r->p;
        if (!skip_nested(r))
            return false;
        v->kind = SiteJsonValue::NESTED;
        v->text.assign(start, r->p);
        return true;
    }
    if (c == 't' || c == 'f') {
        v->kind = SiteJsonValue::BOOLEAN;
        v->boolean = c == 't';
        return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        v->kind = SiteJsonValue::NUL;
        return literal("null");
    }
    const char *start = r->p;
    if (r->p < r->end && *r->p == '-')
        ++r->p;
    while (r->p < r->end && ((*r->p >= '0' && *r->p <= '9') || *r->p == '.' || *r->p == 'e' ||
                             *r->p == 'E' || *r->p == '+' || *r->p == '-'))
        ++r->p;
    if (r->p == start)
        return false;
    v->kind = SiteJsonValue::NUMBER;
    v->text.assign(start, r->p);
    return true;
}

} // namespace

bool site_name_valid(const std::string &name, std::string *why) {
    if (name.size() > SITE_USER_NAME_BYTES) {
        *why = "a name is at most " + std::to_string(SITE_USER_NAME_BYTES) + " bytes";
        return false;
    }
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(name, i, &cp);
        if (n == 0) {
            *why = "a name must be UTF-8 text";
            return false;
        }
        if (control_code(cp)) {
            *why = "a name must not hold control characters";
            return false;
        }
        i += n;
    }
    return true;
}

std::string site_escape(const std::string &text, bool keep_layout) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(text, i, &cp);
        if (n == 0) {
            out += hex_byte(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (keep_layout && (cp == '\n' || cp == '\t')) {
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (control_code(cp)) {
            for (size_t k = 0; k < n; ++k)
                out += hex_byte(static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

int site_csv_parse(const std::string &text, std::vector<SiteCsvUser> *out, std::string *why) {
    std::vector<std::vector<std::string>> records;
    std::vector<size_t> record_lines;
    size_t line = 1;
    size_t i = 0;
    // A final line feed ends the last record; it does not start an empty one.
    while (i < text.size()) {
        std::vector<std::string> fields;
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
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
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
    if (all_digits) {
        if (text.size() > 12)
            return -1;
        int64_t v = 0;
        (void)digits(text, 0, text.size(), &v);
        *out = v;
        return 0;
    }
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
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
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
            at += 1;
        } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size()) {
            int64_t oh = 0, om = 0;
            if (!digits(text, at + 1, 2, &oh) || text[at + 3] != ':' ||
                !digits(text, at + 4, 2, &om) || oh > 23 || om > 59)
                return -1;
            offset_s = (oh * 3600 + om * 60) * (text[at] == '+' ? 1 : -1);
            at += 6;
        } else {
            return -1;
        }
    }
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || h > 23 || mi > 59 || s > 60)
        return -1;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap)
        return -1;
    *out = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset_s;
    return 0;
}

std::string site_time_format(int64_t t) {
    const time_t value = static_cast<time_t>(t);
    struct tm tm {};
    if (!gmtime_r(&value, &tm))
        return std::to_string(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int site_json_object(const char *text, size_t len, std::map<std::string, SiteJsonValue> *out,
                     std::string *why) {
    JsonReader r{text, text + len, ""};
    std::map<std::string, SiteJsonValue> members;
    skip_space(&r);
    if (r.p >= r.end || *r.p != '{') {
        *why = "not a JSON object";
        return -1;
    }
    ++r.p;
    skip_space(&r);
    if (r.p < r.end && *r.p == '}') {
        ++r.p;
    } else {
        for (;;) {
            skip_space(&r);
            std::string key;
            SiteJsonValue value;
            if (!read_string(&r, &key)) {
                *why = "bad member name";
                return -1;
            }
            skip_space(&r);
            if (r.p >= r.end || *r.p != ':') {
                *why = "expected ':'";
                return -1;
            }
            ++r.p;
            if (!read_value(&r, &value)) {
                *why = "bad value of \"" + key + "\"";
                return -1;
            }
            if (!members.emplace(key, value).second) {
                *why = "repeated member \"" + key + "\"";
                return -1;
            }
            skip_space(&r);
            if (r.p < r.end && *r.p == ',') {
                ++r.p;
                continue;
            }
            if (r.p < r.end && *r.p == '}') {
                ++r.p;
                break;
            }
            *why = "expected ',' or '}'";
            return -1;
        }
    }
    skip_space(&r);
    if (r.p != r.end) {
        *why = "text after the object";
        return -1;
    }
    *out = members;
    return 0;
}

std::string site_json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}
