// door-site's store: the site's users (the record every door follows), the access log of every
// unit, each unit's status history, the requests waiting for an operator and the audit of every
// change. One narrow interface, so that a server database could take SQLite's place; this
// implementation keeps everything in one SQLite file (WAL, synchronous FULL: a change the
// service reports done survives a power cut).
//
// Tables:
//   meta(name PRIMARY KEY, value)          "generation": +1 with every change of the user list
//   users(id PRIMARY KEY, name, secured, created_at, created_by, changed_at, changed_by,
//         valid_from, valid_until, schedule)   the rules (NULL: none; a store made before them
//                                          gets the columns at its first open)
//   schedules(name PRIMARY KEY, windows, changed_at, changed_by)
//                                          the site's weekly schedules (windows: the
//                                          access_window_text of each, ';' between);
//                                          meta "schedules": +1 with every change of them
//   events(unit, epoch, seq, time, kind, user_id, name, received_at, body;  (a refusal's reason
//          is read from the body as the unit sent it: events stored before units sent one
//          have none)
//          UNIQUE(unit, epoch, seq))       name: the user's name when the event was stored;
//                                          epoch: the unit's outbox's ("" for events of agents
//                                          that sent none, and for rows stored before it)
//   unit_status(unit, at, state, door, users, door_state)
//                                          one row per change of a unit's status
//   pending(id PRIMARY KEY, unit, request, name, secured, proof, received_at)
//   audit(at, who, what)
//   operators(name PRIMARY KEY, role, hash, created_at)   the console's accounts; hash: an
//                                          Argon2id string (site_auth.h), never the password
//   operator_tokens(hash PRIMARY KEY, operator, created_at)  API tokens, as SHA-256 digests
// Times are epoch seconds. Every user change writes its audit row in the same transaction.
//
// Results: 1/0 where a function says "changed / not", -1 for a database failure (the reason in
// *why when the function takes one, otherwise in SiteStore::error); outputs are untouched on -1.
#pragma once

#include "site/site_text.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;

struct SiteStore {
    sqlite3 *db = nullptr;
    std::string error; // the last failure's reason
};

struct SiteUserRecord {
    std::string id;
    std::string name;
    bool secured = false;
    int64_t created_at = 0;
    std::string created_by;
    int64_t changed_at = 0;
    std::string changed_by;
    // The rules the units apply (app/access_rules.h): valid from / until (seconds since the
    // epoch), the name of one of the site's schedules ("" none).
    bool has_from = false;
    int64_t valid_from = 0;
    bool has_until = false;
    int64_t valid_until = 0;
    std::string schedule;
};

struct SiteScheduleRecord {
    std::string name;
    std::string windows; // "Mon-Fri 06:00-09:00;Sat 08:00-12:00"
    int64_t changed_at = 0;
    std::string changed_by;
};

struct SiteEventRecord {
    std::string unit;
    std::string epoch; // the series of `seq`: the unit's outbox ("" when the unit sent none)
    uint64_t seq = 0;
    int64_t time = 0;    // the unit's time of the event
    std::string kind;    // granted, refused, proof_failed, open, forced, held, closed, ...
    std::string user_id; // "" when the event has none
    std::string name;    // the user's name when it was stored ("" for no such user)
    int64_t received_at = 0;
    std::string body;   // the message as the unit sent it
    std::string reason; // a refusal's reason, from the body ("" when it has none)
    int64_t row = 0;    // its place in the log (set by the queries; a page's cursor)
};

// What an events query asks for; empty / 0 means "any".
struct SiteEventFilter {
    std::string unit;
    std::string user_id;
    std::string name_text; // a substring of the stored name (ASCII letters in any case)
    int64_t since = 0;     // event time >= since
    int64_t until = 0;     // event time <= until
    std::string kind;
    std::string reason; // a refusal's reason (SiteEventRecord::reason)
    // A page's cursor: only events older than (before_time, before_row) in the log's order
    // (event time, then arrival), when before_row is not 0.
    int64_t before_time = 0;
    int64_t before_row = 0;
};

struct SiteUnitStatus {
    std::string unit;
    int64_t at = 0;
    std::string state; // online / offline
    std::string door;  // open / closed / unknown / ""
    std::string users; // complete / incomplete / syncing / ""
    // The door contact's state: locked / unlocked / open / forced / held / fault; "" for a unit
    // without a contact (or one whose status does not say).
    std::string door_state;
};

struct SitePending {
    std::string id;
    std::string unit;
    std::string request; // enrol or remove
    std::string name;
    bool secured = false;
    bool proof = false;
    int64_t received_at = 0;
};

struct SiteAudit {
    int64_t at = 0;
    std::string who;
    std::string what;
    int64_t row = 0; // its place in the audit (a page's cursor)
};

// An operator of the console.
struct SiteOperator {
    std::string name;
    std::string role; // admin or viewer
    std::string hash; // the password's Argon2id string
    int64_t created_at = 0;
};

struct SiteImportResult {
    size_t added = 0;
    size_t changed = 0;
    size_t unchanged = 0;
};

// Opens (creating when missing) the store at `path`. Result 0, or -1 with the reason in *why.
[[nodiscard]] int site_store_open(SiteStore *s, const char *path, std::string *why);
void site_store_close(SiteStore *s);

// The generation of the user list (0 before the first change). Result 0 or -1.
[[nodiscard]] int site_store_generation(SiteStore *s, uint64_t *out);

// Adds the user `u.id` or changes its name and secured mark, as `who` at `now`. Result 1 when
// the list changed (generation +1, audited), 0 when it already held exactly that, -1.
[[nodiscard]] int site_store_user_put(SiteStore *s, const std::string &id, const std::string &name,
                                      bool secured, const std::string &who, int64_t now);
// Sets the rules of the user `id` (has_from, valid_from, has_until, valid_until and schedule of
// `rules`; its other fields are not read), as `who` at `now`. Result 1 when they changed
// (generation +1, audited), 0 when the user had exactly those or there is no such user, -1.
[[nodiscard]] int site_store_user_rules_put(SiteStore *s, const std::string &id,
                                            const SiteUserRecord &rules, const std::string &who,
                                            int64_t now);
// Result 1 (found, *out filled), 0 (no such user) or -1.
[[nodiscard]] int site_store_user_get(SiteStore *s, const std::string &id, SiteUserRecord *out);
// Result 1 when removed (generation +1, audited), 0 when there was no such user, -1.
[[nodiscard]] int site_store_user_remove(SiteStore *s, const std::string &id,
                                         const std::string &who, int64_t now);
// Users whose ID or name holds `search` ("" for all), in ascending byte order of ID, skipping
// `offset` and at most `count` of them (0: all). *total gets how many match. Result 0 or -1.
[[nodiscard]] int site_store_users_list(SiteStore *s, const std::string &search, size_t offset,
                                        size_t count, std::vector<SiteUserRecord> *out,
                                        size_t *total = nullptr);
// Adds or changes every user of `users` (id, name, secured) in one transaction: all or none.
// Result 0 (generation +1 when anything changed, one audit row) or -1.
[[nodiscard]] int site_store_users_import(SiteStore *s, const std::vector<SiteCsvUser> &users,
                                          const std::string &who, int64_t now,
                                          SiteImportResult *result);

// The generation of the schedules (0 before the first change). Result 0 or -1.
[[nodiscard]] int site_store_schedules_generation(SiteStore *s, uint64_t *out);
// Adds or changes schedule `name` to `windows` (canonical text), as `who` at `now`. Result 1
// changed (generation +1, audited), 0 it held exactly that, -1.
[[nodiscard]] int site_store_schedule_put(SiteStore *s, const std::string &name,
                                          const std::string &windows, const std::string &who,
                                          int64_t now);
// Removes schedule `name`. Result 1 removed (generation +1, audited), 0 no such schedule, 2 a
// user still names it (nothing removed: the units would refuse that user), -1.
[[nodiscard]] int site_store_schedule_remove(SiteStore *s, const std::string &name,
                                             const std::string &who, int64_t now);
// Every schedule by name. Result 0 or -1.
[[nodiscard]] int site_store_schedules_list(SiteStore *s, std::vector<SiteScheduleRecord> *out);

// Stores an event once: `e.name` is ignored and taken from the users table as it is now.
// Result 1 stored, 0 already there (same unit, epoch and seq), -1.
[[nodiscard]] int site_store_event_add(SiteStore *s, const SiteEventRecord &e);
// Events matching `f`, newest first (event time, then arrival), skipping `offset`, at most
// `count`. Result 0 or -1.
[[nodiscard]] int site_store_events_query(SiteStore *s, const SiteEventFilter &f, size_t offset,
                                          size_t count, std::vector<SiteEventRecord> *out);
// Whether `e` matches `f` (what events_query applies, for events as they arrive).
bool site_event_matches(const SiteEventFilter &f, const SiteEventRecord &e);
// Removes the events received before `before` (epoch seconds). Result: how many, or -1.
[[nodiscard]] long site_store_prune(SiteStore *s, int64_t before);

// Records a unit's status when it differs from its last one. Result 1 recorded, 0 same, -1.
[[nodiscard]] int site_store_unit_status(SiteStore *s, const SiteUnitStatus &st);
// The last status of every unit, by unit name. Result 0 or -1.
[[nodiscard]] int site_store_units(SiteStore *s, std::vector<SiteUnitStatus> *out);
// A unit's status history, newest first, at most `count`. Result 0 or -1.
[[nodiscard]] int site_store_unit_history(SiteStore *s, const std::string &unit, size_t count,
                                          std::vector<SiteUnitStatus> *out);

// Keeps a request (replacing an older one for the same ID). Result 0 or -1.
[[nodiscard]] int site_store_pending_put(SiteStore *s, const SitePending &p);
// Result 1 (found), 0 (none for that ID) or -1.
[[nodiscard]] int site_store_pending_get(SiteStore *s, const std::string &id, SitePending *out);
// Result 1 removed, 0 none, -1.
[[nodiscard]] int site_store_pending_remove(SiteStore *s, const std::string &id);
// Every request, oldest first. Result 0 or -1.
[[nodiscard]] int site_store_pending_list(SiteStore *s, std::vector<SitePending> *out);

// Adds an audit row. Result 0 or -1.
[[nodiscard]] int site_store_audit_add(SiteStore *s, const std::string &who,
                                       const std::string &what, int64_t now);
// The newest `count` audit rows, newest first. Result 0 or -1.
[[nodiscard]] int site_store_audit_list(SiteStore *s, size_t count, std::vector<SiteAudit> *out);

// The audit rows before row `before_row` (0: from the newest), newest first, at most `count`.
// Result 0 or -1.
[[nodiscard]] int site_store_audit_page(SiteStore *s, int64_t before_row, size_t count,
                                        std::vector<SiteAudit> *out);

// Granted events per unit and hour: for every unit with a status or such an event, `hours`
// counts, oldest hour first, the first hour starting at `from` (epoch seconds). Result 0 or -1.
[[nodiscard]] int site_store_entries(SiteStore *s, int64_t from, int hours,
                                     std::map<std::string, std::vector<int64_t>> *out);

// Adds the operator `o` (its created_at is `now`), audited as `who`. Result 1 added, 0 one of
// that name exists (nothing changed), -1.
[[nodiscard]] int site_store_operator_add(SiteStore *s, const SiteOperator &o,
                                          const std::string &who, int64_t now);
// Result 1 (found, *out filled), 0 (none of that name) or -1.
[[nodiscard]] int site_store_operator_get(SiteStore *s, const std::string &name, SiteOperator *out);
// Every operator, by name. Result 0 or -1.
[[nodiscard]] int site_store_operators(SiteStore *s, std::vector<SiteOperator> *out);
// Removes an operator and its tokens, audited as `who`. Result 1 removed, 0 none of that name,
// 2 refused (it is the last admin: nothing changed), -1.
[[nodiscard]] int site_store_operator_remove(SiteStore *s, const std::string &name,
                                             const std::string &who, int64_t now);
// Keeps an API token of operator `name` by its digest `token_hash`, audited as `who`. Result 1
// kept, 0 no such operator, -1.
[[nodiscard]] int site_store_token_add(SiteStore *s, const std::string &name,
                                       const std::string &token_hash, const std::string &who,
                                       int64_t now);
// The operator whose token has the digest `token_hash`. Result 1 (*out filled), 0 none, -1.
[[nodiscard]] int site_store_token_operator(SiteStore *s, const std::string &token_hash,
                                            SiteOperator *out);

// Copies the store file `from` into a fresh file `to` with SQLite's online backup (consistent
// while the service writes). Result 0, or -1 with the reason in *why.
[[nodiscard]] int site_store_backup(const char *from, const char *to, std::string *why);

// Forgets the unit `unit`: its status history (so it is no longer one of site_store_units), as
// `who` at `now`, audited, and marks it removed (table unit_removed(unit PRIMARY KEY, at)) until
// site_store_unit_back. Its events stay in the access log. Result 1 removed, 0 no such unit, -1.
[[nodiscard]] int site_store_unit_remove(SiteStore *s, const std::string &unit,
                                         const std::string &who, int64_t now);
// Whether `unit` is marked removed. Result 1 removed, 0 not, -1.
[[nodiscard]] int site_store_unit_removed(SiteStore *s, const std::string &unit);
// Clears the removed mark of `unit` (the unit came back). Result 1 cleared, 0 it had none, -1.
[[nodiscard]] int site_store_unit_back(SiteStore *s, const std::string &unit);
