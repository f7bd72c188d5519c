// doortool's user table commands, `enrol`, `users` and `remove`, on the user database module
// (app/userdb.h) with a connection of the tool's own on the database file --db names. Only
// `enrol` creates a missing file, table and index; the daemon never does.
#include "app/userdb.h"
#include "tools/doortool/doortool.h"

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
    std::printf("%s\t%s%s\n", id, name, userdb_is_secured(db, id) == 1 ? "\tsecured" : "");
}

} // namespace

int cmd_enrol(const std::string &db_path, const std::string &name, bool secured) {
    ScanResult r;
    int rc = scan_for_enrolment(secured, &r);
    if (rc != 0)
        return rc;
    Database d;
    if ((rc = db_open(db_path, &d, true)) != 0)
        return rc;
    if (!userdb_table_exists(d.db) && userdb_create_table(d.db) != 0)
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
        std::printf("enrolled %s%s%s\n", r.id_text, name.empty() ? "" : " ", name.c_str());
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
    const int rc = db_open(db_path, &d, false);
    if (rc != 0)
        return rc;
    const int removed = userdb_table_exists(d.db) ? userdb_remove(d.db, id.c_str()) : 0;
    if (removed < 0 || userdb_unsecure(d.db, id.c_str()) < 0)
        return database_error(d.db, EXIT_USAGE);
    if (removed == 0) {
        std::fprintf(stderr, "doortool: %s is not enrolled\n", id.c_str());
        return EXIT_NO;
    }
    std::printf("removed %s\n", id.c_str());
    return 0;
}
