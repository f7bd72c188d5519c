// The agent's durable outbox of access events (an SQLite file of its own).
//
// Every event the daemon hands over is stored before anything else happens to it, under the next
// sequence number of this unit (never reused, also across restarts: the rows' key grows by
// AUTOINCREMENT), and stays until the broker has acknowledged its publication. The outbox holds
// at most `max` events: a new one beyond that drops the oldest, and the drops are counted in the
// file. The file is written with full synchronisation: an event that was stored survives a
// power cut.
//
// Each outbox file has an epoch: 64 random bits (16 lower-case hexadecimal digits), made when
// the file is made and kept in it. Every event carries it beside its sequence, so the events of
// a new file (the old one lost with the package's purge or a replaced disk, its sequences starting
// at 1 again) are a new series: a consumer tells events apart by unit, epoch and sequence.
//
// The outbox also owns the events' delivery on the current connection: which stored events were
// handed to the MQTT client (by message id) and which the broker acknowledged (removed at the
// next outbox_flush). A new connection (outbox_connection_new) forgets what the last one held,
// so every stored event is handed out again from the oldest: an event whose acknowledgement a
// lost connection took with it goes twice, none is lost.
#pragma once

#include "app/site_events.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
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
    std::string epoch = {}; // the outbox's (set by outbox_after)
};

struct Outbox {
    sqlite3 *db = nullptr;
    size_t max = 0;
    size_t count = 0;     // events stored
    uint64_t dropped = 0; // events dropped for room, ever
    std::string epoch;    // this file's epoch (16 hexadecimal digits)
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *remove = nullptr;
    sqlite3_stmt *after = nullptr;
    std::string error; // the reason of the last failed write
    // Delivery on the current connection.
    std::unordered_map<int, uint64_t> inflight; // message id -> sequence handed to the client
    uint64_t handed_upto = 0;                   // highest sequence handed on this connection
    std::vector<uint64_t> acked;                // acknowledged, to remove from the file
};

// Opens (creating when missing) the outbox file at unit path `path`, holding at most `max`
// events. Result 0, or -1 with the reason in *why.
int outbox_open(Outbox *o, const char *path, size_t max, std::string *why);

void outbox_close(Outbox *o);

// Stores the events `events` (sequence numbers are assigned) in one transaction, dropping the
// oldest beyond the bound. Result 0, or -1 (nothing stored; o->error tells why; nothing logged).
int outbox_add(Outbox *o, const std::vector<SiteEventMsg> &events);

// Up to `limit` stored events whose sequence is above `after_seq`, oldest first.
std::vector<OutboxEvent> outbox_after(Outbox *o, uint64_t after_seq, size_t limit);

// Removes the events `seqs` (acknowledged) in one transaction. Result 0 (also for events that
// were gone), or -1 (none removed).
int outbox_remove(Outbox *o, const std::vector<uint64_t> &seqs);

// A new connection: nothing is handed out or awaited any more; the stored events go again from
// the oldest.
void outbox_connection_new(Outbox *o);

// The next stored events to hand to the client: those after the last one handed, as many as
// keep at most `window` awaiting acknowledgement, oldest first.
std::vector<OutboxEvent> outbox_to_send(Outbox *o, size_t window);

// Event `seq` was handed to the client as message `mid`.
void outbox_handed(Outbox *o, int mid, uint64_t seq);

// The broker answered message `mid`: `taken` (acknowledged) or refused (it goes again at the next
// connection). Result: the event's sequence, or 0 when `mid` is no event of this connection.
uint64_t outbox_answered(Outbox *o, int mid, bool taken);

// Removes the acknowledged events from the file. Result 0 (also with nothing to do), or -1 (they
// stay noted and are removed at a later call).
int outbox_flush(Outbox *o);

// The JSON an event is published as on `<prefix>/units/<unit>/events`:
//   {"unit":"U","epoch":"E","seq":N,"time":T,"event":"granted","id":"04A1B2C3"}
// ("epoch" is left out when the event has none).
// event: "granted", "refused", "proof_failed" (with "id"), "open" with "source":"sip" or
// "alarm" for a datagram that opened the door, and from a door contact "forced", "held" and
// "closed" (the last two with "open_s": seconds the door had been open).
std::string outbox_event_json(const std::string &unit, const OutboxEvent &event);
