// The door's key file and the proof of a secured card. See door_keys.h.
#include "app/door_keys.h"

#include "cards/desfire/desfire_card_commands.h"
#include "cards/desfire/desfire_crypto.h"
#include "cards/desfire/desfire_key_diversification.h"
#include "cards/desfire/desfire_provisioning.h"
#include "platform/platform.h"
#include "settings/private_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The key number a door proves a card with: the application's read key.
constexpr uint8_t PROOF_KEY_NO = 1;

// Returns -1 in every case, so a caller can write the reason and fail in one statement. A null or
// zero-sized `message` drops the text but not the result.
int refuse(char *message, size_t message_size, const char *path, const char *why) {
    if (message && message_size > 0)
        std::snprintf(message, message_size, "door key file %s refused: %s", path, why);
    return -1;
}

// Checks the open file and reads it; `shown` names it in messages.
int load_checked(int fd, const char *shown, DesfireSettings *keys, char *message,
                 size_t message_size) {
    PrivateFileRule rule;
    // Only uid 0 passes: a file owned by the account the program runs under is refused unless that
    // account is root.
    rule.owner_allowed = [](uid_t owner) { return owner == 0; };
    // The check is made on the open descriptor, the same one the settings are read from below, so
    // renaming or replacing the path in between cannot swap in an unchecked file.
    switch (private_file_check_fd(fd, rule, nullptr)) {
    case PrivateFile::NoStatus:
        return refuse(message, message_size, shown, std::strerror(errno));
    case PrivateFile::NotRegular:
        return refuse(message, message_size, shown, "not a regular file");
    case PrivateFile::WrongOwner:
        return refuse(message, message_size, shown, "not owned by root");
    case PrivateFile::OpenToOthers:
        return refuse(message, message_size, shown,
                      "group or others may use it (chmod 600 and keep it root's)");
    case PrivateFile::Private:
        break;
    }
    // Loaded into a local first: `*keys`, which load_path has wiped, is filled only after the last
    // check has passed.
    DesfireSettings loaded{};
    char why[320] = {};
    if (desfire_settings_load_fd(fd, shown, &loaded, why, sizeof why) != 0)
        return refuse(message, message_size, shown, why);
    // The read entry must fit the scheme: a file with key_scheme 01 and only app_key_name_read is
    // refused for lacking read_master_key.
    const bool cmac = desfire_key_scheme(&loaded) == DESFIRE_KEY_SCHEME_AES_CMAC;
    // The first match wins, so a file holding both picc_key_name and default_key_42 is refused
    // naming picc_key_name alone. The entry's name goes into the message, never its value.
    const char *extra = loaded.has_site_master_key      ? "site_master_key"
                        : loaded.has_picc_key_name      ? "picc_key_name"
                        : loaded.has_app_key_name_a     ? "app_key_name_a"
                        : loaded.has_app_key_name_b     ? "app_key_name_b"
                        : loaded.has_default_key_42     ? "default_key_42"
                        : loaded.has_default_key_55     ? "default_key_55"
                        : loaded.has_default_key_aa     ? "default_key_aa"
                        : loaded.has_default_key_c7     ? "default_key_c7"
                        : loaded.has_card_identity_text ? "card_identity_text"
                                                        : nullptr;
    int result = 0;
    if (extra) {
        char what[96];
        std::snprintf(what, sizeof what, "holds %s, which a door must not hold", extra);
        result = refuse(message, message_size, shown, what);
    } else if (cmac && !loaded.has_read_master_key) {
        result = refuse(message, message_size, shown, "no read_master_key (key_scheme 01)");
    } else if (!cmac && !loaded.has_app_key_name_read) {
        result = refuse(message, message_size, shown, "no app_key_name_read");
    } else {
        *keys = loaded;
    }
    // Accepted and refused files both come through here, so the local copy of the key material is
    // cleared either way.
    desfire_settings_clear(&loaded);
    return result;
}

int load_path(const char *open_path, const char *shown, DesfireSettings *keys, char *message,
              size_t message_size) {
    // Wiped before the open, so a failed reload leaves no keys from an earlier load in use.
    desfire_settings_clear(keys);
    // O_NOFOLLOW: a link is not the file that was set up; O_NONBLOCK: a FIFO does not hold the
    // loop (it is then refused as not a regular file).
    const int fd =
        plat_openat(AT_FDCWD, open_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    // A symbolic link as the last part of the path ends here with ELOOP, because of O_NOFOLLOW.
    if (fd < 0)
        return refuse(message, message_size, shown, std::strerror(errno));
    const int result = load_checked(fd, shown, keys, message, message_size);
    plat_close(fd);
    return result;
}
} // namespace

int door_keys_load(const char *path, DesfireSettings *keys, char *message, size_t message_size) {
    char mapped[4096];
    if (!path || plat_map_path(path, mapped, sizeof mapped) != 0) {
        // load_path, which otherwise does the wiping, is not reached on this branch.
        desfire_settings_clear(keys);
        return refuse(message, message_size, path ? path : "(null)", "path cannot be mapped");
    }
    return load_path(mapped, path, keys, message, message_size);
}

bool door_keys_present(const char *path) {
    char mapped[4096];
    // A path that cannot be looked up counts as present, in line with the rule that doubt gives
    // true.
    if (!path || plat_map_path(path, mapped, sizeof mapped) != 0)
        return true;
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present. Only ENOENT gives false;
    // EACCES, for one, gives true.
    return plat_lstat(mapped, &st) == 0 || errno != ENOENT;
}

int door_keys_load_host(const char *host_path, DesfireSettings *keys, char *message,
                        size_t message_size) {
    if (!host_path) {
        desfire_settings_clear(keys);
        return refuse(message, message_size, "(null)", "no file given");
    }
    return load_path(host_path, host_path, keys, message, message_size);
}

int door_card_prove(phpalI14443p4_Context *ctx, const DesfireSettings *keys, const uint8_t *uid,
                    size_t uid_len) {
    if (!ctx || !keys || !keys->loaded || !uid || uid_len == 0 ||
        uid_len > sizeof(DesfireTag{}.uid))
        return -1;
    // The read key of the file's scheme, never key A in its place.
    if (!(desfire_key_scheme(keys) == DESFIRE_KEY_SCHEME_AES_CMAC ? keys->has_read_master_key
                                                                  : keys->has_app_key_name_read))
        return -1;
    uint8_t raw[16];
    // The key is derived before anything is sent to the card, so a failure here returns with no
    // exchange begun and no tag to release.
    DesfireKey *key = nullptr;
    if (desfire_card_key(keys, uid, uid_len, DesfireKeyRole::Read, raw) == 0)
        key = desfire_key_3des(raw);
    // Runs whether or not the derivation worked. OPENSSL_cleanse is used since a plain memset of a
    // buffer not read again may be optimised away.
    OPENSSL_cleanse(raw, sizeof raw);
    if (!key)
        return -1;

    DesfireTag tag;
    (void)desfire_tag_open(&tag, uid, uid_len); // the UID was checked above
    DesfireAid *aid = mifare_desfire_aid_new(PROVISIONED_AID);
    // Starts as a failure; only the whole chain below turns it into 0. Selection comes first
    // because key numbers belong to the selected application, and the tag must also record key 1
    // as the one authenticated.
    int result = -1;
    if (aid && mifare_desfire_select_application(ctx, &tag, aid) == 0 &&
        mifare_desfire_authenticate(ctx, &tag, PROOF_KEY_NO, key) == 0 &&
        tag.auth_key_no == PROOF_KEY_NO)
        result = 0;
    // `aid` may be null here, which free accepts. From the tag's opening on there is no early
    // return, so all three are released on every outcome.
    std::free(aid);
    desfire_key_free(key);
    desfire_tag_release(&tag);
    return result;
}
