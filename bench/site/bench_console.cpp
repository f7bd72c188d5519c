// The console's server side at the scale of a large site: door-site (the build's) with 10^5
// users and an access log of 10^7 events, its HTTP API asked by a real HTTP client (libcurl,
// one kept-alive connection, on this machine's loopback), and many consoles following the live
// stream while units send events through a real Mosquitto broker. Everything lives in one
// temporary directory under /tmp, removed at the end and on Ctrl-C (every child is killed first).
//
//   bench_console [--users N] [--events N] [--queries N] [--streams N] [--rate R] [--load-s S]
//                 [--quick] [--out FILE]
//
// Measurements:
//   people   GET /api/users?q=TEXT&limit=50 (the People page's search as an operator types: a
//            part of a user's name, 1 to 6 letters), and the first page with no text: time from
//            the request to the whole answer, p50 / p99 over --queries
//   log      GET /api/events?limit=100 (the Log page's first page), and the same for one unit and
//            for a part of a name
//   stream   --streams consoles on GET /api/stream while the units send --rate events a second
//            for --load-s seconds (QoS 1, to door-site's kept session): door-site's CPU share
//            and memory with no console and with them, and the delay from the unit's publish to
//            each console's copy of the event, p50 / p99 / max
// The log is built in process with the store's own site_store_event_add, as bench_door_site
// builds it.
#include "agent/outbox.h"
#include "app/site_events.h"
#include "bench/support/bench_root.h"
#include "bench/support/site_bench.h"
#include "site/site_store.h"
#include "site/site_text.h"
#include "tests/support/processes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace site_bench;

// Fill commits once per this many events rather than once per event, since SQLite makes each
// commit durable on its own and that cost would dominate the load. 10,000,000 events make 100
// transactions.
constexpr size_t EVENTS_PER_TRANSACTION = 100000;
// Numbers the units 0 to 49, which unit_name turns into door-00 to door-49.
constexpr size_t UNITS = 50;
// Start of the range for known users. The refused events in fill take their IDs from 0x30000000
// upwards, so the two ranges stay apart while there are fewer than 0x10000000 users.
constexpr uint32_t USER_ID_BASE = 0x20000000;

// Defaults are the large-site run. The --quick callback in main lowers all the sizes except the
// rate, and main rejects values that the measurements could not divide by or pick from.
struct Options {
    size_t users = 100000;
    size_t events = 10000000;
    size_t queries = 300;
    size_t streams = 100;
    int rate = 50;
    int load_s = 30;
    std::string out;
};

std::string unit_name(size_t k) {
    return format("door-%02zu", k);
}

// Eight upper-case hex digits, so user 1000 is 200003E8. The live events in send_events use the
// same function, and so name users that fill imported.
std::string user_id(size_t k) {
    return format("%08X", USER_ID_BASE + static_cast<uint32_t>(k));
}

// A name of two of a few hundred given and family names each, different per user.
std::string user_name(size_t k) {
    static const char *given[] = {"Anna", "Ben",  "Clara", "David", "Elif", "Farid", "Greta",
                                  "Hugo", "Ines", "Jonas", "Kemal", "Lena", "Mira",  "Noah",
                                  "Olga", "Paul", "Rosa",  "Sami",  "Tara", "Uwe"};
    static const char *family[] = {"Keller", "Nowak",  "Silva",  "Meyer", "Rossi", "Dubois",
                                   "Jensen", "Novak",  "Costa",  "Weber", "Berg",  "Laine",
                                   "Horvat", "Ozturk", "Moreau", "Schmid"};
    // The two lists give 20 x 16 = 320 pairs before they repeat, and the trailing number keeps
    // names unique. User 345 takes given[5] and family[17 % 16 = 1], which gives "Farid Nowak
    // 345". The shortest possible name has 10 characters, which the random cuts in measure_queries
    // rely on.
    return format("%s %s %zu", given[k % 20], family[(k / 20) % 16], k);
}

// Returns the whole file, or an empty string if it cannot be opened, so callers cannot tell a
// missing file from an empty one.
std::string slurp(const std::string &path) {
    std::string text;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[8192];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// ---- HTTP ------------------------------------------------------------------------------------

size_t to_string_sink(char *p, size_t size, size_t n, void *user) {
    // libcurl may deliver one body in several calls, so each piece is appended. Returning anything
    // other than the size offered would make libcurl abort the transfer.
    static_cast<std::string *>(user)->append(p, size * n);
    return size * n;
}

// One easy handle serves every query, which is what lets libcurl keep the connection open between
// requests. The header list belongs to this struct and must stay allocated while requests run,
// because libcurl keeps only the pointer to it.
struct HttpClient {
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    std::string base;
};

void http_open(HttpClient *h, const std::string &base, const std::string &token) {
    h->curl = curl_easy_init();
    h->base = base;
    h->headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(h->curl, CURLOPT_HTTPHEADER, h->headers);
    curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, to_string_sink);
    curl_easy_setopt(h->curl, CURLOPT_TIMEOUT, 120L);
}

void http_close(HttpClient *h) {
    curl_slist_free_all(h->headers);
    curl_easy_cleanup(h->curl);
}

// GETs `path`. Result: the status (0 on failure) and the body in *body.
long http_get(HttpClient *h, const std::string &path, std::string *body) {
    body->clear();
    // libcurl copies the URL string when the option is set, so a local is enough. The body pointer
    // is not copied, and must stay valid until the transfer ends.
    const std::string url = h->base + path;
    curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h->curl, CURLOPT_WRITEDATA, body);
    // Stays 0 when the transfer itself fails, for example on a refused connection or the 120 s
    // time-out, so a caller that compares with 200 catches both transport and HTTP errors.
    long status = 0;
    if (curl_easy_perform(h->curl) == CURLE_OK)
        curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Percent-encodes every byte that is not a letter or digit, which is more than a query string
// strictly needs but never too little: "na K" becomes "na%20K". Going through unsigned char keeps
// the argument of isalnum in its valid range.
std::string url_text(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c))
            out.push_back(static_cast<char>(c));
        else
            out += format("%%%02X", c);
    }
    return out;
}

// ---- door-site ---------------------------------------------------------------------------------

struct SiteProc {
    std::string dir;
    std::string config;
    std::string database;
    std::string log;
    // Stays -1 until site_start has spawned the server, and main uses this to decide whether there
    // is a child to stop.
    pid_t pid = -1;
    // Known only after the server has reported its port, so nothing can send HTTP requests before
    // site_start succeeds.
    std::string base;
};

// Runs one door-site command to its end, with `input` on its standard input and its standard
// output returned in *out, which is replaced even when the command fails. It needs the
// configuration file that site_start writes. The arguments go to the shell unquoted, so they must
// hold no spaces or shell characters.
bool site_run(SiteProc *s, const std::vector<std::string> &args, const std::string &input,
              std::string *out) {
    const std::string in_path = s->dir + "/cli.in";
    const std::string out_path = s->dir + "/cli.out";
    std::ofstream(in_path) << input;
    std::string command = std::string(DOOR_SITE_PATH) + " --config " + s->config;
    for (const std::string &a : args)
        command += " " + a;
    // Standard error is appended to the server's own log, so a failed command leaves its message
    // where the final "see" line of main points.
    command += " <" + in_path + " >" + out_path + " 2>>" + s->log;
    const int rc = std::system(command.c_str());
    *out = slurp(out_path);
    return rc == 0;
}

bool site_start(SiteProc *s, int broker_port) {
    {
        // The inner block closes the stream, and so flushes the file, before the server is started
        // and reads it. Port 0 in http_listen lets the system choose a free port.
        std::ofstream conf(s->config);
        conf << "broker_port=" << broker_port << "\nprefix=" << PREFIX
             << "\ndatabase=" << s->database << "\ncontrol_socket=" << s->dir
             << "/control.sock\nhttp_listen=127.0.0.1:0\nhttp_root=" << s->dir << "\n";
    }
    ::chmod(s->config.c_str(), 0600);
    s->pid = child_spawn({DOOR_SITE_PATH, "--config", s->config, "serve"}, s->log);
    const char *head = "console: listening on http://127.0.0.1:";
    // A large user table takes time to reconcile, hence the limit of ten minutes. On a time-out
    // the pid stays set, so main still stops the child.
    if (!wait_until([&] { return log_count(s->log, "users reconciled") > 0; },
                    std::chrono::seconds(600), std::chrono::milliseconds(20)))
        return false;
    const std::string text = slurp(s->log);
    const size_t at = text.find(head);
    if (at == std::string::npos)
        return false;
    // The chosen port is read back from the log line: atoi starts right behind the text in `head`
    // and stops at the first character that is not a digit.
    s->base =
        "http://127.0.0.1:" + std::to_string(std::atoi(text.c_str() + at + std::strlen(head)));
    return true;
}

// ---- The log -----------------------------------------------------------------------------------

bool fill(const SiteProc &site, const Options &o) {
    // Writes the database directly through the store's own functions. main calls this before it
    // starts door-site, and the store is closed again on every path, so the server opens a
    // finished database.
    SiteStore store;
    std::string why;
    if (site_store_open(&store, site.database.c_str(), &why) != 0) {
        row("fill", "FAILED: " + why);
        return false;
    }
    (void)sqlite3_exec(store.db, "PRAGMA cache_size = -2000000", nullptr, nullptr, nullptr);
    std::vector<SiteCsvUser> users;
    for (size_t k = 0; k < o.users; ++k)
        users.push_back({user_id(k), user_name(k), k % 10 == 0, k + 2});
    SiteImportResult imported;
    // Users are imported as of 366 days ago and the first event lies 364 days back, so every user
    // is older than every event.
    const int64_t now = ::time(nullptr);
    if (site_store_users_import(&store, users, "bench", now - 366 * 86400, &imported) != 0) {
        row("fill", "FAILED: users: " + store.error);
        site_store_close(&store);
        return false;
    }
    // The fixed seed makes the choice of units, users and refusals the same on every run with the
    // same options; only the times move with the clock.
    std::mt19937_64 rng(20270104);
    const int64_t first = now - 364 * 86400;
    // Spreads the events evenly from 364 days ago to ten minutes ago. With 10,000,000 events that
    // is 31,449,000 s / 10,000,000, about 3.14 s between two of them, so times rise with `done`
    // and many units interleave.
    const double step = static_cast<double>(now - 600 - first) / static_cast<double>(o.events);
    // Each unit counts its own events from 1, so a pair of unit and sequence number occurs only
    // once.
    std::vector<uint64_t> seqs(UNITS, 0);
    const auto start = Clock::now();
    size_t done = 0;
    bool ok = true;
    // One pass is one transaction. A failed insert clears `ok`, which skips the COMMIT and ends
    // the loop, and the error text is reported after it.
    while (ok && done < o.events) {
        ok = sqlite3_exec(store.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        const size_t end = std::min(o.events, done + EVENTS_PER_TRANSACTION);
        for (; ok && done < end; ++done) {
            const size_t unit = rng() % UNITS;
            // About 3 in 100 events are refusals. Their IDs come from a separate pool of 100,000
            // that belongs to no imported user.
            const bool refused = rng() % 100 < 3;
            SiteEventRecord e;
            e.unit = unit_name(unit);
            e.seq = ++seqs[unit];
            e.time = first + static_cast<int64_t>(static_cast<double>(done) * step);
            e.kind = refused ? "refused" : "granted";
            e.user_id = refused
                            ? format("%08X", 0x30000000u + static_cast<uint32_t>(rng() % 100000))
                            : user_id(rng() % o.users);
            e.received_at = e.time;
            // The stored body is produced by the units' own formatter from the same values as the
            // columns, so the two agree.
            OutboxEvent sent{};
            sent.seq = e.seq;
            sent.time_s = e.time;
            sent.kind = refused ? SITE_EVENT_REFUSED : SITE_EVENT_GRANTED;
            sent.id = e.user_id;
            e.body = outbox_event_json(e.unit, sent);
            // Anything other than 1 counts as a failure, so the loop cannot finish with fewer
            // events than asked for.
            ok = site_store_event_add(&store, e) == 1;
        }
        ok = ok && sqlite3_exec(store.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (done % 1000000 == 0 || done == o.events)
            std::printf("  %zu events stored, %.0f s\n", done, seconds_since(start));
    }
    // Every unit has a status, as at a running site.
    for (size_t u = 0; ok && u < UNITS; ++u) {
        SiteUnitStatus st;
        st.unit = unit_name(u);
        st.at = now;
        st.state = "online";
        st.door = "closed";
        st.users = "complete";
        ok = site_store_unit_status(&store, st) >= 0;
    }
    (void)sqlite3_exec(store.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    if (!ok)
        row("fill", "FAILED: " + store.error);
    site_store_close(&store);
    note(format("log: %zu users and %zu events over a year at %zu units, stored in %.0f s", o.users,
                o.events, UNITS, seconds_since(start)));
    return ok;
}

// Times each kind of request --queries times over one connection. The kinds take turns instead of
// running in blocks, so a slow moment on the machine spreads over all of them.
void measure_queries(HttpClient *h, const Options &o) {
    std::mt19937_64 pick(7);
    struct Query {
        // `path` is called anew for each request, so searches vary from one to the next. `goal`
        // marks the kinds judged against 50 ms; the others are reported without a verdict.
        const char *what;
        std::function<std::string()> path;
        bool goal;
        std::vector<double> ms{};
        size_t failed = 0;
    };
    const auto part = [&] {
        const std::string name = user_name(pick() % o.users);
        const size_t len = 1 + pick() % 6;
        // Every start that leaves room for `len` characters is possible. For "Ben Keller 1" (12
        // characters) and a length of 6 that is 0 to 6. The cut may hold the space or digits,
        // which is why it goes through url_text.
        const size_t at = pick() % (name.size() - len + 1);
        return name.substr(at, len);
    };
    std::vector<Query> queries = {
        {"People: search as one types (1 to 6 characters of a name, `GET "
         "/api/users?q=TEXT&limit=50`)",
         [&] { return "/api/users?limit=50&q=" + url_text(part()); }, true},
        {"People: the first page, no text (`GET /api/users?limit=50`)",
         [] { return std::string("/api/users?limit=50"); }, true},
        {"Log: the first page (`GET /api/events?limit=100`)",
         [] { return std::string("/api/events?limit=100"); }, true},
        {"Log: a unit's first page (`GET /api/events?unit=U&limit=100`)",
         [&] { return "/api/events?limit=100&unit=" + unit_name(pick() % UNITS); }, true},
        {"Log: a part of a name, 3 to 6 letters (`GET /api/events?q=TEXT&limit=100`; "
         "informational)",
         [&] {
             const std::string name = user_name(pick() % o.users);
             const size_t len = 3 + pick() % 4;
             // The cut starts no later than the first space, so it always touches the given name
             // or the space behind it and can run on into the family name.
             const size_t at = pick() % (name.find(' ') + 1);
             return "/api/events?limit=100&q=" + url_text(name.substr(at, len));
         },
         false},
        {"Chart: a week's entries per hour (`GET /api/stats/entries?hours=168`; informational)",
         [] { return std::string("/api/stats/entries?hours=168"); }, false},
    };
    std::string body;
    for (Query &q : queries) // the page cache's first fill, not counted
        (void)http_get(h, q.path(), &body);
    for (size_t n = 0; n < o.queries; ++n)
        for (Query &q : queries) {
            // Built before the clock starts, so that making up the text is not part of the
            // measured time.
            const std::string path = q.path();
            const auto t = Clock::now();
            const long status = http_get(h, path, &body);
            // Failed requests are timed too, but a single one turns the verdict of its row to NO.
            q.ms.push_back(seconds_since(t) * 1000);
            if (status != 200)
                ++q.failed;
        }
    for (const Query &q : queries) {
        const double p99 = percentile(q.ms, 0.99);
        row(format("%s, %zu times", q.what, q.ms.size()),
            format("p50 %.1f ms, p99 %.1f ms, max %.1f ms%s", percentile(q.ms, 0.5), p99,
                   percentile(q.ms, 1.0), q.failed ? format("; %zu FAILED", q.failed).c_str() : ""),
            q.goal ? "p99 < 50 ms" : "",
            q.goal ? (q.failed == 0 && p99 >= 0 && p99 < 50 ? "yes" : "NO") : "");
    }
}

// ---- The live stream ---------------------------------------------------------------------------

// The consoles: one curl multi handle with a stream each, read on a thread of its own; each
// event's arrival time by its sequence number.
struct Consoles {
    CURLM *multi = nullptr;
    std::vector<CURL *> easy;
    curl_slist *headers = nullptr;
    struct Sink {
        // Bytes received after the last complete message, kept until the rest arrives.
        std::string pending;
        std::vector<std::pair<uint64_t, Clock::time_point>> seen;
    };
    std::vector<Sink> sinks;
    std::atomic<bool> stop{false};
    // Held by the reader while libcurl runs, and therefore while stream_sink writes the sinks.
    // Other threads must take it before they read them.
    std::mutex mutex;
    std::thread reader;
};

// Cuts one console's stream into messages, which end at a blank line as server-sent events do. A
// message may be split over several calls, and one call may complete several.
size_t stream_sink(char *p, size_t size, size_t n, void *user) {
    auto *s = static_cast<Consoles::Sink *>(user);
    s->pending.append(p, size * n);
    // Taken once per call, so all messages completed by the same piece get the same arrival time.
    const auto now = Clock::now();
    for (size_t at; (at = s->pending.find("\n\n")) != std::string::npos;) {
        const std::string message = s->pending.substr(0, at);
        s->pending.erase(0, at + 2);
        const size_t seq = message.find("\"seq\":");
        // Only messages that begin with the access event type count. The offset 6 is the length of
        // "seq": with its quotes and colon, so parsing starts at the number's first digit.
        if (message.rfind("event: access", 0) == 0 && seq != std::string::npos)
            s->seen.emplace_back(std::strtoull(message.c_str() + seq + 6, nullptr, 10), now);
    }
    return size * n;
}

void consoles_open(Consoles *c, const std::string &base, const std::string &token, size_t n) {
    c->multi = curl_multi_init();
    c->headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    // Sized once, before any address is taken: each easy handle keeps a pointer to its sink, and
    // growing the vector later would move them.
    c->sinks.resize(n);
    const std::string url = base + "/api/stream";
    for (size_t i = 0; i < n; ++i) {
        // Unlike http_open, no total time-out is set, since a stream has to stay open for the
        // whole load.
        CURL *e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headers);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, stream_sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &c->sinks[i]);
        curl_multi_add_handle(c->multi, e);
        c->easy.push_back(e);
    }
    // The thread works on *c through its address, so the struct must stay in place until
    // consoles_close has joined it.
    c->reader = std::thread([c] {
        int running = 1;
        // Also ends by itself once no transfer is left, for example when the server has closed
        // every stream.
        while (!c->stop && running > 0) {
            std::lock_guard<std::mutex> lock(c->mutex);
            curl_multi_perform(c->multi, &running);
            // Waits for socket activity for at most 50 ms, which bounds how long a request to stop
            // goes unnoticed.
            curl_multi_poll(c->multi, nullptr, 0, 50, nullptr);
        }
    });
}

void consoles_close(Consoles *c) {
    // The reader has to be gone before the handles are touched, because a multi handle must not be
    // used by two threads at once. The shared header list is freed only after every handle that
    // points to it.
    c->stop = true;
    if (c->reader.joinable())
        c->reader.join();
    for (CURL *e : c->easy) {
        curl_multi_remove_handle(c->multi, e);
        curl_easy_cleanup(e);
    }
    curl_slist_free_all(c->headers);
    curl_multi_cleanup(c->multi);
}

// Publishes `rate` events a second for `seconds` as units do; the send time of each, by seq.
std::map<uint64_t, Clock::time_point> send_events(int port, int rate, int seconds,
                                                  uint64_t first_seq) {
    std::map<uint64_t, Clock::time_point> sent;
    mosquitto *m = mosquitto_new("bench-console-unit", true, nullptr);
    if (!m || mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        row("stream", "FAILED: no broker connection");
        return sent;
    }
    (void)mosquitto_loop_start(m);
    const auto start = Clock::now();
    const int total = rate * seconds;
    for (int i = 0; i < total; ++i) {
        // Each due time is counted from the start and not from the previous send, so delays do not
        // add up: at 50 events/s, event 75 is due at 1.5 s. The cast comes before the
        // multiplication, which would overflow an int from i = 2148 on.
        const auto due =
            start + std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / rate);
        std::this_thread::sleep_until(due);
        const uint64_t seq = first_seq + static_cast<uint64_t>(i);
        const std::string unit = unit_name(0);
        // The modulo keeps the user among the first 1000, all of them imported, because main
        // refuses fewer than 1000 users.
        const std::string body = "{\"unit\":\"" + unit + "\",\"seq\":" + std::to_string(seq) +
                                 ",\"time\":" + std::to_string(::time(nullptr)) +
                                 ",\"event\":\"granted\",\"id\":\"" + user_id(seq % 1000) + "\"}";
        // Noted before the publish call, so the delay includes the client library and the broker
        // as well as door-site.
        sent[seq] = Clock::now();
        (void)mosquitto_publish(m, nullptr,
                                (std::string(PREFIX) + "/units/" + unit + "/events").c_str(),
                                static_cast<int>(body.size()), body.data(), 1, false);
    }
    // Gives the last messages time to be acknowledged and to reach the consoles before the caller
    // counts what arrived.
    sleep_ms(2000);
    // The disconnect has to come first: stopping the loop without force waits for the network
    // thread, which ends only after a disconnect.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return sent;
}

void measure_stream(const SiteProc &site, int port, const std::string &token, const Options &o) {
    // door-site alone under the load, then with the consoles.
    uint64_t seq = 100000000;
    // The round with no consoles is the baseline for the second. Numbers start at 100,000,000,
    // above those fill gives out at the default size, and `seq` moves on after each round, so the
    // second round repeats none of the first.
    for (const size_t consoles : {size_t{0}, o.streams}) {
        Consoles c;
        if (consoles > 0)
            consoles_open(&c, site.base, token, consoles);
        // Lets the streams connect and the process settle before the memory and CPU baselines are
        // read.
        sleep_ms(2000);
        const long long rss_before = proc_value(site.pid, "status", "VmRSS:");
        const double cpu0 = proc_cpu_s(site.pid);
        const auto t0 = Clock::now();
        const auto sent = send_events(port, o.rate, o.load_s, seq);
        // CPU seconds used divided by the elapsed time of the whole send_events call, its closing
        // wait included: 3.2 s used in 32 s is 10% of one core.
        const double cpu = (proc_cpu_s(site.pid) - cpu0) / seconds_since(t0);
        const long long rss = proc_value(site.pid, "status", "VmRSS:");
        // The kernel's peak since the process started, so it also covers start-up and the earlier
        // queries, not just this load.
        const long long hwm = proc_value(site.pid, "status", "VmHWM:");
        seq += sent.size();
        std::vector<double> delay_ms;
        size_t missing = 0;
        if (consoles > 0) {
            std::lock_guard<std::mutex> lock(c.mutex);
            for (const Consoles::Sink &s : c.sinks) {
                // Each console should have received every event, so copies are matched per
                // console: 100 consoles and 1500 events make 150,000 expected copies. Each one
                // adds either a delay or one to `missing`.
                std::map<uint64_t, Clock::time_point> got(s.seen.begin(), s.seen.end());
                for (const auto &[n, at] : sent) {
                    auto it = got.find(n);
                    if (it == got.end())
                        ++missing;
                    else
                        delay_ms.push_back(
                            std::chrono::duration<double, std::milli>(it->second - at).count());
                }
            }
        }
        if (consoles > 0)
            consoles_close(&c);
        // The inner format result is a temporary that lives until this whole call ends, so its
        // c_str() is still valid when the outer format reads it.
        row(format("%zu consoles on the live stream, %d events/s for %d s", consoles, o.rate,
                   o.load_s),
            format("door-site CPU %.1f%% of one core; VmRSS %.1f MiB (%.1f MiB before the load), "
                   "VmHWM %.1f MiB%s",
                   cpu * 100, static_cast<double>(rss) / 1024,
                   static_cast<double>(rss_before) / 1024, static_cast<double>(hwm) / 1024,
                   consoles == 0
                       ? ""
                       : format("; publish to console p50 %.1f ms, p99 %.1f ms, max %.1f ms; %zu "
                                "copies missing",
                                percentile(delay_ms, 0.5), percentile(delay_ms, 0.99),
                                percentile(delay_ms, 1.0), missing)
                             .c_str()));
    }
}

int usage() {
    std::fprintf(stderr, "usage: bench_console [--users N] [--events N] [--queries N] "
                         "[--streams N] [--rate R] [--load-s S] [--quick] [--out FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // Line buffering shows progress at once even when the output goes to a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Writing to a connection that the other side has closed then returns an error instead of
    // killing the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    const bool read = bench_options_read(argc, argv,
                                         {
                                             {"--users", &o.users},
                                             {"--events", &o.events},
                                             {"--queries", &o.queries},
                                             {"--streams", &o.streams},
                                             {"--rate", &o.rate},
                                             {"--load-s", &o.load_s},
                                             {"--out", &o.out},
                                         },
                                         [&o] {
                                             o.users = 2000;
                                             o.events = 100000;
                                             o.queries = 30;
                                             o.streams = 10;
                                             o.load_s = 5;
                                         });
    if (!read)
        return usage();
    // The lower bound on users matches the modulo in send_events. A rate of 0 would divide by zero
    // there, and zero events would do so in fill.
    if (o.users < 1000 || o.events == 0 || o.queries == 0 || o.streams == 0 || o.rate < 1 ||
        o.load_s < 1)
        return usage();
    BenchRoot root("bench_console");
    if (!root.ok()) {
        std::fprintf(stderr, "bench_console: cannot make its directory under /tmp\n");
        return 1;
    }
    stop_signals_handle("bench_console", root.path());
    std::printf("bench_console: working in %s\n", root.path().c_str());
    // Both libraries are initialised here, while the benchmark has started no threads of its own.
    mosquitto_lib_init();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto start = Clock::now();
    SiteProc site;
    site.dir = root.path() + "/door-site";
    ::mkdir(site.dir.c_str(), 0700);
    site.config = site.dir + "/site.conf";
    site.database = site.dir + "/site.db3";
    site.log = site.dir + "/door-site.log";
    Broker broker;
    broker.dir = root.path();
    std::string token;
    // The order matters: the database is filled before the server opens it, the server needs the
    // broker's port, and the operator commands need the configuration written by site_start. The
    // first failure skips the rest. `token` first receives the output of "operator add", which the
    // second command then replaces.
    if (fill(site, o) && broker_start(&broker) && site_start(&site, broker.port) &&
        site_run(&site, {"operator", "add", "bench", "--role", "admin"}, "bench password\n",
                 &token) &&
        site_run(&site, {"operator", "token", "bench"}, "", &token) && token.size() > 64) {
        // Only the first 64 characters of the command's output go into the Authorization header;
        // whatever follows them is dropped.
        token.resize(64);
        HttpClient h;
        http_open(&h, site.base, token);
        measure_queries(&h, o);
        http_close(&h);
        measure_stream(site, broker.port, token, o);
    } else {
        row("setup", "FAILED: see " + site.log);
    }
    // Reached after success and failure alike, so whichever children did start are stopped. The
    // server goes first, while its broker is still running.
    if (site.pid > 0)
        child_stop(&site.pid, SIGTERM, std::chrono::seconds(60));
    if (broker.pid > 0)
        broker_stop(&broker);
    std::string text =
        format("console benchmark: door-site with %zu users and %zu events, asked "
               "over HTTP on this machine's loopback; %u CPUs visible; whole run "
               "%.0f s\n\n",
               o.users, o.events, std::thread::hardware_concurrency(), seconds_since(start));
    text += report_rows();
    curl_global_cleanup();
    return report_print(text, o.out, "bench_console");
}
