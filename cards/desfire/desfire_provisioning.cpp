// Provisioning of DESFire cards for this system. See desfire_provisioning.h.
//
// Every check that decides whether a card holds the layout is enforced, not only printed: the
// card's UID against the one given (before any key is derived from it), the key versions after
// the key changes, the application's key settings and key count, the values after the credit
// and the debit, and the identity text read back after its file was locked.
#include "cards/desfire/desfire_provisioning.h"

#include "cards/desfire/desfire_card_commands.h"
#include "cards/desfire/desfire_file_commands.h"
#include "cards/desfire/desfire_key_diversification.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Brings a DESFire card to this system's layout in one run and checks the result on the card
// itself. provision_desfire_card checks its arguments and opens a tag; provision_tag compares
// UIDs, derives the card-level key and tries it. If the card refuses the key, init_desfire_card
// installs it; if the card accepts it, reset_desfire_card goes on with it. Both end in
// common_part, which formats the card, builds the application, exercises a value file and reads
// the identity text back. The DesfireTag carries the card-level key through these steps, and the
// order of authentications matters, as later commands run in the session opened before them.
constexpr uint8_t PICC_KEY_SETTINGS = 0x0F;
// In force while keys 0 and 3 are replaced, each from a session opened with that same key.
constexpr uint8_t APP_KEY_SETTINGS_CREATED = 0xEF;
// Set once key 3 is in place; keys 2 and 1 are then changed from the session of key 3.
constexpr uint8_t APP_KEY_SETTINGS_FINAL = 0x3F;
constexpr uint8_t APP_KEY_COUNT = 4;
constexpr uint8_t VALUE_FILE_SMALL = 4;
constexpr uint8_t VALUE_FILE_LARGE = 5;
constexpr uint8_t BACKUP_FILE = 0;
constexpr uint16_t RIGHTS_KEYED = 0x1212;
constexpr uint16_t RIGHTS_FREE = 0xEEEE;
// Given to the identity file only after its text is written. The text is still read back under
// these rights, so they must go on allowing that.
constexpr uint16_t RIGHTS_LOCKED = 0xEFFF;
// The identity text's offset plus its length must stay within this size.
constexpr uint32_t IDENTITY_FILE_BYTES = 100;
constexpr uint32_t BACKUP_FILE_BYTES = 64;
// The version answer carries a 7-byte UID, so provision_tag refuses a tag opened with a UID of
// another length.
constexpr size_t VERSION_UID_BYTES = 7;

int error_exit() {
    std::printf("\n error exit ");
    return -1;
}

void print_item(const char *label, const uint8_t *bytes, size_t len) {
    std::printf("\n%s\n", label);
    for (size_t i = 0; i < len; ++i)
        std::printf("0x%02x ", bytes[i]);
    std::printf("\n");
}

void print_version(const DesfireVersionInfo &v) {
    // Hardware and software parts have the same fields, so one loop prints both, hardware first.
    const DesfireVersionPart *parts[] = {&v.hardware, &v.software};
    for (const DesfireVersionPart *p : parts) {
        print_item("\nThe vendor ID is:", &p->vendor_id, 1);
        print_item("\nThe type is:", &p->type, 1);
        print_item("\nThe subtype is:", &p->subtype, 1);
        print_item("\nThe major version number is:", &p->version_major, 1);
        print_item("\nThe minor version number is:", &p->version_minor, 1);
        print_item("\nThe storage size is:", &p->storage_size, 1);
        print_item("\nThe communication protocol type is:", &p->protocol, 1);
        std::printf("\n\n");
    }
    print_item("\nThe UID is:", v.uid, 7);
    print_item("\nThe production batch number is:", v.batch_number, 5);
    print_item("\nThe calendar week of production is:", &v.production_week, 1);
    print_item("\nThe year of production is:", &v.production_year, 1);
    std::printf("\n\n");
}

// Asked before the card is touched, so that a missing name or master key does not stop a run after
// the card was formatted. A read key is not required, because key 1 falls back to key A.
bool provisioning_settings_present(const DesfireSettings *settings) {
    if (!settings || !settings->loaded || !settings->has_card_identity_text)
        return false;
    if (desfire_key_scheme(settings) == DESFIRE_KEY_SCHEME_AES_CMAC)
        return settings->has_site_master_key;
    return settings->has_picc_key_name && settings->has_app_key_name_a &&
           settings->has_app_key_name_b;
}

// A 3DES key of `role` diversified from the tag's UID by the settings' scheme; null on failure
// (after "\n mifare_desfire_make_key error"). The intermediate bytes are wiped.
DesfireKey *make_key(const DesfireSettings *settings, const DesfireTag *tag, DesfireKeyRole role) {
    // raw is filled only when desfire_card_key returns 0, and only then read. The key returned
    // belongs to the caller.
    uint8_t raw[16];
    DesfireKey *key = nullptr;
    if (desfire_card_key(settings, tag->uid.data(), tag->uid_len, role, raw) == 0)
        key = desfire_key_3des(raw);
    OPENSSL_cleanse(raw, sizeof raw);
    if (!key)
        std::printf("\n mifare_desfire_make_key error");
    return key;
}

// A null AID stands for the card level. Selecting on DESFire also ends the current authentication,
// so a caller that needs a session must authenticate afterwards.
int select_card_level(phpalI14443p4_Context *ctx, DesfireTag *tag) {
    if (mifare_desfire_select_application(ctx, tag, nullptr) != 0) {
        std::printf("\n mifare_desfire_select_application error");
        return -1;
    }
    return 0;
}

// A null success text keeps a successful authentication out of the log; failures are printed
// regardless.
int authenticate(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no, const DesfireKey *key,
                 const char *success) {
    if (mifare_desfire_authenticate(ctx, tag, key_no, key) != 0) {
        std::printf("\n mifare_desfire_authenticate error");
        return -1;
    }
    if (success)
        std::printf("%s", success);
    return 0;
}

// Used on the new application's keys 0 and 3 before each is replaced. The key object lives only
// for this call, and if it cannot be made the card is not contacted.
int authenticate_zero_des(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                          const char *success) {
    const uint8_t zero[8] = {};
    DesfireKey *key = desfire_key_des_keep_version(zero);
    const int rc = key ? authenticate(ctx, tag, key_no, key, success) : -1;
    desfire_key_free(key);
    return rc;
}

// Unlike in authenticate, the success text must not be null here, as it is printed without a test.
int change_key(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no, const DesfireKey *key,
               const char *success) {
    if (mifare_desfire_change_key(ctx, tag, key_no, key, nullptr) != 0) {
        std::printf("\n mifare_desfire_change_key error");
        return -1;
    }
    std::printf("%s", success);
    return 0;
}

// The key version the card reports for `key_no` must be the one of `key`.
int check_key_version(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t key_no,
                      const DesfireKey *key, bool app_format) {
    uint8_t version = 0;
    if (mifare_desfire_get_key_version(ctx, tag, key_no, &version) != 0) {
        std::printf("\n mifare_desfire_get_key_version error");
        return -1;
    }
    const uint8_t expected = desfire_key_version(key);
    // app_format only picks the wording. The 0x83 in it is fixed text and is not compared with
    // anything; the comparison below decides the result.
    if (app_format)
        std::printf("\n key_version:%x == ret:%x == 0x83? successful\n", version, expected);
    else
        std::printf("\n key_version:%x successful\n", version);
    if (version != expected) {
        std::printf("\n key version %x of key %u, expected %x\n", version, key_no, expected);
        return -1;
    }
    return 0;
}

int check_key_settings(phpalI14443p4_Context *ctx, DesfireTag *tag, uint8_t expected_settings) {
    uint8_t settings = 0, max_keys = 0;
    if (mifare_desfire_get_key_settings(ctx, tag, &settings, &max_keys) != 0) {
        std::printf("\n mifare_desfire_get_key_settings error");
        return -1;
    }
    std::printf("*key_settings:%x,max_keys:%d***\n", settings, max_keys);
    // Both values are compared before returning, so that one run logs both mismatches.
    int rc = 0;
    if (settings != expected_settings) {
        std::printf("\n Wrong key settings error");
        rc = -1;
    }
    if (max_keys != APP_KEY_COUNT) {
        std::printf("\n Wrong maximum number of keys");
        rc = -1;
    }
    return rc;
}

// Prints the outcome of one creation step as "\n NAME successful" or "\n NAME error". Result:
// the step's result.
int report_step(int result, const char *name) {
    std::printf(result == 0 ? "\n %s successful" : "\n %s error", name);
    return result;
}

// One file of the provisioned application: the command that creates it, the step's name in the
// log and the attributes it differs in. Every file is plain (communication settings 0); the
// value files have lower limit 0, initial value 0 and no limited credit.
struct ProvisionedFile {
    // The creation commands share this signature, which lets create_files run different commands
    // from one table.
    int (*create)(phpalI14443p4_Context *ctx, DesfireTag *tag, fileAttr *attr);
    const char *step;
    uint8_t file_no;
    uint16_t access_rights;
    uint32_t file_size;  // data files; 0 for value files
    int32_t upper_limit; // value files; 0 for data files
};

// The files in the order they are created; the first failure stops the creation.
constexpr ProvisionedFile PROVISIONED_FILES[] = {
    {mifare_desfire_create_std_data_file, "mifare_desfire_create_std_data_file",
     PROVISIONED_IDENTITY_FILE, RIGHTS_KEYED, IDENTITY_FILE_BYTES, 0},
    {mifare_desfire_create_value_file, "mifare_desfire_create_value_file1", VALUE_FILE_SMALL,
     RIGHTS_KEYED, 0, 2},
    {mifare_desfire_create_value_file, "mifare_desfire_create_value_file2", VALUE_FILE_LARGE,
     RIGHTS_KEYED, 0, 0x7FFFFFFF},
    {mifare_desfire_create_backup_data_file, "mifare_desfire_create_backup_data_file", BACKUP_FILE,
     RIGHTS_FREE, BACKUP_FILE_BYTES, 0},
};

int create_files(phpalI14443p4_Context *ctx, DesfireTag *tag) {
    for (const ProvisionedFile &file : PROVISIONED_FILES) {
        // Starting from zeros gives each file the communication settings, lower limit and initial
        // value that the table leaves out. The small value file, for example, starts at 0 with
        // upper limit 2.
        fileAttr attr{};
        attr.file_no = file.file_no;
        attr.access_rights = file.access_rights;
        attr.file_size = file.file_size;
        attr.upper_limit = file.upper_limit;
        // Files created before a failure stay on the card; the next run that gets as far as the
        // format removes them.
        if (report_step(file.create(ctx, tag, &attr), file.step) != 0)
            return -1;
    }
    return 0;
}

// The identity text's place on the card, where it is written and read back, with `text`
// (PROVISIONED_IDENTITY_BYTES) the source of the write or the destination of the read.
DesfireDataRequest identity_request(uint8_t *text) {
    DesfireDataRequest request{};
    request.file_no = PROVISIONED_IDENTITY_FILE;
    request.offset = PROVISIONED_IDENTITY_OFFSET;
    request.length = PROVISIONED_IDENTITY_BYTES;
    // The request only points at the caller's buffer, which must outlive it and hold
    // PROVISIONED_IDENTITY_BYTES.
    request.data = text;
    request.data_size = PROVISIONED_IDENTITY_BYTES;
    return request;
}

int write_identity(phpalI14443p4_Context *ctx, const DesfireSettings *settings, DesfireTag *tag) {
    uint8_t text[PROVISIONED_IDENTITY_BYTES];
    // Copied because the request takes a writable pointer, while the settings are const.
    std::memcpy(text, settings->card_identity_text.data(), sizeof text);
    DesfireDataRequest request = identity_request(text);
    const int written = mifare_desfire_write_data(ctx, tag, &request);
    // The command returns a byte count, so a short write is treated as a failure just like a
    // negative result.
    if (written != static_cast<int>(PROVISIONED_IDENTITY_BYTES)) {
        std::printf("\n mifare_desfire_write_data error");
        return -1;
    }
    std::printf("\n mifare_desfire_write_data:%d successful\n", written);
    return 0;
}

int read_back_identity(phpalI14443p4_Context *ctx, const DesfireSettings *settings,
                       DesfireTag *tag) {
    uint8_t text[PROVISIONED_IDENTITY_BYTES] = {};
    DesfireDataRequest request = identity_request(text);
    const int got = mifare_desfire_read_data(ctx, tag, &request);
    // The comparison runs only after a full-length read, so a short answer cannot pass on its
    // first bytes.
    if (got != static_cast<int>(PROVISIONED_IDENTITY_BYTES) ||
        std::memcmp(text, settings->card_identity_text.data(), sizeof text) != 0) {
        std::printf("\n identity text read back differs");
        return -1;
    }
    std::printf("\n identity text read back successful");
    return 0;
}

// Runs one credit of 2 or one debit of 1 on the small value file and compares the value read
// afterwards. From the initial 0, the credit gives 2, which is also the file's upper limit, and
// the debit then gives 1.
int value_step(phpalI14443p4_Context *ctx, DesfireTag *tag, bool credit, int32_t expected) {
    const int rc = credit ? mifare_desfire_credit(ctx, tag, VALUE_FILE_SMALL, 2)
                          : mifare_desfire_debit(ctx, tag, VALUE_FILE_SMALL, 1);
    if (rc != 0) {
        std::printf(credit ? "\n mifare_desfire_credit error" : "\n mifare_desfire_debit error");
        return -1;
    }
    std::printf(credit ? "\n mifare_desfire_credit successful"
                       : "\n mifare_desfire_debit successful");
    // On DESFire a credit or debit takes effect only with the commit; without it the value read
    // below would still be the old one.
    if (mifare_desfire_commit_transaction(ctx, tag) != 0) {
        std::printf("\n mifare_desfire_commit_transaction error");
        return -1;
    }
    // Matches neither expected value, 2 or 1, so a value that was never filled in cannot pass.
    int32_t value = -1;
    if (mifare_desfire_get_value(ctx, tag, VALUE_FILE_SMALL, &value) != 0) {
        std::printf("\n mifare_desfire_get_value error");
        return -1;
    }
    std::printf(credit ? "\n mifare_desfire_get_value:%d successful\n"
                       : "\n mifare_desfire_get_value1:%d successful\n",
                value);
    if (value != expected) {
        std::printf("\n value %d of file %u, expected %d\n", value, VALUE_FILE_SMALL, expected);
        return -1;
    }
    return 0;
}

// Steps after the card-level part, the same for both paths; -1 at the first failure.
int build_application(phpalI14443p4_Context *ctx, const DesfireSettings *settings, DesfireTag *tag,
                      DesfireKey *&key_a, DesfireKey *&key_b, DesfireKey *&key_r) {
    // Needs the card-level session that init_desfire_card or reset_desfire_card has just opened.
    // Formatting deletes the applications and files already on the card.
    if (mifare_desfire_format_picc(ctx, tag) != 0) {
        std::printf("\n mifare_desfire_format_picc error");
        return -1;
    }
    std::printf("\n mifare_desfire_format_picc successful");
    if (select_card_level(ctx, tag) != 0)
        return -1;

    // Owned by this function and still needed for the selection further down, so each return
    // before that has to free it.
    DesfireAid *aid = mifare_desfire_aid_new(PROVISIONED_AID);
    const int created = aid ? mifare_desfire_create_application(
                                  ctx, tag, aid, APP_KEY_SETTINGS_CREATED, APP_KEY_COUNT)
                            : -1;
    if (created != 0) {
        std::free(aid);
        std::printf("\n mifare_desfire_create_application error");
        return -1;
    }
    DesfireAid **aids = nullptr;
    size_t aid_count = 0;
    const int listed = mifare_desfire_get_application_ids(ctx, tag, &aids, &aid_count);
    // Only the count is used, so the list is released before either check can return.
    desfire_aid_list_free(aids);
    if (listed != 0) {
        std::free(aid);
        std::printf("\n mifare_desfire_get_application_ids error");
        return -1;
    }
    // The card was formatted a moment ago, so the new application must be the only one; another
    // count means the card is not in the state the next steps assume.
    if (aid_count != 1) {
        std::free(aid);
        std::printf("\n mifare_desfire_get_application_ids aid_count:%d error\n",
                    static_cast<int>(aid_count));
        return -1;
    }
    const int selected = mifare_desfire_select_application(ctx, tag, aid);
    std::free(aid);
    if (selected != 0) {
        std::printf("\n mifare_desfire_select_application error");
        return -1;
    }
    std::printf("\n mifare_desfire_select_application successful");

    if (authenticate_zero_des(ctx, tag, 0, "\n mifare_desfire_authenticate successful") != 0)
        return -1;
    if (check_key_settings(ctx, tag, APP_KEY_SETTINGS_CREATED) != 0)
        return -1;

    // key_a, key_b and key_r are references to common_part's pointers. A key is therefore freed
    // there even when a later step here returns early.
    key_a = make_key(settings, tag, DesfireKeyRole::KeyA);
    if (!key_a)
        return -1;
    // Changing the key a session was opened with ends that session on DESFire. Authenticating with
    // the new key restores it and also proves that the card stored the right bytes.
    if (change_key(ctx, tag, 0, key_a, "\n mifare_desfire_change_key 0 successful") != 0 ||
        authenticate(ctx, tag, 0, key_a, "\n change application key0 successful") != 0 ||
        check_key_version(ctx, tag, 0, key_a, true) != 0)
        return -1;

    // Key 3 is replaced from its own session, so the session moves from key 0 to key 3 first.
    if (authenticate_zero_des(ctx, tag, 3, "\n mifare_desfire_authenticate 3 successful") != 0)
        return -1;
    key_b = make_key(settings, tag, DesfireKeyRole::KeyB);
    if (!key_b)
        return -1;
    // Back to key 0, because the application's key settings are changed under its master key. The
    // new key 3 is proved later, when it opens the session for keys 2 and 1.
    if (change_key(ctx, tag, 3, key_b, "\n mifare_desfire_change_key 3 successful") != 0 ||
        authenticate(ctx, tag, 0, key_a, nullptr) != 0)
        return -1;
    if (mifare_desfire_change_key_settings(ctx, tag, APP_KEY_SETTINGS_FINAL) != 0) {
        std::printf("\n mifare_desfire_change_key_settings error");
        return -1;
    }
    std::printf("\n mifare_desfire_change_key_settings 3 successful");
    if (check_key_settings(ctx, tag, APP_KEY_SETTINGS_FINAL) != 0)
        return -1;

    // Key 1, the read key, is key A unless the settings name a read key of its own.
    if (desfire_key_scheme(settings) == DESFIRE_KEY_SCHEME_AES_CMAC
            ? settings->has_read_master_key
            : settings->has_app_key_name_read) {
        key_r = make_key(settings, tag, DesfireKeyRole::Read);
        if (!key_r)
            return -1;
    }
    // Borrowed from key_r or key_a and not freed separately. With no read key, key 1 gets the same
    // bytes as key 2.
    const DesfireKey *key_1 = key_r ? key_r : key_a;
    // Neither key 2 nor key 1 is the key of this session, so changing one leaves the session open
    // for the other.
    if (authenticate(ctx, tag, 3, key_b, "\n mifare_desfire_authenticate 3 successful") != 0 ||
        change_key(ctx, tag, 2, key_a, "\n mifare_desfire_change_key 2 successful") != 0 ||
        change_key(ctx, tag, 1, key_1, "\n mifare_desfire_change_key 1 successful") != 0)
        return -1;
    // Keys 1 and 2 were changed from the session of key 3; their versions must be the new keys'.
    if (check_key_version(ctx, tag, 1, key_1, false) != 0 ||
        check_key_version(ctx, tag, 2, key_a, false) != 0)
        return -1;

    if (create_files(ctx, tag) != 0)
        return -1;

    // The identity text is written and its file locked in this one session of key 2. The write
    // must come first, since the rights set afterwards are the locked ones.
    if (mifare_desfire_authenticate(ctx, tag, 2, key_a) != 0) {
        std::printf("\n mifare_desfire_change_key error");
        return -1;
    }
    if (write_identity(ctx, settings, tag) != 0)
        return -1;
    if (mifare_desfire_change_file_settings(ctx, tag, PROVISIONED_IDENTITY_FILE, 0,
                                            RIGHTS_LOCKED) != 0) {
        std::printf("\n mifare_desfire_change_file_settings error");
        return -1;
    }
    // This session stays open when the function returns: the credit, the debit and the reading
    // back of the identity text in common_part all run in it.
    if (mifare_desfire_authenticate(ctx, tag, 1, key_1) != 0) {
        std::printf("\n mifare_desfire_change_key error");
        return -1;
    }
    std::printf("\n mifare_desfire_change_file_settings successful");
    return 0;
}

// The common part: the application, then the value exercise, then the identity check.
int common_part(phpalI14443p4_Context *ctx, const DesfireSettings *settings, DesfireTag *tag) {
    // Null from the start, so that whatever build_application did not reach stays null. key_r also
    // stays null after a success when the settings hold no read key.
    DesfireKey *key_a = nullptr;
    DesfireKey *key_b = nullptr;
    DesfireKey *key_r = nullptr;
    const int built = build_application(ctx, settings, tag, key_a, key_b, key_r);
    // The keys can go before the value steps, as the session those use is already open and no key
    // is needed again.
    desfire_key_free(key_a);
    desfire_key_free(key_b);
    desfire_key_free(key_r);
    if (built != 0)
        return error_exit();
    // The expected values hold only for a newly created file starting at 0, and only in this
    // order: 0 + 2 = 2, then 2 - 1 = 1. The card is left with the value 1.
    if (value_step(ctx, tag, true, 2) != 0 || value_step(ctx, tag, false, 1) != 0)
        return -1;
    return read_back_identity(ctx, settings, tag);
}

// Steps 2 to 6 of a provisioning run on a filled tag.
int provision_tag(phpalI14443p4_Context *ctx, const DesfireSettings *settings, DesfireTag *tag) {
    if (select_card_level(ctx, tag) != 0)
        return -1;
    std::printf("*select_application:%x*\n", tag->current_aid);
    DesfireVersionInfo version{};
    if (mifare_desfire_get_version(ctx, tag, &version) != 0) {
        std::printf("\n mifare_desfire_get_version error");
        return -1;
    }
    print_version(version);
    // The card-level key is derived from the UID: a key made for another UID could never be
    // computed again for this card.
    const bool uid_matches = tag->uid_len == VERSION_UID_BYTES &&
                             std::memcmp(version.uid, tag->uid.data(), VERSION_UID_BYTES) == 0 &&
                             !std::all_of(version.uid, version.uid + VERSION_UID_BYTES,
                                          [](uint8_t b) { return b == 0; });
    OPENSSL_cleanse(&version, sizeof version);
    // Up to here the card has only been asked to select and to report its version, so refusing
    // leaves it unchanged. A reported UID of all zeros is refused too, even if the caller gave the
    // same zeros.
    if (!uid_matches) {
        std::printf("\n the card's UID is not the UID given: nothing changed\n");
        return -1;
    }
    uint8_t key_version = 0;
    // Only logged: the version is not compared here, because a card not yet set up may hold
    // another key.
    if (mifare_desfire_get_key_version(ctx, tag, 0, &key_version) != 0) {
        std::printf("\n mifare_desfire_get_key_version error");
        return -1;
    }
    std::printf("\n key_version:%x successful\n", key_version);
    // Kept in the tag because both init_desfire_card and reset_desfire_card take the key from
    // there; it must be set before either is called.
    tag->picc_key = make_key(settings, tag, DesfireKeyRole::Picc);
    if (!tag->picc_key)
        return -1;
    if (mifare_desfire_authenticate(ctx, tag, 0, tag->picc_key) != 0) {
        // errno is read before the printf below, which may overwrite it.
        const bool refused_by_card = errno == EACCES;
        std::printf("\n mifare_desfire_authenticate error");
        if (!refused_by_card) {
            // Only a card that refuses this system's key is a blank card; a lost answer says
            // nothing about the key it holds.
            std::printf("\n no answer from the card: card left as it is\n");
            return -1;
        }
        // The card answered and refused the key, so it is treated as a card that does not hold
        // this system's key yet.
        const int rc = init_desfire_card(ctx, settings, tag);
        std::printf(rc == 0 ? "\n init_desfire_card successful" : "\n init_desfire_card error");
        return rc;
    }
    std::printf("\n mifare_desfire_authenticate successful");
    std::printf("\n mifare_desfire_authenticate successful");
    // The card already holds the right card-level key, so only the contents are rebuilt. This
    // still formats the card and erases what was on it.
    const int rc = reset_desfire_card(ctx, settings, tag);
    std::printf(rc == 0 ? "\n reset_desfire_card successful" : "\n reset_desfire_card error");
    return rc;
}

} // namespace

// Expects tag->picc_key to be set already; that is the key installed here.
int init_desfire_card(phpalI14443p4_Context *ctx, const DesfireSettings *settings,
                      DesfireTag *tag) {
    if (select_card_level(ctx, tag) != 0)
        return -1;
    // tag->picc_key cannot open this session, as the card does not hold it yet, so the
    // authentication works from the settings instead.
    if (mifare_desfire_auto_authenticate(ctx, tag, 0, settings) != 0) {
        std::printf("\n mifare_desfire_auto_authenticate error");
        return -1;
    }
    std::printf("*mifare_desfire_auto_authenticate successful*");
    // Done before the key change, because replacing key 0 ends the session this command needs.
    if (mifare_desfire_change_key_settings(ctx, tag, PICC_KEY_SETTINGS) != 0) {
        std::printf("\n mifare_desfire_change_key_settings error");
        return -1;
    }
    std::printf("*mifare_desfire_change_key_settings successful*");
    // The version is checked and the new key then used to authenticate, which proves the change
    // and opens the session that the format in common_part needs.
    if (change_key(ctx, tag, 0, tag->picc_key, "\n mifare_desfire_change_key 3des successful") !=
            0 ||
        check_key_version(ctx, tag, 0, tag->picc_key, false) != 0 ||
        authenticate(ctx, tag, 0, tag->picc_key, "\n mifare_desfire_authenticate successful") != 0)
        return error_exit();
    return common_part(ctx, settings, tag);
}

int reset_desfire_card(phpalI14443p4_Context *ctx, const DesfireSettings *settings,
                       DesfireTag *tag) {
    // Selecting ends the session provision_tag opened, which is why the same key is authenticated
    // again below.
    if (select_card_level(ctx, tag) != 0)
        return -1;
    if (check_key_version(ctx, tag, 0, tag->picc_key, false) != 0 ||
        authenticate(ctx, tag, 0, tag->picc_key, "\n mifare_desfire_authenticate successful") != 0)
        return error_exit();
    return common_part(ctx, settings, tag);
}

int provision_desfire_card(phpalI14443p4_Context *ctx, const DesfireSettings *settings,
                           const uint8_t *uid, size_t uid_len) {
    if (!provisioning_settings_present(settings)) {
        std::printf("\n provisioning settings not loaded (picc_key_name, app_key_name_a, "
                    "app_key_name_b and card_identity_text are needed; site_master_key and "
                    "card_identity_text under key_scheme 01)\n");
        return -1;
    }
    // sizeof does not evaluate its operand, so no tag is built here; it only gives the capacity of
    // the UID field that desfire_tag_open has to fill.
    if (!uid || uid_len == 0 || uid_len > sizeof(DesfireTag{}.uid)) {
        std::printf("\n mifare_desfire_make_key error");
        return -1;
    }
    DesfireTag tag;
    (void)desfire_tag_open(&tag, uid, uid_len); // the UID was checked above

    // Success and failure leave by the same path, so the log is flushed and the tag released
    // whatever the result.
    const int result = provision_tag(ctx, settings, &tag);
    std::printf("\n");
    std::fflush(stdout);
    desfire_tag_release(&tag);
    return result;
}

// Makes a block of card data printable as one C string: zero bytes become spaces, so text behind
// them is not cut off, and a terminator is added. The buffer is changed in place.
void desfire_printable(char *buffer, size_t length, size_t capacity) {
    if (!buffer || capacity == 0)
        return;
    // One byte is kept for the terminator. With capacity 8, a length of 3 puts it at index 3,
    // while a length of 10 is cut to 7 and puts it at index 7, overwriting what was there.
    const size_t n = length < capacity ? length : capacity - 1;
    for (size_t i = 0; i < n; ++i)
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    buffer[n] = '\0';
}
