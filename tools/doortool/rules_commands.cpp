// doortool's access rules commands for the unit's own users, `rules` and `schedule`
// (app/access_rules.h), on the user database module with a connection of the tool's own: the
// rules (validity, a schedule's name) of an enrolled ID in `door_rules` and the unit's weekly
// schedules in `door_schedules`, both set by the unit (set_by 'unit'), apart from the site's
// rows (the site agent's, which it keeps as the site says). A user of the site is refused: its
// rules are the site's (door-site user edit). A rule of the unit looks its schedule up among the
// unit's schedules. Times are ISO 8601 with their zone and shown in UTC; names and windows read
// from the database are printed escaped.
#include "agent/site_json.h"
#include "app/access_rules.h"
#include "app/userdb.h"
#include "tools/doortool/doortool.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Parses the arguments of two commands and turns them into reads and writes of access rules and
// weekly schedules. Each command opens its connection through db_open into a local Database, whose
// destructor closes it on every way out. cmd_rules edits a copy of the ID's stored rules and
// writes that copy back whole, or clears the rules when nothing is left in it. cmd_schedule has
// its arguments checked before it opens the database, then replaces, removes or lists schedules.
// Both look names up through print_window, which collects a listing into a map from schedule name
// to window text.
struct Database {
    sqlite3 *db = nullptr;
    ~Database() { userdb_admin_close(db); }
};

// admit() comes first, and its nonzero status goes back unchanged before the database is touched.
// The connection is opened straight into d->db, so the caller's Database owns it.
int db_open(const std::string &path, Database *d) {
    const int rc = admit();
    if (rc != 0)
        return rc;
    char reason[USERDB_REASON_BYTES] = {};
    const int opened = userdb_admin_open(path.c_str(), false, &d->db, reason);
    if (opened != 0) {
        std::fprintf(stderr, "doortool: cannot open database %s: %s\n", path.c_str(),
                     opened == USERDB_ADMIN_NO_PATH ? "no such unit path" : reason);
        return EXIT_USAGE;
    }
    return 0;
}

// Reads the message from the connection, so it has to run while that is still open; in `return
// database_error(d.db)` it does, because d is destroyed only after the return value is computed.
int database_error(sqlite3 *db) {
    std::fprintf(stderr, "doortool: database: %s\n", userdb_error(db));
    return EXIT_USAGE;
}

void print_rules(const char *id, const AccessRules &r) {
    // The strings made in these arguments live until the whole printf call ends, so their c_str()
    // pointers stay valid while it prints. An absent limit or an empty schedule name shows as "-".
    std::printf("%s\tvalid_from %s\tvalid_until %s\tschedule %s\tset by %s\n",
                site_text_escape(id).c_str(),
                r.has_from ? access_time_text(r.valid_from_s).c_str() : "-",
                r.has_until ? access_time_text(r.valid_until_s).c_str() : "-",
                r.schedule[0] ? site_text_escape(r.schedule).c_str() : "-",
                site_text_escape(r.set_by).c_str());
}

// Callback for userdb_schedule_list, called once for each window; it prints nothing itself. The
// first window of a name creates its entry, later ones are joined to it with ";": windows A and B
// of one schedule end as "A;B".
void print_window(void *context, const char *name, const AccessWindow &w) {
    auto *by_name = static_cast<std::map<std::string, std::string> *>(context);
    std::string &text = (*by_name)[name];
    text += (text.empty() ? "" : ";") + access_window_text(w);
}

} // namespace

int cmd_rules(const std::string &db_path, const std::vector<std::string> &args) {
    // rfind with position 0 tests only the start of the string, so a forgotten ID is reported here
    // and the option is not taken for one.
    if (args.empty() || args[0].rfind("--", 0) == 0)
        return usage_error("rules needs an ID");
    const std::string &id = args[0];
    std::map<std::string, std::string> values;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--valid-from" || a == "--valid-until" || a == "--schedule") {
            if (i + 1 >= args.size())
                return usage_error(a + " needs a value");
            // The increment consumes the value, whatever it looks like: `--schedule --no-schedule`
            // names a schedule "--no-schedule". A repeated option keeps its last value.
            values[a] = args[++i];
        } else if (a == "--no-valid-from" || a == "--no-valid-until" || a == "--no-schedule") {
            // Only the key's presence counts for these options; later code asks count() and never
            // reads the empty value.
            values[a] = "";
        } else {
            return usage_error("unexpected argument '" + a + "'");
        }
        if (values.count("--valid-from") && values.count("--no-valid-from"))
            return usage_error("--valid-from and --no-valid-from exclude each other");
        if (values.count("--valid-until") && values.count("--no-valid-until"))
            return usage_error("--valid-until and --no-valid-until exclude each other");
        if (values.count("--schedule") && values.count("--no-schedule"))
            return usage_error("--schedule and --no-schedule exclude each other");
    }
    Database d;
    int rc = db_open(db_path, &d);
    if (rc != 0)
        return rc;
    // This copy is the base of the edit: a field that no option names keeps its stored value when
    // the rules are written back.
    AccessRules rules{};
    const int had = userdb_rules_get(d.db, id.c_str(), &rules);
    if (had < 0)
        return database_error(d.db);
    // Without options the command only reads, and does so ahead of the ownership and enrolment
    // checks, so a site user's rules can be shown too.
    if (values.empty()) {
        if (had == 0) {
            std::printf("%s\tno rules: the door opens for it whenever it is enrolled\n",
                        site_text_escape(id).c_str());
            return 0;
        }
        print_rules(id.c_str(), rules);
        return 0;
    }
    const int owned = userdb_site_owned(d.db, id.c_str());
    if (owned < 0)
        return database_error(d.db);
    // Either sign is enough to refuse: the ID belongs to the site, or its stored rules carry a
    // mark other than the unit's. set_by is looked at only when rules were found.
    if (owned == 1 || (had == 1 && std::strcmp(rules.set_by, USERDB_MARK_UNIT) != 0)) {
        std::fprintf(stderr,
                     "doortool: %s is a user of the site: its rules are set at the site "
                     "(door-site user edit)\n",
                     site_text_escape(id).c_str());
        return EXIT_NO;
    }
    if (userdb_id_enrolled(d.db, id.c_str()) != 1) {
        std::fprintf(stderr, "doortool: %s is not enrolled\n", site_text_escape(id).c_str());
        return EXIT_NO;
    }
    std::string why;
    for (const char *option : {"--valid-from", "--valid-until"}) {
        if (!values.count(option))
            continue;
        int64_t t = 0;
        if (access_time_parse(values[option], &t, &why) != 0)
            return usage_error(std::string(option) + ": " + why);
        // Both conditionals below yield the field itself, so they can be assigned to: for
        // --valid-until, `from` is false and has_until and valid_until_s are set.
        const bool from = std::strcmp(option, "--valid-from") == 0;
        (from ? rules.has_from : rules.has_until) = true;
        (from ? rules.valid_from_s : rules.valid_until_s) = t;
    }
    // Dropping a limit clears just its flag; the old seconds stay in the struct, and the check and
    // the printing below ignore them.
    if (values.count("--no-valid-from"))
        rules.has_from = false;
    if (values.count("--no-valid-until"))
        rules.has_until = false;
    if (values.count("--no-schedule"))
        rules.schedule[0] = '\0';
    if (values.count("--schedule")) {
        if (!access_schedule_name_valid(values["--schedule"]))
            return usage_error("a schedule's name is 1 to 32 of A-Z a-z 0-9 _ . -");
        std::snprintf(rules.schedule, sizeof rules.schedule, "%s", values["--schedule"].c_str());
    }
    // Checked on the merged rules, so a new limit is also held against a stored one: with a stored
    // start of 1000, an end of 1000 is refused and 1001 passes. Nothing has been written yet at
    // this point.
    if (rules.has_from && rules.has_until && rules.valid_until_s <= rules.valid_from_s)
        return usage_error("--valid-until must be after --valid-from");
    std::snprintf(rules.set_by, sizeof rules.set_by, "%s", USERDB_MARK_UNIT);
    // Rules without a limit or schedule are cleared, not stored empty: an ID that had only a
    // schedule ends here with `any` false after --no-schedule.
    const bool any = rules.has_from || rules.has_until || rules.schedule[0] != '\0';
    if (any ? userdb_rules_set(d.db, id.c_str(), rules) != 0
            : userdb_rules_clear(d.db, id.c_str(), USERDB_MARK_UNIT) != 0)
        return database_error(d.db);
    if (!any) {
        std::printf("%s\tno rules: the door opens for it whenever it is enrolled\n",
                    site_text_escape(id).c_str());
        return 0;
    }
    print_rules(id.c_str(), rules);
    // The rules are already stored, so this is only a hint: a failed listing drops the note and
    // the command still succeeds.
    if (rules.schedule[0]) {
        std::map<std::string, std::string> unit;
        if (userdb_schedule_list(d.db, USERDB_MARK_UNIT, print_window, &unit) == 0 &&
            !unit.count(rules.schedule))
            std::printf("note: this unit has no schedule %s yet: the door refuses %s until it "
                        "has (doortool schedule set)\n",
                        rules.schedule, site_text_escape(id).c_str());
    }
    return 0;
}

int cmd_schedule(const std::string &db_path, const std::vector<std::string> &args) {
    if (args.empty())
        return usage_error("schedule needs set, remove or list");
    const std::string &sub = args[0];
    std::vector<AccessWindow> windows;
    if (sub == "set") {
        if (args.size() < 3)
            return usage_error("schedule set needs a name and one or more windows "
                               "(\"Mon-Fri 06:00-09:00\")");
        if (!access_schedule_name_valid(args[1]))
            return usage_error("a schedule's name is 1 to 32 of A-Z a-z 0-9 _ . -");
        // The size is unsigned, and the check for at least three arguments above keeps the
        // subtraction from wrapping; five arguments mean three windows.
        if (args.size() - 2 > ACCESS_WINDOWS_MAX)
            return usage_error("a schedule has at most " + std::to_string(ACCESS_WINDOWS_MAX) +
                               " windows");
        // One window that does not parse refuses the whole command, before the database is opened.
        for (size_t i = 2; i < args.size(); ++i) {
            AccessWindow w{};
            std::string why;
            if (access_window_parse(args[i], &w, &why) != 0)
                return usage_error("'" + args[i] + "': " + why);
            windows.push_back(w);
        }
    } else if (sub == "remove") {
        if (args.size() != 2)
            return usage_error("schedule remove needs a name");
    } else if (sub == "list") {
        if (args.size() != 1)
            return usage_error("unexpected argument '" + args[1] + "'");
    } else {
        return usage_error("unknown schedule command '" + sub + "'");
    }
    Database d;
    const int rc = db_open(db_path, &d);
    if (rc != 0)
        return rc;
    if (sub == "set") {
        if (userdb_schedule_set(d.db, args[1].c_str(), USERDB_MARK_UNIT, windows.data(),
                                windows.size()) != 0)
            return database_error(d.db);
        // Built from the parsed windows, so the user sees how the arguments were understood, not
        // the text as typed.
        std::string text;
        for (const AccessWindow &w : windows)
            text += (text.empty() ? "" : ";") + access_window_text(w);
        std::printf("schedule %s\t%s\n", args[1].c_str(), text.c_str());
        return 0;
    }
    if (sub == "remove") {
        // Listing only the unit's schedules first lets an unknown name be answered with EXIT_NO; a
        // schedule that only the site has under that name counts as absent.
        std::map<std::string, std::string> unit;
        if (userdb_schedule_list(d.db, USERDB_MARK_UNIT, print_window, &unit) != 0)
            return database_error(d.db);
        if (!unit.count(args[1])) {
            std::fprintf(stderr, "doortool: this unit has no schedule %s\n",
                         site_text_escape(args[1]).c_str());
            return EXIT_NO;
        }
        if (userdb_schedule_remove(d.db, args[1].c_str(), USERDB_MARK_UNIT) != 0)
            return database_error(d.db);
        std::printf("schedule %s removed: IDs whose rules name it are refused\n", args[1].c_str());
        return 0;
    }
    for (const char *set_by : {USERDB_MARK_UNIT, USERDB_MARK_SITE}) {
        // A fresh map for each owner keeps a name that both use on two lines instead of merging
        // their windows; the map also sorts each owner's names.
        std::map<std::string, std::string> by_name;
        if (userdb_schedule_list(d.db, set_by, print_window, &by_name) != 0)
            return database_error(d.db);
        for (const auto &[name, text] : by_name)
            std::printf("%s\t%s\t%s\n", site_text_escape(name).c_str(),
                        site_text_escape(text).c_str(), set_by);
    }
    return 0;
}
