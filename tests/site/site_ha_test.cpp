// The site's doors in Home Assistant: door-site as a process against a real Mosquitto broker on
// a free loopback port, with stand-in units (their status, last will and events published as a
// unit's agent does). The discovery configs are checked against Home Assistant's documented
// schema for MQTT discovery (the table below); they, the availability, the lock state, the
// access events and the last user follow the units; they come again when Home Assistant says it
// is online; a removed unit's entries are emptied; Home Assistant's open command is taken only
// as a live "OPEN" with the setting on, and every open it sends is audited.
//
// Real processes take unknown time: every wait is for an event, bounded by a generous limit that
// only a failing test reaches.
#include "agent/site_json.h"
#include "site/site_config.h"
#include "site/site_ha.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/processes.h"
#include "tests/support/site_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <mosquitto.h>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

template <typename P> bool eventually(P predicate) {
    return wait_until(predicate, WAIT_LIMIT);
}

// ---- A JSON value, read strictly ---------------------------------------------------------------

// Any JSON value, read with the site's own strict reader (agent/site_json.h): objects through
// site_json_object, arrays split here into their elements (each read the same way).
struct Json {
    SiteJsonValue::Kind kind = SiteJsonValue::NUL;
    std::string text; // a string, or a number's text
    bool boolean = false;
    bool is_array = false;
    std::map<std::string, Json> members; // an object's
    std::vector<Json> items;             // an array's
};

bool json_read(const std::string &text, Json *out);

// The element texts of the array `text` ("[...]"), split at the commas outside strings and
// nested values; the grammar of each element is checked when it is read.
bool json_array_items(const std::string &text, std::vector<std::string> *out) {
    size_t i = 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t'))
        ++i;
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return false;
    if (i == text.size() - 1)
        return true; // []
    int depth = 0;
    bool in_string = false;
    size_t start = 1;
    for (size_t k = 1; k + 1 < text.size(); ++k) {
        const char c = text[k];
        if (in_string) {
            if (c == '\\')
                ++k;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
        else if (c == ',' && depth == 0) {
            out->push_back(text.substr(start, k - start));
            start = k + 1;
        }
    }
    out->push_back(text.substr(start, text.size() - 1 - start));
    return depth == 0 && !in_string;
}

bool json_from(const SiteJsonValue &v, Json *out) {
    out->kind = v.kind;
    out->text = v.text;
    out->boolean = v.boolean;
    if (v.kind != SiteJsonValue::NESTED)
        return true;
    size_t first = v.text.find_first_not_of(" \t\n\r");
    if (first != std::string::npos && v.text[first] == '{')
        return json_read(v.text, out);
    out->is_array = true;
    std::vector<std::string> items;
    if (!json_array_items(v.text, &items))
        return false;
    for (const std::string &item : items) {
        std::map<std::string, SiteJsonValue> wrapped;
        std::string why;
        const std::string doc = "{\"v\":" + item + "}";
        Json element;
        if (site_json_object(doc.data(), doc.size(), &wrapped, &why) != 0 ||
            !json_from(wrapped["v"], &element))
            return false;
        out->items.push_back(element);
    }
    return true;
}

// Reads one JSON object. Result: whether `text` is one.
bool json_read(const std::string &text, Json *out) {
    std::map<std::string, SiteJsonValue> members;
    std::string why;
    if (site_json_object(text.data(), text.size(), &members, &why) != 0)
        return false;
    out->kind = SiteJsonValue::NESTED;
    out->is_array = false;
    for (const auto &[name, value] : members)
        if (!json_from(value, &out->members[name]))
            return false;
    return true;
}

bool is_string(const Json &j) {
    return j.kind == SiteJsonValue::STRING;
}
bool is_object(const Json &j) {
    return j.kind == SiteJsonValue::NESTED && !j.is_array;
}
bool is_array(const Json &j) {
    return j.kind == SiteJsonValue::NESTED && j.is_array;
}
// A topic an entity publishes on or subscribes to: no wildcard, no empty level.
bool is_topic(const Json &j) {
    return is_string(j) && !j.text.empty() && j.text.find_first_of("+#") == std::string::npos &&
           j.text.find("//") == std::string::npos && j.text.front() != '/' && j.text.back() != '/';
}
// A string member of `j`, or "" when it has none.
std::string member(const Json &j, const std::string &name) {
    auto it = j.members.find(name);
    return it != j.members.end() && is_string(it->second) ? it->second.text : "";
}

// ---- Home Assistant's schema for MQTT discovery ------------------------------------------------

// What a member of a discovery config may be.
enum class Kind {
    STRING,       // any string
    NAME,         // a string or null (an entity named after its device)
    TOPIC,        // a topic without wildcards
    BOOLEAN,      // true or false
    QOS,          // 0, 1 or 2
    STRING_LIST,  // a non-empty list of strings
    DEVICE,       // the device object (DEVICE_KEYS)
    AVAILABILITY, // a non-empty list of {topic, payload_available, ...} (AVAILABILITY_KEYS)
    ONE_OF,       // one of `allowed`
    TEMPLATE,     // a Jinja template: a string holding "{{"
};

struct KeyRule {
    const char *key;
    bool required;
    Kind kind;
    std::vector<std::string> allowed = {};
};

// Home Assistant's MQTT discovery, as its documentation gives it: the members every entity
// takes, those of the device, of one availability entry, and those of each component used here.
// A member not in its component's table is a fault (a misspelt one does nothing in Home
// Assistant). `name`, `unique_id`, `device` and `availability` are optional for Home Assistant
// but required of door-site: one named entity per door, on one device per unit, that shows its
// availability.
const std::vector<KeyRule> COMMON_KEYS = {
    {"name", true, Kind::NAME},
    {"unique_id", true, Kind::STRING},
    {"device", true, Kind::DEVICE},
    {"availability", true, Kind::AVAILABILITY},
    {"availability_mode", false, Kind::ONE_OF, {"all", "any", "latest"}},
    {"availability_template", false, Kind::TEMPLATE},
    {"json_attributes_topic", false, Kind::TOPIC},
    {"json_attributes_template", false, Kind::TEMPLATE},
    {"icon", false, Kind::STRING},
    {"entity_picture", false, Kind::STRING},
    {"enabled_by_default", false, Kind::BOOLEAN},
    {"entity_category", false, Kind::ONE_OF, {"config", "diagnostic"}},
    {"encoding", false, Kind::STRING},
    {"object_id", false, Kind::STRING},
    {"default_entity_id", false, Kind::STRING},
    {"qos", false, Kind::QOS},
};

const std::vector<KeyRule> DEVICE_KEYS = {
    {"identifiers", true, Kind::STRING_LIST}, // (or `connections`; door-site gives identifiers)
    {"name", true, Kind::STRING},
    {"manufacturer", false, Kind::STRING},
    {"model", false, Kind::STRING},
    {"model_id", false, Kind::STRING},
    {"sw_version", false, Kind::STRING},
    {"hw_version", false, Kind::STRING},
    {"serial_number", false, Kind::STRING},
    {"suggested_area", false, Kind::STRING},
    {"configuration_url", false, Kind::STRING},
    {"via_device", false, Kind::STRING},
};

const std::vector<KeyRule> AVAILABILITY_KEYS = {
    {"topic", true, Kind::TOPIC},
    {"payload_available", false, Kind::STRING},
    {"payload_not_available", false, Kind::STRING},
    {"value_template", false, Kind::TEMPLATE},
};

struct ComponentSchema {
    const char *component;
    std::vector<KeyRule> keys;
};

const std::vector<ComponentSchema> COMPONENTS = {
    {"lock",
     {
         {"command_topic", true, Kind::TOPIC},
         {"state_topic", true, Kind::TOPIC}, // door-site's lock is never optimistic
         {"command_template", false, Kind::TEMPLATE},
         {"value_template", false, Kind::TEMPLATE},
         {"payload_lock", false, Kind::STRING},
         {"payload_unlock", false, Kind::STRING},
         {"payload_open", true, Kind::STRING}, // without it Home Assistant offers no open
         {"payload_reset", false, Kind::STRING},
         {"state_locked", false, Kind::STRING},
         {"state_locking", false, Kind::STRING},
         {"state_unlocked", false, Kind::STRING},
         {"state_unlocking", false, Kind::STRING},
         {"state_jammed", false, Kind::STRING},
         {"state_open", false, Kind::STRING},
         {"state_opening", false, Kind::STRING},
         {"code_format", false, Kind::STRING},
         {"optimistic", false, Kind::BOOLEAN},
         {"retain", false, Kind::BOOLEAN},
     }},
    {"event",
     {
         {"state_topic", true, Kind::TOPIC},
         {"event_types", true, Kind::STRING_LIST},
         {"device_class", false, Kind::ONE_OF, {"button", "doorbell", "motion"}},
         {"value_template", false, Kind::TEMPLATE},
     }},
    {"sensor",
     {
         {"state_topic", true, Kind::TOPIC},
         {"value_template", false, Kind::TEMPLATE},
         {"device_class", false, Kind::STRING},
         {"state_class", false, Kind::ONE_OF, {"measurement", "total", "total_increasing"}},
         {"unit_of_measurement", false, Kind::STRING},
         {"expire_after", false, Kind::QOS},
         {"force_update", false, Kind::BOOLEAN},
         {"suggested_display_precision", false, Kind::QOS},
         {"options", false, Kind::STRING_LIST},
     }},
    {"binary_sensor",
     {
         {"state_topic", true, Kind::TOPIC},
         {"device_class", false, Kind::ONE_OF, {"door", "garage_door", "opening", "window"}},
         {"payload_on", false, Kind::STRING},
         {"payload_off", false, Kind::STRING},
         {"value_template", false, Kind::TEMPLATE},
         {"expire_after", false, Kind::QOS},
         {"force_update", false, Kind::BOOLEAN},
         {"off_delay", false, Kind::QOS},
     }},
};

// The defaults Home Assistant's lock takes for the members left out.
const std::map<std::string, std::string> LOCK_DEFAULTS = {
    {"payload_lock", "LOCK"},        {"payload_unlock", "UNLOCK"},
    {"state_locked", "LOCKED"},      {"state_locking", "LOCKING"},
    {"state_unlocked", "UNLOCKED"},  {"state_unlocking", "UNLOCKING"},
    {"state_jammed", "JAMMED"},      {"state_open", "OPEN"},
    {"state_opening", "OPENING"},    {"payload_reset", "None"},
    {"payload_available", "online"}, {"payload_not_available", "offline"},
};

// Checks `j` against `rules`; every fault is added to *faults, named by `where`.
void check_members(const Json &j, const std::vector<KeyRule> &rules, const std::string &where,
                   std::vector<std::string> *faults);

void check_value(const Json &v, const KeyRule &rule, const std::string &where,
                 std::vector<std::string> *faults) {
    const auto fault = [&](const std::string &what) { faults->push_back(where + ": " + what); };
    switch (rule.kind) {
    case Kind::STRING:
        if (!is_string(v))
            fault("not a string");
        break;
    case Kind::NAME:
        if (!is_string(v) && v.kind != SiteJsonValue::NUL)
            fault("neither a string nor null");
        break;
    case Kind::TOPIC:
        if (!is_topic(v))
            fault("not a topic: " + v.text);
        break;
    case Kind::BOOLEAN:
        if (v.kind != SiteJsonValue::BOOLEAN)
            fault("not true or false");
        break;
    case Kind::QOS:
        if (v.kind != SiteJsonValue::NUMBER || (v.text != "0" && v.text != "1" && v.text != "2"))
            fault("not 0, 1 or 2");
        break;
    case Kind::STRING_LIST:
        if (!is_array(v) || v.items.empty() ||
            !std::all_of(v.items.begin(), v.items.end(), is_string))
            fault("not a non-empty list of strings");
        break;
    case Kind::DEVICE:
        if (!is_object(v))
            fault("not an object");
        else
            check_members(v, DEVICE_KEYS, where, faults);
        break;
    case Kind::AVAILABILITY:
        if (!is_array(v) || v.items.empty()) {
            fault("not a non-empty list");
            break;
        }
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (!is_object(v.items[i]))
                fault("entry " + std::to_string(i) + " not an object");
            else
                check_members(v.items[i], AVAILABILITY_KEYS, where + "[" + std::to_string(i) + "]",
                              faults);
        }
        break;
    case Kind::ONE_OF:
        if (!is_string(v) ||
            std::find(rule.allowed.begin(), rule.allowed.end(), v.text) == rule.allowed.end())
            fault("not one of the allowed values: " + v.text);
        break;
    case Kind::TEMPLATE:
        if (!is_string(v) || v.text.find("{{") == std::string::npos)
            fault("not a template");
        break;
    }
}

void check_members(const Json &j, const std::vector<KeyRule> &rules, const std::string &where,
                   std::vector<std::string> *faults) {
    for (const KeyRule &rule : rules) {
        auto it = j.members.find(rule.key);
        if (it == j.members.end()) {
            if (rule.required)
                faults->push_back(where + ": lacks " + rule.key);
            continue;
        }
        check_value(it->second, rule, where + "." + rule.key, faults);
    }
    for (const auto &[name, value] : j.members) {
        (void)value;
        if (std::none_of(rules.begin(), rules.end(),
                         [&](const KeyRule &r) { return name == r.key; }))
            faults->push_back(where + ": " + name + " is no member Home Assistant knows here");
    }
}

// The faults of the discovery config `payload` of `component` (none: it is valid).
std::vector<std::string> config_faults(const std::string &component, const std::string &payload) {
    std::vector<std::string> faults;
    Json j;
    if (!json_read(payload, &j))
        return {"not a JSON object: " + payload};
    const auto schema =
        std::find_if(COMPONENTS.begin(), COMPONENTS.end(),
                     [&](const ComponentSchema &c) { return component == c.component; });
    if (schema == COMPONENTS.end())
        return {"no component " + component};
    std::vector<KeyRule> rules = COMMON_KEYS;
    rules.insert(rules.end(), schema->keys.begin(), schema->keys.end());
    check_members(j, rules, component, &faults);
    return faults;
}

// Whether `id` is made of Home Assistant's allowed characters [a-zA-Z0-9_-].
bool ha_id_valid(const std::string &id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// `homeassistant/<component>/<node_id>/<object_id>/config`, split.
struct ConfigTopic {
    std::string component;
    std::string node;
    std::string object;
};

std::optional<ConfigTopic> config_topic(const std::string &topic) {
    const std::string head = "homeassistant/";
    const std::string tail = "/config";
    if (topic.rfind(head, 0) != 0 || topic.size() < head.size() + tail.size() ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string middle = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    const size_t a = middle.find('/');
    const size_t b = a == std::string::npos ? a : middle.find('/', a + 1);
    if (b == std::string::npos || middle.find('/', b + 1) != std::string::npos)
        return std::nullopt;
    return ConfigTopic{middle.substr(0, a), middle.substr(a + 1, b - a - 1), middle.substr(b + 1)};
}

// ---- The broker's view ------------------------------------------------------------------------

// The last payload per topic that `client` received ("" = cleared).
std::map<std::string, std::string> last_payloads(MqttClient &client) {
    std::map<std::string, std::string> last;
    for (const MqttMessage &m : client.messages())
        last[m.topic] = m.payload;
    return last;
}

// The number of messages `client` received on `topic`.
size_t received(MqttClient &client, const std::string &topic) {
    const auto all = client.messages();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const MqttMessage &m) { return m.topic == topic; }));
}

// The retained messages a fresh subscriber to `filter` gets (non-empty ones): topic -> payload.
// door-site's own retained availability comes last (a second subscription, served in order), so
// once it is there every retained message of `filter` is too.
std::map<std::string, std::string> retained_now(int port, const std::string &filter) {
    MqttClient viewer(port, "viewer-" + std::to_string(::getpid()));
    std::map<std::string, std::string> out;
    if (!viewer.subscribe(filter) || !viewer.subscribe("site/ha/status") ||
        !viewer.wait_for("site/ha/status", 1, std::chrono::seconds(10)))
        return out;
    // (What is published while the viewer subscribes comes live, not retained: not counted.)
    for (const MqttMessage &m : viewer.messages())
        if (m.retained && !m.payload.empty() && m.topic != "site/ha/status")
            out[m.topic] = m.payload;
    return out;
}

// The three configs of a unit in `retained` (topic -> payload), by component.
std::map<std::string, std::string> configs_of(const std::map<std::string, std::string> &retained,
                                              const std::string &unit) {
    std::map<std::string, std::string> out;
    for (const auto &[topic, payload] : retained) {
        const auto t = config_topic(topic);
        Json j;
        if (t && json_read(payload, &j) && j.members.count("device") &&
            member(j.members.at("device"), "name") == unit)
            out[t->component] = payload;
    }
    return out;
}

std::string status_json(const std::string &unit, const std::string &door,
                        const std::string &version = "0.1.0") {
    return "{\"unit\":\"" + unit + "\",\"state\":\"online\",\"version\":\"" + version +
           "\",\"door\":\"" + door + "\",\"outbox\":0,\"dropped\":0,\"users\":\"complete\"}";
}

std::string offline_json(const std::string &unit) {
    return "{\"unit\":\"" + unit + "\",\"state\":\"offline\"}";
}

// A unit's connection with its agent's last will (its status, offline, retained), which the
// broker publishes when the connection is lost without a goodbye (die()).
class UnitWithWill {
  public:
    UnitWithWill(int port, const std::string &unit) {
        mqtt_ = mosquitto_new(("door-agent-" + unit).c_str(), true, this);
        const std::string will = offline_json(unit);
        const std::string topic = "site/units/" + unit + "/status";
        mosquitto_connect_callback_set(mqtt_, [](mosquitto *, void *self, int rc) {
            static_cast<UnitWithWill *>(self)->connack_ = rc;
        });
        if (!mqtt_ ||
            mosquitto_will_set(mqtt_, topic.c_str(), static_cast<int>(will.size()), will.data(), 1,
                               true) != MOSQ_ERR_SUCCESS ||
            mosquitto_connect(mqtt_, "127.0.0.1", port, 3600) != MOSQ_ERR_SUCCESS) {
            ADD_FAILURE() << "unit " << unit << " cannot connect";
            return;
        }
        EXPECT_TRUE(wait_until(
            [&] {
                (void)mosquitto_loop(mqtt_, 50, 1);
                return connack_ >= 0;
            },
            WAIT_LIMIT));
        EXPECT_EQ(connack_, 0);
    }
    ~UnitWithWill() {
        if (mqtt_)
            mosquitto_destroy(mqtt_);
    }
    UnitWithWill(const UnitWithWill &) = delete;
    UnitWithWill &operator=(const UnitWithWill &) = delete;
    // Drops the connection without a DISCONNECT: the broker publishes the will. (No network
    // loop runs after the connection: a long keep-alive keeps the broker from ending it first.)
    void die() {
        if (mqtt_ && mosquitto_socket(mqtt_) >= 0)
            ::shutdown(mosquitto_socket(mqtt_), SHUT_RDWR);
    }

  private:
    mosquitto *mqtt_ = nullptr;
    int connack_ = -1;
};

class SiteHaTest : public ::testing::Test {
  protected:
    MqttBroker broker_;
};

// ---- In process: the names and the settings ---------------------------------------------------

TEST(SiteHaNames, NodeIdsHoldOnlyAllowedCharactersAndNeverCollide) {
    const std::vector<std::pair<std::string, std::string>> sites_units = {
        {"site", "lobby"},    {"site", "door.1"},   {"site", "door_2e1"}, {"site", "door-1"},
        {"site", "door_1"},   {"site", "Door.1"},   {"acme/hq", "lobby"}, {"acme", "hq-lobby"},
        {"acme-hq", "lobby"}, {"acme_hq", "lobby"}, {"a\"b", "lobby"},
    };
    std::set<std::string> seen;
    for (const auto &[prefix, unit] : sites_units) {
        SCOPED_TRACE(prefix + " " + unit);
        const SiteHaNames n = site_ha_names(prefix, "homeassistant");
        const std::string node = site_ha_node_id(n, unit);
        EXPECT_TRUE(ha_id_valid(node)) << node;
        EXPECT_TRUE(seen.insert(node).second) << node << " given twice";
        for (const std::string &topic : site_ha_config_topics(n, unit)) {
            const auto t = config_topic(topic);
            ASSERT_TRUE(t.has_value()) << topic;
            EXPECT_EQ(t->node, node);
            EXPECT_TRUE(ha_id_valid(t->object)) << topic;
        }
    }
    // The writing is the one of the header, byte for byte.
    EXPECT_EQ(site_ha_id_text("door.1-A_b"), "door_2e1_2dA_5fb");
}

TEST(SiteHaNames, OnlyACommandTopicOfAValidUnitIsACommand) {
    const SiteHaNames n = site_ha_names("acme/hq", "homeassistant");
    const struct Row {
        const char *topic;
        const char *unit; // nullptr: not a command topic
    } rows[] = {
        {"acme/hq/ha/lobby/lock/set", "lobby"},   {"acme/hq/ha/door.1/lock/set", "door.1"},
        {"acme/hq/ha/lock/set", nullptr},         {"acme/hq/ha//lock/set", nullptr},
        {"acme/hq/ha/a/b/lock/set", nullptr},     {"acme/hq/ha/door 1/lock/set", nullptr},
        {"acme/hq/ha/lobby/lock/set/x", nullptr}, {"acme/hq/ha/lobby/lock", nullptr},
        {"site/ha/lobby/lock/set", nullptr},      {"acme/hq/units/lobby/lock/set", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.topic);
        std::string unit = "untouched";
        EXPECT_EQ(site_ha_command_unit(n, r.topic, &unit), r.unit != nullptr);
        EXPECT_EQ(unit, r.unit ? r.unit : "untouched");
    }
    const struct Payload {
        std::string bytes;
        bool open;
    } payloads[] = {
        {"OPEN", true},      {"open", false},
        {"OPEN\n", false},   {" OPEN", false},
        {"LOCK", false},     {"UNLOCK", false},
        {"", false},         {std::string("OPEN\0", 5), false},
        {"OPENOPEN", false}, {std::string(1 << 16, 'O'), false},
    };
    for (const Payload &p : payloads) {
        SCOPED_TRACE(site_json_string(p.bytes.substr(0, 16)));
        EXPECT_EQ(site_ha_command_is_open(p.bytes.data(), p.bytes.size()), p.open);
    }
    EXPECT_FALSE(site_ha_command_is_open(nullptr, 0));
}

TEST(SiteHaConfig, TheSettingsAndTheirRefusals) {
    SiteConfig c;
    std::string why;
    ASSERT_EQ(site_config_parse("", &c, &why), 0) << why;
    EXPECT_EQ(c.ha_discovery_prefix, "homeassistant");
    EXPECT_FALSE(c.ha_open) << "home-automation opens are off unless the site says otherwise";
    ASSERT_EQ(site_config_parse("ha_discovery_prefix=ha/disc\nha_open=yes\n", &c, &why), 0) << why;
    EXPECT_EQ(c.ha_discovery_prefix, "ha/disc");
    EXPECT_TRUE(c.ha_open);
    ASSERT_EQ(site_config_parse("ha_open=no\n", &c, &why), 0) << why;
    EXPECT_FALSE(c.ha_open);
    const struct Row {
        const char *text;
        const char *error;
    } rows[] = {
        {"ha_open=true\n", "line 1: ha_open must be yes or no"},
        {"ha_open=\n", "line 1: ha_open must be yes or no"},
        {"ha_open=YES\n", "line 1: ha_open must be yes or no"},
        {"ha_discovery_prefix=home/+\n", "line 1: ha_discovery_prefix"},
        {"ha_discovery_prefix=home#\n", "line 1: ha_discovery_prefix"},
        {"ha_discovery_prefix=/home\n", "line 1: ha_discovery_prefix"},
        {"ha_discovery_prefix=\n", "line 1: ha_discovery_prefix"},
        {"ha_open=no\nha_open=yes\n", "line 2: repeated setting ha_open"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        SiteConfig kept;
        EXPECT_EQ(site_config_parse(r.text, &kept, &why), -1);
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << why;
        EXPECT_FALSE(kept.ha_open);
    }
}

// ---- With the broker and the service ----------------------------------------------------------

TEST_F(SiteHaTest, EveryKnownUnitIsDiscoveredWithRetainedConfigsOfHomeAssistantsSchema) {
    const struct Unit {
        const char *name;
        const char *version;
    } units[] = {{"lobby", "0.1.0"}, {"door.1", "2.3.4-rc1"}, {"Gate_2", "0.1.0"}};
    MqttClient agents(broker_.port(), "agents");
    for (const Unit &u : units)
        ASSERT_TRUE(agents.publish(std::string("site/units/") + u.name + "/status",
                                   status_json(u.name, "closed", u.version), true));
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("Home Assistant: 3 units announced (connected)"));

    std::map<std::string, std::string> retained;
    ASSERT_TRUE(eventually([&] {
        retained = retained_now(broker_.port(), "homeassistant/#");
        return retained.size() >= 9;
    })) << retained.size();
    EXPECT_EQ(retained.size(), 9u);
    std::set<std::string> unique_ids;
    std::set<std::string> nodes;
    for (const Unit &u : units) {
        SCOPED_TRACE(u.name);
        const auto configs = configs_of(retained, u.name);
        ASSERT_EQ(configs.size(), 3u);
        std::set<std::string> identifiers;
        for (const auto &[component, payload] : configs) {
            SCOPED_TRACE(component);
            const auto faults = config_faults(component, payload);
            EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\n" << payload;
            Json j;
            ASSERT_TRUE(json_read(payload, &j));
            const Json &device = j.members["device"];
            EXPECT_EQ(member(device, "sw_version"), u.version);
            EXPECT_FALSE(member(device, "model").empty());
            ASSERT_TRUE(is_array(device.members.at("identifiers")));
            identifiers.insert(device.members.at("identifiers").items.at(0).text);
            EXPECT_TRUE(unique_ids.insert(member(j, "unique_id")).second)
                << member(j, "unique_id") << " twice";
            // Available only while both door-site and the unit are.
            EXPECT_EQ(member(j, "availability_mode"), "all");
            std::set<std::string> availability;
            for (const Json &a : j.members["availability"].items)
                availability.insert(member(a, "topic"));
            EXPECT_EQ(availability,
                      (std::set<std::string>{"site/ha/status",
                                             std::string("site/ha/") + u.name + "/availability"}));
        }
        // One device per unit, named after it, whose ID is the configs' node ID.
        ASSERT_EQ(identifiers.size(), 1u);
        EXPECT_TRUE(nodes.insert(*identifiers.begin()).second);
        for (const auto &[topic, payload] : retained) {
            const auto t = config_topic(topic);
            ASSERT_TRUE(t.has_value()) << topic;
            EXPECT_TRUE(ha_id_valid(t->node) && ha_id_valid(t->object)) << topic;
            if (configs_of({{topic, payload}}, u.name).size() == 1) {
                EXPECT_EQ(t->node, *identifiers.begin()) << topic;
            }
        }
        // The lock's open is the one command door-site takes.
        Json lock;
        ASSERT_TRUE(json_read(configs.at("lock"), &lock));
        EXPECT_EQ(member(lock, "payload_open"), SITE_HA_OPEN);
        EXPECT_EQ(member(lock, "command_topic"), std::string("site/ha/") + u.name + "/lock/set");
        EXPECT_EQ(lock.members["retain"].kind, SiteJsonValue::BOOLEAN);
        EXPECT_FALSE(lock.members["retain"].boolean) << "a retained open is refused";
    }
    EXPECT_EQ(nodes.size(), 3u);
}

// The lock's states a config names (its members or Home Assistant's defaults), reset included.
std::set<std::string> lock_states(const std::string &config) {
    Json j;
    EXPECT_TRUE(json_read(config, &j));
    std::set<std::string> states;
    for (const char *key : {"state_locked", "state_locking", "state_unlocked", "state_unlocking",
                            "state_jammed", "state_open", "state_opening", "payload_reset"}) {
        const std::string given = member(j, key);
        states.insert(given.empty() ? LOCK_DEFAULTS.at(key) : given);
    }
    return states;
}

TEST_F(SiteHaTest, AvailabilityAndLockStateFollowTheUnitsStatusAndLastWill) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    MqttClient ha(broker_.port(), "home-assistant");
    ASSERT_TRUE(ha.subscribe("site/ha/#"));
    ASSERT_TRUE(ha.subscribe("homeassistant/lock/+/+/config"));
    MqttClient agent(broker_.port(), "door-agent-lobby-status");
    std::optional<UnitWithWill> connection;
    const std::string availability = "site/ha/lobby/availability";
    const std::string lock = "site/ha/lobby/lock";
    const struct Step {
        const char *what;
        std::string status; // "" = the unit's connection is lost: its last will
        const char *availability;
        const char *lock; // nullptr: not published, the last state stays
    } steps[] = {
        {"online, relay off", status_json("lobby", "closed"), "online", "LOCKED"},
        {"the relay on", status_json("lobby", "open"), "online", "OPEN"},
        {"the relay off", status_json("lobby", "closed"), "online", "LOCKED"},
        {"an agent that restarted", status_json("lobby", "unknown"), "online", "None"},
        {"the relay on again", status_json("lobby", "open"), "online", "OPEN"},
        {"the agent's last will", "", "offline", nullptr},
        {"back, relay off", status_json("lobby", "closed"), "online", "LOCKED"},
        {"stopped", offline_json("lobby"), "offline", nullptr},
    };
    std::string last_lock;
    bool dead = false;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const size_t availability_before = received(ha, availability);
        const size_t lock_before = received(ha, lock);
        if (step.status.empty()) {
            ASSERT_TRUE(connection.has_value());
            connection->die();
            dead = true;
        } else {
            // The unit's connection, with its will, is made before its first status, as the
            // agent's (a second connection of the same client would end the first).
            if (!connection || dead)
                connection.emplace(broker_.port(), "lobby");
            dead = false;
            ASSERT_TRUE(agent.publish("site/units/lobby/status", step.status, true));
        }
        ASSERT_TRUE(eventually([&] { return received(ha, availability) > availability_before; }));
        if (step.lock) {
            ASSERT_TRUE(eventually([&] { return received(ha, lock) > lock_before; }));
            last_lock = step.lock;
        }
        const auto last = last_payloads(ha);
        EXPECT_EQ(last.at(availability), step.availability);
        // A status without a door (offline) leaves the lock's state as it was.
        EXPECT_EQ(received(ha, lock), lock_before + (step.lock ? 1 : 0));
        EXPECT_EQ(last.at(lock), last_lock);
    }
    // Every state published is one the lock's config names.
    std::string config;
    for (const MqttMessage &m : ha.messages())
        if (m.topic.rfind("homeassistant/lock/", 0) == 0)
            config = m.payload;
    ASSERT_FALSE(config.empty());
    const std::set<std::string> states = lock_states(config);
    for (const MqttMessage &m : ha.messages())
        if (m.topic == lock) {
            EXPECT_EQ(states.count(m.payload), 1u) << m.payload;
        }

    // door-site's own availability: online, offline by its last will when it dies, offline when
    // it stops.
    EXPECT_EQ(last_payloads(ha).at("site/ha/status"), "online");
    const size_t service_before = received(ha, "site/ha/status");
    EXPECT_EQ(site.stop(SIGKILL), -1);
    ASSERT_TRUE(eventually([&] { return received(ha, "site/ha/status") > service_before; }));
    EXPECT_EQ(last_payloads(ha).at("site/ha/status"), "offline");
    site.start();
    ASSERT_TRUE(eventually([&] { return last_payloads(ha).at("site/ha/status") == "online"; }));
    EXPECT_EQ(site.stop(), 0);
    ASSERT_TRUE(eventually([&] { return last_payloads(ha).at("site/ha/status") == "offline"; }));
    EXPECT_EQ(retained_now(broker_.port(), "site/ha/lobby/+").at(availability), "offline");
}

// A unit with a door contact (its status has a door_state) gets a binary sensor of device class
// door beside its lock: on while the door is open (open, forced, held), off while it is shut
// (locked, unlocked), unknown while the contact cannot be read. A unit without one gets none.
TEST_F(SiteHaTest, ADoorContactIsABinarySensorOfTheDoor) {
    MqttClient agents(broker_.port(), "agents");
    ASSERT_TRUE(agents.publish("site/units/garage/status", status_json("garage", "closed"), true));
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("units announced (connected)"));
    MqttClient ha(broker_.port(), "home-assistant");
    ASSERT_TRUE(ha.subscribe("site/ha/#"));
    const std::string contact = "site/ha/lobby/contact";
    const auto with_state = [](const char *door, const char *door_state) {
        std::string json = status_json("lobby", door);
        return json.insert(json.size() - 1, std::string(",\"door_state\":\"") + door_state + "\"");
    };
    const struct Step {
        const char *door;
        const char *door_state;
        const char *shown;
    } steps[] = {
        {"closed", "locked", "OFF"}, {"open", "unlocked", "OFF"}, {"open", "open", "ON"},
        {"closed", "held", "ON"},    {"closed", "locked", "OFF"}, {"closed", "forced", "ON"},
        {"closed", "fault", "None"}, {"closed", "locked", "OFF"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.door_state);
        const size_t before = received(ha, contact);
        ASSERT_TRUE(agents.publish("site/units/lobby/status",
                                   with_state(step.door, step.door_state), true));
        ASSERT_TRUE(eventually([&] { return received(ha, contact) > before; }));
        EXPECT_EQ(last_payloads(ha).at(contact), step.shown);
    }
    const std::string units = site.cli_out({"units"});
    EXPECT_NE(units.find("lobby  online  door=closed  users=complete  door_state=locked"),
              std::string::npos)
        << units;
    // A state the unit's words do not have is no state.
    const size_t before = received(ha, contact);
    ASSERT_TRUE(agents.publish("site/units/lobby/status", with_state("closed", "ajar"), true));
    ASSERT_TRUE(eventually([&] { return received(ha, "site/ha/lobby/lock") > 8; }));
    EXPECT_EQ(received(ha, contact), before);

    std::map<std::string, std::string> retained;
    ASSERT_TRUE(eventually([&] {
        retained = retained_now(broker_.port(), "homeassistant/#");
        return configs_of(retained, "lobby").size() == 4;
    })) << retained.size();
    const auto configs = configs_of(retained, "lobby");
    ASSERT_EQ(configs.count("binary_sensor"), 1u);
    const std::string &sensor = configs.at("binary_sensor");
    const auto faults = config_faults("binary_sensor", sensor);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\n" << sensor;
    Json j;
    ASSERT_TRUE(json_read(sensor, &j));
    EXPECT_EQ(member(j, "device_class"), "door");
    EXPECT_EQ(member(j, "state_topic"), contact);
    EXPECT_EQ(configs_of(retained, "garage").count("binary_sensor"), 0u) << "no contact, no sensor";
}

TEST_F(SiteHaTest, TheEntriesComeAgainWhenHomeAssistantSaysItIsOnline) {
    MqttClient agent(broker_.port(), "door-agent-lobby");
    ASSERT_TRUE(agent.publish("site/units/lobby/status", status_json("lobby", "closed"), true));
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("units announced (connected)"));
    MqttClient ha(broker_.port(), "home-assistant");
    ASSERT_TRUE(ha.subscribe("homeassistant/+/+/+/config"));
    const auto configs = [&] {
        size_t n = 0;
        for (const MqttMessage &m : ha.messages())
            n += config_topic(m.topic).has_value() ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return configs() == 3; }));
    // Only Home Assistant's "online" asks for them; door-site reads the messages in order, so
    // when it has announced for the "online", it has read every message before it.
    const struct Row {
        const char *payload;
        bool retain;
        bool announces;
    } rows[] = {
        {"offline", false, false}, {"Online", false, false}, {"online\n", false, false},
        {"", false, false},        {"online", false, true},  {"online", true, true},
    };
    int announced = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.payload) + (r.retain ? " retained" : ""));
        ASSERT_TRUE(ha.publish("homeassistant/status", r.payload, r.retain));
        if (r.announces) {
            ASSERT_TRUE(site.wait_log("units announced (Home Assistant is online)", ++announced));
        }
    }
    ASSERT_TRUE(eventually([&] { return configs() == 9; }));
    EXPECT_EQ(count_of(site.log(), "units announced (Home Assistant is online)"), 2);
    for (const MqttMessage &m : ha.messages())
        if (config_topic(m.topic)) {
            EXPECT_TRUE(config_faults(config_topic(m.topic)->component, m.payload).empty());
        }
    ASSERT_TRUE(ha.publish("homeassistant/status", "", true)); // the retained one, cleared
}

TEST_F(SiteHaTest, AccessEventsAndTheLastUserFollowTheLogAndSurviveABrokerRestartedEmpty) {
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_EQ(site.cli({"user", "add", "04A1B2C3", "--name", "Alice"}).status, 0);
    MqttClient unit(broker_.port(), "door-agent-lobby");
    ASSERT_TRUE(unit.publish("site/units/lobby/status", status_json("lobby", "closed"), true));
    MqttClient ha(broker_.port(), "home-assistant");
    ASSERT_TRUE(ha.subscribe("site/ha/lobby/event"));
    ASSERT_TRUE(ha.subscribe("site/ha/lobby/last_user"));
    ASSERT_TRUE(ha.subscribe("homeassistant/event/+/+/config"));
    const SiteHaNames names = site_ha_names("site", "homeassistant");
    // (The configs' topics: the lock's, the event's, the sensor's.)
    ASSERT_TRUE(ha.wait_for(site_ha_config_topics(names, "lobby").at(1), 1));
    const auto event = [](int seq, const std::string &kind, const std::string &extra,
                          int64_t time = 1765900000) {
        return "{\"unit\":\"lobby\",\"seq\":" + std::to_string(seq) +
               ",\"time\":" + std::to_string(time) + ",\"event\":\"" + kind + "\"" + extra + "}";
    };
    const struct Row {
        const char *what;
        std::string body;
        // What Home Assistant's event carries ("" = no event): its type, then its members.
        std::map<std::string, std::string> ha;
        const char *last_user; // the sensor's user after the row
    } rows[] = {
        {"a grant",
         event(1, "granted", ",\"id\":\"04A1B2C3\""),
         {{"event_type", "granted"}, {"id", "04A1B2C3"}, {"name", "Alice"}},
         "Alice"},
        {"a card that is not enrolled",
         event(2, "refused", ",\"id\":\"0BADCAFE\""),
         {{"event_type", "refused"}, {"id", "0BADCAFE"}},
         "Alice"},
        {"a failed proof",
         event(3, "proof_failed", ",\"id\":\"04A1B2C3\""),
         {{"event_type", "refused"},
          {"id", "04A1B2C3"},
          {"name", "Alice"},
          {"reason", "proof_failed"}},
         "Alice"},
        {"a refusal with its reason",
         event(4, "refused", ",\"id\":\"0BADCAFE\",\"reason\":\"expired\""),
         {{"event_type", "refused"}, {"id", "0BADCAFE"}, {"reason", "expired"}},
         "Alice"},
        {"a reason that is no word",
         event(5, "refused", ",\"id\":\"0BADCAFE\",\"reason\":\"<b>x</b>\""),
         {{"event_type", "refused"}, {"id", "0BADCAFE"}},
         "Alice"},
        {"a SIP open",
         event(6, "open", ",\"source\":\"sip\""),
         {{"event_type", "open"}, {"source", "sip"}},
         "Alice"},
        {"a repeat of the first", event(1, "granted", ",\"id\":\"04A1B2C3\""), {}, "Alice"},
        {"a kind Home Assistant is not told of", event(7, "tamper", ""), {}, "Alice"},
        {"a grant of a card the site does not know",
         event(8, "granted", ",\"id\":\"11223344\""),
         {{"event_type", "granted"}, {"id", "11223344"}},
         "11223344"},
        {"an older grant, arriving late",
         event(9, "granted", ",\"id\":\"04A1B2C3\"", 1765800000),
         {{"event_type", "granted"}, {"id", "04A1B2C3"}, {"name", "Alice"}},
         "11223344"},
    };
    std::vector<std::map<std::string, std::string>> expected;
    size_t grants = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(unit.publish("site/units/lobby/events", r.body, false));
        if (r.ha.empty())
            continue;
        expected.push_back(r.ha);
        // Stored and published in order: when this one came, every earlier row's had.
        ASSERT_TRUE(ha.wait_for("site/ha/lobby/event", expected.size()));
        EXPECT_EQ(received(ha, "site/ha/lobby/event"), expected.size());
        // Each grant publishes the last user again (the newest grant's), after its event.
        if (r.ha.at("event_type") == "granted") {
            ASSERT_TRUE(ha.wait_for("site/ha/lobby/last_user", ++grants));
        }
        EXPECT_EQ(received(ha, "site/ha/lobby/last_user"), grants);
        Json last;
        ASSERT_TRUE(json_read(last_payloads(ha)["site/ha/lobby/last_user"], &last));
        EXPECT_EQ(member(last, "user"), r.last_user);
    }
    std::string config;
    for (const MqttMessage &m : ha.messages())
        if (config_topic(m.topic))
            config = m.payload;
    Json event_config;
    ASSERT_TRUE(json_read(config, &event_config));
    std::set<std::string> types;
    for (const Json &t : event_config.members["event_types"].items)
        types.insert(t.text);
    std::vector<std::map<std::string, std::string>> got;
    for (const MqttMessage &m : ha.messages()) {
        if (m.topic != "site/ha/lobby/event")
            continue;
        EXPECT_FALSE(m.retained) << "an event is not retained: it would fire again";
        Json j;
        ASSERT_TRUE(json_read(m.payload, &j)) << m.payload;
        EXPECT_EQ(types.count(member(j, "event_type")), 1u) << m.payload;
        EXPECT_EQ(member(j, "unit"), "lobby");
        std::map<std::string, std::string> shown;
        for (const char *key : {"event_type", "id", "name", "reason", "source"})
            if (!member(j, key).empty())
                shown[key] = member(j, key);
        got.push_back(shown);
    }
    EXPECT_EQ(got, expected);

    // The broker loses everything: door-site, the one source, publishes it all again from its
    // store, the last user included.
    broker_.stop();
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(site.wait_log("units announced (connected)", 2));
    std::map<std::string, std::string> view;
    ASSERT_TRUE(eventually([&] {
        view = retained_now(broker_.port(), "#");
        return configs_of(view, "lobby").size() == 3 && view.count("site/ha/lobby/last_user") &&
               view.count("site/ha/lobby/lock") && view.count("site/ha/lobby/availability");
    }));
    Json last;
    ASSERT_TRUE(json_read(view["site/ha/lobby/last_user"], &last));
    EXPECT_EQ(member(last, "user"), "11223344");
    EXPECT_EQ(view["site/ha/lobby/lock"], "LOCKED");
    EXPECT_EQ(view["site/ha/lobby/availability"], "online");
    EXPECT_EQ(view.count("site/ha/lobby/event"), 0u);
}

TEST_F(SiteHaTest, ARemovedUnitsEntriesAreEmptiedAndOnlyItsOwnNewStatusBringsItBack) {
    MqttClient agents(broker_.port(), "agents");
    for (const char *unit : {"lobby", "garage"})
        ASSERT_TRUE(agents.publish(std::string("site/units/") + unit + "/status",
                                   status_json(unit, "closed"), true));
    SiteProcess site(DOOR_SITE_PATH, broker_.port());
    site.start();
    ASSERT_TRUE(site.wait_log("Home Assistant: 2 units announced"));
    const struct Refusal {
        std::vector<std::string> args;
        int status;
        const char *message;
    } refusals[] = {
        {{"unit", "remove", "lobby"}, 1, "unit lobby is online; stop its agent first"},
        {{"unit", "remove", "nowhere"}, 1, "no unit nowhere"},
        {{"unit", "remove", "door 1"}, 2, "\"door 1\" is not a unit name"},
        {{"unit", "remove"}, 2, "unit takes remove UNIT"},
        {{"unit", "forget", "lobby"}, 2, "unit takes remove UNIT"},
        {{"unit", "remove", "lobby", "garage"}, 2, "unit takes remove UNIT"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        const CliResult got = site.cli(r.args);
        EXPECT_EQ(got.status, r.status) << got.err;
        EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
    }
    EXPECT_EQ(count_of(site.cli_out({"audit"}), "unit remove"), 0);

    MqttClient watcher(broker_.port(), "watcher");
    ASSERT_TRUE(watcher.subscribe("homeassistant/#"));
    ASSERT_TRUE(watcher.subscribe("site/ha/#"));
    ASSERT_TRUE(watcher.subscribe("site/units/+/status"));
    ASSERT_TRUE(agents.publish("site/units/lobby/status", offline_json("lobby"), true));
    ASSERT_TRUE(eventually(
        [&] { return last_payloads(watcher)["site/ha/lobby/availability"] == "offline"; }));
    const CliResult removed = site.cli({"unit", "remove", "lobby"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "unit lobby removed\n");

    // Every entry of the unit is emptied. Its own status topic is the unit's: door-site leaves it.
    const SiteHaNames names = site_ha_names("site", "homeassistant");
    std::vector<std::string> emptied = site_ha_config_topics(names, "lobby");
    emptied.insert(emptied.end(),
                   {"site/ha/lobby/availability", "site/ha/lobby/lock", "site/ha/lobby/last_user"});
    ASSERT_TRUE(eventually([&] {
        const auto last = last_payloads(watcher);
        return std::all_of(emptied.begin(), emptied.end(), [&](const std::string &t) {
            return last.count(t) && last.at(t).empty();
        });
    })) << ::testing::PrintToString(last_payloads(watcher));
    std::map<std::string, std::string> view = retained_now(broker_.port(), "#");
    EXPECT_TRUE(configs_of(view, "lobby").empty());
    EXPECT_EQ(configs_of(view, "garage").size(), 3u);
    for (const auto &[topic, payload] : view)
        if (topic != "site/units/lobby/status") {
            EXPECT_EQ(topic.find("lobby"), std::string::npos) << topic << " " << payload;
        }
    EXPECT_EQ(view["site/units/lobby/status"], offline_json("lobby"));
    EXPECT_EQ(site.cli_out({"units"}).find("lobby"), std::string::npos);
    EXPECT_NE(site.cli_out({"audit"}).find("root  unit remove lobby"), std::string::npos);
    EXPECT_EQ(site.cli({"unit", "remove", "lobby"}).status, 1) << "already gone";

    // A restart of the service does not bring it back, though the broker sends it the unit's
    // last status again; garage is still there.
    EXPECT_EQ(site.stop(), 0);
    site.start();
    ASSERT_TRUE(site.wait_log("Home Assistant: 1 units announced"));
    view = retained_now(broker_.port(), "#");
    EXPECT_TRUE(configs_of(view, "lobby").empty());
    EXPECT_EQ(configs_of(view, "garage").size(), 3u);
    std::string units = site.cli_out({"units"});
    EXPECT_EQ(units.find("lobby"), std::string::npos) << units;
    EXPECT_NE(units.find("garage  online"), std::string::npos) << units;
    EXPECT_EQ(count_of(site.log(), "is back"), 0);

    // The unit publishes a status of its own again: it is back, and so are its entries.
    ASSERT_TRUE(agents.publish("site/units/lobby/status", status_json("lobby", "open"), true));
    ASSERT_TRUE(site.wait_log("unit lobby removed from the site is back"));
    ASSERT_TRUE(eventually([&] {
        view = retained_now(broker_.port(), "#");
        return configs_of(view, "lobby").size() == 3 && view["site/ha/lobby/lock"] == "OPEN";
    }));
    EXPECT_EQ(view["site/ha/lobby/availability"], "online");
    units = site.cli_out({"units"});
    EXPECT_NE(units.find("lobby  online  door=open"), std::string::npos) << units;
    // Removed and back once, as its history says: the status before the removal is gone.
    EXPECT_EQ(lines_of(site.cli_out({"units", "--history", "lobby"})).size(), 1u);
}

TEST(SiteHaCommands, OnlyALiveOpenOpensAndOnlyWhenTheSiteAllowsIt) {
    const struct Command {
        const char *what;
        std::string topic;
        std::string payload;
        bool retain;
        // With ha_open=yes / =no: the log line it makes and the audit row (nullptr: none);
        // `sent` whether it goes to the unit.
        const char *log_allowed;
        const char *audit_allowed;
        bool sent;
        const char *log_off;
        const char *audit_off;
    } commands[] = {
        {"an open", "site/ha/lobby/lock/set", "OPEN", false,
         "home-automation open sent to unit lobby", "home-automation  open lobby\n", true,
         "home-automation open of unit lobby refused: home-automation opens are off (ha_open=no)",
         "home-automation  open lobby refused: home-automation opens are off"},
        {"a retained open", "site/ha/lobby/lock/set", "OPEN", true,
         "home-automation open of unit lobby refused: retained (remove it from the broker)",
         "home-automation  open lobby refused: retained", false,
         "home-automation open of unit lobby refused: retained (remove it from the broker)",
         "home-automation  open lobby refused: retained"},
        {"the retained open cleared", "site/ha/lobby/lock/set", "", true,
         "home-automation command \"\" for unit lobby refused: only OPEN is taken", nullptr, false,
         "home-automation command \"\" for unit lobby refused: only OPEN is taken", nullptr},
        {"an open of a unit the site does not know", "site/ha/nowhere/lock/set", "OPEN", false,
         "home-automation open of unit nowhere refused: no such unit",
         "home-automation  open nowhere refused: no such unit", false,
         "home-automation open of unit nowhere refused: home-automation opens are off",
         "home-automation  open nowhere refused: home-automation opens are off"},
        {"lower case", "site/ha/lobby/lock/set", "open", false,
         "command \"open\" for unit lobby refused: only OPEN", nullptr, false,
         "command \"open\" for unit lobby refused: only OPEN", nullptr},
        {"a lock (the door locks by itself)", "site/ha/lobby/lock/set", "LOCK", false,
         "command \"LOCK\" for unit lobby refused", nullptr, false,
         "command \"LOCK\" for unit lobby refused", nullptr},
        {"a line feed after it", "site/ha/lobby/lock/set", "OPEN\n", false,
         "command \"OPEN\\x0a\" for unit lobby refused", nullptr, false,
         "command \"OPEN\\x0a\" for unit lobby refused", nullptr},
        {"a NUL after it", "site/ha/lobby/lock/set", std::string("OPEN\0", 5), false,
         "command \"OPEN\\x00\" for unit lobby refused", nullptr, false,
         "command \"OPEN\\x00\" for unit lobby refused", nullptr},
        {"64 KiB", "site/ha/lobby/lock/set", std::string(1 << 16, 'O'), false,
         "command \"OOOOOOOOOOOOOOOO...\" for unit lobby refused", nullptr, false,
         "command \"OOOOOOOOOOOOOOOO...\" for unit lobby refused", nullptr},
        {"an escape sequence", "site/ha/lobby/lock/set", "\x1b[2J", false,
         "command \"\\x1b[2J\" for unit lobby refused", nullptr, false,
         "command \"\\x1b[2J\" for unit lobby refused", nullptr},
        {"a second open", "site/ha/lobby/lock/set", "OPEN", false,
         "home-automation open sent to unit lobby", "home-automation  open lobby\n", true,
         "home-automation open of unit lobby refused: home-automation opens are off",
         "home-automation  open lobby refused: home-automation opens are off"},
    };
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "ha_open=yes" : "ha_open=no");
        MqttBroker broker;
        MqttClient agent(broker.port(), "door-agent-lobby");
        ASSERT_TRUE(agent.publish("site/units/lobby/status", status_json("lobby", "closed"), true));
        MqttClient door(broker.port(), "door-agent-lobby-open");
        ASSERT_TRUE(door.subscribe("site/units/+/open"));
        SiteProcess site(DOOR_SITE_PATH, broker.port(),
                         {std::string("ha_open=") + (allowed ? "yes" : "no")});
        site.start();
        ASSERT_TRUE(site.wait_log("units announced (connected)"));
        MqttClient ha(broker.port(), "home-assistant");
        size_t sent = 0;
        std::map<std::string, int> audit_rows;
        for (const Command &c : commands) {
            SCOPED_TRACE(c.what);
            const char *log = allowed ? c.log_allowed : c.log_off;
            const int before = count_of(site.log(), log);
            ASSERT_TRUE(ha.publish(c.topic, c.payload, c.retain));
            ASSERT_TRUE(site.wait_log(log, before + 1));
            const char *audit = allowed ? c.audit_allowed : c.audit_off;
            if (audit)
                ++audit_rows[audit];
            sent += allowed && c.sent ? 1 : 0;
            // Never a raw control byte in the log.
            EXPECT_EQ(site.log().find('\x1b'), std::string::npos);
        }
        // The operator's open comes after every command above: once it has reached the unit,
        // so has every open door-site sent before it.
        ASSERT_EQ(site.cli({"open", "lobby"}).status, 0);
        ASSERT_TRUE(door.wait_for("site/units/lobby/open", sent + 1));
        const auto opens = door.messages();
        EXPECT_EQ(opens.size(), sent + 1);
        for (const MqttMessage &m : opens) {
            EXPECT_EQ(m.topic, "site/units/lobby/open");
            EXPECT_EQ(m.payload, "open");
            EXPECT_FALSE(m.retained);
        }
        const std::string audit = site.cli_out({"audit"});
        for (const auto &[row, n] : audit_rows)
            EXPECT_EQ(count_of(audit, row), n) << row << "\n" << audit;
        EXPECT_EQ(count_of(audit, "home-automation  "),
                  static_cast<int>(
                      std::accumulate(audit_rows.begin(), audit_rows.end(), 0,
                                      [](int sum, const auto &row) { return sum + row.second; })))
            << audit;
        EXPECT_EQ(count_of(audit, "root  open lobby"), 1);
        // Nothing is left retained on the command topic.
        EXPECT_EQ(retained_now(broker.port(), "site/ha/+/lock/set").size(), 0u);
    }
}

} // namespace
