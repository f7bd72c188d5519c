// One MQTT client set up from the agent's settings, for the agent and for the installer's tool:
// the protocol version, the credentials, TLS with the broker's CA (and a client certificate).
#pragma once

#include "agent/agent_config.h"

#include <string>

struct mosquitto;

// Initialises the MQTT library once per process (the caller never cleans it up).
void site_client_library_init();

// A new client named `client_id` with the settings of `config`; `context` is handed to its
// callbacks. With `keep_session` the broker is asked to keep the client's session (not to start
// clean). Result: the client, or null with the reason in *error.
mosquitto *site_client_new(const AgentConfig &config, const std::string &client_id, void *context,
                           std::string *error, bool keep_session = false);

// The library's text for result code `rc`.
const char *site_client_error(int rc);
