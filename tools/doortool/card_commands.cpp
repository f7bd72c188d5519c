// doortool's card commands: the reader start-up, `scan`, `provision` and `classic dump`.
//
// The start-up is the daemon's own (pn512_init: power, reset, the daemon's reader stack), and
// `scan` uses the daemon's detection, so the ID text shown is the one the daemon looks up.
// `provision` and `classic dump` bind a reader stack of the tool's own (reader/reader_stack.h)
// to the reader device the start-up opened and activate the card themselves. What the reader
// libraries print is kept off the tool's report (QuietStdout), except the provisioning's steps
// (StepOutput). No key, random number or session key is printed.
#include "app/door_keys.h"
#include "cards/desfire/desfire_provisioning.h"
#include "cards/desfire/desfire_settings.h"
#include "reader/reader.h"
#include "reader/reader_stack.h"
#include "platform/platform.h"
#include "settings/private_file.h"
#include "tools/doortool/doortool.h"
#include "tools/doortool/step_output.h"
#include "tools/quiet_stdout.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// The tool's own reader stack and the card its last type A activation selected. It lives as
// long as the process: the layers hold pointers into it.
struct ReaderSession {
    ReaderStack stack;
    ReaderActivationA card;
};

ReaderSession g_session;

// Sets up every layer of the session's stack on the device the reader start-up opened. Result
// true when done.
bool session_open(ReaderSession *s) {
    s->stack.bus.iDeviceFd = pn512_bus.iDeviceFd;
    return reader_stack_init(&s->stack) == 0;
}

// Field reset and type A activation of one card. Result true when a card was selected.
bool session_activate(ReaderSession *s) {
    return reader_stack_activate_a(&s->stack, &s->card) == 0;
}

// RATS (reader frame size 256 bytes, CID 0), PPS when the card asks for other rates, and the
// block protocol's parameters. Result true when the card speaks ISO 14443-4 now.
bool session_activate_layer4(ReaderSession *s) {
    return reader_stack_activate_4(&s->stack, 8, 0) == 0;
}

const char *family_name(uint32_t code) {
    switch (code) {
    case CARD_MFC_MINI_NUID:
    case CARD_MFC_MINI:
        return "MIFARE Classic Mini";
    case CARD_MFC_1K_NUID:
    case CARD_MFC_1K:
        return "MIFARE Classic 1K";
    case CARD_MFC_4K_NUID:
    case CARD_MFC_4K:
        return "MIFARE Classic 4K";
    case CARD_MFP_SEC2_UID4:
    case CARD_MFP_SEC2_UID7:
    case CARD_MFP_SEC2_SAK11_UID4:
    case CARD_MFP_SEC2_SAK11_UID7:
        return "MIFARE Plus (security level 2)";
    case CARD_MFP_SEC3_UID4:
    case CARD_MFP_SEC3_UID7:
        return "MIFARE Plus (security level 3)";
    case CARD_MFUL:
        return "MIFARE Ultralight";
    case CARD_DESFIRE:
        return "MIFARE DESFire";
    default:
        return "unknown";
    }
}

} // namespace

// Powers and resets the reader (the reader start-up). Result 0, or the exit status.
int reader_start() {
    int rc = admit();
    if (rc != 0)
        return rc;
    {
        QuietStdout quiet;
        rc = pn512_init();
    }
    if (rc != 0) {
        std::fprintf(stderr, "doortool: the reader did not start (0x%04x)\n",
                     static_cast<unsigned>(rc));
        return EXIT_USAGE;
    }
    return 0;
}

// One detection as the daemon does it. Result 0 with a card; else the exit status (1 no card,
// 2 a reader failure), after a message.
int scan_card(ScanResult *r) {
    *r = ScanResult{};
    {
        QuietStdout quiet;
        r->code = detect_card(r->uid, &r->uid_len);
    }
    if (r->code == CARD_NONE) {
        std::fprintf(stderr, "doortool: no card in the field\n");
        return EXIT_NO;
    }
    if (r->code >= 0x100) {
        std::fprintf(stderr, "doortool: the reader failed (0x%04x)\n", r->code);
        return EXIT_USAGE;
    }
    if (card_uid_text(r->uid, r->uid_len, r->id_text) != 0)
        r->id_text[0] = '\0';
    return 0;
}

void print_scan(const ScanResult &r) {
    std::printf("family: %s\n", family_name(r.code));
    std::printf("type code: %c\n", static_cast<char>(r.code));
    std::printf("UID: ");
    for (uint8_t i = 0; i < r.uid_len; ++i)
        std::printf("%02X", r.uid[i]);
    std::printf(r.uid_len ? "\n" : "(not handed back for this family)\n");
    std::printf("ID: %s\n", r.id_text[0] ? r.id_text : "(none: the daemon ignores this card)");
}

int cmd_scan() {
    ScanResult r;
    const int rc = scan_card(&r);
    if (rc == 0)
        print_scan(r);
    return rc;
}

// ---- Secured cards ----------------------------------------------------------------------

int prove_scanned_card(const ScanResult &r) {
    if (r.code != CARD_DESFIRE) {
        std::fprintf(stderr,
                     "doortool: card %s is no DESFire card; only a DESFire card provisioned "
                     "for this system can be secured\n",
                     r.id_text);
        return EXIT_NO;
    }
    DesfireSettings keys{};
    char message[512] = {};
    if (door_keys_load(DOOR_KEYS_PATH, &keys, message, sizeof message) != 0) {
        std::fprintf(stderr, "doortool: %s\n", message);
        return EXIT_USAGE;
    }
    int proven = -1;
    {
        QuietStdout quiet;
        phpalI14443p4_Context *ctx = detect_card_session();
        proven = door_card_prove(ctx, &keys, r.uid, r.uid_len);
        detect_card_session_end();
    }
    desfire_settings_clear(&keys);
    if (proven != 0) {
        std::fprintf(stderr,
                     "doortool: card %s failed its proof (no application 0xABCDEF with this "
                     "system's read key); not secured\n",
                     r.id_text);
        return EXIT_NO;
    }
    std::printf("card %s proved its key\n", r.id_text);
    return 0;
}

int scan_for_enrolment(bool secured, ScanResult *r) {
    int rc = scan_card(r);
    if (rc != 0)
        return rc;
    print_scan(*r);
    if (!r->id_text[0]) {
        std::fprintf(stderr, "doortool: this card hands back no UID; it cannot be enrolled\n");
        return EXIT_NO;
    }
    // The card proves its key before anything is written.
    return secured ? prove_scanned_card(*r) : 0;
}

// ---- DESFire provisioning ----------------------------------------------------------------

namespace {

// The key names of the documented example settings file: test values, public in the source.
struct TestName {
    const char *setting;
    const char *text;
};
constexpr TestName EXAMPLE_TEST_NAMES[] = {
    {"picc_key_name", "TESTPICCKEYNAME"},
    {"app_key_name_a", "TESTKA"},
    {"app_key_name_b", "TESTKB"},
    {"app_key_name_read", "TESTKR"},
};

template <size_t N> bool is_text(const std::array<uint8_t, N> &bytes, const char *text) {
    return std::strlen(text) == N && std::memcmp(bytes.data(), text, N) == 0;
}

// The first setting of `s` that carries a test name, or null.
const char *test_name_in(const DesfireSettings &s) {
    for (const TestName &t : EXAMPLE_TEST_NAMES) {
        const std::string setting = t.setting;
        if ((setting == "picc_key_name" && is_text(s.picc_key_name, t.text)) ||
            (setting == "app_key_name_a" && is_text(s.app_key_name_a, t.text)) ||
            (setting == "app_key_name_b" && is_text(s.app_key_name_b, t.text)) ||
            (setting == "app_key_name_read" && s.has_app_key_name_read &&
             is_text(s.app_key_name_read, t.text)))
            return t.setting;
    }
    return nullptr;
}

// Reads the settings file at `path` of this machine, refusing one that group or others may
// read or write. Result 0, or EXIT_USAGE after a message.
int load_private_settings(const std::string &path, DesfireSettings *settings) {
    const int fd = plat_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "doortool: %s: %s\n", path.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    int rc = 0;
    char message[256] = {};
    // Any owner: the installer's own file on the machine doortool runs on.
    const PrivateFile check = private_file_check_fd(fd, PrivateFileRule{}, nullptr);
    if (check == PrivateFile::NoStatus || check == PrivateFile::NotRegular) {
        std::fprintf(stderr, "doortool: %s: not a regular file\n", path.c_str());
        rc = EXIT_USAGE;
    } else if (check == PrivateFile::OpenToOthers) {
        std::fprintf(stderr,
                     "doortool: %s holds the system's key names and may be read or written by "
                     "group or others; chmod 600 it first\n",
                     path.c_str());
        rc = EXIT_USAGE;
    } else if (desfire_settings_load_fd(fd, path.c_str(), settings, message, sizeof message) != 0) {
        std::fprintf(stderr, "doortool: %s\n", message);
        rc = EXIT_USAGE;
    }
    plat_close(fd);
    return rc;
}

} // namespace

int cmd_provision(const std::string &settings_path, bool test_keys) {
    DesfireSettings settings{};
    if (load_private_settings(settings_path, &settings) != 0)
        return EXIT_USAGE;
    const bool cmac = desfire_key_scheme(&settings) == DESFIRE_KEY_SCHEME_AES_CMAC;
    if (cmac && (!settings.has_site_master_key || !settings.has_card_identity_text)) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr,
                     "doortool: %s names key_scheme 01 but gives no site_master_key or "
                     "card_identity_text\n",
                     settings_path.c_str());
        return EXIT_USAGE;
    }
    if (!cmac && (!settings.has_picc_key_name || !settings.has_app_key_name_a ||
                  !settings.has_app_key_name_b || !settings.has_card_identity_text)) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr,
                     "doortool: %s gives no picc_key_name, app_key_name_a, "
                     "app_key_name_b or card_identity_text\n",
                     settings_path.c_str());
        return EXIT_USAGE;
    }
    if (const char *test_name = test_name_in(settings); test_name && !test_keys) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr,
                     "doortool: %s gives the example file's test value for %s; cards "
                     "provisioned with it are open to anyone who has read the example. Give "
                     "--test-keys to provision a test card anyway\n",
                     settings_path.c_str(), test_name);
        return EXIT_USAGE;
    }
    const char *weak_why = nullptr;
    if (const char *weak = desfire_settings_weak(&settings, &weak_why); weak && !test_keys) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr,
                     "doortool: %s: %s is not random (%s): a key name, filler or master key "
                     "must be random bytes, e.g. `openssl rand -hex N` for N bytes (draw again "
                     "when a filler gets a 00 byte). Give --test-keys to provision a test card "
                     "anyway\n",
                     settings_path.c_str(), weak, weak_why);
        return EXIT_USAGE;
    }
    int rc = reader_start();
    if (rc != 0) {
        desfire_settings_clear(&settings);
        return rc;
    }
    ReaderSession &s = g_session;
    bool activated = false;
    {
        QuietStdout quiet;
        activated = session_open(&s) && session_activate(&s);
        activated = activated && (s.card.sak & 0x20) && session_activate_layer4(&s);
    }
    if (!activated) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr, "doortool: no DESFire card in the field\n");
        return EXIT_NO;
    }
    if (cmac ? !settings.has_read_master_key : !settings.has_app_key_name_read)
        std::printf("no %s: key 1 (the key a door proves cards with) is key A, "
                    "which also changes the application\n",
                    cmac ? "read_master_key" : "app_key_name_read");
    std::printf("provisioning the DESFire card ");
    for (uint8_t i = 0; i < s.card.uid_len; ++i)
        std::printf("%02X", s.card.uid[i]);
    std::printf("\n");
    std::fflush(stdout);
    {
        StepOutput steps;
        rc = provision_desfire_card(&s.stack.p4, &settings, s.card.uid, s.card.uid_len);
    }
    desfire_settings_clear(&settings);
    if (rc != 0) {
        std::fprintf(stderr, "doortool: provisioning failed; the card may be presented again "
                             "and provisioned anew\n");
        return EXIT_NO;
    }
    std::printf("provisioning done\n");
    return 0;
}

// ---- MIFARE Classic dump -------------------------------------------------------------------

namespace {

bool parse_classic_key(std::string_view text, uint8_t *key_type, uint8_t key[6]) {
    if (text.size() != 14 || text[1] != ':')
        return false;
    if (text[0] == 'A' || text[0] == 'a')
        *key_type = 0x0A;
    else if (text[0] == 'B' || text[0] == 'b')
        *key_type = 0x0B;
    else
        return false;
    for (size_t i = 0; i < 6; ++i) {
        char byte[3] = {text[2 + 2 * i], text[3 + 2 * i], '\0'};
        char *end = nullptr;
        const unsigned long v = std::strtoul(byte, &end, 16);
        if (end != byte + 2)
            return false;
        key[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Reads the first line of `path` (this machine's file, or standard input for "-") into `text`
// without its line end. Result 0, or EXIT_USAGE after a message (the key is never shown).
int read_key_text(const std::string &path, char *text, size_t size) {
    const bool from_stdin = path == "-";
    const int fd = from_stdin ? 0 : plat_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "doortool: %s: %s\n", path.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t got = plat_read(fd, text + used, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || text[used] == '\n')
            break;
        ++used;
    }
    text[used] = '\0';
    if (used > 0 && text[used - 1] == '\r')
        text[used - 1] = '\0';
    if (!from_stdin)
        plat_close(fd);
    return 0;
}

// Sectors and blocks by SAK: Mini 5 sectors, 1K 16, 4K 32 of 4 blocks then 8 of 16.
unsigned classic_sectors(uint8_t sak) {
    if (sak & 0x10)
        return 40;
    if (sak == 0x09)
        return 5;
    return 16;
}
unsigned sector_first_block(unsigned sector) {
    return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
}
unsigned sector_blocks(unsigned sector) {
    return sector < 32 ? 4 : 16;
}

} // namespace

int cmd_classic_dump(const std::string &key_file) {
    uint8_t key_type = 0x0A;
    uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!key_file.empty()) {
        char text[64] = {};
        const int rc = read_key_text(key_file, text, sizeof text);
        const bool parsed = rc == 0 && parse_classic_key(text, &key_type, key);
        OPENSSL_cleanse(text, sizeof text);
        if (rc != 0)
            return rc;
        if (!parsed)
            return usage_error("bad key in " +
                               (key_file == "-" ? std::string("standard input") : key_file) +
                               " (expected A:HEX or B:HEX, 12 hex digits)");
    }
    int rc = reader_start();
    if (rc != 0)
        return rc;
    ReaderSession &s = g_session;
    bool activated = false;
    {
        QuietStdout quiet;
        activated = session_open(&s) && session_activate(&s);
    }
    const bool classic = activated && (s.card.sak & 0x18) && !(s.card.sak & 0x20);
    if (!classic) {
        OPENSSL_cleanse(key, sizeof key);
        std::fprintf(stderr, activated ? "doortool: the card in the field is no MIFARE Classic\n"
                                       : "doortool: no card in the field\n");
        return EXIT_NO;
    }
    // The authentication checks the last 4 UID bytes of a 7-byte UID.
    const uint8_t *auth_uid = s.card.uid_len == 7 ? s.card.uid + 3 : s.card.uid;
    unsigned opened = 0;
    const unsigned sectors = classic_sectors(s.card.sak);
    for (unsigned sector = 0; sector < sectors; ++sector) {
        const unsigned first = sector_first_block(sector);
        bool ok = false;
        {
            QuietStdout quiet;
            // A failed authentication leaves the card halted: wake it for the next sector.
            ok = phpalMifare_MfcAuthenticate(&s.stack.mifare, static_cast<uint8_t>(first), key_type,
                                             key, auth_uid) == 0;
        }
        if (!ok) {
            std::printf("sector %2u: the key does not open it\n", sector);
            QuietStdout quiet;
            (void)session_activate(&s);
            continue;
        }
        ++opened;
        std::printf("sector %2u:\n", sector);
        for (unsigned b = 0; b < sector_blocks(sector); ++b) {
            const unsigned block = first + b;
            const uint8_t read_cmd[2] = {0x30, static_cast<uint8_t>(block)};
            uint8_t *rx = nullptr;
            uint16_t rx_len = 0;
            ReaderStatus st = 0;
            {
                QuietStdout quiet;
                st = phpalMifare_ExchangeL3(&s.stack.mifare, 0, read_cmd, 2, &rx, &rx_len);
            }
            std::printf("  block %3u: ", block);
            if (st != 0 || rx_len != 16) {
                std::printf("not readable\n");
                continue;
            }
            const bool trailer = b == sector_blocks(sector) - 1;
            for (unsigned i = 0; i < 16; ++i) {
                // Key A (bytes 0-5) and key B (10-15) of a trailer are never shown.
                if (trailer && (i < 6 || i >= 10))
                    std::printf("--");
                else
                    std::printf("%02X", rx[i]);
            }
            std::printf("\n");
            OPENSSL_cleanse(rx, rx_len);
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    if (opened == 0) {
        std::fprintf(stderr, "doortool: the key opens no sector of this card\n");
        return EXIT_NO;
    }
    return 0;
}
