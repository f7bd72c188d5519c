// The test users' settings and their enrolment (test_user_settings_load, add_test_users). See
// userdb.h.
#include "app/userdb.h"

#include "platform/platform.h"
#include "settings/settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>

namespace {
// The ten test users take the numbers 8000 to 8009, which serve both as room number and, in
// decimal, as building.
constexpr int TEST_USER_FIRST = 8000;
constexpr int TEST_USER_COUNT = 10;
constexpr size_t SETTINGS_MAX_BYTES = 4096;

// The length must match exactly before any digit is looked at, so the loop stays inside the text;
// upper-case A to F is refused.
bool is_lower_hex(const char *text, size_t len) {
    if (std::strlen(text) != len)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// Applies one "NAME=VALUE" setting. `seen` marks the settings given so far (bits 0..3).
bool apply_setting(const std::string &name, const std::string &value, TestUserSettings *out,
                   unsigned &seen) {
    static const char *const ID_NAMES[3] = {"test_id_1", "test_id_2", "test_id_3"};
    for (unsigned i = 0; i < 3; ++i) {
        if (name != ID_NAMES[i])
            continue;
        // A repeated ID fails the load instead of replacing the first one; the bit is set only
        // once the value has passed.
        if ((seen & (1u << i)) || !is_lower_hex(value.c_str(), 14))
            return false;
        // 15 bytes are the 14 digits and their NUL, so each ids7 entry is a terminated string.
        std::memcpy(out->ids7[i], value.c_str(), 15);
        seen |= 1u << i;
        return true;
    }
    if (name == "passwd_base") {
        // Eight digits without a leading zero keep the base within 10000000 to 99999999, so the
        // conversion below fits 32 bits.
        if ((seen & 8u) || value.size() != 8 || value[0] == '0' ||
            value.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out->passwd_base = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        seen |= 8u;
        return true;
    }
    // An unknown name is an error too, which ends the reading loop in test_user_settings_load.
    return false;
}
} // namespace

int test_user_settings_load(const char *path, TestUserSettings *out) {
    if (!out)
        return -1;
    std::memset(out, 0, sizeof *out);
    int fd = path ? plat_open(path, O_RDONLY) : -1;
    if (fd < 0) {
        std::printf("test user settings %s cannot be read \n", path ? path : "(null)");
        return -1;
    }
    char text[SETTINGS_MAX_BYTES + 1];
    const ssize_t got = settings_read_fd(fd, text, sizeof text);
    plat_close(fd);
    unsigned seen = 0;
    bool ok = got >= 0;
    // After a failed read the view is empty and the loop is skipped, so a negative `got` is never
    // used as a length.
    SettingsLines lines{std::string_view(text, ok ? static_cast<size_t>(got) : 0)};
    SettingsLine line;
    while (ok && settings_next_line(&lines, &line))
        ok = line.has_equals &&
             apply_setting(std::string(line.name), std::string(line.value), out, seen);
    // 0x0F means all four settings were given, in whatever order; a file lacking one is refused as
    // a whole.
    if (!ok || seen != 0x0F) {
        std::printf("test user settings %s invalid: test_id_1..3 (14 lower-case hex digits) and "
                    "passwd_base (8 digits) needed \n",
                    path);
        // Settings applied before the bad line are wiped, so a caller sees all values or zeros.
        std::memset(out, 0, sizeof *out);
        return -1;
    }
    return 0;
}

int add_test_users(const TestUserSettings *settings) {
    if (!settings) {
        std::puts("add_test_users: no test user settings given, no test user enrolled");
        return 0;
    }
    UserInfo user;
    for (int index = TEST_USER_FIRST; index < TEST_USER_FIRST + TEST_USER_COUNT; ++index) {
        // The record is reused for each user, so it is cleared to keep one user's fields out of
        // the next.
        std::memset(&user, 0, sizeof user);
        const int n = index - TEST_USER_FIRST;
        // Users 8000 to 8002 get the three full IDs; 8003 to 8009 share the first 8 digits of the
        // second one.
        if (n < 3)
            std::snprintf(user.ID, sizeof user.ID, "%.14s", settings->ids7[n]);
        else
            std::snprintf(user.ID, sizeof user.ID, "%.8s", settings->ids7[1]);
        std::printf("---Do we have testID %s?   \n", user.ID);
        user.IDtype = 1;
        // With a base of 12345678, user 8003 (n = 3) gets "12345681".
        std::snprintf(user.passwd, sizeof user.passwd, "%u",
                      settings->passwd_base + static_cast<uint32_t>(n));
        std::snprintf(user.building, sizeof user.building, "%d", index);
        user.room_num = index;
        std::printf("---add test user ID %s IDtype %d building %s index %d\n", user.ID, user.IDtype,
                    user.building, index);
        (void)add_user(&user);
    }
    return 0;
}
