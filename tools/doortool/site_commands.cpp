// doortool's site commands, `site enrol`, `site remove` and `site users`, on the site's MQTT
// broker through the agent's client (agent/site_client.h) with the agent's settings file, so the
// installer never types the broker's password.
//
// doortool is not the agent: at a broker that takes a certificate's name as the client's account
// and client ID (the site's shipped configuration), a client with the unit's certificate would be
// the agent and end the agent's session. doortool therefore connects with a certificate of its
// own (tool_cert_file, tool_key_file; its account "<unit>/tool") and refuses to use the unit's;
// a broker of user names and passwords, or none, takes it with the settings' credentials. Its
// topics lie under its unit's, `<prefix>/units/<unit>/tool/`, which the site's access control
// gives the account "<unit>/tool" and no other: its requests and its own end-of-list marker.
//
// Each command is one short-lived client, "doortool-<pid>" (clean session), driven here with a
// bounded wait for every answer it needs: the connection, a subscription's or a publication's
// acknowledgement, the return of its own marker. Users are the retained messages of
// `<prefix>/users/<ID>` (agent/site_users.h), which only the site's service publishes: enrol and
// remove send a request on `<prefix>/units/<unit>/tool/requests` that the site's operator
// approves, and the unit's own agent, like every other unit's, then brings the change into its
// table, so these commands never write the local table nor a user. The site's events are
// door-site's to show (`door-site events`): no unit's tool may read them.
//
// What the broker carries is anyone's text: `site users` prints IDs, names and reasons with
// every byte a terminal would act on escaped (site_text_escape, agent/site_json.h), one line
// each.
#include "agent/agent_config.h"
#include "agent/site_client.h"
#include "agent/site_json.h"
#include "agent/site_users.h"
#include "platform/platform.h"
#include "tools/doortool/doortool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mosquitto.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// How long any one answer of the broker is waited for.
constexpr auto SITE_WAIT = std::chrono::seconds(5);
constexpr int SITE_QOS = 1;
constexpr int SITE_KEEPALIVE_S = 30;

struct SiteMessage {
    std::string topic;
    std::string payload;
};

// One client and what it has heard so far (its callbacks fill it in).
struct SiteLink {
    AgentConfig config;
    std::string client_id;
    mosquitto *mqtt = nullptr;
    int connack = -1;               // the broker's answer to the connection; -1 none yet
    std::string refused;            // why the broker refused the connection
    std::map<int, int> acks;        // message id -> reason of its acknowledgement
    std::vector<SiteMessage> inbox; // messages received, in order
    int lost = MOSQ_ERR_SUCCESS;    // the connection's failure, once it failed
    int lost_errno = 0;             // errno of a failure MOSQ_ERR_ERRNO
    ~SiteLink() {
        if (mqtt)
            mosquitto_destroy(mqtt);
    }
};

void on_connect(mosquitto * /*m*/, void *context, int rc, int /*flags*/,
                const mosquitto_property * /*props*/) {
    SiteLink *l = static_cast<SiteLink *>(context);
    l->connack = rc;
    if (rc != 0)
        l->refused = l->config.protocol == AGENT_PROTOCOL_V5 ? mosquitto_reason_string(rc)
                                                             : mosquitto_connack_string(rc);
}

void on_publish(mosquitto * /*m*/, void *context, int mid, int reason,
                const mosquitto_property * /*props*/) {
    static_cast<SiteLink *>(context)->acks[mid] = reason;
}

void on_subscribe(mosquitto * /*m*/, void *context, int mid, int count, const int *granted,
                  const mosquitto_property * /*props*/) {
    static_cast<SiteLink *>(context)->acks[mid] = count < 1 ? 0x80 : granted[0];
}

void on_message(mosquitto * /*m*/, void *context, const mosquitto_message *msg,
                const mosquitto_property * /*props*/) {
    SiteLink *l = static_cast<SiteLink *>(context);
    const char *payload = static_cast<const char *>(msg->payload);
    l->inbox.push_back({msg->topic, payload
                                        ? std::string(payload, static_cast<size_t>(msg->payloadlen))
                                        : std::string()});
}

std::string broker_name(const AgentConfig &c) {
    return c.broker_host + ":" + std::to_string(c.broker_port);
}

// Runs the client until `done` holds, the connection fails, or SITE_WAIT passes. Result: whether
// `done` held.
template <typename Done> bool link_wait(SiteLink *l, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + SITE_WAIT;
    while (!done()) {
        if (l->lost != MOSQ_ERR_SUCCESS)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        errno = 0;
        const int rc = mosquitto_loop(l->mqtt, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS && !(rc == MOSQ_ERR_ERRNO && errno == EINTR)) {
            l->lost = rc;
            l->lost_errno = errno;
        }
    }
    return true;
}

// The reason of a failed connection, for messages.
std::string lost_reason(const SiteLink &l) {
    if (l.lost == MOSQ_ERR_ERRNO)
        return std::strerror(l.lost_errno);
    return site_client_error(l.lost);
}

// Puts doortool's own certificate in place of the unit's in `config`: with the unit's, the broker
// would make doortool the agent. A tool key that group or others may read or write is refused, as
// the agent refuses such a key of its own. Result 0, or -1 with the reason in *why.
int tool_identity(AgentConfig *config, std::string *why) {
    if (config->tool_cert_file.empty()) {
        if (!config->cert_file.empty()) {
            *why = "no tool certificate (tool_cert_file, tool_key_file): with the unit's own "
                   "(cert_file) the site's broker would end the agent's session";
            return -1;
        }
        return 0;
    }
    if (agent_key_private(config->tool_key_file, why) != 0)
        return -1;
    config->cert_file = config->tool_cert_file;
    config->key_file = config->tool_key_file;
    return 0;
}

// Loads the settings at unit path `config_path` and connects. Result 0, or the exit status
// after a message.
int link_open(SiteLink *l, const std::string &config_path) {
    std::string why;
    if (agent_config_load(config_path.c_str(), &l->config, &why) != 0) {
        std::fprintf(stderr, "doortool: site settings: %s\n", site_text_escape(why).c_str());
        return EXIT_USAGE;
    }
    if (tool_identity(&l->config, &why) != 0) {
        std::fprintf(stderr, "doortool: site settings: %s\n", site_text_escape(why).c_str());
        return EXIT_USAGE;
    }
    l->client_id = "doortool-" + std::to_string(plat_getpid());
    l->mqtt = site_client_new(l->config, l->client_id, l, &why);
    if (!l->mqtt) {
        std::fprintf(stderr, "doortool: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    mosquitto_connect_v5_callback_set(l->mqtt, on_connect);
    mosquitto_publish_v5_callback_set(l->mqtt, on_publish);
    mosquitto_subscribe_v5_callback_set(l->mqtt, on_subscribe);
    mosquitto_message_v5_callback_set(l->mqtt, on_message);
    // Without a wait for the TCP connection: a broker that does not answer is given SITE_WAIT.
    errno = 0;
    const int rc = mosquitto_connect_async(l->mqtt, l->config.broker_host.c_str(),
                                           l->config.broker_port, SITE_KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        l->lost = rc;
        l->lost_errno = errno;
    } else {
        (void)link_wait(l, [&] { return l->connack >= 0; });
    }
    if (l->lost != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "doortool: cannot reach the site's broker %s: %s\n",
                     broker_name(l->config).c_str(), lost_reason(*l).c_str());
        return EXIT_USAGE;
    }
    if (l->connack < 0) {
        std::fprintf(stderr, "doortool: the site's broker %s did not answer within %lld s\n",
                     broker_name(l->config).c_str(), static_cast<long long>(SITE_WAIT.count()));
        return EXIT_USAGE;
    }
    if (l->connack != 0) {
        std::fprintf(stderr, "doortool: the site's broker %s refused the connection: %s\n",
                     broker_name(l->config).c_str(), l->refused.c_str());
        return EXIT_USAGE;
    }
    return 0;
}

// Waits for the acknowledgement of message `mid` (`what` names it in messages). Result 0, or
// the exit status after a message.
int link_acked(SiteLink *l, int mid, const std::string &what) {
    if (!link_wait(l, [&] { return l->acks.count(mid) != 0; })) {
        if (l->lost != MOSQ_ERR_SUCCESS)
            std::fprintf(stderr, "doortool: lost the site's broker before it took %s: %s\n",
                         what.c_str(), lost_reason(*l).c_str());
        else
            std::fprintf(stderr, "doortool: the site's broker did not take %s within %lld s\n",
                         what.c_str(), static_cast<long long>(SITE_WAIT.count()));
        return EXIT_NO;
    }
    if (l->acks[mid] >= 0x80) {
        std::fprintf(stderr, "doortool: the site's broker refused %s: %s\n", what.c_str(),
                     mosquitto_reason_string(l->acks[mid]));
        return EXIT_NO;
    }
    return 0;
}

// Publishes with QoS 1 and waits for the broker's acknowledgement. Result 0 or the exit status.
int link_publish(SiteLink *l, const std::string &topic, const std::string &payload, bool retain,
                 const std::string &what) {
    int mid = 0;
    const int rc = mosquitto_publish(l->mqtt, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.empty() ? nullptr : payload.data(), SITE_QOS, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "doortool: cannot publish %s: %s\n", what.c_str(),
                     site_client_error(rc));
        return EXIT_NO;
    }
    return link_acked(l, mid, what);
}

// Subscribes with QoS 1 and waits for the acknowledgement. Result 0 or the exit status.
int link_subscribe(SiteLink *l, const std::string &topic) {
    int mid = 0;
    const int rc = mosquitto_subscribe(l->mqtt, &mid, topic.c_str(), SITE_QOS);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "doortool: cannot subscribe to %s: %s\n", topic.c_str(),
                     site_client_error(rc));
        return EXIT_NO;
    }
    return link_acked(l, mid, "the subscription to " + topic);
}

// Disconnects politely (what was acknowledged is the broker's already).
void link_close(SiteLink *l) {
    if (l->mqtt && l->connack == 0 && l->lost == MOSQ_ERR_SUCCESS) {
        (void)mosquitto_disconnect(l->mqtt);
        (void)mosquitto_loop(l->mqtt, 100, 1);
    }
}

} // namespace

int cmd_site_enrol(const std::string &config_path, const std::string &name, bool secured) {
    std::string why;
    if (!site_name_valid(name, &why))
        return usage_error("--name: " + why);
    SiteLink link;
    int rc = link_open(&link, config_path);
    if (rc != 0)
        return rc;
    if ((rc = reader_start()) != 0)
        return rc;
    ScanResult r;
    // With `secured` the card has proved its key before it gets here.
    if ((rc = scan_for_enrolment(secured, &r)) != 0)
        return rc;
    const std::string topic = agent_tool_topic(link.config, "requests");
    const SiteUser user = site_user_named(name, secured);
    if ((rc = link_publish(&link, topic, site_request_enrol_payload(r.id_text, user, secured),
                           false, "the enrolment request of " + std::string(r.id_text))) != 0)
        return rc;
    link_close(&link);
    std::printf("site enrolment of %s%s%s%s requested; the site's operator must approve it\n",
                r.id_text, name.empty() ? "" : " ", site_text_escape(name).c_str(),
                secured ? " (secured)" : "");
    return 0;
}

int cmd_site_remove(const std::string &config_path, const std::string &id) {
    if (!site_user_id_valid(id))
        return usage_error("'" + id +
                           "' is not a card ID (8 hex digits, all lower or all upper case, or "
                           "14 or 20 upper-case ones)");
    SiteLink link;
    int rc = link_open(&link, config_path);
    if (rc != 0)
        return rc;
    const std::string topic = agent_tool_topic(link.config, "requests");
    if ((rc = link_publish(&link, topic, site_request_remove_payload(id), false,
                           "the removal request of " + id)) != 0)
        return rc;
    link_close(&link);
    std::printf("site removal of %s requested; the site's operator must approve it\n",
                site_text_escape(id).c_str());
    return 0;
}

int cmd_site_users(const std::string &config_path) {
    SiteLink link;
    int rc = link_open(&link, config_path);
    if (rc != 0)
        return rc;
    // The marker is subscribed to first and sent once the users subscription is acknowledged:
    // the broker delivers this client's messages in order, so every retained user comes before
    // the marker does. Its payload is this client's ID: another doortool of the unit listing at
    // the same time sends its own on the same topic.
    const std::string marker_topic = agent_tool_topic(link.config, "sync");
    const std::string users = agent_topic(link.config, "users/");
    if ((rc = link_subscribe(&link, marker_topic)) != 0 ||
        (rc = link_subscribe(&link, users + "+")) != 0 ||
        (rc = link_publish(&link, marker_topic, link.client_id, false, "the end marker")) != 0)
        return rc;
    const auto marker_back = [&] {
        for (const SiteMessage &m : link.inbox)
            if (m.topic == marker_topic && m.payload == link.client_id)
                return true;
        return false;
    };
    if (!link_wait(&link, marker_back)) {
        std::fprintf(stderr, "doortool: the site's users did not all come within %lld s\n",
                     static_cast<long long>(SITE_WAIT.count()));
        return EXIT_NO;
    }
    link_close(&link);
    // The last message of each ID counts (a change while listing); an empty one is a removal.
    std::map<std::string, std::string> listed;
    for (const SiteMessage &m : link.inbox) {
        if (m.topic.compare(0, users.size(), users) != 0)
            continue;
        const std::string id = m.topic.substr(users.size());
        if (m.payload.empty())
            listed.erase(id);
        else
            listed[id] = m.payload;
    }
    for (const auto &[id, payload] : listed) {
        SiteUser user;
        std::string why;
        const std::string shown_id = site_text_escape(id);
        if (!site_user_id_valid(id))
            std::printf("%s\t(malformed: not a card ID)\n", shown_id.c_str());
        else if (payload.size() > SITE_USER_PAYLOAD_MAX ||
                 site_user_parse(payload.data(), payload.size(), &user, &why) != 0)
            std::printf("%s\t(malformed: %s)\n", shown_id.c_str(),
                        why.empty() ? "larger than 1024 bytes" : site_text_escape(why).c_str());
        else
            std::printf("%s\t%s%s\n", shown_id.c_str(), site_text_escape(user.name).c_str(),
                        user.secured ? "\tsecured" : "");
    }
    return 0;
}

int cmd_site_events() {
    std::fprintf(stderr, "doortool: the site's events are door-site's to show: run `door-site "
                         "events` (with --unit UNIT, --follow) at the site's service; no unit's "
                         "tool may read them at the site's broker\n");
    return EXIT_USAGE;
}
