// door-site's service: one thread, one poll loop over its broker connection, its
// administration socket and its HTTP server (the console and the API, site_http.h).
//
// It owns the site's users in its store and is the only writer of `<prefix>/users/<ID>` and
// `<prefix>/manifest`. At every connection it makes the broker's retained users equal its own
// (a reconciliation round):
//   1. subscribe `<prefix>/site/sync` and `<prefix>/users/+`;
//   2. when the users subscription is acknowledged, publish a fresh random marker (32 hex
//      digits) on `<prefix>/site/sync`; the broker sends every retained user before it;
//   3. at the marker's return: publish every user whose retained payload differs from the
//      store's, clear (empty retained) every retained user the store does not have, then publish
//      the manifest.
// A round is made again when its marker has not come back within SITE_ROUND_TIMEOUT_MS, and
// repeated every SITE_ROUND_PERIOD_MS. With MQTT 5 the users are subscribed with no-local, so a
// user message that comes live is another writer's: the store's own is published over it.
// A change made by an operator publishes the changed users' messages, then the manifest.
//
// Its broker session is kept (fixed client ID, clean start off, a session lifetime), so the
// units' events and requests published while it is away reach it when it comes back. Each event
// is stored once per (unit, seq), with the user's name at that moment; each unit's status changes
// are recorded; enrol and remove requests wait for an operator unless the unit is listed in
// auto_approve.
//
// The administration socket (a Unix stream socket, mode 0600, in a directory made 0700) takes
// one command per connection (site_control.h) from root or the service's own user only
// (SO_PEERCRED); the peer's user name is the "who" of the audit.
//
// Home Assistant (site_ha.h) sees every unit the store knows as a device with a lock, an event
// entity and a last-user sensor, on state topics that the service publishes from its store and
// from what the units send. Its open command (not retained, exactly "OPEN") opens a known unit's
// door as an operator's `open` does only when `ha_open=yes`; every open it sends, taken or
// refused, is logged and audited as "home-automation".
#pragma once

#include "site/site_config.h"
#include "site/site_ha.h"
#include "site/site_http.h"
#include "site/site_store.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;

constexpr uint64_t SITE_RECONNECT_MAX_MS = 60 * 1000;
constexpr int SITE_SESSION_EXPIRY_S = 7 * 24 * 3600;
constexpr uint64_t SITE_PRUNE_PERIOD_MS = 3600 * 1000;
constexpr size_t SITE_CONTROL_CONNECTIONS_MAX = 32;
// Time a connection has to send its command and read the answer (not for `events --follow`).
constexpr uint64_t SITE_CONTROL_TIMEOUT_MS = 60 * 1000;
// A round whose marker has not come back by then is made again.
constexpr uint64_t SITE_ROUND_TIMEOUT_MS = 60 * 1000;
// Rounds repeat this often while connected.
constexpr uint64_t SITE_ROUND_PERIOD_MS = 3600 * 1000;
// Events kept in memory while the store refuses them (a full disk), past which they are lost.
constexpr size_t SITE_UNSAVED_MAX = 10000;
// Output a follower has not read yet, past which it is let go.
constexpr size_t SITE_FOLLOW_BUFFER_MAX = 1024 * 1024;

// One connection of the administration socket.
struct SiteControlConn {
    int fd = -1;
    uid_t uid = 0;
    std::string who;        // the peer's user name
    uint64_t opened_ms = 0; // when it was accepted
    std::string in;         // request bytes received so far
    std::string out;        // answer bytes not yet written
    bool answered = false;  // the exit frame is queued: close once `out` is written
    bool follow = false;    // `events --follow`: new events are sent as they come
    SiteEventFilter filter;
};

struct SiteService {
    SiteConfig config;
    SiteStore store;
    mosquitto *mqtt = nullptr;
    bool connected = false;
    uint64_t reconnect_at_ms = 0;
    uint64_t backoff_ms = 1000;
    uint64_t prune_at_ms = 0;
    int listen_fd = -1;
    std::string socket_path;
    std::vector<SiteControlConn> conns;

    std::string topic_users; // "<prefix>/users/"
    std::string topic_units; // "<prefix>/units/"
    std::string topic_sync;
    std::string topic_manifest;
    std::string topic_schedules; // "<prefix>/schedules": the site's schedules, one message

    // The reconciliation round (see above).
    bool reconciling = false;
    int users_mid = 0;
    std::string marker;
    std::map<std::string, std::string> heard; // retained users the broker sent: ID -> payload
    uint64_t round_started_ms = 0;
    uint64_t next_round_ms = 0; // 0: none planned (not connected, or a round is on)

    uint64_t rounds = 0; // completed reconciliation rounds
    // Events received (and acknowledged to the broker) that the store refused so far.
    std::deque<SiteEventRecord> unsaved;

    // Home Assistant (site_ha.h). Every unit's entries are published at the end of the first
    // round of each connection (when the broker has sent every unit's retained status), again
    // when Home Assistant says it is online, and a unit's as its status changes.
    SiteHaNames ha;
    bool ha_announced = false;                      // this connection's first announcement is made
    std::map<std::string, std::string> ha_versions; // unit -> its software version, as heard
    std::map<std::string, std::string> ha_configs;  // unit -> its configs last published

    // The console and the API (site_http.h), and each unit's outbox count as its last status
    // said.
    SiteHttp http;
    std::map<std::string, int64_t> unit_outbox;
};

// Opens the store, creates the administration socket and prunes the access log. Result 0, or -1
// with the reason in *why (nothing left open).
int site_service_start(SiteService *s, const SiteConfig &config, std::string *why);

// One pass of the loop: connects when due, waits at most `timeout_ms` for the broker or the
// administration socket, handles what came and prunes when due. Result 0.
int site_service_step(SiteService *s, int timeout_ms);

// Publishes the users `ids` as the store has them now, then the manifest (after a change the
// store made).
void site_service_users_changed(SiteService *s, const std::vector<std::string> &ids);

// Sends unit `unit` its open (QoS 0, not retained: an open that cannot arrive now never arrives
// later), audited as `who`. Result 0 sent, -1 not connected to the broker (nothing sent, the
// reason in *why).
int site_service_open(SiteService *s, const std::string &unit, const std::string &who,
                      std::string *why);

// Approves (applies) or rejects the request waiting for card `id`, as `who` (audited). Result 1
// done, 0 no request waits for it, -1 with the reason in *why.
int site_service_decide(SiteService *s, const std::string &id, bool approve, const std::string &who,
                        std::string *why);

// A change of a user's rules, as `user add` / `user edit` and the API make it: each of the
// validity's start, its end and the schedule is kept, set or cleared.
enum SiteRuleChange { SITE_RULE_KEEP, SITE_RULE_SET, SITE_RULE_CLEAR };
struct SiteUserRulesChange {
    SiteRuleChange from = SITE_RULE_KEEP;
    int64_t valid_from = 0; // seconds since the epoch (SITE_RULE_SET)
    SiteRuleChange until = SITE_RULE_KEEP;
    int64_t valid_until = 0;
    SiteRuleChange schedule = SITE_RULE_KEEP;
    std::string schedule_name;
};

// Applies `change` to *rules (a user's rules as they are): a schedule must be one of the site's,
// and a validity must end after it starts. Result true, or false with the reason in *why (*rules
// then half-changed: drop it).
bool site_service_rules_apply(SiteService *s, const SiteUserRulesChange &change,
                              SiteUserRecord *rules, std::string *why);

// Adds or changes user `id` with its name, secured mark and rules (those of `rules`), as `who`
// (audited), and publishes it when it changed, as `user add` / `user edit` do. Result 1 changed,
// 0 unchanged, -1 the store failed (s->store.error).
int site_service_user_write(SiteService *s, const std::string &id, const std::string &name,
                            bool secured, const SiteUserRecord &rules, const std::string &who);

// `schedule set`: schedule `name` becomes `windows` (each "DAYS HH:MM-HH:MM"), as `who`
// (audited), and the schedules are published when it changed. Result 1 set, 0 unchanged (with
// the windows' canonical text in *canonical), -1 a bad name or window, -2 the store failed (the
// reason in *why).
int site_service_schedule_set(SiteService *s, const std::string &name,
                              const std::vector<std::string> &windows, const std::string &who,
                              std::string *canonical, std::string *why);

// `schedule remove`: removes schedule `name`, as `who` (audited), and publishes the schedules.
// Result 1 removed, 0 no such schedule, 2 a user names it (nothing removed), -1 the store failed
// (s->store.error).
int site_service_schedule_remove(SiteService *s, const std::string &name, const std::string &who);

// Disconnects from the broker, closes every connection, the socket (removed) and the store.
void site_service_stop(SiteService *s);
