// doortool's parts, as its command line (doortool.cpp) calls them: the card commands on the
// reader (card_commands.cpp), the user table commands on app/userdb (user_commands.cpp), the
// site commands on the site's MQTT broker (site_commands.cpp), and the instance lock every
// command that uses the reader or the user database takes first.
//
// Every command returns the tool's exit status (EXIT_OK, EXIT_NO, EXIT_USAGE) after printing its
// report to standard output and its complaints, "doortool: ..." lines, to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/reader.h"
#include "app/card_events.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO = 1;    // no card, or the card or the operation said no
constexpr int EXIT_USAGE = 2; // bad usage or setup (options, settings, no reader, daemon running)

// Prints "doortool: MESSAGE" and the hint to --help to standard error. Result EXIT_USAGE.
int usage_error(const std::string &message);

// Takes the instance lock for a command that uses the reader or the user database. Result 0, or
// the exit status after a message: doord (or another doortool) holds it, or it cannot be taken.
int admit();

// ---- Card commands (card_commands.cpp) ----

// What one detection found.
struct ScanResult {
    uint32_t code;                     // detect_card's result
    uint8_t uid[DETECT_UID_BYTES];     // the UID, uid_len bytes
    uint8_t uid_len;                   // 0 for a family that hands back none
    char id_text[CARD_UID_TEXT_BYTES]; // the ID text the daemon looks up; empty without one
};

// Takes the lock and starts the reader as the daemon does (power, reset, the reader stack).
// Result 0, or the exit status after a message.
int reader_start();

// One detection as the daemon does it, on a started reader. Result 0 with a card in *r (an
// output); else the exit status (1 no card, 2 a reader failure), after a message.
int scan_card(ScanResult *r);

// Prints the family, type code, UID and ID text of `r`, one line each.
void print_scan(const ScanResult &r);

// `scan`: detects one card on a started reader and prints it.
int cmd_scan();

// `provision --settings FILE [--test-keys]`: personalises the DESFire card in the field. FILE is
// a path of the machine the tool runs on; it must not be readable or writable by group or
// others, and its key names must not be the example file's test names unless `test_keys`.
int cmd_provision(const std::string &settings_path, bool test_keys);

// `classic dump [--key-file FILE|-]`: prints every sector of the MIFARE Classic card in the
// field that the key opens. The key (A:HEX or B:HEX) is read from FILE, a path of the machine
// the tool runs on, or from standard input for "-"; never from the command line, where other
// users of the machine see it. `key_file` empty: key A FFFFFFFFFFFF.
int cmd_classic_dump(const std::string &key_file);

// The proof a door makes of a card for a secured ID (app/door_keys.h), on the card `r` that
// scan_card just detected, with the door's key file. Result 0 when the card proved its key;
// else the exit status after a message (1 the card failed, 2 the key file is refused).
int prove_scanned_card(const ScanResult &r);

// The card to enrol (locally or on the site), on a started reader: scans and prints it, refuses a
// card that hands back no UID and, with `secured`, one that fails the proof. Result 0 with the
// card in *r, else the exit status after a message.
int scan_for_enrolment(bool secured, ScanResult *r);

// ---- User table commands (user_commands.cpp), database at unit path `db_path` ----

// `enrol [--name TEXT] [--secured]`: scans (reader started) and enrols the card's ID text,
// creating the database, its table and index and the marks table when missing. With `secured`,
// an ID that is a user of the site (table `site_users`) is refused, pointing to `site enrol
// --secured`; otherwise the card must pass the door's proof (prove_scanned_card) and the ID is
// then marked secured by this unit (an ID already enrolled is marked too). No message of the
// site clears that mark.
int cmd_enrol(const std::string &db_path, const std::string &name, bool secured);

// `users`: lists the enrolled IDs and names, and "secured" after a secured one, escaped.
int cmd_users(const std::string &db_path);

// `remove ID`: removes an enrolled ID and its secured mark. A user of the site is refused,
// pointing to `site remove`.
int cmd_remove(const std::string &db_path, const std::string &id);

// ---- Access rules of the unit's users (rules_commands.cpp), database at unit path `db_path` --

// `rules ID [--valid-from T|--no-valid-from] [--valid-until T|--no-valid-until]
// [--schedule NAME|--no-schedule]`: without options shows the rules of ID; with them sets the
// unit's rules of an enrolled ID (T: ISO 8601 with its zone), and clears them when none is left.
// A user of the site is refused (its rules are the site's).
int cmd_rules(const std::string &db_path, const std::vector<std::string> &args);

// `schedule set NAME WINDOW...`, `schedule remove NAME`, `schedule list`: the unit's weekly
// schedules (list shows the site's too, marked "site").
int cmd_schedule(const std::string &db_path, const std::vector<std::string> &args);

// ---- Site commands (site_commands.cpp), settings from the agent's file at unit path
// `config_path` (agent/agent_config.h) ----
// They talk to the site's broker only. A unit proposes, the site decides: enrol and remove publish
// a request on `<prefix>/units/<unit>/requests` for the site's operator to approve; the site's
// service then publishes the user (or its removal), and every unit's agent brings it into its
// own table. No answer from the broker within a few seconds is an error.

// `site enrol [--name TEXT] [--secured]`: scans (takes the lock and starts the reader) as
// `enrol` does, the card proving its key first with `secured`, then publishes the enrolment
// request (agent/site_users.h: ID, name, secured, whether the card's proof was done) and waits
// for the broker's acknowledgement.
int cmd_site_enrol(const std::string &config_path, const std::string &name, bool secured);

// `site remove ID`: publishes the request to remove user ID from the site.
int cmd_site_remove(const std::string &config_path, const std::string &id);

// `site users`: lists the site's users as `users` does; malformed entries are shown as such.
int cmd_site_users(const std::string &config_path);

// `site events`: refused with a message (exit 2): the site's events are door-site's to show
// (`door-site events`), and the site's broker lets no unit's tool read them.
int cmd_site_events();
