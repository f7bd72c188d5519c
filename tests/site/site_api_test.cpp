// door-site's console API against the running service and a real Mosquitto broker on a free
// loopback port, through a real HTTP client (libcurl): each resource's main path and its bad
// input (a 4xx JSON error and nothing written), roles, the CSRF rule, API tokens, the slowing of
// failed logins, the live stream, and what reaches the broker (users, opens).
//
// Real processes take unknown time: every wait is for an event, bounded by a generous limit that
// only a failing test reaches.
#include "agent/site_json.h"
#include "tests/support/http_client.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/processes.h"
#include "tests/support/site_process.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(30);
// Compared with the response header as a whole string, so a change to the service's policy has to
// be made here too. The pieces join into one line; the space at the end of each keeps the
// directives apart.
constexpr const char *CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// Polls until the predicate holds. The callers assert the result, so running into the limit shows
// up as a test failure and not as a hang.
template <typename P> bool eventually(P predicate) {
    return wait_until(predicate, WAIT_LIMIT);
}

// Fills a document root under dir and returns its path. The hidden file has to exist, so that a
// 404 for it shows a refusal and not just a missing file. Each stream is a temporary, closed at
// the end of its statement, so the contents are written before the service starts.
std::string www_dir(const std::string &dir) {
    const std::string www = dir + "/www";
    ::mkdir(www.c_str(), 0755);
    std::ofstream(www + "/index.html") << "<!doctype html><title>console</title>\n";
    std::ofstream(www + "/app.js") << "export {};\n";
    std::ofstream(www + "/.secret.js") << "hidden\n";
    return www;
}

// Each test gets its own broker, directory and service process, all torn down with the fixture.
// The constructor returns once the console listens and its address is known; the helpers then
// create operators through the command line and log in over HTTP, so the tests go the way a
// browser or a script would.
class SiteApiTest : public ::testing::Test {
  protected:
    SiteApiTest()
        : site_(DOOR_SITE_PATH, broker_.port(),
                {"http_listen=127.0.0.1:0", "http_root=" + www_dir(files_.path())}) {
        site_.start();
        // The checks here are EXPECT because the fatal ASSERT macros return from the function,
        // which a constructor does not allow.
        EXPECT_TRUE(site_.wait_log("users reconciled"));
        EXPECT_TRUE(site_.wait_log("console: listening on http://127.0.0.1:"));
        // The service was told to listen on port 0 and the system picked a free port, so the log
        // line awaited above is the only source of the address.
        base_ = http_base_from_log(site_.log());
    }

    void add_operator(const std::string &name, const std::string &role,
                      const std::string &password) {
        // The command line takes the password from standard input, ended by a newline, and not as
        // an argument.
        const CliResult r = site_.cli({"operator", "add", name, "--role", role}, password + "\n");
        // A failed ASSERT leaves just this helper; the calling test goes on and fails at its
        // login.
        ASSERT_EQ(r.status, 0) << r.err;
    }

    HttpClient anonymous() const { return HttpClient{base_, "", "", ""}; }

    HttpClient login(const std::string &name, const std::string &password) {
        return http_login(base_, name, password);
    }

    // Creates the operator and logs in, so a test may call it once: a second call would try to add
    // a name that exists, which the command line refuses. Tests that need another session use
    // login.
    HttpClient admin() {
        add_operator("alice", "admin", "alice's password");
        return login("alice", "alice's password");
    }

    // What the store holds that a refused request must leave alone: the users and the audit.
    std::string state(const HttpClient &c) {
        // The client must belong to an admin, because a viewer gets 403 for the audit. The CSV
        // holds id, name and secured but not a user's rules or the schedules, so tests of those
        // compare more than this.
        return c.call("GET", "/api/users.csv").body + c.call("GET", "/api/audit?limit=500").body;
    }

    // Publishes the status message a unit sends about itself. The door words differ from the
    // console's: "closed" here is shown as "locked" by /api/units, and "open" as "unlocked".
    void unit_online(MqttClient &unit, const std::string &name, const std::string &door) {
        ASSERT_TRUE(unit.publish("site/units/" + name + "/status",
                                 "{\"unit\":\"" + name + "\",\"state\":\"online\",\"door\":\"" +
                                     door + "\",\"outbox\":0,\"users\":\"complete\"}",
                                 true));
    }

    // The order of these members matters: the service's arguments are built from the broker's port
    // and the directory's path, so both must be constructed before it. Destruction runs the other
    // way, so the service goes first and its broker last.
    MqttBroker broker_;
    TempDir files_;
    SiteProcess site_;
    std::string base_;
};

TEST_F(SiteApiTest, NoSessionNoDataAndEveryAnswerCarriesThePagePolicy) {
    const HttpClient nobody = anonymous();
    // The last path does not exist and still gets 401 and not 404: the login check comes before
    // the lookup of the resource, so an anonymous caller cannot learn which paths there are.
    for (const char *path :
         {"/api/session", "/api/users", "/api/users.csv", "/api/units", "/api/events",
          "/api/events.csv", "/api/pending", "/api/stats/entries", "/api/stream", "/api/audit",
          "/api/operators", "/api/schedules", "/api/nothing-here"}) {
        SCOPED_TRACE(path);
        const HttpReply r = nobody.call("GET", path);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.json("error"), "not logged in");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-security-policy"), CSP);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
        EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    // A cookie of the right length that belongs to no session. The answer differs from the one
    // without a cookie, so the page can tell an ended session from a missing login.
    HttpClient stale = anonymous();
    stale.cookie = std::string(64, 'a');
    EXPECT_EQ(stale.call("GET", "/api/users").status, 401);
    EXPECT_EQ(stale.call("GET", "/api/users").json("error"), "the session has ended; log in again");
    // An unknown token is refused under its own message and does not fall back to the one for a
    // missing login.
    HttpClient forged = anonymous();
    forged.token = std::string(64, 'b');
    EXPECT_EQ(forged.call("GET", "/api/users").status, 401);
    EXPECT_EQ(forged.call("GET", "/api/users").json("error"), "unknown API token");

    // The console's files need no session; nothing outside them is served.
    const HttpReply page = nobody.call("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("content-security-policy"), CSP);
    EXPECT_EQ(page.body, "<!doctype html><title>console</title>\n");
    EXPECT_EQ(nobody.call("GET", "/app.js").header("content-type"),
              "text/javascript; charset=utf-8");
    // Hidden files, paths that climb out of the root, the database and a file name with a trailing
    // slash are all answered like a missing file, so the reply does not tell which of them exist.
    for (const char *path : {"/.secret.js", "/../site.conf", "/www/../../site.conf", "/missing.js",
                             "/site.db3", "/index.html/"}) {
        SCOPED_TRACE(path);
        const HttpReply r = nobody.call("GET", path);
        EXPECT_EQ(r.status, 404);
        // "hidden" is the content of the dot file, so this would catch its text in a reply that
        // has the right status.
        EXPECT_EQ(r.body.find("hidden"), std::string::npos);
    }
    EXPECT_EQ(nobody.call("POST", "/index.html").status, 405);
}

TEST_F(SiteApiTest, OperatorsLogInWithTheirPasswordAndOutAgain) {
    // The command line reads the password from standard input and refuses a short one.
    const CliResult short_one = site_.cli({"operator", "add", "bob", "--role", "admin"}, "short\n");
    // The exit status is 2 for arguments the command refuses as such, here a short password and an
    // unknown role, and 1 for a proper request that the stored data rules out, such as the name
    // taken below.
    EXPECT_EQ(short_one.status, 2);
    EXPECT_NE(short_one.err.find("8 to 1024 bytes"), std::string::npos) << short_one.err;
    EXPECT_EQ(site_.cli({"operator", "add", "bob", "--role", "boss"}, "long enough\n").status, 2);
    add_operator("alice", "admin", "alice's password");
    EXPECT_EQ(
        site_.cli({"operator", "add", "alice", "--role", "viewer"}, "other password\n").status, 1);
    // Position 0 means that the list starts with alice as an admin: the refused attempts neither
    // added bob in front of her nor turned her into a viewer.
    EXPECT_EQ(site_.cli_out({"operator", "list"}).find("alice  admin"), 0u);
    // The password is nowhere in the database or the log.
    EXPECT_EQ(read_text(site_.database()).find("alice's password"), std::string::npos);

    // A near miss, the password without its apostrophe, is as wrong as any other.
    const HttpReply wrong =
        anonymous().call("POST", "/api/login", R"({"name":"alice","password":"alices password"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json("error"), "wrong name or password");
    EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);
    // The right password under a name that does not exist gets the same status and text as a wrong
    // password, so the answer does not show which names are operators.
    const HttpReply nobody =
        anonymous().call("POST", "/api/login", R"({"name":"carol","password":"alice's password"})");
    EXPECT_EQ(nobody.status, 401);
    EXPECT_EQ(nobody.json("error"), "wrong name or password");
    // A body without the password, or one that is not JSON, is a malformed request (400) and not a
    // failed login (401).
    EXPECT_EQ(anonymous().call("POST", "/api/login", R"({"name":"alice"})").status, 400);
    EXPECT_EQ(anonymous().call("POST", "/api/login", "name=alice").status, 400);
    EXPECT_EQ(anonymous().call("GET", "/api/login").status, 405);

    const HttpReply ok =
        anonymous().call("POST", "/api/login", R"({"name":"alice","password":"alice's password"})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    // at() throws if the header is missing, which fails the test here and not on an empty string
    // further down.
    const std::string cookie = ok.headers.at("set-cookie");
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie; // plain HTTP on loopback
    EXPECT_NE(ok.body.find(R"("operator":{"name":"alice","role":"admin"})"), std::string::npos);

    // A session separate from the one opened above; the cookie and CSRF token it keeps are the
    // ones looked for in the log at the end.
    const HttpClient alice = login("alice", "alice's password");
    const HttpReply session = alice.call("GET", "/api/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.json("csrf"), alice.csrf);
    // The false sends the request without the CSRF token. It must be refused and must not end the
    // session, or the proper logout after it would get 401.
    EXPECT_EQ(alice.call("POST", "/api/logout", "", false).status, 403);
    const HttpReply out = alice.call("POST", "/api/logout");
    EXPECT_EQ(out.status, 204);
    EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos);
    // The client still sends its old cookie, so this 401 shows that the service itself dropped the
    // session and does not depend on the browser deleting the cookie.
    EXPECT_EQ(alice.call("GET", "/api/session").status, 401);
    // No secret went to the log.
    const std::string log = site_.log();
    EXPECT_EQ(log.find("alice's password"), std::string::npos);
    EXPECT_EQ(log.find(alice.cookie), std::string::npos);
    EXPECT_EQ(log.find(alice.csrf), std::string::npos);
}

TEST_F(SiteApiTest, FailedLoginsAreCountedAndThenRefusedWith429AndRetryAfter) {
    add_operator("alice", "admin", "alice's password");
    // The JSON is pasted together without escaping, so names and passwords given here must not
    // contain quotes or backslashes.
    const auto attempt = [&](const char *name, const char *password) {
        return anonymous().call("POST", "/api/login",
                                std::string("{\"name\":\"") + name + "\",\"password\":\"" +
                                    password + "\"}");
    };
    // The first failures are answered at once.
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempt("alice", "guess").status, 401);
    }
    // Further ones lock the name and the address, longer each time: a wrong guess that comes
    // after a lock has passed only makes the next lock longer, so a 429 comes.
    const auto until_refused = [&](const char *name, const char *password) {
        HttpReply r;
        // A 401 in this loop is a guess that was checked, either before the first lock or after
        // one ran out; the twelve tries bound the loop should a refusal not come.
        for (int i = 0; i < 12; ++i) {
            r = attempt(name, password);
            if (r.status != 401)
                break;
        }
        return r;
    };
    const HttpReply locked = until_refused("alice", "guess");
    ASSERT_EQ(locked.status, 429) << locked.body;
    EXPECT_GE(std::atoi(locked.headers.at("retry-after").c_str()), 1);
    EXPECT_NE(locked.json("error").find("too many failed logins"), std::string::npos);
    // The address is locked for another name too.
    const HttpReply other = until_refused("bob", "guess");
    EXPECT_EQ(other.status, 429) << other.body;
    EXPECT_TRUE(
        site_.wait_log("console: login as alice from 127.0.0.1 refused (5 failed in a row)"));
    // The guessed password must stay out of the log as well, since a mistyped guess is often close
    // to a real one.
    EXPECT_EQ(site_.log().find("guess"), std::string::npos);
}

TEST_F(SiteApiTest, ChangesNeedTheSessionsCsrfTokenAndApiTokensNeedNone) {
    HttpClient alice = admin();
    // Taken after the login, so the comparison below covers the refused requests alone.
    const std::string before = state(alice);
    const std::string user = R"({"id":"04A2B3C4","name":"Front desk"})";
    const HttpReply none = alice.call("POST", "/api/users", user, false);
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(none.json("error"), "missing or wrong CSRF token");
    // First a token of the right length with the wrong content, then the right token one character
    // short: a comparison that stopped at the shorter length would let the second one through.
    HttpClient forged = alice;
    forged.csrf = std::string(64, '0');
    EXPECT_EQ(forged.call("POST", "/api/users", user).status, 403);
    forged.csrf = alice.csrf.substr(0, 63);
    EXPECT_EQ(forged.call("POST", "/api/users", user).status, 403);
    // No such user exists yet, and still the answer is 403 and not 404: the token is checked
    // before the user is looked up.
    EXPECT_EQ(alice.call("DELETE", "/api/users/04A2B3C4", "", false).status, 403);
    EXPECT_EQ(state(alice), before);
    // The very request refused above passes once its token is there, so nothing else about it was
    // wrong.
    EXPECT_EQ(alice.call("POST", "/api/users", user).status, 201);

    // A script's token, printed once by the command line, works without cookie or CSRF token.
    const std::string token = site_.cli_out({"operator", "token", "alice"});
    // 64 characters of token and the newline the command prints after it; the newline must be cut
    // off before the token goes into a header.
    ASSERT_EQ(token.size(), 65u) << token;
    HttpClient script = anonymous();
    script.token = token.substr(0, 64);
    EXPECT_EQ(script.call("POST", "/api/users", R"({"id":"04A2B3C5"})").status, 201);
    // A request by token has no session behind it, and so no CSRF token to report.
    EXPECT_EQ(script.call("GET", "/api/session").json("csrf"), "");
    EXPECT_EQ(read_text(site_.database()).find(script.token), std::string::npos);
    EXPECT_EQ(site_.cli({"operator", "token", "nobody"}).status, 1);
    const std::string audit = alice.call("GET", "/api/audit").body;
    // The user added by the script is recorded under alice, the operator the token belongs to.
    EXPECT_NE(audit.find(R"("who":"operator:alice","what":"user add 04A2B3C5)"), std::string::npos)
        << audit;
}

TEST_F(SiteApiTest, AViewerLooksAtEverythingButTheAuditAndOperatorsAndChangesNothing) {
    HttpClient alice = admin();
    // The schedule, the user and the unit are made first, so that the requests refused below aim
    // at things that exist and would change them if let through.
    ASSERT_EQ(
        alice.call("PUT", "/api/schedules/day", R"({"windows":"Mon-Fri 08:00-18:00"})").status,
        200);
    ASSERT_EQ(alice
                  .call("POST", "/api/users",
                        R"({"id":"04A2B3C4","name":"Desk","valid_until":1900000000})")
                  .status,
              201);
    MqttClient lobby(broker_.port(), "lobby");
    unit_online(lobby, "lobby", "closed");
    // The status travels over the broker, so the unit appears in the console some time after the
    // publish returned.
    ASSERT_TRUE(eventually([&] {
        return alice.call("GET", "/api/units").body.find("\"lobby\"") != std::string::npos;
    }));
    add_operator("victor", "viewer", "victor's password");
    const HttpClient victor = login("victor", "victor's password");
    for (const char *path : {"/api/session", "/api/users", "/api/users?q=desk", "/api/users.csv",
                             "/api/units", "/api/events", "/api/events.csv", "/api/pending",
                             "/api/stats/entries?hours=168", "/api/schedules"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(victor.call("GET", path).status, 200);
    }
    const std::string before = state(alice);
    // No request is pending for the card in the approve row, and the answer is still 403 and not
    // 404: the role decides before the resource is looked up.
    const struct {
        const char *method;
        const char *path;
        const char *body;
    } refused[] = {
        {"GET", "/api/audit", ""},
        {"GET", "/api/operators", ""},
        {"POST", "/api/users", R"({"id":"04A2B3C5"})"},
        {"PUT", "/api/users/04A2B3C4", R"({"name":"Mine"})"},
        {"DELETE", "/api/users/04A2B3C4", ""},
        {"POST", "/api/users.csv", "id,name,secured\n04A2B3C6,X,no\n"},
        {"POST", "/api/units/lobby/open", ""},
        {"POST", "/api/pending/04A2B3C4/approve", ""},
        {"POST", "/api/operators", R"({"name":"eve","role":"admin","password":"12345678"})"},
        {"DELETE", "/api/operators/alice", ""},
        {"PUT", "/api/users/04A2B3C4", R"({"schedule":"day"})"},
        {"PUT", "/api/users/04A2B3C4", R"({"valid_until":null})"},
        {"PUT", "/api/schedules/night", R"({"windows":"Mon 22:00-06:00"})"},
        {"PUT", "/api/schedules/day", R"({"windows":"Mon-Sun 00:00-24:00"})"},
        {"DELETE", "/api/schedules/day", ""},
    };
    // Subscribed before the refused requests are sent, so that an open getting past the role check
    // would be caught in the count at the end.
    MqttClient watcher(broker_.port(), "watcher");
    ASSERT_TRUE(watcher.subscribe("site/units/lobby/open"));
    for (const auto &r : refused) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        const HttpReply reply = victor.call(r.method, r.path, r.body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.json("error"), "this needs an admin; a viewer may only look");
    }
    EXPECT_EQ(state(alice), before);
    // The snapshot compares the CSV, which has no rules, so the expiry date and the schedule's
    // windows are checked on their own. The viewer reads them, which also shows that such a
    // session sees the details.
    EXPECT_NE(victor.call("GET", "/api/users/04A2B3C4").body.find(R"("valid_until":1900000000)"),
              std::string::npos);
    EXPECT_NE(victor.call("GET", "/api/schedules")
                  .body.find(R"("name":"day","windows":"Mon-Fri 08:00-18:00")"),
              std::string::npos);
    // The viewer may end its own session.
    EXPECT_EQ(victor.call("POST", "/api/logout").status, 204);
    EXPECT_EQ(watcher.messages().size(), 0u);
}

TEST_F(SiteApiTest, UsersReachTheBrokerAndBadInputChangesNothing) {
    const HttpClient alice = admin();
    // The single-level wildcard catches a message for any user. It is set up before the first
    // change, so the counts in the waits below start at zero.
    MqttClient unit(broker_.port(), "users-watcher");
    ASSERT_TRUE(unit.subscribe("site/users/+"));
    // Markup in a name is plain data: it comes back in the reply and goes to the broker unaltered.
    const HttpReply added = alice.call("POST", "/api/users",
                                       R"({"id":"04A2B3C4","name":"<img src=x>","secured":true})");
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_NE(added.body.find(R"("id":"04A2B3C4","name":"<img src=x>","secured":true)"),
              std::string::npos);
    EXPECT_NE(added.body.find(R"("changed_by":"operator:alice")"), std::string::npos);
    ASSERT_TRUE(unit.wait_for("site/users/04A2B3C4", 1));
    EXPECT_EQ(unit.messages().back().payload, R"({"name":"<img src=x>","secured":true})");

    // The body names only secured; the name left out of it must survive the edit.
    const HttpReply edited = alice.call("PUT", "/api/users/04A2B3C4", R"({"secured":false})");
    EXPECT_EQ(edited.status, 200) << edited.body;
    EXPECT_NE(edited.body.find(R"("name":"<img src=x>","secured":false)"), std::string::npos);
    // The count is the total for the topic since the subscription: 1 for the added user, 2 for
    // this edit, 3 for the removal at the end.
    ASSERT_TRUE(unit.wait_for("site/users/04A2B3C4", 2));
    ASSERT_EQ(alice.call("POST", "/api/users", R"({"id":"0a1b2c3d","name":"Zoë"})").status, 201);
    // The search ignores case and looks in names as well as IDs: ZO finds Zoë, and 04a2 finds card
    // 04A2B3C4.
    const HttpReply found = alice.call("GET", "/api/users?q=ZO&limit=10");
    EXPECT_NE(found.body.find(R"("id":"0a1b2c3d")"), std::string::npos) << found.body;
    EXPECT_NE(found.body.find(R"("total":1)"), std::string::npos) << found.body;
    EXPECT_NE(alice.call("GET", "/api/users?q=04a2").body.find(R"("total":1)"), std::string::npos);
    // total counts the users that match and not those on the page: one row is returned and the
    // total is still 2.
    const HttpReply page = alice.call("GET", "/api/users?offset=1&limit=1");
    EXPECT_NE(page.body.find(R"("total":2)"), std::string::npos);
    EXPECT_NE(page.body.find(R"("id":"0a1b2c3d")"), std::string::npos) << page.body;

    const std::string before = state(alice);
    // An ID of the wrong form is 400 in a body but 404 in a path, where it just names nothing. An
    // object with the same key twice is refused as a whole instead of one value winning. The 70
    // KiB of blanks are turned down for their size, not as bad JSON.
    const struct {
        const char *method;
        const char *path;
        std::string body;
        long status;
        const char *error;
    } rows[] = {
        {"POST", "/api/users", R"({"id":"04A2B3C4"})", 409, "user 04A2B3C4 exists already"},
        {"POST", "/api/users", R"({"id":"04a2b3c4x"})", 400, "id must be a card ID"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","name":"a\u0007b"})", 400, "control"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","name":")" + std::string(40, 'x') + "\"}", 400,
         "bytes"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","secured":"yes"})", 400,
         "secured must be true or false"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","name":7})", 400, "name must be a string"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","id":"04A2B3C6"})", 400, "one JSON object"},
        {"POST", "/api/users", "[1,2]", 400, "one JSON object"},
        {"POST", "/api/users", std::string(70 * 1024, ' '), 413, "too large"},
        {"PUT", "/api/users/04A2B3C9", R"({"name":"X"})", 404, "no user 04A2B3C9"},
        {"PUT", "/api/users/04A2B3C4", R"({"secured":1})", 400, "secured must be true or false"},
        {"DELETE", "/api/users/04A2B3C9", "", 404, "no user 04A2B3C9"},
        {"DELETE", "/api/users/not-an-id", "", 404, "no such user"},
        {"GET", "/api/users?limit=501", "", 400, "limit must be a number 1..500"},
        {"GET", "/api/users?offset=-1", "", 400, "offset must be a number"},
        {"PATCH", "/api/users/04A2B3C4", "{}", 405, "method not allowed"},
        {"GET", "/api/unknown", "", 404, "no such resource"},
    };
    for (const auto &r : rows) {
        // Cuts the body short, or the oversized row would put 70 KiB into a failure message.
        SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body.substr(0, 60));
        const HttpReply reply = alice.call(r.method, r.path, r.body);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        // The table holds fragments of the messages, so the wording around them may change without
        // touching the rows.
        EXPECT_NE(reply.json("error").find(r.error), std::string::npos) << reply.body;
    }
    // The audit is part of the snapshot, so refused requests must not leave an entry there either.
    EXPECT_EQ(state(alice), before);

    EXPECT_EQ(alice.call("DELETE", "/api/users/04A2B3C4").status, 204);
    ASSERT_TRUE(unit.wait_for("site/users/04A2B3C4", 3));
    EXPECT_EQ(unit.messages().back().payload, ""); // cleared on the broker
    EXPECT_EQ(alice.call("GET", "/api/users/04A2B3C4").status, 404);
}

// A user's rules and the site's schedules through the API are the command line's: the same
// checks, the same audit, the same messages on the broker; a bad value is refused in words and
// writes nothing, and a schedule a user names stays.
TEST_F(SiteApiTest, UsersRulesAndSchedulesAreTheCommandLinesAndBadOnesWriteNothing) {
    const HttpClient alice = admin();
    MqttClient unit(broker_.port(), "rules-watcher");
    ASSERT_TRUE(unit.subscribe("site/users/+"));
    ASSERT_TRUE(unit.subscribe("site/schedules"));
    // The whole set of schedules travels in one message, so only the latest one counts. The result
    // is empty as long as none has arrived.
    const auto last_schedules = [&] {
        std::string payload;
        for (const auto &m : unit.messages())
            if (m.topic == "site/schedules")
                payload = m.payload;
        return payload;
    };

    // A schedule: windows between ';', any case and spacing, kept in their canonical form.
    const HttpReply set = alice.call("PUT", "/api/schedules/cleaning",
                                     R"({"windows":"mon-fri 06:00-09:00 ;Sat 08:00-12:00"})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(
        set.body,
        R"({"schedule":{"name":"cleaning","windows":"Mon-Fri 06:00-09:00;Sat 08:00-12:00"}})");
    // The units get the windows in canonical form too. Other messages may arrive on the topic
    // first, hence the wait for the content and not for a count.
    ASSERT_TRUE(eventually([&] {
        return last_schedules().find(
                   R"("schedules":{"cleaning":"Mon-Fri 06:00-09:00;Sat 08:00-12:00"})") !=
               std::string::npos;
    })) << last_schedules();
    EXPECT_NE(
        alice.call("GET", "/api/schedules")
            .body.find(R"({"name":"cleaning","windows":"Mon-Fri 06:00-09:00;Sat 08:00-12:00",)"
                       R"("changed_at":)"),
        std::string::npos);
    EXPECT_NE(
        site_.cli_out({"schedule", "list"}).find("cleaning  Mon-Fri 06:00-09:00;Sat 08:00-12:00"),
        std::string::npos);

    // A user with rules: Unix seconds or a time with its zone, a schedule of the site's.
    const HttpReply added =
        alice.call("POST", "/api/users",
                   R"({"id":"04D5E6F7","name":"Cleaner","valid_from":1799400000,)"
                   R"("valid_until":"2027-01-08T18:00:00+01:00","schedule":"cleaning"})");
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_NE(added.body.find(
                  R"("valid_from":1799400000,"valid_until":1799427600,"schedule":"cleaning"})"),
              std::string::npos)
        << added.body;
    ASSERT_TRUE(unit.wait_for("site/users/04D5E6F7", 1));
    // The message to the units leaves out what the user does not have, here the secured flag,
    // whereas the console's reply writes unset rules as null.
    EXPECT_EQ(unit.messages().back().payload, R"({"name":"Cleaner","valid_from":1799400000,)"
                                              R"("valid_until":1799427600,"schedule":"cleaning"})");
    EXPECT_NE(site_.cli_out({"user", "list"})
                  .find("Cleaner  from 2027-01-08T09:20:00Z  until 2027-01-08T17:00:00Z  "
                        "schedule cleaning"),
              std::string::npos)
        << site_.cli_out({"user", "list"});

    // What a refused request must leave alone: the users with their rules, the schedules and the
    // audit.
    const auto everything = [&] {
        return alice.call("GET", "/api/users?limit=500").body +
               alice.call("GET", "/api/schedules").body +
               alice.call("GET", "/api/audit?limit=500").body;
    };
    const std::string before = everything();
    // Counted after the messages of the two changes above have arrived, so a late one cannot be
    // mistaken for an effect of the refused requests.
    const size_t published = unit.messages().size();
    // Edges worth keeping: a time without a zone is ambiguous and refused; 253402300800 is the
    // first second of the year 10000; a start equal to its end leaves no time in between. A ';' at
    // the end makes an empty window, reported as "". One bad window or one bad field refuses the
    // request whole, including its good parts.
    const struct {
        const char *method;
        const char *path;
        const char *body;
        long status;
        const char *error;
    } rows[] = {
        {"POST", "/api/users", R"({"id":"04A2B3C5","valid_from":"yesterday"})", 400,
         "valid_from must be Unix seconds"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","valid_from":"2027-01-04T08:00:00"})", 400,
         "valid_from must be Unix seconds"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","valid_from":-5})", 400,
         "valid_from must be Unix seconds"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","valid_until":1.5})", 400,
         "valid_until must be Unix seconds"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","valid_until":253402300800})", 400,
         "valid_until must be Unix seconds"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","valid_until":true})", 400,
         "valid_until must be Unix seconds"},
        {"POST", "/api/users",
         R"({"id":"04A2B3C5","valid_from":1800000000,"valid_until":1800000000})", 400,
         "must be after its start"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","schedule":"night"})", 400,
         "no schedule \"night\" (schedule set makes one)"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","schedule":""})", 400,
         "schedule must be a schedule's name or null"},
        {"POST", "/api/users", R"({"id":"04A2B3C5","schedule":7})", 400,
         "schedule must be a schedule's name or null"},
        // An edit is checked against the rules the user keeps.
        {"PUT", "/api/users/04D5E6F7", R"({"valid_until":1799400000})", 400,
         "must be after its start"},
        {"PUT", "/api/users/04D5E6F7", R"({"name":"Night cleaner","schedule":"night"})", 400,
         "no schedule \"night\""},
        {"PUT", "/api/schedules/bad%20name", R"({"windows":"Mon 08:00-09:00"})", 400,
         "a schedule's name is 1 to 32 of"},
        {"PUT", "/api/schedules/night", R"({"windows":"Mon 25:00-26:00"})", 400,
         "\"Mon 25:00-26:00\": "},
        {"PUT", "/api/schedules/night", R"({"windows":"Mon 08:00-09:00;"})", 400, "\"\": "},
        {"PUT", "/api/schedules/night", R"({"windows":""})", 400, "one or more windows"},
        {"PUT", "/api/schedules/night", R"({})", 400, "one or more windows"},
        {"PUT", "/api/schedules/night", R"({"windows":["Mon 08:00-09:00"]})", 400,
         "windows must be a string"},
        {"PUT", "/api/schedules/cleaning", R"({"windows":"Mon 08:00-09:00;Funday 08:00-09:00"})",
         400, "\"Funday 08:00-09:00\": "},
        {"DELETE", "/api/schedules/night", "", 404, "no schedule night"},
        {"DELETE", "/api/schedules/cleaning", "", 409, "schedule cleaning is a user's"},
        {"POST", "/api/schedules", "{}", 405, "not allowed"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body);
        const HttpReply reply = alice.call(r.method, r.path, r.body);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        // The messages quote the offending window or name, so a user who typed several windows
        // sees which one was wrong.
        EXPECT_NE(reply.json("error").find(r.error), std::string::npos) << reply.body;
    }
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(unit.messages().size(), published); // nothing went to the units

    // An edit clears what it names null and keeps what it leaves out.
    const HttpReply cleared =
        alice.call("PUT", "/api/users/04D5E6F7", R"({"valid_from":null,"schedule":null})");
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    // Three cases in one edit: the two rules named null are gone, and valid_until, which the
    // request left out, stands.
    EXPECT_NE(cleared.body.find(R"("valid_from":null,"valid_until":1799427600,"schedule":null})"),
              std::string::npos)
        << cleared.body;
    ASSERT_TRUE(unit.wait_for("site/users/04D5E6F7", 2));
    // Cleared rules vanish from the message altogether; the units are not sent a null.
    EXPECT_EQ(unit.messages().back().payload, R"({"name":"Cleaner","valid_until":1799427600})");
    // Now no user names it: it goes, and the units hear of it.
    EXPECT_EQ(alice.call("DELETE", "/api/schedules/cleaning").status, 204);
    EXPECT_EQ(alice.call("GET", "/api/schedules").body, R"({"schedules":[]})");
    // With the last schedule gone an empty set is published, not silence, so that the units drop
    // the old one.
    ASSERT_TRUE(eventually([&] {
        return last_schedules().find(R"("schedules":{})") != std::string::npos;
    })) << last_schedules();
    const std::string audit = alice.call("GET", "/api/audit?limit=500").body;
    for (const char *what : {"schedule set cleaning Mon-Fri 06:00-09:00;Sat 08:00-12:00",
                             "user rules 04D5E6F7", "schedule remove cleaning"}) {
        SCOPED_TRACE(what);
        // The text looked for has no closing quote after what, so an entry may go on with further
        // details.
        EXPECT_NE(audit.find(std::string(R"("who":"operator:alice","what":")") + what),
                  std::string::npos)
            << audit;
    }
}

TEST_F(SiteApiTest, CsvImportIsAllOrNothingAndTheExportReadsBack) {
    const HttpClient alice = admin();
    ASSERT_EQ(alice.call("POST", "/api/users", R"({"id":"04A2B3C4","name":"Old"})").status, 201);
    const std::string before = state(alice);
    // The line is kept as text because the reply helper returns the values as strings. Counting
    // starts at 1 with the header. A repeated ID is reported at its second appearance, and an open
    // quote at the line where it starts.
    const struct {
        const char *name;
        const char *csv;
        const char *line;
    } bad[] = {
        {"header", "ID,name,secured\n04A2B3C5,A,no\n", "1"},
        {"a bad ID on line 3", "id,name,secured\n04A2B3C5,A,no\n04a2b3,B,no\n", "3"},
        {"a twice", "id,name,secured\n04A2B3C5,A,no\n04A2B3C5,B,no\n", "3"},
        {"secured", "id,name,secured\n04A2B3C5,A,perhaps\n", "2"},
        {"quote", "id,name,secured\n04A2B3C5,\"A,no\n", "2"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.name);
        const HttpReply r = alice.call("POST", "/api/users.csv", b.csv);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.json("error").find("nothing imported"), std::string::npos) << r.body;
        EXPECT_EQ(r.json("line"), b.line) << r.body;
    }
    // Several of the bad files begin with a good row for 04A2B3C5; had it been written before the
    // error was found, it would show here.
    EXPECT_EQ(state(alice), before);
    // 04A2B3C4 exists as "Old" and is updated; 04A2B3C5 is new. The quotes keep the comma inside
    // the name.
    const HttpReply ok = alice.call("POST", "/api/users.csv",
                                    "id,name,secured\r\n04A2B3C4,\"New, Name\",yes\r\n"
                                    "04A2B3C5,Second,no\r\n");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"added":1,"updated":1,"unchanged":0})");
    const HttpReply csv = alice.call("GET", "/api/users.csv");
    EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
    // The export writes secured as true or false where the import was given yes and no, and puts
    // quotes only around the name that needs them.
    EXPECT_EQ(csv.body, "id,name,secured\r\n04A2B3C4,\"New, Name\",true\r\n"
                        "04A2B3C5,Second,false\r\n");
}

TEST_F(SiteApiTest, UnitsEventsPagesAndTheLiveStream) {
    const HttpClient alice = admin();
    ASSERT_EQ(alice.call("POST", "/api/users", R"({"id":"04A2B3C4","name":"Front desk"})").status,
              201);
    MqttClient lobby(broker_.port(), "lobby");
    MqttClient garage(broker_.port(), "garage");
    unit_online(lobby, "lobby", "closed");
    unit_online(garage, "garage", "open");
    // rest is pasted in before the closing brace, so it has to start with a comma and be a list of
    // complete JSON members.
    const auto event = [](const std::string &unit, int seq, int64_t time, const char *kind,
                          const char *rest) {
        return "{\"unit\":\"" + unit + "\",\"seq\":" + std::to_string(seq) +
               ",\"time\":" + std::to_string(time) + ",\"event\":\"" + kind + "\"" + rest + "}";
    };
    // 2025-12-29T09:20:00Z. The events follow at 10-second steps, so the times expected in the CSV
    // and in the range filters can be read off it.
    const int64_t t0 = 1767000000;
    ASSERT_TRUE(lobby.publish("site/units/lobby/events",
                              event("lobby", 1, t0, "granted", R"(,"id":"04A2B3C4")"), false));
    ASSERT_TRUE(lobby.publish(
        "site/units/lobby/events",
        event("lobby", 2, t0 + 10, "refused", R"(,"id":"0a0b0c0d","reason":"expired")"), false));
    ASSERT_TRUE(garage.publish("site/units/garage/events",
                               event("garage", 1, t0 + 20, "open", R"(,"source":"sip")"), false));
    ASSERT_TRUE(garage.publish("site/units/garage/events",
                               event("garage", 2, t0 + 30, "granted", R"(,"id":"04A2B3C4")"),
                               false));
    // Two clients publish through the broker at their own pace; the filters make sense only once
    // all four events are stored.
    ASSERT_TRUE(eventually(
        [&] { return count_of(alice.call("GET", "/api/events").body, "\"seq\":") == 4; }));
    const HttpReply units = alice.call("GET", "/api/units");
    EXPECT_NE(units.body.find(R"({"unit":"garage","online":true,"door":"unlocked","last_event":{)"
                              R"("unit":"garage","seq":2,)"),
              std::string::npos)
        << units.body;
    EXPECT_NE(units.body.find(R"({"unit":"lobby","online":true,"door":"locked")"),
              std::string::npos);

    // Filters combine with AND, so granted together with expired finds nothing, and an unused
    // reason gives an empty list and not an error. q matches the card ID or the name of its user,
    // which is why front finds the two events of 04A2B3C4. Both ends of a time range belong to it.
    const struct {
        const char *query;
        std::vector<std::string> seqs; // "unit#seq", newest first
    } filters[] = {
        {"", {"garage#2", "garage#1", "lobby#2", "lobby#1"}},
        {"?unit=lobby", {"lobby#2", "lobby#1"}},
        {"?q=04A2B3C4", {"garage#2", "lobby#1"}},
        {"?q=front", {"garage#2", "lobby#1"}},
        {"?kind=open", {"garage#1"}},
        {"?reason=expired", {"lobby#2"}},
        {"?kind=refused&reason=expired", {"lobby#2"}},
        {"?kind=granted&reason=expired", {}},
        {"?reason=outside_schedule", {}},
        {"?from=1767000010&to=1767000020", {"garage#1", "lobby#2"}},
        {"?from=2025-12-29T09:20:10Z&to=1767000020", {"garage#1", "lobby#2"}},
    };
    // Picks the events out of the raw JSON text. It relies on each event object starting with its
    // unit: 9 is the length of {"unit":" and 6 that of "seq":, after which atoi reads up to the
    // next comma.
    const auto seqs_of = [](const std::string &body) {
        std::vector<std::string> out;
        for (size_t at = body.find("{\"unit\":\""); at != std::string::npos;
             at = body.find("{\"unit\":\"", at + 1)) {
            const size_t start = at + 9;
            const std::string unit = body.substr(start, body.find('"', start) - start);
            const size_t seq = body.find("\"seq\":", at) + 6;
            out.push_back(unit + "#" + std::to_string(std::atoi(body.c_str() + seq)));
        }
        return out;
    };
    for (const auto &f : filters) {
        SCOPED_TRACE(f.query);
        EXPECT_EQ(seqs_of(alice.call("GET", std::string("/api/events") + f.query).body), f.seqs);
    }
    const HttpReply open = alice.call("GET", "/api/events?kind=open");
    // Members an event does not have are null, and detail carries the source that the unit sent
    // with the open.
    EXPECT_NE(open.body.find(R"("kind":"open","id":null,"name":null,"reason":null,"detail":"sip")"),
              std::string::npos)
        << open.body;
    // Pages: each one's cursor leads to the next, and together they are the whole log.
    std::vector<std::string> paged;
    std::string next;
    // Four events at three to a page need two rounds, 3 + 1. The bound of four stops the test if a
    // cursor should lead in circles.
    for (int page = 0; page < 4; ++page) {
        const HttpReply r =
            alice.call("GET", "/api/events?limit=3" + (next.empty() ? "" : "&before=" + next));
        ASSERT_EQ(r.status, 200) << r.body;
        for (const std::string &s : seqs_of(r.body))
            paged.push_back(s);
        // An empty cursor marks the last page; any other one goes into the next request as it
        // came.
        next = r.json("next");
        if (next.empty())
            break;
    }
    EXPECT_EQ(paged, filters[0].seqs);
    const HttpReply csv = alice.call("GET", "/api/events.csv?unit=garage");
    // The name comes from the console's users, since the unit sent only the card ID. Missing
    // values become empty fields, and times are written in UTC.
    EXPECT_EQ(csv.body, "time,unit,seq,kind,id,name,reason,detail\r\n"
                        "2025-12-29T09:20:30Z,garage,2,granted,04A2B3C4,Front desk,,\r\n"
                        "2025-12-29T09:20:20Z,garage,1,open,,,,sip\r\n");
    EXPECT_EQ(alice.call("GET", "/api/events.csv?reason=expired").body,
              "time,unit,seq,kind,id,name,reason,detail\r\n"
              "2025-12-29T09:20:10Z,lobby,2,refused,0a0b0c0d,,expired,\r\n");
    EXPECT_NE(alice.call("GET", "/api/events?reason=expired").body.find(R"("reason":"expired")"),
              std::string::npos);
    // Kind and reason are case-sensitive, and a bare number is not a valid cursor. The empty
    // search is the one good row and stands for no filter at all.
    for (const char *bad : {"?unit=a/b", "?from=yesterday", "?kind=Granted", "?reason=Expired",
                            "?before=12", "?limit=0", "?limit=501", "?q=" /* fine */}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(alice.call("GET", std::string("/api/events") + bad).status,
                  std::string(bad) == "?q=" ? 200 : 400);
    }
    const HttpReply entries = alice.call("GET", "/api/stats/entries?hours=24");
    EXPECT_EQ(entries.status, 200);
    EXPECT_NE(entries.body.find(R"("hours":24,"units":{"garage":[0,)"), std::string::npos)
        << entries.body;
    // The number of hours is not free: 24 and 168 are accepted in these tests, 25 is not.
    EXPECT_EQ(alice.call("GET", "/api/stats/entries?hours=25").status, 400);

    // The live stream: a new event and a status change arrive as they come.
    std::string received;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    // curl_easy_perform blocks as long as the stream lives, so it runs on a thread. The text is
    // shared with the test under the mutex, and the flag is atomic.
    std::thread reader([&] {
        CURL *c = curl_easy_init();
        curl_slist *list =
            curl_slist_append(nullptr, ("Cookie: door_session=" + alice.cookie).c_str());
        const std::string url = base_ + "/api/stream";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        // The callback has to be a plain function pointer, which a lambda can become only without
        // captures, so everything it needs travels through this struct. The unary plus makes the
        // conversion explicit, because curl_easy_setopt takes variable arguments and would not
        // convert it.
        struct Sink {
            std::string *text;
            std::mutex *mutex;
            std::atomic<bool> *stop;
        } sink{&received, &mutex, &stop};
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char *p, size_t size, size_t n, void *user) -> size_t {
                Sink *s = static_cast<Sink *>(user);
                std::lock_guard<std::mutex> lock(*s->mutex);
                s->text->append(p, size * n);
                return s->stop->load() ? 0 : size * n; // 0 ends the transfer
            });
        // Ends the transfer after a minute whatever happens, so that the join cannot wait forever.
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
        (void)curl_easy_perform(c);
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
    });
    const auto seen = [&](const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        return received.find(text) != std::string::npos;
    };
    // The stream is known to be open once its first text has come; an event published before that
    // could pass unseen.
    ASSERT_TRUE(eventually([&] { return seen("retry: 3000"); }));
    ASSERT_TRUE(lobby.publish("site/units/lobby/events",
                              event("lobby", 3, t0 + 40, "granted", R"(,"id":"04A2B3C4")"), false));
    // The console adds the user's name to the event, which the message from the unit does not
    // contain.
    EXPECT_TRUE(eventually([&] {
        return seen("event: access\ndata: {\"unit\":\"lobby\",\"seq\":3,\"time\":1767000040,"
                    "\"kind\":\"granted\",\"id\":\"04A2B3C4\",\"name\":\"Front desk\"");
    }));
    unit_online(lobby, "lobby", "open");
    EXPECT_TRUE(eventually([&] {
        return seen("event: unit\ndata: {\"unit\":\"lobby\",\"online\":true,\"door\":\"unlocked\"");
    }));
    stop = true;
    // One more message makes the reader's callback run and end the transfer.
    unit_online(lobby, "lobby", "closed");
    // The thread uses this function's local variables, so it must have ended before they go out of
    // scope.
    reader.join();
}

// A live stream read on a thread of its own: what came so far, and whether it ended.
class StreamReader {
  public:
    // The lambda copies both strings, because the tests pass temporaries that are gone before the
    // thread has finished with them.
    StreamReader(const std::string &url, const std::string &header)
        : thread_([this, url, header] { run(url, header); }) {}
    // Setting the flag is enough to end the thread even on a silent stream, because libcurl goes
    // on calling the progress callback while no data arrives.
    ~StreamReader() {
        stop_ = true;
        thread_.join();
    }
    bool seen(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_.find(text) != std::string::npos;
    }
    // Turns true for whatever reason the transfer ended, including a refused request, so a test
    // first waits for text from the stream and only then for its end.
    bool ended() const { return ended_; }

  private:
    // Static, since libcurl calls through a plain function pointer; the object comes in through
    // the user pointer.
    static size_t sink(char *p, size_t size, size_t n, void *user) {
        StreamReader *r = static_cast<StreamReader *>(user);
        std::lock_guard<std::mutex> lock(r->mutex_);
        r->text_.append(p, size * n);
        return r->stop_ ? 0 : size * n; // 0 ends the transfer
    }
    // A result other than 0 makes libcurl abort the transfer. The byte counts are of no use for
    // that and stay unnamed.
    static int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<StreamReader *>(user)->stop_ ? 1 : 0;
    }
    void run(const std::string &url, const std::string &header) {
        CURL *c = curl_easy_init();
        curl_slist *list = curl_slist_append(nullptr, header.c_str());
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        // Progress calls are off by default, and without this line the callback set below would
        // not be called.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        // Well above the 30 seconds a test waits, so a stream seen to end within that wait was
        // ended by the service and not by this limit.
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
        (void)curl_easy_perform(c);
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
        // Set last, after the handle is cleaned up, so that true means the transfer is entirely
        // over.
        ended_ = true;
    }
    std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    // Must stay the last member: the thread starts during construction and uses the mutex, the
    // text and the flags at once, and members are initialised in the order they are declared.
    std::thread thread_;
};

TEST_F(SiteApiTest, AStreamEndsWithItsSessionOrItsToken) {
    const HttpClient alice = admin();
    // Fetched while alice is still an operator with a session; it lets her act below after her
    // session is gone. The cut removes the newline.
    const std::string token = site_.cli_out({"operator", "token", "alice"}).substr(0, 64);
    add_operator("victor", "viewer", "victor's password");
    const std::string victor_token = site_.cli_out({"operator", "token", "victor"}).substr(0, 64);
    // Two streams: alice's session's and victor's token's. Each ends by itself once its session
    // or token is gone (at the stream's next comment line, at most SITE_STREAM_HEARTBEAT_MS on).
    StreamReader by_session(base_ + "/api/stream", "Cookie: door_session=" + alice.cookie);
    StreamReader by_token(base_ + "/api/stream", "Authorization: Bearer " + victor_token);
    // Both streams have to be running before their session or token goes, or a connection that
    // failed from the start would pass for one that ended.
    ASSERT_TRUE(eventually([&] { return by_session.seen("retry: 3000"); }));
    ASSERT_TRUE(eventually([&] { return by_token.seen("retry: 3000"); }));
    EXPECT_EQ(alice.call("POST", "/api/logout").status, 204);
    // The logout ended alice's session but not her token, which removes victor and with him the
    // token his stream runs on.
    HttpClient script = anonymous();
    script.token = token;
    EXPECT_EQ(script.call("DELETE", "/api/operators/victor").status, 204);
    EXPECT_TRUE(eventually([&] { return by_session.ended() && by_token.ended(); }));
    EXPECT_EQ(alice.call("GET", "/api/stream").status, 401);
    // A stream whose session lives on is not ended.
    const HttpClient again = login("alice", "alice's password");
    StreamReader live(base_ + "/api/stream", "Cookie: door_session=" + again.cookie);
    // The comment line is the moment at which an ended session would close the stream; having
    // received one, the stream has passed that check.
    ASSERT_TRUE(eventually([&] { return live.seen(": still here"); }));
    EXPECT_FALSE(live.ended());
}

TEST_F(SiteApiTest, AnOpenGoesToTheUnitAndIsAuditedWithItsOperator) {
    const HttpClient alice = admin();
    MqttClient lobby(broker_.port(), "lobby");
    // The wildcard takes in opens for any unit, so one sent to the unknown cellar would be counted
    // as well.
    ASSERT_TRUE(lobby.subscribe("site/units/+/open"));
    unit_online(lobby, "lobby", "closed");
    // The console must have heard of the unit first; until then an open for it would be answered
    // like the one for cellar.
    ASSERT_TRUE(eventually([&] {
        return alice.call("GET", "/api/units").body.find("\"lobby\"") != std::string::npos;
    }));
    const HttpReply unknown = alice.call("POST", "/api/units/cellar/open");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(alice.call("GET", "/api/units/lobby/open").status, 405);
    const HttpReply open = alice.call("POST", "/api/units/lobby/open");
    // 202 and not 200: the request has been handed to the broker, and the reply says nothing about
    // whether the door moved.
    EXPECT_EQ(open.status, 202) << open.body;
    EXPECT_EQ(open.body, R"({"unit":"lobby","requested":true})");
    ASSERT_TRUE(lobby.wait_for("site/units/lobby/open", 1));
    const auto messages = lobby.messages();
    EXPECT_EQ(messages.size(), 1u); // the unknown unit got nothing
    EXPECT_EQ(messages.back().payload, "open");
    // A retained open would be delivered again to a unit that reconnects and subscribes, and would
    // open the door at a time when nobody asked.
    EXPECT_FALSE(messages.back().retained);
    EXPECT_NE(
        alice.call("GET", "/api/audit").body.find(R"("who":"operator:alice","what":"open lobby")"),
        std::string::npos);
}

TEST_F(SiteApiTest, PendingRequestsAreApprovedOrRejected) {
    const HttpClient alice = admin();
    MqttClient tool(broker_.port(), "lobby-tool");
    for (const char *id : {"04A2B3C4", "04A2B3C5"})
        ASSERT_TRUE(tool.publish("site/units/lobby/tool/requests",
                                 std::string(R"({"request":"enrol","id":")") + id +
                                     R"(","name":"Desk","secured":false})",
                                 false));
    // Both requests have to be in before either is decided, because the test ends by expecting an
    // empty list.
    ASSERT_TRUE(eventually([&] {
        return count_of(alice.call("GET", "/api/pending").body, "\"request\":\"enrol\"") == 2;
    }));
    EXPECT_NE(alice.call("GET", "/api/pending")
                  .body.find(R"({"id":"04A2B3C4","unit":"lobby","request":"enrol","name":"Desk")"),
              std::string::npos);
    const HttpReply approved = alice.call("POST", "/api/pending/04A2B3C4/approve");
    EXPECT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.body, R"({"id":"04A2B3C4","decision":"approved"})");
    EXPECT_EQ(alice.call("POST", "/api/pending/04A2B3C5/reject").status, 200);
    // A decided request leaves the list, so deciding it again finds nothing; a word other than
    // approve or reject is 405 instead.
    EXPECT_EQ(alice.call("POST", "/api/pending/04A2B3C5/reject").status, 404);
    EXPECT_EQ(alice.call("POST", "/api/pending/04A2B3C5/ignore").status, 405);
    // Approval creates the user from the request, while the rejected card does not become one.
    EXPECT_EQ(alice.call("GET", "/api/users/04A2B3C4").status, 200);
    EXPECT_EQ(alice.call("GET", "/api/users/04A2B3C5").status, 404);
    EXPECT_EQ(alice.call("GET", "/api/pending").body, R"({"pending":[]})");
    const std::string audit = alice.call("GET", "/api/audit").body;
    EXPECT_NE(audit.find(R"("operator:alice","what":"reject enrol 04A2B3C5 from unit lobby")"),
              std::string::npos)
        << audit;
}

TEST_F(SiteApiTest, OperatorsAreManagedByAdminsAndTheLastAdminStays) {
    HttpClient alice = admin();
    const HttpReply added =
        alice.call("POST", "/api/operators",
                   R"({"name":"victor","role":"viewer","password":"victor's password"})");
    EXPECT_EQ(added.status, 201) << added.body;
    const std::string before = state(alice);
    // The name that exists is a conflict (409), the others are bad input (400): an unknown role, a
    // password of 7 characters where 8 are the minimum, a name with blanks, and no password at
    // all.
    const struct {
        const char *body;
        long status;
    } bad[] = {
        {R"({"name":"victor","role":"viewer","password":"another password"})", 409},
        {R"({"name":"eve","role":"root","password":"12345678"})", 400},
        {R"({"name":"eve","role":"admin","password":"1234567"})", 400},
        {R"({"name":"e v e","role":"admin","password":"12345678"})", 400},
        {R"({"name":"eve","role":"admin"})", 400},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.body);
        EXPECT_EQ(alice.call("POST", "/api/operators", b.body).status, b.status);
    }
    EXPECT_EQ(state(alice), before);
    const std::string list = alice.call("GET", "/api/operators").body;
    EXPECT_NE(list.find(R"({"name":"alice","role":"admin")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"({"name":"victor","role":"viewer")"), std::string::npos);
    // The hashes start with the name of their algorithm, so its absence shows that the list gives
    // away no password hash.
    EXPECT_EQ(list.find("argon2"), std::string::npos);

    // Removing an operator ends its sessions.
    const HttpClient victor = login("victor", "victor's password");
    EXPECT_EQ(alice.call("DELETE", "/api/operators/victor").status, 204);
    EXPECT_EQ(victor.call("GET", "/api/session").status, 401);
    EXPECT_EQ(alice.call("DELETE", "/api/operators/victor").status, 404);
    // With victor gone alice is the only operator left. Removing her would leave nobody able to
    // manage the console, so both the API and the command line refuse.
    const HttpReply last = alice.call("DELETE", "/api/operators/alice");
    EXPECT_EQ(last.status, 409);
    EXPECT_EQ(last.json("error"), "operator alice is the last admin; add another first");
    EXPECT_EQ(site_.cli({"operator", "remove", "alice"}).status, 1);
    const std::string audit = alice.call("GET", "/api/audit").body;
    EXPECT_NE(audit.find(R"("who":"operator:alice","what":"operator remove victor")"),
              std::string::npos);
    EXPECT_NE(audit.find(R"("who":"operator:alice","what":"operator add victor role=viewer")"),
              std::string::npos);
}

// Off the loopback interface the console needs TLS; with a certificate it speaks HTTPS only and
// its cookie is Secure.
TEST(SiteApiTls, TheConsoleSpeaksHttpsWithItsCertificateAndRefusesPlainHttpElsewhere) {
    MqttBroker broker;
    TempDir files;
    const std::string cert = files.path() + "/console.crt";
    const std::string key = files.path() + "/console.key";
    // A self-signed certificate made on the spot. The address stands in subjectAltName because
    // clients check an IP address against that field and not against the common name.
    const CliResult made =
        run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                    files.path());
    ASSERT_EQ(made.status, 0) << made.err;
    ::chmod(key.c_str(), 0640);

    // Any address but a loopback one, without a certificate: the service does not start.
    SiteProcess open_site(DOOR_SITE_PATH, broker.port(), {"http_listen=0.0.0.0:0"});
    const CliResult refused =
        run_command({DOOR_SITE_PATH, "--config", open_site.config(), "serve"}, open_site.dir());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is not a loopback address: it needs http_cert_file and "
                               "http_key_file (TLS)"),
              std::string::npos)
        << refused.err;

    // The configuration names the key while its mode is still 0640, so the first run must stop at
    // the key's permissions.
    SiteProcess site(DOOR_SITE_PATH, broker.port(),
                     {"http_listen=127.0.0.1:0", "http_cert_file=" + cert, "http_key_file=" + key,
                      "http_root=" + www_dir(files.path())});
    // A key the group may read is refused.
    const CliResult shared =
        run_command({DOOR_SITE_PATH, "--config", site.config(), "serve"}, site.dir());
    EXPECT_EQ(shared.status, 1);
    EXPECT_NE(shared.err.find("the TLS key is readable or writable by group or others"),
              std::string::npos)
        << shared.err;
    ::chmod(key.c_str(), 0600);
    // The same configuration starts once the mode is 0600, so the permissions were the one thing
    // in its way.
    site.start();
    ASSERT_TRUE(site.wait_log("console: listening on https://127.0.0.1:"));
    const std::string base = http_base_from_log(site.log());
    ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
    ASSERT_EQ(
        site.cli({"operator", "add", "alice", "--role", "admin"}, "alice's password\n").status, 0);
    // The certificate goes along with the request because, being self-signed, it is in no system
    // store for the client to check against.
    const HttpReply page = http_request("GET", base + "/", "", {}, cert);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-security-policy"), CSP);
    const HttpReply login = http_request(
        "POST", base + "/api/login", R"({"name":"alice","password":"alice's password"})", {}, cert);
    ASSERT_EQ(login.status, 200) << login.body;
    // Over plain HTTP on loopback the cookie came without this attribute, since a browser may not
    // send a Secure cookie back over an unencrypted connection.
    EXPECT_NE(login.header("set-cookie").find("; Secure"), std::string::npos)
        << login.header("set-cookie");
}

} // namespace
