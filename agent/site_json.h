// The JSON of the site's messages (users, the manifest, the units' events, status and requests):
// flat objects whose members the programs of the site read one by one, and the UTF-8 rules their
// texts follow. Shared by the agent and door-site, so that both read a message the same way.
//
// Nothing here keeps state; every function is a pure conversion with its failure as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// How deep containers may nest inside a member's value.
constexpr int SITE_JSON_MAX_DEPTH = 8;

// One member of a flat JSON object: a string (decoded to UTF-8), a number (its text, which
// follows JSON's number grammar), true/false, null, or a nested object or array (its text, whose
// grammar is checked but not looked into).
struct SiteJsonValue {
    enum Kind { STRING, NUMBER, BOOLEAN, NUL, NESTED } kind = NUL;
    std::string text; // the string, the number's text or the nested text
    bool boolean = false;
};

// Reads one JSON object (`len` bytes, white space around it allowed). Result 0 with its members
// in *out; -1 with the reason in *why (a repeated member, a raw control character in a string, a
// lone surrogate, nesting deeper than SITE_JSON_MAX_DEPTH, text after the object ...) and *out
// untouched.
int site_json_object(const char *text, size_t len, std::map<std::string, SiteJsonValue> *out,
                     std::string *why);

// `text` as a JSON string literal, quotes included (control characters as \u00XX).
std::string site_json_string(const std::string &text);

// The length of the valid UTF-8 sequence at s[i] (1..4) with its code point in *cp, or 0 when
// the bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t site_utf8_sequence(const std::string &s, size_t i, uint32_t *cp);

// Whether `s` is valid UTF-8 throughout.
bool site_utf8_valid(const std::string &s);

// Whether the code point is a control character a terminal acts on: C0, DEL or C1.
bool site_control_code(uint32_t cp);

// `text` as it may be shown on a terminal: every byte that a terminal would act on (C0
// controls, DEL, C1 controls, bytes that are not valid UTF-8) written as \xNN (two lower-case
// hexadecimal digits), and backslashes doubled, so an escaped text reads back unambiguously;
// other UTF-8 is kept as it is. Line feeds and tabs are escaped too unless `keep_layout`. What
// the programs print of a name, an ID or a message that came from a card, a file, a database or
// the broker goes through it.
std::string site_text_escape(const std::string &text, bool keep_layout = false);
