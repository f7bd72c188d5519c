// Who may use door-site's console and API: the operators' passwords (Argon2id strings from
// libsodium, never the password itself), API tokens (random, kept only as SHA-256 digests), the
// console's sessions and the slowing of failed logins.
//
// Sessions live in memory only (a restart logs every console out). A session is found by the
// digest of its cookie, so that neither a lookup's time nor a dump of the table gives a cookie
// away; it ends after `idle_s` seconds without a request, at a logout, or when its operator is
// removed.
//
// Failed logins are counted per operator name and per client address. The first
// SITE_LOGIN_FREE_FAILURES of either cost nothing; each further one locks that name or address
// for SITE_LOGIN_FIRST_LOCK_S seconds, doubled with each failure up to SITE_LOGIN_LOCK_MAX_S.
// While locked, a login is refused without its password being looked at. A successful login
// clears both counts; a count with no failure for SITE_LOGIN_FORGET_S is forgotten.
//
// Every function takes the time as a parameter (epoch seconds), so that a test runs the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

constexpr size_t SITE_OPERATOR_NAME_MAX = 64;
constexpr size_t SITE_PASSWORD_MIN = 8;
constexpr size_t SITE_PASSWORD_MAX = 1024;
constexpr size_t SITE_SESSIONS_MAX = 1000;
constexpr int SITE_LOGIN_FREE_FAILURES = 5;
constexpr int64_t SITE_LOGIN_FIRST_LOCK_S = 5;
constexpr int64_t SITE_LOGIN_LOCK_MAX_S = 900;
constexpr int64_t SITE_LOGIN_FORGET_S = 86400;
constexpr size_t SITE_LOGIN_ENTRIES_MAX = 10000;

// Initialises libsodium (its random source). Result 0, or -1.
[[nodiscard]] int site_auth_init();

// Whether `name` may name an operator: 1 to 64 bytes of letters, digits, '.', '_', '-', '@'.
bool site_operator_name_valid(const std::string &name);
// Whether `role` is "admin" or "viewer".
bool site_role_valid(const std::string &role);
// Whether `password` may be an operator's: 8 to 1024 bytes of UTF-8 without control characters.
// Result true, or false with the reason in *why.
bool site_password_acceptable(const std::string &password, std::string *why);

// The Argon2id string of `password` (libsodium's interactive limits). Result 0, or -1 (out of
// memory).
[[nodiscard]] int site_password_hash(const std::string &password, std::string *out);
// Whether `password` matches the Argon2id string `hash`. An empty `hash` (no such operator)
// costs as much as a real one and never matches, so a name's existence does not show in the
// answer's time.
bool site_password_verify(const std::string &hash, const std::string &password);

// `bytes` bytes from the system's random source, as lower-case hexadecimal.
std::string site_random_hex(size_t bytes);
// The SHA-256 digest of `secret`, as lower-case hexadecimal (how tokens and cookies are kept).
std::string site_secret_digest(const std::string &secret);
// Whether `a` equals `b`, in time that depends on their lengths only.
bool site_secret_equal(const std::string &a, const std::string &b);

struct SiteSession {
    std::string operator_name;
    std::string role;
    std::string csrf;   // the token every change of this session must carry
    int64_t last_s = 0; // its last request
};

struct SiteSessions {
    std::map<std::string, SiteSession> by_digest; // digest of the cookie -> session
    int64_t idle_s = 900;
};

// Starts a session of operator `name` with `role`: its cookie value (64 hex digits) in *cookie.
// The oldest session goes when SITE_SESSIONS_MAX are open. Result: the session.
SiteSession *site_session_new(SiteSessions *t, const std::string &name, const std::string &role,
                              int64_t now, std::string *cookie);
// The live session of `cookie`, its idle time restarted (`touch`) or not; nullptr when there is
// none or it has been idle too long (then it ends).
SiteSession *site_session_find(SiteSessions *t, const std::string &cookie, int64_t now,
                               bool touch = true);
// Ends the session of `cookie` (nothing when there is none).
void site_session_end(SiteSessions *t, const std::string &cookie);
// Ends every session of operator `name`.
void site_sessions_end_operator(SiteSessions *t, const std::string &name);

struct SiteLoginCount {
    int failures = 0;
    int64_t locked_until = 0;
    int64_t last_failure = 0;
};

struct SiteLoginLimiter {
    std::map<std::string, SiteLoginCount> names;
    std::map<std::string, SiteLoginCount> addresses;
};

// Seconds before a login of `name` from `address` may be tried (0: now).
int64_t site_login_wait_s(SiteLoginLimiter *l, const std::string &name, const std::string &address,
                          int64_t now);
// Counts a failed login. Result: the larger of the two failure counts.
int site_login_failed(SiteLoginLimiter *l, const std::string &name, const std::string &address,
                      int64_t now);
// Clears both counts after a successful login.
void site_login_succeeded(SiteLoginLimiter *l, const std::string &name, const std::string &address);
