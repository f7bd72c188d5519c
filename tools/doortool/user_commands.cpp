// doortool's user table commands, `enrol`, `users` and `remove`, on the user database module
// (app/userdb.h) with a connection of the tool's own on the database file --db names. Only
// `enrol` creates a missing file, table and index; the daemon never does.
//
// The users of the site (rows the site agent wrote, table `site_users`) are the site's: `enrol
// --secured` and `remove` refuse them and name the site's commands, so that a unit's change
// never stands against the site's list (the agent would undo it, or keep a row the site
// removed). A mark `enrol --secured` sets is the unit's (set_by 'unit'): no message of the
// site clears it. Names and IDs read from the database are printed escaped (site_text_escape,
// agent/site_json.h).
#include "app/userdb.h"
#include "tools/doortool/doortool.h"
#include "agent/site_json.h"

#include <cstdio>
#include <string>

namespace {

// A maintenance connection, closed when the command ends.
struct Database {
    sqlite3 *db = nullptr;
    ~Database() { userdb_admin_close(db); }
};

// Takes the lock and opens the database at unit path `path` (mapped into the board root on the
// simulated board), creating the file when `create` is true. Result 0, or the exit status after
// a message.
int db_open(const std::string &path, Database *d, bool create) {
    const int rc = admit();
    if (rc != 0)
        return rc;
    char reason[USERDB_REASON_BYTES] = {};
    const int opened = userdb_admin_open(path.c_str(), create, &d->db, reason);
    if (opened == USERDB_ADMIN_NO_PATH) {
        std::fprintf(stderr, "doortool: cannot map database path %s\n", path.c_str());
        return EXIT_USAGE;
    }
    if (opened != 0) {
        std::fprintf(stderr, "doortool: cannot open database %s: %s\n", path.c_str(), reason);
        return EXIT_USAGE;
    }
    return 0;
}

int database_error(sqlite3 *db, int status) {
    std::fprintf(stderr, "doortool: database: %s\n", userdb_error(db));
    return status;
}

void print_user(void *context, const char *id, const char *name) {
    sqlite3 *db = static_cast<sqlite3 *>(context);
    std::printf("%s\t%s%s\n", site_text_escape(id).c_str(), site_text_escape(name).c_str(),
                userdb_is_secured(db, id) == 1 ? "\tsecured" : "");
}

// Refuses a change of `id` that belongs to the site (`site_command` names the site's command).
// Result 0 when the ID is not the site's, else the exit status after a message.
int refuse_site_user(sqlite3 *db, const char *id, const char *what, const char *site_command) {
    const int owned = userdb_site_owned(db, id);
    if (owned < 0)
        return database_error(db, EXIT_USAGE);
    if (owned == 0)
        return 0;
    std::fprintf(stderr,
                 "doortool: %s is a user of the site (the site agent keeps it); %s it at the "
                 "site: doortool site %s\n",
                 site_text_escape(id).c_str(), what, site_command);
    return EXIT_NO;
}

} // namespace

int cmd_enrol(const std::string &db_path, const std::string &name, bool secured) {
    ScanResult r;
    int rc = scan_for_enrolment(false, &r);
    if (rc != 0)
        return rc;
    Database d;
    if ((rc = db_open(db_path, &d, true)) != 0)
        return rc;
    // A user of the site is refused before the card is asked anything.
    if (secured && (rc = refuse_site_user(d.db, r.id_text, "secure",
                                          "enrol --secured (the site's operator approves)")) != 0)
        return rc;
    // The card proves its key before anything is written.
    if (secured && (rc = prove_scanned_card(r)) != 0)
        return rc;
    // The marks table comes with the user table: on a unit with a door key file a database
    // without it makes every DESFire ID prove its card (app/card_events.h).
    if ((!userdb_table_exists(d.db) && userdb_create_table(d.db) != 0) ||
        userdb_marks_prepare(d.db) != 0)
        return database_error(d.db, EXIT_USAGE);
    const bool enrolled = userdb_id_enrolled(d.db, r.id_text) == 1;
    if (enrolled && !secured) {
        std::fprintf(stderr, "doortool: card %s is already enrolled\n", r.id_text);
        return EXIT_NO;
    }
    if (!enrolled && userdb_enrol(d.db, r.id_text, name.c_str()) != 1)
        return database_error(d.db, EXIT_NO);
    if (secured && userdb_secure(d.db, r.id_text) != 0)
        return database_error(d.db, EXIT_NO);
    if (!enrolled)
        std::printf("enrolled %s%s%s\n", r.id_text, name.empty() ? "" : " ",
                    site_text_escape(name).c_str());
    if (secured)
        std::printf("secured %s: the door opens for it only when the card proves its key\n",
                    r.id_text);
    return 0;
}

int cmd_users(const std::string &db_path) {
    Database d;
    const int rc = db_open(db_path, &d, false);
    if (rc != 0)
        return rc;
    if (!userdb_table_exists(d.db))
        return 0;
    if (userdb_list(d.db, print_user, d.db) != 0)
        return database_error(d.db, EXIT_USAGE);
    return 0;
}

int cmd_remove(const std::string &db_path, const std::string &id) {
    Database d;
    int rc = db_open(db_path, &d, false);
    if (rc != 0)
        return rc;
    const std::string site_remove =
        "remove " + site_text_escape(id) + " (the site's operator approves)";
    if ((rc = refuse_site_user(d.db, id.c_str(), "remove", site_remove.c_str())) != 0)
        return rc;
    const int removed = userdb_table_exists(d.db) ? userdb_remove(d.db, id.c_str()) : 0;
    if (removed < 0 || userdb_unsecure(d.db, id.c_str()) < 0)
        return database_error(d.db, EXIT_USAGE);
    if (removed == 0) {
        std::fprintf(stderr, "doortool: %s is not enrolled\n", site_text_escape(id).c_str());
        return EXIT_NO;
    }
    std::printf("removed %s\n", site_text_escape(id).c_str());
    return 0;
}
