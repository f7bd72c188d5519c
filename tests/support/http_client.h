// A real HTTP client for the tests of door-site's console and API (libcurl): one request, its
// status, headers and body; and a console's or script's credentials (a session cookie with its
// CSRF token, or an API token) sent with each request.
#pragma once

#include <map>
#include <string>
#include <vector>

struct HttpReply {
    long status = 0; // 0: no answer (a failure is reported to the test)
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case; the last one of a name
    // The header `name` (lower case), "" when missing.
    std::string header(const std::string &name) const;
    // The text of the top-level JSON member `member` of the body (a string's text, a number's
    // digits), "" when there is none.
    std::string json(const char *member) const;
};

// Sends `method` `url` with `body` (for anything but GET and HEAD) and `headers` ("Name: value"),
// checking the server's certificate against `ca_file` when given. The path is sent as it is
// (no "../" folded away).
HttpReply http_request(const std::string &method, const std::string &url, const std::string &body,
                       const std::vector<std::string> &headers, const std::string &ca_file = "");

// One browser or script.
struct HttpClient {
    std::string base;   // "http://127.0.0.1:PORT"
    std::string cookie; // door_session's value
    std::string csrf;   // the session's CSRF token
    std::string token;  // an API token
    // `path` with the credentials (and the CSRF token, unless `with_csrf` is false).
    HttpReply call(const std::string &method, const std::string &path, const std::string &body = "",
                   bool with_csrf = true) const;
};

// Logs in at `base` as `name`. Result: the client with its cookie and CSRF token (both empty,
// and a failure reported, when the login is refused).
HttpClient http_login(const std::string &base, const std::string &name,
                      const std::string &password);

// The console's base URL from door-site's log line "console: listening on http://HOST:PORT/"
// (or https), "" when the log has none.
std::string http_base_from_log(const std::string &log);
