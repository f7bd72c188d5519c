// The agent's durable outbox of access events. See outbox.h.
#include "agent/outbox.h"

#include "app/userdb_queries.h"
#include "platform/platform.h"

#include <cstdio>
#include <openssl/rand.h>
#include <sqlite3.h>

namespace {

// Keeps access events in an SQLite file until the broker has taken them, so a restart or a lost
// connection does not lose them. outbox_open comes first; outbox_add then appends batches and
// drops the oldest rows beyond the limit. For sending, outbox_to_send reads rows past handed_upto,
// outbox_handed ties each message ID to its row, outbox_answered moves taken rows to acked, and
// outbox_flush deletes those. outbox_connection_new rewinds the reading position, so rows still in
// the file are offered again. The counters in memory mirror the file and change only after a
// commit.
constexpr const char *OUTBOX_SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT "
    "NULL, kind INTEGER NOT NULL, detail INTEGER NOT NULL, id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS outbox_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO outbox_meta(name, value) VALUES('dropped', 0);";
// The epoch is stored as a 64-bit integer: a text of hexadecimal digits in this INTEGER column
// could be taken for a number and lose its leading zeros.
constexpr const char EPOCH_SQL[] =
    "INSERT OR IGNORE INTO outbox_meta(name, value) VALUES('epoch', ?1)";
// seq is left to AUTOINCREMENT, which does not reuse the numbers of deleted rows, so a new event
// sorts after those already handed over.
constexpr const char INSERT_SQL[] =
    "INSERT INTO outbox(time, kind, detail, id) VALUES(?1, ?2, ?3, ?4)";
constexpr const char REMOVE_SQL[] = "DELETE FROM outbox WHERE seq = ?1";
constexpr const char AFTER_SQL[] =
    "SELECT seq, time, kind, detail, id FROM outbox WHERE seq > ?1 ORDER BY seq LIMIT ?2";

using userdb_sql::exec;

// The integer `sql` answers on `db`; -1 when it answers none.
int64_t single_int(sqlite3 *db, const char *sql) {
    return userdb_sql::first_int(db, sql, nullptr, -1);
}

const char *event_name(int kind) {
    switch (kind) {
    case SITE_EVENT_GRANTED:
        return "granted";
    case SITE_EVENT_REFUSED:
        return "refused";
    case SITE_EVENT_PROOF_FAILED:
        return "proof_failed";
    case SITE_EVENT_DATAGRAM_OPEN:
        return "open";
    case SITE_EVENT_DOOR_FORCED:
        return "forced";
    case SITE_EVENT_DOOR_HELD:
        return "held";
    case SITE_EVENT_DOOR_CLOSED:
        return "closed";
    default:
        return "unknown";
    }
}

// Card ID texts are hexadecimal digits; anything else in a stored ID is left out of the JSON.
std::string json_safe_id(const std::string &id) {
    std::string out;
    for (char c : id)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            out.push_back(c);
    return out;
}

// Gives a new file its epoch (a file that has one keeps it) and reads it into o->epoch.
// Result 0 or -1.
int epoch_make(Outbox *o) {
    // Makes a random value each time, but INSERT OR IGNORE stores it only when the file has none;
    // an ignored insert also ends in SQLITE_DONE. That is why the value is read back instead of
    // used directly.
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return -1;
    uint64_t value = 0;
    // The first byte ends up highest: 01 followed by 02 gives 0x0102.
    for (unsigned char b : bytes)
        value = value << 8 | b;
    sqlite3_stmt *stmt = nullptr;
    const bool stored =
        sqlite3_prepare_v2(o->db, EPOCH_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(value)) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    if (!stored)
        return -1;
    const int64_t kept = single_int(o->db, "SELECT value FROM outbox_meta WHERE name = 'epoch'");
    char text[17];
    // The cast to unsigned undoes the signed storage: a stored -2 prints as fffffffffffffffe, and
    // 1 as 0000000000000001. Sixteen digits and the terminator fill the 17 bytes.
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(static_cast<uint64_t>(kept)));
    o->epoch = text;
    return 0;
}

} // namespace

int outbox_open(Outbox *o, const char *path, size_t max, std::string *why) {
    *o = Outbox{};
    o->max = max;
    char mapped[4096];
    if (plat_map_path(path, mapped, sizeof mapped) != 0) {
        *why = std::string("cannot map ") + path;
        return -1;
    }
    // The order matters: the statements can be prepared only once the schema has made their
    // tables. With WAL, synchronous = FULL syncs the log at each commit, so a committed event
    // survives a power cut.
    if (sqlite3_open_v2(mapped, &o->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK ||
        exec(o->db, "PRAGMA journal_mode = WAL") != 0 ||
        exec(o->db, "PRAGMA synchronous = FULL") != 0 || exec(o->db, OUTBOX_SCHEMA_SQL) != 0 ||
        sqlite3_prepare_v2(o->db, INSERT_SQL, -1, &o->insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(o->db, REMOVE_SQL, -1, &o->remove, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(o->db, AFTER_SQL, -1, &o->after, nullptr) != SQLITE_OK) {
        *why = std::string(path) + ": " + (o->db ? sqlite3_errmsg(o->db) : "out of memory");
        // The message is built before this call because sqlite3_errmsg needs the open handle.
        outbox_close(o);
        return -1;
    }
    (void)sqlite3_busy_timeout(o->db, 1000);
    if (epoch_make(o) != 0) {
        *why = std::string(path) + ": " + sqlite3_errmsg(o->db);
        outbox_close(o);
        return -1;
    }
    o->count = static_cast<size_t>(single_int(o->db, "SELECT count(*) FROM outbox"));
    o->dropped = static_cast<uint64_t>(
        single_int(o->db, "SELECT value FROM outbox_meta WHERE name = 'dropped'"));
    return 0;
}

// Statements are finalized first, since sqlite3_close refuses a connection that still has some.
// Null pointers are no-ops in both calls, so a half-opened outbox can be closed too. Numbers in
// acked that were not flushed are forgotten, and their rows stay in the file.
void outbox_close(Outbox *o) {
    sqlite3_finalize(o->insert);
    sqlite3_finalize(o->remove);
    sqlite3_finalize(o->after);
    sqlite3_close(o->db);
    *o = Outbox{};
}

// Stores the whole batch or none of it: inserts, dropping and the dropped counter share one
// transaction.
int outbox_add(Outbox *o, const std::vector<SiteEventMsg> &events) {
    if (events.empty())
        return 0;
    if (exec(o->db, "BEGIN IMMEDIATE") != 0) {
        o->error = sqlite3_errmsg(o->db);
        return -1;
    }
    bool ok = true;
    for (const SiteEventMsg &e : events) {
        // The ID field may fill its array without a terminator, so the precision bounds the copy
        // and the extra byte holds the end.
        char id[sizeof e.id + 1] = {};
        std::snprintf(id, sizeof id, "%.*s", static_cast<int>(sizeof e.id), e.id);
        sqlite3_reset(o->insert);
        ok = sqlite3_bind_int64(o->insert, 1, e.time_s) == SQLITE_OK &&
             sqlite3_bind_int(o->insert, 2, e.kind) == SQLITE_OK &&
             sqlite3_bind_int(o->insert, 3, e.detail) == SQLITE_OK &&
             sqlite3_bind_text(o->insert, 4, id, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_step(o->insert) == SQLITE_DONE;
        sqlite3_reset(o->insert);
        if (!ok)
            break;
    }
    size_t count = o->count + (ok ? events.size() : 0);
    // With max 100000, 99998 rows and 5 new events, count is 100003 and the 3 lowest seq go. A
    // batch larger than max loses its own first events too.
    const size_t drop = count > o->max ? count - o->max : 0;
    if (ok && drop > 0) {
        char sql[256];
        std::snprintf(sql, sizeof sql,
                      "DELETE FROM outbox WHERE seq IN (SELECT seq FROM outbox ORDER BY seq LIMIT "
                      "%llu); UPDATE outbox_meta SET value = value + %llu WHERE name = 'dropped'",
                      static_cast<unsigned long long>(drop), static_cast<unsigned long long>(drop));
        ok = exec(o->db, sql) == 0;
    }
    if (!ok || exec(o->db, "COMMIT") != 0) {
        // The message is copied before the rollback, which would replace it.
        o->error = sqlite3_errmsg(o->db);
        (void)exec(o->db, "ROLLBACK");
        return -1;
    }
    o->count = count - drop;
    if (drop > 0) {
        o->dropped += drop;
        std::printf("door-agent: outbox full, %llu oldest events dropped (%llu in all)\n",
                    static_cast<unsigned long long>(drop),
                    static_cast<unsigned long long>(o->dropped));
    }
    return 0;
}

// Rows come in ascending seq. A failed step ends the loop just as the last row does, so a short or
// empty result does not prove that nothing is left.
std::vector<OutboxEvent> outbox_after(Outbox *o, uint64_t after_seq, size_t limit) {
    std::vector<OutboxEvent> rows;
    sqlite3_reset(o->after);
    if (sqlite3_bind_int64(o->after, 1, static_cast<sqlite3_int64>(after_seq)) != SQLITE_OK ||
        sqlite3_bind_int64(o->after, 2, static_cast<sqlite3_int64>(limit)) != SQLITE_OK)
        return rows;
    while (sqlite3_step(o->after) == SQLITE_ROW) {
        OutboxEvent e;
        e.seq = static_cast<uint64_t>(sqlite3_column_int64(o->after, 0));
        e.time_s = sqlite3_column_int64(o->after, 1);
        e.kind = sqlite3_column_int(o->after, 2);
        e.detail = sqlite3_column_int(o->after, 3);
        const unsigned char *id = sqlite3_column_text(o->after, 4);
        e.id = id ? reinterpret_cast<const char *>(id) : "";
        e.epoch = o->epoch;
        rows.push_back(e);
    }
    // Resetting ends the read; a statement left open would keep holding its snapshot of the
    // database.
    sqlite3_reset(o->after);
    return rows;
}

int outbox_remove(Outbox *o, const std::vector<uint64_t> &seqs) {
    if (seqs.empty())
        return 0;
    if (exec(o->db, "BEGIN IMMEDIATE") != 0)
        return -1;
    size_t removed = 0;
    bool ok = true;
    for (uint64_t seq : seqs) {
        sqlite3_reset(o->remove);
        ok = sqlite3_bind_int64(o->remove, 1, static_cast<sqlite3_int64>(seq)) == SQLITE_OK &&
             sqlite3_step(o->remove) == SQLITE_DONE;
        sqlite3_reset(o->remove);
        if (!ok)
            break;
        // Counts rows really deleted, because outbox_add may already have dropped one that was in
        // flight.
        removed += static_cast<size_t>(sqlite3_changes(o->db));
    }
    if (!ok || exec(o->db, "COMMIT") != 0) {
        (void)exec(o->db, "ROLLBACK");
        return -1;
    }
    o->count = removed > o->count ? 0 : o->count - removed;
    return 0;
}

// Message IDs of the old connection mean nothing on the new one. acked is kept, as its rows still
// need deleting; until a flush does so, they are read again from position 0.
void outbox_connection_new(Outbox *o) {
    o->inflight.clear();
    o->handed_upto = 0;
}

std::vector<OutboxEvent> outbox_to_send(Outbox *o, size_t window) {
    // Also guards the subtraction below, which is unsigned and would wrap if more were in flight
    // than the window allows.
    if (o->inflight.size() >= window)
        return {};
    return outbox_after(o, o->handed_upto, window - o->inflight.size());
}

// Call in ascending seq, as outbox_to_send returns them: handed_upto takes the last value given.
// Until this call, outbox_to_send returns the same rows again.
void outbox_handed(Outbox *o, int mid, uint64_t seq) {
    o->inflight[mid] = seq;
    o->handed_upto = seq;
}

// Returns 0 for an unknown message ID, which no row uses because seq starts at 1. A message not
// taken frees its place in the window but keeps its row, which is offered again after
// outbox_connection_new.
uint64_t outbox_answered(Outbox *o, int mid, bool taken) {
    auto it = o->inflight.find(mid);
    if (it == o->inflight.end())
        return 0;
    const uint64_t seq = it->second;
    if (taken)
        o->acked.push_back(seq);
    o->inflight.erase(it);
    return seq;
}

int outbox_flush(Outbox *o) {
    if (o->acked.empty())
        return 0;
    // acked is cleared only once the delete is committed, so a failure leaves the list for the
    // next flush.
    if (outbox_remove(o, o->acked) != 0)
        return -1;
    o->acked.clear();
    return 0;
}

std::string outbox_event_json(const std::string &unit, const OutboxEvent &event) {
    char head[160];
    std::string json = "{\"unit\":\"" + unit + "\"";
    if (!event.epoch.empty())
        json += ",\"epoch\":\"" + json_safe_id(event.epoch) + "\"";
    // The fixed text, two numbers of at most 20 characters and the longest event name stay under
    // 80 characters, well within head.
    std::snprintf(head, sizeof head, ",\"seq\":%llu,\"time\":%lld,\"event\":\"%s\"",
                  static_cast<unsigned long long>(event.seq), static_cast<long long>(event.time_s),
                  event_name(event.kind));
    json += head;
    switch (event.kind) {
    case SITE_EVENT_DATAGRAM_OPEN:
        json += event.detail == 1 ? ",\"source\":\"sip\"" : ",\"source\":\"alarm\"";
        break;
    case SITE_EVENT_DOOR_FORCED: // the door's own: no card
        break;
    case SITE_EVENT_DOOR_HELD:
    case SITE_EVENT_DOOR_CLOSED:
        // A negative duration is written as 0.
        json += ",\"open_s\":" + std::to_string(event.detail < 0 ? 0 : event.detail);
        break;
    default:
        json += ",\"id\":\"" + json_safe_id(event.id) + "\"";
        break;
    }
    // Why a card was refused. A failed proof keeps its event name (what door-site has always
    // stored for it) and carries its reason as every refusal does.
    const char *reason = event.kind == SITE_EVENT_REFUSED ? site_refused_reason_name(event.detail)
                         : event.kind == SITE_EVENT_PROOF_FAILED
                             ? site_refused_reason_name(SITE_REFUSED_PROOF_FAILED)
                             : nullptr;
    // A refusal whose detail has no name still carries a reason, the one for unknown.
    if (event.kind == SITE_EVENT_REFUSED && !reason)
        reason = site_refused_reason_name(SITE_REFUSED_UNKNOWN);
    if (reason)
        json += std::string(",\"reason\":\"") + reason + "\"";
    json += "}";
    return json;
}
