// door-site's HTTP server: the operators' console (its files, from the setting http_root) and
// the JSON API (site_api.h), served by GNU libmicrohttpd inside the service's own poll loop: the
// library's epoll descriptor is one more descriptor of the loop and every callback runs on the
// service's one thread, so the API reaches the store as the rest of the service does.
//
// It listens where http_listen says (127.0.0.1:8080 by default); with http_cert_file and
// http_key_file it speaks HTTPS only (required off the loopback interface, site_config.h).
// Every answer carries the console's Content-Security-Policy (no inline script, nothing from
// elsewhere), nosniff and no-referrer; the API's are never cached.
//
// Requests: a body is read up to SITE_HTTP_BODY_MAX bytes (SITE_HTTP_CSV_MAX for a users CSV),
// beyond which the answer is 413 and nothing of it is looked at. Static files: GET and HEAD of a
// path of plain names under http_root ("/" is index.html); no name starting with '.', no link
// followed at the last step, no directory listing.
//
// The live stream (GET /api/stream) is a server-sent-event response per client whose bytes wait
// in the client's queue: an empty queue suspends the connection, a new message resumes it. A
// client whose queue passes SITE_STREAM_QUEUE_MAX (it does not read) is let go; every
// SITE_STREAM_HEARTBEAT_MS each stream gets a comment line, and a stream whose session has ended
// (logout, idle time-out, operator removed) or whose API token is gone is closed then.
#pragma once

#include "site/site_auth.h"
#include "site/site_store.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;
struct SiteService;

constexpr size_t SITE_HTTP_BODY_MAX = 64 * 1024;
constexpr size_t SITE_HTTP_CSV_MAX = 16 * 1024 * 1024;
constexpr unsigned SITE_HTTP_CONNECTIONS_MAX = 512;
constexpr unsigned SITE_HTTP_TIMEOUT_S = 60;
constexpr size_t SITE_STREAMS_MAX = 256;
constexpr size_t SITE_STREAM_QUEUE_MAX = 1024 * 1024;
constexpr uint64_t SITE_STREAM_HEARTBEAT_MS = 15 * 1000;

// One live stream.
struct SiteStream {
    MHD_Connection *conn = nullptr;
    std::string out;        // bytes not yet handed to the library
    bool suspended = false; // waiting for a message
    bool ended = false;     // ends once `out` is sent
    std::string cookie;     // the session it belongs to ("" for an API token's)
    std::string token;      // the digest of the API token it belongs to ("" for a session's)
};

struct SiteHttp {
    MHD_Daemon *daemon = nullptr;
    int port = 0; // the port it listens on (the one picked for http_listen port 0)
    bool tls = false;
    std::string cert_pem; // read at the start (the service may lose access to the files later)
    std::string key_pem;
    SiteSessions sessions;
    SiteLoginLimiter logins;
    std::list<SiteStream> streams; // a list: the library holds pointers to its entries
    uint64_t heartbeat_at_ms = 0;
};

// Starts the server of `s->config` (nothing when http_listen is off). Result 0, or -1 with the
// reason in *why (nothing left open).
int site_http_start(SiteService *s, std::string *why);
// The descriptor the loop polls for the server (-1 when it is off), and how long the loop may
// wait before site_http_run is due (ms; -1 for no bound).
int site_http_fd(const SiteService *s);
int64_t site_http_timeout_ms(SiteService *s);
// Does what the server's connections and timers are ready for.
void site_http_run(SiteService *s);
// Ends every stream, closes every connection and the server.
void site_http_stop(SiteService *s);

// Queues a server-sent event (`event` name, one line of JSON `data`) for every stream.
void site_http_broadcast(SiteService *s, const char *event, const std::string &data);
