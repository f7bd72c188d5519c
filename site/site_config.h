// door-site's settings: its broker, how it proves who it is, where it keeps its database and its
// control socket, how long it keeps the access log, which units' requests it applies at once and
// how it shows the doors to Home Assistant.
//
// They come from one file (SITE_CONFIG_PATH by default), lines "name=value"; blank lines and
// lines starting with # are skipped:
//   broker_host=HOST        the broker (default 127.0.0.1)
//   broker_port=PORT        default 1883, or 8883 with TLS
//   protocol=5|3.1.1        the MQTT version (default 5)
//   prefix=TOPIC            the site's topic prefix (default "site")
//   username=, password=    credentials, when the broker asks for them
//   ca_file=                a CA certificate file: TLS with the broker, verified against it
//   cert_file=, key_file=   a client certificate and its key (TLS; both or neither)
//   keepalive=SECONDS       default 30 (5..3600)
//   client_id=ID            the broker session's name (default "door-site"); fixed, so the
//                           broker keeps the events of the units while the service is away
//   database=PATH           the service's SQLite file (default SITE_DATABASE_PATH)
//   control_socket=PATH     the administration socket (default SITE_CONTROL_SOCKET_PATH)
//   retention_days=N        days the access log keeps an event (default 365; 1..36500)
//   auto_approve=A,B        units whose enrol and remove requests apply without an operator
//   ha_discovery_prefix=TOPIC   Home Assistant's MQTT discovery prefix (default "homeassistant")
//   ha_open=yes|no          whether an open from home automation (Home Assistant's command
//                           topic, site_ha.h) opens a door (default no: refused and audited)
//   http_listen=ADDR:PORT   the operators' console and API (site_http.h): an IPv4 address or
//                           [IPv6] and a port (0: any free one, logged), or "off"; default
//                           127.0.0.1:8080. An address that is not a loopback one needs TLS:
//   http_cert_file=, http_key_file=   the server's certificate (chain) and key, PEM (both or
//                           neither; with them the console is served over HTTPS only; the key
//                           must give no permission to group or others)
//   http_root=DIR           the console's files (default SITE_HTTP_ROOT_PATH)
//   http_session_idle_s=N   seconds a console session lives without a request (default 900;
//                           60..86400)
// The file holds a password or names a key, so it must be a regular file (not a link) owned by
// root or by the service's own user, with no permission for group or others; any other file is
// refused. Unknown names, repeated names and malformed values are refused with the line number.
#pragma once

#include "agent/agent_config.h"

#include <set>
#include <string>

constexpr const char *SITE_CONFIG_PATH = "/etc/door-site/site.conf";
constexpr const char *SITE_DATABASE_PATH = "/var/lib/door-site/site.db3";
constexpr const char *SITE_CONTROL_SOCKET_PATH = "/run/door-site/control.sock";
constexpr const char *SITE_HTTP_ROOT_PATH = "/usr/share/door-site/www";

struct SiteConfig {
    // The broker part, in the agent's record so that the agent's client set-up serves both
    // (its `unit` is unused here).
    AgentConfig mqtt;
    std::string client_id = "door-site";
    std::string database = SITE_DATABASE_PATH;
    std::string control_socket = SITE_CONTROL_SOCKET_PATH;
    int retention_days = 365;
    std::set<std::string> auto_approve;
    std::string ha_discovery_prefix = "homeassistant";
    bool ha_open = false;
    // The console (site_http.h). http_host is empty when it is off.
    std::string http_host = "127.0.0.1";
    int http_port = 8080;
    bool http_loopback = true; // http_host is a loopback address
    std::string http_cert_file;
    std::string http_key_file;
    std::string http_root = SITE_HTTP_ROOT_PATH;
    int http_session_idle_s = 900;
};

// Reads the settings file `path` into *out (defaults for what it leaves out). Result 0; -1 with
// a one-line reason in *error (never a password). With `any_owner` (the operators' command line
// run by root, which needs only the socket and database paths) the file may belong to the
// service's user.
int site_config_load(const char *path, SiteConfig *out, std::string *error, bool any_owner = false);

// As site_config_load, from the text of a settings file (no file checks).
int site_config_parse(const std::string &text, SiteConfig *out, std::string *error);
