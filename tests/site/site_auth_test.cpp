// Who may use door-site's console, in process and on a clock the test runs: passwords and their
// Argon2id strings, sessions and their idle time-out, the slowing of failed logins, the console's
// settings, and the store's operators and tokens (a real SQLite file per test).
#include "site/site_auth.h"
#include "site/site_config.h"
#include "site/site_store.h"

#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the console's authentication, settings and store functions directly and checks their return
// codes and results, mostly through tables of rows with a trace per row. Time is an argument of
// the calls, so time-outs, locks and hour counts are tested at exact seconds without waiting.
// Sessions and the login limiter are plain structs owned by the test, which also looks into their
// maps. Rows of the session and limiter tables build on the state the earlier rows left, so their
// order matters. The store tests share a fixture that opens a new database file before each test
// and closes it afterwards.
TEST(SitePassword, HashIsArgon2idAndOnlyTheSamePasswordMatches) {
    // Each test that hashes or draws random values calls this itself, so it can be run alone. In a
    // full run the call therefore happens several times in one process and must return 0 each
    // time.
    ASSERT_EQ(site_auth_init(), 0);
    std::string hash;
    ASSERT_EQ(site_password_hash("correct horse", &hash), 0);
    // With position 0, rfind can match only at the very start, so 0 means the hash has this prefix
    // and a prefix further in gives npos.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("correct horse"), std::string::npos);
    EXPECT_TRUE(site_password_verify(hash, "correct horse"));
    EXPECT_FALSE(site_password_verify(hash, "correct horsE"));
    EXPECT_FALSE(site_password_verify(hash, ""));
    // Two hashes of one password differ (each has its own salt).
    std::string again;
    ASSERT_EQ(site_password_hash("correct horse", &again), 0);
    EXPECT_NE(hash, again);
    // No operator: nothing matches, not even the empty password.
    EXPECT_FALSE(site_password_verify("", ""));
    EXPECT_FALSE(site_password_verify("", "correct horse"));
}

// Besides the length limits, each refused row is long enough that only its content can be the
// reason. The line feed row has nine bytes, and the row that is not UTF-8 has eight. The NUL row
// gives its length, 9, because a string built from the bare pointer would end at "1234" and be
// refused as too short. Its literal is in two parts because "\0" followed directly by digits would
// be read as a longer octal escape.
TEST(SitePassword, AcceptablePasswords) {
    const struct {
        const char *name;
        std::string password;
        bool ok;
    } rows[] = {
        {"eight bytes", "12345678", true},
        {"seven bytes", "1234567", false},
        {"UTF-8", "pässwörd", true},
        {"longest", std::string(SITE_PASSWORD_MAX, 'a'), true},
        {"too long", std::string(SITE_PASSWORD_MAX + 1, 'a'), false},
        {"a line feed", "12345678\n", false},
        {"a NUL",
         std::string("1234\0"
                     "5678",
                     9),
         false},
        {"not UTF-8", "1234567\xff", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        EXPECT_EQ(site_password_acceptable(r.password, &why), r.ok) << why;
        // The reason is filled exactly when the password is refused. The string is new for each
        // row, so no text from an earlier row can pass for it.
        EXPECT_EQ(why.empty(), r.ok);
    }
}

TEST(SiteSecrets, RandomHexAndDigestsAndComparison) {
    ASSERT_EQ(site_auth_init(), 0);
    // The argument counts random bytes, and each byte becomes two hex digits: 32 give the 64
    // characters checked below.
    const std::string a = site_random_hex(32);
    const std::string b = site_random_hex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // SHA-256 of "abc".
    EXPECT_EQ(site_secret_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(site_secret_equal(a, a));
    EXPECT_FALSE(site_secret_equal(a, b));
    // A prefix that is one digit short must not match, so the comparison has to take the length
    // into account and not only the bytes both strings have.
    EXPECT_FALSE(site_secret_equal(a, a.substr(0, 63)));
    EXPECT_FALSE(site_secret_equal("", a));
}

TEST(SiteSessions, IdleTimeOutEndsASessionAndEachRequestRestartsIt) {
    ASSERT_EQ(site_auth_init(), 0);
    SiteSessions t;
    // A session ends once it has been idle for this many seconds, the limit included. Created at
    // 1000, it is found at 1899 (899 s idle), and that touch moves its start to 1899. The look-up
    // at 2798 does not touch, and this is why 2799 finds it ended: had 2798 counted as a request,
    // it would be only 1 s idle.
    t.idle_s = 900;
    std::string cookie;
    const SiteSession *s = site_session_new(&t, "alice", "admin", 1000, &cookie);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cookie.size(), 64u);
    EXPECT_EQ(s->csrf.size(), 64u);
    EXPECT_NE(s->csrf, cookie);
    // Only the cookie's digest is kept.
    EXPECT_EQ(t.by_digest.count(cookie), 0u);
    // (time of the look-up, touch, found)
    const struct {
        int64_t now;
        bool touch;
        bool found;
    } steps[] = {
        {1899, true, true},   // 899 s idle: still there, restarted
        {2798, false, true},  // 899 s again: there, not restarted
        {1500, true, true},   // the clock stepped back: found, not made younger
        {2799, false, false}, // 900 s after the last touch (1899): ended
        {2800, true, false},  // and it stays ended
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.now);
        EXPECT_EQ(site_session_find(&t, cookie, step.now, step.touch) != nullptr, step.found);
    }
    // No call to end the session was made: the look-ups that found it too old removed it from the
    // table.
    EXPECT_TRUE(t.by_digest.empty());
    EXPECT_EQ(site_session_find(&t, "", 1000), nullptr);
}

TEST(SiteSessions, LogoutOperatorRemovalAndTheBound) {
    ASSERT_EQ(site_auth_init(), 0);
    SiteSessions t;
    std::string alice1, alice2, bob;
    site_session_new(&t, "alice", "admin", 10, &alice1);
    site_session_new(&t, "alice", "admin", 11, &alice2);
    site_session_new(&t, "bob", "viewer", 12, &bob);
    // Logout ends only the session of the given cookie, so alice's other session is still found at
    // 13.
    site_session_end(&t, alice1);
    EXPECT_EQ(site_session_find(&t, alice1, 13), nullptr);
    EXPECT_NE(site_session_find(&t, alice2, 13), nullptr);
    // This goes by the operator's name and ends whatever sessions that operator has left, while
    // bob's stays.
    site_sessions_end_operator(&t, "alice");
    EXPECT_EQ(site_session_find(&t, alice2, 14), nullptr);
    ASSERT_NE(site_session_find(&t, bob, 14), nullptr);
    EXPECT_EQ(site_session_find(&t, bob, 14)->role, "viewer");
    // Past the bound the session idle longest goes.
    std::string cookie;
    // Counting from 1 leaves room for bob's session, the only one left: 1 + (SITE_SESSIONS_MAX -
    // 1) fills the table exactly, with nothing pushed out yet.
    for (size_t i = 1; i < SITE_SESSIONS_MAX; ++i)
        site_session_new(&t, "carol", "viewer", 20, &cookie);
    EXPECT_EQ(t.by_digest.size(), SITE_SESSIONS_MAX);
    (void)site_session_find(&t, bob, 30); // bob is the newest now
    // The table is full, so this login pushes out one of carol's sessions, idle since 20. Bob's
    // was created first, at 12, but last used at 30. It would be lost if the choice went by
    // creation time, which the look-up at 32 rules out.
    site_session_new(&t, "dave", "viewer", 31, &cookie);
    EXPECT_EQ(t.by_digest.size(), SITE_SESSIONS_MAX);
    EXPECT_NE(site_session_find(&t, bob, 32), nullptr);
    EXPECT_NE(site_session_find(&t, cookie, 32), nullptr);
}

TEST(SiteLoginLimiter, FailuresPastTheFreeOnesLockTheNameAndTheAddressLongerEachTime) {
    // A failure adds to the count of the name and to that of the address, and a lock on either is
    // enough to make the caller wait. The fifth failure at 100 locks until 105, so 1 s is left at
    // 104 and none at 105. From there each further failure doubles the lock: the sixth at 105
    // gives 10 s, the seventh at 115 gives 20 s.
    SiteLoginLimiter l;
    // (time, what: 'f' a failure / 'w' ask the wait, name, address, expected wait or count)
    const struct {
        int64_t now;
        char what;
        const char *name;
        const char *address;
        int64_t expected;
    } steps[] = {
        {100, 'f', "alice", "10.0.0.1", 1},
        {100, 'f', "alice", "10.0.0.1", 2},
        {100, 'f', "alice", "10.0.0.1", 3},
        {100, 'f', "alice", "10.0.0.1", 4},
        {100, 'w', "alice", "10.0.0.1", 0}, // four failures cost nothing
        {100, 'f', "alice", "10.0.0.1", 5}, // the fifth locks for 5 s
        {100, 'w', "alice", "10.0.0.1", 5},
        {104, 'w', "alice", "10.0.0.1", 1},
        // The name is locked from any address, the address for any name.
        {104, 'w', "alice", "10.0.0.2", 1},
        {104, 'w', "bob", "10.0.0.1", 1},
        {104, 'w', "bob", "10.0.0.2", 0},
        {105, 'w', "alice", "10.0.0.1", 0},
        {105, 'f', "alice", "10.0.0.1", 6}, // then 10 s, 20 s, ...
        {105, 'w', "alice", "10.0.0.1", 10},
        {115, 'f', "alice", "10.0.0.1", 7},
        {115, 'w', "alice", "10.0.0.1", 20},
    };
    for (const auto &s : steps) {
        // The sum starts with a std::string, so the char is appended as its letter and not added
        // as a number.
        SCOPED_TRACE(std::to_string(s.now) + " " + s.what + " " + s.name + " " + s.address);
        if (s.what == 'f')
            EXPECT_EQ(site_login_failed(&l, s.name, s.address, s.now), s.expected);
        else
            EXPECT_EQ(site_login_wait_s(&l, s.name, s.address, s.now), s.expected);
    }
    // The lock never passes its bound, however many failures.
    for (int i = 0; i < 40; ++i)
        (void)site_login_failed(&l, "alice", "10.0.0.1", 200);
    // These are failures 8 to 47, and plain doubling would reach 5 * 2^42 seconds. The last
    // failure and the question share the time 200, so the wait is the whole bound with nothing run
    // off yet.
    EXPECT_EQ(site_login_wait_s(&l, "alice", "10.0.0.1", 200), SITE_LOGIN_LOCK_MAX_S);
    // A success clears both; a count without a failure for a day is forgotten.
    site_login_succeeded(&l, "alice", "10.0.0.1");
    EXPECT_EQ(site_login_wait_s(&l, "alice", "10.0.0.1", 200), 0);
    // The count stops one short of using up the free failures. The next failure comes exactly
    // SITE_LOGIN_FORGET_S later and returns 1, so a count of that age is already forgotten.
    for (int i = 0; i < SITE_LOGIN_FREE_FAILURES - 1; ++i)
        (void)site_login_failed(&l, "bob", "10.0.0.3", 1000);
    EXPECT_EQ(site_login_failed(&l, "bob", "10.0.0.3", 1000 + SITE_LOGIN_FORGET_S), 1);
}

TEST(SiteLoginLimiter, TheTablesStayBounded) {
    SiteLoginLimiter l;
    // Each round uses a new name and a new address at a later time, so both tables are pushed 50
    // entries past their bound and have to drop old ones. The last index is SITE_LOGIN_ENTRIES_MAX
    // + 49.
    for (size_t i = 0; i < SITE_LOGIN_ENTRIES_MAX + 50; ++i)
        (void)site_login_failed(&l, "n" + std::to_string(i), "a" + std::to_string(i),
                                static_cast<int64_t>(i));
    EXPECT_LE(l.names.size(), SITE_LOGIN_ENTRIES_MAX);
    EXPECT_LE(l.addresses.size(), SITE_LOGIN_ENTRIES_MAX);
    // The newest is kept.
    EXPECT_EQ(l.names.count("n" + std::to_string(SITE_LOGIN_ENTRIES_MAX + 49)), 1u);
}

TEST(SiteConsoleSettings, ListenAddressesTlsAndTheirRefusals) {
    // Host, port and loopback are compared only for accepted rows; in refused rows they are
    // fillers. The empty text shows the defaults. An IPv6 address is written in brackets and kept
    // without them, port 0 is accepted, and 65536 is one past the largest port.
    const struct {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    } rows[] = {
        {"", true, "127.0.0.1", 8080, true},
        {"http_listen=off\n", true, "", 8080, true},
        {"http_listen=127.0.0.2:0\n", true, "127.0.0.2", 0, true},
        {"http_listen=[::1]:8443\n", true, "::1", 8443, true},
        {"http_listen=0.0.0.0:80\n", false, "", 0, false}, // no TLS off the loopback interface
        {"http_listen=192.0.2.1:443\nhttp_cert_file=/c.pem\nhttp_key_file=/k.pem\n", true,
         "192.0.2.1", 443, false},
        {"http_listen=[2001:db8::1]:443\nhttp_cert_file=/c.pem\nhttp_key_file=/k.pem\n", true,
         "2001:db8::1", 443, false},
        {"http_cert_file=/c.pem\n", false, "", 0, false},    // a certificate without its key
        {"http_listen=localhost:80\n", false, "", 0, false}, // an address, not a name
        {"http_listen=127.0.0.1\n", false, "", 0, false},
        {"http_listen=127.0.0.1:65536\n", false, "", 0, false},
        {"http_root=www\n", false, "", 0, false},
        {"http_session_idle_s=59\n", false, "", 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // A new configuration for each row keeps the settings of one row, such as its certificate
        // files, from reaching the next.
        SiteConfig c;
        std::string why;
        ASSERT_EQ(site_config_parse(r.text, &c, &why), r.ok ? 0 : -1) << why;
        if (!r.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(c.http_host, r.host);
        // An empty host means the console is off, so port and loopback are not checked for that
        // row.
        if (!c.http_host.empty()) {
            EXPECT_EQ(c.http_port, r.port);
            EXPECT_EQ(c.http_loopback, r.loopback);
        }
    }
}

// GoogleTest builds a new fixture for each test, so no test sees another's rows. TearDown also
// runs when SetUp fails, so the close has to cope with a store whose open failed. The directory is
// declared before the store and is therefore destroyed after it.
class SiteOperatorStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_EQ(site_store_open(&store_, (dir_.path() + "/site.db3").c_str(), &why), 0) << why;
    }
    void TearDown() override { site_store_close(&store_); }
    // Returns the store's own answer: 1 when the operator was added, 0 when the name is taken. The
    // hash is made up in the Argon2id form, which is enough because the store tests verify no
    // password.
    int add(const std::string &name, const std::string &role) {
        SiteOperator o;
        o.name = name;
        o.role = role;
        o.hash = "$argon2id$v=19$m=65536,t=2,p=1$" + name;
        return site_store_operator_add(&store_, o, "root", 100);
    }
    size_t audit_rows() {
        std::vector<SiteAudit> rows;
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_EQ(site_store_audit_list(&store_, 0, &rows), 0);
        return rows.size();
    }
    TempDir dir_;
    SiteStore store_;
};

TEST_F(SiteOperatorStoreTest, TheLastAdminStaysAndTokensGoWithTheirOperator) {
    EXPECT_EQ(add("alice", "admin"), 1);
    EXPECT_EQ(add("alice", "viewer"), 0); // exists: unchanged
    EXPECT_EQ(add("bob", "viewer"), 1);
    // Three adds but two rows: the refused second "alice" left no audit entry.
    EXPECT_EQ(audit_rows(), 2u);
    SiteOperator o;
    ASSERT_EQ(site_store_operator_get(&store_, "alice", &o), 1);
    EXPECT_EQ(o.role, "admin");
    // The result tells three cases apart: 1 removed, 0 no such operator, 2 refused because this is
    // the last admin. Bob is only a viewer, so alice is the last one here.
    EXPECT_EQ(site_store_operator_remove(&store_, "alice", "root", 101), 2);
    EXPECT_EQ(site_store_operator_get(&store_, "alice", &o), 1);
    EXPECT_EQ(audit_rows(), 2u); // a refusal writes nothing

    EXPECT_EQ(site_store_token_add(&store_, "bob", "digest-b", "root", 102), 1);
    EXPECT_EQ(site_store_token_add(&store_, "nobody", "digest-n", "root", 102), 0);
    ASSERT_EQ(site_store_token_operator(&store_, "digest-b", &o), 1);
    EXPECT_EQ(o.name, "bob");
    EXPECT_EQ(site_store_token_operator(&store_, "digest-n", &o), 0);
    EXPECT_EQ(site_store_operator_remove(&store_, "bob", "root", 103), 1);
    // The token went with bob, though only his name was given to the removal. Only the return code
    // counts here, as the reused record may still hold what an earlier call put in it.
    EXPECT_EQ(site_store_token_operator(&store_, "digest-b", &o), 0);
    EXPECT_EQ(site_store_operator_remove(&store_, "bob", "root", 103), 0);

    // With a second admin the first may go.
    EXPECT_EQ(add("carol", "admin"), 1);
    // The same call that returned 2 above now succeeds, because carol is an admin too.
    EXPECT_EQ(site_store_operator_remove(&store_, "alice", "root", 104), 1);
    std::vector<SiteOperator> all;
    ASSERT_EQ(site_store_operators(&store_, &all), 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "carol");
}

TEST_F(SiteOperatorStoreTest, AuditPagesFollowTheirCursorWithoutOverlap) {
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(site_store_audit_add(&store_, "root", "step " + std::to_string(i), 100 + i), 0);
    std::vector<std::string> seen;
    // 0 starts at the newest entry. Seven entries in pages of three come as steps 6 to 4, 3 to 1,
    // and 0; the short third page ends the loop. The limit of four pages stops the test if the
    // cursor does not move on.
    int64_t before = 0;
    for (int page = 0; page < 4; ++page) {
        std::vector<SiteAudit> rows;
        ASSERT_EQ(site_store_audit_page(&store_, before, 3, &rows), 0);
        for (const SiteAudit &a : rows)
            seen.push_back(a.what);
        if (rows.size() < 3)
            break;
        // The next page starts below this row and leaves it out; were it included, "step 4" would
        // be seen twice.
        before = rows.back().row;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"step 6", "step 5", "step 4", "step 3", "step 2",
                                              "step 1", "step 0"}));
}

TEST_F(SiteOperatorStoreTest, EntriesCountGrantsPerUnitAndHour) {
    // This unit reports a status but has no events, and must still appear in the result, with a
    // zero for each hour.
    SiteUnitStatus st;
    st.unit = "quiet";
    st.state = "online";
    ASSERT_EQ(site_store_unit_status(&store_, st), 1);
    // An event falls in hour (time - from) / 3600, and three hours are asked for. from + 3599 is
    // still hour 0, from + 7200 is hour 2, and from + 10800 is the first second outside.
    const int64_t from = 360000;
    const struct {
        const char *unit;
        int64_t time;
        const char *kind;
    } events[] = {
        {"lobby", from - 1, "granted"},        // before the first hour
        {"lobby", from, "granted"},            // hour 0
        {"lobby", from + 3599, "granted"},     // hour 0
        {"lobby", from + 3600, "refused"},     // not an entry
        {"lobby", from + 2 * 3600, "granted"}, // hour 2
        {"lobby", from + 3 * 3600, "granted"}, // past the last hour
    };
    // Each event gets its own sequence number, so none is taken for a repeat of another.
    uint64_t seq = 1;
    for (const auto &e : events) {
        SiteEventRecord r;
        r.unit = e.unit;
        r.seq = seq++;
        r.time = e.time;
        r.kind = e.kind;
        r.body = "{}";
        ASSERT_EQ(site_store_event_add(&store_, r), 1);
    }
    std::map<std::string, std::vector<int64_t>> counts;
    ASSERT_EQ(site_store_entries(&store_, from, 3, &counts), 0);
    EXPECT_EQ(counts["lobby"], (std::vector<int64_t>{2, 0, 1}));
    EXPECT_EQ(counts["quiet"], (std::vector<int64_t>{0, 0, 0}));
    // Checked last on purpose: operator[] would add a missing unit, but with an empty vector,
    // which fails the comparisons above. This line catches units that should not be there.
    EXPECT_EQ(counts.size(), 2u);
}

TEST_F(SiteOperatorStoreTest, EventPagesFollowTheirCursorAcrossEqualTimes) {
    // Ten events, two per second: the cursor (time, row) splits even a second between pages.
    for (uint64_t seq = 1; seq <= 10; ++seq) {
        SiteEventRecord r;
        r.unit = "lobby";
        r.seq = seq;
        // Sequences 1 and 2 get time 1000, and 9 and 10 get 1004. The first page, 10 to 8, ends
        // inside second 1003, which 7 shares. A cursor of time alone would either skip 7 or return
        // 8 again.
        r.time = 1000 + static_cast<int64_t>((seq - 1) / 2);
        r.kind = "granted";
        r.body = "{}";
        ASSERT_EQ(site_store_event_add(&store_, r), 1);
    }
    SiteEventFilter f;
    std::vector<uint64_t> seen;
    for (int page = 0; page < 5; ++page) {
        std::vector<SiteEventRecord> rows;
        // The 0 stays the same for each page; only the cursor in the filter moves on.
        ASSERT_EQ(site_store_events_query(&store_, f, 0, 3, &rows), 0);
        for (const SiteEventRecord &e : rows)
            seen.push_back(e.seq);
        if (rows.size() < 3)
            break;
        // Both parts must come from the same last row, since the row number only decides between
        // events of equal time.
        f.before_time = rows.back().time;
        f.before_row = rows.back().row;
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

// A search matches in the ID or in the name. Taken as a LIKE wildcard, "_" would match every user
// here, and "0%" every user with a 0 in the ID; as text each finds just one. Byte order puts
// "0a0b0c0d" last, because "a" sorts after the digit "4".
TEST_F(SiteOperatorStoreTest, UserSearchIsASubstringInAnyCaseAndTakesWildcardsAsText) {
    const struct {
        const char *id;
        const char *name;
    } users[] = {
        {"0a0b0c0d", "50% off"},    {"04A2B3C4", "5000 off"},    {"04A2B3C5", "snake_case"},
        {"04A2B3C6", "snakeXcase"}, {"04A2B3C7", "back\\slash"}, {"04A2B3C8", "Zoë"},
    };
    for (const auto &u : users)
        ASSERT_EQ(site_store_user_put(&store_, u.id, u.name, false, "root", 1), 1);
    const struct {
        const char *search;
        std::vector<std::string> ids; // in byte order of ID
    } rows[] = {
        {"", {"04A2B3C4", "04A2B3C5", "04A2B3C6", "04A2B3C7", "04A2B3C8", "0a0b0c0d"}},
        {"0%", {"0a0b0c0d"}},
        {"_", {"04A2B3C5"}},
        {"\\", {"04A2B3C7"}},
        {"SNAKE", {"04A2B3C5", "04A2B3C6"}},
        {"04a2b3c", {"04A2B3C4", "04A2B3C5", "04A2B3C6", "04A2B3C7", "04A2B3C8"}},
        {"0A0B", {"0a0b0c0d"}},
        {"zoë", {"04A2B3C8"}},
        {"ZOË", {}}, // letters beyond ASCII match in their own case only
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.search);
        std::vector<SiteUserRecord> found;
        size_t total = 0;
        // With both paging arguments 0 the whole result comes back, so the total must equal the
        // number of rows.
        ASSERT_EQ(site_store_users_list(&store_, r.search, 0, 0, &found, &total), 0);
        std::vector<std::string> ids;
        for (const SiteUserRecord &u : found)
            ids.push_back(u.id);
        EXPECT_EQ(ids, r.ids);
        EXPECT_EQ(total, r.ids.size());
        // A page of one, the second: the same order.
        ASSERT_EQ(site_store_users_list(&store_, r.search, 1, 1, &found, &total), 0);
        // The vector still holds the rows of the first call, so the call has to replace them and
        // not append. "SNAKE" goes from two rows to one; a search with a single match has no
        // second page and leaves none.
        EXPECT_EQ(found.size(), r.ids.size() > 1 ? 1u : 0u);
        // The EXPECT above does not stop the test, so the index is guarded here.
        if (r.ids.size() > 1 && !found.empty()) {
            EXPECT_EQ(found[0].id, r.ids[1]);
        }
    }
}

} // namespace
