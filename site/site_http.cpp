// door-site's HTTP server on libmicrohttpd, in the service's loop. See site_http.h.
#include "site/site_http.h"

#include "site/site_api.h"
#include "site/site_service.h"
#include "site/site_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Nothing loads unless listed here. Scripts and styles must be files of this server, since 'self'
// does not cover inline ones, and connect-src lets the pages reach the API and the live stream. A
// page that needs another kind of source needs a change here too.
constexpr const char *CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// What one request has sent so far (the library's per-request pointer).
struct Request {
    // on_request creates this on its first call for a request and on_completed deletes it. The
    // body is collected here piece by piece, then moved into the API request.
    std::string body;
    size_t limit = SITE_HTTP_BODY_MAX;
    // Once set it stays set: later pieces are still taken from the library, and the refusal is
    // sent when the body has ended.
    bool too_large = false;
};

// The monotonic clock does not jump when the system time is set, so heartbeats keep their spacing.
// Its values are good only for comparing with each other; session times use the wall clock
// instead.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void log_line(const std::string &text) {
    // Flushed at once below, because standard output is held back in a buffer when it is not a
    // terminal.
    std::printf("door-site: %s\n", site_escape(text).c_str());
    std::fflush(stdout);
}

// Reads a certificate or key file; a key (`secret`) must give no permission to group or others,
// as an agent demands of its own (a key others may read lets them be this console).
bool read_file(const std::string &path, bool secret, std::string *out, std::string *why) {
    // *out is written only on success; each failure sets *why and closes the descriptor if it was
    // opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The permissions are read from the open descriptor, not from the path, so the file checked is
    // the file read. Mode 0640 leaves 040 after the mask and is refused; 0600 leaves 0 and passes.
    if (secret && (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0)) {
        ::close(fd);
        *why = path + ": the TLS key is readable or writable by group or others";
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The reason is put together before the close, which may change errno. A result of 0
            // is the end of the file and leads on to success.
            if (n < 0)
                *why = path + ": " + std::strerror(errno);
            ::close(fd);
            if (n < 0)
                return false;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        // Bounds the memory used when the setting names the wrong file, for instance one that
        // never ends.
        if (text.size() > 1024 * 1024) {
            ::close(fd);
            *why = path + ": too large for a certificate or key";
            return false;
        }
    }
    *out = std::move(text);
    return true;
}

void common_headers(MHD_Response *r, bool api) {
    (void)MHD_add_response_header(r, "Content-Security-Policy", CSP);
    (void)MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    (void)MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    // API answers are not to be kept anywhere. Pages may be cached, but no-cache makes the browser
    // ask again before it uses a copy.
    if (api)
        (void)MHD_add_response_header(r, "Cache-Control", "no-store");
    else
        (void)MHD_add_response_header(r, "Cache-Control", "no-cache");
}

MHD_Result answer(MHD_Connection *conn, unsigned status, const std::string &content_type,
                  const std::string &body,
                  const std::vector<std::pair<std::string, std::string>> &headers, bool api) {
    // The library sends the body after this function has returned, when the caller's string may be
    // gone, so it has to copy it.
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    common_headers(r, api);
    (void)MHD_add_response_header(r, "Content-Type", content_type.c_str());
    for (const auto &[name, value] : headers)
        (void)MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result rc = MHD_queue_response(conn, status, r);
    // This drops only the reference held here; a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(r);
    return rc;
}

// `api` affects just the caching header; the body is JSON in both cases.
MHD_Result answer_error(MHD_Connection *conn, unsigned status, const std::string &words,
                        bool api = true) {
    return answer(conn, status, "application/json", "{\"error\":" + site_json_string(words) + "}",
                  {}, api);
}

// The table also decides what may be served at all: serve_file answers 404 for a path whose ending
// is not listed, so a new kind of page file needs an entry here.
const char *content_type_of(const std::string &path) {
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto &[ext, type] : types) {
        const size_t n = std::strlen(ext);
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0)
            return type;
    }
    return nullptr;
}

// Whether `path` ("/a/b.js") names a file under the root: plain names of letters, digits, '.',
// '_' and '-', none starting with '.', none empty.
bool static_path_valid(const std::string &path) {
    // Taken together the rules leave no way to climb out by name: ".." starts with a dot, and
    // empty names, backslashes and percent signs are refused.
    if (path.empty() || path[0] != '/' || path.size() > 256)
        return false;
    size_t at = 1;
    // The <= gives a path ending in '/' one more turn: for "/a/" the last start is 3, equal to the
    // size, and the empty name found there is refused. "/a/b.js" is checked as "a" and "b.js".
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string name = path.substr(at, slash - at);
        if (name.empty() || name[0] == '.')
            return false;
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-'))
                return false;
        at = slash + 1;
    }
    return true;
}

MHD_Result serve_file(SiteService *s, MHD_Connection *conn, const std::string &url) {
    // Only the root has an index page; a path naming a directory gets 404.
    const std::string path = url == "/" ? "/index.html" : url;
    const char *type = content_type_of(path);
    if (!static_path_valid(path) || !type)
        return answer_error(conn, MHD_HTTP_NOT_FOUND, "no such page", false);
    // The path brings its own leading '/', so the root needs none at its end. If the last name is
    // a link the open fails, and the answer is the same 404 as for a missing file.
    const int fd = ::open((s->config.http_root + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return answer_error(conn, MHD_HTTP_NOT_FOUND, "no such page", false);
    }
    // From here the response owns the descriptor and closes it when it is destroyed. Only when no
    // response was made is it closed here.
    MHD_Response *r = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd);
    if (!r) {
        ::close(fd);
        return MHD_NO;
    }
    common_headers(r, false);
    (void)MHD_add_response_header(r, "Content-Type", type);
    const MHD_Result rc = MHD_queue_response(conn, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return rc;
}

// ---- The live stream -------------------------------------------------------------------------

void stream_resume(SiteStream *c) {
    // The library may resume only a connection that was suspended, so the flag guards the call. It
    // is cleared first, and a second call does nothing.
    if (c->suspended) {
        c->suspended = false;
        MHD_resume_connection(c->conn);
    }
}

// The library's handle on one stream: the stream and the service whose list holds it.
struct StreamOwner {
    // The stream is known by its address, both here and in stream_free, so the list must not move
    // its elements when others are added or removed.
    SiteService *s;
    SiteStream *c;
};

// The library calls this whenever it has room for more of the stream. It hands over what fits and
// keeps the rest: with 5000 bytes queued and max 4096, it gives 4096 now and 904 next time.
ssize_t stream_read(void *cls, uint64_t /*pos*/, char *buf, size_t max) {
    SiteStream *c = static_cast<StreamOwner *>(cls)->c;
    // The end is reported only once the queue is empty, so text queued before the stream ended
    // still goes out. Whoever wants an immediate end clears `out` as well.
    if (c->out.empty()) {
        if (c->ended)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // Nothing to send: the connection waits, off the loop, until a message resumes it.
        c->suspended = true;
        // Returning 0 without suspending would have the library ask again at once and keep the
        // loop busy. The flag is set beforehand so that stream_resume knows there is something to
        // undo.
        MHD_suspend_connection(c->conn);
        return 0;
    }
    const size_t n = std::min(max, c->out.size());
    std::memcpy(buf, c->out.data(), n);
    c->out.erase(0, n);
    return static_cast<ssize_t>(n);
}

// The library calls this when it destroys the stream's response, for whatever reason the
// connection ended. It takes the stream out of the service's list, so no pointer to that stream
// may be used afterwards.
void stream_free(void *cls) {
    StreamOwner *o = static_cast<StreamOwner *>(cls);
    for (auto it = o->s->http.streams.begin(); it != o->s->http.streams.end(); ++it)
        if (&*it == o->c) {
            o->s->http.streams.erase(it);
            break;
        }
    delete o;
}

// The stream enters the list before its response exists, so that the callbacks find it. The cookie
// or token it was opened with is kept, because site_http_run checks it again at each heartbeat.
MHD_Result open_stream(SiteService *s, MHD_Connection *conn, const std::string &cookie,
                       const std::string &token) {
    if (s->http.streams.size() >= SITE_STREAMS_MAX)
        return answer_error(conn, MHD_HTTP_SERVICE_UNAVAILABLE, "too many live streams open");
    s->http.streams.emplace_back();
    SiteStream *c = &s->http.streams.back();
    c->conn = conn;
    c->cookie = cookie;
    c->token = token;
    // The first bytes go out with the headers: the browser's reconnection delay.
    c->out = "retry: 3000\n\n";
    StreamOwner *owner = new StreamOwner{s, c};
    MHD_Response *r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, stream_read, owner, stream_free);
    if (!r) {
        // Without a response the library will not call stream_free, so it is called by hand to
        // remove the list entry and the owner.
        stream_free(owner);
        return MHD_NO;
    }
    common_headers(r, true);
    (void)MHD_add_response_header(r, "Content-Type", "text/event-stream");
    const MHD_Result rc = MHD_queue_response(conn, MHD_HTTP_OK, r);
    // If queuing failed, this drops the last reference and thereby runs stream_free, so `c` and
    // `owner` must not be touched from here on.
    MHD_destroy_response(r);
    return rc;
}

// ---- Requests --------------------------------------------------------------------------------

std::string client_address(MHD_Connection *conn) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // Where the address cannot be had or is of another family, the result is "?" rather than an
    // empty string. The port is not included.
    if (!info || !info->client_addr)
        return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr *a = info->client_addr;
    if (a->sa_family == AF_INET)
        (void)inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text,
                        sizeof text);
    else if (a->sa_family == AF_INET6)
        (void)inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text,
                        sizeof text);
    return text;
}

MHD_Result collect_argument(void *cls, MHD_ValueKind /*kind*/, const char *key, const char *value) {
    auto *query = static_cast<std::map<std::string, std::string> *>(cls);
    // A name given twice keeps its last value, and one without a value ("?all") is stored with an
    // empty string.
    if (key)
        (*query)[key] = value ? value : "";
    return MHD_YES;
}

std::string header(MHD_Connection *conn, MHD_ValueKind kind, const char *name) {
    const char *v = MHD_lookup_connection_value(conn, kind, name);
    return v ? v : "";
}

// The slash is part of the test, so "/api" and "/api/users" are API paths while "/apis.js" is
// looked up as a file.
bool is_api(const std::string &url) {
    return url == "/api" || url.rfind("/api/", 0) == 0;
}

// The library calls this several times for one request: first with the headers only, then with
// each piece of the body, and finally with no data, when the answer is due. *req_cls carries the
// Request from call to call and tells the first call from the rest.
MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method,
                      const char * /*version*/, const char *upload_data, size_t *upload_data_size,
                      void **req_cls) {
    SiteService *s = static_cast<SiteService *>(cls);
    const std::string path = url ? url : "/";
    const std::string verb = method ? method : "";
    Request *req = static_cast<Request *>(*req_cls);
    // First call. A refusal is possible here, before any of the body has been read.
    if (!req) {
        req = new Request;
        *req_cls = req;
        if (path == "/api/users.csv")
            req->limit = SITE_HTTP_CSV_MAX;
        // A body announced too large is refused before it is read.
        const std::string length = header(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // The test on the number of digits comes first, so an absurdly long number is refused
        // without being converted. A body sent in chunks announces no length; it passes here and
        // is held to the limit by the count further down.
        if (!length.empty() &&
            (length.size() > 12 || std::strtoull(length.c_str(), nullptr, 10) > req->limit))
            return answer_error(conn, MHD_HTTP_CONTENT_TOO_LARGE, "the request is too large",
                                is_api(path));
        // Returning without having queued a response tells the library to go on and read the body.
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        // A body of exactly `limit` bytes is still accepted. Setting the size to 0 below reports
        // the piece as taken, also when it was dropped; otherwise the library would offer the same
        // bytes again.
        if (req->body.size() + *upload_data_size > req->limit)
            req->too_large = true;
        else
            req->body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (req->too_large)
        return answer_error(conn, MHD_HTTP_CONTENT_TOO_LARGE, "the request is too large",
                            is_api(path));
    // Everything outside the API is a file, read without asking who the client is.
    if (!is_api(path)) {
        if (verb != "GET" && verb != "HEAD")
            return answer_error(conn, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD here", false);
        return serve_file(s, conn, path);
    }
    SiteApiRequest r;
    // The API sees a HEAD as a GET; the library itself leaves the body out of the answer to a
    // HEAD.
    r.method = verb == "HEAD" ? "GET" : verb;
    r.path = path;
    (void)MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, collect_argument, &r.query);
    r.body = std::move(req->body);
    r.content_type = header(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    r.client_address = client_address(conn);
    r.cookie = header(conn, MHD_COOKIE_KIND, "door_session");
    r.authorization = header(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    r.csrf = header(conn, MHD_HEADER_KIND, "X-CSRF-Token");
    SiteApiResponse out;
    site_api_handle(s, r, &out);
    // The API decides whether the request becomes a live stream and hands over the credential it
    // was accepted with. In that case its status and body are not used.
    if (out.stream)
        return open_stream(s, conn, out.stream_cookie, out.stream_token);
    return answer(conn, static_cast<unsigned>(out.status), out.content_type, out.body, out.headers,
                  true);
}

void on_completed(void * /*cls*/, MHD_Connection * /*conn*/, void **req_cls,
                  MHD_RequestTerminationCode /*why*/) {
    // This runs for aborted requests too, so a half-received body is freed as well. The pointer
    // may still be null if no Request was made, which delete accepts.
    delete static_cast<Request *>(*req_cls);
    *req_cls = nullptr;
}

} // namespace

// A result of 0 does not mean that the console is running: when it is off the daemon stays null,
// and the other functions here then do nothing or return -1.
int site_http_start(SiteService *s, std::string *why) {
    SiteHttp &h = s->http;
    const SiteConfig &c = s->config;
    h.sessions.idle_s = c.http_session_idle_s;
    if (c.http_host.empty())
        return 0;
    if (site_auth_init() != 0) {
        *why = "console: the random source cannot be initialised";
        return -1;
    }
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // An IPv4 address has no colon, so one is enough to tell the two families apart.
    const bool ipv6 = c.http_host.find(':') != std::string::npos;
    // No flag asks for a thread, so the library works only inside MHD_run, called from the
    // service's loop. The handlers can therefore use the service's state without locks. Suspending
    // must be allowed here for stream_read to use it.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (ipv6) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(c.http_port));
        (void)inet_pton(AF_INET6, c.http_host.c_str(), &v6.sin6_addr);
        flags |= MHD_USE_IPv6;
    } else {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(c.http_port));
        (void)inet_pton(AF_INET, c.http_host.c_str(), &v4.sin_addr);
    }
    // Each item holds the option, a number and a pointer, and uses whichever of the two the option
    // calls for. The address structures may be locals because the socket is bound before
    // MHD_start_daemon returns.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, ipv6 ? static_cast<void *>(&v6) : static_cast<void *>(&v4)},
        {MHD_OPTION_CONNECTION_LIMIT, SITE_HTTP_CONNECTIONS_MAX, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, SITE_HTTP_TIMEOUT_S, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), nullptr},
    };
    if (!c.http_cert_file.empty()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *why = "console: this libmicrohttpd has no TLS";
            return -1;
        }
        // The PEM texts are kept in the service's record and not in locals, because the options
        // below pass pointers into them. They must not be changed while the daemon runs.
        if (!read_file(c.http_cert_file, false, &h.cert_pem, why) ||
            !read_file(c.http_key_file, true, &h.key_pem, why)) {
            *why = "console: " + *why;
            return -1;
        }
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(h.cert_pem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(h.key_pem.c_str())});
        h.tls = true;
    }
    // The array needs its own end mark, besides the one that closes the argument list of the call
    // below.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    h.daemon = MHD_start_daemon(flags, static_cast<uint16_t>(c.http_port), nullptr, nullptr,
                                &on_request, s, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!h.daemon) {
        *why = "console: cannot listen on " + c.http_host + ":" + std::to_string(c.http_port) +
               (errno ? std::string(": ") + std::strerror(errno) : "");
        return -1;
    }
    // With port 0 the system picks a free one, so the real port is asked for; the configured one
    // serves if the library cannot tell.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(h.daemon, MHD_DAEMON_INFO_BIND_PORT);
    h.port = info ? info->port : c.http_port;
    h.heartbeat_at_ms = now_ms() + SITE_STREAM_HEARTBEAT_MS;
    const std::string host = ipv6 ? "[" + c.http_host + "]" : c.http_host;
    log_line(std::string("console: listening on ") + (h.tls ? "https://" : "http://") + host + ":" +
             std::to_string(h.port) + "/ (files from " + c.http_root + ")");
    return 0;
}

// One epoll descriptor stands for the listening socket and all connections, so the service's loop
// watches just this one and calls site_http_run when it is ready.
int site_http_fd(const SiteService *s) {
    if (!s->http.daemon)
        return -1;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(s->http.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    return info ? info->epoll_fd : -1;
}

// How long the loop may sleep before it must call site_http_run even without traffic. With the
// heartbeat due in 12000 ms and a library timeout in 3000 ms the result is 3000; an overdue
// heartbeat gives 0.
int64_t site_http_timeout_ms(SiteService *s) {
    if (!s->http.daemon)
        return -1;
    const uint64_t now = now_ms();
    int64_t wait =
        s->http.heartbeat_at_ms > now ? static_cast<int64_t>(s->http.heartbeat_at_ms - now) : 0;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    // Anything but MHD_YES means that the library has no timeout of its own pending, and the
    // heartbeat alone sets the wait.
    if (MHD_get_timeout(s->http.daemon, &ms) == MHD_YES && static_cast<int64_t>(ms) < wait)
        wait = static_cast<int64_t>(ms);
    return wait;
}

// To be called when the descriptor is ready and when the wait from site_http_timeout_ms is over.
// Heartbeats come first, so that the library's turn at the end already sends them.
void site_http_run(SiteService *s) {
    SiteHttp &h = s->http;
    if (!h.daemon)
        return;
    if (now_ms() >= h.heartbeat_at_ms) {
        // Counted from now, not from the time that was missed, so a loop that was held up sends
        // one heartbeat and not a burst.
        h.heartbeat_at_ms = now_ms() + SITE_STREAM_HEARTBEAT_MS;
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        for (SiteStream &c : h.streams) {
            if (c.ended)
                continue;
            // A stream does not keep its session alive, and ends with it (or with its token).
            SiteOperator o;
            // A stream opened with a cookie needs its session to exist still, one opened with a
            // token needs the store to know that token. Logging out or withdrawing a token thus
            // ends the stream at the next heartbeat, not at once.
            if (!c.cookie.empty() && !site_session_find(&h.sessions, c.cookie, now, false))
                c.ended = true;
            else if (!c.token.empty() && site_store_token_operator(&s->store, c.token, &o) == 0)
                c.ended = true;
            else
                c.out += ": still here\n\n";
            // Needed in both cases: to send the heartbeat, a comment line that browsers ignore, or
            // to let stream_read see `ended` and finish the response.
            stream_resume(&c);
        }
    }
    (void)MHD_run(h.daemon);
}

// The order matters: end and wake the streams, let the library finish them, stop it, and only then
// clear the list, since stream_free still searches it while the daemon goes down.
void site_http_stop(SiteService *s) {
    SiteHttp &h = s->http;
    if (!h.daemon)
        return;
    // The library must not be stopped with a connection suspended.
    for (SiteStream &c : h.streams) {
        c.ended = true;
        // Unsent messages are dropped, so that stream_read reports the end at its next call.
        c.out.clear();
        stream_resume(&c);
    }
    // A few turns let the library pick up the resumed connections and close them. The number is
    // fixed, so a slow client cannot hold up the stop.
    for (int i = 0; i < 3; ++i)
        (void)MHD_run(h.daemon);
    for (SiteStream &c : h.streams)
        stream_resume(&c);
    MHD_stop_daemon(h.daemon);
    h.daemon = nullptr;
    h.streams.clear();
    // Sessions do not outlive the server, so operators have to sign in again after a restart.
    h.sessions.by_digest.clear();
}

// Queues one server-sent event for every stream that has not ended; the bytes leave at the
// library's next turn. `data` must be a single line, because a line feed in it would start a new
// field, and the blank line ends the event.
void site_http_broadcast(SiteService *s, const char *event, const std::string &data) {
    if (s->http.streams.empty())
        return;
    const std::string message = std::string("event: ") + event + "\ndata: " + data + "\n\n";
    for (SiteStream &c : s->http.streams) {
        if (c.ended)
            continue;
        // The limit counts what the client has not fetched yet plus the new message. Clearing the
        // queue frees its memory and brings the end forward.
        if (c.out.size() + message.size() > SITE_STREAM_QUEUE_MAX) {
            // A client that does not read is not waited for: its stream ends (it reconnects and
            // reads the log for what it missed).
            c.out.clear();
            c.ended = true;
        } else {
            c.out += message;
        }
        // A stream ended just above is woken too; left suspended, it would not notice its end.
        stream_resume(&c);
    }
}
