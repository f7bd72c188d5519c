// The site's users in the unit's user table.
//
// Each user of the site is one retained message on `<prefix>/users/<ID>`: ID is the card ID text
// the daemon looks up (8 hexadecimal digits, all lower or all upper case, or 14 or 20 upper-case
// ones), the payload a small JSON object, {"name": "text", "secured": true, "valid_from": S,
// "valid_until": S, "schedule": "name"}, every member optional (S: seconds since the epoch); an
// empty payload removes the user. What it carries goes into `userinfo` (ID, name, IDtype 1,
// enable 1, local 0), for a secured user a mark of the site in `door_secured`, and for a user
// with validity or a schedule the site's rules in `door_rules` (app/userdb.h, access_rules.h).
// The site's schedules come in one message of their own (below). The agent sets and clears only the
// site's marks: a mark this unit set
// (`doortool enrol --secured`, or any mark of a table of the older shape) is never cleared by a
// site's change or removal.
//
// The agent owns the rows it wrote and only those: table `site_users(ID, body)` in the same
// database lists them, with the payload they came from. A user whose ID already has a row the
// agent does not own (enrolled at the unit by doortool or the unit's own processes) is left
// alone and logged; so is its secured mark. A change that equals what the row holds is not
// written again, so a replay of the whole site changes nothing and costs only reads.
//
// A sync (site_users_sync_begin ... site_users_sync_end) makes the site's whole list the truth
// for the agent's rows: it notes every ID it hears with the payload it last carried (a malformed
// one too, byte for byte), and once the caller has found that what it heard is the site's whole
// list (site_users_sync_heard against the site's manifest), removes the owned rows it did not
// hear, so a unit that was offline also catches up on removals. A sync that cannot show that
// (site_users_sync_abandon) removes nothing. Whether the last sync ended, and the generation of
// the manifest it matched, are kept in the file (table `site_sync`), so an agent that stopped in
// the middle of one knows to make a new one.
//
// Changes are written in transactions of at most SITE_USERS_BATCH users, committed by
// site_users_commit (the agent calls it whenever its queue of messages is empty), so the daemon's
// lookups never wait long for the file.
#pragma once

#include "app/access_rules.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

constexpr size_t SITE_USERS_BATCH = 500;
constexpr size_t SITE_USER_NAME_BYTES = 31; // what userinfo's name holds (UserInfo::name)
constexpr size_t SITE_USER_PAYLOAD_MAX = 1024;
constexpr size_t SITE_SCHEDULES_PAYLOAD_MAX = 256 * 1024;

// A user as its message describes it.
struct SiteUser {
    std::string name;
    bool secured = false;
    bool has_from = false; // valid_from: the first second the user may enter
    int64_t valid_from = 0;
    bool has_until = false; // valid_until: the first second the user may no longer enter
    int64_t valid_until = 0;
    std::string schedule; // the name of one of the site's schedules; empty: none
};

// A user without rules named `name`.
SiteUser site_user_named(const std::string &name, bool secured);

// Whether `user` carries any rule (validity or a schedule).
bool site_user_has_rules(const SiteUser &user);

// Whether `id` is a card ID text the daemon can look up (see above).
bool site_user_id_valid(const std::string &id);

// Whether `name` can be a user's name: at most SITE_USER_NAME_BYTES bytes (what a unit's table
// holds) of valid UTF-8 without control characters (C0, DEL or C1). Empty is allowed. On false,
// *why says why.
bool site_name_valid(const std::string &name, std::string *why);

// Reads the JSON payload (`len` bytes, not 0) of a user message. Result 0; -1 with the reason in
// *why for anything but one JSON object whose "name" is a string that passes site_name_valid and
// whose "secured" is true or false, whose "valid_from" and "valid_until" are whole seconds
// (0..2^53) and whose "schedule" names a schedule (access_schedule_name_valid). Other members
// are allowed and ignored, for later versions.
int site_user_parse(const char *payload, size_t len, SiteUser *out, std::string *why);

// The JSON payload of `user` (what site_user_parse reads back).
std::string site_user_payload(const SiteUser &user);

// ---- The site's schedules ------------------------------------------------------------------
//
// door-site publishes the whole list of the site's schedules as one retained message on
// `<prefix>/schedules`:
//   {"generation":G,"schedules":{"<name>":"<window>;<window>",...}}
// (windows as access_window_text writes them; G grows with every change of the list). Being one
// message, it is the site's whole list or nothing: the agent applies it whole, replacing every
// schedule of the site in `door_schedules`, inside one transaction. Nothing a broker loses can
// widen access: a message that is missing, cleared or malformed changes nothing (the unit keeps
// the list it has), and one of a generation below the one applied (a broker come back with an
// older store) is ignored. A user whose schedule the unit does not know is refused.
struct SiteSchedules {
    uint64_t generation = 0;
    std::map<std::string, std::vector<AccessWindow>> schedules;
};

// Reads a schedules payload. Result 0; -1 with the reason in *why (a name that is no schedule
// name, a window that is none, more than ACCESS_WINDOWS_MAX windows, no generation).
int site_schedules_parse(const char *payload, size_t len, SiteSchedules *out, std::string *why);

// The payload of `list` (what site_schedules_parse reads back).
std::string site_schedules_payload(const SiteSchedules &list);

// ---- The manifest --------------------------------------------------------------------------
//
// The site's service publishes, retained on `<prefix>/manifest`, what its whole user list is:
//   {"generation":G,"users":N,"digest":"<64 lower-case hexadecimal digits>"}
// G grows with every change of the list, N is the number of users and the digest is SHA-256 over
// every user in ascending byte order of ID: the ID, '\n', the exact payload published on
// `<prefix>/users/<ID>`, '\n'. A replay whose users give the same count and digest is the site's
// whole list.
struct SiteManifest {
    uint64_t generation = 0;
    uint64_t users = 0;
    std::string digest;
};

// The manifest's JSON payload.
std::string site_manifest_payload(const SiteManifest &manifest);

// Reads a manifest payload. Result 0; -1 with the reason in *why for anything but one JSON object
// with the three members above (others are ignored, for later versions).
int site_manifest_parse(const char *payload, size_t len, SiteManifest *out, std::string *why);

// The digest of a user list, fed in ascending byte order of ID.
struct SiteDigest {
    void *ctx = nullptr; // the hash state (OpenSSL's EVP_MD_CTX)
};

// Starts a digest. Result 0, or -1 (out of memory).
int site_digest_begin(SiteDigest *d);
// Adds the user `id` with its published payload.
void site_digest_add(SiteDigest *d, const std::string &id, const std::string &payload);
// The digest in lower-case hexadecimal; the state is released (also by site_digest_free).
std::string site_digest_end(SiteDigest *d);
void site_digest_free(SiteDigest *d);

// The manifest of the user list `users` (ID -> published payload) at `generation`: what the
// site's service publishes, and what a test publishes in its place. The digest is empty when
// the hash could not be started.
SiteManifest site_manifest_of(const std::map<std::string, std::string> &users, uint64_t generation);

// ---- Requests to the site --------------------------------------------------------------------
//
// A unit proposes, the site decides: `doortool site` publishes these on
// `<prefix>/units/<unit>/requests` (QoS 1, not retained) for the site's operator to approve.

// {"request":"enrol","id":"<ID>","name":"..","secured":true|false,"proof":true|false}; `proof`
// tells whether the card proved its key at the unit.
std::string site_request_enrol_payload(const std::string &id, const SiteUser &user, bool proof);

// {"request":"remove","id":"<ID>"}
std::string site_request_remove_payload(const std::string &id);

struct SiteUsers {
    sqlite3 *db = nullptr;
    bool in_transaction = false;
    size_t pending = 0;       // users written in the open transaction
    bool syncing = false;     // between site_users_sync_begin and _end
    bool sync_broken = false; // a write of this sync failed: its end removes nothing
    uint64_t applied = 0;     // users added, changed or removed since the open
    uint64_t unchanged = 0;   // messages that changed nothing
    uint64_t skipped = 0;     // malformed messages, bad IDs, rows the agent does not own
    sqlite3_stmt *owned = nullptr;
    sqlite3_stmt *present = nullptr;
    sqlite3_stmt *seen = nullptr;
    sqlite3_stmt *unseen = nullptr;
};

// Opens the user database at unit path `path` (created with its tables when missing). Result 0,
// or -1 with the reason in *why.
int site_users_open(SiteUsers *s, const char *path, std::string *why);

// Commits what is pending and closes the database.
void site_users_close(SiteUsers *s);

// Applies the message of `<prefix>/users/<id>` (payload `len` bytes; 0 removes). Bad input is
// logged and skipped (during a sync it still counts as heard, with its bytes). Result 1 when the
// table changed, 0 when not, -1 on a database failure (logged; the transaction is rolled back,
// and the sync under way can no longer remove anything).
int site_users_apply(SiteUsers *s, const std::string &id, const char *payload, size_t len);

// Starts a sync: from now on every ID heard is noted with its payload; the file says that the
// last sync did not end.
void site_users_sync_begin(SiteUsers *s);

// What the sync heard so far: *count IDs and *digest (the manifest's digest over them, in
// ascending byte order of ID, with the payloads as heard). Result 0, or -1 when there is no sync
// or a write of this sync failed (it cannot be shown complete).
int site_users_sync_heard(SiteUsers *s, uint64_t *count, std::string *digest);

// Ends a sync that was shown to have heard the site's whole list of manifest `generation`: the
// owned rows whose ID was not heard are removed and the file records the sync as complete with
// that generation. Result: the number removed, or -1 (no sync, or a database failure: nothing
// removed, the sync ended incomplete).
long site_users_sync_end(SiteUsers *s, uint64_t generation);

// Ends a sync without removing anything; the file still says the last sync did not end.
void site_users_sync_abandon(SiteUsers *s);

// Whether the last sync that began also ended (false before the first).
bool site_users_sync_complete(SiteUsers *s);

// Records `generation` as the manifest generation applied, inside the open transaction when
// there is one. Result 0, or -1 (nothing recorded).
int site_users_record_generation(SiteUsers *s, uint64_t generation);

// The manifest generation the last complete sync matched; -1 when none did.
int64_t site_users_generation(SiteUsers *s);

// Commits the open transaction, if any. Result 0 or -1.
int site_users_commit(SiteUsers *s);

// Applies the message of `<prefix>/schedules` (above; `len` 0: cleared, which changes nothing).
// Result 1 when the schedules were replaced, 0 when nothing changed (malformed, cleared, the
// generation applied already or older: each logged), -1 on a database failure (logged, nothing
// changed).
int site_schedules_apply(SiteUsers *s, const char *payload, size_t len);

// The generation of the schedules applied last; -1 when none were.
int64_t site_schedules_generation(SiteUsers *s);
