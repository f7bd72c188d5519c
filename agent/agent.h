// The site agent: the unit's link to its site's MQTT broker, a process beside the daemon.
//
// One thread runs one loop (agent_step) over two sockets: the broker connection and the event
// socket on which the daemon hands over its access events (site_events.h). Only the TCP
// connection to the broker is made on a thread of its own (the client library's connect waits
// for it), so a broker that does not answer never stops the daemon's events from being read, and
// a stop waits for an attempt under way at most AGENT_STOP_CONNECT_WAIT_MS.
//   - Users: the retained messages of `<prefix>/users/+` go into the unit's user table
//     (site_users.h). The broker keeps the unit's session (AGENT_SESSION_EXPIRY_S), so a unit
//     that comes back receives the changes made while it was away, not the whole site again.
//     The whole site is replayed (a sync, site_sync.h) when there is no session (the first
//     connection, a session the broker lost or let expire, a sync that did not complete) and
//     every `resync_hours` (spread over a quarter of that either way). A sync removes the users
//     the site no longer has only when what it heard matches the site's manifest
//     (`<prefix>/manifest`); otherwise it removes nothing, the status says
//     "users":"incomplete", and a new sync follows after a back-off.
//   - Events: each event the daemon sends is stored in the outbox (outbox.h) at once, published
//     with QoS 1 on `<prefix>/units/<unit>/events` and removed when the broker acknowledges it;
//     the outbox keeps what was handed out and acknowledged. At most AGENT_INFLIGHT events are
//     in the client library's hands. Each connection starts with a fresh client and publishes
//     every stored event again from the oldest, so an event whose acknowledgement a lost
//     connection or a restart took with it comes twice (consumers drop repeats by unit and
//     sequence) and none is lost. An event the outbox cannot store (a full disk) is kept in
//     memory (at most AGENT_UNSTORED_MAX) and stored again every AGENT_STORE_RETRY_MS; while
//     that queue is full the event socket is not read, so the daemon keeps the rest in its ring
//     and sends them later.
//   - Status: `<prefix>/units/<unit>/status`, retained: online with the version, the door's
//     relay ("door") and, on a unit with a door contact, its state ("door_state": locked,
//     unlocked, open, forced, held, fault), the outbox's figures and the users' state ("syncing",
//     "complete", "incomplete"), published at each connection and when any of them changes; offline
//     by the broker's last will, or by the agent when it stops.
//   - Remote open: a message on `<prefix>/units/<unit>/open` (not retained; a retained one is
//     refused: it would open the door at every connection) is sent to the daemon's door socket
//     as the datagram of a SIP call. Who may publish it is the broker's access control.
// A lost connection is made again after 1 s, doubling to AGENT_RECONNECT_MAX_MS.
#pragma once

#include "agent/agent_config.h"
#include "agent/outbox.h"
#include "agent/site_sync.h"
#include "agent/site_users.h"
#include "app/site_events.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

constexpr size_t AGENT_INFLIGHT = 200;
// Packets read from the broker in one pass at most, before the daemon's events are served again.
constexpr size_t AGENT_READ_BURST = 256;
constexpr uint64_t AGENT_RECONNECT_MAX_MS = 30000;
// Events read from the daemon that the outbox could not store yet, kept in memory at most.
constexpr size_t AGENT_UNSTORED_MAX = 256;
constexpr uint64_t AGENT_STORE_RETRY_MS = 500;
// How long a stop waits for a connection attempt under way (a broker host that drops the TCP
// handshake holds it for minutes) before it leaves the attempt behind.
constexpr int AGENT_STOP_CONNECT_WAIT_MS = 2000;
constexpr const char *AGENT_VERSION = "0.1.0";
// The largest MQTT packet the agent takes, announced to an MQTT 5 broker in the CONNECT (Maximum
// Packet Size): the broker then never sends it a larger one (a user message is at most
// SITE_USER_PAYLOAD_MAX bytes, the manifest and markers far less). The client library reads
// every packet whole before anything can look at it, so over MQTT 3.1.1, which has no such
// announcement, only the broker's own max_packet_size bounds what the agent may have to hold.
constexpr uint32_t AGENT_MAX_PACKET_BYTES = 8 * 1024;
// How long the broker keeps a unit's session (its subscriptions and the user changes queued for
// it) after the unit went away.
constexpr uint32_t AGENT_SESSION_EXPIRY_S = 7 * 24 * 3600;

// One connection attempt, shared by the loop and the thread that makes it: the thread uses only
// this record and its client, so a stop may leave it behind (AGENT_STOP_CONNECT_WAIT_MS).
struct AgentConnect {
    mosquitto *mqtt = nullptr;
    std::string host;
    int port = 0;
    int keepalive_s = 0;
    bool v5 = false;         // MQTT 5: the CONNECT carries its properties
    bool v5_session = false; // MQTT 5 with a session lifetime
    std::atomic<bool> done{false};
    int rc = 0;
    int error = 0; // errno of rc MOSQ_ERR_ERRNO
};

struct Agent {
    AgentConfig config;
    mosquitto *mqtt = nullptr;
    SiteUsers users;
    SiteSync sync;
    Outbox outbox;
    int event_sock = -1;
    bool connected = false;
    uint32_t connections = 0; // successful connections
    // The connection attempt on its own thread (agent.cpp): the loop leaves the client alone
    // until the attempt's record says it is done, then joins the thread.
    bool connecting = false;
    std::thread connector;
    std::shared_ptr<AgentConnect> connect_job;
    std::vector<SiteEventMsg> unstored; // read from the daemon, not yet in the outbox
    bool store_failing = false;         // the last attempt to store them failed
    uint64_t store_retry_at_ms = 0;
    int door = -1;                // -1 unknown, 0 closed, 1 open (from the daemon's events)
    int door_state = -1;          // DoorState of the door contact; -1: none heard (no contact)
    bool status_due = false;      // the status changed since it was last published
    uint64_t reconnect_at_ms = 0; // monotonic ms of the next connection attempt; 0: now
    uint64_t backoff_ms = 1000;
    uint64_t events_received = 0;
    uint64_t events_published = 0;
    std::minstd_rand random{std::random_device{}()};
    std::string topic_users; // <prefix>/users/
    std::string topic_manifest;
    std::string topic_schedules; // <prefix>/schedules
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
