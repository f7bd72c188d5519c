// door-site's service loop and its administration commands. See site_service.h.
#include "site/site_service.h"

#include "app/access_rules.h"

#include "agent/site_client.h"
#include "agent/site_users.h"
#include "site/site_api.h"
#include "site/site_auth.h"
#include "site/site_control.h"
#include "site/site_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int MQTT_QOS = 1;
constexpr size_t EVENT_BODY_MAX = 4096;
constexpr size_t DEFAULT_COUNT = 50;
constexpr size_t COUNT_MAX = 100000;
constexpr int EXIT_USAGE = 2;

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t now_s() {
    return static_cast<int64_t>(::time(nullptr));
}

void log_line(const std::string &text) {
    std::printf("door-site: %s\n", site_escape(text).c_str());
    std::fflush(stdout);
}

std::string random_marker() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Never a counter: fall back on the clock and the process, still unique per round.
        const uint64_t t = now_ms() ^ (static_cast<uint64_t>(::getpid()) << 40);
        std::memcpy(bytes, &t, sizeof t);
        std::memcpy(bytes + 8, &t, sizeof t);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// ---- Publishing the users --------------------------------------------------------------------

std::string payload_of(const SiteUserRecord &u) {
    SiteUser user;
    user.name = u.name;
    user.secured = u.secured;
    user.has_from = u.has_from;
    user.valid_from = u.valid_from;
    user.has_until = u.has_until;
    user.valid_until = u.valid_until;
    user.schedule = u.schedule;
    return site_user_payload(user);
}

void publish(SiteService *s, const std::string &topic, const std::string &payload, int qos,
             bool retain) {
    if (!s->connected)
        return; // the next connection's round publishes what the store holds
    const int rc = mosquitto_publish(s->mqtt, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        log_line("cannot publish on " + topic + ": " + mosquitto_strerror(rc));
}

// Publishes the user `id` as the store has it now: its payload, or an empty retained message
// when the store has no such user.
void publish_user(SiteService *s, const std::string &id) {
    SiteUserRecord u;
    const int found = site_store_user_get(&s->store, id, &u);
    if (found < 0) {
        log_line("store: " + s->store.error);
        return;
    }
    publish(s, s->topic_users + id, found == 1 ? payload_of(u) : "", MQTT_QOS, true);
}

// Publishes the site's schedules, the whole list in one retained message (agent/site_users.h).
void publish_schedules(SiteService *s) {
    std::vector<SiteScheduleRecord> rows;
    SiteSchedules list;
    if (site_store_schedules_list(&s->store, &rows) != 0 ||
        site_store_schedules_generation(&s->store, &list.generation) != 0) {
        log_line("store: " + s->store.error);
        return;
    }
    for (const SiteScheduleRecord &row : rows) {
        // The store holds what the command checked; a row that does not read back is left out
        // (its users are then refused at the units) and said.
        SiteSchedules one;
        std::string why;
        const std::string single = "{\"generation\":0,\"schedules\":{" +
                                   site_json_string(row.name) + ":" +
                                   site_json_string(row.windows) + "}}";
        if (site_schedules_parse(single.data(), single.size(), &one, &why) != 0) {
            log_line("schedule " + site_escape(row.name) + " in the store is malformed: " + why);
            continue;
        }
        list.schedules[row.name] = one.schedules[row.name];
    }
    publish(s, s->topic_schedules, site_schedules_payload(list), MQTT_QOS, true);
}

void publish_manifest(SiteService *s) {
    std::vector<SiteUserRecord> users;
    SiteManifest m;
    if (site_store_users_list(&s->store, "", 0, 0, &users) != 0 ||
        site_store_generation(&s->store, &m.generation) != 0) {
        log_line("store: " + s->store.error);
        return;
    }
    SiteDigest d;
    if (site_digest_begin(&d) != 0) {
        log_line("out of memory for the manifest's digest");
        return;
    }
    for (const SiteUserRecord &u : users)
        site_digest_add(&d, u.id, payload_of(u));
    m.users = users.size();
    m.digest = site_digest_end(&d);
    publish(s, s->topic_manifest, site_manifest_payload(m), MQTT_QOS, true);
}

// ---- Home Assistant (site_ha.h) --------------------------------------------------------------

// Publishes the entries of unit `st.unit` from its status `st`: its discovery configs when they
// differ from those last published on this connection, its availability, its lock state and, for
// a unit with a door contact, the contact's.
void ha_publish_unit(SiteService *s, const SiteUnitStatus &st) {
    const auto version = s->ha_versions.find(st.unit);
    const std::vector<SiteHaMessage> configs =
        site_ha_configs(s->ha, st.unit, version == s->ha_versions.end() ? "" : version->second,
                        !st.door_state.empty());
    std::string all;
    for (const SiteHaMessage &m : configs)
        all += m.topic + '\n' + m.payload + '\n';
    std::string &last = s->ha_configs[st.unit];
    if (last != all) {
        for (const SiteHaMessage &m : configs)
            publish(s, m.topic, m.payload, MQTT_QOS, true);
        last = all;
    }
    publish(s, site_ha_unit_topic(s->ha, st.unit, "availability"), site_ha_availability(st.state),
            MQTT_QOS, true);
    if (const char *lock = site_ha_lock_state(st.door))
        publish(s, site_ha_unit_topic(s->ha, st.unit, "lock"), lock, MQTT_QOS, true);
    if (const char *contact = site_ha_contact_state(st))
        publish(s, site_ha_unit_topic(s->ha, st.unit, "contact"), contact, MQTT_QOS, true);
}

// Publishes unit `unit`'s last user: its newest granted event in the access log (the events of a
// unit may arrive late, after newer ones), when it has one.
void ha_publish_last_user(SiteService *s, const std::string &unit) {
    SiteEventFilter f;
    f.unit = unit;
    f.kind = "granted";
    std::vector<SiteEventRecord> rows;
    if (site_store_events_query(&s->store, f, 0, 1, &rows) != 0) {
        log_line("store: " + s->store.error);
        return;
    }
    const std::string payload = rows.empty() ? "" : site_ha_last_user_payload(rows[0]);
    if (!payload.empty())
        publish(s, site_ha_unit_topic(s->ha, unit, "last_user"), payload, MQTT_QOS, true);
}

// Publishes every known unit's entries (`why` says for the log what asked for it).
void ha_announce(SiteService *s, const char *why) {
    std::vector<SiteUnitStatus> units;
    if (site_store_units(&s->store, &units) != 0) {
        log_line("store: " + s->store.error);
        return;
    }
    s->ha_announced = true;
    for (const SiteUnitStatus &u : units) {
        ha_publish_unit(s, u);
        ha_publish_last_user(s, u.unit);
    }
    log_line(std::string("Home Assistant: ") + std::to_string(units.size()) + " units announced (" +
             why + ")");
}

// A stored event as Home Assistant sees it: an event of the unit's access entity, and for a grant
// its last user.
void ha_event(SiteService *s, const SiteEventRecord &e) {
    const std::string payload = site_ha_event_payload(e);
    if (!payload.empty())
        publish(s, site_ha_unit_topic(s->ha, e.unit, "event"), payload, MQTT_QOS, false);
    if (e.kind == "granted")
        ha_publish_last_user(s, e.unit);
}

// A command on `<prefix>/ha/<unit>/lock/set`. Only a live "OPEN" for a unit the store knows, with
// `ha_open=yes`, sends the unit its open (as an operator's `open` does); every open, taken or
// refused, is audited. Anything else is no open: logged (escaped, cut short), not audited.
void ha_command(SiteService *s, const std::string &unit, const mosquitto_message *msg) {
    const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    if (!site_ha_command_is_open(msg->payload, len)) {
        const std::string shown(static_cast<const char *>(msg->payload),
                                std::min(len, SITE_HA_COMMAND_MAX));
        log_line("home-automation command \"" + shown +
                 (len > SITE_HA_COMMAND_MAX ? "...\"" : "\"") + " for unit " + unit +
                 " refused: only " + SITE_HA_OPEN + " is taken");
        return;
    }
    std::string refusal;
    if (msg->retain) {
        // A retained open would open the door at every connection, as the agent knows too.
        refusal = "retained (remove it from the broker)";
    } else if (!s->config.ha_open) {
        refusal = "home-automation opens are off (ha_open=no)";
    } else {
        std::vector<SiteUnitStatus> units;
        if (site_store_units(&s->store, &units) != 0)
            refusal = "store: " + s->store.error;
        else if (std::none_of(units.begin(), units.end(),
                              [&](const SiteUnitStatus &u) { return u.unit == unit; }))
            refusal = "no such unit";
    }
    const std::string who = "home-automation";
    if (!refusal.empty()) {
        log_line("home-automation open of unit " + unit + " refused: " + refusal);
        (void)site_store_audit_add(&s->store, who, "open " + unit + " refused: " + refusal,
                                   now_s());
        return;
    }
    // QoS 0, not retained: an open that cannot arrive now must never arrive later.
    publish(s, s->topic_units + unit + "/open", "open", 0, false);
    (void)site_store_audit_add(&s->store, who, "open " + unit, now_s());
    log_line("home-automation open sent to unit " + unit);
}

// The end of a reconciliation round: the broker's retained users made equal to the store's.
void reconcile_finish(SiteService *s) {
    s->reconciling = false;
    std::vector<SiteUserRecord> users;
    if (site_store_users_list(&s->store, "", 0, 0, &users) != 0) {
        log_line("store: " + s->store.error);
        return;
    }
    size_t published = 0;
    size_t cleared = 0;
    // The schedules before the users that name them.
    publish_schedules(s);
    for (const SiteUserRecord &u : users) {
        const std::string payload = payload_of(u);
        auto it = s->heard.find(u.id);
        if (it == s->heard.end() || it->second != payload) {
            publish(s, s->topic_users + u.id, payload, MQTT_QOS, true);
            ++published;
        }
        if (it != s->heard.end())
            s->heard.erase(it);
    }
    for (const auto &[id, payload] : s->heard) {
        (void)payload;
        publish(s, s->topic_users + id, "", MQTT_QOS, true);
        ++cleared;
    }
    s->heard.clear();
    publish_manifest(s);
    ++s->rounds;
    s->next_round_ms = now_ms() + SITE_ROUND_PERIOD_MS;
    log_line("users reconciled with the broker: " + std::to_string(users.size()) + " users, " +
             std::to_string(published) + " published, " + std::to_string(cleared) + " cleared");
    // The first round of a connection ends after every unit's retained status came (they were
    // subscribed before the users): each unit is announced with what the broker holds now.
    if (!s->ha_announced)
        ha_announce(s, "connected");
}

// ---- What the units send ---------------------------------------------------------------------

// Splits `<prefix>/units/<unit>/<what>`. Result: whether it is one, with a valid unit name.
bool unit_topic(const SiteService *s, const std::string &topic, std::string *unit,
                std::string *what) {
    if (topic.compare(0, s->topic_units.size(), s->topic_units) != 0)
        return false;
    const std::string rest = topic.substr(s->topic_units.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return false;
    *unit = rest.substr(0, slash);
    *what = rest.substr(slash + 1);
    return agent_unit_name_valid(*unit);
}

bool whole_number(const SiteJsonValue &v, int64_t *out) {
    if (v.kind != SiteJsonValue::NUMBER || v.text.empty() || v.text.size() > 18)
        return false;
    for (char c : v.text)
        if (c < '0' || c > '9')
            return false;
    *out = std::stoll(v.text);
    return true;
}

bool kind_valid(const std::string &kind) {
    if (kind.empty() || kind.size() > 32)
        return false;
    for (char c : kind)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return true;
}

std::string event_line(const SiteEventRecord &e) {
    return site_time_format(e.time) + "  " + e.unit + "  #" + std::to_string(e.seq) + "  " +
           e.kind + (e.reason.empty() ? "" : " (" + site_escape(e.reason) + ")") + "  " +
           (e.user_id.empty() ? "-" : site_escape(e.user_id)) + "  " +
           (e.name.empty() ? "-" : site_escape(e.name)) + "\n";
}

// Stores an event once and sends it to the followers it matches. Result 0 (stored, or already
// in the log) or -1 (the store failed).
int event_store(SiteService *s, SiteEventRecord e) {
    const int added = site_store_event_add(&s->store, e);
    if (added <= 0)
        return added;
    SiteUserRecord u;
    if (!e.user_id.empty() && site_store_user_get(&s->store, e.user_id, &u) == 1)
        e.name = u.name;
    for (SiteControlConn &c : s->conns) {
        if (!c.follow || !site_event_matches(c.filter, e))
            continue;
        if (c.out.size() > SITE_FOLLOW_BUFFER_MAX) {
            // A follower that does not read is not waited for: it is told and let go.
            c.out += site_control_frame('e', "door-site: too slow to follow; stopped\n") +
                     site_control_frame('x', std::string(1, '\1'));
            c.follow = false;
            c.answered = true;
            continue;
        }
        c.out += site_control_frame('o', event_line(e));
    }
    ha_event(s, e);
    site_http_broadcast(s, "access", site_api_event_json(e));
    return 0;
}

void event_received(SiteService *s, const std::string &unit, const std::string &body) {
    std::map<std::string, SiteJsonValue> m;
    std::string why;
    if (body.size() > EVENT_BODY_MAX || site_json_object(body.data(), body.size(), &m, &why) != 0) {
        log_line("event of unit " + unit + " refused: " + (why.empty() ? "too large" : why));
        return;
    }
    SiteEventRecord e;
    e.unit = unit;
    e.body = body;
    e.received_at = now_s();
    int64_t seq = 0;
    if (!m.count("seq") || !whole_number(m["seq"], &seq)) {
        log_line("event of unit " + unit + " without a sequence number refused");
        return;
    }
    e.seq = static_cast<uint64_t>(seq);
    // The unit's outbox: a new one (its file lost) starts its sequence again under a new epoch.
    // An agent that sends none has the empty one.
    if (m.count("epoch")) {
        const SiteJsonValue &epoch = m["epoch"];
        if (epoch.kind != SiteJsonValue::STRING || epoch.text.size() != 16 ||
            epoch.text.find_first_not_of("0123456789abcdef") != std::string::npos) {
            log_line("event of unit " + unit + " with a bad epoch refused");
            return;
        }
        e.epoch = epoch.text;
    }
    if (m.count("time") && !whole_number(m["time"], &e.time)) {
        log_line("event of unit " + unit + " with a bad time refused");
        return;
    }
    if (!m.count("event") || m["event"].kind != SiteJsonValue::STRING ||
        !kind_valid(m["event"].text)) {
        log_line("event of unit " + unit + " without a kind refused");
        return;
    }
    e.kind = m["event"].text;
    // A refusal's reason: a word as the kinds are (a newer unit's reason is kept as it sent it).
    // One that is not a word is left out (the event itself is kept, as it always was).
    if (m.count("reason") && m["reason"].kind == SiteJsonValue::STRING &&
        kind_valid(m["reason"].text))
        e.reason = m["reason"].text;
    if (m.count("id")) {
        if (m["id"].kind != SiteJsonValue::STRING ||
            (!m["id"].text.empty() && !site_user_id_valid(m["id"].text))) {
            log_line("event of unit " + unit + " with a bad ID refused");
            return;
        }
        e.user_id = m["id"].text;
    }
    if (event_store(s, e) < 0) {
        // The library has acknowledged the event already: it is kept here and written again
        // (site_service_step) until the store takes it, within a bound.
        if (s->unsaved.size() < SITE_UNSAVED_MAX) {
            s->unsaved.push_back(e);
            log_line("store: event " + unit + "#" + std::to_string(e.seq) +
                     " not stored yet: " + s->store.error);
        } else {
            log_line("store: event " + unit + "#" + std::to_string(e.seq) +
                     " lost: " + s->store.error);
        }
    }
}

// A unit's status; `retained`: the broker kept it and sends it for a subscription (not one the
// unit published now).
void status_received(SiteService *s, const std::string &unit, const std::string &body,
                     bool retained) {
    if (body.empty())
        return; // a cleared status
    std::map<std::string, SiteJsonValue> m;
    std::string why;
    if (site_json_object(body.data(), body.size(), &m, &why) != 0 || !m.count("state") ||
        m["state"].kind != SiteJsonValue::STRING) {
        log_line("status of unit " + unit + " refused: " + (why.empty() ? "no state" : why));
        return;
    }
    // A removed unit's last status stays on the broker (its own topic, which the service does not
    // write): only one the unit publishes again brings it back.
    const int removed = site_store_unit_removed(&s->store, unit);
    if (removed < 0)
        log_line("store: " + s->store.error);
    if (removed == 1 && retained)
        return;
    if (removed == 1) {
        if (site_store_unit_back(&s->store, unit) < 0)
            log_line("store: " + s->store.error);
        log_line("unit " + unit + " removed from the site is back");
    }
    SiteUnitStatus st;
    st.unit = unit;
    st.at = now_s();
    st.state = m["state"].text.substr(0, 32);
    if (m.count("door") && m["door"].kind == SiteJsonValue::STRING)
        st.door = m["door"].text.substr(0, 32);
    if (m.count("users") && m["users"].kind == SiteJsonValue::STRING)
        st.users = m["users"].text.substr(0, 32);
    // The door contact's state, on a unit that has one: one of its words, or nothing.
    if (m.count("door_state") && m["door_state"].kind == SiteJsonValue::STRING &&
        site_ha_door_state_known(m["door_state"].text))
        st.door_state = m["door_state"].text;
    if (m.count("version") && m["version"].kind == SiteJsonValue::STRING) {
        // Shown by Home Assistant: printable ASCII, bounded, or not at all.
        const std::string &v = m["version"].text;
        const bool shown =
            !v.empty() && v.size() <= 32 &&
            std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c <= '~'; });
        if (shown)
            s->ha_versions[unit] = v;
    }
    if (m.count("outbox") && m["outbox"].kind == SiteJsonValue::NUMBER) {
        int64_t outbox = 0;
        if (whole_number(m["outbox"], &outbox))
            s->unit_outbox[unit] = outbox;
    } else if (st.state != "online") {
        s->unit_outbox.erase(unit);
    }
    if (site_store_unit_status(&s->store, st) < 0)
        log_line("store: " + s->store.error);
    else if (!s->http.streams.empty()) {
        const std::string json = site_api_unit_json(s, st);
        if (!json.empty())
            site_http_broadcast(s, "unit", json);
    }
    // Before the first announcement of a connection, that announcement covers the unit.
    if (s->ha_announced)
        ha_publish_unit(s, st);
}

// Applies a request (enrol or remove) as `who`. Result 0, or -1 (logged, *why says why).
int request_apply(SiteService *s, const SitePending &p, const std::string &who, std::string *why) {
    const int64_t now = now_s();
    int changed = 0;
    if (p.request == "enrol")
        changed = site_store_user_put(&s->store, p.id, p.name, p.secured, who, now);
    else
        changed = site_store_user_remove(&s->store, p.id, who, now);
    if (changed < 0) {
        *why = "store: " + s->store.error;
        return -1;
    }
    if (changed == 1) {
        publish_user(s, p.id);
        publish_manifest(s);
    }
    return 0;
}

void request_received(SiteService *s, const std::string &unit, const std::string &body) {
    std::map<std::string, SiteJsonValue> m;
    std::string why;
    SitePending p;
    p.unit = unit;
    p.received_at = now_s();
    if (site_json_object(body.data(), body.size(), &m, &why) == 0) {
        if (!m.count("request") || m["request"].kind != SiteJsonValue::STRING ||
            (m["request"].text != "enrol" && m["request"].text != "remove"))
            why = "request must be enrol or remove";
        else if (!m.count("id") || m["id"].kind != SiteJsonValue::STRING ||
                 !site_user_id_valid(m["id"].text))
            why = "id must be a card ID";
        else if (m.count("name") && (m["name"].kind != SiteJsonValue::STRING ||
                                     !site_name_valid(m["name"].text, &why)))
            why = why.empty() ? "name must be a string" : why;
        else if ((m.count("secured") && m["secured"].kind != SiteJsonValue::BOOLEAN) ||
                 (m.count("proof") && m["proof"].kind != SiteJsonValue::BOOLEAN))
            why = "secured and proof must be true or false";
    }
    if (!why.empty()) {
        log_line("request of unit " + unit + " refused: " + why);
        return;
    }
    p.request = m["request"].text;
    p.id = m["id"].text;
    if (m.count("name"))
        p.name = m["name"].text;
    p.secured = m.count("secured") && m["secured"].boolean;
    p.proof = m.count("proof") && m["proof"].boolean;
    if (s->config.auto_approve.count(unit)) {
        const std::string who = "unit:" + unit;
        if (request_apply(s, p, who, &why) != 0) {
            log_line(why);
            return;
        }
        (void)site_store_audit_add(&s->store, who, "approve " + p.request + " " + p.id + " (auto)",
                                   now_s());
        log_line(p.request + " " + p.id + " from unit " + unit + " applied (auto_approve)");
        return;
    }
    if (site_store_pending_put(&s->store, p) != 0) {
        log_line("store: " + s->store.error);
        return;
    }
    log_line(p.request + " " + p.id + " from unit " + unit + " waits for approval");
}

// Someone else wrote a user message (MQTT 5 only: the service's own come back no more). The
// store is the record: what it has is published again over it.
void stray_user(SiteService *s, const std::string &id, const std::string &payload) {
    SiteUserRecord u;
    const int found = site_store_user_get(&s->store, id, &u);
    if (found < 0)
        return;
    const std::string ours = found == 1 ? payload_of(u) : "";
    if (payload == ours)
        return;
    log_line("user message for " + id + " not written by this service; replaced");
    publish(s, s->topic_users + id, ours, MQTT_QOS, true);
}

// ---- The broker connection -------------------------------------------------------------------

void reconnect_later(SiteService *s) {
    s->reconnect_at_ms = now_ms() + s->backoff_ms;
    s->backoff_ms = std::min(s->backoff_ms * 2, SITE_RECONNECT_MAX_MS);
}

// Starts a reconciliation round (see site_service.h): the users subscription is made again, so
// the broker sends every retained user once more, and the marker follows its acknowledgement.
void round_start(SiteService *s) {
    s->reconciling = true;
    s->heard.clear();
    s->marker = random_marker();
    s->round_started_ms = now_ms();
    const std::string users = s->topic_users + "+";
    // No-local (MQTT 5): the service's own user messages do not come back, so a live one is
    // another writer's.
    const bool v5 = s->config.mqtt.protocol == AGENT_PROTOCOL_V5;
    (void)mosquitto_subscribe_v5(s->mqtt, &s->users_mid, users.c_str(), MQTT_QOS,
                                 v5 ? MQTT_SUB_OPT_NO_LOCAL : 0, nullptr);
}

void on_connect(mosquitto *m, void *context, int rc, int /*flags*/,
                const mosquitto_property * /*props*/) {
    SiteService *s = static_cast<SiteService *>(context);
    if (rc != 0) {
        log_line(std::string("broker refused the connection: ") +
                 (s->config.mqtt.protocol == AGENT_PROTOCOL_V5 ? mosquitto_reason_string(rc)
                                                               : mosquitto_connack_string(rc)));
        return;
    }
    s->connected = true;
    s->backoff_ms = 1000;
    log_line("connected to " + s->config.mqtt.broker_host + ":" +
             std::to_string(s->config.mqtt.broker_port));
    // A unit's requests come from its doortool, whose account ("<unit>/tool") the site's access
    // control lets write <prefix>/units/<unit>/tool/requests and no other unit's.
    for (const char *what : {"events", "status", "tool/requests"}) {
        const std::string topic = s->topic_units + "+/" + what;
        (void)mosquitto_subscribe(m, nullptr, topic.c_str(), MQTT_QOS);
    }
    (void)mosquitto_subscribe(m, nullptr, s->topic_sync.c_str(), MQTT_QOS);
    // Home Assistant: door-site's own availability (its last will says offline), Home
    // Assistant's announcements, and its commands with QoS 0, so that the broker keeps no open
    // for a service that is away.
    publish(s, s->ha.service, "online", MQTT_QOS, true);
    (void)mosquitto_subscribe(m, nullptr, s->ha.birth.c_str(), MQTT_QOS);
    // With MQTT 5 the broker keeps the retain flag of what it forwards (retain as published),
    // so a retained open is refused also when it is published while the service listens;
    // MQTT 3.1.1 shows it only when a subscription brings it back.
    const std::string commands = s->ha.base + "+/lock/set";
    const bool v5 = s->config.mqtt.protocol == AGENT_PROTOCOL_V5;
    (void)mosquitto_subscribe_v5(m, nullptr, commands.c_str(), 0,
                                 v5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0, nullptr);
    // A round at every connection, kept session or not: a broker that restarted empty still
    // has the session's subscriptions only if it kept them, and never the users.
    round_start(s);
}

void on_disconnect(mosquitto * /*m*/, void *context, int rc, const mosquitto_property * /*p*/) {
    SiteService *s = static_cast<SiteService *>(context);
    if (s->connected)
        log_line(std::string("disconnected from the broker (") + mosquitto_strerror(rc) + ")");
    s->connected = false;
    s->reconciling = false;
    s->next_round_ms = 0;
    s->ha_announced = false;
    s->ha_configs.clear();
    reconnect_later(s);
}

void on_subscribe(mosquitto *m, void *context, int mid, int count, const int *granted,
                  const mosquitto_property * /*props*/) {
    SiteService *s = static_cast<SiteService *>(context);
    if (mid != s->users_mid)
        return;
    if (count < 1 || granted[0] >= 0x80) {
        log_line("the broker refused the users subscription");
        s->reconciling = false;
        return;
    }
    // Every retained user is queued for us before this marker comes back.
    (void)mosquitto_publish(m, nullptr, s->topic_sync.c_str(), static_cast<int>(s->marker.size()),
                            s->marker.data(), MQTT_QOS, false);
}

void on_message(mosquitto * /*m*/, void *context, const mosquitto_message *msg,
                const mosquitto_property * /*props*/) {
    SiteService *s = static_cast<SiteService *>(context);
    const std::string topic = msg->topic;
    const std::string payload(static_cast<const char *>(msg->payload),
                              msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
    if (topic.compare(0, s->topic_users.size(), s->topic_users) == 0) {
        const std::string id = topic.substr(s->topic_users.size());
        if (msg->retain) {
            if (s->reconciling)
                s->heard[id] = payload;
        } else if (s->config.mqtt.protocol == AGENT_PROTOCOL_V5) {
            stray_user(s, id, payload);
        }
        return;
    }
    if (topic == s->topic_sync) {
        if (s->reconciling && !msg->retain && payload == s->marker)
            reconcile_finish(s);
        return;
    }
    std::string unit;
    if (topic == s->ha.birth) {
        // Before this connection's first announcement, that announcement is still to come.
        if (payload == "online" && s->ha_announced) {
            s->ha_configs.clear();
            ha_announce(s, "Home Assistant is online");
        }
        return;
    }
    if (site_ha_command_unit(s->ha, topic, &unit)) {
        ha_command(s, unit, msg);
        return;
    }
    std::string what;
    if (!unit_topic(s, topic, &unit, &what))
        return;
    if (what == "events")
        event_received(s, unit, payload);
    else if (what == "status")
        status_received(s, unit, payload, msg->retain);
    else if (what == "tool/requests")
        request_received(s, unit, payload);
}

int client_make(SiteService *s, std::string *why) {
    if (s->mqtt)
        mosquitto_destroy(s->mqtt);
    s->mqtt = site_client_new(s->config.mqtt, s->config.client_id, s, why, true);
    if (!s->mqtt)
        return -1;
    // Home Assistant shows every door unavailable when the service is gone.
    static const char offline[] = "offline";
    (void)mosquitto_will_set(s->mqtt, s->ha.service.c_str(), static_cast<int>(sizeof offline - 1),
                             offline, MQTT_QOS, true);
    mosquitto_connect_v5_callback_set(s->mqtt, on_connect);
    mosquitto_disconnect_v5_callback_set(s->mqtt, on_disconnect);
    mosquitto_subscribe_v5_callback_set(s->mqtt, on_subscribe);
    mosquitto_message_v5_callback_set(s->mqtt, on_message);
    return 0;
}

void connect_now(SiteService *s) {
    s->reconnect_at_ms = 0;
    std::string why;
    int rc = MOSQ_ERR_SUCCESS;
    const AgentConfig &c = s->config.mqtt;
    if (client_make(s, &why) != 0) {
        log_line(why);
    } else if (c.protocol == AGENT_PROTOCOL_V5) {
        // An MQTT 5 session ends with its connection unless it is given a lifetime.
        mosquitto_property *props = nullptr;
        (void)mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                           SITE_SESSION_EXPIRY_S);
        rc = mosquitto_connect_bind_v5(s->mqtt, c.broker_host.c_str(), c.broker_port, c.keepalive_s,
                                       nullptr, props);
        mosquitto_property_free_all(&props);
    } else {
        rc = mosquitto_connect(s->mqtt, c.broker_host.c_str(), c.broker_port, c.keepalive_s);
    }
    if (!s->mqtt || rc != MOSQ_ERR_SUCCESS) {
        if (s->mqtt)
            log_line("cannot connect to " + c.broker_host + ":" + std::to_string(c.broker_port) +
                     ": " + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
        reconnect_later(s);
    }
}

// ---- The administration commands -------------------------------------------------------------

struct Reply {
    std::string out;
    std::string err;
    int status = 0;
};

int usage(Reply *r, const std::string &message) {
    r->err += "door-site: " + message + "\n";
    r->status = EXIT_USAGE;
    return EXIT_USAGE;
}

int failure(Reply *r, const std::string &message) {
    r->err += "door-site: " + message + "\n";
    r->status = 1;
    return 1;
}

// The options of a command: `--name VALUE` pairs and `--flag` words, checked against what the
// command takes.
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
};

// Reads words[from..] into *o: `with_value` options take the next word. Result true, or false
// with the reason in *why.
bool read_options(const std::vector<std::string> &words, size_t from,
                  const std::vector<std::string> &with_value, const std::vector<std::string> &flags,
                  Options *o, std::string *why) {
    for (size_t i = from; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            const bool valued =
                std::find(with_value.begin(), with_value.end(), w) != with_value.end();
            const bool flag = std::find(flags.begin(), flags.end(), w) != flags.end();
            if (!valued && !flag) {
                *why = "unknown option " + site_escape(w);
                return false;
            }
            if (o->values.count(w)) {
                *why = "option " + w + " given twice";
                return false;
            }
            if (valued) {
                if (i + 1 >= words.size()) {
                    *why = "option " + w + " needs a value";
                    return false;
                }
                o->values[w] = words[++i];
            } else {
                o->values[w] = "";
            }
        } else {
            o->positional.push_back(w);
        }
    }
    return true;
}

bool read_count(const Options &o, const char *option, size_t low, size_t high, size_t fallback,
                size_t *out, std::string *why) {
    auto it = o.values.find(option);
    if (it == o.values.end()) {
        *out = fallback;
        return true;
    }
    const std::string &t = it->second;
    bool ok = !t.empty() && t.size() <= 9;
    for (char c : t)
        ok = ok && c >= '0' && c <= '9';
    const size_t v = ok ? static_cast<size_t>(std::stoul(t)) : 0;
    if (!ok || v < low || v > high) {
        *why = std::string(option) + " must be a number " + std::to_string(low) + ".." +
               std::to_string(high);
        return false;
    }
    *out = v;
    return true;
}

bool check_id(const std::string &id, Reply *r) {
    if (site_user_id_valid(id))
        return true;
    usage(r, "\"" + site_escape(id) +
                 "\" is not a card ID (8 hexadecimal digits, or 14 or 20 upper-case ones)");
    return false;
}

std::string user_row(const SiteUserRecord &u) {
    char head[64];
    std::snprintf(head, sizeof head, "%-20s  %-3s  ", u.id.c_str(), u.secured ? "yes" : "no");
    std::string rules;
    if (u.has_from)
        rules += "  from " + access_time_text(u.valid_from);
    if (u.has_until)
        rules += "  until " + access_time_text(u.valid_until);
    if (!u.schedule.empty())
        rules += "  schedule " + site_escape(u.schedule);
    return site_escape(head) + site_escape(u.name) + rules + "  (" +
           site_time_format(u.changed_at) + " by " + site_escape(u.changed_by) + ")\n";
}

// Publishes a user change the store made.
void user_changed(SiteService *s, const std::string &id) {
    publish_user(s, id);
    publish_manifest(s);
}

// Applies `change` to *rules (a user's rules as they are): a schedule must be one of the site's,
// and a validity must end after it starts. Result true, or false with the reason in *why
// (*rules then half-changed: the caller drops it).
bool rules_apply(SiteService *s, const SiteUserRulesChange &change, SiteUserRecord *rules,
                 std::string *why) {
    if (change.from != SITE_RULE_KEEP) {
        rules->has_from = change.from == SITE_RULE_SET;
        rules->valid_from = rules->has_from ? change.valid_from : 0;
    }
    if (change.until != SITE_RULE_KEEP) {
        rules->has_until = change.until == SITE_RULE_SET;
        rules->valid_until = rules->has_until ? change.valid_until : 0;
    }
    if (change.schedule == SITE_RULE_CLEAR)
        rules->schedule.clear();
    if (change.schedule == SITE_RULE_SET) {
        std::vector<SiteScheduleRecord> rows;
        if (site_store_schedules_list(&s->store, &rows) != 0) {
            *why = "store: " + s->store.error;
            return false;
        }
        if (std::none_of(rows.begin(), rows.end(), [&](const SiteScheduleRecord &row) {
                return row.name == change.schedule_name;
            })) {
            *why = "no schedule \"" + site_escape(change.schedule_name) +
                   "\" (schedule set makes one)";
            return false;
        }
        rules->schedule = change.schedule_name;
    }
    if (rules->has_from && rules->has_until && rules->valid_until <= rules->valid_from) {
        *why = "the validity's end (valid until) must be after its start (valid from)";
        return false;
    }
    return true;
}

// Reads the rule options of `user add` / `user edit` in `o` into *change. Times are ISO 8601
// with their zone. Result false with the reason in *why.
bool read_user_rules(Options &o, SiteUserRulesChange *change, std::string *why) {
    const std::pair<const char *, const char *> pairs[] = {{"--valid-from", "--no-valid-from"},
                                                           {"--valid-until", "--no-valid-until"},
                                                           {"--schedule", "--no-schedule"}};
    for (const auto &[set, clear] : pairs)
        if (o.values.count(set) && o.values.count(clear)) {
            *why = std::string(set) + " and " + clear + " exclude each other";
            return false;
        }
    for (const char *option : {"--valid-from", "--valid-until"}) {
        const bool from = std::string(option) == "--valid-from";
        if (o.values.count(from ? "--no-valid-from" : "--no-valid-until"))
            (from ? change->from : change->until) = SITE_RULE_CLEAR;
        if (!o.values.count(option))
            continue;
        int64_t t = 0;
        if (access_time_parse(o.values[option], &t, why) != 0) {
            *why = std::string(option) + ": " + *why;
            return false;
        }
        (from ? change->from : change->until) = SITE_RULE_SET;
        (from ? change->valid_from : change->valid_until) = t;
    }
    if (o.values.count("--no-schedule"))
        change->schedule = SITE_RULE_CLEAR;
    if (o.values.count("--schedule")) {
        change->schedule = SITE_RULE_SET;
        change->schedule_name = o.values["--schedule"];
    }
    return true;
}

// Writes user `id` with its name, mark and rules, as `who`, and publishes it when it changed.
// Result 1 changed, 0 unchanged, -1 the store failed (s->store.error).
int user_write(SiteService *s, const std::string &id, const std::string &name, bool secured,
               const SiteUserRecord &rules, const std::string &who) {
    const int64_t now = now_s();
    int changed = site_store_user_put(&s->store, id, name, secured, who, now);
    if (changed >= 0) {
        const int rules_changed = site_store_user_rules_put(&s->store, id, rules, who, now);
        changed = rules_changed < 0 ? -1 : (changed == 1 || rules_changed == 1) ? 1 : 0;
    }
    if (changed == 1)
        user_changed(s, id);
    return changed;
}

// `schedule set`: schedule `name` becomes `windows`, as `who`, published when it changed.
// Result 1 set, 0 unchanged (*canonical: the windows' canonical text), -1 bad input, -2 the
// store failed (the reason in *why).
int schedule_set(SiteService *s, const std::string &name, const std::vector<std::string> &windows,
                 const std::string &who, std::string *canonical, std::string *why) {
    if (!access_schedule_name_valid(name)) {
        *why = "a schedule's name is 1 to 32 of A-Z a-z 0-9 _ . -";
        return -1;
    }
    if (windows.empty()) {
        *why = "a schedule needs one or more windows (\"Mon-Fri 06:00-09:00\")";
        return -1;
    }
    if (windows.size() > ACCESS_WINDOWS_MAX) {
        *why = "a schedule has at most " + std::to_string(ACCESS_WINDOWS_MAX) + " windows";
        return -1;
    }
    std::string text;
    for (const std::string &w : windows) {
        AccessWindow window{};
        std::string reason;
        if (access_window_parse(w, &window, &reason) != 0) {
            *why = "\"" + site_escape(w) + "\": " + reason;
            return -1;
        }
        text += (text.empty() ? "" : ";") + access_window_text(window);
    }
    const int changed = site_store_schedule_put(&s->store, name, text, who, now_s());
    if (changed < 0) {
        *why = "store: " + s->store.error;
        return -2;
    }
    if (changed == 1)
        publish_schedules(s);
    *canonical = text;
    return changed;
}

// `schedule remove`: removes schedule `name`, as `who`, and publishes the list. Result 1
// removed, 0 no such schedule, 2 a user names it (nothing removed), -1 the store failed
// (s->store.error).
int schedule_remove(SiteService *s, const std::string &name, const std::string &who) {
    const int removed = site_store_schedule_remove(&s->store, name, who, now_s());
    if (removed == 1)
        publish_schedules(s);
    return removed;
}

int cmd_schedule(SiteService *s, const std::vector<std::string> &w, const std::string &who,
                 Reply *r) {
    if (w.size() < 2)
        return usage(r, "schedule needs set, remove or list");
    const std::string &sub = w[1];
    if (sub == "set") {
        if (w.size() < 4)
            return usage(r, "schedule set takes a name and one or more windows "
                            "(\"Mon-Fri 06:00-09:00\")");
        std::string windows;
        std::string why;
        const int changed = schedule_set(s, w[2], std::vector<std::string>(w.begin() + 3, w.end()),
                                         who, &windows, &why);
        if (changed == -1)
            return usage(r, why);
        if (changed < 0)
            return failure(r, why);
        r->out += "schedule " + w[2] + (changed == 1 ? " set: " : " unchanged: ") + windows + "\n";
        return 0;
    }
    if (sub == "remove") {
        if (w.size() != 3)
            return usage(r, "schedule remove takes one name");
        const int removed = schedule_remove(s, w[2], who);
        if (removed < 0)
            return failure(r, "store: " + s->store.error);
        if (removed == 0)
            return failure(r, "no schedule " + site_escape(w[2]));
        if (removed == 2)
            return failure(r, "schedule " + site_escape(w[2]) +
                                  " is a user's (user edit ID --no-schedule first)");
        r->out += "schedule " + w[2] + " removed\n";
        return 0;
    }
    if (sub == "list") {
        if (w.size() != 2)
            return usage(r, "schedule list takes nothing more");
        std::vector<SiteScheduleRecord> rows;
        if (site_store_schedules_list(&s->store, &rows) != 0)
            return failure(r, "store: " + s->store.error);
        for (const SiteScheduleRecord &row : rows)
            r->out += site_escape(row.name) + "  " + site_escape(row.windows) + "  (" +
                      site_time_format(row.changed_at) + " by " + site_escape(row.changed_by) +
                      ")\n";
        return 0;
    }
    return usage(r, "unknown schedule command " + site_escape(sub));
}

int cmd_user(SiteService *s, const std::vector<std::string> &w, const std::string &who, Reply *r) {
    if (w.size() < 2)
        return usage(r, "user needs add, edit, remove, list, import or export");
    const std::string &sub = w[1];
    Options o;
    std::string why;
    const int64_t now = now_s();
    if (sub == "add" || sub == "edit") {
        const bool add = sub == "add";
        if (!read_options(w, 2, {"--name", "--valid-from", "--valid-until", "--schedule"},
                          add ? std::vector<std::string>{"--secured"}
                              : std::vector<std::string>{"--secured", "--not-secured",
                                                         "--no-valid-from", "--no-valid-until",
                                                         "--no-schedule"},
                          &o, &why))
            return usage(r, why);
        if (o.positional.size() != 1)
            return usage(r, "user " + sub + " takes one ID");
        const std::string &id = o.positional[0];
        if (!check_id(id, r))
            return r->status;
        if (o.values.count("--secured") && o.values.count("--not-secured"))
            return usage(r, "--secured and --not-secured exclude each other");
        if (o.values.count("--name") && !site_name_valid(o.values["--name"], &why))
            return usage(r, why);
        SiteUserRecord old;
        const int found = site_store_user_get(&s->store, id, &old);
        if (found < 0)
            return failure(r, "store: " + s->store.error);
        if (add && found == 1)
            return failure(r, "user " + id + " already exists (use user edit)");
        if (!add && found == 0)
            return failure(r, "no user " + id);
        const std::string name = o.values.count("--name") ? o.values["--name"] : old.name;
        const bool secured = o.values.count("--secured")       ? true
                             : o.values.count("--not-secured") ? false
                                                               : (add ? false : old.secured);
        SiteUserRecord rules = found == 1 ? old : SiteUserRecord{};
        SiteUserRulesChange change;
        if (!read_user_rules(o, &change, &why) || !rules_apply(s, change, &rules, &why))
            return usage(r, why);
        const int changed = user_write(s, id, name, secured, rules, who);
        if (changed < 0)
            return failure(r, "store: " + s->store.error);
        r->out += changed == 1 ? "user " + id + (add ? " added\n" : " changed\n")
                               : "user " + id + " unchanged\n";
        return 0;
    }
    if (sub == "remove") {
        if (!read_options(w, 2, {}, {}, &o, &why))
            return usage(r, why);
        if (o.positional.size() != 1)
            return usage(r, "user remove takes one ID");
        if (!check_id(o.positional[0], r))
            return r->status;
        const int removed = site_store_user_remove(&s->store, o.positional[0], who, now);
        if (removed < 0)
            return failure(r, "store: " + s->store.error);
        if (removed == 0)
            return failure(r, "no user " + o.positional[0]);
        user_changed(s, o.positional[0]);
        r->out += "user " + o.positional[0] + " removed\n";
        return 0;
    }
    if (sub == "list") {
        size_t page = 1;
        size_t count = DEFAULT_COUNT;
        if (!read_options(w, 2, {"--search", "--page", "--count"}, {}, &o, &why) ||
            !read_count(o, "--page", 1, 1000000000, 1, &page, &why) ||
            !read_count(o, "--count", 1, COUNT_MAX, DEFAULT_COUNT, &count, &why))
            return usage(r, why);
        if (!o.positional.empty())
            return usage(r, "user list takes no ID");
        std::vector<SiteUserRecord> rows;
        size_t total = 0;
        if (site_store_users_list(&s->store, o.values["--search"], (page - 1) * count, count, &rows,
                                  &total) != 0)
            return failure(r, "store: " + s->store.error);
        for (const SiteUserRecord &u : rows)
            r->out += user_row(u);
        const size_t pages = total == 0 ? 1 : (total + count - 1) / count;
        r->out += "-- page " + std::to_string(page) + " of " + std::to_string(pages) + ", " +
                  std::to_string(total) + " users\n";
        return 0;
    }
    if (sub == "export") {
        if (w.size() != 2)
            return usage(r, "user export takes nothing more");
        std::vector<SiteUserRecord> rows;
        if (site_store_users_list(&s->store, "", 0, 0, &rows) != 0)
            return failure(r, "store: " + s->store.error);
        r->out += "id,name,secured\r\n";
        for (const SiteUserRecord &u : rows)
            r->out += site_csv_field(u.id) + "," + site_csv_field(u.name) + "," +
                      (u.secured ? "true" : "false") + "\r\n";
        return 0;
    }
    if (sub == "import") {
        // The command line sends the file's content, not its name: the service reads no file
        // an operator names.
        if (w.size() != 3)
            return usage(r, "user import takes one file");
        std::vector<SiteCsvUser> users;
        if (site_csv_parse(w[2], &users, &why) != 0)
            return usage(r, "import refused, nothing changed: " + why);
        SiteImportResult result;
        if (site_store_users_import(&s->store, users, who, now, &result) != 0)
            return failure(r, "import failed, nothing changed: " + s->store.error);
        if (result.added + result.changed > 0) {
            for (const SiteCsvUser &u : users)
                publish_user(s, u.id);
            publish_manifest(s);
        }
        r->out += "imported: " + std::to_string(result.added) + " added, " +
                  std::to_string(result.changed) + " changed, " + std::to_string(result.unchanged) +
                  " unchanged\n";
        return 0;
    }
    return usage(r, "unknown user command " + site_escape(sub));
}

int cmd_events(SiteService *s, const std::vector<std::string> &w, SiteControlConn *conn, Reply *r) {
    Options o;
    std::string why;
    size_t page = 1;
    size_t count = DEFAULT_COUNT;
    if (!read_options(w, 1,
                      {"--unit", "--id", "--name", "--since", "--until", "--kind", "--reason",
                       "--page", "--count"},
                      {"--follow"}, &o, &why) ||
        !read_count(o, "--page", 1, 1000000000, 1, &page, &why) ||
        !read_count(o, "--count", 1, COUNT_MAX, DEFAULT_COUNT, &count, &why))
        return usage(r, why);
    if (!o.positional.empty())
        return usage(r, "events takes only options");
    SiteEventFilter f;
    f.unit = o.values["--unit"];
    if (!f.unit.empty() && !agent_unit_name_valid(f.unit))
        return usage(r, "--unit must be a unit name");
    f.user_id = o.values["--id"];
    if (!f.user_id.empty() && !check_id(f.user_id, r))
        return r->status;
    f.name_text = o.values["--name"];
    f.kind = o.values["--kind"];
    if (!f.kind.empty() && !kind_valid(f.kind))
        return usage(r, "--kind must be an event kind (granted, refused, proof_failed, open, "
                        "forced, held, closed)");
    f.reason = o.values["--reason"];
    if (!f.reason.empty() && !kind_valid(f.reason))
        return usage(r, "--reason must be a refusal's reason (unknown, expired, not_yet_valid, "
                        "outside_schedule, proof_failed, database_error, clock_not_set)");
    for (const char *option : {"--since", "--until"}) {
        if (!o.values.count(option))
            continue;
        int64_t t = 0;
        if (site_time_parse(o.values[option], &t) != 0)
            return usage(r, std::string(option) +
                                " must be epoch seconds or an ISO 8601 time (2026-12-18T14:05Z)");
        (std::string(option) == "--since" ? f.since : f.until) = t;
    }
    if (o.values.count("--follow")) {
        conn->follow = true;
        conn->filter = f;
        return 0;
    }
    std::vector<SiteEventRecord> rows;
    if (site_store_events_query(&s->store, f, (page - 1) * count, count, &rows) != 0)
        return failure(r, "store: " + s->store.error);
    for (const SiteEventRecord &e : rows)
        r->out += event_line(e);
    return 0;
}

int cmd_pending_decision(SiteService *s, const std::vector<std::string> &w, const std::string &who,
                         Reply *r) {
    const bool approve = w[0] == "approve";
    if (w.size() != 2)
        return usage(r, w[0] + " takes one ID");
    if (!check_id(w[1], r))
        return r->status;
    SitePending p;
    const int found = site_store_pending_get(&s->store, w[1], &p);
    if (found < 0)
        return failure(r, "store: " + s->store.error);
    std::string why;
    const int done = found == 1 ? site_service_decide(s, w[1], approve, who, &why) : 0;
    if (done < 0)
        return failure(r, why);
    if (done == 0)
        return failure(r, "no request waits for " + w[1]);
    r->out += p.request + " " + p.id + (approve ? " approved\n" : " rejected\n");
    return 0;
}

// `unit remove UNIT`: the site forgets a unit that is offline (an online one would come back
// with its next status). Its status history goes and its Home Assistant entries and state topics
// are emptied; the status the broker keeps for it is ignored from now on, until the unit
// publishes one again (it is back). Its events stay in the access log.
int cmd_unit(SiteService *s, const std::vector<std::string> &w, const std::string &who, Reply *r) {
    if (w.size() != 3 || w[1] != "remove")
        return usage(r, "unit takes remove UNIT");
    const std::string &unit = w[2];
    if (!agent_unit_name_valid(unit))
        return usage(r, "\"" + site_escape(unit) + "\" is not a unit name");
    if (!s->connected)
        return failure(r, "not connected to the broker; nothing removed");
    std::vector<SiteUnitStatus> units;
    if (site_store_units(&s->store, &units) != 0)
        return failure(r, "store: " + s->store.error);
    const auto found = std::find_if(units.begin(), units.end(),
                                    [&](const SiteUnitStatus &u) { return u.unit == unit; });
    if (found == units.end())
        return failure(r, "no unit " + unit);
    if (found->state == "online")
        return failure(r, "unit " + unit + " is online; stop its agent first");
    const int removed = site_store_unit_remove(&s->store, unit, who, now_s());
    if (removed < 0)
        return failure(r, "store: " + s->store.error);
    if (removed == 0)
        return failure(r, "no unit " + unit);
    for (const std::string &topic : site_ha_config_topics(s->ha, unit))
        publish(s, topic, "", MQTT_QOS, true);
    for (const char *what : {"availability", "lock", "contact", "last_user"})
        publish(s, site_ha_unit_topic(s->ha, unit, what), "", MQTT_QOS, true);
    s->ha_configs.erase(unit);
    s->ha_versions.erase(unit);
    r->out += "unit " + unit + " removed\n";
    return 0;
}

// `operator add NAME --role ROLE --hash HASH` (the command line hashes the password it reads,
// so that no password crosses the socket), `operator remove NAME`, `operator list`, `operator
// token NAME` (a new API token, shown once; only its digest is kept).
int cmd_operator(SiteService *s, const std::vector<std::string> &w, const std::string &who,
                 Reply *r) {
    if (w.size() < 2)
        return usage(r, "operator needs add, remove, list or token");
    const std::string &sub = w[1];
    const int64_t now = now_s();
    if (sub == "list") {
        if (w.size() != 2)
            return usage(r, "operator list takes nothing more");
        std::vector<SiteOperator> rows;
        if (site_store_operators(&s->store, &rows) != 0)
            return failure(r, "store: " + s->store.error);
        for (const SiteOperator &o : rows)
            r->out += o.name + "  " + o.role + "  since " + site_time_format(o.created_at) + "\n";
        return 0;
    }
    if (w.size() < 3 || !site_operator_name_valid(w[2]))
        return usage(r, "operator " + site_escape(sub) +
                            " needs an operator name (1 to 64 letters, digits, '.', '_', '-', "
                            "'@')");
    const std::string &name = w[2];
    if (sub == "add") {
        Options o;
        std::string why;
        if (!read_options(w, 3, {"--role", "--hash"}, {}, &o, &why))
            return usage(r, why);
        if (!o.positional.empty() || !o.values.count("--hash"))
            return usage(r, "operator add takes NAME --role admin|viewer");
        if (!site_role_valid(o.values["--role"]))
            return usage(r, "--role must be admin or viewer");
        const std::string &hash = o.values["--hash"];
        if (hash.rfind("$argon2id$", 0) != 0 || hash.size() > 256)
            return usage(r, "the password's hash is not an Argon2id string");
        SiteOperator op;
        op.name = name;
        op.role = o.values["--role"];
        op.hash = hash;
        const int added = site_store_operator_add(&s->store, op, who, now);
        if (added < 0)
            return failure(r, "store: " + s->store.error);
        if (added == 0)
            return failure(r, "operator " + name + " already exists");
        r->out += "operator " + name + " added (" + op.role + ")\n";
        return 0;
    }
    if (w.size() != 3)
        return usage(r, "operator " + site_escape(sub) + " takes one name");
    if (sub == "remove") {
        const int removed = site_store_operator_remove(&s->store, name, who, now);
        if (removed < 0)
            return failure(r, "store: " + s->store.error);
        if (removed == 0)
            return failure(r, "no operator " + name);
        if (removed == 2)
            return failure(r, "operator " + name + " is the last admin; add another first");
        site_sessions_end_operator(&s->http.sessions, name);
        r->out += "operator " + name + " removed\n";
        return 0;
    }
    if (sub == "token") {
        const std::string token = site_random_hex(32);
        const int kept = site_store_token_add(&s->store, name, site_secret_digest(token), who, now);
        if (kept < 0)
            return failure(r, "store: " + s->store.error);
        if (kept == 0)
            return failure(r, "no operator " + name);
        r->out += token + "\n";
        return 0;
    }
    return usage(r, "unknown operator command " + site_escape(sub));
}

int run_command(SiteService *s, const std::vector<std::string> &w, const std::string &who,
                SiteControlConn *conn, Reply *r) {
    const std::string &cmd = w[0];
    if (cmd == "user")
        return cmd_user(s, w, who, r);
    if (cmd == "events")
        return cmd_events(s, w, conn, r);
    if (cmd == "schedule")
        return cmd_schedule(s, w, who, r);
    if (cmd == "approve" || cmd == "reject")
        return cmd_pending_decision(s, w, who, r);
    if (cmd == "units") {
        // The last status of every unit, or with --history one unit's changes, newest first.
        Options o;
        std::string why;
        size_t count = DEFAULT_COUNT;
        if (!read_options(w, 1, {"--history", "--count"}, {}, &o, &why) ||
            !read_count(o, "--count", 1, COUNT_MAX, DEFAULT_COUNT, &count, &why))
            return usage(r, why);
        if (!o.positional.empty())
            return usage(r, "units takes only --history UNIT and --count N");
        std::vector<SiteUnitStatus> units;
        int rc = 0;
        if (o.values.count("--history")) {
            if (!agent_unit_name_valid(o.values["--history"]))
                return usage(r,
                             "\"" + site_escape(o.values["--history"]) + "\" is not a unit name");
            rc = site_store_unit_history(&s->store, o.values["--history"], count, &units);
        } else {
            rc = site_store_units(&s->store, &units);
        }
        if (rc != 0)
            return failure(r, "store: " + s->store.error);
        for (const SiteUnitStatus &u : units)
            r->out += u.unit + "  " + site_escape(u.state) +
                      "  door=" + site_escape(u.door.empty() ? "-" : u.door) +
                      "  users=" + site_escape(u.users.empty() ? "-" : u.users) +
                      (u.door_state.empty() ? "" : "  door_state=" + u.door_state) + "  since " +
                      site_time_format(u.at) + "\n";
        return 0;
    }
    if (cmd == "pending") {
        if (w.size() != 1)
            return usage(r, "pending takes nothing more");
        std::vector<SitePending> rows;
        if (site_store_pending_list(&s->store, &rows) != 0)
            return failure(r, "store: " + s->store.error);
        for (const SitePending &p : rows)
            r->out += p.id + "  " + p.request + "  unit=" + p.unit +
                      "  name=" + site_escape(p.name) + (p.secured ? "  secured" : "") +
                      (p.proof ? "  proof" : "") + "  " + site_time_format(p.received_at) + "\n";
        return 0;
    }
    if (cmd == "open") {
        if (w.size() != 2)
            return usage(r, "open takes one unit name");
        if (!agent_unit_name_valid(w[1]))
            return usage(r, "\"" + site_escape(w[1]) + "\" is not a unit name");
        std::string why;
        if (site_service_open(s, w[1], who, &why) != 0)
            return failure(r, why);
        r->out += "open sent to " + w[1] + "\n";
        return 0;
    }
    if (cmd == "unit")
        return cmd_unit(s, w, who, r);
    if (cmd == "operator")
        return cmd_operator(s, w, who, r);
    if (cmd == "audit") {
        Options o;
        std::string why;
        size_t count = DEFAULT_COUNT;
        if (!read_options(w, 1, {"--count"}, {}, &o, &why) ||
            !read_count(o, "--count", 1, COUNT_MAX, DEFAULT_COUNT, &count, &why))
            return usage(r, why);
        if (!o.positional.empty())
            return usage(r, "audit takes only --count");
        std::vector<SiteAudit> rows;
        if (site_store_audit_list(&s->store, count, &rows) != 0)
            return failure(r, "store: " + s->store.error);
        for (const SiteAudit &a : rows)
            r->out += site_time_format(a.at) + "  " + site_escape(a.who) + "  " +
                      site_escape(a.what) + "\n";
        return 0;
    }
    return usage(r, "unknown command " + site_escape(cmd));
}

// ---- The administration socket ---------------------------------------------------------------

int control_socket_create(const std::string &path, std::string *why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        *why = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = dir + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = path + ": something other than a socket is in the way";
            return -1;
        }
        // A socket that still answers belongs to a running door-site: two services on one
        // socket would each take the other's commands.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&address),
                                                      sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (answered) {
            *why = path + ": another door-site is running";
            return -1;
        }
        (void)::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("control socket: ") + std::strerror(errno);
        return -1;
    }
    // The socket is made with no permission for anyone else from the start (umask), then the
    // peer's credentials are checked on every connection as well.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        *why = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string user_name(uid_t uid) {
    passwd pw{};
    passwd *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid:" + std::to_string(uid);
}

void control_accept(SiteService *s) {
    for (;;) {
        const int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t len = sizeof cred;
        SiteControlConn c;
        c.fd = fd;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid()) ||
            s->conns.size() >= SITE_CONTROL_CONNECTIONS_MAX) {
            const bool busy = s->conns.size() >= SITE_CONTROL_CONNECTIONS_MAX;
            const std::string refusal =
                site_control_frame('e', busy ? "door-site: busy, try again\n"
                                             : "door-site: not allowed for this user\n") +
                site_control_frame('x', std::string(1, '\1'));
            (void)!::write(fd, refusal.data(), refusal.size());
            if (!busy)
                log_line("control connection of uid " + std::to_string(cred.uid) + " refused");
            ::close(fd);
            continue;
        }
        c.uid = cred.uid;
        c.who = user_name(cred.uid);
        c.opened_ms = now_ms();
        s->conns.push_back(c);
    }
}

// Reads what a connection sent and answers a whole request. Result: false when the connection
// is to be closed now.
bool control_read(SiteService *s, SiteControlConn *c) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(c->fd, buf, sizeof buf);
        if (n == 0)
            return false; // the peer went (also how a follower stops)
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (c->answered || c->follow)
            continue; // one command per connection: anything after it is ignored
        c->in.append(buf, static_cast<size_t>(n));
        std::vector<std::string> words;
        size_t used = 0;
        const int parsed = site_control_parse(c->in, &words, &used);
        if (parsed < 0)
            return false;
        if (parsed == 0)
            continue;
        c->in.clear();
        Reply r;
        const int status = run_command(s, words, c->who, c, &r);
        if (!r.out.empty())
            c->out += site_control_frame('o', r.out);
        if (!r.err.empty())
            c->out += site_control_frame('e', r.err);
        if (!c->follow || status != 0) {
            c->follow = false;
            c->out += site_control_frame('x', std::string(1, static_cast<char>(status)));
            c->answered = true;
        }
    }
}

// Writes what is queued. Result: false when the connection is to be closed now.
bool control_write(SiteControlConn *c) {
    while (!c->out.empty()) {
        const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c->out.erase(0, static_cast<size_t>(n));
    }
    return !c->answered;
}

void prune(SiteService *s) {
    s->prune_at_ms = now_ms() + SITE_PRUNE_PERIOD_MS;
    const long removed = site_store_prune(
        &s->store, now_s() - static_cast<int64_t>(s->config.retention_days) * 86400);
    if (removed < 0)
        log_line("store: prune failed: " + s->store.error);
    else if (removed > 0)
        log_line("access log: " + std::to_string(removed) + " events older than " +
                 std::to_string(s->config.retention_days) + " days removed");
}

} // namespace

int site_service_start(SiteService *s, const SiteConfig &config, std::string *why) {
    s->config = config;
    s->topic_users = agent_topic(config.mqtt, "users/");
    s->topic_units = agent_topic(config.mqtt, "units/");
    s->topic_sync = agent_topic(config.mqtt, "site/sync");
    s->topic_manifest = agent_topic(config.mqtt, "manifest");
    s->topic_schedules = agent_topic(config.mqtt, "schedules");
    s->ha = site_ha_names(config.mqtt.prefix, config.ha_discovery_prefix);
    if (site_store_open(&s->store, config.database.c_str(), why) != 0)
        return -1;
    s->listen_fd = control_socket_create(config.control_socket, why);
    if (s->listen_fd < 0) {
        site_store_close(&s->store);
        return -1;
    }
    s->socket_path = config.control_socket;
    // A client is made now so that settings it refuses (a missing certificate) stop the start.
    if (client_make(s, why) != 0 || site_http_start(s, why) != 0) {
        site_service_stop(s);
        return -1;
    }
    prune(s);
    size_t users = 0;
    std::vector<SiteUserRecord> none;
    (void)site_store_users_list(&s->store, "", 0, 1, &none, &users);
    log_line("started: " + std::to_string(users) + " users, database " + config.database);
    return 0;
}

int site_service_step(SiteService *s, int timeout_ms) {
    if (!s->connected && (!s->mqtt || mosquitto_socket(s->mqtt) < 0) &&
        now_ms() >= s->reconnect_at_ms)
        connect_now(s);
    std::vector<pollfd> fds;
    const int mfd = s->mqtt ? mosquitto_socket(s->mqtt) : -1;
    fds.push_back({s->listen_fd, POLLIN, 0});
    fds.push_back({mfd, static_cast<short>(mfd >= 0 ? POLLIN : 0), 0});
    if (mfd >= 0 && mosquitto_want_write(s->mqtt))
        fds[1].events |= POLLOUT;
    // The HTTP server's one descriptor (its epoll set); negative descriptors are skipped.
    const int hfd = site_http_fd(s);
    fds.push_back({hfd, static_cast<short>(hfd >= 0 ? POLLIN : 0), 0});
    for (const SiteControlConn &c : s->conns)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    const uint64_t now = now_ms();
    uint64_t wake = s->prune_at_ms;
    if (s->connected)
        wake = std::min(wake, s->reconciling ? s->round_started_ms + SITE_ROUND_TIMEOUT_MS
                                             : s->next_round_ms);
    if (mfd < 0 && s->reconnect_at_ms > 0)
        wake = std::min(wake, s->reconnect_at_ms);
    const uint64_t left = wake > now ? wake - now : 0;
    timeout_ms = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(timeout_ms)));
    const int64_t http_ms = site_http_timeout_ms(s);
    if (http_ms >= 0 && http_ms < timeout_ms)
        timeout_ms = static_cast<int>(http_ms);
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready > 0 && (fds[0].revents & POLLIN))
        control_accept(s);
    if (mfd >= 0) {
        int rc = MOSQ_ERR_SUCCESS;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // A bounded burst: the administration socket must not wait for a whole replay.
            for (int i = 0; i < 1000; ++i) {
                errno = 0;
                rc = mosquitto_loop_read(s->mqtt, 1);
                if (rc != MOSQ_ERR_SUCCESS || errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
            }
        }
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s->mqtt) >= 0 &&
            mosquitto_want_write(s->mqtt))
            rc = mosquitto_loop_write(s->mqtt, 64);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(s->mqtt);
        if (rc != MOSQ_ERR_SUCCESS && s->connected)
            on_disconnect(s->mqtt, s, rc, nullptr);
        else if (rc != MOSQ_ERR_SUCCESS && s->reconnect_at_ms == 0)
            reconnect_later(s);
    }
    // Requests of the console and the API, and streams resumed by what came from the broker.
    site_http_run(s);
    // Connections accepted in this pass have no entry in fds yet; they are polled next pass.
    constexpr size_t FIRST_CONN = 3;
    const size_t polled = fds.size() - FIRST_CONN;
    std::vector<SiteControlConn> kept;
    for (size_t i = 0; i < s->conns.size(); ++i) {
        SiteControlConn &c = s->conns[i];
        bool keep = true;
        if (i < polled && ready > 0) {
            const short ev = fds[i + FIRST_CONN].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR))
                keep = control_read(s, &c);
        }
        if (keep && !c.out.empty())
            keep = control_write(&c);
        // A command that does not arrive whole in time, or an answer that is not read, does not
        // hold one of the few connections for ever (a follower reads as long as it likes).
        if (keep && !c.follow && now_ms() - c.opened_ms > SITE_CONTROL_TIMEOUT_MS)
            keep = false;
        if (keep) {
            kept.push_back(std::move(c));
        } else {
            ::close(c.fd);
        }
    }
    // Entries added by control_accept were appended after the polled ones and are in `kept`
    // through the loop above (their index is past `polled`).
    s->conns = std::move(kept);
    if (now_ms() >= s->prune_at_ms)
        prune(s);
    // Events the store refused before, oldest first, until it refuses again.
    while (!s->unsaved.empty() && event_store(s, s->unsaved.front()) == 0)
        s->unsaved.pop_front();
    // A round whose marker never came back (a broker that dropped it, or the replay) is made
    // again; a finished one is repeated every SITE_ROUND_PERIOD_MS, so that a stray retained
    // user (an MQTT 3.1.1 broker shows no other writer) does not stay for long.
    if (s->connected && s->reconciling && now_ms() >= s->round_started_ms + SITE_ROUND_TIMEOUT_MS) {
        log_line("users round not finished in time; made again");
        round_start(s);
    } else if (s->connected && !s->reconciling && s->next_round_ms != 0 &&
               now_ms() >= s->next_round_ms) {
        round_start(s);
    }
    // What was queued just now goes out without waiting for the next pass.
    if (s->connected && mosquitto_socket(s->mqtt) >= 0 && mosquitto_want_write(s->mqtt))
        (void)mosquitto_loop_write(s->mqtt, 64);
    return 0;
}

void site_service_stop(SiteService *s) {
    if (s->mqtt) {
        if (s->connected) {
            // A stop sends no last will: Home Assistant is told here.
            publish(s, s->ha.service, "offline", MQTT_QOS, true);
            for (int i = 0; i < 50 && mosquitto_want_write(s->mqtt); ++i)
                (void)mosquitto_loop_write(s->mqtt, 64);
            (void)mosquitto_disconnect(s->mqtt);
        }
        mosquitto_destroy(s->mqtt);
        s->mqtt = nullptr;
    }
    s->connected = false;
    site_http_stop(s);
    // The events the store refused so far were acknowledged to the broker: a last try, and the
    // ones it still refuses are named as lost rather than dropped without a word.
    while (!s->unsaved.empty() && event_store(s, s->unsaved.front()) == 0)
        s->unsaved.pop_front();
    for (const SiteEventRecord &e : s->unsaved)
        log_line("store: event " + e.unit + "#" + std::to_string(e.seq) +
                 " lost at the stop: " + s->store.error);
    s->unsaved.clear();
    for (SiteControlConn &c : s->conns)
        ::close(c.fd);
    s->conns.clear();
    if (s->listen_fd >= 0) {
        ::close(s->listen_fd);
        (void)::unlink(s->socket_path.c_str());
    }
    s->listen_fd = -1;
    site_store_close(&s->store);
}

void site_service_users_changed(SiteService *s, const std::vector<std::string> &ids) {
    for (const std::string &id : ids)
        publish_user(s, id);
    publish_manifest(s);
}

int site_service_open(SiteService *s, const std::string &unit, const std::string &who,
                      std::string *why) {
    if (!s->connected) {
        *why = "not connected to the broker; nothing sent";
        return -1;
    }
    // QoS 0, not retained: an open that cannot arrive now must never arrive later.
    publish(s, s->topic_units + unit + "/open", "open", 0, false);
    (void)site_store_audit_add(&s->store, who, "open " + unit, now_s());
    log_line("open of unit " + unit + " sent for " + who);
    return 0;
}

int site_service_decide(SiteService *s, const std::string &id, bool approve, const std::string &who,
                        std::string *why) {
    SitePending p;
    const int found = site_store_pending_get(&s->store, id, &p);
    if (found < 0) {
        *why = "store: " + s->store.error;
        return -1;
    }
    if (found == 0)
        return 0;
    if (approve && request_apply(s, p, who, why) != 0)
        return -1;
    if (site_store_pending_remove(&s->store, p.id) < 0 ||
        site_store_audit_add(&s->store, who,
                             std::string(approve ? "approve " : "reject ") + p.request + " " +
                                 p.id + " from unit " + p.unit,
                             now_s()) != 0) {
        *why = "store: " + s->store.error;
        return -1;
    }
    return 1;
}

bool site_service_rules_apply(SiteService *s, const SiteUserRulesChange &change,
                              SiteUserRecord *rules, std::string *why) {
    return rules_apply(s, change, rules, why);
}

int site_service_user_write(SiteService *s, const std::string &id, const std::string &name,
                            bool secured, const SiteUserRecord &rules, const std::string &who) {
    return user_write(s, id, name, secured, rules, who);
}

int site_service_schedule_set(SiteService *s, const std::string &name,
                              const std::vector<std::string> &windows, const std::string &who,
                              std::string *canonical, std::string *why) {
    return schedule_set(s, name, windows, who, canonical, why);
}

int site_service_schedule_remove(SiteService *s, const std::string &name, const std::string &who) {
    return schedule_remove(s, name, who);
}
