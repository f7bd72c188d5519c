// The site agent's loop. See agent.h.
#include "agent/agent.h"

#include "agent/site_client.h"
#include "app/door_contact.h"
#include "app/local_socket.h"
#include "app/site_events.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Room the event socket's queue keeps for the daemon's events while the agent is busy.
constexpr int EVENT_SOCKET_BUFFER_BYTES = 256 * 1024;
constexpr int MQTT_QOS = 1;
// The event socket's mode: the agent's user and group (the daemon's) may send.
constexpr mode_t EVENT_SOCKET_MODE = 0660;

uint64_t now_ms() {
    return plat_monotonic_us() / 1000;
}

// Plans the next connection attempt after the back-off, spread by half of it either way (so the
// units of a site that lost its broker do not all come back in the same instant), and doubles
// the back-off up to AGENT_RECONNECT_MAX_MS.
void reconnect_later(Agent *a) {
    a->reconnect_at_ms = now_ms() + a->backoff_ms / 2 + a->random() % (a->backoff_ms + 1);
    a->backoff_ms = std::min(a->backoff_ms * 2, AGENT_RECONNECT_MAX_MS);
}

// Creates the event socket at the configured unit path, mode 0660 whatever the mask: on the unit
// the daemon is root without CAP_DAC_OVERRIDE, not the socket's owner, and sends as a member of
// its group (door). Who may reach it is the directory's business: the agent's user's, entered by
// that group only (the service's runtime directory; made 0700 here when missing). The sender's
// credentials are checked on every datagram as well. A stale socket is replaced; anything else at
// the path is refused.
int event_socket_create(const std::string &unit_path, std::string *why) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!local_socket_address(unit_path.c_str(), &address, &length)) {
        *why = "event socket path too long: " + unit_path;
        return -1;
    }
    const std::string path = address.sun_path;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && plat_mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = dir + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (plat_lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = path + ": something other than a socket is in the way";
            return -1;
        }
        (void)plat_unlink(path.c_str());
    }
    const int fd = plat_socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("event socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    const int size = EVENT_SOCKET_BUFFER_BYTES;
    (void)plat_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (plat_setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        plat_bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        plat_chmod(path.c_str(), EVENT_SOCKET_MODE) != 0) {
        *why = path + ": " + std::strerror(errno);
        plat_close(fd);
        return -1;
    }
    return fd;
}

// Whether a received record is one the daemon sends: the version, a known kind and an ID that is
// empty or a card ID text, terminated inside its field.
bool event_valid(const SiteEventMsg &e) {
    if (e.version != SITE_EVENT_VERSION || e.kind < SITE_EVENT_GRANTED ||
        e.kind > SITE_EVENT_KIND_LAST)
        return false;
    if (e.kind == SITE_EVENT_DOOR_STATE &&
        (e.detail < DOOR_STATE_LOCKED || e.detail > DOOR_STATE_FAULT))
        return false;
    if (!std::memchr(e.id, '\0', sizeof e.id))
        return false;
    return e.id[0] == '\0' || site_user_id_valid(e.id);
}

void publish_status(Agent *a, bool online) {
    char body[384];
    // The door contact's state, on a unit that has one (the daemon tells it).
    char door_state[40] = "";
    if (a->door_state >= 0)
        std::snprintf(door_state, sizeof door_state, ",\"door_state\":\"%s\"",
                      door_state_name(a->door_state));
    if (online)
        std::snprintf(body, sizeof body,
                      "{\"unit\":\"%s\",\"state\":\"online\",\"version\":\"%s\",\"door\":\"%s\"%s,"
                      "\"outbox\":%zu,\"dropped\":%llu,\"users\":\"%s\"}",
                      a->config.unit.c_str(), AGENT_VERSION,
                      a->door == 1   ? "open"
                      : a->door == 0 ? "closed"
                                     : "unknown",
                      door_state, a->outbox.count,
                      static_cast<unsigned long long>(a->outbox.dropped), a->sync.users_state);
    else
        std::snprintf(body, sizeof body, "{\"unit\":\"%s\",\"state\":\"offline\"}",
                      a->config.unit.c_str());
    (void)mosquitto_publish(a->mqtt, nullptr, a->topic_status.c_str(),
                            static_cast<int>(std::strlen(body)), body, MQTT_QOS, true);
    a->status_due = false;
    a->sync.status_due = false;
}

// Sends the datagram of a SIP call to the daemon's door socket.
void door_open_request(Agent *a) {
    sockaddr_un address{};
    socklen_t length = 0;
    AlarmMsg msg{};
    msg.almType = ALM_TYPE_SIP_CALL;
    const int fd = plat_socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && local_socket_address(a->config.door_socket.c_str(), &address, &length) &&
        plat_sendto(fd, &msg, sizeof msg, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&address),
                    length) == static_cast<ssize_t>(sizeof msg))
        std::printf("door-agent: remote open sent to the door\n");
    else
        std::printf("door-agent: remote open could not reach the door: %s\n", std::strerror(errno));
    if (fd >= 0)
        plat_close(fd);
}

void on_connect(mosquitto *m, void *context, int rc, int flags,
                const mosquitto_property * /*props*/) {
    Agent *a = static_cast<Agent *>(context);
    if (rc != 0) {
        std::printf("door-agent: broker refused the connection: %s\n",
                    a->config.protocol == AGENT_PROTOCOL_V5 ? mosquitto_reason_string(rc)
                                                            : mosquitto_connack_string(rc));
        return; // the library disconnects; on_disconnect schedules the next attempt
    }
    a->connected = true;
    a->backoff_ms = 1000;
    ++a->connections;
    // The broker kept this unit's session: its subscriptions, and every user change made while
    // the unit was away, queued for it. The users need no replay, unless the last one did not
    // complete.
    const bool session = (flags & 1) != 0 && a->config.resync_hours > 0;
    if (session && site_users_sync_complete(&a->users)) {
        std::printf("door-agent: connected to %s:%d, session resumed\n",
                    a->config.broker_host.c_str(), a->config.broker_port);
        (void)site_sync_resumed(&a->sync, m, now_ms());
    } else {
        std::printf("door-agent: connected to %s:%d\n", a->config.broker_host.c_str(),
                    a->config.broker_port);
        (void)mosquitto_subscribe(m, nullptr, a->topic_sync.c_str(), MQTT_QOS);
        // QoS 0: the broker keeps no open request for a unit that is away (it would open the
        // door when the unit comes back, whenever that is).
        (void)mosquitto_subscribe(m, nullptr, a->topic_open.c_str(), 0);
        (void)site_sync_start(&a->sync, m, now_ms());
    }
    // The site's schedules: one retained message, the whole list (site_users.h). Subscribed on
    // every connection, a kept session too: the retained copy then comes again, and one the
    // agent applied already changes nothing.
    (void)mosquitto_subscribe(m, nullptr, a->topic_schedules.c_str(), MQTT_QOS);
    publish_status(a, true);
}

void on_disconnect(mosquitto * /*m*/, void *context, int rc, const mosquitto_property * /*props*/) {
    Agent *a = static_cast<Agent *>(context);
    if (a->connected)
        std::printf("door-agent: disconnected from the broker (%s)\n", mosquitto_strerror(rc));
    a->connected = false;
    site_sync_stop(&a->sync);
    reconnect_later(a);
}

void on_subscribe(mosquitto *m, void *context, int mid, int count, const int *granted,
                  const mosquitto_property * /*props*/) {
    Agent *a = static_cast<Agent *>(context);
    site_sync_subscribed(&a->sync, m, mid, count >= 1 && granted[0] < 0x80, now_ms());
}

void on_message(mosquitto * /*m*/, void *context, const mosquitto_message *msg,
                const mosquitto_property * /*props*/) {
    Agent *a = static_cast<Agent *>(context);
    const std::string topic = msg->topic;
    const char *payload = static_cast<const char *>(msg->payload);
    const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    if (topic.compare(0, a->topic_users.size(), a->topic_users) == 0) {
        (void)site_users_apply(&a->users, topic.substr(a->topic_users.size()), payload, len);
        site_sync_user_heard(&a->sync, now_ms());
    } else if (topic == a->topic_manifest) {
        site_sync_manifest(&a->sync, payload, len, msg->retain, now_ms());
    } else if (topic == a->topic_schedules) {
        (void)site_schedules_apply(&a->users, payload, len);
    } else if (topic == a->topic_sync) {
        site_sync_marker(&a->sync, payload, len, msg->retain, now_ms());
    } else if (topic == a->topic_open) {
        if (msg->retain) {
            std::printf("door-agent: retained open request refused (remove it from the broker)\n");
            return;
        }
        door_open_request(a);
    }
}

void on_publish(mosquitto * /*m*/, void *context, int mid, int reason,
                const mosquitto_property * /*props*/) {
    Agent *a = static_cast<Agent *>(context);
    const uint64_t seq = outbox_answered(&a->outbox, mid, reason < 0x80);
    if (seq == 0)
        return;
    if (reason >= 0x80)
        // Not taken (for example not authorised): the event stays and goes again at the next
        // connection.
        std::printf("door-agent: the broker refused event %llu: %s\n",
                    static_cast<unsigned long long>(seq), mosquitto_reason_string(reason));
    else
        ++a->events_published;
}

// Makes a fresh client for the next connection: whatever the last one still held (messages
// handed to it and never acknowledged) goes with it, and the outbox, which still has them,
// publishes them again on the new connection. Result 0, or -1 with the reason in *why.
int client_make(Agent *a, std::string *why) {
    if (a->mqtt)
        mosquitto_destroy(a->mqtt);
    outbox_connection_new(&a->outbox);
    a->mqtt = site_client_new(a->config, a->config.client_id, a, why, a->config.resync_hours > 0);
    if (!a->mqtt)
        return -1;
    const std::string offline = "{\"unit\":\"" + a->config.unit + "\",\"state\":\"offline\"}";
    (void)mosquitto_will_set(a->mqtt, a->topic_status.c_str(), static_cast<int>(offline.size()),
                             offline.c_str(), MQTT_QOS, true);
    mosquitto_connect_v5_callback_set(a->mqtt, on_connect);
    mosquitto_disconnect_v5_callback_set(a->mqtt, on_disconnect);
    mosquitto_subscribe_v5_callback_set(a->mqtt, on_subscribe);
    mosquitto_message_v5_callback_set(a->mqtt, on_message);
    mosquitto_publish_v5_callback_set(a->mqtt, on_publish);
    return 0;
}

// The connection attempt, on the connector thread: the client library's connect waits for the
// TCP connection (a broker host that drops the handshake holds it for minutes). It touches only
// its record and the client, which the loop leaves alone until the record says done.
void connect_run(std::shared_ptr<AgentConnect> job) {
    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    if (job->v5) {
        mosquitto_property *props = nullptr;
        // The broker sends nothing larger (a user message of 100 MB would otherwise be read
        // whole by the client library, at every replay).
        (void)mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                           AGENT_MAX_PACKET_BYTES);
        // An MQTT 5 session ends with its connection unless it is given a lifetime.
        if (job->v5_session)
            (void)mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                               AGENT_SESSION_EXPIRY_S);
        rc = mosquitto_connect_bind_v5(job->mqtt, job->host.c_str(), job->port, job->keepalive_s,
                                       nullptr, props);
        mosquitto_property_free_all(&props);
    } else {
        rc = mosquitto_connect(job->mqtt, job->host.c_str(), job->port, job->keepalive_s);
    }
    job->rc = rc;
    job->error = errno;
    job->done.store(true, std::memory_order_release);
}

// Starts a connection attempt with a fresh client.
void connect_begin(Agent *a) {
    a->reconnect_at_ms = 0;
    std::string why;
    if (client_make(a, &why) != 0) {
        std::printf("door-agent: %s\n", why.c_str());
        reconnect_later(a);
        return;
    }
    auto job = std::make_shared<AgentConnect>();
    job->mqtt = a->mqtt;
    job->host = a->config.broker_host;
    job->port = a->config.broker_port;
    job->keepalive_s = a->config.keepalive_s;
    job->v5 = a->config.protocol == AGENT_PROTOCOL_V5;
    job->v5_session = job->v5 && a->config.resync_hours > 0;
    a->connect_job = job;
    a->connecting = true;
    a->connector = std::thread(connect_run, job);
}

// Takes the result of a finished connection attempt.
void connect_finish(Agent *a) {
    a->connector.join();
    a->connecting = false;
    const int rc = a->connect_job->rc;
    const int error = a->connect_job->error;
    a->connect_job.reset();
    if (rc != MOSQ_ERR_SUCCESS) {
        std::printf("door-agent: cannot connect to %s:%d: %s\n", a->config.broker_host.c_str(),
                    a->config.broker_port,
                    rc == MOSQ_ERR_ERRNO ? std::strerror(error) : mosquitto_strerror(rc));
        reconnect_later(a);
    }
}

// Stores the events read from the daemon in the outbox. Those it cannot store stay in memory
// and are tried again every AGENT_STORE_RETRY_MS (a full disk may get room).
void events_store(Agent *a) {
    if (a->unstored.empty())
        return;
    const uint64_t now = now_ms();
    if (a->store_failing && now < a->store_retry_at_ms)
        return;
    if (outbox_add(&a->outbox, a->unstored) == 0) {
        if (a->store_failing)
            std::printf("door-agent: %zu events kept in memory are stored in the outbox now\n",
                        a->unstored.size());
        a->unstored.clear();
        a->store_failing = false;
        a->status_due = true;
        return;
    }
    if (!a->store_failing)
        std::printf(
            "door-agent: events cannot be stored in the outbox (%s); %zu kept in memory and "
            "tried again, the daemon keeps the rest\n",
            a->outbox.error.c_str(), a->unstored.size());
    a->store_failing = true;
    a->store_retry_at_ms = now + AGENT_STORE_RETRY_MS;
}

// Takes the datagrams waiting on the event socket, as long as the queue of events not yet stored
// has room, and stores them in the outbox.
void events_receive(Agent *a) {
    bool door_changed = false;
    while (a->unstored.size() < AGENT_UNSTORED_MAX) {
        SiteEventMsg e{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{&e, sizeof e};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = plat_recvmsg(a->event_sock, &msg, MSG_DONTWAIT);
        if (got < 0)
            break;
        const cmsghdr *c = CMSG_FIRSTHDR(&msg);
        ucred cred{};
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        else
            cred.uid = static_cast<uid_t>(-1);
        if (cred.uid != 0 && cred.uid != plat_geteuid()) {
            std::printf("door-agent: event from uid %u refused\n", static_cast<unsigned>(cred.uid));
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof e) || (msg.msg_flags & MSG_TRUNC) ||
            !event_valid(e)) {
            std::printf("door-agent: malformed event of %zd bytes refused\n", got);
            continue;
        }
        ++a->events_received;
        if (e.kind == SITE_EVENT_DOOR) {
            a->door = e.detail != 0 ? 1 : 0;
            door_changed = true;
            continue;
        }
        if (e.kind == SITE_EVENT_DOOR_STATE) {
            a->door_state = e.detail;
            door_changed = true;
            continue;
        }
        a->unstored.push_back(e);
    }
    events_store(a);
    if (door_changed)
        a->status_due = true;
}

// Hands stored events to the client library, up to AGENT_INFLIGHT awaiting acknowledgement.
void events_publish(Agent *a) {
    (void)outbox_flush(&a->outbox);
    if (!a->connected)
        return;
    for (;;) {
        const auto rows = outbox_to_send(&a->outbox, AGENT_INFLIGHT);
        if (rows.empty())
            return;
        for (const OutboxEvent &e : rows) {
            const std::string body = outbox_event_json(a->config.unit, e);
            int mid = 0;
            const int rc =
                mosquitto_publish(a->mqtt, &mid, a->topic_events.c_str(),
                                  static_cast<int>(body.size()), body.c_str(), MQTT_QOS, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                std::printf("door-agent: event %llu not published: %s\n",
                            static_cast<unsigned long long>(e.seq), mosquitto_strerror(rc));
                return;
            }
            outbox_handed(&a->outbox, mid, e.seq);
        }
    }
}

// Reads what the broker sent, at most AGENT_READ_BURST packets: during a replay the broker never
// runs dry (each acknowledgement brings the next user), and the daemon's events and their
// publication must not wait for the end of it. *drained tells whether the socket ran dry.
int mqtt_read(Agent *a, bool *drained) {
    int rc = MOSQ_ERR_SUCCESS;
    *drained = false;
    for (size_t i = 0; i < AGENT_READ_BURST; ++i) {
        errno = 0;
        rc = mosquitto_loop_read(a->mqtt, 1);
        if (rc != MOSQ_ERR_SUCCESS || errno == EAGAIN || errno == EWOULDBLOCK) {
            *drained = true;
            break;
        }
    }
    return rc;
}

} // namespace

int agent_start(Agent *a, const AgentConfig &config, std::string *why) {
    if (!config.key_file.empty() && agent_key_private(config.key_file, why) != 0)
        return -1;
    if (config.ca_file.empty() && !agent_host_loopback(config.broker_host))
        std::printf("door-agent: warning: insecure=true: the broker %s is reached without TLS; "
                    "anyone on the path can read the password and send this unit users and "
                    "opens\n",
                    config.broker_host.c_str());
    a->config = config;
    a->topic_users = agent_topic(config, "users/");
    a->topic_manifest = agent_topic(config, "manifest");
    a->topic_schedules = agent_topic(config, "schedules");
    a->topic_events = agent_topic(config, "units/" + config.unit + "/events");
    a->topic_status = agent_topic(config, "units/" + config.unit + "/status");
    a->topic_open = agent_topic(config, "units/" + config.unit + "/open");
    a->topic_sync = agent_topic(config, "units/" + config.unit + "/sync");
    if (site_users_open(&a->users, config.user_db.c_str(), why) != 0)
        return -1;
    site_sync_init(&a->sync, &a->users, config);
    if (outbox_open(&a->outbox, config.outbox.c_str(), config.outbox_max, why) != 0) {
        site_users_close(&a->users);
        return -1;
    }
    a->event_sock = event_socket_create(config.event_socket, why);
    if (a->event_sock < 0) {
        agent_stop(a);
        return -1;
    }
    // A client is made now so that settings it refuses (a missing certificate) stop the start.
    if (client_make(a, why) != 0) {
        agent_stop(a);
        return -1;
    }
    std::printf("door-agent: unit %s, %zu events waiting in the outbox (%llu dropped before)\n",
                config.unit.c_str(), a->outbox.count,
                static_cast<unsigned long long>(a->outbox.dropped));
    return 0;
}

int agent_step(Agent *a, int timeout_ms) {
    if (a->connecting && a->connect_job->done.load(std::memory_order_acquire))
        connect_finish(a);
    if (!a->connecting && !a->connected && (!a->mqtt || mosquitto_socket(a->mqtt) < 0) &&
        now_ms() >= a->reconnect_at_ms)
        connect_begin(a);
    // While the connector thread has the client, only the event socket is served, in short
    // waits so that its end is seen soon.
    const int fd = !a->connecting && a->mqtt ? mosquitto_socket(a->mqtt) : -1;
    // A full queue of unstored events stops the reading: the daemon keeps the rest.
    const bool take_events = a->unstored.size() < AGENT_UNSTORED_MAX;
    pollfd fds[2] = {{take_events ? a->event_sock : -1, POLLIN, 0}, {fd, POLLIN, 0}};
    if (fd >= 0 && mosquitto_want_write(a->mqtt))
        fds[1].events |= POLLOUT;
    if (a->connecting)
        timeout_ms = std::min(timeout_ms, 50);
    if (!a->unstored.empty())
        timeout_ms = std::min(timeout_ms, static_cast<int>(AGENT_STORE_RETRY_MS));
    if (site_sync_active(&a->sync))
        timeout_ms = std::min(timeout_ms, 1000);
    if (fd < 0 && !a->connecting && a->reconnect_at_ms > 0) {
        const uint64_t now = now_ms();
        const uint64_t left = a->reconnect_at_ms > now ? a->reconnect_at_ms - now : 0;
        timeout_ms = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(timeout_ms)));
    }
    const int ready = plat_poll(fds, 2, timeout_ms);
    if (ready > 0 && (fds[0].revents & POLLIN))
        events_receive(a);
    events_store(a);
    bool drained = true;
    if (fd >= 0) {
        int rc = MOSQ_ERR_SUCCESS;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            rc = mqtt_read(a, &drained);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(a->mqtt) >= 0 &&
            mosquitto_want_write(a->mqtt))
            rc = mosquitto_loop_write(a->mqtt, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(a->mqtt);
        if (rc != MOSQ_ERR_SUCCESS && a->connected) {
            // The library closed the socket; on_disconnect may not have run for a read error.
            on_disconnect(a->mqtt, a, rc, nullptr);
        } else if (rc != MOSQ_ERR_SUCCESS && a->reconnect_at_ms == 0) {
            reconnect_later(a);
        }
    }
    // A replay is written in batches (site_users_apply commits each full one) and its last part
    // once the broker has nothing more for now; a change on its own is written at once.
    if (drained || !site_sync_active(&a->sync))
        (void)site_users_commit(&a->users);
    site_sync_tick(&a->sync, a->mqtt, a->connected, now_ms());
    if (a->connected && (a->status_due || a->sync.status_due))
        publish_status(a, true);
    events_publish(a);
    // What was queued just now goes out without waiting for the next pass.
    if (a->connected && mosquitto_socket(a->mqtt) >= 0 && mosquitto_want_write(a->mqtt))
        (void)mosquitto_loop_write(a->mqtt, 1);
    return 0;
}

void agent_stop(Agent *a) {
    // What was read from the daemon goes to the outbox first: the wait below may be long.
    if (!a->unstored.empty() && outbox_add(&a->outbox, a->unstored) == 0)
        a->unstored.clear();
    if (a->connecting) {
        // The client belongs to the connector thread until its connect returns: waited for a
        // while, then left to it (the process ends; the client is not destroyed under it).
        for (int waited_ms = 0; waited_ms < AGENT_STOP_CONNECT_WAIT_MS &&
                                !a->connect_job->done.load(std::memory_order_acquire);
             waited_ms += 10)
            (void)plat_usleep(10 * 1000);
        if (a->connect_job->done.load(std::memory_order_acquire)) {
            if (a->connector.joinable()) // a caller may have joined it already
                a->connector.join();
        } else {
            std::printf("door-agent: stopping during a connection attempt to %s:%d\n",
                        a->config.broker_host.c_str(), a->config.broker_port);
            a->connector.detach();
            a->mqtt = nullptr;
        }
        a->connecting = false;
        a->connect_job.reset();
    }
    if (a->mqtt) {
        if (a->connected) {
            publish_status(a, false);
            for (int i = 0; i < 20 && mosquitto_want_write(a->mqtt); ++i)
                (void)mosquitto_loop_write(a->mqtt, 1);
            (void)mosquitto_disconnect(a->mqtt);
        }
        mosquitto_destroy(a->mqtt);
        a->mqtt = nullptr;
    }
    a->connected = false;
    if (a->event_sock >= 0)
        plat_close(a->event_sock);
    a->event_sock = -1;
    if (!a->unstored.empty())
        std::printf("door-agent: %zu events could not be stored before the stop\n",
                    a->unstored.size());
    a->unstored.clear();
    outbox_close(&a->outbox);
    site_users_close(&a->users);
}
