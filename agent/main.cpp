// door-agent: the unit's link to its site's MQTT broker (agent.h).
//
//   door-agent [--config FILE]
//
// FILE is a unit path (default /etc/door-agent/agent.conf; on the simulated board, mapped into
// the board root). SIGTERM and SIGINT stop the agent: it publishes its offline status and exits
// 0. It exits 2 for a bad command line or settings, 1 when it cannot start.
#include "agent/agent.h"
#include "platform/platform.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int /*signal*/) {
    g_stop = 1;
}
} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *config_path = AGENT_CONFIG_PATH;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            config_path = argv[++i];
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("door-agent %s\n", AGENT_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "usage: door-agent [--config FILE]\n");
            return 2;
        }
    }
    AgentConfig config;
    std::string why;
    if (agent_config_load(config_path, &config, &why) != 0) {
        std::fprintf(stderr, "door-agent: %s\n", why.c_str());
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    (void)plat_sigaction(SIGTERM, &action, nullptr);
    (void)plat_sigaction(SIGINT, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)plat_sigaction(SIGPIPE, &ignore, nullptr);

    static Agent agent; // its address is handed to the MQTT callbacks
    if (agent_start(&agent, config, &why) != 0) {
        std::fprintf(stderr, "door-agent: %s\n", why.c_str());
        return 1;
    }
    while (!g_stop)
        (void)agent_step(&agent, 1000);
    agent_stop(&agent);
    std::printf("door-agent stopped\n");
    return 0;
}
