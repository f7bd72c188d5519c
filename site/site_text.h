// Text that door-site takes from operators, files and units, and gives back: user names, the
// CSV of an import or export and times (the JSON of the messages is agent/site_json.h).
//
// Nothing here keeps state; every function is a pure conversion with its failure as a value.
#pragma once

#include "agent/site_json.h"
#include "agent/site_users.h"

#include <cstdint>
#include <string>
#include <vector>

// `text` with every byte that a terminal would act on (C0 controls, DEL, C1 controls, bytes that
// are not valid UTF-8) written as \xNN, and backslashes doubled; other UTF-8 kept as it is.
// Line feeds and tabs are escaped too unless `keep_layout`.
std::string site_escape(const std::string &text, bool keep_layout = false);

// One user line of an import: the ID, the name and whether it is secured.
struct SiteCsvUser {
    std::string id;
    std::string name;
    bool secured = false;
    size_t line = 0; // the line of the file it starts on (1 = the header)
};

// Reads an import file: the header `id,name,secured` and one user per record (RFC 4180 quoting;
// secured is true/false, yes/no, 1/0 or empty = false). Every ID must be a card ID text, every
// name pass site_name_valid (agent/site_users.h), no ID appear twice. Result 0 with every user in
// *out; -1 with "line N: reason" in *why and *out untouched.
int site_csv_parse(const std::string &text, std::vector<SiteCsvUser> *out, std::string *why);

// One CSV field, quoted when it holds a comma, a quote, CR or LF (RFC 4180).
std::string site_csv_field(const std::string &text);

// Reads a time given as epoch seconds or as ISO 8601 (`2026-12-18`, `2026-12-18T14:05`,
// `2026-12-18T14:05:30`, with `Z` or `+HH:MM`/`-HH:MM`, or a space for the `T`; without a zone
// it is UTC). Result 0 with the epoch seconds in *out, or -1.
int site_time_parse(const std::string &text, int64_t *out);

// `2026-12-18T14:05:30Z` for epoch seconds `t`.
std::string site_time_format(int64_t t);
