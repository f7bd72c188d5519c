// The replay of the site's users. See site_sync.h.
#include "agent/site_sync.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <mosquitto.h>
#include <openssl/rand.h>
#include <sqlite3.h>

namespace {

constexpr int SYNC_QOS = 1;
constexpr size_t MARKER_BYTES = 16; // 32 hexadecimal digits

// A marker no earlier sync (of this process or another) can have chosen: 128 random bits.
std::string marker_new(SiteSync *s) {
    unsigned char bytes[MARKER_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without the system's generator the process's own still differs from every earlier one.
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(s->random());
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

void set_users_state(SiteSync *s, const char *state) {
    if (s->users_state != state)
        s->status_due = true;
    s->users_state = state;
}

// Plans the next periodic sync, the period from now give or take a quarter, so that the units
// of a site do not all ask at once.
void schedule_periodic(SiteSync *s, uint64_t now_ms) {
    s->next_at_ms = 0;
    if (s->period_ms == 0)
        return;
    s->next_at_ms = now_ms + s->period_ms * 3 / 4 + s->random() % (s->period_ms / 2 + 1);
}

// Ends the sync under way without removing anything; a new one follows after the back-off.
// `for_manifest`: the broker has no manifest of the site (it lost its store, and the site's
// service is filling it again, or the service is away), so another replay now would only send
// the unit the same incomplete set again, which costs a site of many units dearly while the
// broker is being refilled: the next one waits for the site's manifest (site_sync_manifest brings
// it forward), at the latest SITE_SYNC_RETRY_MAX_MS.
void end_incomplete(SiteSync *s, uint64_t now_ms, const std::string &why,
                    bool for_manifest = false) {
    site_users_sync_abandon(s->users);
    s->state = SITE_SYNC_IDLE;
    s->marker.clear();
    set_users_state(s, "incomplete");
    if (for_manifest) {
        s->next_at_ms = now_ms + SITE_SYNC_RETRY_MAX_MS;
        std::printf("door-agent: user sync incomplete: %s; nothing removed, next replay when the "
                    "site publishes its manifest, at the latest in %" PRIu64 " s\n",
                    why.c_str(), SITE_SYNC_RETRY_MAX_MS / 1000);
        return;
    }
    s->next_at_ms = now_ms + s->retry_ms;
    std::printf("door-agent: user sync incomplete: %s; nothing removed, next replay in %" PRIu64
                " s\n",
                why.c_str(), s->retry_ms / 1000);
    s->retry_ms = std::min(s->retry_ms * 2, SITE_SYNC_RETRY_MAX_MS);
}

// The marker came back: every retained user that reached us is heard.
void end_at_marker(SiteSync *s, uint64_t now_ms) {
    uint64_t count = 0;
    std::string digest;
    if (site_users_sync_heard(s->users, &count, &digest) != 0) {
        end_incomplete(s, now_ms, "a write to the user table failed");
        return;
    }
    if (!s->have_manifest) {
        end_incomplete(s, now_ms,
                       "heard " + std::to_string(count) + " users and no manifest from the site",
                       true);
        return;
    }
    if (count != s->manifest.users || digest != s->manifest.digest) {
        end_incomplete(s, now_ms,
                       "heard " + std::to_string(count) + " users (digest " + digest.substr(0, 12) +
                           "), the site's manifest " + std::to_string(s->manifest.generation) +
                           " lists " + std::to_string(s->manifest.users) + " (digest " +
                           s->manifest.digest.substr(0, 12) + ")");
        return;
    }
    const uint64_t changed = s->users->applied - s->applied_at_start;
    const long removed = site_users_sync_end(s->users, s->manifest.generation);
    if (removed < 0) {
        s->state = SITE_SYNC_IDLE;
        end_incomplete(s, now_ms, "the user table could not be written");
        return;
    }
    s->state = SITE_SYNC_IDLE;
    s->marker.clear();
    ++s->completed;
    s->retry_ms = s->retry_first_ms;
    set_users_state(s, "complete");
    schedule_periodic(s, now_ms);
    std::printf("door-agent: users in sync with the site (%" PRIu64 " added or changed, %ld "
                "removed; manifest generation %" PRIu64 ", %" PRIu64 " users)\n",
                changed, removed, s->manifest.generation, count);
}

// Records `generation` as the last one applied, in the user table's file, inside the transaction
// of the changes before it when one is open.
void record_generation(SiteSync *s, uint64_t generation) {
    s->applied_generation = static_cast<int64_t>(generation);
    if (site_users_record_generation(s->users, generation) != 0)
        std::printf("door-agent: the manifest generation applied cannot be recorded: %s\n",
                    sqlite3_errmsg(s->users->db));
}

// The resumed session cannot be trusted: a whole sync is due at once (site_sync_tick starts it).
void resume_refused(SiteSync *s, uint64_t now_ms, const std::string &why) {
    std::printf("door-agent: session resumed, but %s: replaying the site's users\n", why.c_str());
    s->state = SITE_SYNC_IDLE;
    s->next_at_ms = now_ms > 0 ? now_ms : 1;
}

} // namespace

void site_sync_init(SiteSync *s, SiteUsers *users, const AgentConfig &config) {
    s->users = users;
    s->topic_users = agent_topic(config, "users/+");
    s->topic_manifest = agent_topic(config, "manifest");
    s->topic_sync = agent_topic(config, "units/" + config.unit + "/sync");
    s->quiet_ms = static_cast<uint64_t>(config.sync_quiet_s) * 1000;
    s->retry_first_ms = static_cast<uint64_t>(config.sync_retry_s) * 1000;
    s->retry_ms = s->retry_first_ms;
    s->period_ms = static_cast<uint64_t>(config.resync_hours) * 3600 * 1000;
    s->state = SITE_SYNC_IDLE;
    s->users_state = site_users_sync_complete(users) ? "complete" : "incomplete";
    s->applied_generation = site_users_generation(users);
}

int site_sync_start(SiteSync *s, mosquitto *m, uint64_t now_ms) {
    s->state = SITE_SYNC_SUBSCRIBING;
    s->marker = marker_new(s);
    s->heard_at_ms = now_ms;
    s->next_at_ms = 0;
    s->applied_at_start = s->users->applied;
    // Only a manifest heard in this sync counts: the broker may have lost the one it had (it
    // sends its retained manifest again at the subscription below).
    s->have_manifest = false;
    site_users_sync_begin(s->users);
    set_users_state(s, "syncing");
    // The manifest first: its retained copy is then queued ahead of the users.
    int rc = mosquitto_subscribe(m, nullptr, s->topic_manifest.c_str(), SYNC_QOS);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_subscribe(m, &s->users_mid, s->topic_users.c_str(), SYNC_QOS);
    if (rc != MOSQ_ERR_SUCCESS) {
        end_incomplete(s, now_ms, std::string("cannot subscribe: ") + mosquitto_strerror(rc));
        return -1;
    }
    return 0;
}

void site_sync_subscribed(SiteSync *s, mosquitto *m, int mid, bool granted, uint64_t now_ms) {
    if (s->state != SITE_SYNC_SUBSCRIBING || mid != s->users_mid)
        return;
    if (!granted) {
        end_incomplete(s, now_ms, "the broker refused the users subscription");
        return;
    }
    s->state = SITE_SYNC_REPLAYING;
    s->heard_at_ms = now_ms;
    // Every retained user is queued for us before this marker comes back.
    const int rc =
        mosquitto_publish(m, nullptr, s->topic_sync.c_str(), static_cast<int>(s->marker.size()),
                          s->marker.c_str(), SYNC_QOS, false);
    if (rc != MOSQ_ERR_SUCCESS)
        end_incomplete(s, now_ms, std::string("cannot send the marker: ") + mosquitto_strerror(rc));
}

void site_sync_user_heard(SiteSync *s, uint64_t now_ms) {
    if (s->state != SITE_SYNC_IDLE)
        s->heard_at_ms = now_ms;
    ++s->users_since_manifest;
}

void site_sync_manifest(SiteSync *s, const char *payload, size_t len, bool retained,
                        uint64_t now_ms) {
    if (s->state != SITE_SYNC_IDLE)
        s->heard_at_ms = now_ms;
    SiteManifest manifest;
    std::string why = "the broker has no manifest of the site";
    if (len == 0 || site_manifest_parse(payload, len, &manifest, &why) != 0) {
        if (len != 0)
            std::printf("door-agent: manifest refused: %s\n", why.c_str());
        s->have_manifest = false;
        if (s->state == SITE_SYNC_CHECKING && retained)
            resume_refused(s, now_ms, why);
        return;
    }
    s->manifest = manifest;
    s->have_manifest = true;
    // The site publishes its manifest after the users it changed. Heard live while the users are
    // incomplete (a broker that came back empty and is being refilled, a replay cut short), it
    // brings the next sync forward: the list is there now, no need to wait out the back-off.
    if (s->state == SITE_SYNC_IDLE && !retained && std::strcmp(s->users_state, "incomplete") == 0) {
        const uint64_t soon = now_ms + SITE_SYNC_SETTLE_MS;
        if (s->next_at_ms == 0 || s->next_at_ms > soon) {
            s->next_at_ms = soon;
            std::printf("door-agent: the site published its manifest (generation %" PRIu64
                        "): next replay in %" PRIu64 " s\n",
                        manifest.generation, SITE_SYNC_SETTLE_MS / 1000);
        }
    }
    if (s->state == SITE_SYNC_CHECKING && retained) {
        const auto generation = static_cast<int64_t>(manifest.generation);
        if (s->missing_generation >= 0) {
            resume_refused(s, now_ms,
                           "the changes of the site's manifest generation " +
                               std::to_string(s->missing_generation) + " never came");
        } else if (generation == s->applied_generation) {
            s->state = SITE_SYNC_IDLE;
            std::printf("door-agent: session checked: the site's manifest generation %" PRIu64
                        " is the one applied\n",
                        manifest.generation);
            set_users_state(s, "complete");
            if (s->next_at_ms == 0)
                schedule_periodic(s, now_ms);
        } else {
            resume_refused(
                s, now_ms,
                "the site's manifest generation " + std::to_string(generation) +
                    (generation < s->applied_generation ? " is behind " : " is ahead of ") +
                    "the " + std::to_string(s->applied_generation) + " this unit applied");
        }
        return;
    }
    // A manifest outside a sync follows the changes it lists, which were applied before it. One
    // queued in a resumed session never lowers what the check compares with (a store that went
    // back must show as behind), and one of a new generation with no user message before it
    // shows that the change it follows went elsewhere (a client that held the session took the
    // users and left the manifests).
    const bool advances = static_cast<int64_t>(manifest.generation) > s->applied_generation;
    const bool after_users = s->users_since_manifest > 0;
    s->users_since_manifest = 0;
    if (s->state == SITE_SYNC_CHECKING && !advances)
        return;
    if (s->state == SITE_SYNC_CHECKING && !after_users && s->missing_generation < 0)
        s->missing_generation = static_cast<int64_t>(manifest.generation);
    if ((s->state == SITE_SYNC_IDLE || s->state == SITE_SYNC_CHECKING) &&
        site_users_sync_complete(s->users))
        record_generation(s, manifest.generation);
}

void site_sync_marker(SiteSync *s, const char *payload, size_t len, bool retained,
                      uint64_t now_ms) {
    if (retained || s->state != SITE_SYNC_REPLAYING || std::string(payload, len) != s->marker) {
        std::printf("door-agent: sync marker ignored (not this sync's)\n");
        return;
    }
    end_at_marker(s, now_ms);
}

void site_sync_tick(SiteSync *s, mosquitto *m, bool connected, uint64_t now_ms) {
    if (s->state == SITE_SYNC_CHECKING && now_ms >= s->heard_at_ms + s->quiet_ms)
        resume_refused(s, now_ms,
                       "no manifest came within " + std::to_string(s->quiet_ms / 1000) + " s");
    if (s->state != SITE_SYNC_IDLE) {
        if (now_ms >= s->heard_at_ms + s->quiet_ms)
            end_incomplete(s, now_ms,
                           "nothing heard for " + std::to_string(s->quiet_ms / 1000) +
                               " s (the marker was lost)");
        return;
    }
    if (connected && s->next_at_ms != 0 && now_ms >= s->next_at_ms)
        (void)site_sync_start(s, m, now_ms);
}

void site_sync_stop(SiteSync *s) {
    if (s->state == SITE_SYNC_IDLE)
        return;
    if (s->state == SITE_SYNC_CHECKING) {
        // The next connection checks again, or replays when the broker lost the session.
        s->state = SITE_SYNC_IDLE;
        return;
    }
    site_users_sync_abandon(s->users);
    s->state = SITE_SYNC_IDLE;
    s->marker.clear();
    set_users_state(s, "incomplete");
}

int site_sync_resumed(SiteSync *s, mosquitto *m, uint64_t now_ms) {
    s->state = SITE_SYNC_CHECKING;
    s->heard_at_ms = now_ms;
    s->applied_generation = site_users_generation(s->users);
    s->users_since_manifest = 0;
    s->missing_generation = -1;
    const int rc = mosquitto_subscribe(m, nullptr, s->topic_manifest.c_str(), SYNC_QOS);
    if (rc != MOSQ_ERR_SUCCESS) {
        resume_refused(s, now_ms, std::string("cannot subscribe: ") + mosquitto_strerror(rc));
        return -1;
    }
    return 0;
}

bool site_sync_active(const SiteSync *s) {
    return s->state != SITE_SYNC_IDLE;
}
