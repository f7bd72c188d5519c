// Operators' passwords, tokens, sessions and the login limiter. See site_auth.h.
#include "site/site_auth.h"

#include "agent/site_json.h"

#include <algorithm>
#include <sodium.h>

namespace {

// Hashes and checks passwords, makes random secrets and their digests, and keeps sessions and
// failed-login counts in maps the caller owns. A new session is stored under the digest of its
// random cookie, and a lookup digests the cookie it is given to reach the same entry. Beside this,
// site_login_wait_s reads the locks that site_login_failed sets and site_login_succeeded removes.
// The maps carry no mutex, so callers that share one must take turns. site_auth_init has to
// succeed before the rest is used, as libsodium requires.
std::string hex_of(const unsigned char *bytes, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high half goes first: byte 0xAF gives 10, 'a', then 15, 'f'.
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 15]);
    }
    return out;
}

// The hash site_password_verify checks when there is no operator: made once, from a random
// password, with the same limits as the real ones.
const std::string &dummy_hash() {
    static const std::string hash = [] {
        std::string out;
        (void)site_password_hash(site_random_hex(16), &out);
        return out;
    }();
    return hash;
}

// Forgets counts that have had no failure for SITE_LOGIN_FORGET_S, and past
// SITE_LOGIN_ENTRIES_MAX the one whose last failure is oldest (one is added at a time).
void trim(std::map<std::string, SiteLoginCount> *m, int64_t now) {
    // Below the limit nothing is swept, so an expired count can stay in the map until
    // count_failure restarts it.
    if (m->size() < SITE_LOGIN_ENTRIES_MAX)
        return;
    for (auto it = m->begin(); it != m->end();)
        it = now - it->second.last_failure >= SITE_LOGIN_FORGET_S ? m->erase(it) : std::next(it);
    if (m->size() < SITE_LOGIN_ENTRIES_MAX)
        return;
    auto oldest = std::min_element(m->begin(), m->end(), [](const auto &a, const auto &b) {
        return a.second.last_failure < b.second.last_failure;
    });
    m->erase(oldest);
}

int count_failure(std::map<std::string, SiteLoginCount> *m, const std::string &key, int64_t now) {
    auto it = m->find(key);
    if (it == m->end()) {
        // Trimming happens before the insertion, so the entry about to be counted cannot be the
        // one evicted.
        trim(m, now);
        it = m->emplace(key, SiteLoginCount{}).first;
    }
    SiteLoginCount &c = it->second;
    // An expired count starts again from zero. Dropping its locked_until frees nobody early,
    // because the longest lock (900 s) is far shorter than the forget time (86400 s).
    if (now - c.last_failure >= SITE_LOGIN_FORGET_S)
        c = SiteLoginCount{};
    c.failures += 1;
    c.last_failure = now;
    if (c.failures >= SITE_LOGIN_FREE_FAILURES) {
        int64_t lock = SITE_LOGIN_FIRST_LOCK_S;
        // Doubles once per failure past the threshold: 7 failures give 5, 10, 20 s. At 13 the
        // value reaches 1280 and is cut to 900 below; the loop stops there, so a huge count cannot
        // overflow it.
        for (int k = SITE_LOGIN_FREE_FAILURES; k < c.failures && lock < SITE_LOGIN_LOCK_MAX_S; ++k)
            lock *= 2;
        c.locked_until = now + std::min(lock, SITE_LOGIN_LOCK_MAX_S);
    }
    return c.failures;
}

int64_t wait_of(const std::map<std::string, SiteLoginCount> &m, const std::string &key,
                int64_t now) {
    auto it = m.find(key);
    // The lock is over in the very second locked_until names: with 1020, a call at 1015 gives 5
    // and one at 1020 gives 0.
    return it == m.end() || it->second.locked_until <= now ? 0 : it->second.locked_until - now;
}

} // namespace

int site_auth_init() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    return sodium_init() < 0 ? -1 : 0;
}

bool site_operator_name_valid(const std::string &name) {
    if (name.empty() || name.size() > SITE_OPERATOR_NAME_MAX)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

bool site_role_valid(const std::string &role) {
    return role == "admin" || role == "viewer";
}

bool site_password_acceptable(const std::string &password, std::string *why) {
    if (password.size() < SITE_PASSWORD_MIN || password.size() > SITE_PASSWORD_MAX) {
        *why = "a password must be " + std::to_string(SITE_PASSWORD_MIN) + " to " +
               std::to_string(SITE_PASSWORD_MAX) + " bytes long";
        return false;
    }
    if (!site_utf8_valid(password)) {
        *why = "a password must be UTF-8 text";
        return false;
    }
    for (size_t i = 0; i < password.size();) {
        uint32_t cp = 0;
        // The sequence length drives the loop, so a length of 0 must be refused or i would never
        // advance.
        const size_t n = site_utf8_sequence(password, i, &cp);
        if (n == 0 || site_control_code(cp)) {
            *why = "a password must not hold control characters";
            return false;
        }
        i += n;
    }
    return true;
}

int site_password_hash(const std::string &password, std::string *out) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return -1;
    *out = hash;
    return 0;
}

bool site_password_verify(const std::string &hash, const std::string &password) {
    // An empty or over-long hash is swapped for the dummy one, so the costly check below still
    // runs.
    const bool known = !hash.empty() && hash.size() < crypto_pwhash_STRBYTES;
    const std::string &checked = known ? hash : dummy_hash();
    char str[crypto_pwhash_STRBYTES] = {};
    // Copies at most one byte less than the zeroed buffer holds, which keeps the terminating NUL
    // that libsodium reads up to.
    std::copy(checked.begin(),
              checked.begin() +
                  static_cast<std::ptrdiff_t>(std::min(checked.size(), sizeof str - 1)),
              str);
    const bool match = crypto_pwhash_str_verify(str, password.data(), password.size()) == 0;
    // `known` is tested only after the verification has run; putting it first would skip the work
    // and show in the timing.
    return known && match;
}

std::string site_random_hex(size_t bytes) {
    unsigned char buf[64];
    std::string out;
    while (bytes > 0) {
        // Works in blocks of up to 64 bytes: a request for 100 takes 64, then 36, and yields 200
        // digits.
        const size_t n = std::min(bytes, sizeof buf);
        randombytes_buf(buf, n);
        out += hex_of(buf, n);
        bytes -= n;
    }
    // sodium_memzero is used because a plain memset of a buffer about to die may be optimised
    // away.
    sodium_memzero(buf, sizeof buf);
    return out;
}

std::string site_secret_digest(const std::string &secret) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Unsalted on purpose of lookup: the same secret must give the same digest, since the digest
    // is the map key.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(secret.data()),
                       secret.size());
    return hex_of(digest, sizeof digest);
}

bool site_secret_equal(const std::string &a, const std::string &b) {
    // Sizes are compared first because sodium_memcmp reads a.size() bytes from both strings.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SiteSession *site_session_new(SiteSessions *t, const std::string &name, const std::string &role,
                              int64_t now, std::string *cookie) {
    // Making room before the insertion keeps the table at SITE_SESSIONS_MAX or below; "oldest"
    // means the longest without a request, not the earliest login.
    if (t->by_digest.size() >= SITE_SESSIONS_MAX) {
        auto oldest = std::min_element(
            t->by_digest.begin(), t->by_digest.end(),
            [](const auto &a, const auto &b) { return a.second.last_s < b.second.last_s; });
        t->by_digest.erase(oldest);
    }
    *cookie = site_random_hex(32);
    SiteSession &s = t->by_digest[site_secret_digest(*cookie)];
    s.operator_name = name;
    s.role = role;
    s.csrf = site_random_hex(32);
    s.last_s = now;
    // The pointer leads into a map node: other insertions and erasures leave it valid, but it
    // dangles once this session is erased.
    return &s;
}

SiteSession *site_session_find(SiteSessions *t, const std::string &cookie, int64_t now,
                               bool touch) {
    if (cookie.empty())
        return nullptr;
    auto it = t->by_digest.find(site_secret_digest(cookie));
    if (it == t->by_digest.end())
        return nullptr;
    // A clock that stepped back does not make a session young again, nor end it.
    if (now - it->second.last_s >= t->idle_s) {
        // Expiry is applied on lookup: with idle_s 900 and last_s 1000, a call at 1899 succeeds
        // and one at 1900 erases the session.
        t->by_digest.erase(it);
        return nullptr;
    }
    if (touch && now > it->second.last_s)
        it->second.last_s = now;
    return &it->second;
}

void site_session_end(SiteSessions *t, const std::string &cookie) {
    if (!cookie.empty())
        t->by_digest.erase(site_secret_digest(cookie));
}

void site_sessions_end_operator(SiteSessions *t, const std::string &name) {
    // The table is keyed by cookie digest, so finding an operator's sessions takes a full scan.
    for (auto it = t->by_digest.begin(); it != t->by_digest.end();)
        it = it->second.operator_name == name ? t->by_digest.erase(it) : std::next(it);
}

int64_t site_login_wait_s(SiteLoginLimiter *l, const std::string &name, const std::string &address,
                          int64_t now) {
    // The stricter of the two locks decides, so changing only the name or only the address does
    // not shorten the other's wait.
    return std::max(wait_of(l->names, name, now), wait_of(l->addresses, address, now));
}

int site_login_failed(SiteLoginLimiter *l, const std::string &name, const std::string &address,
                      int64_t now) {
    // Both counts are raised in separate statements, so neither is skipped whatever the other
    // returns.
    const int by_name = count_failure(&l->names, name, now);
    const int by_address = count_failure(&l->addresses, address, now);
    return std::max(by_name, by_address);
}

void site_login_succeeded(SiteLoginLimiter *l, const std::string &name,
                          const std::string &address) {
    l->names.erase(name);
    l->addresses.erase(address);
}
