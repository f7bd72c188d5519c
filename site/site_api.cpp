// door-site's JSON API. See site_api.h.
#include "site/site_api.h"

#include "agent/agent_config.h"
#include "app/access_rules.h"
#include "agent/site_json.h"
#include "agent/site_users.h"
#include "site/site_auth.h"
#include "site/site_service.h"
#include "site/site_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// The page length when a user listing names none. It must lie within 1..USERS_PAGE_MAX, as
// number_arg returns its fallback without a range check.
constexpr size_t PAGE_DEFAULT = 50;
constexpr size_t USERS_PAGE_MAX = 500;
constexpr size_t EVENTS_PAGE_DEFAULT = 100;
// The most events or audit rows one page may hold. The CSV export of events goes through the same
// handler but has its own, far higher bound.
constexpr size_t EVENTS_PAGE_MAX = 500;
// The rows a CSV export holds at most (the newest that match), and an import's users at most.
constexpr size_t CSV_EXPORT_ROWS_MAX = 100000;
// Checked after the whole file has been parsed, so it bounds what reaches the database and not
// what the parser reads.
constexpr size_t CSV_IMPORT_ROWS_MAX = 200000;
// Counted in bytes, so a text of two-byte UTF-8 letters may hold only 32 of them. The refusals in
// users_get and event_filter spell out the 64 in words and have to change with this value.
constexpr size_t SEARCH_TEXT_MAX = 64;

using Object = std::map<std::string, SiteJsonValue>;

int64_t now_s() {
    return static_cast<int64_t>(::time(nullptr));
}

// Texts here can carry parts of a request, such as an operator's name or a client address, so the
// whole line goes through site_escape. The flush makes a line appear at once even when stdout is a
// pipe or a file, where it would otherwise sit in the buffer.
void log_line(const std::string &text) {
    std::printf("door-site: %s\n", site_escape(text).c_str());
    std::fflush(stdout);
}

// Turns text into a complete JSON string, quotes included. The bodies in this file are built by
// joining strings, so text from a request or the database goes in through here and never raw.
std::string q(const std::string &text) {
    return site_json_string(text);
}

// For members where "nothing stored" and an empty text mean the same to the client: both become a
// bare null, without quotes.
std::string q_or_null(const std::string &text) {
    return text.empty() ? "null" : q(text);
}

// Sets the whole answer except the headers, so a header added before the call stays; login relies
// on this for Retry-After. `extra` is raw JSON put after the error and must start with its own
// comma: words "x" and extra ,"line":3 give {"error":"x","line":3}. Being void, it can be used as
// `return fail(...)` in a void handler.
void fail(SiteApiResponse *out, int status, const std::string &words,
          const std::string &extra = "") {
    out->status = status;
    out->content_type = "application/json";
    out->body = "{\"error\":" + q(words) + extra + "}";
}

// The database's own error text goes to the log only; the client gets fixed words. Call it
// directly after the failed store call, before another one can replace s->store.error.
void store_failed(SiteService *s, SiteApiResponse *out) {
    log_line("console: store: " + s->store.error);
    fail(out, 500, "the site's database failed; see door-site's log");
}

// `body` must be finished JSON; nothing is quoted or checked here. Answers with status 204 don't
// use this, as they have no body.
void ok(SiteApiResponse *out, int status, const std::string &body) {
    out->status = status;
    out->content_type = "application/json";
    out->body = body;
}

// A whole number of at most 18 digits.
bool whole(const std::string &text, int64_t *out) {
    // 18 digits reach at most 999999999999999999, well below the int64_t limit of about 9.2e18, so
    // the sum below cannot overflow and needs no check of its own.
    if (text.empty() || text.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : text) {
        // Signs, spaces, points and exponents are all refused, so "-1", "+5" and "1e3" are not
        // numbers here, while "007" is read as 7. *out is written only after the last digit has
        // passed.
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// Reads the argument `name` as a number low..high (`fallback` when it is missing). Result true,
// or false with a 400 in *out.
bool number_arg(const SiteApiRequest &r, const char *name, int64_t low, int64_t high,
                int64_t fallback, int64_t *value, SiteApiResponse *out) {
    auto it = r.query.find(name);
    // An argument that is present but empty ("limit=") counts as missing. The fallback may lie
    // outside low..high: audit_get uses 0, which a client cannot send, to mean that no cursor was
    // given.
    if (it == r.query.end() || it->second.empty()) {
        *value = fallback;
        return true;
    }
    int64_t v = 0;
    if (!whole(it->second, &v) || v < low || v > high) {
        fail(out, 400,
             std::string(name) + " must be a number " + std::to_string(low) + ".." +
                 std::to_string(high));
        return false;
    }
    *value = v;
    return true;
}

// A missing argument and an empty one both come back as "", so callers treat the two alike.
std::string arg(const SiteApiRequest &r, const char *name) {
    auto it = r.query.find(name);
    return it == r.query.end() ? "" : it->second;
}

// Each handler that takes JSON calls this first and stops on false, as the 400 is then already in
// *out. The parser's reason is passed on to the client.
bool read_body(const SiteApiRequest &r, Object *m, SiteApiResponse *out) {
    std::string why;
    if (site_json_object(r.body.data(), r.body.size(), m, &why) != 0) {
        fail(out, 400, "the body must be one JSON object: " + why);
        return false;
    }
    return true;
}

// The string member `name` of *m into *value (left as it is when missing). Result false with a
// 400 when it is there but not a string.
bool string_member(Object &m, const char *name, std::string *value, SiteApiResponse *out) {
    auto it = m.find(name);
    if (it == m.end())
        return true;
    // An explicit null is refused here as well, for its kind is not STRING. The members that
    // accept null to clear a value are read by rules_members instead.
    if (it->second.kind != SiteJsonValue::STRING) {
        fail(out, 400, std::string(name) + " must be a string");
        return false;
    }
    *value = it->second.text;
    return true;
}

// Works as string_member does: a missing member leaves *value alone, so the caller's preset is the
// default. The texts "true" and "false" and the numbers 0 and 1 are refused.
bool bool_member(Object &m, const char *name, bool *value, SiteApiResponse *out) {
    auto it = m.find(name);
    if (it == m.end())
        return true;
    if (it->second.kind != SiteJsonValue::BOOLEAN) {
        fail(out, 400, std::string(name) + " must be true or false");
        return false;
    }
    *value = it->second.boolean;
    return true;
}

// The shape of a kind or reason word, not a list of the known ones: a well-formed word that no
// event carries passes and simply matches nothing.
bool kind_valid(const std::string &kind) {
    if (kind.empty() || kind.size() > 32)
        return false;
    return std::all_of(kind.begin(), kind.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A word of a-z and '_' (1 to 32 bytes) that a unit's event may carry, or "".
std::string word_of(const Object &body, const char *member) {
    // An event's body comes from a unit, so a member of the wrong type or with other characters is
    // treated as absent and does not fail the whole answer.
    auto it = body.find(member);
    if (it == body.end() || it->second.kind != SiteJsonValue::STRING ||
        !kind_valid(it->second.text))
        return "";
    return it->second.text;
}

// The limits are written as null according to has_from and has_until and not by their value,
// because 0 is a valid time (1970-01-01T00:00:00Z) that a client may set.
std::string user_json(const SiteUserRecord &u) {
    return "{\"id\":" + q(u.id) + ",\"name\":" + q(u.name) +
           ",\"secured\":" + (u.secured ? "true" : "false") +
           ",\"changed_at\":" + std::to_string(u.changed_at) +
           ",\"changed_by\":" + q(u.changed_by) +
           ",\"valid_from\":" + (u.has_from ? std::to_string(u.valid_from) : "null") +
           ",\"valid_until\":" + (u.has_until ? std::to_string(u.valid_until) : "null") +
           ",\"schedule\":" + q_or_null(u.schedule) + "}";
}

// The door as the console shows it: a unit with a door contact says the door's state itself
// (locked, unlocked, open, forced, held, fault); for one without, the state follows its relay.
const char *door_state(const SiteUnitStatus &st) {
    // The stored door states are the last ones reported. Once the unit is not online they may no
    // longer hold, so they are not shown as current.
    if (st.state != "online")
        return "unknown";
    // Returns the literal from the list and not a pointer into `st`, so the result outlives the
    // record. A state that is not in the list falls through to the relay below.
    for (const char *known : {"locked", "unlocked", "open", "forced", "held", "fault"})
        if (st.door_state == known)
            return known;
    // The relay tells only whether the lock is released, not whether the door stands open. So for
    // a unit without a contact, door "open" is shown as "unlocked" and never as "open".
    if (st.door == "closed")
        return "locked";
    if (st.door == "open")
        return "unlocked";
    return "unknown";
}

// ---- Who asks --------------------------------------------------------------------------------

struct Caller {
    // Filled in by identify for each request. `role` is compared with "admin" in site_api_handle,
    // and who() is the name under which changes are recorded.
    std::string name;
    std::string role;
    SiteSession *session = nullptr; // a console session's (nullptr for an API token)
    std::string token_digest;       // an API token's digest ("" for a session)
    std::string who() const { return "operator:" + name; }
};

// Finds the caller of `r`. Result true, or false with a 401 (or 500) in *out.
bool identify(SiteService *s, const SiteApiRequest &r, Caller *c, SiteApiResponse *out) {
    // A request with an Authorization header is judged by that header alone. If its token is bad
    // the request fails, even when a valid session cookie came with it.
    if (!r.authorization.empty()) {
        static const std::string bearer = "Bearer ";
        // compare also copes with a header shorter than the prefix: it then differs and is
        // refused. The size check keeps the token to 128 bytes before it is hashed, and the
        // matched prefix makes the substr below valid.
        if (r.authorization.compare(0, bearer.size(), bearer) != 0 ||
            r.authorization.size() > bearer.size() + 128) {
            fail(out, 401, "the Authorization header must be Bearer and an API token");
            return false;
        }
        SiteOperator o;
        // The lookup goes by the token's digest, so the token itself is not handed to the store.
        // The digest stays in the Caller because the event stream passes it on.
        c->token_digest = site_secret_digest(r.authorization.substr(bearer.size()));
        const int found = site_store_token_operator(&s->store, c->token_digest, &o);
        if (found < 0) {
            store_failed(s, out);
            return false;
        }
        if (found == 0) {
            fail(out, 401, "unknown API token");
            return false;
        }
        // c->session stays nullptr here, which is how site_api_handle knows that no CSRF token is
        // to be asked for.
        c->name = o.name;
        c->role = o.role;
        return true;
    }
    SiteSession *session = site_session_find(&s->http.sessions, r.cookie, now_s());
    if (!session) {
        fail(out, 401, r.cookie.empty() ? "not logged in" : "the session has ended; log in again");
        return false;
    }
    // Name and role are those the session was given at login; the database is not asked again.
    // That is why operator_delete has to end the sessions of an operator it removes.
    c->name = session->operator_name;
    c->role = session->role;
    c->session = session;
    return true;
}

// Serves both the login answer and GET session, so a console page that was reloaded can fetch its
// CSRF token again. A caller with an API token has none and gets null.
std::string session_json(const Caller &c) {
    return "{\"operator\":{\"name\":" + q(c.name) + ",\"role\":" + q(c.role) +
           "},\"csrf\":" + (c.session ? q(c.session->csrf) : "null") + "}";
}

// HttpOnly keeps scripts from reading the cookie and SameSite=Strict keeps it off requests that
// other sites start. Secure is added only under TLS, since browsers do not send such a cookie over
// plain HTTP. To clear it, Max-Age=0 is sent with the same name and path, as a browser would
// otherwise take it for a different cookie and keep the old one.
std::string cookie_header(SiteService *s, const std::string &value, bool clear) {
    return "door_session=" + value + "; HttpOnly; SameSite=Strict; Path=/" +
           (clear ? "; Max-Age=0" : "") + (s->http.tls ? "; Secure" : "");
}

// Runs before any caller is known, so it does its own checks in a fixed order: the body, the wait
// after earlier failures, the operator record, the password. The session is created only when all
// of them have passed.
void login(SiteService *s, const SiteApiRequest &r, SiteApiResponse *out) {
    Object m;
    std::string name;
    std::string password;
    if (!read_body(r, &m, out) || !string_member(m, "name", &name, out) ||
        !string_member(m, "password", &password, out))
        return;
    if (name.empty() || password.empty())
        return fail(out, 400, "name and password are needed");
    const int64_t now = now_s();
    // Only a valid name is counted as one; any other counts against the address alone.
    const std::string counted = site_operator_name_valid(name) ? name : "";
    // Asked before the database and the password check, so a client that has to wait is turned
    // away without the cost of either.
    const int64_t wait = site_login_wait_s(&s->http.logins, counted, r.client_address, now);
    if (wait > 0) {
        out->headers.emplace_back("Retry-After", std::to_string(wait));
        return fail(out, 429,
                    "too many failed logins; try again in " + std::to_string(wait) + " s");
    }
    SiteOperator o;
    // A name that is not valid cannot belong to an operator, so it counts as not found without a
    // query.
    const int found = counted.empty() ? 0 : site_store_operator_get(&s->store, name, &o);
    if (found < 0)
        return store_failed(s, out);
    // An unknown name takes the same path as a wrong password and ends in the same 401 words, so
    // the answer does not tell which of the two was wrong.
    if (!site_password_verify(found == 1 ? o.hash : "", password)) {
        const int failures = site_login_failed(&s->http.logins, counted, r.client_address, now);
        // Text that is not a valid name is not logged as typed; it could be a password entered in
        // the wrong field.
        log_line("console: login as " + (counted.empty() ? "(not a name)" : counted) + " from " +
                 r.client_address + " refused (" + std::to_string(failures) + " failed in a row)");
        return fail(out, 401, "wrong name or password");
    }
    // The failure count is cleared, then a session the browser may still hold is ended, so that
    // logging in again replaces the old session and does not add to it.
    site_login_succeeded(&s->http.logins, counted, r.client_address);
    site_session_end(&s->http.sessions, r.cookie);
    std::string cookie;
    Caller c;
    c.name = o.name;
    c.role = o.role;
    // site_session_new fills `cookie`, which travels only in the Set-Cookie header. The body
    // carries the session's CSRF token instead, which the page has to read and send back with its
    // changes.
    c.session = site_session_new(&s->http.sessions, o.name, o.role, now, &cookie);
    out->headers.emplace_back("Set-Cookie", cookie_header(s, cookie, false));
    log_line("console: " + o.name + " logged in from " + r.client_address);
    ok(out, 200, session_json(c));
}

// ---- Users -----------------------------------------------------------------------------------

void users_get(SiteService *s, const SiteApiRequest &r, SiteApiResponse *out) {
    int64_t offset = 0;
    int64_t limit = 0;
    const std::string text = arg(r, "q");
    // `offset` may go far past the last user. `limit` starts at 1, so a page of 0 rows cannot be
    // asked for.
    if (!number_arg(r, "offset", 0, 1000000000, 0, &offset, out) ||
        !number_arg(r, "limit", 1, USERS_PAGE_MAX, PAGE_DEFAULT, &limit, out))
        return;
    if (text.size() > SEARCH_TEXT_MAX || !site_utf8_valid(text))
        return fail(out, 400, "q must be UTF-8 text of at most 64 bytes");
    std::vector<SiteUserRecord> rows;
    size_t total = 0;
    if (site_store_users_list(&s->store, text, static_cast<size_t>(offset),
                              static_cast<size_t>(limit), &rows, &total) != 0)
        return store_failed(s, out);
    // `total` goes out beside the page so that the client can work out how many pages there are;
    // the rows alone don't tell it.
    std::string body = "{\"users\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        body += (i ? "," : "") + user_json(rows[i]);
    ok(out, 200, body + "],\"total\":" + std::to_string(total) + "}");
}

// Reads and checks a user's name and secured mark from *m (kept as given when missing).
bool user_fields(Object &m, std::string *name, bool *secured, SiteApiResponse *out) {
    // The name is checked even when the body leaves it out. The value then comes from the caller:
    // the stored name on a change, or the empty text for a new user, which has to pass the same
    // check.
    std::string why;
    if (!string_member(m, "name", name, out) || !bool_member(m, "secured", secured, out))
        return false;
    if (!site_name_valid(*name, &why)) {
        fail(out, 400, why);
        return false;
    }
    return true;
}

// The last second a time may name: 9999-12-31T23:59:59Z, as far as an ISO 8601 text reaches.
constexpr int64_t RULE_TIME_MAX_S = 253402300799;

// Reads a user's rule members of *m into *change: `valid_from` and `valid_until` Unix seconds,
// an ISO 8601 time with its zone or null (none), `schedule` a schedule's name or null; a member
// left out keeps what the user has. Result false with a 400 in *out.
bool rules_members(Object &m, SiteUserRulesChange *change, SiteApiResponse *out) {
    // Each of the two members ends in one of three ways: left out (`continue`, so *change keeps
    // its preset), null (CLEAR), or a time (SET).
    for (const char *name : {"valid_from", "valid_until"}) {
        auto it = m.find(name);
        if (it == m.end())
            continue;
        // Index 6 is the first letter after "valid_": 'f' in valid_from, 'u' in valid_until. A
        // third name in the list would be taken for valid_until.
        const bool from = name[6] == 'f';
        SiteRuleChange &what = from ? change->from : change->until;
        int64_t &at = from ? change->valid_from : change->valid_until;
        std::string why;
        if (it->second.kind == SiteJsonValue::NUL) {
            // Only the mark is set. `at` keeps whatever it held, so a reader of *change has to
            // look at the mark before the time.
            what = SITE_RULE_CLEAR;
        } else if (it->second.kind == SiteJsonValue::NUMBER && whole(it->second.text, &at) &&
                   at <= RULE_TIME_MAX_S) {
            // The number is read from its JSON text, so 1.5, 1e9 and -1 fail in whole(). A number
            // above the limit has already been written to `at` by then, which does no harm: the
            // call returns false and user_put drops *change.
            what = SITE_RULE_SET;
        } else if (it->second.kind == SiteJsonValue::STRING &&
                   access_time_parse(it->second.text, &at, &why) == 0) {
            what = SITE_RULE_SET;
        } else {
            // `why` is filled only by a failed ISO 8601 parse, so a wrong type or a number out of
            // range gets the general sentence without a reason after it. The upper limit in the
            // words repeats RULE_TIME_MAX_S and has to change with it.
            fail(out, 400,
                 std::string(name) +
                     " must be Unix seconds (0 to 253402300799), an ISO 8601 time with its zone "
                     "or null" +
                     (why.empty() ? "" : ": " + why));
            return false;
        }
    }
    auto it = m.find("schedule");
    if (it != m.end()) {
        if (it->second.kind == SiteJsonValue::NUL) {
            // Removing a schedule takes an explicit null. An empty text is refused below, so a
            // form field left blank cannot take the limit away unnoticed.
            change->schedule = SITE_RULE_CLEAR;
        } else if (it->second.kind == SiteJsonValue::STRING && !it->second.text.empty()) {
            change->schedule = SITE_RULE_SET;
            // Only the type is checked here. Whether the name can be used is decided later by
            // site_service_rules_apply, which has the service at hand.
            change->schedule_name = it->second.text;
        } else {
            fail(out, 400, "schedule must be a schedule's name or null");
            return false;
        }
    }
    return true;
}

// Serves POST (add) and PUT (change). Both build the complete new record first, from defaults or
// from the stored user, lay the request's members over it, and write only when every check has
// passed; a refused request changes nothing.
void user_put(SiteService *s, const Caller &c, const std::string &id, bool add,
              const SiteApiRequest &r, SiteApiResponse *out) {
    Object m;
    if (!read_body(r, &m, out))
        return;
    // For a POST the ID comes from the body. For a PUT it comes from the path, and an "id" in the
    // body is not looked at.
    std::string key = id;
    if (add && !string_member(m, "id", &key, out))
        return;
    // The same bad ID gets two answers: in a POST it is wrong input (400), in a PUT it is an
    // address where no user can be (404).
    if (!site_user_id_valid(key))
        return fail(out, add ? 400 : 404,
                    add ? "id must be a card ID (8 hexadecimal digits, or 14 or 20 upper-case ones)"
                        : "no such user");
    SiteUserRecord old;
    const int found = site_store_user_get(&s->store, key, &old);
    if (found < 0)
        return store_failed(s, out);
    if (add && found == 1)
        return fail(out, 409, "user " + key + " exists already");
    if (!add && found == 0)
        return fail(out, 404, "no user " + key);
    // These presets are what "left out" means: a PUT with only {"secured":true} keeps the stored
    // name, and a POST without `secured` adds an unsecured user.
    std::string name = add ? "" : old.name;
    bool secured = add ? false : old.secured;
    SiteUserRulesChange change;
    if (!user_fields(m, &name, &secured, out) || !rules_members(m, &change, out))
        return;
    // Starts from the stored record so that limits the request does not mention survive the write,
    // which takes the full set of rules and not just the changes.
    SiteUserRecord rules = add ? SiteUserRecord{} : old;
    std::string why;
    if (!site_service_rules_apply(s, change, &rules, &why))
        return fail(out, 400, why);
    if (site_service_user_write(s, key, name, secured, rules, c.who()) < 0)
        return store_failed(s, out);
    // Read back so that the answer shows what is stored, including changed_at and changed_by,
    // which this function never sets. A user who is gone again by now ends in the 500 too.
    SiteUserRecord now;
    if (site_store_user_get(&s->store, key, &now) != 1)
        return store_failed(s, out);
    ok(out, add ? 201 : 200, "{\"user\":" + user_json(now) + "}");
}

void user_delete(SiteService *s, const Caller &c, const std::string &id, SiteApiResponse *out) {
    if (!site_user_id_valid(id))
        return fail(out, 404, "no such user");
    const int removed = site_store_user_remove(&s->store, id, c.who(), now_s());
    if (removed < 0)
        return store_failed(s, out);
    if (removed == 0)
        return fail(out, 404, "no user " + id);
    // Told only after the store has removed the user, so the service does not act on a removal
    // that failed or found nobody.
    site_service_users_changed(s, {id});
    out->status = 204;
    out->body.clear();
}

// Holds only the columns id, name and secured; the time limits and the schedule are not in it.
void users_csv_get(SiteService *s, SiteApiResponse *out) {
    std::vector<SiteUserRecord> rows;
    if (site_store_users_list(&s->store, "", 0, 0, &rows) != 0)
        return store_failed(s, out);
    std::string csv = "id,name,secured\r\n";
    for (const SiteUserRecord &u : rows)
        csv += site_csv_field(u.id) + "," + site_csv_field(u.name) + "," +
               (u.secured ? "true" : "false") + "\r\n";
    out->status = 200;
    out->content_type = "text/csv; charset=utf-8";
    out->headers.emplace_back("Content-Disposition", "attachment; filename=\"users.csv\"");
    out->body = std::move(csv);
}

void users_csv_post(SiteService *s, const Caller &c, const SiteApiRequest &r,
                    SiteApiResponse *out) {
    std::vector<SiteCsvUser> users;
    std::string why;
    if (site_csv_parse(r.body, &users, &why) != 0) {
        // site_csv_parse names the line first: "line N: reason".
        int64_t line = 0;
        const size_t space = why.find(':');
        if (why.rfind("line ", 0) == 0 && space != std::string::npos)
            (void)whole(why.substr(5, space - 5), &line);
        return fail(out, 400, "nothing imported: " + why, ",\"line\":" + std::to_string(line));
    }
    // The index in the answer is valid because the size exceeds it: with 200001 users,
    // users[200000] is the first one too many, and its line is what the client is shown.
    if (users.size() > CSV_IMPORT_ROWS_MAX)
        return fail(out, 413,
                    "nothing imported: at most " + std::to_string(CSV_IMPORT_ROWS_MAX) +
                        " users per file",
                    ",\"line\":" + std::to_string(users[CSV_IMPORT_ROWS_MAX].line));
    SiteImportResult result;
    if (site_store_users_import(&s->store, users, c.who(), now_s(), &result) != 0)
        return store_failed(s, out);
    // A file that changes nothing causes no notice to the service. Otherwise all IDs of the file
    // are passed on, the unchanged ones too, as the result holds counts and not which users they
    // belong to.
    if (result.added + result.changed > 0) {
        std::vector<std::string> ids;
        ids.reserve(users.size());
        for (const SiteCsvUser &u : users)
            ids.push_back(u.id);
        site_service_users_changed(s, ids);
    }
    ok(out, 200,
       "{\"added\":" + std::to_string(result.added) +
           ",\"updated\":" + std::to_string(result.changed) +
           ",\"unchanged\":" + std::to_string(result.unchanged) + "}");
}

// ---- Events ----------------------------------------------------------------------------------

// Reads the filters of an events query. Result true, or false with a 400 in *out.
bool event_filter(const SiteApiRequest &r, SiteEventFilter *f, SiteApiResponse *out) {
    // Empty means no filter on the unit. The name is checked so that a mistyped one gives a 400
    // and not an empty list that looks like a quiet door.
    f->unit = arg(r, "unit");
    if (!f->unit.empty() && !agent_unit_name_valid(f->unit)) {
        fail(out, 400, "unit must be a unit name");
        return false;
    }
    const std::string text = arg(r, "q");
    if (text.size() > SEARCH_TEXT_MAX || !site_utf8_valid(text)) {
        fail(out, 400, "q must be UTF-8 text of at most 64 bytes");
        return false;
    }
    // A card ID text is looked for as the card; anything else in the stored names.
    if (site_user_id_valid(text))
        f->user_id = text;
    else
        f->name_text = text;
    // The first letter picks the target: 'f' for "from" sets `since`, otherwise `until` is set. A
    // missing bound leaves the filter's preset.
    for (const char *name : {"from", "to"}) {
        const std::string t = arg(r, name);
        int64_t v = 0;
        if (t.empty())
            continue;
        if (site_time_parse(t, &v) != 0) {
            fail(out, 400, std::string(name) + " must be Unix seconds or an ISO 8601 time");
            return false;
        }
        (name[0] == 'f' ? f->since : f->until) = v;
    }
    f->kind = arg(r, "kind");
    if (!f->kind.empty() && !kind_valid(f->kind)) {
        fail(out, 400,
             "kind must be an event kind (granted, refused, proof_failed, open, forced, held, "
             "closed)");
        return false;
    }
    f->reason = arg(r, "reason");
    if (!f->reason.empty() && !kind_valid(f->reason)) {
        fail(out, 400,
             "reason must be a refusal's reason (unknown, expired, not_yet_valid, "
             "outside_schedule, proof_failed, database_error, clock_not_set)");
        return false;
    }
    const std::string before = arg(r, "before");
    if (!before.empty()) {
        // A cursor is "time.row" as cursor_of writes it: "1700000000.42" gives before_time
        // 1700000000 and before_row 42. Both halves must be whole numbers and row 0 is refused, so
        // "1700000000" and "1700000000.0" each get a 400.
        const size_t dot = before.find('.');
        if (dot == std::string::npos || !whole(before.substr(0, dot), &f->before_time) ||
            !whole(before.substr(dot + 1), &f->before_row) || f->before_row == 0) {
            fail(out, 400, "before must be the cursor of an earlier page");
            return false;
        }
    }
    return true;
}

// The time alone would not do as a cursor: several events can share one second, and the row tells
// them apart. event_filter reads this form back, so the two have to change together.
std::string cursor_of(const SiteEventRecord &e) {
    return std::to_string(e.time) + "." + std::to_string(e.row);
}

// One query serves both forms, so a CSV export obeys the same filters as the page on screen. Only
// the limits differ: a page has 100 rows unless told otherwise, an export takes as many as are
// allowed.
void events_get(SiteService *s, const SiteApiRequest &r, bool csv, SiteApiResponse *out) {
    SiteEventFilter f;
    int64_t limit = 0;
    if (!event_filter(r, &f, out) ||
        !number_arg(r, "limit", 1, csv ? CSV_EXPORT_ROWS_MAX : EVENTS_PAGE_MAX,
                    csv ? CSV_EXPORT_ROWS_MAX : EVENTS_PAGE_DEFAULT, &limit, out))
        return;
    std::vector<SiteEventRecord> rows;
    if (site_store_events_query(&s->store, f, 0, static_cast<size_t>(limit), &rows) != 0)
        return store_failed(s, out);
    if (csv) {
        std::string text = "time,unit,seq,kind,id,name,reason,detail\r\n";
        for (const SiteEventRecord &e : rows) {
            Object body;
            std::string why;
            // A stored body that cannot be read costs the row only its reason and detail; one such
            // event does not stop the export.
            if (site_json_object(e.body.data(), e.body.size(), &body, &why) != 0)
                body.clear();
            // The reason and the detail go in without site_csv_field because word_of lets through
            // only a-z and '_', which cannot break a CSV row. The detail column is the body's
            // `source` member.
            text += site_time_format(e.time) + "," + site_csv_field(e.unit) + "," +
                    std::to_string(e.seq) + "," + e.kind + "," + site_csv_field(e.user_id) + "," +
                    site_csv_field(e.name) + "," + word_of(body, "reason") + "," +
                    word_of(body, "source") + "\r\n";
        }
        out->status = 200;
        out->content_type = "text/csv; charset=utf-8";
        out->headers.emplace_back("Content-Disposition", "attachment; filename=\"events.csv\"");
        out->body = std::move(text);
        return;
    }
    std::string body = "{\"events\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        body += (i ? "," : "") + site_api_event_json(rows[i]);
    // A full page is taken as a sign that more may follow. If exactly `limit` events were left,
    // the client gets a cursor all the same and may then find an empty page. As `limit` is at
    // least 1, a full page has a last row and back() is valid.
    const bool more = rows.size() == static_cast<size_t>(limit);
    ok(out, 200, body + "],\"next\":" + (more ? q(cursor_of(rows.back())) : "null") + "}");
}

void units_get(SiteService *s, SiteApiResponse *out) {
    std::vector<SiteUnitStatus> units;
    if (site_store_units(&s->store, &units) != 0)
        return store_failed(s, out);
    std::string body = "{\"units\":[";
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string json = site_api_unit_json(s, units[i]);
        // A unit's JSON is never empty when it succeeds, so "" can stand for a failed query. The
        // whole answer then fails, so that no unit is silently missing from the list.
        if (json.empty())
            return store_failed(s, out);
        body += (i ? "," : "") + json;
    }
    ok(out, 200, body + "]}");
}

void unit_open(SiteService *s, const Caller &c, const std::string &unit, SiteApiResponse *out) {
    if (!agent_unit_name_valid(unit))
        return fail(out, 404, "no such unit");
    std::vector<SiteUnitStatus> units;
    if (site_store_units(&s->store, &units) != 0)
        return store_failed(s, out);
    // The unit has to be among the stored ones, so a well-formed but unknown name gets a 404.
    // Whether a known unit can be reached is for site_service_open to say, and its refusal is a
    // 503.
    if (std::none_of(units.begin(), units.end(),
                     [&](const SiteUnitStatus &u) { return u.unit == unit; }))
        return fail(out, 404, "no unit " + unit);
    std::string why;
    if (site_service_open(s, unit, c.who(), &why) != 0)
        return fail(out, 503, why);
    // 202 and "requested" say that the request was passed on, not that the door has opened.
    ok(out, 202, "{\"unit\":" + q(unit) + ",\"requested\":true}");
}

void entries_get(SiteService *s, const SiteApiRequest &r, SiteApiResponse *out) {
    int64_t hours = 0;
    if (!number_arg(r, "hours", 1, 168, 24, &hours, out))
        return;
    // The range check before this refuses what is no number or far off; of the numbers left, only
    // a day and a week are served.
    if (hours != 24 && hours != 168)
        return fail(out, 400, "hours must be 24 or 168");
    // The current hour is the last one.
    const int64_t from = (now_s() / 3600 - (hours - 1)) * 3600;
    std::map<std::string, std::vector<int64_t>> counts;
    if (site_store_entries(&s->store, from, static_cast<int>(hours), &counts) != 0)
        return store_failed(s, out);
    std::string body = "{\"from\":" + std::to_string(from) + ",\"hours\":" + std::to_string(hours) +
                       ",\"units\":{";
    // A map has no index to test, so this flag decides about the comma. The units come out sorted
    // by name, as std::map keeps its keys in order.
    bool first = true;
    for (const auto &[unit, row] : counts) {
        body += (first ? "" : ",") + q(unit) + ":[";
        first = false;
        for (size_t i = 0; i < row.size(); ++i)
            body += (i ? "," : "") + std::to_string(row[i]);
        body += "]";
    }
    ok(out, 200, body + "}}");
}

// ---- Pending requests, the audit, the operators ----------------------------------------------

void pending_get(SiteService *s, SiteApiResponse *out) {
    std::vector<SitePending> rows;
    if (site_store_pending_list(&s->store, &rows) != 0)
        return store_failed(s, out);
    std::string body = "{\"pending\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const SitePending &p = rows[i];
        body += std::string(i ? "," : "") + "{\"id\":" + q(p.id) + ",\"unit\":" + q(p.unit) +
                ",\"request\":" + q(p.request) + ",\"name\":" + q(p.name) +
                ",\"secured\":" + (p.secured ? "true" : "false") +
                ",\"proof\":" + (p.proof ? "true" : "false") +
                ",\"received_at\":" + std::to_string(p.received_at) + "}";
    }
    ok(out, 200, body + "]}");
}

void pending_decide(SiteService *s, const Caller &c, const std::string &id, bool approve,
                    SiteApiResponse *out) {
    if (!site_user_id_valid(id))
        return fail(out, 404, "no such request");
    std::string why;
    // Three results: negative is a failure, 0 means nobody waits under this ID (for instance
    // because another operator has decided already), and anything above is done. The reason for a
    // failure comes in `why` and goes to the log, while the client gets fixed words.
    const int done = site_service_decide(s, id, approve, c.who(), &why);
    if (done < 0) {
        log_line("console: " + why);
        return fail(out, 500, "the request could not be applied; see door-site's log");
    }
    if (done == 0)
        return fail(out, 404, "no request waits for " + id);
    ok(out, 200,
       "{\"id\":" + q(id) + ",\"decision\":" + (approve ? "\"approved\"" : "\"rejected\"") + "}");
}

void audit_get(SiteService *s, const SiteApiRequest &r, SiteApiResponse *out) {
    int64_t before = 0;
    int64_t limit = 0;
    // A client's `before` starts at 1, so the 0 that the store gets for a missing one cannot be
    // mistaken for a row that was asked for.
    if (!number_arg(r, "before", 1, INT64_MAX / 2, 0, &before, out) ||
        !number_arg(r, "limit", 1, EVENTS_PAGE_MAX, EVENTS_PAGE_DEFAULT, &limit, out))
        return;
    std::vector<SiteAudit> rows;
    if (site_store_audit_page(&s->store, before, static_cast<size_t>(limit), &rows) != 0)
        return store_failed(s, out);
    std::string body = "{\"audit\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        body += std::string(i ? "," : "") + "{\"at\":" + std::to_string(rows[i].at) +
                ",\"who\":" + q(rows[i].who) + ",\"what\":" + q(rows[i].what) + "}";
    // Works as in events_get, but the cursor is the row number alone. It is sent as text and comes
    // back in `before`.
    const bool more = rows.size() == static_cast<size_t>(limit);
    ok(out, 200, body + "],\"next\":" + (more ? q(std::to_string(rows.back().row)) : "null") + "}");
}

// Copies out only the name, role and creation time. The records have a hash member too, which must
// not be added to this answer.
void operators_get(SiteService *s, SiteApiResponse *out) {
    std::vector<SiteOperator> rows;
    if (site_store_operators(&s->store, &rows) != 0)
        return store_failed(s, out);
    std::string body = "{\"operators\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        body += std::string(i ? "," : "") + "{\"name\":" + q(rows[i].name) +
                ",\"role\":" + q(rows[i].role) +
                ",\"created_at\":" + std::to_string(rows[i].created_at) + "}";
    ok(out, 200, body + "]}");
}

void operator_post(SiteService *s, const Caller &c, const SiteApiRequest &r, SiteApiResponse *out) {
    Object m;
    SiteOperator o;
    std::string password;
    std::string why;
    // The members go straight into `o`, the record stored later. A missing one stays empty and is
    // left to the checks below, so it gets the same words as a bad one.
    if (!read_body(r, &m, out) || !string_member(m, "name", &o.name, out) ||
        !string_member(m, "role", &o.role, out) || !string_member(m, "password", &password, out))
        return;
    if (!site_operator_name_valid(o.name))
        return fail(out, 400, "name must be 1 to 64 letters, digits, '.', '_', '-' or '@'");
    if (!site_role_valid(o.role))
        return fail(out, 400, "role must be admin or viewer");
    if (!site_password_acceptable(password, &why))
        return fail(out, 400, why);
    SiteOperator existing;
    // Asked before the password is hashed, so a name that is taken is refused without that work.
    // The add below can still find the name taken, if it was added in between, and gives the same
    // 409.
    const int found = site_store_operator_get(&s->store, o.name, &existing);
    if (found < 0)
        return store_failed(s, out);
    if (found == 1)
        return fail(out, 409, "operator " + o.name + " exists already");
    if (site_password_hash(password, &o.hash) != 0)
        return fail(out, 500, "out of memory for the password's hash");
    const int added = site_store_operator_add(&s->store, o, c.who(), now_s());
    if (added < 0)
        return store_failed(s, out);
    if (added == 0)
        return fail(out, 409, "operator " + o.name + " exists already");
    ok(out, 201, "{\"operator\":{\"name\":" + q(o.name) + ",\"role\":" + q(o.role) + "}}");
}

void operator_delete(SiteService *s, const Caller &c, const std::string &name,
                     SiteApiResponse *out) {
    if (!site_operator_name_valid(name))
        return fail(out, 404, "no such operator");
    const int removed = site_store_operator_remove(&s->store, name, c.who(), now_s());
    if (removed < 0)
        return store_failed(s, out);
    if (removed == 0)
        return fail(out, 404, "no operator " + name);
    // Result 2 means that nothing was removed: without any admin left, nobody could make changes
    // through this API again.
    if (removed == 2)
        return fail(out, 409, "operator " + name + " is the last admin; add another first");
    // A session holds its own copy of name and role and is not checked against the database, so
    // without this call a removed operator could go on working until the session ended.
    site_sessions_end_operator(&s->http.sessions, name);
    out->status = 204;
    out->body.clear();
}

// ---- Schedules -------------------------------------------------------------------------------

void schedules_get(SiteService *s, SiteApiResponse *out) {
    std::vector<SiteScheduleRecord> rows;
    if (site_store_schedules_list(&s->store, &rows) != 0)
        return store_failed(s, out);
    std::string body = "{\"schedules\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        body += std::string(i ? "," : "") + "{\"name\":" + q(rows[i].name) +
                ",\"windows\":" + q(rows[i].windows) +
                ",\"changed_at\":" + std::to_string(rows[i].changed_at) +
                ",\"changed_by\":" + q(rows[i].changed_by) + "}";
    ok(out, 200, body + "]}");
}

// PUT {"windows":"Mon-Fri 06:00-09:00;Sat 08:00-12:00"}: the windows, ';' between them.
void schedule_put(SiteService *s, const Caller &c, const std::string &name, const SiteApiRequest &r,
                  SiteApiResponse *out) {
    Object m;
    std::string text;
    if (!read_body(r, &m, out) || !string_member(m, "windows", &text, out))
        return;
    std::vector<std::string> windows;
    size_t at = 0;
    // Cuts the text at each ';'. In "A;B" the first turn takes 0..1 and sets `at` to 2, the second
    // finds no ';', takes the rest and sets `at` to 4, past the size of 3, which ends the loop.
    // `at <= size` lets "A;" yield a second, empty window, which is passed on and not dropped. An
    // empty or missing text gives no windows at all.
    while (!text.empty() && at <= text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos)
            end = text.size();
        std::string w = text.substr(at, end - at);
        // Trims spaces on both sides. A piece of spaces only becomes empty in the first erase; in
        // the second, npos + 1 wraps to 0, which is a valid position even in an empty string.
        w.erase(0, w.find_first_not_of(' '));
        w.erase(w.find_last_not_of(' ') + 1);
        windows.push_back(w);
        at = end + 1;
    }
    std::string canonical;
    std::string why;
    // -1 is a refusal of the name or the windows, with its reason in `why`; any other negative
    // result is a database failure. So -1 has to be tested before `< 0`. The answer shows
    // `canonical`, the service's own form of the windows, and not the text as sent.
    const int set = site_service_schedule_set(s, name, windows, c.who(), &canonical, &why);
    if (set == -1)
        return fail(out, 400, why);
    if (set < 0)
        return store_failed(s, out);
    ok(out, 200, "{\"schedule\":{\"name\":" + q(name) + ",\"windows\":" + q(canonical) + "}}");
}

void schedule_delete(SiteService *s, const Caller &c, const std::string &name,
                     SiteApiResponse *out) {
    if (!access_schedule_name_valid(name))
        return fail(out, 404, "no such schedule");
    const int removed = site_service_schedule_remove(s, name, c.who());
    if (removed < 0)
        return store_failed(s, out);
    if (removed == 0)
        return fail(out, 404, "no schedule " + name);
    // Result 2 means that users still have the schedule, so it was kept. Removing it would leave
    // their records naming a schedule that does not exist.
    if (removed == 2)
        return fail(out, 409, "schedule " + name + " is a user's; take it from its users first");
    out->status = 204;
    out->body.clear();
}

// ---- Routing ---------------------------------------------------------------------------------

std::vector<std::string> segments(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 5; // after "/api/"
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

} // namespace

// `reason` and `detail` are taken from the stored body through word_of, so the rest of what a unit
// sent does not reach the client. The other members come from the record's own columns.
std::string site_api_event_json(const SiteEventRecord &e) {
    Object body;
    std::string why;
    // The body was read when it was stored; a second reading that fails only loses the extras.
    if (site_json_object(e.body.data(), e.body.size(), &body, &why) != 0)
        body.clear();
    return "{\"unit\":" + q(e.unit) + ",\"seq\":" + std::to_string(e.seq) +
           ",\"time\":" + std::to_string(e.time) + ",\"kind\":" + q(e.kind) +
           ",\"id\":" + q_or_null(e.user_id) + ",\"name\":" + q_or_null(e.name) +
           ",\"reason\":" + q_or_null(word_of(body, "reason")) +
           ",\"detail\":" + q_or_null(word_of(body, "source")) + "}";
}

// Makes one query for the unit's latest event, so a list of units costs one query for each of
// them. Returns "" when that query fails; callers have to test for it before they use the text.
std::string site_api_unit_json(SiteService *s, const SiteUnitStatus &st) {
    SiteEventFilter f;
    f.unit = st.unit;
    std::vector<SiteEventRecord> last;
    if (site_store_events_query(&s->store, f, 0, 1, &last) != 0)
        return "";
    // A unit without an entry is shown as null and not as 0, as "not known" differs from an empty
    // outbox.
    const auto outbox = s->unit_outbox.find(st.unit);
    return "{\"unit\":" + q(st.unit) + ",\"online\":" + (st.state == "online" ? "true" : "false") +
           ",\"door\":" + q(door_state(st)) +
           ",\"last_event\":" + (last.empty() ? "null" : site_api_event_json(last[0])) +
           ",\"outbox\":" +
           (outbox == s->unit_outbox.end() ? "null" : std::to_string(outbox->second)) +
           ",\"users\":" + q_or_null(st.users) + ",\"seen_at\":" + std::to_string(st.at) + "}";
}

// Takes a request through its gates in order: a known method, login as the one open resource, the
// caller, the CSRF token, the role, and then the route. Handlers do not check rights themselves,
// so a new route must stay below these gates, and one that only an admin may read has to be added
// to admin_only. Each path ends by filling *out, either with an answer or with the mark for a
// stream.
void site_api_handle(SiteService *s, const SiteApiRequest &r, SiteApiResponse *out) {
    const std::vector<std::string> seg =
        r.path.size() > 5 ? segments(r.path) : std::vector<std::string>{};
    const std::string &m = r.method;
    const size_t n = seg.size();
    const std::string top = n > 0 ? seg[0] : "";
    if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE")
        return fail(out, 405, "method not allowed");
    if (n == 1 && top == "login") {
        if (m != "POST")
            return fail(out, 405, "log in with POST");
        return login(s, r, out);
    }
    Caller c;
    if (!identify(s, r, &c, out))
        return;
    // A change made with a session's cookie carries the session's own token: another site's
    // page can make the browser send the cookie, never read the token.
    if (m != "GET" && c.session && !site_secret_equal(r.csrf, c.session->csrf))
        return fail(out, 403, "missing or wrong CSRF token");
    // Decided before the resource is looked up: changes need an admin, and so does reading the
    // operators and the audit. Logout is left out so that a viewer can end the own session. A
    // viewer's POST to a resource that does not exist therefore gets the 403 and not a 404.
    const bool admin_only =
        (m != "GET" && !(n == 1 && top == "logout")) || top == "operators" || top == "audit";
    if (admin_only && c.role != "admin")
        return fail(out, 403, "this needs an admin; a viewer may only look");
    // Compares the exact number of segments, so a handler can use seg[1] or seg[2] without a check
    // of its own.
    const auto route = [&](size_t segments_wanted, const char *method) {
        return n == segments_wanted && m == method;
    };
    if (n == 1 && top == "logout") {
        if (m != "POST")
            return fail(out, 405, "log out with POST");
        // Ends the session on the server too, so a kept copy of the cookie is of no use. c.session
        // must not be used from here on.
        site_session_end(&s->http.sessions, r.cookie);
        out->headers.emplace_back("Set-Cookie", cookie_header(s, "", true));
        out->status = 204;
        return;
    }
    if (n == 1 && top == "session") {
        if (m != "GET")
            return fail(out, 405, "GET only");
        return ok(out, 200, session_json(c));
    }
    if (top == "users") {
        if (route(1, "GET"))
            return users_get(s, r, out);
        // The path of a POST has no ID, so an empty one is passed; user_put takes it from the body
        // when `add` is true.
        if (route(1, "POST"))
            return user_put(s, c, "", true, r, out);
        if (route(2, "PUT"))
            return user_put(s, c, seg[1], false, r, out);
        if (route(2, "DELETE"))
            return user_delete(s, c, seg[1], out);
        if (n == 2 && m == "GET") {
            SiteUserRecord u;
            // An ID of the wrong form counts as not found without a query, so a client sees the
            // same 404 in both cases.
            const int found =
                site_user_id_valid(seg[1]) ? site_store_user_get(&s->store, seg[1], &u) : 0;
            if (found < 0)
                return store_failed(s, out);
            if (found == 0)
                return fail(out, 404, "no such user");
            return ok(out, 200, "{\"user\":" + user_json(u) + "}");
        }
    } else if (top == "users.csv" && n == 1) {
        if (m == "GET")
            return users_csv_get(s, out);
        if (m == "POST")
            return users_csv_post(s, c, r, out);
    } else if (top == "units") {
        if (route(1, "GET"))
            return units_get(s, out);
        if (route(3, "POST") && seg[2] == "open")
            return unit_open(s, c, seg[1], out);
    } else if (top == "events" && route(1, "GET")) {
        return events_get(s, r, false, out);
    } else if (top == "events.csv" && route(1, "GET")) {
        return events_get(s, r, true, out);
    } else if (top == "stats" && route(2, "GET") && seg[1] == "entries") {
        return entries_get(s, r, out);
    } else if (top == "stream" && route(1, "GET")) {
        // No body is written here; the mark asks the caller of this function to keep the
        // connection open as a stream. It gets the session's cookie or the token's digest, one of
        // them empty, which tells on whose behalf the stream runs.
        out->stream = true;
        out->stream_cookie = c.session ? r.cookie : "";
        out->stream_token = c.token_digest;
        return;
    } else if (top == "pending") {
        if (route(1, "GET"))
            return pending_get(s, out);
        // The last segment is compared here because it becomes the `approve` flag: without the
        // test, any other word would count as a rejection.
        if (route(3, "POST") && (seg[2] == "approve" || seg[2] == "reject"))
            return pending_decide(s, c, seg[1], seg[2] == "approve", out);
    } else if (top == "schedules") {
        if (route(1, "GET"))
            return schedules_get(s, out);
        if (route(2, "PUT"))
            return schedule_put(s, c, seg[1], r, out);
        if (route(2, "DELETE"))
            return schedule_delete(s, c, seg[1], out);
    } else if (top == "audit" && route(1, "GET")) {
        return audit_get(s, r, out);
    } else if (top == "operators") {
        if (route(1, "GET"))
            return operators_get(s, out);
        if (route(1, "POST"))
            return operator_post(s, c, r, out);
        if (route(2, "DELETE"))
            return operator_delete(s, c, seg[1], out);
    } else {
        return fail(out, 404, "no such resource");
    }
    // Reached when a resource was recognised but none of its routes fitted, be it for the method
    // or for the number of segments.
    fail(out, 405, "that method is not allowed here");
}
