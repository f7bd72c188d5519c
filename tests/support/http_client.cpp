// The tests' HTTP client. See http_client.h.
#include "tests/support/http_client.h"

#include "agent/site_json.h"

#include <cctype>
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

// Runs each HTTP exchange on a fresh libcurl handle and layers a login session on top. While
// http_request performs the transfer, libcurl hands the answer piece by piece to on_body and
// on_header, which write into the HttpReply being built. HttpClient::call turns the stored
// credentials into headers and goes through http_request; http_login makes its call with none,
// then fills them from the reply. A failed transfer is reported to the running test, and the
// caller still gets a reply.
size_t on_body(char *p, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(p, size * n);
    return size * n;
}

// libcurl passes one complete header line per call, the status line and the closing blank line
// included; those have no colon and are skipped. "Set-Cookie: a=1\r\n" is stored as "set-cookie"
// with the value "a=1". Returning a size other than the one given would abort the transfer.
size_t on_header(char *p, size_t size, size_t n, void *user) {
    const std::string line(p, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        (*static_cast<std::map<std::string, std::string> *>(user))[name] = value;
    }
    return size * n;
}

} // namespace

std::string HttpReply::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

// A body that does not parse as an object gives "" just as a missing member does, so "" alone does
// not tell the two apart.
std::string HttpReply::json(const char *member) const {
    std::map<std::string, SiteJsonValue> m;
    std::string why;
    if (site_json_object(body.data(), body.size(), &m, &why) != 0 || !m.count(member))
        return "";
    return m[member].text;
}

HttpReply http_request(const std::string &method, const std::string &url, const std::string &body,
                       const std::vector<std::string> &headers, const std::string &ca_file) {
    HttpReply r;
    CURL *c = curl_easy_init();
    if (!c) {
        ADD_FAILURE() << "curl_easy_init";
        return r;
    }
    // libcurl keeps only the pointer to this list, so it is freed after the transfer, not before.
    curl_slist *list = nullptr;
    for (const std::string &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (!ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    if (method != "GET" && method != "HEAD") {
        // The body is not copied either and must outlive the transfer. The explicit size lets it
        // hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

HttpReply HttpClient::call(const std::string &method, const std::string &path,
                           const std::string &body, bool with_csrf) const {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!cookie.empty())
        headers.push_back("Cookie: door_session=" + cookie);
    if (with_csrf && !csrf.empty())
        headers.push_back("X-CSRF-Token: " + csrf);
    if (!token.empty())
        headers.push_back("Authorization: Bearer " + token);
    return http_request(method, base + path, body, headers);
}

HttpClient http_login(const std::string &base, const std::string &name,
                      const std::string &password) {
    HttpClient c{base, "", "", ""};
    const HttpReply r = c.call("POST", "/api/login",
                               "{\"name\":" + site_json_string(name) +
                                   ",\"password\":" + site_json_string(password) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string set = r.header("set-cookie");
    const std::string prefix = "door_session=";
    if (r.status == 200 && set.rfind(prefix, 0) == 0) {
        // "door_session=ab12; Path=/" has its ';' at 17 and a 13-character prefix, leaving 4
        // characters: "ab12". Without a ';' the count is huge and substr stops at the end of the
        // text.
        c.cookie = set.substr(prefix.size(), set.find(';') - prefix.size());
        c.csrf = r.json("csrf");
    }
    EXPECT_FALSE(c.cookie.empty()) << set;
    EXPECT_EQ(c.csrf.size(), 64u) << r.body;
    return c;
}

std::string http_base_from_log(const std::string &log) {
    const std::string head = "console: listening on ";
    const size_t at = log.find(head);
    if (at == std::string::npos)
        return "";
    const size_t start = at + head.size();
    // The slash must be followed by a space, so the "//" after the scheme does not match. The base
    // comes back without its final slash, ready for a path that starts with one.
    const size_t end = log.find("/ ", start);
    return end == std::string::npos ? "" : log.substr(start, end - start);
}
