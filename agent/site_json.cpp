// The JSON of the site's messages. See site_json.h.
#include "agent/site_json.h"

#include "settings/settings_file.h"

#include <cstdio>

namespace {

// A cursor over the bytes from p up to, not including, end; no terminating NUL is needed, so every
// read first checks p against end. The helpers below move p past what they accept. After a failure
// p may stand anywhere inside the bad text, so callers give up at the first false rather than try
// another reading.
struct Reader {
    const char *p;
    const char *end;
};

void skip_space(Reader *r) {
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r'))
        ++r->p;
}

// Compares on a copy of the cursor, so a mismatch leaves r->p where it was. What follows the word
// is not looked at: "truex" passes here and fails in the caller, which finds 'x' where a comma or
// closing bracket must stand.
bool literal(Reader *r, const char *word) {
    const char *q = r->p;
    for (; *word; ++word, ++q)
        if (q >= r->end || *q != *word)
            return false;
    r->p = q;
    return true;
}

bool read_hex4(Reader *r, uint32_t *out) {
    if (r->end - r->p < 4)
        return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_digit_value(r->p[k]);
        if (h < 0)
            return false;
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    r->p += 4;
    *out = v;
    return true;
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which read_string ensures. The
// lead byte carries the top bits and each later byte six more: 0x20AC becomes E2 82 AC.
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

// A string (at its opening quote) into *out, decoded. A raw control character or a surrogate
// that is not part of a pair is refused, as JSON asks.
bool read_string(Reader *r, std::string *out) {
    if (r->p >= r->end || *r->p != '"')
        return false;
    ++r->p;
    // Decoded into a local string, so *out changes only once the closing quote has been found.
    std::string s;
    while (r->p < r->end && *r->p != '"') {
        const char c = *r->p++;
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
        // all text beyond ASCII would be refused as control characters.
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
        case '\\':
        case '/':
            s.push_back(e);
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
                if (!literal(r, "\\u") || !read_hex4(r, &low) || low < 0xDC00 || low > 0xDFFF)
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
    // The loop also ends when the input runs out; only a closing quote makes the string complete.
    if (r->p >= r->end)
        return false;
    ++r->p;
    *out = std::move(s);
    return true;
}

bool digit_run(Reader *r) {
    const char *start = r->p;
    while (r->p < r->end && *r->p >= '0' && *r->p <= '9')
        ++r->p;
    return r->p != start;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool read_number(Reader *r) {
    if (r->p < r->end && *r->p == '-')
        ++r->p;
    // A leading zero ends the integer part: of "012" only the 0 is consumed, and the caller then
    // refuses the 1 as it expects a separator.
    if (r->p < r->end && *r->p == '0')
        ++r->p;
    else if (!digit_run(r))
        return false;
    if (r->p < r->end && *r->p == '.') {
        ++r->p;
        if (!digit_run(r))
            return false;
    }
    if (r->p < r->end && (*r->p == 'e' || *r->p == 'E')) {
        ++r->p;
        if (r->p < r->end && (*r->p == '+' || *r->p == '-'))
            ++r->p;
        if (!digit_run(r))
            return false;
    }
    return true;
}

bool skip_value(Reader *r, int depth);

// An object or an array (at its opening bracket) whose grammar is checked and whose values are
// skipped.
bool skip_container(Reader *r, int depth) {
    // read_value starts at depth 0 and skip_value adds one per bracket, so the outermost container
    // is at 1: eight levels pass and a ninth is refused. This also bounds the recursion, and so
    // the stack, whatever the input.
    if (depth > SITE_JSON_MAX_DEPTH)
        return false;
    const char close = *r->p == '{' ? '}' : ']';
    ++r->p;
    skip_space(r);
    // The empty container is settled here so that the loop can demand a value after every comma:
    // "[1,]" fails because ']' starts no value.
    if (r->p < r->end && *r->p == close) {
        ++r->p;
        return true;
    }
    for (;;) {
        skip_space(r);
        if (close == '}') {
            std::string ignored;
            // Names inside nested objects are checked as strings only; repeats are refused just
            // among the outer object's members.
            if (!read_string(r, &ignored))
                return false;
            skip_space(r);
            if (r->p >= r->end || *r->p++ != ':')
                return false;
        }
        if (!skip_value(r, depth))
            return false;
        skip_space(r);
        if (r->p >= r->end)
            return false;
        const char c = *r->p++;
        if (c == close)
            return true;
        if (c != ',')
            return false;
    }
}

bool skip_value(Reader *r, int depth) {
    skip_space(r);
    if (r->p >= r->end)
        return false;
    std::string ignored;
    switch (*r->p) {
    case '"':
        return read_string(r, &ignored);
    case '{':
    case '[':
        return skip_container(r, depth + 1);
    case 't':
        return literal(r, "true");
    case 'f':
        return literal(r, "false");
    case 'n':
        return literal(r, "null");
    default:
        return read_number(r);
    }
}

bool read_value(Reader *r, SiteJsonValue *v) {
    skip_space(r);
    if (r->p >= r->end)
        return false;
    const char c = *r->p;
    // Taken after the white space, so the text kept for a number or a nested value begins at its
    // first character.
    const char *start = r->p;
    if (c == '"') {
        v->kind = SiteJsonValue::STRING;
        return read_string(r, &v->text);
    }
    if (c == 't' || c == 'f') {
        v->kind = SiteJsonValue::BOOLEAN;
        v->boolean = c == 't';
        return literal(r, v->boolean ? "true" : "false");
    }
    if (c == 'n') {
        v->kind = SiteJsonValue::NUL;
        return literal(r, "null");
    }
    v->kind = c == '{' || c == '[' ? SiteJsonValue::NESTED : SiteJsonValue::NUMBER;
    if (!skip_value(r, 0))
        return false;
    // The source bytes are kept unchanged: "1.50" stays "1.50", with no conversion that could
    // round it, and "[1, 2]" keeps its inner space.
    v->text.assign(start, r->p);
    return true;
}

} // namespace

int site_json_object(const char *text, size_t len, std::map<std::string, SiteJsonValue> *out,
                     std::string *why) {
    Reader r{text, text + len};
    // Members gather here and are moved to *out only after the whole text has passed.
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
            // emplace does not replace an existing entry but reports it in second. The key is
            // copied, not moved, because the message below still needs it.
            if (!members.emplace(key, std::move(value)).second) {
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
    // Compared with the given length, so even a trailing NUL counted in len is refused.
    if (r.p != r.end) {
        *why = "text after the JSON object";
        return -1;
    }
    *out = std::move(members);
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

// The caller must keep i below s.size(). *cp is written only on success.
size_t site_utf8_sequence(const std::string &s, size_t i, uint32_t *cp) {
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
        // The smallest value that needs this length; anything lower is an overlong form. C0 AF
        // decodes to 0x2F, below 0x80, and is refused.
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
    // Must come before the loop, which reads up to len - 1 bytes past the lead.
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

bool site_utf8_valid(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = site_utf8_sequence(s, i, &cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Takes code points, not bytes: 0x80 to 0x9F also occur as continuation bytes of ordinary
// characters.
bool site_control_code(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

std::string site_text_escape(const std::string &text, bool keep_layout) {
    const auto hex_byte = [](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        return std::string(buf);
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = site_utf8_sequence(text, i, &cp);
        // Only one byte is given up before decoding resumes, so a good character after a broken
        // sequence survives: C3 41 becomes \xc3A.
        if (n == 0) {
            out += hex_byte(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        // Tested before site_control_code, which counts both as controls too.
        if (keep_layout && (cp == '\n' || cp == '\t')) {
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (site_control_code(cp)) {
            // Escapes the bytes as stored, not the code point: U+009B is written \xc2\x9b.
            for (size_t k = 0; k < n; ++k)
                out += hex_byte(static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}
