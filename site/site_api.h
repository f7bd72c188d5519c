// door-site's JSON API over HTTP (the console's and scripts'): one request in, one answer out.
// site_http.h carries the bytes; this module decides who asks, whether they may, and answers from
// the store and through the service's own paths (a user change is published as the command line's
// is, an open goes out as `door-site open` sends it, and both are audited with the operator).
//
// Who asks: an API token (`Authorization: Bearer TOKEN`) or a console session (the cookie
// door_session). A change made with a session needs its CSRF token in `X-CSRF-Token`. Roles: an
// admin may do everything; a viewer every GET but the operators and the audit. Errors are JSON
// {"error": words}: 400 bad input, 401 no or expired session, 403 role or CSRF, 404, 405, 409
// conflict, 413 too large, 429 slowed (with Retry-After), 500/503 the store or the broker failed.
// A request that fails changes nothing.
//
// The resources, their members and the CLI commands are listed in the README ("The console's
// API").
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct SiteService;
struct SiteEventRecord;
struct SiteUnitStatus;

struct SiteApiRequest {
    std::string method;                       // GET, POST, PUT, DELETE
    std::string path;                         // "/api/..." (decoded)
    std::map<std::string, std::string> query; // decoded arguments
    std::string body;
    std::string content_type;
    std::string client_address; // for the login limiter and the log
    std::string cookie;         // door_session ("" when none)
    std::string authorization;  // the Authorization header ("" when none)
    std::string csrf;           // X-CSRF-Token ("" when none)
};

struct SiteApiResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream = false;       // GET /api/stream allowed: site_http opens the stream
    std::string stream_cookie; // its session ("" for a token)
    std::string stream_token;  // its API token's digest ("" for a session)
};

// Answers `r` into *out.
void site_api_handle(SiteService *s, const SiteApiRequest &r, SiteApiResponse *out);

// The JSON of an access event (as the API and the stream show it).
std::string site_api_event_json(const SiteEventRecord &e);
// The JSON of unit `st` (as /api/units and the stream show it). Result "" when the store fails.
std::string site_api_unit_json(SiteService *s, const SiteUnitStatus &st);
