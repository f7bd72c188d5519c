// One MQTT client set up from the agent's settings. See site_client.h.
#include "agent/site_client.h"

#include "platform/platform.h"

#include <mosquitto.h>

namespace {

// Maps a unit path of the settings (a certificate or key file) to the path to open.
std::string mapped_path(const std::string &unit_path) {
    char mapped[4096];
    // A path that cannot be mapped is returned as it stands; there is no separate error result.
    if (plat_map_path(unit_path.c_str(), mapped, sizeof mapped) != 0)
        return unit_path;
    return mapped;
}

} // namespace

void site_client_library_init() {
    // A function-local static is initialised once, also when several threads arrive together, so
    // later calls do nothing. The result is kept but not looked at.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

const char *site_client_error(int rc) {
    return mosquitto_strerror(rc);
}

mosquitto *site_client_new(const AgentConfig &config, const std::string &client_id, void *context,
                           std::string *error, bool keep_session) {
    site_client_library_init();
    mosquitto *client = mosquitto_new(client_id.c_str(), !keep_session, context);
    if (!client) {
        *error = "cannot make an MQTT client";
        return nullptr;
    }
    // Any protocol value other than AGENT_PROTOCOL_V5 selects 3.1.1. From here rc carries the
    // first failure: each later step runs only while it is still MOSQ_ERR_SUCCESS.
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                                  config.protocol == AGENT_PROTOCOL_V5 ? MQTT_PROTOCOL_V5
                                                                       : MQTT_PROTOCOL_V311);
    // A password without a user name is not used; a user name without a password is sent alone.
    if (rc == MOSQ_ERR_SUCCESS && !config.username.empty())
        rc = mosquitto_username_pw_set(client, config.username.c_str(),
                                       config.password.empty() ? nullptr : config.password.c_str());
    // ca_file is what turns TLS on. Without it, cert_file and key_file have no effect here.
    if (rc == MOSQ_ERR_SUCCESS && !config.ca_file.empty()) {
        const std::string ca = mapped_path(config.ca_file);
        const std::string cert = config.cert_file.empty() ? "" : mapped_path(config.cert_file);
        const std::string key = config.key_file.empty() ? "" : mapped_path(config.key_file);
        rc = mosquitto_tls_set(client, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                               key.empty() ? nullptr : key.c_str(), nullptr);
        // The broker's certificate is checked against the CA and its name against broker_host.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(client, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("MQTT client settings: ") + mosquitto_strerror(rc);
        // On failure the client is destroyed here; on success the caller owns it and must destroy
        // it.
        mosquitto_destroy(client);
        return nullptr;
    }
    return client;
}
