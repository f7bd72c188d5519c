// The site agent's settings: where its broker is, how it proves who it is, and what this unit is
// called on the site.
//
// They come from one file (AGENT_CONFIG_PATH by default, a unit path mapped by the platform
// seam), lines "name=value"; blank lines and lines starting with # are skipped:
//   broker_host=HOST        the broker (default 127.0.0.1)
//   broker_port=PORT        default 1883, or 8883 with TLS
//   protocol=5|3.1.1        the MQTT version (default 5)
//   unit=NAME               this unit's name on the site (required): a topic level
//   prefix=TOPIC            the site's topic prefix (default "site")
//   username=, password=    credentials, when the broker asks for them
//   ca_file=                a CA certificate file: TLS with the broker, verified against it
//   cert_file=, key_file=   a client certificate and its key (TLS; both or neither); the key
//                           file must give no permission to group or others
//   tool_cert_file=, tool_key_file=
//                           doortool's own certificate and key at this unit (both or neither;
//                           TLS). At a broker that takes a certificate's name as the client's
//                           account and client ID, the unit's certificate would make doortool
//                           the agent (ending its session); the tool's account is
//                           "<unit>/tool". The agent does not use them
//   insecure=true|false     allows a broker off this host without TLS (default false: such a
//                           broker is refused, as anyone on the path could inject users or
//                           opens); logged as a warning at every start
//   client_id=ID            the MQTT client ID (default door-agent-<unit>). A site's broker binds
//                           each client ID to its account (use_username_as_clientid), so the ID
//                           a unit sends there is replaced by its user name
//   keepalive=SECONDS       default 30 (5..3600)
//   outbox_max=N            events kept while the broker cannot take them (default 100000)
//   resync_hours=N          hours between two full replays of the site's users (default 24;
//                           0: no broker session, every connection replays them all)
//   user_db=, outbox=, event_socket=, door_socket=   unit paths (defaults below)
// Two more set the replay's waits (site_sync.h); tests shorten them:
//   sync_quiet_s=N          a replay that hears nothing for N s is abandoned (default 60, 1..3600)
//   sync_retry_s=N          first wait before a replay that could not be shown complete is made
//                           again (default 10, 1..600; doubling up to 10 min)
// The file holds a password or names a key, so it must be a regular file (not a link) owned by
// root or by the reading process's own user (on the unit the agent's system user, AGENT_USER;
// doortool, as root, reads that user's file too), with no permission for group or others; any
// other file is refused. Unknown names, repeated names and malformed values are refused with the
// line number.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

constexpr const char *AGENT_CONFIG_PATH = "/etc/door-agent/agent.conf";
// The system user the agent's service runs as (door-agent.service), owner of its settings.
constexpr const char *AGENT_USER = "door-agent";
constexpr const char *AGENT_OUTBOX_PATH = "/var/lib/door-agent/outbox.db3";

constexpr int AGENT_PROTOCOL_V5 = 5;
constexpr int AGENT_PROTOCOL_V311 = 4; // the protocol level byte of MQTT 3.1.1

struct AgentConfig {
    std::string broker_host = "127.0.0.1";
    int broker_port = 0; // 0: 1883, or 8883 with TLS
    int protocol = AGENT_PROTOCOL_V5;
    std::string unit;
    std::string prefix = "site";
    std::string username;
    std::string password;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    std::string tool_cert_file; // doortool's own certificate and key (site_commands.cpp)
    std::string tool_key_file;
    bool insecure = false;
    std::string client_id; // default "door-agent-" + unit
    int keepalive_s = 30;
    size_t outbox_max = 100000;
    int resync_hours = 24;
    int sync_quiet_s = 60;
    int sync_retry_s = 10;
    std::string user_db;      // default USERDB_PATH
    std::string outbox;       // default AGENT_OUTBOX_PATH
    std::string event_socket; // default SITE_EVENT_SOCKET_PATH
    std::string door_socket;  // default DOOR_SOCKET_PATH
};

// Reads the settings file at unit path `path` into *out (defaults for what it leaves out).
// Result 0; -1 with a one-line reason in *error (never a password).
int agent_config_load(const char *path, AgentConfig *out, std::string *error);

// As agent_config_load, from the text of a settings file (no file checks).
int agent_config_parse(const std::string &text, AgentConfig *out, std::string *error);

// Whether `host` names this host's loopback: "localhost", an address of 127.0.0.0/8 or ::1.
bool agent_host_loopback(const std::string &host);

// Whether `text` can be a unit name: 1 to 64 letters, digits, '-', '_' or '.'.
bool agent_unit_name_valid(const std::string &text);

// Whether `text` can be a topic prefix: 1 to 128 bytes of printable ASCII without '+', '#' or
// spaces, not starting or ending with '/' and without an empty level.
bool agent_prefix_valid(const std::string &text);

// The topic `<prefix>/<suffix>`.
std::string agent_topic(const AgentConfig &config, const std::string &suffix);

// The topic `<prefix>/units/<unit>/tool/<what>` of the unit's doortool (its requests, its
// marker): the site's access control gives it to the account "<unit>/tool" alone.
std::string agent_tool_topic(const AgentConfig &config, const std::string &what);

// ---- What every settings file of the site's programs shares (the agent's, door-site's) -------

// Reads the settings file at `path` (`shown` names it in messages): a regular file, not a link,
// owned as agent_settings_owner_allowed allows (`service_user`: the name of the service's system
// user, or null; looked up only when this process is root and the file is another user's), with
// no permission for group or others, at most 64 KiB. Result 0 with its text in *text; -1 with
// "shown: reason" in *error.
int agent_settings_read(const char *path, const char *shown, bool any_owner,
                        const char *service_user, std::string *text, std::string *error);

// Whether a settings file owned by `file_uid` may be read by a process of effective user `euid`:
// root's file and the process's own always; when the process is root, also the file of
// `service_uid`, the system user of the service it belongs to (doortool reads the agent's;
// (uid_t)-1: none), and with `any_owner` anyone's. A user who is not root reads no other user's.
bool agent_settings_owner_allowed(uid_t file_uid, uid_t euid, bool any_owner, uid_t service_uid);

// Splits settings text into "name=value" lines (blank lines and # comments skipped, spaces
// around both trimmed) and hands each to `apply`, which returns false with the reason in *why.
// A line without '=', a repeated name or a refused setting ends it. Result 0; -1 with
// "line N: reason" in *error.
int agent_settings_parse(const std::string &text,
                         const std::function<bool(const std::string &name, const std::string &value,
                                                  std::string *why)> &apply,
                         std::string *error);

// Applies `name` = `value` when it is a setting of the broker connection (broker_host,
// broker_port, protocol, prefix, username, password, ca_file, cert_file, key_file, keepalive).
// Result 1 applied, 0 not such a setting, -1 a bad value with the reason in *why.
int agent_broker_setting(const std::string &name, const std::string &value, AgentConfig *c,
                         std::string *why);

// Checks the broker settings as a whole once the file is read (a certificate and its key go
// together, with a CA) and sets the default port. Result 0, or -1 with the reason in *why.
int agent_broker_finish(AgentConfig *c, std::string *why);

// `text` as a decimal number of low..high (digits only). Result true with it in *out.
bool agent_settings_number(const std::string &text, long low, long high, long *out);

// Whether the TLS private key at unit path `path` is private: no permission for group or others
// (a key others may read lets them be this client at the broker). Result 0, or -1 with the reason
// in *why.
int agent_key_private(const std::string &path, std::string *why);
