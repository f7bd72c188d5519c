// door-site's settings. See site_config.h.
#include "site/site_config.h"

#include <set>
#include <string>

namespace {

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
        c->auto_approve = units;
    } else if (name == "ha_discovery_prefix") {
        if (!agent_prefix_valid(value)) {
            *why = "ha_discovery_prefix must be a topic without wildcards, spaces or empty levels";
            return false;
        }
        c->ha_discovery_prefix = value;
    } else if (name == "ha_open") {
        if (value != "yes" && value != "no") {
            *why = "ha_open must be yes or no";
            return false;
        }
        c->ha_open = value == "yes";
    } else {
        *why = "unknown setting " + name;
        return false;
    }
    return true;
}

} // namespace

int site_config_parse(const std::string &text, SiteConfig *out, std::string *error) {
    SiteConfig c;
    c.mqtt.unit = "door-site";
    const auto apply = [&c](const std::string &name, const std::string &value, std::string *why) {
        return apply_setting(name, value, &c, why);
    };
    if (agent_settings_parse(text, apply, error) != 0)
        return -1;
    if (agent_broker_finish(&c.mqtt, error) != 0)
        return -1;
    *out = c;
    return 0;
}

int site_config_load(const char *path, SiteConfig *out, std::string *error, bool any_owner) {
    std::string text;
    std::string why;
    if (agent_settings_read(path, path, any_owner, nullptr, &text, error) != 0)
        return -1;
    if (site_config_parse(text, out, &why) != 0) {
        *error = std::string(path) + ": " + why;
        return -1;
    }
    return 0;
}
