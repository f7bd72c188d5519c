// door-site's settings. See site_config.h.
#include "site/site_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Settings files are small; anything larger is not one.
constexpr size_t CONFIG_MAX_BYTES = 64 * 1024;

bool parse_int(const std::string &text, long low, long high, long *out) {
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
    AgentConfig &m = c->mqtt;
    long number = 0;
    if (name == "broker_host") {
        if (value.empty() || value.size() > 253) {
            *why = "broker_host must be a host name or address";
            return false;
        }
        m.broker_host = value;
    } else if (name == "broker_port") {
        if (!parse_int(value, 1, 65535, &number)) {
            *why = "broker_port must be 1..65535";
            return false;
        }
        m.broker_port = static_cast<int>(number);
    } else if (name == "protocol") {
        if (value == "5")
            m.protocol = AGENT_PROTOCOL_V5;
        else if (value == "3.1.1")
            m.protocol = AGENT_PROTOCOL_V311;
        else {
            *why = "protocol must be 5 or 3.1.1";
            return false;
        }
    } else if (name == "prefix") {
        if (!agent_prefix_valid(value)) {
            *why = "prefix must be a topic without wildcards, spaces or empty levels";
            return false;
        }
        m.prefix = value;
    } else if (name == "username") {
        m.username = value;
    } else if (name == "password") {
        m.password = value;
    } else if (name == "ca_file" || name == "cert_file" || name == "key_file") {
        if (value.empty() || value[0] != '/') {
            *why = name + " must be an absolute path";
            return false;
        }
        (name == "ca_file" ? m.ca_file : name == "cert_file" ? m.cert_file : m.key_file) = value;
    } else if (name == "keepalive") {
        if (!parse_int(value, 5, 3600, &number)) {
            *why = "keepalive must be 5..3600 seconds";
            return false;
        }
        m.keepalive_s = static_cast<int>(number);
    } else if (name == "client_id") {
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
        if (!parse_int(value, 1, 36500, &number)) {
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
    } else {
        *why = "unknown setting " + name;
        return false;
    }
    return true;
}

std::string trim(const std::string &s) {
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

} // namespace

int site_config_parse(const std::string &text, SiteConfig *out, std::string *error) {
    SiteConfig c;
    c.mqtt.unit = "door-site";
    std::set<std::string> seen;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++line_no;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        std::string why;
        if (eq == std::string::npos) {
            why = "expected name=value";
        } else {
            const std::string name = trim(line.substr(0, eq));
            const std::string value = trim(line.substr(eq + 1));
            if (!seen.insert(name).second)
                why = "repeated setting " + name;
            else
                (void)apply_setting(name, value, &c, &why);
        }
        if (!why.empty()) {
            *error = "line " + std::to_string(line_no) + ": " + why;
            return -1;
        }
    }
    if (c.mqtt.cert_file.empty() != c.mqtt.key_file.empty()) {
        *error = "cert_file and key_file go together";
        return -1;
    }
    if (!c.mqtt.cert_file.empty() && c.mqtt.ca_file.empty()) {
        *error = "a client certificate needs ca_file (TLS)";
        return -1;
    }
    if (c.mqtt.broker_port == 0)
        c.mqtt.broker_port = c.mqtt.ca_file.empty() ? 1883 : 8883;
    *out = c;
    return 0;
}

int site_config_load(const char *path, SiteConfig *out, std::string *error, bool any_owner) {
    // O_NOFOLLOW: a link is not the file that was set up; O_NONBLOCK: a FIFO cannot hold us.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != geteuid() && !(any_owner && geteuid() == 0))
        why = "not owned by root or by this user";
    else if ((st.st_mode & 077) != 0)
        why = "readable or writable by group or others (it holds the broker's password)";
    else if (static_cast<size_t>(st.st_size) > CONFIG_MAX_BYTES)
        why = "too large";
    std::string text;
    if (why.empty()) {
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t got = ::read(fd, text.data(), text.size());
        if (got != static_cast<ssize_t>(text.size()))
            why = "cannot be read";
    }
    ::close(fd);
    if (!why.empty()) {
        *error = std::string(path) + ": " + why;
        return -1;
    }
    if (site_config_parse(text, out, &why) != 0) {
        *error = std::string(path) + ": " + why;
        return -1;
    }
    return 0;
}
