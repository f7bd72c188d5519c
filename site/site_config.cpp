// door-site's settings. See site_config.h.
#include "site/site_config.h"

#include <arpa/inet.h>
#include <set>
#include <string>

namespace {

// Reads "A.B.C.D:PORT" or "[V6]:PORT" (an address literal, no host name: the console is bound
// to one interface). Result true with the parts in *c.
bool listen_parse(const std::string &value, SiteConfig *c) {
    std::string host;
    std::string port;
    if (!value.empty() && value[0] == '[') {
        // In "[::1]:8080" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the
        // port starts at 6. The brackets are not stored.
        const size_t close = value.find("]:");
        if (close == std::string::npos)
            return false;
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
    } else {
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    long number = 0;
    if (!agent_settings_number(port, 0, 65535, &number))
        return false;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        c->http_loopback = (ntohl(v4.s_addr) >> 24) == 127;
    else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        c->http_loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    else
        return false;
    // Reached only when host and port are both good, so a refused value leaves *c as it was.
    c->http_host = host;
    c->http_port = static_cast<int>(number);
    return true;
}

bool client_id_valid(const std::string &text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

// Applies one "name=value" setting. Result true, or false with the reason in *why.
bool apply_setting(const std::string &name, const std::string &value, SiteConfig *c,
                   std::string *why) {
    // Broker settings get the first look. Zero passes the name on to the chain below; a positive
    // result means applied, a negative one refused.
    const int broker = agent_broker_setting(name, value, &c->mqtt, why);
    if (broker != 0)
        return broker > 0;
    long number = 0;
    if (name == "client_id") {
        if (!client_id_valid(value)) {
            *why = "client_id must be 1 to 64 printable characters without spaces";
            return false;
        }
        c->client_id = value;
    } else if (name == "database" || name == "control_socket") {
        if (value.empty() || value[0] != '/') {
            *why = name + " must be an absolute path";
            return false;
        }
        (name == "database" ? c->database : c->control_socket) = value;
    } else if (name == "retention_days") {
        if (!agent_settings_number(value, 1, 36500, &number)) {
            *why = "retention_days must be 1..36500";
            return false;
        }
        c->retention_days = static_cast<int>(number);
    } else if (name == "auto_approve") {
        std::set<std::string> units;
        size_t pos = 0;
        // With "a, b" the first pass takes "a" and sets pos to 2, the second takes " b", trimmed
        // to "b", and sets pos to 5, past the size of 4. Using <= means that a trailing comma
        // still has its empty last item checked. An empty value skips the loop and clears the
        // list.
        while (!value.empty() && pos <= value.size()) {
            size_t comma = value.find(',', pos);
            if (comma == std::string::npos)
                comma = value.size();
            std::string unit = value.substr(pos, comma - pos);
            while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t'))
                unit.erase(0, 1);
            while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t'))
                unit.pop_back();
            if (!agent_unit_name_valid(unit)) {
                *why = "auto_approve must list unit names separated by commas";
                return false;
            }
            units.insert(unit);
            pos = comma + 1;
        }
        // Assigned only once every name has passed: the new list replaces the earlier one rather
        // than adding to it, and a bad name leaves it untouched.
        c->auto_approve = units;
    } else if (name == "ha_discovery_prefix") {
        if (!agent_prefix_valid(value)) {
            *why = "ha_discovery_prefix must be a topic without wildcards, spaces or empty levels";
            return false;
        }
        c->ha_discovery_prefix = value;
    } else if (name == "ha_open") {
        // The match is exact, so "Yes" or "true" is refused rather than read as no.
        if (value != "yes" && value != "no") {
            *why = "ha_open must be yes or no";
            return false;
        }
        c->ha_open = value == "yes";
    } else if (name == "http_listen") {
        if (value == "off") {
            // An empty http_host is what stands for off; site_config_parse then skips its TLS
            // check, whatever port or loopback flag was set before.
            c->http_host.clear();
        } else if (!listen_parse(value, c)) {
            *why = "http_listen must be off, ADDRESS:PORT or [IPv6 ADDRESS]:PORT";
            return false;
        }
    } else if (name == "http_cert_file" || name == "http_key_file" || name == "http_root") {
        // Only the form of the path is checked here, not whether the file exists or can be read.
        if (value.empty() || value[0] != '/') {
            *why = name + " must be an absolute path";
            return false;
        }
        (name == "http_cert_file"  ? c->http_cert_file
         : name == "http_key_file" ? c->http_key_file
                                   : c->http_root) = value;
    } else if (name == "http_session_idle_s") {
        if (!agent_settings_number(value, 60, 86400, &number)) {
            *why = "http_session_idle_s must be 60..86400";
            return false;
        }
        c->http_session_idle_s = static_cast<int>(number);
    } else {
        *why = "unknown setting " + name;
        return false;
    }
    return true;
}

} // namespace

int site_config_parse(const std::string &text, SiteConfig *out, std::string *error) {
    // Settings gather in a local copy that starts from the defaults, and *out is assigned only
    // after the last check, so a failed parse leaves the caller's settings intact.
    SiteConfig c;
    // Set ahead of the parse, so it is in place when the broker functions are handed c.mqtt.
    c.mqtt.unit = "door-site";
    const auto apply = [&c](const std::string &name, const std::string &value, std::string *why) {
        return apply_setting(name, value, &c, why);
    };
    if (agent_settings_parse(text, apply, error) != 0)
        return -1;
    if (agent_broker_finish(&c.mqtt, error) != 0)
        return -1;
    // The checks that span several settings wait until all lines are read, so the order of lines
    // in the text does not matter. Unequal emptiness means that one file was given without the
    // other.
    if (c.http_cert_file.empty() != c.http_key_file.empty()) {
        *error = "http_cert_file and http_key_file go together";
        return -1;
    }
    // The console carries passwords and session cookies: off the loopback interface only over
    // TLS.
    if (!c.http_host.empty() && !c.http_loopback && c.http_cert_file.empty()) {
        *error = "http_listen " + c.http_host +
                 " is not a loopback address: it needs "
                 "http_cert_file and http_key_file (TLS)";
        return -1;
    }
    *out = c;
    return 0;
}

int site_config_load(const char *path, SiteConfig *out, std::string *error, bool any_owner) {
    std::string text;
    std::string why;
    // A read failure reports through *error directly, while a parse failure goes through `why` so
    // that the path can be put in front, as in "/etc/site.conf: http_cert_file and http_key_file
    // go together".
    if (agent_settings_read(path, path, any_owner, nullptr, &text, error) != 0)
        return -1;
    if (site_config_parse(text, out, &why) != 0) {
        *error = std::string(path) + ": " + why;
        return -1;
    }
    return 0;
}
