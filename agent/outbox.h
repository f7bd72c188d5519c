// The agent's durable outbox of access events (an SQLite file of its own).
//
// Every event the daemon hands over is stored before anything else happens to it, under the next
// sequence number of this unit (never reused, also across restarts: the rows' key grows by
// AUTOINCREMENT), and stays until the broker has acknowledged its publication. The outbox holds
// at most `max` events: a new one beyond that drops the oldest, and the drops are counted in the
// file. The file is written with full synchronisation: an event that was stored survives a
// power cut.
#pragma once

#include "app/site_events.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// An event as stored.
struct OutboxEvent {
    uint64_t seq;
    int64_t time_s;
    int kind; // SiteEventKind
    int detail;
    std::string id;
};

struct Outbox {
    sqlite3 *db = nullptr;
    size_t max = 0;
    size_t count = 0;     // events stored
    uint64_t dropped = 0; // events dropped for room, ever
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *remove = nullptr;
    sqlite3_stmt *after = nullptr;
};

// Opens (creating when missing) the outbox file at unit path `path`, holding at most `max`
// events. Result 0, or -1 with the reason in *why.
int outbox_open(Outbox *o, const char *path, size_t max, std::string *why);

void outbox_close(Outbox *o);

// Stores the events `events` (sequence numbers are assigned) in one transaction, dropping the
// oldest beyond the bound. Result 0, or -1 (nothing stored).
int outbox_add(Outbox *o, const std::vector<SiteEventMsg> &events);

// Up to `limit` stored events whose sequence is above `after_seq`, oldest first.
std::vector<OutboxEvent> outbox_after(Outbox *o, uint64_t after_seq, size_t limit);

// Removes the events `seqs` (acknowledged) in one transaction. Result 0 (also for events that
// were gone), or -1 (none removed).
int outbox_remove(Outbox *o, const std::vector<uint64_t> &seqs);

// The JSON an event is published as on `<prefix>/units/<unit>/events`:
//   {"unit":"U","seq":N,"time":T,"event":"granted","id":"04A1B2C3"}
// event: "granted", "refused", "proof_failed" (with "id"), or "open" with "source":"sip" or
// "alarm" for a datagram that opened the door.
std::string outbox_event_json(const std::string &unit, const OutboxEvent &event);
