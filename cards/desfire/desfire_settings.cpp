// Settings of the DESFire library (see desfire_settings.h): strict reading of the settings file.
//
// The file is read whole through the platform seam into a bounded buffer, its lines split by the
// settings files' one line reader (settings/settings_file.h), parsed into a local record, and
// copied to the caller's record only when every line and every name checked out. Local copies
// of secrets are wiped before returning.
#include "cards/desfire/desfire_settings.h"

#include "platform/platform.h"
#include "settings/settings_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>

namespace {

// Longest file accepted, in bytes. g_text is one byte larger, so a file of exactly 16384 bytes
// still leaves room for the read that reports its end, while one of 16385 fills the buffer and is
// refused. The read error text in parse_settings spells this number out and has to change with it.
constexpr size_t SETTINGS_FILE_MAX_BYTES = 16384; // far above any sensible settings file

// Describes one line of the settings file: the name to match, the exact value length, and two
// accessors that map a record to the presence flag and to the bytes to fill.
struct SettingsEntry {
    const char *name;
    size_t len_bytes;
    bool text;                              // a filler text: no zero byte allowed
    // Returns the flag that is set to 1 once the entry was read; an optional entry left out keeps
    // its flag at 0.
    int32_t *(*present)(DesfireSettings *); // null: the entry is required
    uint8_t *(*field)(DesfireSettings *);
};

constexpr SettingsEntry SETTINGS_ENTRIES[] = {
    {"diversification_filler_4", 11, true, nullptr,
     [](DesfireSettings *s) { return s->diversification_filler_4.data(); }},
    {"diversification_filler_7", 7, true, nullptr,
     [](DesfireSettings *s) { return s->diversification_filler_7.data(); }},
    {"diversification_filler_10", 2, true, nullptr,
     [](DesfireSettings *s) { return s->diversification_filler_10.data(); }},
    {"default_key_42", 16, false, [](DesfireSettings *s) { return &s->has_default_key_42; },
     [](DesfireSettings *s) { return s->default_key_42.data(); }},
    {"default_key_55", 24, false, [](DesfireSettings *s) { return &s->has_default_key_55; },
     [](DesfireSettings *s) { return s->default_key_55.data(); }},
    {"default_key_aa", 8, false, [](DesfireSettings *s) { return &s->has_default_key_aa; },
     [](DesfireSettings *s) { return s->default_key_aa.data(); }},
    {"default_key_c7", 16, false, [](DesfireSettings *s) { return &s->has_default_key_c7; },
     [](DesfireSettings *s) { return s->default_key_c7.data(); }},
    {"picc_key_name", 15, true, [](DesfireSettings *s) { return &s->has_picc_key_name; },
     [](DesfireSettings *s) { return s->picc_key_name.data(); }},
    {"app_key_name_a", 6, true, [](DesfireSettings *s) { return &s->has_app_key_name_a; },
     [](DesfireSettings *s) { return s->app_key_name_a.data(); }},
    {"app_key_name_b", 6, true, [](DesfireSettings *s) { return &s->has_app_key_name_b; },
     [](DesfireSettings *s) { return s->app_key_name_b.data(); }},
    {"card_identity_text", 34, false, [](DesfireSettings *s) { return &s->has_card_identity_text; },
     [](DesfireSettings *s) { return s->card_identity_text.data(); }},
    {"app_key_name_read", 6, true, [](DesfireSettings *s) { return &s->has_app_key_name_read; },
     [](DesfireSettings *s) { return s->app_key_name_read.data(); }},
    {"key_scheme", 1, false, [](DesfireSettings *s) { return &s->has_key_scheme; },
     [](DesfireSettings *s) { return s->key_scheme.data(); }},
    {"site_master_key", 16, false, [](DesfireSettings *s) { return &s->has_site_master_key; },
     [](DesfireSettings *s) { return s->site_master_key.data(); }},
    {"read_master_key", 16, false, [](DesfireSettings *s) { return &s->has_read_master_key; },
     [](DesfireSettings *s) { return s->read_master_key.data(); }},
};
constexpr size_t SETTINGS_ENTRY_COUNT = sizeof SETTINGS_ENTRIES / sizeof SETTINGS_ENTRIES[0];

int fail(char *message, size_t message_size, const char *path, size_t line, const char *what,
         std::string_view name = {}) {
    if (message && message_size > 0) {
        if (line > 0 && !name.empty())
            std::snprintf(message, message_size, "%s:%zu: %s '%.*s'", path, line, what,
                          static_cast<int>(name.size()), name.data());
        else if (line > 0)
            std::snprintf(message, message_size, "%s:%zu: %s", path, line, what);
        else if (!name.empty())
            std::snprintf(message, message_size, "%s: %s '%.*s'", path, what,
                          static_cast<int>(name.size()), name.data());
        else
            std::snprintf(message, message_size, "%s: %s", path, what);
    }
    return -1;
}

// Reads the whole file into `buf`. Result: bytes read, or -1 (errno set; EFBIG when too large).
ssize_t read_settings_file(const char *path, char *buf, size_t buf_size) {
    const int fd = plat_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    const ssize_t used = settings_read_fd(fd, buf, buf_size);
    const int saved = errno;
    plat_close(fd);
    errno = saved;
    return used;
}

// Declared ahead because both public loaders below call it before its definition.
int parse_settings(const char *path, ssize_t text_len, DesfireSettings *settings, char *message,
                   size_t message_size);

// The file's text; wiped after every parse.
char g_text[SETTINGS_FILE_MAX_BYTES + 1];

} // namespace

int desfire_settings_load(const char *path, DesfireSettings *settings, char *message,
                          size_t message_size) {
    if (!path)
        return fail(message, message_size, "(null)", 0, "no settings file given");
    return parse_settings(path, read_settings_file(path, g_text, SETTINGS_FILE_MAX_BYTES + 1),
                          settings, message, message_size);
}

int desfire_settings_load_fd(int fd, const char *path, DesfireSettings *settings, char *message,
                             size_t message_size) {
    if (!path)
        path = "(settings)";
    return parse_settings(path, settings_read_fd(fd, g_text, SETTINGS_FILE_MAX_BYTES + 1), settings,
                          message, message_size);
}

namespace {
// Parses the `text_len` bytes read into g_text (-1: the read failed, errno tells why).
int parse_settings(const char *path, ssize_t text_len, DesfireSettings *settings, char *message,
                   size_t message_size) {
    char *text = g_text;
    if (text_len < 0) {
        const int err = errno;
        char what[160];
        std::snprintf(what, sizeof what, "cannot read settings file (%s)",
                      err == EFBIG ? "larger than 16384 bytes" : std::strerror(err));
        OPENSSL_cleanse(g_text, sizeof g_text);
        return fail(message, message_size, path, 0, what);
    }

    DesfireSettings parsed{};
    bool seen[SETTINGS_ENTRY_COUNT] = {};
    int result = 0;
    SettingsLines lines{std::string_view(text, static_cast<size_t>(text_len))};
    SettingsLine line{};
    while (result == 0 && settings_next_line(&lines, &line)) {
        const size_t line_no = line.line_no;
        if (line.text.find('\0') != std::string_view::npos) {
            result = fail(message, message_size, path, line_no, "zero byte in line");
            break;
        }
        if (!line.has_equals) {
            result = fail(message, message_size, path, line_no, "expected 'name = hex value'");
            break;
        }
        const std::string_view name = line.name;
        const std::string_view value = line.value;
        size_t index = 0;
        while (index < SETTINGS_ENTRY_COUNT && name != SETTINGS_ENTRIES[index].name)
            ++index;
        if (index == SETTINGS_ENTRY_COUNT) {
            result = fail(message, message_size, path, line_no, "unknown setting", name);
            break;
        }
        const SettingsEntry &entry = SETTINGS_ENTRIES[index];
        if (seen[index]) {
            result = fail(message, message_size, path, line_no, "repeated setting", name);
            break;
        }
        seen[index] = true;
        bool all_hex = true;
        for (char c : value)
            all_hex = all_hex && hex_digit_value(c) >= 0;
        if (!all_hex) {
            result = fail(message, message_size, path, line_no,
                          "malformed hex value (not a hex digit) for", name);
            break;
        }
        if (value.size() % 2 != 0) {
            result = fail(message, message_size, path, line_no,
                          "malformed hex value (odd number of digits) for", name);
            break;
        }
        if (value.size() / 2 != entry.len_bytes) {
            char what[96];
            std::snprintf(what, sizeof what, "wrong length (%zu bytes, expected %zu) for",
                          value.size() / 2, entry.len_bytes);
            result = fail(message, message_size, path, line_no, what, name);
            break;
        }
        uint8_t *field = entry.field(&parsed);
        for (size_t i = 0; i < entry.len_bytes && result == 0; ++i) {
            const int hi = hex_digit_value(value[2 * i]);
            const int lo = hex_digit_value(value[2 * i + 1]);
            if (entry.text && hi == 0 && lo == 0)
                result = fail(message, message_size, path, line_no, "zero byte in text", name);
            else
                field[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        if (entry.present)
            *entry.present(&parsed) = 1;
    }
    const bool cmac = parsed.has_key_scheme && parsed.key_scheme[0] == DESFIRE_KEY_SCHEME_AES_CMAC;
    if (result == 0 && parsed.has_key_scheme && !cmac &&
        parsed.key_scheme[0] != DESFIRE_KEY_SCHEME_NAMES)
        result = fail(message, message_size, path, 0,
                      "unsupported value (00 names, 01 AES-128 CMAC) for", "key_scheme");
    // The fillers are the names' scheme's: the CMAC scheme does without them.
    for (size_t i = 0; i < SETTINGS_ENTRY_COUNT && result == 0 && !cmac; ++i) {
        if (!seen[i] && !SETTINGS_ENTRIES[i].present)
            result =
                fail(message, message_size, path, 0, "missing setting", SETTINGS_ENTRIES[i].name);
    }
    if (result == 0) {
        parsed.loaded = 1;
        *settings = parsed;
    }
    OPENSSL_cleanse(&parsed, sizeof parsed);
    OPENSSL_cleanse(g_text, sizeof g_text);
    return result;
}
} // namespace

// Wipes the whole record, keys and presence flags included, and leaves it marked as not loaded.
// The pointer must not be null.
void desfire_settings_clear(DesfireSettings *settings) {
    OPENSSL_cleanse(settings, sizeof *settings);
    settings->loaded = 0;
}

uint8_t desfire_key_scheme(const DesfireSettings *settings) {
    return settings && settings->has_key_scheme ? settings->key_scheme[0]
                                                : DESFIRE_KEY_SCHEME_NAMES;
}

const char *desfire_secret_weak(const uint8_t *bytes, size_t len_bytes) {
    if (!bytes)
        return "no value";
    bool printable = true;
    bool seen[256] = {};
    size_t distinct = 0;
    for (size_t i = 0; i < len_bytes; ++i) {
        printable = printable && bytes[i] >= 0x20 && bytes[i] <= 0x7E;
        if (!seen[bytes[i]]) {
            seen[bytes[i]] = true;
            ++distinct;
        }
    }
    if (len_bytes >= 6 && printable)
        return "typed text";
    const size_t needed = len_bytes < 2 ? 0 : std::max<size_t>(2, (len_bytes + 1) / 2);
    if (distinct < needed)
        return "a run or a repeated pattern";
    return nullptr;
}

const char *desfire_settings_weak(const DesfireSettings *settings, const char **why) {
    struct Secret {
        const char *name;
        bool given;
        const uint8_t *bytes;
        size_t len_bytes;
    };
    const DesfireSettings &s = *settings;
    const bool cmac = desfire_key_scheme(settings) == DESFIRE_KEY_SCHEME_AES_CMAC;
    const Secret secrets[] = {
        {"diversification_filler_4", !cmac, s.diversification_filler_4.data(),
         s.diversification_filler_4.size()},
        {"diversification_filler_7", !cmac, s.diversification_filler_7.data(),
         s.diversification_filler_7.size()},
        {"diversification_filler_10", !cmac, s.diversification_filler_10.data(),
         s.diversification_filler_10.size()},
        {"picc_key_name", !cmac && s.has_picc_key_name, s.picc_key_name.data(),
         s.picc_key_name.size()},
        {"app_key_name_a", !cmac && s.has_app_key_name_a, s.app_key_name_a.data(),
         s.app_key_name_a.size()},
        {"app_key_name_b", !cmac && s.has_app_key_name_b, s.app_key_name_b.data(),
         s.app_key_name_b.size()},
        {"app_key_name_read", !cmac && s.has_app_key_name_read, s.app_key_name_read.data(),
         s.app_key_name_read.size()},
        {"site_master_key", cmac && s.has_site_master_key, s.site_master_key.data(),
         s.site_master_key.size()},
        {"read_master_key", cmac && s.has_read_master_key, s.read_master_key.data(),
         s.read_master_key.size()},
    };
    for (const Secret &secret : secrets) {
        if (!secret.given)
            continue;
        if (const char *reason = desfire_secret_weak(secret.bytes, secret.len_bytes)) {
            *why = reason;
            return secret.name;
        }
    }
    return nullptr;
}
