// A real Mosquitto broker for the tests, and a test client. See mqtt_broker.h.
#include "tests/support/mqtt_broker.h"

#include "tests/support/processes.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Upper bounds for a hung process or a lost answer; the waits end as soon as the event comes.
constexpr auto BROKER_START_LIMIT = std::chrono::seconds(20);
constexpr auto CLIENT_WAIT_LIMIT = std::chrono::seconds(30);

} // namespace

MqttBroker::MqttBroker(bool persistent, const std::vector<std::string> &extra)
    : persistent_(persistent), extra_(extra) {
    mosquitto_lib_init();
    // The port is only known to have been free a moment ago, and another process may take it
    // before the broker binds it. Each of up to five attempts therefore picks a new port; a
    // successful start() leaves pid_ positive, which ends the loop.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = free_loopback_port();
        if (port_ > 0 && !start())
            stop();
    }
    if (pid_ < 0)
        ADD_FAILURE() << "mosquitto did not start (is the mosquitto package installed?)";
}

MqttBroker::MqttBroker(std::function<std::string(int port, const std::string &dir)> config)
    : persistent_(false), config_(std::move(config)) {
    mosquitto_lib_init();
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = free_loopback_port();
        if (port_ > 0 && !start())
            stop();
    }
    // The message calls config_ again with the last port tried, to show the text the broker was
    // given.
    if (pid_ < 0)
        ADD_FAILURE() << "mosquitto did not start with its configuration:\n"
                      << config_(port_, dir_.path());
}

MqttBroker::~MqttBroker() {
    stop();
}

bool MqttBroker::start() {
    // A running broker is left as it is, so lines given to set_extra() take effect only after a
    // stop().
    if (pid_ > 0)
        return true;
    const std::string config = dir_.path() + "/mosquitto.conf";
    if (config_) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the broker reads it. Neither the persistence setting nor the extra lines are
        // added to such a configuration.
        std::ofstream(config) << config_(port_, dir_.path());
    } else {
        std::ofstream out(config);
        // Written anew at every start with the same port_, which is how clients find a restarted
        // broker at the old address. The log lines go to standard error, which spawn_mosquitto()
        // appends to mosquitto.log.
        out << "listener " << port_ << " 127.0.0.1\n"
            << "allow_anonymous true\n"
            << "max_queued_messages 0\n"
            << "log_dest stderr\n"
            << "log_type error\nlog_type warning\n";
        if (persistent_)
            out << "persistence true\npersistence_location " << dir_.path() << "/\n"
                << "autosave_interval 1\n";
        else
            out << "persistence false\n";
        // Run as the test's user, so a persistent broker can write its file in the test's
        // directory.
        if (::geteuid() == 0)
            out << "user root\n";
        // Last in the file, after every default above. The stream then closes with its block,
        // before the broker is spawned.
        for (const std::string &line : extra_)
            out << line << "\n";
    }
    pid_ = spawn_mosquitto(config, dir_.path() + "/mosquitto.log");
    if (pid_ < 0)
        return false;
    // False when the broker exited, for instance because the port was taken, or when the time ran
    // out. In both cases the child still has to be reaped, which stop() does.
    if (wait_until_listening(pid_, port_, BROKER_START_LIMIT))
        return true;
    stop();
    return false;
}

void MqttBroker::freeze(bool frozen) {
    // frozen_ changes only when the signal was delivered, because stop() relies on it to decide
    // whether the broker must be woken first.
    if (pid_ > 0 && ::kill(pid_, frozen ? SIGSTOP : SIGCONT) == 0)
        frozen_ = frozen;
}

void MqttBroker::stop(bool crash) {
    if (pid_ <= 0)
        return;
    // A frozen broker acts on SIGTERM only once it runs again; SIGKILL ends it frozen, so that
    // it reads nothing more.
    if (frozen_ && !crash)
        ::kill(pid_, SIGCONT);
    frozen_ = false;
    (void)stop_child(pid_, crash ? SIGKILL : SIGTERM, std::chrono::seconds(10));
    // Marks the broker as not running: a second stop() returns at once, and start() may spawn
    // again.
    pid_ = -1;
}

MqttClient::MqttClient(int port, const std::string &client_id, bool keep_session,
                       const MqttTls *tls) {
    mosquitto_lib_init();
    // The second argument asks for a clean session, hence the negation. The last one comes back as
    // the `self` of each callback.
    mqtt_ = mosquitto_new(client_id.c_str(), !keep_session, this);
    if (!mqtt_) {
        ADD_FAILURE() << "mosquitto_new failed";
        return;
    }
    // MQTT 3.1.1: a kept session then lasts until the client cleans it (MQTT 5 would need a
    // session expiry property on the connection).
    (void)mosquitto_int_option(mqtt_, MOSQ_OPT_PROTOCOL_VERSION,
                               keep_session ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    // Callbacks and TLS are set before connecting, since the network thread can deliver the
    // broker's answer as soon as it runs.
    mosquitto_connect_callback_set(mqtt_, on_connect);
    mosquitto_disconnect_callback_set(mqtt_, on_disconnect);
    mosquitto_publish_v5_callback_set(mqtt_, on_publish);
    mosquitto_subscribe_callback_set(mqtt_, on_subscribe);
    mosquitto_message_callback_set(mqtt_, on_message);
    if (tls && mosquitto_tls_set(mqtt_, tls->ca_file.c_str(), nullptr,
                                 tls->cert_file.empty() ? nullptr : tls->cert_file.c_str(),
                                 tls->key_file.empty() ? nullptr : tls->key_file.c_str(),
                                 nullptr) != MOSQ_ERR_SUCCESS)
        ADD_FAILURE() << "test client: TLS settings refused";
    // Success here does not yet mean that the broker accepted the client: its answer arrives in
    // on_connect(), and connected() waits for it.
    if (mosquitto_connect(mqtt_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mqtt_) != MOSQ_ERR_SUCCESS)
        ADD_FAILURE() << "test client cannot connect to port " << port;
}

// The network thread is stopped before the handle and the members go, because its callbacks lock
// mutex_ and write to this object.
MqttClient::~MqttClient() {
    if (!mqtt_)
        return;
    (void)mosquitto_disconnect(mqtt_);
    (void)mosquitto_loop_stop(mqtt_, true);
    mosquitto_destroy(mqtt_);
}

// The callbacks run on the network thread, so they change the shared fields under mutex_ and wake
// the test thread waiting on changed_.
void MqttClient::on_connect(mosquitto *, void *self, int rc) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->connack_ = rc;
    // The library's thread reconnects by itself, so a client whose connection ended can become
    // open again.
    c->closed_ = false;
    c->changed_.notify_all();
}

void MqttClient::on_disconnect(mosquitto *, void *self, int) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->closed_ = true;
    c->changed_.notify_all();
}

void MqttClient::on_publish(mosquitto *, void *self, int mid, int reason,
                            const mosquitto_property *) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    // Answers are kept, not just signalled: one that arrives before the test thread starts waiting
    // is still found by its message ID.
    c->acked_.push_back(mid);
    c->reasons_[mid] = reason;
    c->changed_.notify_all();
}

void MqttClient::on_subscribe(mosquitto *, void *self, int mid, int count, const int *granted) {
    // Subscriptions and publications draw on the same message IDs of a client, so both kinds of
    // answer share one record. Each call here subscribes to a single topic, so the first granted
    // value is the one that counts.
    on_publish(nullptr, self, mid, count > 0 ? granted[0] : -1, nullptr);
}

int MqttClient::answer(int mid) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool came = changed_.wait_for(lock, CLIENT_WAIT_LIMIT,
                                        [&] { return reasons_.count(mid) > 0 || closed_; });
    // The wait also ends when the connection closes, so the ID is looked up again: an answer that
    // came before the close still counts, otherwise the result is -1.
    return came && reasons_.count(mid) > 0 ? reasons_[mid] : -1;
}

int MqttClient::publish_reason(const std::string &topic, const std::string &payload, bool retain) {
    int mid = 0;
    // mutex_ is not held during the library call; connected() has released it by the time it
    // returns.
    if (!connected() ||
        mosquitto_publish(mqtt_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
        return -1;
    return answer(mid);
}

int MqttClient::subscribe_reason(const std::string &topic) {
    int mid = 0;
    if (!connected() || mosquitto_subscribe(mqtt_, &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS)
        return -1;
    return answer(mid);
}

void MqttClient::on_message(mosquitto *, void *self, const struct mosquitto_message *m) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    // The library frees the message after the callback returns, so topic and payload are copied.
    // The payload is taken by length and may hold zero bytes.
    c->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
    c->changed_.notify_all();
}

// connack_ is -1 until the broker first answers, then keeps the last code, where 0 means accepted.
// It is not cleared when a connection ends, so this tells whether the broker accepted the client,
// not whether the link is still up.
bool MqttClient::connected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, CLIENT_WAIT_LIMIT, [this] {
        return connack_ >= 0 || (closed_ && connack_ < 0);
    }) && connack_ == 0;
}

bool MqttClient::publish(const std::string &topic, const std::string &payload, bool retain) {
    if (!connected())
        return false;
    int mid = 0;
    if (mosquitto_publish(mqtt_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // Unlike answer(), this does not give up when the connection closes: the library resends an
    // unacknowledged QoS 1 message after reconnecting, and that acknowledgement counts too. True
    // means that an answer came, whatever its reason code; publish_reason() gives the code.
    return changed_.wait_for(lock, CLIENT_WAIT_LIMIT, [&] {
        return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
    });
}

bool MqttClient::subscribe(const std::string &topic) {
    if (!connected())
        return false;
    int mid = 0;
    if (mosquitto_subscribe(mqtt_, &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, CLIENT_WAIT_LIMIT, [&] {
        return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
    });
}

std::vector<MqttMessage> MqttClient::messages() {
    // Returns a copy taken under the lock, so the caller can walk it while more messages arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool MqttClient::wait_for(const std::string &topic, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything received since the client was made, not since this call: after two
    // messages on a topic, waiting for one more takes a count of 3.
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<size_t>(
                   std::count_if(messages_.begin(), messages_.end(),
                                 [&](const MqttMessage &m) { return m.topic == topic; })) >= count;
    });
}

void write_agent_config(const std::string &path, int port, const std::string &unit,
                        const std::vector<std::string> &extra) {
    {
        // The inner block closes the stream, so the contents are written out before the mode is
        // set.
        std::ofstream out(path);
        out << "broker_port=" << port << "\nunit=" << unit << "\nprefix=site\n";
        for (const std::string &line : extra)
            out << line << "\n";
    }
    ::chmod(path.c_str(), 0600);
}
