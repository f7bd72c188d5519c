// The site agent's reading of a user message: whoever may publish on the site's broker can send
// a unit any payload for `<prefix>/users/<ID>`, so these bytes must never crash the agent, and
// what it accepts must be a user it can store and give back unchanged.
//
// Checks (a violation aborts): a payload of more than SITE_USER_PAYLOAD_MAX bytes is never
// handed over (the agent refuses it first, so it is cut here); an accepted user's name is at
// most SITE_USER_NAME_BYTES bytes of UTF-8 without control characters; the payload the agent
// writes for it reads back as the same user.
#include "agent/site_users.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > SITE_USER_PAYLOAD_MAX)
        size = SITE_USER_PAYLOAD_MAX;
    SiteUser user;
    std::string why;
    if (site_user_parse(reinterpret_cast<const char *>(data), size, &user, &why) != 0)
        return 0;
    if (user.name.size() > SITE_USER_NAME_BYTES)
        std::abort();
    for (unsigned char c : user.name)
        if (c < 0x20 || c == 0x7F)
            std::abort();
    const std::string body = site_user_payload(user);
    SiteUser again;
    if (site_user_parse(body.data(), body.size(), &again, &why) != 0 || again.name != user.name ||
        again.secured != user.secured)
        std::abort();
    return 0;
}
