// The replay of the site's users (a sync), and the rule that lets it remove anything: the agent
// removes a user only when it has heard the site's whole list.
//
// A sync subscribes again to `<prefix>/manifest` and `<prefix>/users/+` (the broker then sends
// the retained manifest and every retained user once more) and, once the users subscription is
// acknowledged, publishes a marker on `<prefix>/units/<unit>/sync`: 32 random hexadecimal digits
// chosen for this sync. The broker delivers one client's messages in order, so the marker comes
// back after every retained user that reached the agent. Then what the sync heard (count and
// digest of every ID with its payload, site_users_sync_heard) is compared with the newest
// manifest received. Equal: the owned users not heard are removed and the sync is complete.
// No manifest, or not equal (a broker that lost its store, a replay its queue bound cut short, a
// change under way): nothing is removed, the users are "incomplete" and a new sync is made
// later, after a back-off (sync_retry_s, doubling up to SITE_SYNC_RETRY_MAX_MS), or
// SITE_SYNC_SETTLE_MS after the site publishes a manifest, whichever comes first. With no
// manifest at all there is no back-off: the next sync waits for the site's manifest, at the
// latest SITE_SYNC_RETRY_MAX_MS (a replay before it would only bring the same incomplete set).
//
// A session the broker kept is checked before it is trusted: another client may have held it
// meanwhile (and taken the changes queued in it), or the broker may have come back with an older
// store. The agent keeps the generation of the last manifest it applied (table site_sync: at the
// end of a complete sync, and at each manifest heard afterwards, which follows the changes it
// lists). On a resumed session it subscribes to the manifest again, and the broker answers with
// its retained copy after the messages queued in the session. The same generation as the last
// one applied: nothing is missing. Any other (behind: an older store; ahead: changes that never
// arrived), a queued manifest of a new generation without any user message before it (its
// changes went to whoever held the session), a retained manifest that does not come within
// sync_quiet_s, or none at all: the whole site is replayed.
//
// A marker that was retained or carries another value (one an earlier process left queued in
// the kept session) is ignored. A marker the broker dropped is noticed by silence: a sync that
// hears nothing (no user, no manifest, no marker) for sync_quiet_s is abandoned and made again
// after the back-off.
//
// States and the function behind each transition:
//   idle         no sync; next_at_ms, when set, is when the next one starts
//   subscribing  subscriptions sent, the users one not yet acknowledged   (site_sync_start)
//   replaying    marker sent, users and manifest being heard             (site_sync_subscribed)
//   checking     a resumed session, its retained manifest awaited        (site_sync_resumed)
//   checking -> idle: site_sync_manifest (the generation applied: resumed; otherwise a sync is
//   due at once), site_sync_tick (silence: a sync is due at once), site_sync_stop.
//   subscribing/replaying -> idle: site_sync_marker (complete or incomplete), site_sync_tick
//   (silence), site_sync_stop (connection lost), a refused subscription (site_sync_subscribed).
// The users' state shown in the unit's status: "syncing" while a sync runs, then "complete" or
// "incomplete"; a session resumed after a complete sync is "complete".
#pragma once

#include "agent/agent_config.h"
#include "agent/site_users.h"

#include <cstdint>
#include <random>
#include <string>

struct mosquitto;

constexpr uint64_t SITE_SYNC_RETRY_MAX_MS = 600 * 1000;
// A manifest the site publishes while the users are incomplete starts the next sync this long
// after it (a burst of changes, each with its manifest, then costs one replay), instead of the
// back-off.
constexpr uint64_t SITE_SYNC_SETTLE_MS = 1000;

enum SiteSyncState {
    SITE_SYNC_IDLE,
    SITE_SYNC_SUBSCRIBING,
    SITE_SYNC_REPLAYING,
    SITE_SYNC_CHECKING
};

struct SiteSync {
    SiteUsers *users = nullptr; // not owned
    std::string topic_users;    // <prefix>/users/+
    std::string topic_manifest;
    std::string topic_sync;
    uint64_t quiet_ms = 60000;
    uint64_t retry_first_ms = 10000;
    uint64_t period_ms = 0; // between two complete syncs (0: none planned)
    SiteSyncState state = SITE_SYNC_IDLE;
    std::string marker; // this sync's marker
    int users_mid = 0;  // message id of the users subscription
    uint64_t heard_at_ms = 0;
    bool have_manifest = false;
    SiteManifest manifest;             // the newest received
    int64_t applied_generation = -1;   // of the last manifest applied (-1: none)
    uint64_t users_since_manifest = 0; // user messages heard since the last manifest
    int64_t missing_generation = -1;   // checking: a generation whose changes never came
    const char *users_state = "syncing";
    bool status_due = false; // users_state changed since the agent last published it
    uint64_t next_at_ms = 0; // monotonic ms of the next sync; 0: none planned
    uint64_t retry_ms = 0;   // the back-off before the next retry
    uint64_t applied_at_start = 0;
    uint64_t completed = 0; // complete syncs
    std::minstd_rand random{std::random_device{}()};
};

// Sets up the sync of `users` with the topics and bounds of `config`; idle.
void site_sync_init(SiteSync *s, SiteUsers *users, const AgentConfig &config);

// Starts a sync on the connected client `m` at monotonic `now_ms`: the users are marked syncing
// and the manifest and users are subscribed again. Result 0, or -1 when the client refused the
// subscription (the sync is then incomplete and retried later).
int site_sync_start(SiteSync *s, mosquitto *m, uint64_t now_ms);

// The broker's answer to subscription `mid`: for the users subscription, the marker is published
// (or, refused, the sync ends incomplete). Other ids are not the sync's.
void site_sync_subscribed(SiteSync *s, mosquitto *m, int mid, bool granted, uint64_t now_ms);

// A user message was heard (site_users_apply has noted it).
void site_sync_user_heard(SiteSync *s, uint64_t now_ms);

// A message on the manifest topic (`len` bytes; 0: the manifest was cleared); `retained`: the
// broker's retained copy, sent in answer to a subscription. Outside a sync, a manifest heard
// while the users are complete is recorded as the generation applied.
void site_sync_manifest(SiteSync *s, const char *payload, size_t len, bool retained,
                        uint64_t now_ms);

// A message on the marker topic: this sync's marker (not retained) ends it, complete or not.
void site_sync_marker(SiteSync *s, const char *payload, size_t len, bool retained, uint64_t now_ms);

// Time passing: a sync silent for quiet_ms is abandoned; a sync that is due starts (when
// `m` is connected, else it waits).
void site_sync_tick(SiteSync *s, mosquitto *m, bool connected, uint64_t now_ms);

// The connection was lost: a sync under way ends incomplete (the next connection makes one).
void site_sync_stop(SiteSync *s);

// A session resumed after a complete sync, on the connected client `m`: the manifest is subscribed
// to again and the session is checked against it (above). Result 0, or -1 when the client refused
// the subscription (a sync is then due at once).
int site_sync_resumed(SiteSync *s, mosquitto *m, uint64_t now_ms);

// Whether a sync is under way.
bool site_sync_active(const SiteSync *s);
