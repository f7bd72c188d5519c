// The site's doors as Home Assistant sees them: the topics and messages of its MQTT discovery,
// made by door-site for every unit it knows, and the reading of the one command it takes back.
//
// door-site is the one source of everything Home Assistant is shown: it publishes state topics
// of its own, from its store and from what the units send it, and never points Home Assistant at
// a unit's topics. So Home Assistant reads only door-site's topics (the broker's access control
// can hold it to them), the last user carries the name from the site's record (a unit's event
// has only the card ID), and door-site's own absence shows as well as a unit's.
//
// Topics (`<dp>` the discovery prefix, "homeassistant" by default; `<prefix>` the site's;
// `<unit>` a valid unit name; N the unit's node ID, below):
//   <dp>/lock/N/door/config             retained: the lock's discovery config
//   <dp>/event/N/access/config          retained: the access events' config
//   <dp>/sensor/N/last_user/config      retained: the last user's config
//   <dp>/binary_sensor/N/contact/config retained: the door contact's config (device class
//                                       door), for a unit whose status has a door_state only
//   <dp>/status                         Home Assistant's own: "online" when it (re)starts
//   <prefix>/ha/status                  retained: door-site's availability, "online", or
//                                       "offline" (at its stop, and its last will)
//   <prefix>/ha/<unit>/availability     retained: "online" / "offline", as the unit's status
//                                       (and its last will) says
//   <prefix>/ha/<unit>/lock             retained: "LOCKED" (relay off), "OPEN" (relay on), or
//                                       "None" (the unit does not know yet: the state is reset)
//   <prefix>/ha/<unit>/contact          retained: "ON" (the door is open: open, forced, held),
//                                       "OFF" (shut: locked, unlocked), or "None" (the contact
//                                       cannot be read: unknown)
//   <prefix>/ha/<unit>/event            not retained: {"event_type":"granted"|"refused"|"open",
//                                       "unit":..,"seq":..,"time":.., "id", "name", "reason",
//                                       "source" where the event has them}
//   <prefix>/ha/<unit>/last_user        retained: {"user":NAME or ID,"id":..,"time":..,"seq":..}
//   <prefix>/ha/<unit>/lock/set         Home Assistant's command: "OPEN" (lock's open, and its
//                                       unlock: the door opens for its hold time and locks
//                                       again by itself); nothing else is taken
// Every entity is available only while both door-site and the unit are (availability_mode all).
//
// Node IDs: Home Assistant allows [a-zA-Z0-9_-] only, and a unit name may hold '.', so names are
// written with every byte that is not a letter or digit as '_' and two lower-case hex digits;
// N is "doorsite-" + the site's prefix so written + "-" + the unit's name so written. The
// writing is one-to-one, and '-' appears only as the separator, so two sites on one Home
// Assistant or two units never share an ID.
//
// Nothing here keeps state; every function is a pure conversion.
#pragma once

#include "site/site_store.h"

#include <cstddef>
#include <string>
#include <vector>

// Bytes of a command payload that is read at all; anything longer is no command.
constexpr size_t SITE_HA_COMMAND_MAX = 16;
// The one command taken on `<prefix>/ha/<unit>/lock/set`.
constexpr const char *SITE_HA_OPEN = "OPEN";

// The fixed topics of one site, made once from its settings.
struct SiteHaNames {
    std::string discovery; // "<dp>/"
    std::string birth;     // "<dp>/status"
    std::string base;      // "<prefix>/ha/"
    std::string service;   // "<prefix>/ha/status"
    std::string node;      // "doorsite-<prefix written>-"
};

// One message to publish.
struct SiteHaMessage {
    std::string topic;
    std::string payload;
};

// The names of the site with topic prefix `prefix` and discovery prefix `discovery_prefix`.
SiteHaNames site_ha_names(const std::string &prefix, const std::string &discovery_prefix);

// `text` with every byte that is not an ASCII letter or digit written as '_' and two lower-case
// hex digits (one-to-one; the result holds only [a-zA-Z0-9_]).
std::string site_ha_id_text(const std::string &text);

// The node ID of unit `unit`.
std::string site_ha_node_id(const SiteHaNames &n, const std::string &unit);

// `<prefix>/ha/<unit>/<what>` (what: "availability", "lock", "event", "last_user", "lock/set").
std::string site_ha_unit_topic(const SiteHaNames &n, const std::string &unit, const char *what);

// The discovery configs of unit `unit` (its lock, its access events, its last user and, with
// `contact`, its door contact), with the unit's software version `version` ("" when not known:
// left out).
std::vector<SiteHaMessage> site_ha_configs(const SiteHaNames &n, const std::string &unit,
                                           const std::string &version, bool contact = false);

// The topics of every config a unit may have, its contact's too (an empty retained message on
// each removes the entities).
std::vector<std::string> site_ha_config_topics(const SiteHaNames &n, const std::string &unit);

// The availability of a unit whose status says `state`: "online" for "online", else "offline".
const char *site_ha_availability(const std::string &state);

// The lock state for a status's door: "closed" -> "LOCKED", "open" -> "OPEN", "unknown" ->
// "None" (resets Home Assistant's state); nullptr for a status without a door (an offline one),
// which leaves the last state as it is.
const char *site_ha_lock_state(const std::string &door);

// Whether `state` is a door contact's state of a unit's status (locked, unlocked, open, forced,
// held, fault).
bool site_ha_door_state_known(const std::string &state);

// The contact's state for status `st`: "ON", "OFF" or "None" (see above); nullptr for a unit
// without a door state (no contact, or an offline status), which leaves the last state.
const char *site_ha_contact_state(const SiteUnitStatus &st);

// The event entity's payload for access event `e` (its name as stored): granted, refused (a
// failed proof is a refusal with reason "proof_failed"; a unit's own "reason" member is passed
// on when it is a word of a-z and '_'), open (with its "source", sip or alarm). "" for any other
// kind.
std::string site_ha_event_payload(const SiteEventRecord &e);

// The last-user sensor's payload for a granted event with an ID; "" for any other event.
std::string site_ha_last_user_payload(const SiteEventRecord &e);

// Whether `topic` is `<prefix>/ha/<unit>/lock/set` with a valid unit name (then in *unit).
bool site_ha_command_unit(const SiteHaNames &n, const std::string &topic, std::string *unit);

// Whether a command's payload (`len` bytes) is exactly SITE_HA_OPEN.
bool site_ha_command_is_open(const void *payload, size_t len);
