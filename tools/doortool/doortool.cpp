// doortool: the installer's tool. Reads cards in the field, enrols and removes card IDs in the
// unit's user table, provisions DESFire cards for this system and dumps MIFARE Classic cards.
//
// This file is its command line (help texts, argument parsing, dispatch), the instance lock and
// `door lock`; the card commands are in card_commands.cpp, the user table commands in
// user_commands.cpp, the site commands in site_commands.cpp (doortool.h). The card commands
// drive the reader through the system's own stack: the reader start-up powers and resets the
// chip; `scan` and `enrol` use the card detection the daemon uses, so the ID text is the one the
// daemon looks up; `provision` and `classic dump` bind a reader stack of their own to the reader
// device and activate the card themselves.
// The reader and the user database are the daemon's too: doord and doortool exclude each other
// by the instance lock (app/instance_lock.h). A command that uses the reader or the database
// takes it first and is refused while doord holds it; the daemon, started meanwhile, waits for
// the tool to end. `door lock` (the unit's stop command) takes no lock: it switches the door
// relay off whoever runs, as the last word of a stopped or dead daemon. The site commands talk
// to the site's broker and take no lock, except `site enrol`, which uses the reader.
//
// Exit status: 0 success; 1 no card, or the card or the operation said no; 2 bad usage or
// setup (unknown command or option, unreadable settings, no reader, daemon running).
// It prints no key, random number or session key.
#include "agent/agent_config.h"
#include "app/door.h"
#include "app/instance_lock.h"
#include "app/userdb.h"
#include "devices/tca6424a.h"
#include "tools/doortool/doortool.h"
#include "tools/quiet_stdout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int usage_error(const std::string &message) {
    std::fprintf(stderr, "doortool: %s\nTry 'doortool --help'.\n", message.c_str());
    return EXIT_USAGE;
}

int admit() {
    long holder = 0;
    int rc = 0;
    int error = 0;
    {
        QuietStdout quiet;
        rc = instance_lock_try(&holder);
        error = errno; // before the restoring of standard output may change it
    }
    if (rc == 1) {
        char pid[32] = "unknown";
        if (holder > 0)
            std::snprintf(pid, sizeof pid, "%ld", holder);
        std::fprintf(stderr,
                     "doortool: doord (or another doortool) is running: pid %s holds %s; the "
                     "reader and the user database are in use. Stop doord first (systemctl "
                     "stop doord)\n",
                     pid, INSTANCE_LOCK_PATH);
        return EXIT_USAGE;
    }
    if (rc != 0) {
        std::fprintf(stderr, "doortool: cannot take the instance lock %s: %s\n", INSTANCE_LOCK_PATH,
                     std::strerror(error));
        return EXIT_USAGE;
    }
    return 0;
}

namespace {

constexpr const char *TOOL_HELP =
    "usage: doortool [--db PATH] COMMAND [OPTIONS]\n"
    "\n"
    "The installer's tool of the door unit.\n"
    "\n"
    "commands:\n"
    "  scan                           detect one card: family, type code, UID and ID text\n"
    "  enrol [--name TEXT] [--secured]\n"
    "                                 scan, then enrol the card's ID text in the user table;\n"
    "                                 --secured: only a card that proves its key opens\n"
    "  users                          list the enrolled IDs and names (and which are secured)\n"
    "  remove ID                      remove an enrolled ID\n"
    "  rules ID [OPTIONS]             show or set an enrolled ID's validity and schedule\n"
    "  schedule set|remove|list       the unit's weekly schedules\n"
    "  provision --settings FILE [--test-keys]\n"
    "                                 personalise the DESFire card in the field\n"
    "  classic dump [--key-file FILE|-]\n"
    "                                 read every sector of a MIFARE Classic card the key opens\n"
    "  door lock                      switch the door relay off (the unit's stop command)\n"
    "  site [--config FILE] enrol [--name TEXT] [--secured]\n"
    "                                 scan, then ask the site to enrol the card (the site's\n"
    "                                 operator approves)\n"
    "  site [--config FILE] remove ID ask the site to remove an ID (the operator approves)\n"
    "  site [--config FILE] users     list the site's users\n"
    "\n"
    "options:\n"
    "  --db PATH   user database (default /usrdata/userdb.db3)\n"
    "  --help      this text; COMMAND --help describes a command\n"
    "\n"
    "exit status: 0 success, 1 no card or the card or operation said no, 2 bad usage or setup.\n"
    "The reader and the user database are shared with doord: stop the daemon first\n"
    "(systemctl stop doord); it waits for a running doortool when started.\n";

struct CommandHelp {
    const char *name;
    const char *text;
};

constexpr CommandHelp COMMAND_HELP[] = {
    {"scan", "usage: doortool scan\n\nDetects one card in the field and prints its family, "
             "type code, UID and the ID text\nthe daemon looks up. Exit 1 when no card is "
             "found.\n"},
    {"enrol",
     "usage: doortool [--db PATH] enrol [--name TEXT] [--secured]\n\nDetects one card and adds "
     "its ID text to the user table (created, with an index\non ID, when the database has "
     "none). A card already enrolled is refused (exit 1).\n\n--secured: the card must be a "
     "DESFire card provisioned for this system and pass\nthe door's proof (application "
     "0xABCDEF, key 1 diversified from its UID, with\nthe door's key file "
     "/etc/doord/door-keys.conf) before its ID is marked\nsecured; the door then opens for "
     "this ID only when the card proves its key\nagain. An enrolled ID is marked too. "
     "`remove` clears the mark;\nnothing the site says does. A user of the site (one the "
     "site agent keeps) is\nrefused: mark it at the site with `doortool site enrol "
     "--secured`.\n"},
    {"users", "usage: doortool [--db PATH] users\n\nLists the enrolled IDs and names, one per "
              "line.\n"},
    {"remove", "usage: doortool [--db PATH] remove ID\n\nRemoves the enrolled ID and its mark "
               "(exit 1 when it is not enrolled). A user\nof the site (one the site agent "
               "keeps) is refused (exit 1): remove it at the\nsite with `doortool site remove "
               "ID`.\n"},
    {"rules",
     "usage: doortool [--db PATH] rules ID [--valid-from T|--no-valid-from]\n"
     "       [--valid-until T|--no-valid-until] [--schedule NAME|--no-schedule]\n\n"
     "Shows the access rules of the enrolled ID, or sets them: the door opens for it\n"
     "only from --valid-from (its first valid second) until --valid-until (its first\n"
     "invalid second), and only inside a window of the unit's schedule NAME, by the\n"
     "unit's clock and time zone. T is ISO 8601 with its zone, 2027-01-04T08:00:00+01:00.\n"
     "With no rule left the ID opens as before. A clock that is not set refuses every\n"
     "ID with rules. A user of the site is refused: its rules are the site's.\n"},
    {"schedule",
     "usage: doortool [--db PATH] schedule set NAME WINDOW...\n"
     "       doortool [--db PATH] schedule remove NAME\n"
     "       doortool [--db PATH] schedule list\n\n"
     "The unit's weekly schedules. A window is DAYS HH:MM-HH:MM: \"Mon-Fri 06:00-09:00\",\n"
     "\"Sat,Sun 08:00-12:00\", \"Fri 22:00-06:00\" (past midnight into Saturday), local\n"
     "wall-clock time. list shows the site's schedules too (set by \"site\").\n"},
    {"provision",
     "usage: doortool provision --settings FILE [--test-keys]\n\nPersonalises the DESFire card "
     "in the field for this system: a blank card is\ninitialised, a card of this system reset "
     "and built again. FILE is the DESFire\nsettings file (fillers, names and identity text), "
     "a file of this machine that\nonly its owner may read (chmod 600). With app_key_name_read "
     "in it, key 1 (the\nkey doors prove cards with) gets a name of its own. The example "
     "file's test\nnames are refused unless --test-keys is given. Every step is shown as it "
     "goes.\n"},
    {"classic", "usage: doortool classic dump [--key-file FILE|-]\n\nReads every sector of "
                "the MIFARE Classic card in the field that the key opens\n(default key A "
                "FFFFFFFFFFFF) and prints its blocks; in sector trailers the\nkeys are masked. "
                "The key, A:HEX or B:HEX (12 hex digits), is the first line\nof FILE, a file of "
                "this machine, or of standard input for -.\n"},
    {"site", "usage: doortool site [--config FILE] enrol [--name TEXT] [--secured]\n"
             "       doortool site [--config FILE] remove ID\n"
             "       doortool site [--config FILE] users\n\n"
             "Works on the site's users through the site's MQTT broker, with the door agent's\n"
             "settings file FILE (default /etc/door-agent/agent.conf: the broker, its\n"
             "credentials and the topic prefix; only its owner may read it). With a client\n"
             "certificate, doortool uses its own (tool_cert_file, tool_key_file; the account\n"
             "UNIT/tool), never the unit's, which would end the agent's session.\n\n"
             "enrol   detects one card as `enrol` does (stop doord first) and publishes its ID\n"
             "        as a site user; every unit's agent, this one's too, brings it into its\n"
             "        table. --secured: the card must pass the door's proof first.\n"
             "remove  removes the ID from the site; every unit's agent takes it out.\n"
             "users   lists the site's users: ID, name and \"secured\"; a malformed entry is\n"
             "        shown as such.\n\n"
             "The site's events are door-site's to show: `door-site events` at the site's\n"
             "service.\n\n"
             "Exit 2 for bad settings or a broker that cannot be reached or refuses the\n"
             "connection, 1 when the broker does not take a message.\n"},
    {"door", "usage: doortool door lock\n\nSwitches the door relay off, keeping the expander's "
             "other outputs. Run by the\nservice whenever the daemon has stopped; needs neither "
             "the reader nor doord\nstopped. Exit 0 when the relay is off, 2 when the "
             "expander cannot be opened,\n1 when the relay cannot be switched off.\n"},
};

bool wants_help(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

int print_command_help(const std::string &name) {
    for (const CommandHelp &h : COMMAND_HELP)
        if (name == h.name) {
            std::fputs(h.text, stdout);
            return 0;
        }
    return usage_error("unknown command '" + name + "'");
}

// ---- The door relay --------------------------------------------------------------------------

// Switches the door relay off with the daemon's own read-modify-write of the expander's output
// register, which keeps the other pins (the reader's reset and power among them) as they are.
int cmd_door_lock() {
    int rc = 0;
    {
        QuietStdout quiet;
        rc = tca6424a_ensure_open(TCA6424A_PATH);
    }
    if (rc != 0) {
        std::fprintf(stderr,
                     "doortool: the I/O expander %s cannot be opened; the door relay "
                     "is in an unknown state\n",
                     TCA6424A_PATH);
        return EXIT_USAGE;
    }
    {
        QuietStdout quiet;
        rc = close_the_door();
    }
    if (rc != 0) {
        std::fprintf(stderr, "doortool: the door relay cannot be read or switched off; the "
                             "door may be unlocked\n");
        return EXIT_NO;
    }
    std::printf("door locked\n");
    return 0;
}

// ---- Command line ----------------------------------------------------------------------------

// Takes "--opt VALUE" from args at i. Result true when taken (`value` set), with `bad` set for a
// missing value.
bool take_option(const std::vector<std::string> &args, size_t &i, const char *opt,
                 std::string *value, bool *bad) {
    if (args[i] != opt)
        return false;
    if (i + 1 >= args.size()) {
        *bad = true;
        return true;
    }
    *value = args[++i];
    return true;
}

// Takes a command's one option "OPT VALUE" (any number of times, the last one counts) from
// args[first..] into *value; any other argument is refused. `needs` says what the option takes.
// Result 0, or EXIT_USAGE after a message.
int take_only_option(const std::vector<std::string> &args, size_t first, const char *opt,
                     const char *needs, std::string *value) {
    for (size_t k = first; k < args.size(); ++k) {
        bool bad = false;
        if (!take_option(args, k, opt, value, &bad))
            return usage_error("unexpected argument '" + args[k] + "'");
        if (bad)
            return usage_error(std::string(opt) + " needs " + needs);
    }
    return 0;
}

// args[first..] without every `flag`; *present tells whether it was there. The words before
// `first` are kept.
std::vector<std::string> without_flag(const std::vector<std::string> &args, size_t first,
                                      const char *flag, bool *present) {
    std::vector<std::string> rest;
    for (size_t k = 0; k < args.size(); ++k) {
        if (k >= first && args[k] == flag)
            *present = true;
        else
            rest.push_back(args[k]);
    }
    return rest;
}

// `site [--config FILE] SUBCOMMAND ...`: --config may stand anywhere after `site`.
int run_site(const std::vector<std::string> &all) {
    std::string config_path = AGENT_CONFIG_PATH;
    std::vector<std::string> args;
    for (size_t k = 0; k < all.size(); ++k) {
        bool bad = false;
        if (take_option(all, k, "--config", &config_path, &bad)) {
            if (bad)
                return usage_error("--config needs a file");
            continue;
        }
        args.push_back(all[k]);
    }
    if (args.empty())
        return usage_error("site needs a subcommand: enrol, remove or users");
    const std::string sub = args[0];
    if (sub == "enrol") {
        std::string name;
        bool secured = false;
        if (take_only_option(without_flag(args, 1, "--secured", &secured), 1, "--name", "a text",
                             &name) != 0)
            return EXIT_USAGE;
        return cmd_site_enrol(config_path, name, secured);
    }
    if (sub == "remove") {
        if (args.size() != 2 || args[1].rfind("--", 0) == 0)
            return usage_error("site remove needs exactly one ID");
        return cmd_site_remove(config_path, args[1]);
    }
    if (sub == "users") {
        if (args.size() != 1)
            return usage_error("unexpected argument '" + args[1] + "'");
        return cmd_site_users(config_path);
    }
    if (sub == "events")
        return cmd_site_events();
    return usage_error("unknown site subcommand '" + sub + "'");
}

int run(const std::vector<std::string> &all) {
    std::string db_path = USERDB_PATH;
    size_t i = 0;
    for (; i < all.size(); ++i) {
        bool bad = false;
        if (all[i] == "--help" || all[i] == "-h") {
            std::fputs(TOOL_HELP, stdout);
            return 0;
        }
        if (take_option(all, i, "--db", &db_path, &bad)) {
            if (bad)
                return usage_error("--db needs a path");
            continue;
        }
        if (all[i].rfind("--", 0) == 0)
            return usage_error("unknown option '" + all[i] + "'");
        break;
    }
    if (i == all.size())
        return usage_error("no command given");
    const std::string command = all[i];
    std::vector<std::string> args(all.begin() + static_cast<long>(i) + 1, all.end());
    if (wants_help(args))
        return print_command_help(command);

    if (command == "scan" || command == "users") {
        if (!args.empty())
            return usage_error("unexpected argument '" + args[0] + "'");
        if (command == "users")
            return cmd_users(db_path);
        const int rc = reader_start();
        return rc != 0 ? rc : cmd_scan();
    }
    if (command == "enrol") {
        std::string name;
        bool secured = false;
        if (take_only_option(without_flag(args, 0, "--secured", &secured), 0, "--name", "a text",
                             &name) != 0)
            return EXIT_USAGE;
        const int rc = reader_start();
        return rc != 0 ? rc : cmd_enrol(db_path, name, secured);
    }
    if (command == "remove") {
        if (args.size() != 1 || args[0].rfind("--", 0) == 0)
            return usage_error("remove needs exactly one ID");
        return cmd_remove(db_path, args[0]);
    }
    if (command == "provision") {
        std::string settings;
        bool test_keys = false;
        if (take_only_option(without_flag(args, 0, "--test-keys", &test_keys), 0, "--settings",
                             "a file", &settings) != 0)
            return EXIT_USAGE;
        if (settings.empty())
            return usage_error("provision needs --settings FILE");
        return cmd_provision(settings, test_keys);
    }
    if (command == "classic") {
        if (args.empty() || args[0] != "dump")
            return usage_error("classic needs the subcommand 'dump'");
        for (const std::string &a : args)
            if (a == "--key")
                return usage_error("the key is not taken from the command line, where every "
                                   "user of the machine sees it: put A:HEX or B:HEX in a file "
                                   "for --key-file FILE, or give it on standard input with "
                                   "--key-file -");
        std::string key_file;
        if (take_only_option(args, 1, "--key-file", "a file or -", &key_file) != 0)
            return EXIT_USAGE;
        return cmd_classic_dump(key_file);
    }
    if (command == "rules")
        return cmd_rules(db_path, args);
    if (command == "schedule")
        return cmd_schedule(db_path, args);
    if (command == "site")
        return run_site(args);
    if (command == "door") {
        if (args.size() != 1 || args[0] != "lock")
            return usage_error("door needs the subcommand 'lock'");
        return cmd_door_lock();
    }
    return usage_error("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int rc = run(args);
    std::fflush(stdout);
    return rc;
}
