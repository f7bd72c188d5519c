// Home Assistant's MQTT discovery of the site's doors. See site_ha.h.
#include "site/site_ha.h"

#include "agent/agent_config.h"
#include "agent/site_json.h"

#include <cstring>
#include <map>

namespace {

// The event types of the access entity; every payload of site_ha_event_payload names one.
constexpr const char *EVENT_TYPES_JSON = "[\"granted\",\"refused\",\"open\"]";

std::string quoted(const std::string &text) {
    return site_json_string(text);
}

// A word of a-z and '_', 1 to 32 bytes: what a reason or a source may be.
bool word_valid(const std::string &text) {
    // The bounds keep free text out of the event payload: "card_expired" passes, while "Card
    // expired" fails for its capital and its space.
    if (text.empty() || text.size() > 32)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return true;
}

// The members every config shares: its name, unique ID, device and availability.
std::string config_head(const SiteHaNames &n, const std::string &unit, const std::string &version,
                        const char *name, const char *object) {
    // Returns a JSON object that is still open: each caller appends its own members and the
    // closing brace. The device block names the same identifier in each config of a unit, which is
    // how Home Assistant groups the entities under one device.
    const std::string node = site_ha_node_id(n, unit);
    std::string device = "{\"identifiers\":[" + quoted(node) + "],\"name\":" + quoted(unit) +
                         ",\"model\":\"door-entry and access-control unit\","
                         "\"manufacturer\":\"doord\"";
    if (!version.empty())
        device += ",\"sw_version\":" + quoted(version);
    device += "}";
    // The unique ID adds the object to the node ID, so a unit's entities differ from one another.
    // With prefix "site", unit "front.1" and object "door" it is "doorsite-site-front_2e1-door".
    return std::string("{\"name\":") + quoted(name) +
           ",\"unique_id\":" + quoted(node + "-" + object) + ",\"device\":" + device +
           ",\"availability\":[{\"topic\":" + quoted(n.service) +
           "},{\"topic\":" + quoted(site_ha_unit_topic(n, unit, "availability")) +
           "}],\"availability_mode\":\"all\"";
}

// The discovery prefix already ends in '/'. For the lock of unit "front" this gives
// "homeassistant/lock/doorsite-site-front/door/config" with the default prefixes.
std::string config_topic(const SiteHaNames &n, const char *component, const std::string &unit,
                         const char *object) {
    return n.discovery + component + "/" + site_ha_node_id(n, unit) + "/" + object + "/config";
}

} // namespace

// The separators are stored as part of the names, so the functions below only have to append.
// Prefix "site" gives base "site/ha/" and node "doorsite-site-".
SiteHaNames site_ha_names(const std::string &prefix, const std::string &discovery_prefix) {
    SiteHaNames n;
    n.discovery = discovery_prefix + "/";
    n.birth = discovery_prefix + "/status";
    n.base = prefix + "/ha/";
    n.service = prefix + "/ha/status";
    n.node = "doorsite-" + site_ha_id_text(prefix) + "-";
    return n;
}

std::string site_ha_id_text(const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // '_' is not let through, although the result may hold it: it is written "_5f". Otherwise
        // the names "a." and "a_2e" would both come out as "a_2e". The ranges are spelled out so
        // that the locale has no say in what a letter is.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        } else {
            out.push_back('_');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    return out;
}

std::string site_ha_node_id(const SiteHaNames &n, const std::string &unit) {
    return n.node + site_ha_id_text(unit);
}

std::string site_ha_unit_topic(const SiteHaNames &n, const std::string &unit, const char *what) {
    return n.base + unit + "/" + what;
}

// Each message pairs a config topic with its payload. The state topics named in the payloads come
// from site_ha_unit_topic, so whoever publishes states must build the topics the same way.
std::vector<SiteHaMessage> site_ha_configs(const SiteHaNames &n, const std::string &unit,
                                           const std::string &version, bool contact) {
    const std::string lock_topic = site_ha_unit_topic(n, unit, "lock");
    const std::string last_user = site_ha_unit_topic(n, unit, "last_user");
    // The lock: "OPEN" is both its open and its unlock, since the door cannot stay unlocked
    // (the unit opens it for its hold time); "LOCK" is sent by Home Assistant's lock action and
    // refused by door-site (the door locks by itself). No state is assumed (not optimistic).
    const std::string lock =
        config_head(n, unit, version, "Door", "door") +
        ",\"command_topic\":" + quoted(site_ha_unit_topic(n, unit, "lock/set")) +
        ",\"state_topic\":" + quoted(lock_topic) +
        ",\"payload_lock\":\"LOCK\",\"payload_unlock\":\"OPEN\",\"payload_open\":\"OPEN\","
        "\"state_locked\":\"LOCKED\",\"state_unlocked\":\"UNLOCKED\",\"state_open\":\"OPEN\","
        "\"state_jammed\":\"JAMMED\",\"payload_reset\":\"None\",\"optimistic\":false,"
        "\"retain\":false,\"qos\":0}";
    const std::string event = config_head(n, unit, version, "Access", "access") +
                              ",\"state_topic\":" + quoted(site_ha_unit_topic(n, unit, "event")) +
                              ",\"event_types\":" + EVENT_TYPES_JSON + "}";
    // One topic feeds the sensor twice: the template takes "user" as the state, and the whole
    // object becomes the attributes. The member name must match what site_ha_last_user_payload
    // writes.
    const std::string sensor = config_head(n, unit, version, "Last user", "last_user") +
                               ",\"state_topic\":" + quoted(last_user) +
                               ",\"value_template\":\"{{ value_json.user }}\","
                               "\"json_attributes_topic\":" +
                               quoted(last_user) + ",\"icon\":\"mdi:account-key\"}";
    std::vector<SiteHaMessage> configs = {{config_topic(n, "lock", unit, "door"), lock},
                                          {config_topic(n, "event", unit, "access"), event},
                                          {config_topic(n, "sensor", unit, "last_user"), sensor}};
    if (contact)
        configs.push_back(
            {config_topic(n, "binary_sensor", unit, "contact"),
             config_head(n, unit, version, "Door contact", "contact") +
                 ",\"state_topic\":" + quoted(site_ha_unit_topic(n, unit, "contact")) +
                 ",\"device_class\":\"door\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\"}"});
    return configs;
}

std::vector<std::string> site_ha_config_topics(const SiteHaNames &n, const std::string &unit) {
    std::vector<std::string> topics;
    // Taken from the configs themselves, with the contact included, so that a config added there
    // is also covered here. The version appears only in payloads, so an empty one changes no
    // topic.
    for (const SiteHaMessage &m : site_ha_configs(n, unit, "", true))
        topics.push_back(m.topic);
    return topics;
}

// Any word but "online" counts as offline, an empty one too.
const char *site_ha_availability(const std::string &state) {
    return state == "online" ? "online" : "offline";
}

const char *site_ha_lock_state(const std::string &door) {
    if (door == "closed")
        return "LOCKED";
    if (door == "open")
        return "OPEN";
    // No door at all is kept apart from an unreadable one: nullptr means publish nothing, whereas
    // the "None" below, given for any other word, resets the state.
    if (door.empty())
        return nullptr;
    return "None";
}

// These are the words site_ha_contact_state tells apart, with "fault" falling through to its
// "None". A new state has to be added in both places.
bool site_ha_door_state_known(const std::string &state) {
    for (const char *known : {"locked", "unlocked", "open", "forced", "held", "fault"})
        if (state == known)
            return true;
    return false;
}

const char *site_ha_contact_state(const SiteUnitStatus &st) {
    // The unit's own state is checked as well, so a status that is not online changes nothing even
    // if it carries a door state.
    if (st.door_state.empty() || st.state != "online")
        return nullptr;
    if (st.door_state == "open" || st.door_state == "forced" || st.door_state == "held")
        return "ON";
    if (st.door_state == "locked" || st.door_state == "unlocked")
        return "OFF";
    return "None";
}

std::string site_ha_event_payload(const SiteEventRecord &e) {
    std::map<std::string, SiteJsonValue> body;
    std::string why;
    // The body was read when it was stored; a second reading that fails only loses the extras.
    if (site_json_object(e.body.data(), e.body.size(), &body, &why) != 0)
        body.clear();
    // Gives the member's text, or "" when it is absent, not a string or not a plain word. An empty
    // result leaves the member out of the payload below.
    const auto word = [&body](const char *member) {
        auto it = body.find(member);
        return it != body.end() && it->second.kind == SiteJsonValue::STRING &&
                       word_valid(it->second.text)
                   ? it->second.text
                   : std::string();
    };
    std::string type;
    std::string reason;
    std::string source;
    if (e.kind == "granted") {
        type = "granted";
    } else if (e.kind == "refused") {
        type = "refused";
        reason = word("reason");
    } else if (e.kind == "proof_failed") {
        // A failed proof has a kind of its own in the store but no event type in Home Assistant,
        // so it is shown as a refusal with a fixed reason.
        type = "refused";
        reason = "proof_failed";
    } else if (e.kind == "open") {
        type = "open";
        // Narrower than the check in `word`: only these two sources are passed on; with any other
        // the opening is still reported, without a source.
        source = word("source");
        if (source != "sip" && source != "alarm")
            source.clear();
    } else {
        return "";
    }
    // Optional members are left out rather than sent empty. A refusal by unit "front" with seq 7,
    // time 100 and reason "expired", without ID or name, becomes
    // {"event_type":"refused","unit":"front","seq":7,"time":100,"reason":"expired"}.
    std::string out = "{\"event_type\":" + quoted(type) + ",\"unit\":" + quoted(e.unit) +
                      ",\"seq\":" + std::to_string(e.seq) + ",\"time\":" + std::to_string(e.time);
    if (!e.user_id.empty())
        out += ",\"id\":" + quoted(e.user_id);
    if (!e.name.empty())
        out += ",\"name\":" + quoted(e.name);
    if (!reason.empty())
        out += ",\"reason\":" + quoted(reason);
    if (!source.empty())
        out += ",\"source\":" + quoted(source);
    return out + "}";
}

std::string site_ha_last_user_payload(const SiteEventRecord &e) {
    if (e.kind != "granted" || e.user_id.empty())
        return "";
    // The card's ID stands in when the record has no name, so "user" is not empty.
    return "{\"user\":" + quoted(e.name.empty() ? e.user_id : e.name) +
           ",\"id\":" + quoted(e.user_id) + ",\"time\":" + std::to_string(e.time) +
           ",\"seq\":" + std::to_string(e.seq) + "}";
}

bool site_ha_command_unit(const SiteHaNames &n, const std::string &topic, std::string *unit) {
    static const std::string tail = "/lock/set";
    // Requiring more than the base and the tail together means at least one byte of name, keeps
    // the two from overlapping, and keeps the subtraction below from wrapping.
    // "site/ha/front/lock/set" has 22 bytes: less 8 and 9, the 5 of "front" remain.
    if (topic.size() <= n.base.size() + tail.size() ||
        topic.compare(0, n.base.size(), n.base) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string name =
        topic.substr(n.base.size(), topic.size() - n.base.size() - tail.size());
    // *unit is written only after this check, so on false the caller's string is unchanged.
    if (!agent_unit_name_valid(name))
        return false;
    *unit = name;
    return true;
}

// The match is exact in length and case: "open" or "OPEN" with a line feed is no command. The
// length is compared before the bytes because a payload has no ending zero.
bool site_ha_command_is_open(const void *payload, size_t len) {
    const size_t open_len = std::strlen(SITE_HA_OPEN);
    return payload != nullptr && len == open_len && len <= SITE_HA_COMMAND_MAX &&
           std::memcmp(payload, SITE_HA_OPEN, open_len) == 0;
}
