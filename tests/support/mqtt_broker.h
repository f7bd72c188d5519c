// A real Mosquitto broker for the tests, on a free loopback port, and a small MQTT client that
// collects what it receives.
//
// Each MqttBroker is a process of its own (the Debian package's mosquitto) with a configuration
// in a fresh temporary directory: anonymous clients, no persistence (unless asked for), no limit
// on queued messages (a unit's full sync of the site's users is queued at once). It dies with
// the test process. stop() and start() keep the port, so clients can come back to the same
// broker address.
#pragma once

#include "tests/support/sim_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

class MqttBroker {
  public:
    // Picks a free loopback port and starts the broker on it (start() tells whether it runs).
    // With `persistent`, retained messages survive a stop and start (as a site's broker keeps
    // them). `extra` lines are appended to the configuration (they override what comes before,
    // e.g. "max_queued_messages 50").
    explicit MqttBroker(bool persistent = false, const std::vector<std::string> &extra = {});
    // A broker with the whole configuration `config(port, dir)` gives for the port it picked and
    // its directory (a site's shipped configuration, rewritten for the test).
    explicit MqttBroker(std::function<std::string(int port, const std::string &dir)> config);
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    int port() const { return port_; }
    // Starts the broker again on the same port. Result: whether it accepts connections.
    bool start();
    // The extra configuration lines of the next start.
    void set_extra(const std::vector<std::string> &extra) { extra_ = extra; }
    // Stops it (SIGTERM; a persistent broker saves its retained messages and sessions) and reaps
    // it. With `crash`, SIGKILL: it saves nothing since its last autosave (every second).
    void stop(bool crash = false);
    // Freezes (SIGSTOP) or thaws (SIGCONT) it: its connections stay open, nothing is answered.
    void freeze(bool frozen);
    bool running() const { return pid_ > 0; }
    const std::string &dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    bool persistent_;
    std::vector<std::string> extra_;
    std::function<std::string(int, const std::string &)> config_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool frozen_ = false;
};

// One received message.
struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained;
};

// A test client's TLS: the CA the broker's certificate is checked against (its name against
// 127.0.0.1), and the client's own certificate and key (empty: none).
struct MqttTls {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

// A test's own MQTT client (MQTT 5), its network loop on a thread of its own. With
// `keep_session` the broker keeps its subscriptions and queues its messages while it is away (a
// site's log that must not miss an event); otherwise every connection starts clean. With `tls`,
// it connects over TLS.
class MqttClient {
  public:
    MqttClient(int port, const std::string &client_id, bool keep_session = false,
               const MqttTls *tls = nullptr);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Whether the connection was accepted (waits for it, bounded; a connection closed before
    // the broker's answer, e.g. by a refused TLS handshake, ends the wait).
    bool connected();
    // Publishes with QoS 1 and waits for the broker's answer. Result: its reason code (0 taken;
    // 0x87 not authorised, over MQTT 5), or -1 when none came (the connection is gone).
    int publish_reason(const std::string &topic, const std::string &payload, bool retain);
    // Subscribes with QoS 1. Result: the granted QoS (0x80 and above: refused), or -1.
    int subscribe_reason(const std::string &topic);
    // Publishes with QoS 1 and waits for the broker's acknowledgement. Result: whether it came.
    bool publish(const std::string &topic, const std::string &payload, bool retain);
    // Subscribes with QoS 1 and waits for the acknowledgement.
    bool subscribe(const std::string &topic);
    // Every message received so far, in order.
    std::vector<MqttMessage> messages();
    // Waits until at least `count` messages on `topic` came (bounded by `limit`).
    bool wait_for(const std::string &topic, size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

  private:
    static void on_connect(mosquitto *, void *, int);
    static void on_disconnect(mosquitto *, void *, int);
    static void on_publish(mosquitto *, void *, int, int, const mosquitto_property *);
    static void on_subscribe(mosquitto *, void *, int, int, const int *);
    static void on_message(mosquitto *, void *, const struct mosquitto_message *);
    // Waits for the answer to message `mid`. Result: its reason code, or -1.
    int answer(int mid);

    mosquitto *mqtt_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    bool closed_ = false; // the connection ended
    std::vector<int> acked_;
    std::map<int, int> reasons_; // message id -> the broker's reason code
    std::vector<MqttMessage> messages_;
};

// Writes the door-agent settings file `path` (mode 0600) for a broker on `port`: unit `unit`,
// prefix "site", and the lines of `extra` ("name=value" each) after them.
void write_agent_config(const std::string &path, int port, const std::string &unit,
                        const std::vector<std::string> &extra = {});
