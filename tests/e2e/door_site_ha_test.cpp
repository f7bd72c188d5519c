// Home Assistant opens a real door through door-site: door-site, a real Mosquitto broker and a
// simulated unit (board server, doord-sim, door-agent-sim). Home Assistant's open is sent to
// door-site's command topic; door-site passes it to the unit only with `ha_open=yes`, and only a
// live "OPEN". The relay switches on for that one, the lock's state follows the relay, and every
// open asked for is in the audit.
#include "tests/e2e/e2e_harness.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/site_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The number of messages `client` received on `topic`.
size_t received(MqttClient &client, const std::string &topic) {
    size_t n = 0;
    for (const MqttMessage &m : client.messages())
        n += m.topic == topic ? 1 : 0;
    return n;
}

// The payloads `client` received on `topic`, in order.
std::vector<std::string> payloads(MqttClient &client, const std::string &topic) {
    std::vector<std::string> out;
    for (const MqttMessage &m : client.messages())
        if (m.topic == topic)
            out.push_back(m.payload);
    return out;
}

TEST(DoorSiteHomeAssistant, AnOpenFromHomeAssistantOpensTheDoorOnlyWhenTheSiteAllowsIt) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running());
    SiteProcess site(DOOR_SITE_PATH, broker.port()); // ha_open left out: no
    SimUnit unit;
    // Hold time 2 s, 13.56 MHz reader.
    ASSERT_TRUE(unit.start_board({{"14100", "3"}, {"14101", "2"}, {"14102", "0"}, {"14103", "0"}}));
    write_agent_config(unit.agent_config_path(), broker.port(), "gate");
    site.start();
    ASSERT_TRUE(site.wait_log("users reconciled"));
    ASSERT_TRUE(unit.start_daemon_until_ready());
    ASSERT_TRUE(unit.start_agent());
    ASSERT_TRUE(unit.wait_until([&] {
        return count_occurrences(unit.agent_log(), "users in sync") >= 1;
    })) << unit.agent_log();

    MqttClient ha(broker.port(), "home-assistant");
    ASSERT_TRUE(ha.subscribe("site/ha/gate/#"));
    ASSERT_TRUE(ha.subscribe("site/units/gate/open"));
    ASSERT_TRUE(unit.wait_until([&] {
        const auto a = payloads(ha, "site/ha/gate/availability");
        return !a.empty() && a.back() == "online";
    })) << site.log();
    const uint64_t start_us = unit.board_time_us();

    // Each command, in order; door-site says what it did with it in its log.
    const struct Command {
        const char *what;
        bool allowed; // ha_open=yes for this one (door-site restarted when it changes)
        std::string payload;
        bool retain;
        const char *log;
    } commands[] = {
        {"an open while the site does not allow them", false, "OPEN", false,
         "home-automation open of unit gate refused: home-automation opens are off"},
        {"a retained open", true, "OPEN", true,
         "home-automation open of unit gate refused: retained"},
        {"the retained open cleared", true, "", true, "command \"\" for unit gate refused"},
        {"a lock", true, "LOCK", false, "command \"LOCK\" for unit gate refused"},
        {"lower case", true, "open", false, "command \"open\" for unit gate refused"},
        {"an open", true, "OPEN", false, "home-automation open sent to unit gate"},
    };
    bool allowed = false;
    uint64_t open_sent_us = 0;
    for (const Command &c : commands) {
        SCOPED_TRACE(c.what);
        if (c.allowed != allowed) {
            EXPECT_EQ(site.stop(), 0);
            site.configure({std::string("ha_open=") + (c.allowed ? "yes" : "no")});
            const int announced = count_of(site.log(), "units announced (connected)");
            site.start();
            ASSERT_TRUE(site.wait_log("units announced (connected)", announced + 1));
            allowed = c.allowed;
        }
        const int before = count_of(site.log(), c.log);
        if (std::string(c.payload) == "OPEN" && !c.retain && c.allowed)
            open_sent_us = unit.board_time_us();
        ASSERT_TRUE(ha.publish("site/ha/gate/lock/set", c.payload, c.retain));
        ASSERT_TRUE(site.wait_log(c.log, before + 1));
    }

    // The taken open reaches the unit, which opens the door for its hold time.
    ASSERT_TRUE(ha.wait_for("site/units/gate/open", 1));
    ASSERT_TRUE(unit.wait_until([&] {
        return count_occurrences(unit.agent_log(), "remote open sent to the door") >= 1;
    })) << unit.agent_log();
    uint64_t on_us = 0;
    uint64_t off_us = 0;
    ASSERT_TRUE(unit.wait_until([&] {
        for (const SimUnit::Change &ch : unit.changes("door_relay", start_us)) {
            if (ch.value == 1 && on_us == 0)
                on_us = ch.time_us;
            if (ch.value == 0 && on_us != 0 && off_us == 0)
                off_us = ch.time_us;
        }
        return off_us != 0;
    })) << unit.log();
    // Switched on after the open was sent, not by any refused command before it; off again after
    // the hold time (2 s, counted in the daemon's whole seconds: more than 1 s in any case).
    EXPECT_GE(on_us, open_sent_us);
    EXPECT_GT(off_us - on_us, 1u * 1000 * 1000);

    // Home Assistant's lock follows the relay: open, then locked again.
    ASSERT_TRUE(unit.wait_until([&] {
        const auto states = payloads(ha, "site/ha/gate/lock");
        const auto open = std::find(states.begin(), states.end(), "OPEN");
        return open != states.end() && std::find(open, states.end(), "LOCKED") != states.end();
    })) << ::testing::PrintToString(payloads(ha, "site/ha/gate/lock"));

    // Only that one open went to the unit: an operator's open after it is the second.
    ASSERT_EQ(site.cli({"open", "gate"}).status, 0);
    ASSERT_TRUE(ha.wait_for("site/units/gate/open", 2));
    EXPECT_EQ(received(ha, "site/units/gate/open"), 2u);
    EXPECT_EQ(count_occurrences(unit.agent_log(), "retained open request refused"), 0);
    const std::string audit = site.cli_out({"audit"});
    EXPECT_EQ(count_of(audit, "home-automation  open gate\n"), 1) << audit;
    EXPECT_EQ(count_of(audit, "home-automation  open gate refused: home-automation opens are off"),
              1)
        << audit;
    EXPECT_EQ(count_of(audit, "home-automation  open gate refused: retained"), 1) << audit;
    EXPECT_EQ(count_of(audit, "root  open gate"), 1) << audit;
}

} // namespace
