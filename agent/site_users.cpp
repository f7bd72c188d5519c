// The site's users in the unit's user table. See site_users.h.
#include "agent/site_users.h"

#include "agent/site_json.h"
#include "app/userdb.h"
#include "app/userdb_queries.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <openssl/evp.h>
#include <sqlite3.h>

namespace {

// A row here is the site's claim on an ID: it lets the site's messages change or remove that user.
// `body` is the text site_user_payload writes for the user, not the bytes received. An ID in the
// user table without a claim was enrolled at the unit, and site_users_apply leaves it aside.
constexpr const char SITE_USERS_CREATE_SQL[] =
    "CREATE TABLE IF NOT EXISTS site_users(ID TEXT PRIMARY KEY, body TEXT NOT NULL)";
// Kept in the unit's database, unlike the temporary sync_seen, so it survives a restart: a process
// that stops in the middle of a sync finds 'complete' still 0 when it opens the table again.
constexpr const char SYNC_STATE_CREATE_SQL[] =
    "CREATE TABLE IF NOT EXISTS site_sync(name TEXT PRIMARY KEY, value INTEGER NOT NULL)";
// The sync's state, one integer a name: 'complete' (1 when the last sync that began ended),
// 'generation' (the manifest it matched) and 'schedules' (the schedules' generation applied).
constexpr const char SYNC_VALUE_SET_SQL[] = "INSERT OR REPLACE INTO site_sync VALUES(?1, ?2)";
constexpr const char SYNC_VALUE_SQL[] = "SELECT value FROM site_sync WHERE name = ?1";
constexpr const char OWNED_SQL[] = "SELECT body FROM site_users WHERE ID = ?1";
// The IDs a sync heard, with the exact payload each last carried (a BLOB: a malformed payload
// is kept byte for byte, as the site's digest covers it).
constexpr const char SEEN_CREATE_SQL[] = "CREATE TEMP TABLE IF NOT EXISTS sync_seen(ID TEXT "
                                         "PRIMARY KEY, body BLOB NOT NULL)";
// REPLACE keeps one row an ID: a user heard twice in one sync counts once, with the payload that
// came last.
constexpr const char SEEN_SQL[] = "INSERT OR REPLACE INTO sync_seen(ID, body) VALUES(?1, ?2)";
constexpr const char UNSEE_SQL[] = "DELETE FROM sync_seen WHERE ID = ?1";
// The digest depends on the order of the IDs. SQLite compares this text byte by byte, the order of
// the std::map in site_manifest_of, so both sides hash the same sequence.
constexpr const char SEEN_LIST_SQL[] = "SELECT ID, body FROM sync_seen ORDER BY ID";
constexpr const char OWN_SQL[] = "INSERT OR REPLACE INTO site_users(ID, body) VALUES(?1, ?2)";
constexpr const char DISOWN_SQL[] = "DELETE FROM site_users WHERE ID = ?1";
// Looks among the claimed IDs only, so a user enrolled at the unit cannot come up for removal. If
// sync_seen is empty, every claimed ID is listed, which is right only for a site whose manifest
// counts 0 users.
constexpr const char UNSEEN_SQL[] =
    "SELECT ID FROM site_users WHERE ID NOT IN (SELECT ID FROM sync_seen)";

// ---- The database ----------------------------------------------------------------------------

using userdb_sql::exec;

// Writes `value` of the sync's state under `name`. Result 0, or -1.
int sync_value_set(sqlite3 *db, const char *name, int64_t value) {
    // Opens no transaction of its own: inside an open one the value commits or rolls back with the
    // rest, outside one it is written at once. site_users_sync_end relies on the first,
    // site_users_sync_begin on the second.
    sqlite3_stmt *stmt = nullptr;
    const bool written =
        sqlite3_prepare_v2(db, SYNC_VALUE_SET_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int64(stmt, 2, value) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
    // Also reached when the prepare failed; finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    return written ? 0 : -1;
}

// The value of the sync's state under `name`; -1 when it has none or cannot be read.
int64_t sync_value(sqlite3 *db, const char *name) {
    // -1 cannot be mistaken for a stored value: the names hold 0 or 1, or a generation, which the
    // parsers bound to 0 up to 2^53.
    return userdb_sql::first_int(db, SYNC_VALUE_SQL, name, -1);
}

// Runs `sql` with text parameters `a` (and `b`). Result: rows changed, or -1.
int run(sqlite3 *db, const char *sql, const std::string &a, const std::string *b = nullptr) {
    // For INSERT OR REPLACE, SQLite does not count the row it displaced, so a successful write
    // gives 1 whether or not the ID was there. A DELETE that finds nothing gives 0, which is no
    // error.
    sqlite3_stmt *stmt = nullptr;
    int result = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, a.c_str(), static_cast<int>(a.size()), SQLITE_TRANSIENT) ==
            SQLITE_OK &&
        (!b || sqlite3_bind_text(stmt, 2, b->c_str(), static_cast<int>(b->size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK) &&
        sqlite3_step(stmt) == SQLITE_DONE)
        result = sqlite3_changes(db);
    sqlite3_finalize(stmt);
    return result;
}

// Steps a kept statement with `id`: 1 a row, 0 none, -1 failed. A row's first column (text)
// goes to *column when given.
int query(sqlite3_stmt *stmt, const std::string &id, std::string *column = nullptr) {
    // The statement is prepared once in site_users_open and used for each message, so it must be
    // reset before a parameter can be bound again.
    sqlite3_reset(stmt);
    if (sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        return -1;
    const int rc = sqlite3_step(stmt);
    int result = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
    if (result == 1 && column) {
        // Copied before the reset below, which ends the life of the pointer SQLite returned.
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        *column = text ? reinterpret_cast<const char *>(text) : "";
    }
    // Without this reset a statement stopped on a row would stay active and keep its read open
    // after the answer is known.
    sqlite3_reset(stmt);
    return result;
}

// Opens the batch the next writes go into, or joins the one already open, so callers may call it
// before each write. Result 0, or -1 with no transaction open.
int begin(SiteUsers *s) {
    if (s->in_transaction)
        return 0;
    // IMMEDIATE takes the write lock now. A plain BEGIN would take it at the first write, where
    // another writer could make a half-done user fail.
    if (exec(s->db, "BEGIN IMMEDIATE") != 0)
        return -1;
    s->in_transaction = true;
    s->pending = 0;
    return 0;
}

// Drops the whole open batch, not only the user that failed, so earlier users of the batch are
// lost with it. During a sync this sets sync_broken even if no transaction was open, because a
// failed BEGIN also means that a message was not noted.
void rollback(SiteUsers *s) {
    if (s->in_transaction)
        (void)exec(s->db, "ROLLBACK");
    // The IDs this transaction noted as heard went with it: the sync can no longer tell which
    // rows the site removed.
    if (s->syncing)
        s->sync_broken = true;
    s->in_transaction = false;
    s->pending = 0;
}

// Removes an owned user: its rows, the site's mark and rules, and the agent's claim. A mark or a
// rule this unit set stays: only the unit clears its own. Result 0 or -1.
int remove_owned(SiteUsers *s, const std::string &id) {
    // Needs an open transaction: if a later step fails, the caller's rollback brings back the
    // earlier ones, so the claim and the row go together. The last step accepts 0 rows.
    if (userdb_remove(s->db, id.c_str()) < 0 || userdb_unsecure_site(s->db, id.c_str()) != 0 ||
        userdb_rules_clear(s->db, id.c_str(), USERDB_MARK_SITE) != 0 ||
        run(s->db, DISOWN_SQL, id) < 0)
        return -1;
    return 0;
}

// Writes user `id` as `user` (payload `body`): added, or its row changed. The site sets and
// clears its own mark of the ID only; a mark this unit set stays whatever the site says.
// Result 0 or -1.
int write_owned(SiteUsers *s, const std::string &id, const SiteUser &user, const std::string &body,
                bool row_present) {
    // The caller has ruled out a row enrolled at the unit, so a row present here is the site's own
    // and is renamed. A claimed user whose row has gone (owned 1, present 0) is enrolled again.
    if (row_present ? userdb_rename(s->db, id.c_str(), user.name.c_str()) < 0
                    : userdb_site_enrol(s->db, id.c_str(), user.name.c_str()) != 1)
        return -1;
    if ((user.secured ? userdb_secure_site(s->db, id.c_str())
                      : userdb_unsecure_site(s->db, id.c_str())) != 0)
        return -1;
    // The rules are written as one set from this payload, so a bound the site has dropped does not
    // linger. A user with no rule left has the site's rules cleared instead.
    if (site_user_has_rules(user)) {
        AccessRules rules{};
        rules.has_from = user.has_from;
        rules.valid_from_s = user.valid_from;
        rules.has_until = user.has_until;
        rules.valid_until_s = user.valid_until;
        std::snprintf(rules.schedule, sizeof rules.schedule, "%s", user.schedule.c_str());
        std::snprintf(rules.set_by, sizeof rules.set_by, "%s", USERDB_MARK_SITE);
        if (userdb_rules_set(s->db, id.c_str(), rules) != 0)
            return -1;
    } else if (userdb_rules_clear(s->db, id.c_str(), USERDB_MARK_SITE) != 0) {
        return -1;
    }
    // The claim goes last and holds the new payload; the next message for this ID is compared with
    // it to tell whether anything changed.
    return run(s->db, OWN_SQL, id, &body) == 1 ? 0 : -1;
}

// Notes that this sync heard `id` with `payload` (`len` bytes; 0: the site removed it, so it is
// no longer heard). Result 0 or -1.
int note_heard(SiteUsers *s, const std::string &id, const char *payload, size_t len) {
    // An empty payload takes the ID out of the heard set. For one ID, payloads P1, P2 and then an
    // empty one leave no row; P1 and then P2 leave one row with P2. Taking out an ID that was
    // never noted succeeds too.
    sqlite3_stmt *stmt = len > 0 ? s->seen : s->unseen;
    sqlite3_reset(stmt);
    bool ok = sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()),
                                SQLITE_TRANSIENT) == SQLITE_OK;
    if (ok && len > 0)
        ok = sqlite3_bind_blob(stmt, 2, payload, static_cast<int>(len), SQLITE_TRANSIENT) ==
             SQLITE_OK;
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok ? 0 : -1;
}

// A whole number of seconds without sign, fraction or exponent, at most 2^53 (what every JSON
// reader holds exactly).
bool read_seconds(const SiteJsonValue &v, int64_t *out) {
    // 2^53 is 9007199254740992, 16 digits long. Any 16-digit number fits in an int64_t, so the
    // length limit keeps the loop from overflowing and the exact bound can be tested afterwards.
    // "0" passes, "007" does not.
    if (v.kind != SiteJsonValue::NUMBER || v.text.empty() || v.text.size() > 16 ||
        (v.text.size() > 1 && v.text[0] == '0'))
        return false;
    int64_t value = 0;
    for (char c : v.text) {
        // Refuses a sign, a point and an exponent alike: "-5", "1.0" and "1e3" all stop here,
        // although JSON allows them as numbers.
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > (int64_t{1} << 53))
        return false;
    *out = value;
    return true;
}

// Reports a database error and gives up the batch. The message is printed before the rollback,
// whose own statement would replace SQLite's last error. Returns -1 so that callers can pass it
// straight on.
int fail(SiteUsers *s, const std::string &id) {
    std::printf("door-agent: user %s: database error: %s\n", id.c_str(), sqlite3_errmsg(s->db));
    rollback(s);
    return -1;
}

} // namespace

// Accepts 4, 7 or 10 bytes as hexadecimal digits, without separators. The case must be uniform,
// because IDs are compared as text and one card must not have two spellings. "04a1b2c3" and
// "04A1B2C3" pass, "04A1b2C3" does not, and a 14-digit ID with a lower case letter does not.
// Digits alone pass at each of the three lengths.
bool site_user_id_valid(const std::string &id) {
    if (id.size() != 8 && id.size() != 14 && id.size() != 20)
        return false;
    bool lower = false;
    bool upper = false;
    for (char c : id) {
        if (c >= 'a' && c <= 'f')
            lower = true;
        else if (c >= 'A' && c <= 'F')
            upper = true;
        else if (c < '0' || c > '9')
            return false;
    }
    // A 125 kHz card's text is lower case and 8 digits long; a UID's is upper case.
    return !(lower && upper) && !(lower && id.size() != 8);
}

// The limit is in bytes, not characters, so a name with accents may hold fewer letters. An empty
// name passes. *why is written only when the name is refused.
bool site_name_valid(const std::string &name, std::string *why) {
    if (name.size() > SITE_USER_NAME_BYTES) {
        *why = "a name is at most " + std::to_string(SITE_USER_NAME_BYTES) + " bytes";
        return false;
    }
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        const size_t n = site_utf8_sequence(name, i, &cp);
        if (n == 0) {
            *why = "a name must be UTF-8 text";
            return false;
        }
        if (site_control_code(cp)) {
            *why = "a name must not hold control characters";
            return false;
        }
        // Steps over the whole sequence just decoded, so the next round starts at a character and
        // not at a continuation byte.
        i += n;
    }
    return true;
}

// Members it does not know are ignored, and absent ones keep SiteUser's defaults. *out is written
// only when all is well. site_users_apply decides by *why and not by the result, so each refusal
// has to leave a reason there.
int site_user_parse(const char *payload, size_t len, SiteUser *out, std::string *why) {
    std::map<std::string, SiteJsonValue> members;
    if (site_json_object(payload, len, &members, why) != 0)
        return -1;
    SiteUser user;
    if (const auto name = members.find("name"); name != members.end()) {
        if (name->second.kind != SiteJsonValue::STRING) {
            *why = "\"name\" must be one string";
            return -1;
        }
        std::string name_why;
        if (!site_name_valid(name->second.text, &name_why)) {
            *why = "\"name\": " + name_why;
            return -1;
        }
        user.name = name->second.text;
    }
    if (const auto secured = members.find("secured"); secured != members.end()) {
        if (secured->second.kind != SiteJsonValue::BOOLEAN) {
            *why = "\"secured\" must be true or false";
            return -1;
        }
        user.secured = secured->second.boolean;
    }
    if (const auto from = members.find("valid_from"); from != members.end()) {
        if (!read_seconds(from->second, &user.valid_from)) {
            *why = "\"valid_from\" must be whole seconds since the epoch";
            return -1;
        }
        // A flag beside the value, because 0 is itself a valid number of seconds and could not
        // stand for "no bound".
        user.has_from = true;
    }
    if (const auto until = members.find("valid_until"); until != members.end()) {
        if (!read_seconds(until->second, &user.valid_until)) {
            *why = "\"valid_until\" must be whole seconds since the epoch";
            return -1;
        }
        user.has_until = true;
    }
    if (const auto schedule = members.find("schedule"); schedule != members.end()) {
        if (schedule->second.kind != SiteJsonValue::STRING ||
            !access_schedule_name_valid(schedule->second.text)) {
            *why = "\"schedule\" must be a schedule's name";
            return -1;
        }
        user.schedule = schedule->second.text;
    }
    *out = user;
    return 0;
}

SiteUser site_user_named(const std::string &name, bool secured) {
    SiteUser user;
    user.name = name;
    user.secured = secured;
    return user;
}

bool site_user_has_rules(const SiteUser &user) {
    return user.has_from || user.has_until || !user.schedule.empty();
}

// The one written form of a user: members in a fixed order, defaults left out. The same user
// therefore always gives the same bytes, which the comparison in site_users_apply and the site's
// digest both need. Changing the order or adding a default member would make stored bodies differ
// and change digests.
std::string site_user_payload(const SiteUser &user) {
    // A user without rules has the payload it always had: the manifests of sites that use none
    // stay as they were.
    std::string json = "{\"name\":" + site_json_string(user.name);
    if (user.secured)
        json += ",\"secured\":true";
    if (user.has_from)
        json += ",\"valid_from\":" + std::to_string(user.valid_from);
    if (user.has_until)
        json += ",\"valid_until\":" + std::to_string(user.valid_until);
    if (!user.schedule.empty())
        json += ",\"schedule\":" + site_json_string(user.schedule);
    return json + "}";
}

std::string site_manifest_payload(const SiteManifest &manifest) {
    // Large enough for the longest manifest: 36 bytes of fixed text, two numbers of up to 20
    // digits and a 64-digit digest make 140, and 141 with the terminator.
    char text[160];
    std::snprintf(text, sizeof text,
                  "{\"generation\":%" PRIu64 ",\"users\":%" PRIu64 ",\"digest\":\"%s\"}",
                  manifest.generation, manifest.users, manifest.digest.c_str());
    return text;
}

namespace {

// An unsigned decimal integer without sign, fraction or exponent, at most 2^53 (what every JSON
// reader holds exactly).
bool read_count(const SiteJsonValue &v, uint64_t *out) {
    // The same bounds as read_seconds: at most 16 digits, so the sum cannot overflow before it is
    // compared with 2^53.
    if (v.kind != SiteJsonValue::NUMBER || v.text.empty() || v.text.size() > 16 ||
        (v.text.size() > 1 && v.text[0] == '0'))
        return false;
    uint64_t value = 0;
    for (char c : v.text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > (uint64_t{1} << 53))
        return false;
    *out = value;
    return true;
}

// A SHA-256 as 64 lower case hexadecimal digits, the form site_digest_end writes. Upper case is
// refused, so two digests can be compared as plain text.
bool digest_text(const SiteJsonValue &v) {
    if (v.kind != SiteJsonValue::STRING || v.text.size() != 64)
        return false;
    for (char c : v.text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

// All three members are required, since a count or a digest alone could not show that the whole
// list was heard. Other members are ignored, and *out is untouched on failure.
int site_manifest_parse(const char *payload, size_t len, SiteManifest *out, std::string *why) {
    std::map<std::string, SiteJsonValue> members;
    if (site_json_object(payload, len, &members, why) != 0)
        return -1;
    const auto generation = members.find("generation");
    const auto users = members.find("users");
    const auto digest = members.find("digest");
    if (generation == members.end() || users == members.end() || digest == members.end()) {
        *why = "\"generation\", \"users\" and \"digest\" are required";
        return -1;
    }
    SiteManifest manifest;
    if (!read_count(generation->second, &manifest.generation)) {
        *why = "\"generation\" is malformed";
        return -1;
    }
    if (!read_count(users->second, &manifest.users)) {
        *why = "\"users\" is malformed";
        return -1;
    }
    if (!digest_text(digest->second)) {
        *why = "\"digest\" is malformed";
        return -1;
    }
    manifest.digest = digest->second.text;
    *out = manifest;
    return 0;
}

// Begin, any number of adds, then end or free: the context belongs to *d until one of the last two
// releases it. After a failed begin the context is null, adds do nothing and the end gives an
// empty text.
int site_digest_begin(SiteDigest *d) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        d->ctx = nullptr;
        return -1;
    }
    d->ctx = ctx;
    return 0;
}

// Hashes the ID, a newline, the payload and a newline. The separators keep the ID and payload
// apart, so moving a byte from one to the other changes the digest. Entries must be added in the
// byte order of their IDs.
void site_digest_add(SiteDigest *d, const std::string &id, const std::string &payload) {
    EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(d->ctx);
    if (!ctx)
        return;
    (void)EVP_DigestUpdate(ctx, id.data(), id.size());
    (void)EVP_DigestUpdate(ctx, "\n", 1);
    (void)EVP_DigestUpdate(ctx, payload.data(), payload.size());
    (void)EVP_DigestUpdate(ctx, "\n", 1);
}

// Writes each byte as two digits, high half first: 0xA7 becomes "a7". The context is released
// whether or not the hash succeeded, and an empty text means failure.
std::string site_digest_end(SiteDigest *d) {
    EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(d->ctx);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    std::string text;
    if (ctx && EVP_DigestFinal_ex(ctx, hash, &size) == 1) {
        static constexpr char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(digits[hash[i] >> 4]);
            text.push_back(digits[hash[i] & 0x0F]);
        }
    }
    site_digest_free(d);
    return text;
}

void site_digest_free(SiteDigest *d) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(d->ctx));
    d->ctx = nullptr;
}

// Resets *s without closing anything, so it must not be called on one that is open. On success the
// handle and the four kept statements belong to *s until site_users_close.
int site_users_open(SiteUsers *s, const char *path, std::string *why) {
    *s = SiteUsers{};
    char reason[USERDB_REASON_BYTES] = {};
    const int opened = userdb_admin_open(path, true, &s->db, reason);
    if (opened != 0) {
        *why = std::string("cannot open ") + path + ": " +
               (opened == USERDB_ADMIN_NO_PATH ? "no such unit path" : reason);
        return -1;
    }
    // The order matters: a statement can only be prepared once its table exists, and temp_store is
    // set before sync_seen is created because changing it drops existing temporary tables.
    if ((!userdb_table_exists(s->db) && userdb_create_table(s->db) != 0) ||
        userdb_marks_prepare(s->db) != 0 || userdb_rules_prepare(s->db) != 0 ||
        exec(s->db, SITE_USERS_CREATE_SQL) != 0 || exec(s->db, SYNC_STATE_CREATE_SQL) != 0 ||
        exec(s->db, "PRAGMA temp_store = MEMORY") != 0 || exec(s->db, SEEN_CREATE_SQL) != 0 ||
        sqlite3_prepare_v2(s->db, OWNED_SQL, -1, &s->owned, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db, userdb_sql::ID_ENROLLED_SQL, -1, &s->present, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(s->db, SEEN_SQL, -1, &s->seen, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db, UNSEE_SQL, -1, &s->unseen, nullptr) != SQLITE_OK) {
        *why = std::string(path) + ": " + sqlite3_errmsg(s->db);
        // Closes a half-opened state as well: statements not yet prepared are null and finalizing
        // them does nothing. The error text is taken first, while the handle still exists.
        site_users_close(s);
        return -1;
    }
    return 0;
}

void site_users_close(SiteUsers *s) {
    // Makes a second close harmless, since *s is reset at the end. The open batch is committed
    // before the statements and the handle go, or its users would be lost.
    if (!s->db)
        return;
    (void)site_users_commit(s);
    sqlite3_finalize(s->owned);
    sqlite3_finalize(s->present);
    sqlite3_finalize(s->seen);
    sqlite3_finalize(s->unseen);
    userdb_admin_close(s->db);
    *s = SiteUsers{};
}

// Applies one user message. Result 1 when the user table was changed, 0 when nothing had to change
// or the message was skipped, -1 on a database error, after which the open batch has been rolled
// back.
int site_users_apply(SiteUsers *s, const std::string &id, const char *payload, size_t len) {
    SiteUser user;
    std::string why;
    if (!site_user_id_valid(id))
        why = "bad ID";
    else if (len > SITE_USER_PAYLOAD_MAX)
        why = "larger than 1024 bytes";
    else if (len > 0)
        (void)site_user_parse(payload, len, &user, &why);
    // A refused message changes no user and is no error to the caller.
    if (!why.empty()) {
        if (why == "bad ID")
            std::printf("door-agent: user topic with a bad ID skipped\n");
        else
            std::printf("door-agent: user %s: %s; skipped\n", id.c_str(), why.c_str());
        ++s->skipped;
        // A malformed message still says the user exists on the site: the row it replaced (if
        // any) is kept rather than removed by the sync, and its bytes count in what the sync
        // compares with the site's manifest.
        if (s->syncing && (begin(s) != 0 || note_heard(s, id, payload, len) != 0))
            return fail(s, id);
        return 0;
    }
    if (begin(s) != 0)
        return fail(s, id);
    // Noted before the cases below are told apart, so an entry left aside for a user of the unit
    // still counts. The site's manifest lists it, and without it the digests would never agree.
    if (s->syncing && note_heard(s, id, payload, len) != 0)
        return fail(s, id);
    std::string stored;
    // Two questions decide the case: is the ID claimed by the site, and is it in the user table.
    // Not claimed but present means enrolled at the unit, and the site's entry must not overwrite
    // it.
    const int owned = query(s->owned, id, &stored);
    const int present = query(s->present, id);
    if (owned < 0 || present < 0)
        return fail(s, id);
    int changed = 0;
    if (len == 0) {
        // A removal of an ID the site never claimed does nothing, so an empty message cannot
        // delete a user enrolled at the unit.
        if (owned == 1) {
            if (remove_owned(s, id) != 0)
                return fail(s, id);
            changed = 1;
        }
    } else if (owned == 0 && present == 1) {
        std::printf("door-agent: user %s is enrolled at this unit; the site's entry left aside\n",
                    id.c_str());
        ++s->skipped;
    } else {
        // Compared in written form, not as received: a payload with other spacing or member order
        // but the same content counts as unchanged. This is what makes a replay cheap, as most
        // retained users repeat what is stored.
        const std::string body = site_user_payload(user);
        if (owned == 1 && present == 1 && body == stored) {
            ++s->unchanged;
        } else {
            if (write_owned(s, id, user, body, present == 1) != 0)
                return fail(s, id);
            changed = 1;
        }
    }
    s->applied += static_cast<uint64_t>(changed);
    // Unchanged users count toward the batch too, because during a sync each of them has written a
    // row to sync_seen. When this commit fails the whole batch is gone, not just this user.
    if (++s->pending >= SITE_USERS_BATCH && site_users_commit(s) != 0)
        return -1;
    return changed;
}

// Work from before the sync is committed first. The heard set is then emptied and 'complete' set
// to 0 outside any transaction, so an interruption from here on is remembered.
void site_users_sync_begin(SiteUsers *s) {
    (void)site_users_commit(s);
    (void)exec(s->db, "DELETE FROM sync_seen");
    (void)sync_value_set(s->db, "complete", 0);
    // The flags are set last: a rollback in the commit above belongs to the earlier work and must
    // not mark the new sync as broken.
    s->syncing = true;
    s->sync_broken = false;
}

int site_users_sync_heard(SiteUsers *s, uint64_t *count, std::string *digest) {
    // sync_broken must be tested as well as the commit: a batch rolled back earlier took its heard
    // IDs along, and the set would look shorter than what the broker sent. The sync stays open on
    // failure, for the caller to end or abandon.
    if (!s->syncing || site_users_commit(s) != 0 || s->sync_broken)
        return -1;
    SiteDigest d;
    sqlite3_stmt *stmt = nullptr;
    if (site_digest_begin(&d) != 0)
        return -1;
    if (sqlite3_prepare_v2(s->db, SEEN_LIST_SQL, -1, &stmt, nullptr) != SQLITE_OK) {
        site_digest_free(&d);
        return -1;
    }
    uint64_t n = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        // Never empty, as note_heard stores a row only for a payload with bytes in it. The bytes
        // go to the digest exactly as received, malformed ones included.
        const void *body = sqlite3_column_blob(stmt, 1);
        const int body_len = sqlite3_column_bytes(stmt, 1);
        site_digest_add(
            &d, id ? id : "",
            std::string(static_cast<const char *>(body), static_cast<size_t>(body_len)));
        ++n;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        site_digest_free(&d);
        return -1;
    }
    *digest = site_digest_end(&d);
    *count = n;
    // The digest is empty only when hashing failed, and that must not pass for a heard list.
    return digest->empty() ? -1 : 0;
}

// Keeps the users already applied and removes none. 'complete' stays 0, so the stored state still
// says that the last sync did not finish. Does nothing when no sync is running.
void site_users_sync_abandon(SiteUsers *s) {
    if (!s->syncing)
        return;
    (void)site_users_commit(s);
    (void)exec(s->db, "DELETE FROM sync_seen");
    s->syncing = false;
    s->sync_broken = false;
}

// Removes the claimed users this sync did not hear. It compares nothing itself: the caller must
// first have found site_users_sync_heard equal to the manifest of `generation`. Result: the users
// removed, or -1.
long site_users_sync_end(SiteUsers *s, uint64_t generation) {
    if (!s->syncing)
        return -1;
    if (site_users_commit(s) != 0 || s->sync_broken) {
        site_users_sync_abandon(s);
        return -1;
    }
    // The sync is over before the removals begin, so a rollback further down no longer marks it as
    // broken; it only restores the removed users.
    s->syncing = false;
    if (begin(s) != 0)
        return -1;
    sqlite3_stmt *stmt = nullptr;
    long removed = 0;
    if (sqlite3_prepare_v2(s->db, UNSEEN_SQL, -1, &stmt, nullptr) != SQLITE_OK) {
        rollback(s);
        return -1;
    }
    // The list is read first: rows are not removed under a running query.
    std::string ids;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        ids += text ? reinterpret_cast<const char *>(text) : "";
        // Each ID ends with a newline, which cannot occur in a claimed ID since those are
        // hexadecimal digits. "04A1B2C3\n04D5E6F7\n" gives two IDs, and the search in the loop
        // below always finds its end.
        ids.push_back('\n');
    }
    sqlite3_finalize(stmt);
    size_t pos = 0;
    while (pos < ids.size()) {
        const size_t end = ids.find('\n', pos);
        const std::string id = ids.substr(pos, end - pos);
        pos = end + 1;
        if (remove_owned(s, id) != 0) {
            (void)fail(s, id);
            return -1;
        }
        ++removed;
    }
    (void)exec(s->db, "DELETE FROM sync_seen");
    // In the same transaction as the removals: either the users are gone and the generation is
    // recorded, or neither. Were the record to commit first, a crash could leave removed users in
    // place under a sync marked complete.
    if (sync_value_set(s->db, "complete", 1) != 0 ||
        site_users_record_generation(s, generation) != 0) {
        (void)fail(s, "(sync)");
        return -1;
    }
    if (site_users_commit(s) != 0)
        return -1;
    // Counted only after the commit, so removals that were rolled back do not show in the total.
    s->applied += static_cast<uint64_t>(removed);
    return removed;
}

bool site_users_sync_complete(SiteUsers *s) {
    return sync_value(s->db, "complete") == 1;
}

int site_users_record_generation(SiteUsers *s, uint64_t generation) {
    // Joins the open batch if there is one, so the generation is not stored ahead of the user
    // changes that came before it. The cast is exact for a parsed generation, at most 2^53.
    return sync_value_set(s->db, "generation", static_cast<int64_t>(generation));
}

int64_t site_users_generation(SiteUsers *s) {
    // -1 when no sync has recorded a generation yet, which no manifest can carry.
    return sync_value(s->db, "generation");
}

// Ends the open batch; with none open it succeeds without touching the database, so it can be
// called at any point. A failed COMMIT is rolled back, which leaves no transaction behind and,
// during a sync, breaks that sync.
int site_users_commit(SiteUsers *s) {
    if (!s->in_transaction)
        return 0;
    if (exec(s->db, "COMMIT") != 0) {
        std::printf("door-agent: user table commit failed: %s\n", sqlite3_errmsg(s->db));
        rollback(s);
        return -1;
    }
    s->in_transaction = false;
    s->pending = 0;
    return 0;
}

SiteManifest site_manifest_of(const std::map<std::string, std::string> &users,
                              uint64_t generation) {
    // The publishing side of what site_users_sync_heard computes: the map's byte order and the
    // same site_digest_add give the same digest for the same IDs and payloads.
    SiteManifest manifest;
    manifest.generation = generation;
    manifest.users = users.size();
    SiteDigest d;
    if (site_digest_begin(&d) != 0)
        return manifest;
    for (const auto &[id, payload] : users)
        site_digest_add(&d, id, payload);
    manifest.digest = site_digest_end(&d);
    return manifest;
}

std::string site_request_enrol_payload(const std::string &id, const SiteUser &user, bool proof) {
    // The ID is written as it stands, without escaping, so it must be one that site_user_id_valid
    // accepts. `secured` is written even when false, unlike in site_user_payload, and the user's
    // time bounds and schedule are not carried.
    return "{\"request\":\"enrol\",\"id\":\"" + id + "\",\"name\":" + site_json_string(user.name) +
           ",\"secured\":" + (user.secured ? "true" : "false") +
           ",\"proof\":" + (proof ? "true" : "false") + "}";
}

std::string site_request_remove_payload(const std::string &id) {
    return "{\"request\":\"remove\",\"id\":\"" + id + "\"}";
}

int site_schedules_parse(const char *payload, size_t len, SiteSchedules *out, std::string *why) {
    std::map<std::string, SiteJsonValue> members;
    if (site_json_object(payload, len, &members, why) != 0)
        return -1;
    SiteSchedules list;
    const auto generation = members.find("generation");
    int64_t g = 0;
    // Uses read_seconds for its range, 0 up to 2^53, so the generation fits both the uint64_t here
    // and the signed column it is stored in.
    if (generation == members.end() || !read_seconds(generation->second, &g)) {
        *why = "\"generation\" must be a whole number";
        return -1;
    }
    list.generation = static_cast<uint64_t>(g);
    const auto schedules = members.find("schedules");
    if (schedules == members.end() || schedules->second.kind != SiteJsonValue::NESTED) {
        *why = "\"schedules\" must be an object";
        return -1;
    }
    std::map<std::string, SiteJsonValue> named;
    // The nested object arrives as its own JSON text and is read by the same parser a second time,
    // which gives each schedule's name with its text.
    if (site_json_object(schedules->second.text.data(), schedules->second.text.size(), &named,
                         why) != 0) {
        *why = "\"schedules\": " + *why;
        return -1;
    }
    for (const auto &[name, value] : named) {
        if (!access_schedule_name_valid(name) || value.kind != SiteJsonValue::STRING) {
            *why = "a schedule is a name and a text of windows";
            return -1;
        }
        std::vector<AccessWindow> windows;
        size_t at = 0;
        // Splits the text at semicolons. "A;B" gives two windows, a trailing semicolon adds none,
        // and an empty text gives a schedule without windows. An empty piece between two
        // semicolons is still handed to access_window_parse.
        while (at < value.text.size()) {
            size_t end = value.text.find(';', at);
            if (end == std::string::npos)
                end = value.text.size();
            AccessWindow w{};
            std::string window_why;
            if (access_window_parse(value.text.substr(at, end - at), &w, &window_why) != 0) {
                *why = "schedule " + name + ": " + window_why;
                return -1;
            }
            windows.push_back(w);
            at = end + 1;
        }
        if (windows.size() > ACCESS_WINDOWS_MAX) {
            *why = "schedule " + name + " has more than " + std::to_string(ACCESS_WINDOWS_MAX) +
                   " windows";
            return -1;
        }
        list.schedules[name] = std::move(windows);
    }
    *out = std::move(list);
    return 0;
}

// Writes what site_schedules_parse reads, with the windows joined by semicolons. The map keeps the
// names sorted, so the same list gives the same text.
std::string site_schedules_payload(const SiteSchedules &list) {
    std::string json = "{\"generation\":" + std::to_string(list.generation) + ",\"schedules\":{";
    bool first = true;
    for (const auto &[name, windows] : list.schedules) {
        std::string text;
        for (const AccessWindow &w : windows)
            text += (text.empty() ? "" : ";") + access_window_text(w);
        json += (first ? "" : ",") + site_json_string(name) + ":" + site_json_string(text);
        first = false;
    }
    return json + "}}";
}

int64_t site_schedules_generation(SiteUsers *s) {
    return sync_value(s->db, "schedules");
}

// Result 1 when a newer set was applied, 0 when the payload was empty, refused or not newer, -1 on
// a database error. A refused set leaves the stored one and its generation as they are.
int site_schedules_apply(SiteUsers *s, const char *payload, size_t len) {
    if (len == 0) {
        std::printf(
            "door-agent: the broker has no schedules of the site; the unit keeps its own\n");
        return 0;
    }
    SiteSchedules list;
    std::string why;
    if (len > SITE_SCHEDULES_PAYLOAD_MAX) {
        std::printf("door-agent: schedules larger than %zu bytes refused\n",
                    SITE_SCHEDULES_PAYLOAD_MAX);
        return 0;
    }
    if (site_schedules_parse(payload, len, &list, &why) != 0) {
        std::printf("door-agent: schedules refused: %s; the unit keeps its own\n", why.c_str());
        return 0;
    }
    // With none applied this is -1, so even generation 0 is accepted. With 5 applied, 6 goes on, 5
    // (the retained copy sent again) ends quietly and 4 is ignored with a message.
    const int64_t applied = site_schedules_generation(s);
    if (static_cast<int64_t>(list.generation) <= applied) {
        if (static_cast<int64_t>(list.generation) < applied)
            std::printf("door-agent: schedules of generation %" PRIu64
                        " ignored: generation %" PRId64 " is applied\n",
                        list.generation, applied);
        return 0;
    }
    // The users' open batch first: the schedules go in a transaction of their own.
    if (site_users_commit(s) != 0 || begin(s) != 0)
        return fail(s, "(schedules)");
    // Removal, new schedules and generation share one transaction: if any step fails, the earlier
    // set and its generation return, and the same payload can be applied again later.
    if (userdb_schedule_remove(s->db, nullptr, USERDB_MARK_SITE) != 0)
        return fail(s, "(schedules)");
    for (const auto &[name, windows] : list.schedules)
        if (userdb_schedule_set(s->db, name.c_str(), USERDB_MARK_SITE, windows.data(),
                                windows.size()) != 0)
            return fail(s, "(schedules)");
    if (sync_value_set(s->db, "schedules", static_cast<int64_t>(list.generation)) != 0)
        return fail(s, "(schedules)");
    if (site_users_commit(s) != 0)
        return -1;
    std::printf("door-agent: %zu schedules of the site applied (generation %" PRIu64 ")\n",
                list.schedules.size(), list.generation);
    return 1;
}
