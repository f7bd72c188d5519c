// The site agent's settings. See agent_config.h.
#include "agent/agent_config.h"

#include "app/local_socket.h"
#include "app/site_events.h"
#include "app/userdb.h"
#include "platform/platform.h"
#include "settings/private_file.h"
#include "settings/settings_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Settings files are small; anything larger is not one.
constexpr size_t CONFIG_MAX_BYTES = 64 * 1024;

// Applies one "name=value" setting of the agent's file. Result true, or false with the reason
// in *why.
bool apply_setting(const std::string &name, const std::string &value, AgentConfig *c,
                   std::string *why) {
    // Broker settings are tried first: 1 or -1 settles the name here, with *why already filled for
    // -1, and 0 falls through to the agent's own names below.
    const int broker = agent_broker_setting(name, value, c, why);
    if (broker != 0)
        return broker > 0;
    long number = 0;
    if (name == "unit") {
        // The name becomes one level of the tool topic and goes unescaped into the event JSON, so
        // its characters must be checked before it is stored.
        if (!agent_unit_name_valid(value)) {
            *why = "unit must be 1 to 64 letters, digits, '-', '_' or '.'";
            return false;
        }
        c->unit = value;
    } else if (name == "insecure") {
        // Just the two exact words pass, so "True" or "1" stops the load instead of counting as
        // false.
        if (value != "true" && value != "false") {
            *why = "insecure must be true or false";
            return false;
        }
        c->insecure = value == "true";
    } else if (name == "client_id") {
        // MQTT 3.1.1 servers need only take 1 to 23 letters and digits; Mosquitto takes more.
        if (!agent_unit_name_valid(value)) {
            *why = "client_id must be 1 to 64 letters, digits, '-', '_' or '.'";
            return false;
        }
        c->client_id = value;
    } else if (name == "outbox_max") {
        if (!agent_settings_number(value, 1, 10000000, &number)) {
            *why = "outbox_max must be 1..10000000";
            return false;
        }
        c->outbox_max = static_cast<size_t>(number);
    } else if (name == "resync_hours") {
        // Zero is a legal value here, unlike in the other numeric settings, and 24 * 365 gives the
        // 8760 of the message.
        if (!agent_settings_number(value, 0, 24 * 365, &number)) {
            *why = "resync_hours must be 0..8760";
            return false;
        }
        c->resync_hours = static_cast<int>(number);
    } else if (name == "sync_quiet_s") {
        if (!agent_settings_number(value, 1, 3600, &number)) {
            *why = "sync_quiet_s must be 1..3600";
            return false;
        }
        c->sync_quiet_s = static_cast<int>(number);
    } else if (name == "sync_retry_s") {
        if (!agent_settings_number(value, 1, 600, &number)) {
            *why = "sync_retry_s must be 1..600";
            return false;
        }
        c->sync_retry_s = static_cast<int>(number);
    } else if (name == "tool_cert_file" || name == "tool_key_file") {
        // Refusing an empty value also means that an empty path in the config stands for a setting
        // left out, which the pair checks in agent_config_parse rely on.
        if (value.empty() || value[0] != '/') {
            *why = name + " must be an absolute path";
            return false;
        }
        (name == "tool_cert_file" ? c->tool_cert_file : c->tool_key_file) = value;
    } else if (name == "user_db" || name == "outbox" || name == "event_socket" ||
               name == "door_socket") {
        if (value.empty() || value[0] != '/') {
            *why = name + " must be an absolute path";
            return false;
        }
        // The last branch catches what the first three do not, so a path name added to the
        // condition above needs its own branch here, or its value lands in door_socket.
        std::string &slot = name == "user_db"        ? c->user_db
                            : name == "outbox"       ? c->outbox
                            : name == "event_socket" ? c->event_socket
                                                     : c->door_socket;
        slot = value;
    } else {
        *why = "unknown setting " + name;
        return false;
    }
    return true;
}

// The uid of the service user `name` that may own a settings file of `file_uid` (looked up only
// when that matters: this process is root and the file is neither root's nor its own, so the
// agent itself never asks the user database), or (uid_t)-1: no name, no such user, no question.
uid_t service_uid_for(uid_t file_uid, const char *name) {
    // The cast -1 is the "none" mark that agent_settings_owner_allowed tests for, so each early
    // return leaves just the ordinary owner rules in force.
    if (!name || plat_geteuid() != 0 || file_uid == 0)
        return static_cast<uid_t>(-1);
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    // getpwnam_r returns 0 with a null result for an unknown user, so both are tested. An entry
    // too long for the buffer is an error and also ends as "none".
    if (plat_getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return static_cast<uid_t>(-1);
    return found->pw_uid;
}

} // namespace

// Digits are checked before strtol, so a sign, a space or "0x" is refused rather than skipped or
// half read. Leading zeros count towards the ten characters: "0000000005" is 5, while eleven
// characters fail whatever their value. *out is written only on success.
bool agent_settings_number(const std::string &text, long low, long high, long *out) {
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high)
        return false;
    *out = value;
    return true;
}

// Stores at most one field of *c per call. An unknown name returns 0 with *c and *why untouched,
// which lets apply_setting go on to its own list, and a bad value returns -1 before anything is
// stored. Rules that span two settings wait for agent_broker_finish, since the lines may come in
// any order.
int agent_broker_setting(const std::string &name, const std::string &value, AgentConfig *c,
                         std::string *why) {
    long number = 0;
    if (name == "broker_host") {
        if (value.empty() || value.size() > 253) {
            *why = "broker_host must be a host name or address";
            return -1;
        }
        c->broker_host = value;
    } else if (name == "broker_port") {
        // The range starts at 1, which keeps 0 free to mean "no port given" in
        // agent_broker_finish.
        if (!agent_settings_number(value, 1, 65535, &number)) {
            *why = "broker_port must be 1..65535";
            return -1;
        }
        c->broker_port = static_cast<int>(number);
    } else if (name == "protocol") {
        // The text is compared whole and the protocol level is stored, so "3.1.1" becomes 4, while
        // "4" itself is refused.
        if (value == "5") {
            c->protocol = AGENT_PROTOCOL_V5;
        } else if (value == "3.1.1") {
            c->protocol = AGENT_PROTOCOL_V311;
        } else {
            *why = "protocol must be 5 or 3.1.1";
            return -1;
        }
    } else if (name == "prefix") {
        if (!agent_prefix_valid(value)) {
            *why = "prefix must be a topic without wildcards, spaces or empty levels";
            return -1;
        }
        c->prefix = value;
    } else if (name == "username") {
        // User name and password are taken as they come, empty ones included, so no reason text
        // has to quote them.
        c->username = value;
    } else if (name == "password") {
        c->password = value;
    } else if (name == "ca_file" || name == "cert_file" || name == "key_file") {
        // A relative path would depend on the directory the program was started in.
        if (value.empty() || value[0] != '/') {
            *why = name + " must be an absolute path";
            return -1;
        }
        (name == "ca_file" ? c->ca_file : name == "cert_file" ? c->cert_file : c->key_file) = value;
    } else if (name == "keepalive") {
        if (!agent_settings_number(value, 5, 3600, &number)) {
            *why = "keepalive must be 5..3600 seconds";
            return -1;
        }
        c->keepalive_s = static_cast<int>(number);
    } else {
        return 0;
    }
    return 1;
}

// Must run after the last line is applied, because a key_file line may follow its cert_file line
// or precede it. Comparing the two empty() results finds the case where exactly one of the pair is
// set.
int agent_broker_finish(AgentConfig *c, std::string *why) {
    if (c->cert_file.empty() != c->key_file.empty()) {
        *why = "cert_file and key_file go together";
        return -1;
    }
    if (!c->cert_file.empty() && c->ca_file.empty()) {
        *why = "a client certificate needs ca_file (TLS)";
        return -1;
    }
    // A port from the file is kept even with TLS: ca_file with broker_port=1883 stays at 1883, and
    // ca_file alone gives 8883.
    if (c->broker_port == 0)
        c->broker_port = c->ca_file.empty() ? 1883 : 8883;
    return 0;
}

// Stops at the first bad line, but settings from the lines before it have already been applied. A
// caller that must not see half a file therefore applies to a scratch object, as
// agent_config_parse does.
int agent_settings_parse(const std::string &text,
                         const std::function<bool(const std::string &name, const std::string &value,
                                                  std::string *why)> &apply,
                         std::string *error) {
    std::set<std::string> seen;
    SettingsLines lines{text};
    SettingsLine line{};
    while (settings_next_line(&lines, &line)) {
        std::string why;
        if (!line.has_equals) {
            why = "expected name=value";
        } else {
            const std::string name(line.name);
            // The name is recorded before its value is looked at, so a second "unit=" line is
            // refused even with the same value. Without this the later line would silently win.
            if (!seen.insert(name).second)
                why = "repeated setting " + name;
            else
                (void)apply(name, std::string(line.value), &why);
        }
        // The reason text, not the result of apply, decides here, so a callback that refuses a
        // setting must fill *why.
        if (!why.empty()) {
            *error = "line " + std::to_string(line.line_no) + ": " + why;
            return -1;
        }
    }
    return 0;
}

// For euid 1000, files of uid 0 and 1000 pass and one of uid 1001 fails, whatever the last two
// arguments say. For euid 0, the file of uid 1001 passes with any_owner or with a service_uid of
// 1001. The test against -1 keeps "no service user" from matching an owner of that same number.
bool agent_settings_owner_allowed(uid_t file_uid, uid_t euid, bool any_owner, uid_t service_uid) {
    if (file_uid == 0 || file_uid == euid)
        return true;
    if (euid != 0)
        return false;
    return any_owner || (service_uid != static_cast<uid_t>(-1) && file_uid == service_uid);
}

// Opens first and checks the descriptor, so the file judged is the file read even if the path is
// replaced meanwhile. Failures after the open collect in why and pass through the one plat_close,
// and *text is written only on success.
int agent_settings_read(const char *path, const char *shown, bool any_owner,
                        const char *service_user, std::string *text, std::string *error) {
    // O_NOFOLLOW: a link is not the file that was set up; O_NONBLOCK: a FIFO cannot hold us.
    const int fd = plat_openat(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string(shown) + ": " + std::strerror(errno);
        return -1;
    }
    PrivateFileRule rule;
    rule.owner_allowed = [any_owner, service_user](uid_t owner) {
        return agent_settings_owner_allowed(owner, plat_geteuid(), any_owner,
                                            service_uid_for(owner, service_user));
    };
    struct stat st {};
    std::string why;
    switch (private_file_check_fd(fd, rule, &st)) {
    case PrivateFile::NoStatus:
        // This reports errno, so no call that could change it may come between the check and this
        // line.
        why = std::strerror(errno);
        break;
    case PrivateFile::NotRegular:
        why = "not a regular file";
        break;
    case PrivateFile::WrongOwner:
        why = "not owned by root or by this user";
        break;
    case PrivateFile::OpenToOthers:
        why = "readable or writable by group or others (it holds the broker's password)";
        break;
    case PrivateFile::Private:
        // Checked before the buffer is sized, so a huge file cannot cause a huge allocation. 65536
        // bytes pass and 65537 do not.
        if (static_cast<size_t>(st.st_size) > CONFIG_MAX_BYTES)
            why = "too large";
        break;
    }
    std::string read_text;
    if (why.empty()) {
        read_text.resize(static_cast<size_t>(st.st_size));
        // One read must deliver the whole size, so a file shortened since the check is refused
        // rather than parsed in part. An empty file reads 0 of 0 bytes and passes;
        // agent_config_parse then refuses it for its missing unit.
        const ssize_t got = plat_read(fd, read_text.data(), read_text.size());
        if (got != static_cast<ssize_t>(read_text.size()))
            why = "cannot be read";
    }
    plat_close(fd);
    if (!why.empty()) {
        *error = std::string(shown) + ": " + why;
        return -1;
    }
    *text = std::move(read_text);
    return 0;
}

bool agent_host_loopback(const std::string &host) {
    if (host == "localhost" || host == "::1")
        return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

// The ranges are spelled out so that the locale plays no part. Leaving out '/', '+' and '#' keeps
// the name a single topic level without wildcards, and leaving out quotes and backslashes lets
// outbox_event_json insert it as it is.
bool agent_unit_name_valid(const std::string &text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The empty test comes first because front() and back() need a character. Bytes above 127 are
// refused either way: as signed char they are negative and fall under c <= ' ', as unsigned they
// exceed '~'.
bool agent_prefix_valid(const std::string &text) {
    if (text.empty() || text.size() > 128 || text.front() == '/' || text.back() == '/' ||
        text.find("//") != std::string::npos)
        return false;
    for (char c : text)
        if (c <= ' ' || c > '~' || c == '+' || c == '#')
            return false;
    return true;
}

// One slash is enough because agent_prefix_valid has refused a prefix that ends in one.
std::string agent_topic(const AgentConfig &config, const std::string &suffix) {
    return config.prefix + "/" + suffix;
}

// With prefix "site", unit "gate1" and what "x" this gives "site/units/gate1/tool/x".
std::string agent_tool_topic(const AgentConfig &config, const std::string &what) {
    return agent_topic(config, "units/" + config.unit + "/tool/" + what);
}

// Builds the result in a local config and copies it to *out at the very end, so a failure leaves
// *out as it was. Whole-file checks follow the line parsing, and defaults come last, when an empty
// field can only mean a setting left out.
int agent_config_parse(const std::string &text, AgentConfig *out, std::string *error) {
    AgentConfig c;
    const auto apply = [&c](const std::string &name, const std::string &value, std::string *why) {
        return apply_setting(name, value, &c, why);
    };
    if (agent_settings_parse(text, apply, error) != 0)
        return -1;
    if (c.unit.empty()) {
        *error = "unit is required";
        return -1;
    }
    if (agent_broker_finish(&c, error) != 0)
        return -1;
    if (c.tool_cert_file.empty() != c.tool_key_file.empty()) {
        *error = "tool_cert_file and tool_key_file go together";
        return -1;
    }
    // The pair check above has passed, so testing the certificate covers the key too.
    if (!c.tool_cert_file.empty() && c.ca_file.empty()) {
        *error = "a tool certificate needs ca_file (TLS)";
        return -1;
    }
    // Without TLS anyone on the path between the unit and a broker elsewhere reads the password
    // and can hand the unit users or open its door.
    if (c.ca_file.empty() && !c.insecure && !agent_host_loopback(c.broker_host)) {
        *error = "broker_host " + c.broker_host +
                 " is not this host: TLS (ca_file) is required, or insecure=true";
        return -1;
    }
    // Needs the unit, which was found present above: unit "gate1" gives "door-agent-gate1".
    if (c.client_id.empty())
        c.client_id = "door-agent-" + c.unit;
    if (c.user_db.empty())
        c.user_db = USERDB_PATH;
    if (c.outbox.empty())
        c.outbox = AGENT_OUTBOX_PATH;
    if (c.event_socket.empty())
        c.event_socket = SITE_EVENT_SOCKET_PATH;
    if (c.door_socket.empty())
        c.door_socket = DOOR_SOCKET_PATH;
    *out = c;
    return 0;
}

int agent_config_load(const char *path, AgentConfig *out, std::string *error) {
    char mapped[4096];
    if (plat_map_path(path, mapped, sizeof mapped) != 0) {
        *error = std::string("cannot map ") + path;
        return -1;
    }
    std::string text;
    std::string why;
    if (agent_settings_read(mapped, path, false, AGENT_USER, &text, error) != 0)
        return -1;
    if (agent_config_parse(text, out, &why) != 0) {
        *error = std::string(path) + ": " + why;
        return -1;
    }
    return 0;
}

// Looks at the file's status alone and does not open the key. The path is mapped first, as for the
// settings file, and messages keep the unmapped one.
int agent_key_private(const std::string &path, std::string *why) {
    char mapped[4096];
    if (plat_map_path(path.c_str(), mapped, sizeof mapped) != 0) {
        *why = "cannot map " + path;
        return -1;
    }
    struct stat st {};
    if (plat_stat(mapped, &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return -1;
    }
    // Any kind of file (the TLS library opens it); the owner is the file system's business.
    PrivateFileRule rule;
    rule.regular_file = false;
    if (private_file_check(st, rule) != PrivateFile::Private) {
        *why = path + ": the TLS key is readable or writable by group or others";
        return -1;
    }
    return 0;
}
