// The site agent: the unit's link to its site's MQTT broker, a process beside the daemon.
//
// One thread runs one loop (agent_step) over two sockets: the broker connection and the event
// socket on which the daemon hands over its access events (site_events.h).
//   - Users: the retained messages of `<prefix>/users/+` go into the unit's user table
//     (site_users.h). The broker keeps the unit's session (AGENT_SESSION_EXPIRY_S), so a unit
//     that comes back receives the changes made while it was away, not the whole site again.
//     The whole site is replayed (a sync) when there is no session (the first connection, a
//     session the broker lost or let expire, a sync cut short) and every `resync_hours`
//     (spread over a quarter of that either way): the broker sends every retained user again,
//     and once it has, the agent removes the users it owns that the site no longer has. The end
//     of the replay is marked by a message the agent sends itself on
//     `<prefix>/units/<unit>/sync` after the users subscription was acknowledged (the broker
//     delivers a client's messages in order).
//   - Events: each event the daemon sends is stored in the outbox (outbox.h) at once, published
//     with QoS 1 on `<prefix>/units/<unit>/events` and removed when the broker acknowledges it.
//     At most AGENT_INFLIGHT events are in the client library's hands. Each connection starts
//     with a fresh client and publishes every stored event again from the oldest, so an event
//     whose acknowledgement a lost connection or a restart took with it comes twice (consumers
//     drop repeats by unit and sequence) and none is lost.
//   - Status: `<prefix>/units/<unit>/status`, retained: online with the version, the door's
//     state and the outbox's figures, published at each connection and when the door changes;
//     offline by the broker's last will, or by the agent when it stops.
//   - Remote open: a message on `<prefix>/units/<unit>/open` (not retained; a retained one is
//     refused: it would open the door at every connection) is sent to the daemon's door socket
//     as the datagram of a SIP call. Who may publish it is the broker's access control.
// A lost connection is made again after 1 s, doubling to AGENT_RECONNECT_MAX_MS.
#pragma once

#include "agent/agent_config.h"
#include "agent/outbox.h"
#include "agent/site_users.h"

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

struct mosquitto;

constexpr size_t AGENT_INFLIGHT = 200;
// Packets read from the broker in one pass at most, before the daemon's events are served again.
constexpr size_t AGENT_READ_BURST = 256;
constexpr uint64_t AGENT_RECONNECT_MAX_MS = 30000;
constexpr const char *AGENT_VERSION = "0.1.0";
// How long the broker keeps a unit's session (its subscriptions and the user changes queued for
// it) after the unit went away.
constexpr uint32_t AGENT_SESSION_EXPIRY_S = 7 * 24 * 3600;

struct Agent {
    AgentConfig config;
    mosquitto *mqtt = nullptr;
    SiteUsers users;
    Outbox outbox;
    int event_sock = -1;
    bool connected = false;
    bool syncing = false;     // between the users subscription and the sync marker's return
    uint32_t connections = 0; // successful connections
    int users_mid = 0;        // message id of the users subscription
    std::unordered_map<int, uint64_t> inflight; // message id -> event sequence
    uint64_t handed_upto = 0;                   // highest sequence handed to the client library
    std::vector<uint64_t> acked;                // sequences acknowledged, to remove from the outbox
    int door = -1;                // -1 unknown, 0 closed, 1 open (from the daemon's events)
    bool status_due = false;      // the status changed since it was last published
    uint64_t reconnect_at_ms = 0; // monotonic ms of the next connection attempt; 0: now
    uint64_t backoff_ms = 1000;
    uint64_t events_received = 0;
    uint64_t events_published = 0;
    uint64_t users_synced = 0;    // completed syncs
    uint64_t applied_at_sync = 0; // users.applied when the sync began
    uint32_t sync_round = 0;      // syncs started; the sync marker carries it
    uint64_t resync_at_ms = 0;    // monotonic ms of the next full replay; 0: none planned
    std::minstd_rand random{std::random_device{}()};
    std::string topic_users; // <prefix>/users/
    std::string topic_events;
    std::string topic_status;
    std::string topic_open;
    std::string topic_sync;
};

// Opens the user table, the outbox and the event socket and makes the MQTT client. Result 0, or
// -1 with the reason in *why (everything opened is closed again).
int agent_start(Agent *a, const AgentConfig &config, std::string *why);

// One pass: connects when it is time, waits at most `timeout_ms` for the broker or the daemon,
// and serves what came. Result 0 (failures are logged and retried by later passes).
int agent_step(Agent *a, int timeout_ms);

// Publishes the offline status, disconnects and closes everything.
void agent_stop(Agent *a);
