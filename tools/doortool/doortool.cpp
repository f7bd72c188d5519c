// doortool: the installer's tool. Reads cards in the field, enrols and removes card IDs in the
// unit's user table, provisions DESFire cards for this system and dumps MIFARE Classic cards.
//
// It drives the reader through the system's own stack: the reader start-up powers and resets
// the chip; `scan` and `enrol` use the card detection the daemon uses, so the ID text is the
// one the daemon looks up; `provision` and `classic dump` bind a session of their own to the
// reader device (HAL, ISO 14443-3A/-4 and MIFARE layers) and activate the card themselves.
// The reader and the user database are the daemon's too: doord and doortool exclude each other
// by the instance lock (app/instance_lock.h). A command that uses the reader or the database
// takes it first and is refused while doord holds it; the daemon, started meanwhile, waits for
// the tool to end. `door lock` (the unit's stop command) takes no lock: it switches the door
// relay off whoever runs, as the last word of a stopped or dead daemon.
//
// Exit status: 0 success; 1 no card, or the card or the operation said no; 2 bad usage or
// setup (unknown command or option, unreadable settings, no reader, daemon running).
// It prints no key, random number or session key.
#include "app/card_events.h"
#include "app/door.h"
#include "app/instance_lock.h"
#include "app/userdb.h"
#include "cards/desfire/desfire_provisioning.h"
#include "cards/desfire/desfire_settings.h"
#include "devices/tca6424a.h"
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"
#include "reader/hal/hal.h"
#include "reader/keystore/keystore.h"
#include "reader/pal/i14443p3a.h"
#include "reader/pal/i14443p4.h"
#include "reader/pal/i14443p4a.h"
#include "reader/pal/mifare.h"
#include "reader/reader.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_NO = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char *TOOL_HELP =
    "usage: doortool [--db PATH] COMMAND [OPTIONS]\n"
    "\n"
    "The installer's tool of the door unit.\n"
    "\n"
    "commands:\n"
    "  scan                           detect one card: family, type code, UID and ID text\n"
    "  enrol [--name TEXT]            scan, then enrol the card's ID text in the user table\n"
    "  users                          list the enrolled IDs and names\n"
    "  remove ID                      remove an enrolled ID\n"
    "  provision --settings FILE      personalise the DESFire card in the field\n"
    "  classic dump [--key A:HEX|B:HEX]\n"
    "                                 read every sector of a MIFARE Classic card the key opens\n"
    "  door lock                      switch the door relay off (the unit's stop command)\n"
    "\n"
    "options:\n"
    "  --db PATH   user database (default /usrdata/userdb.db3)\n"
    "  --help      this text; COMMAND --help describes a command\n"
    "\n"
    "exit status: 0 success, 1 no card or the card or operation said no, 2 bad usage or setup.\n"
    "The reader and the user database are shared with doord: stop the daemon first\n"
    "(systemctl stop doord); it waits for a running doortool when started.\n";

struct CommandHelp {
    const char *name;
    const char *text;
};

constexpr CommandHelp COMMAND_HELP[] = {
    {"scan", "usage: doortool scan\n\nDetects one card in the field and prints its family, "
             "type code, UID and the ID text\nthe daemon looks up. Exit 1 when no card is "
             "found.\n"},
    {"enrol", "usage: doortool [--db PATH] enrol [--name TEXT]\n\nDetects one card and adds "
              "its ID text to the user table (created, with an index\non ID, when the database "
              "has none). A card already enrolled is refused (exit 1).\n"},
    {"users", "usage: doortool [--db PATH] users\n\nLists the enrolled IDs and names, one per "
              "line.\n"},
    {"remove", "usage: doortool [--db PATH] remove ID\n\nRemoves the enrolled ID (exit 1 when "
               "it is not enrolled).\n"},
    {"provision",
     "usage: doortool provision --settings FILE\n\nPersonalises the DESFire card in the field "
     "for this system: a blank card is\ninitialised, a card of this system reset and built "
     "again. FILE is the DESFire\nsettings file (fillers, names and identity text). Every "
     "step is shown as it goes.\n"},
    {"classic", "usage: doortool classic dump [--key A:HEX|B:HEX]\n\nReads every sector of "
                "the MIFARE Classic card in the field that the key opens\n(default key A "
                "FFFFFFFFFFFF) and prints its blocks; in sector trailers the\nkeys are "
                "masked.\n"},
    {"door", "usage: doortool door lock\n\nSwitches the door relay off, keeping the expander's "
             "other outputs. Run by the\nservice whenever the daemon has stopped; needs neither "
             "the reader nor doord\nstopped. Exit 0 when the relay is off, 2 when the "
             "expander cannot be opened,\n1 when the relay cannot be switched off.\n"},
};

int usage_error(const std::string &message) {
    std::fprintf(stderr, "doortool: %s\nTry 'doortool --help'.\n", message.c_str());
    return EXIT_USAGE;
}

bool wants_help(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

int print_command_help(const std::string &name) {
    for (const CommandHelp &h : COMMAND_HELP)
        if (name == h.name) {
            std::fputs(h.text, stdout);
            return 0;
        }
    return usage_error("unknown command '" + name + "'");
}

// Sends what the reader libraries print to /dev/null while alive; the tool's own lines are
// written outside.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_ = -1;
};

// Lets what the libraries print through to standard output as it comes, line by line, without
// the long byte dumps (8 bytes or more, "0x.. 0x.. ..."): the reader stack dumps the frames it
// exchanges, and during an authentication those carry the card's enciphered random numbers.
// Short dumps (version items, the UID, statuses) stay.
class StepOutput {
  public:
    StepOutput() {
        std::fflush(stdout);
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        saved_ = ::dup(STDOUT_FILENO);
        read_fd_ = fds[0];
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this] { forward(); });
    }
    ~StepOutput() {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO); // closes the pipe's last write end
        reader_.join();
        ::close(read_fd_);
        ::close(saved_);
    }
    StepOutput(const StepOutput &) = delete;
    StepOutput &operator=(const StepOutput &) = delete;

    static constexpr size_t LONG_DUMP_BYTES = 8;

    // `line` without its runs of LONG_DUMP_BYTES or more "0xHH" items.
    static std::string without_long_dumps(const std::string &line) {
        auto item_at = [&](size_t i) {
            return i + 4 <= line.size() && line[i] == '0' && line[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 3])) &&
                   (i + 4 == line.size() || !std::isalnum(static_cast<unsigned char>(line[i + 4])));
        };
        std::string out;
        size_t i = 0;
        while (i < line.size()) {
            if (!item_at(i)) {
                out.push_back(line[i++]);
                continue;
            }
            size_t end = i;
            size_t items = 0;
            while (item_at(end)) {
                ++items;
                end += 4;
                while (end < line.size() && line[end] == ' ')
                    ++end;
            }
            if (items < LONG_DUMP_BYTES)
                out.append(line, i, end - i);
            i = end;
        }
        return out;
    }

  private:
    void forward() {
        std::string line;
        char buf[512];
        for (;;) {
            const ssize_t got = ::read(read_fd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                line.push_back(buf[i]);
                if (buf[i] == '\n')
                    emit(line);
            }
        }
        emit(line);
        OPENSSL_cleanse(buf, sizeof buf);
    }
    void emit(std::string &line) {
        std::string shown = without_long_dumps(line);
        const char *p = shown.data();
        size_t left = shown.size();
        while (left > 0) {
            const ssize_t put = ::write(saved_, p, left);
            if (put <= 0)
                break;
            p += put;
            left -= static_cast<size_t>(put);
        }
        OPENSSL_cleanse(line.data(), line.size());
        OPENSSL_cleanse(shown.data(), shown.size());
        line.clear();
    }

    int saved_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
};

// ---- The daemon and the reader ---------------------------------------------------------------

// Takes the instance lock for a command that uses the reader or the user database. Result 0,
// or the exit status after a message: doord (or another doortool) holds it, or it cannot be
// taken at all.
int admit() {
    long holder = 0;
    int rc = 0;
    int error = 0;
    {
        QuietStdout quiet;
        rc = instance_lock_try(&holder);
        error = errno; // before the restoring of standard output may change it
    }
    if (rc == 1) {
        char pid[32] = "unknown";
        if (holder > 0)
            std::snprintf(pid, sizeof pid, "%ld", holder);
        std::fprintf(stderr,
                     "doortool: doord (or another doortool) is running: pid %s holds %s; the "
                     "reader and the user database are in use. Stop doord first (systemctl "
                     "stop doord)\n",
                     pid, INSTANCE_LOCK_PATH);
        return EXIT_USAGE;
    }
    if (rc != 0) {
        std::fprintf(stderr, "doortool: cannot take the instance lock %s: %s\n", INSTANCE_LOCK_PATH,
                     std::strerror(error));
        return EXIT_USAGE;
    }
    return 0;
}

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

// A session of the tool's own on the reader device the start-up opened.
struct ReaderSession {
    ReaderBus_Context bus;
    phKeyStore_Context keystore;
    KeyEntry key_entries[2];
    KeyVersionSlot key_slots[2];
    KeyUsageCounter key_counters[1];
    phhalHw_Rc523_Context hal;
    uint8_t hal_tx[512];
    uint8_t hal_rx[512];
    phpalI14443p3a_Context p3a;
    phpalI14443p4a_Context p4a;
    phpalI14443p4_Context p4;
    phpalMifare_Context mifare;
    uint8_t ats[256];
    uint8_t uid[10];
    uint8_t uid_len;
    uint8_t atqa[2];
    uint8_t sak;
};

ReaderStatus session_open(ReaderSession *s) {
    ReaderStatus st = ReaderBus_Init(&s->bus, sizeof s->bus);
    if (st == 0)
        st = phKeyStore_Sw_Init(&s->keystore, sizeof s->keystore, s->key_entries, 2, s->key_slots,
                                1, s->key_counters, 1);
    if (st == 0)
        st = phhalHw_Rc523_Init(&s->hal, sizeof s->hal, &s->bus, &s->keystore, s->hal_tx,
                                sizeof s->hal_tx, s->hal_rx, sizeof s->hal_rx);
    if (st == 0)
        st = phhalHw_SetConfig(&s->hal, HWCFG_BUS_ADDRESSING, 2);
    if (st == 0)
        st = phpalI14443p3a_Sw_Init(&s->p3a, sizeof s->p3a, &s->hal);
    if (st == 0)
        st = phpalI14443p4a_Sw_Init(&s->p4a, sizeof s->p4a, &s->hal);
    if (st == 0)
        st = phpalI14443p4_Sw_Init(&s->p4, sizeof s->p4, &s->hal);
    if (st == 0)
        st = phpalMifare_Sw_Init(&s->mifare, sizeof s->mifare, &s->hal, &s->p4);
    return st;
}

// Field reset and type A activation of one card. Result true when a card answered.
bool session_activate(ReaderSession *s) {
    ReaderStatus st = phhalHw_FieldReset(&s->hal);
    if (st == 0)
        st = phhalHw_ApplyProtocolSettings(&s->hal, CARDTYPE_ISO14443A);
    if (st == 0)
        st = phhalHw_FieldReset(&s->hal);
    if (st == 0)
        st = phhalHw_SetConfig(&s->hal, HWCFG_RX_START_POS, 0);
    uint8_t more = 0;
    s->uid_len = 0;
    s->atqa[0] = s->atqa[1] = 0;
    s->sak = 0;
    return st == 0 && phpalI14443p3a_ActivateCard(&s->p3a, nullptr, 0, s->uid, &s->uid_len, s->atqa,
                                                  &s->sak, &more) == 0;
}

// RATS (and PPS when the card asks for other rates) and the block protocol's parameters.
bool session_activate_layer4(ReaderSession *s) {
    if (phpalI14443p4a_Rats(&s->p4a, 8, 0, s->ats) != 0)
        return false;
    if ((s->p4a.bDri != 0 || s->p4a.bDsi != 0) &&
        phpalI14443p4a_Pps(&s->p4a, s->p4a.bDri, s->p4a.bDsi) != 0)
        return false;
    return phpalI14443p4_SetProtocol(&s->p4, 0, s->p4a.bCid, 0, 0, s->p4a.bFwi, s->p4a.bFsdi,
                                     s->p4a.bFsci) == 0;
}

// ---- Card families ---------------------------------------------------------------------------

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

struct ScanResult {
    uint32_t code;
    uint8_t uid[DETECT_UID_BYTES];
    uint8_t uid_len;
    char id_text[CARD_UID_TEXT_BYTES];
};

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

// ---- The user table --------------------------------------------------------------------------

struct Database {
    sqlite3 *db = nullptr;
    ~Database() { sqlite3_close(db); }
};

// Opens the database at unit path `path` (mapped into the board root on the simulated board).
int db_open(const std::string &path, Database *d, bool create) {
    const int rc = admit();
    if (rc != 0)
        return rc;
    char mapped[4096];
    if (plat_map_path(path.c_str(), mapped, sizeof mapped) != 0) {
        std::fprintf(stderr, "doortool: cannot map database path %s\n", path.c_str());
        return EXIT_USAGE;
    }
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(mapped, &d->db, flags, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "doortool: cannot open database %s: %s\n", path.c_str(),
                     d->db ? sqlite3_errmsg(d->db) : "out of memory");
        return EXIT_USAGE;
    }
    sqlite3_busy_timeout(d->db, 2000);
    return 0;
}

bool table_exists(sqlite3 *db) {
    sqlite3_stmt *st = nullptr;
    bool exists = false;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                           "name='userinfo'",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        exists = sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    return exists;
}

int exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "doortool: database: %s\n", err ? err : "error");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

// Runs `sql` with `text` bound to its one parameter. Result: rows changed, or -1.
int exec_bound(sqlite3 *db, const char *sql, const char *a, const char *b = nullptr) {
    sqlite3_stmt *st = nullptr;
    int rc = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, a, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        (!b || sqlite3_bind_text(st, 2, b, -1, SQLITE_TRANSIENT) == SQLITE_OK) &&
        sqlite3_step(st) == SQLITE_DONE)
        rc = sqlite3_changes(db);
    else
        std::fprintf(stderr, "doortool: database: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return rc;
}

bool id_enrolled(sqlite3 *db, const char *id) {
    sqlite3_stmt *st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM userinfo WHERE ID = ?1 LIMIT 1", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK)
        found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

int cmd_enrol(const std::string &db_path, const std::string &name) {
    ScanResult r;
    int rc = scan_card(&r);
    if (rc != 0)
        return rc;
    print_scan(r);
    if (!r.id_text[0]) {
        std::fprintf(stderr, "doortool: this card hands back no UID; it cannot be enrolled\n");
        return EXIT_NO;
    }
    Database d;
    if ((rc = db_open(db_path, &d, true)) != 0)
        return rc;
    if (!table_exists(d.db) && (exec(d.db, USERINFO_CREATE_SQL) != 0 ||
                                exec(d.db, "CREATE INDEX IF NOT EXISTS userinfo_id ON "
                                           "userinfo(ID)") != 0))
        return EXIT_USAGE;
    if (id_enrolled(d.db, r.id_text)) {
        std::fprintf(stderr, "doortool: card %s is already enrolled\n", r.id_text);
        return EXIT_NO;
    }
    if (exec_bound(d.db,
                   "INSERT INTO userinfo(ID, IDtype, name, enable, local) VALUES(?1, 1, ?2, 1, 1)",
                   r.id_text, name.c_str()) != 1)
        return EXIT_NO;
    std::printf("enrolled %s%s%s\n", r.id_text, name.empty() ? "" : " ", name.c_str());
    return 0;
}

int cmd_users(const std::string &db_path) {
    Database d;
    const int rc = db_open(db_path, &d, false);
    if (rc != 0)
        return rc;
    if (!table_exists(d.db))
        return 0;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(d.db, "SELECT ID, name FROM userinfo ORDER BY rowid", -1, &st,
                           nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "doortool: database: %s\n", sqlite3_errmsg(d.db));
        return EXIT_USAGE;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *id = sqlite3_column_text(st, 0);
        const unsigned char *nm = sqlite3_column_text(st, 1);
        std::printf("%s\t%s\n", id ? reinterpret_cast<const char *>(id) : "",
                    nm ? reinterpret_cast<const char *>(nm) : "");
    }
    sqlite3_finalize(st);
    return 0;
}

int cmd_remove(const std::string &db_path, const std::string &id) {
    Database d;
    const int rc = db_open(db_path, &d, false);
    if (rc != 0)
        return rc;
    const int removed =
        table_exists(d.db) ? exec_bound(d.db, "DELETE FROM userinfo WHERE ID = ?1", id.c_str()) : 0;
    if (removed < 0)
        return EXIT_USAGE;
    if (removed == 0) {
        std::fprintf(stderr, "doortool: %s is not enrolled\n", id.c_str());
        return EXIT_NO;
    }
    std::printf("removed %s\n", id.c_str());
    return 0;
}

// ---- DESFire provisioning --------------------------------------------------------------------

int cmd_provision(const std::string &settings_path) {
    DesfireSettings settings{};
    char message[256] = {};
    if (desfire_settings_load(settings_path.c_str(), &settings, message, sizeof message) != 0) {
        std::fprintf(stderr, "doortool: %s\n", message);
        return EXIT_USAGE;
    }
    if (!settings.has_picc_key_name || !settings.has_app_key_name_a ||
        !settings.has_app_key_name_b || !settings.has_card_identity_text) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr,
                     "doortool: %s gives no picc_key_name, app_key_name_a, "
                     "app_key_name_b or card_identity_text\n",
                     settings_path.c_str());
        return EXIT_USAGE;
    }
    int rc = reader_start();
    if (rc != 0) {
        desfire_settings_clear(&settings);
        return rc;
    }
    static ReaderSession s;
    bool activated = false;
    {
        QuietStdout quiet;
        activated = session_open(&s) == 0 && session_activate(&s);
        activated = activated && (s.sak & 0x20) && session_activate_layer4(&s);
    }
    if (!activated) {
        desfire_settings_clear(&settings);
        std::fprintf(stderr, "doortool: no DESFire card in the field\n");
        return EXIT_NO;
    }
    std::printf("provisioning the DESFire card ");
    for (uint8_t i = 0; i < s.uid_len; ++i)
        std::printf("%02X", s.uid[i]);
    std::printf("\n");
    std::fflush(stdout);
    {
        StepOutput steps;
        rc = provision_desfire_card(&s.p4, &settings, s.uid, s.uid_len);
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

// ---- MIFARE Classic dump ---------------------------------------------------------------------

bool parse_classic_key(const std::string &text, uint8_t *key_type, uint8_t key[6]) {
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

int cmd_classic_dump(const std::string &key_text) {
    uint8_t key_type = 0x0A;
    uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!key_text.empty() && !parse_classic_key(key_text, &key_type, key))
        return usage_error("bad key '" + key_text + "' (expected A:HEX or B:HEX, 12 hex digits)");
    int rc = reader_start();
    if (rc != 0)
        return rc;
    static ReaderSession s;
    bool activated = false;
    {
        QuietStdout quiet;
        activated = session_open(&s) == 0 && session_activate(&s);
    }
    const bool classic = activated && (s.sak & 0x18) && !(s.sak & 0x20);
    if (!classic) {
        OPENSSL_cleanse(key, sizeof key);
        std::fprintf(stderr, activated ? "doortool: the card in the field is no MIFARE Classic\n"
                                       : "doortool: no card in the field\n");
        return EXIT_NO;
    }
    // The authentication checks the last 4 UID bytes of a 7-byte UID.
    const uint8_t *auth_uid = s.uid_len == 7 ? s.uid + 3 : s.uid;
    unsigned opened = 0;
    const unsigned sectors = classic_sectors(s.sak);
    for (unsigned sector = 0; sector < sectors; ++sector) {
        const unsigned first = sector_first_block(sector);
        bool ok = false;
        {
            QuietStdout quiet;
            // A failed authentication leaves the card halted: wake it for the next sector.
            ok = phpalMifare_MfcAuthenticate(&s.mifare, static_cast<uint8_t>(first), key_type, key,
                                             auth_uid) == 0;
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
                st = phpalMifare_ExchangeL3(&s.mifare, 0, read_cmd, 2, &rx, &rx_len);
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

// ---- The door relay --------------------------------------------------------------------------

// Switches the door relay off with the daemon's own read-modify-write of the expander's output
// register, which keeps the other pins (the reader's reset and power among them) as they are.
int cmd_door_lock() {
    int rc = 0;
    {
        QuietStdout quiet;
        rc = tca6424a_ensure_open(TCA6424A_PATH);
    }
    if (rc != 0) {
        std::fprintf(stderr,
                     "doortool: the I/O expander %s cannot be opened; the door relay "
                     "is in an unknown state\n",
                     TCA6424A_PATH);
        return EXIT_USAGE;
    }
    {
        QuietStdout quiet;
        rc = close_the_door();
    }
    if (rc != 0) {
        std::fprintf(stderr, "doortool: the door relay cannot be read or switched off; the "
                             "door may be unlocked\n");
        return EXIT_NO;
    }
    std::printf("door locked\n");
    return 0;
}

// ---- Command line ----------------------------------------------------------------------------

// Takes "--opt VALUE" from args at i. Result true when taken (`value` set), with `bad` set for a
// missing value.
bool take_option(const std::vector<std::string> &args, size_t &i, const char *opt,
                 std::string *value, bool *bad) {
    if (args[i] != opt)
        return false;
    if (i + 1 >= args.size()) {
        *bad = true;
        return true;
    }
    *value = args[++i];
    return true;
}

int run(const std::vector<std::string> &all) {
    std::string db_path = USERDB_PATH;
    size_t i = 0;
    for (; i < all.size(); ++i) {
        bool bad = false;
        if (all[i] == "--help" || all[i] == "-h") {
            std::fputs(TOOL_HELP, stdout);
            return 0;
        }
        if (take_option(all, i, "--db", &db_path, &bad)) {
            if (bad)
                return usage_error("--db needs a path");
            continue;
        }
        if (all[i].rfind("--", 0) == 0)
            return usage_error("unknown option '" + all[i] + "'");
        break;
    }
    if (i == all.size())
        return usage_error("no command given");
    const std::string command = all[i];
    std::vector<std::string> args(all.begin() + static_cast<long>(i) + 1, all.end());
    if (wants_help(args))
        return print_command_help(command);

    if (command == "scan" || command == "users") {
        if (!args.empty())
            return usage_error("unexpected argument '" + args[0] + "'");
        if (command == "users")
            return cmd_users(db_path);
        const int rc = reader_start();
        return rc != 0 ? rc : cmd_scan();
    }
    if (command == "enrol") {
        std::string name;
        for (size_t k = 0; k < args.size(); ++k) {
            bool bad = false;
            if (take_option(args, k, "--name", &name, &bad)) {
                if (bad)
                    return usage_error("--name needs a text");
                continue;
            }
            return usage_error("unexpected argument '" + args[k] + "'");
        }
        const int rc = reader_start();
        return rc != 0 ? rc : cmd_enrol(db_path, name);
    }
    if (command == "remove") {
        if (args.size() != 1 || args[0].rfind("--", 0) == 0)
            return usage_error("remove needs exactly one ID");
        return cmd_remove(db_path, args[0]);
    }
    if (command == "provision") {
        std::string settings;
        for (size_t k = 0; k < args.size(); ++k) {
            bool bad = false;
            if (take_option(args, k, "--settings", &settings, &bad)) {
                if (bad)
                    return usage_error("--settings needs a file");
                continue;
            }
            return usage_error("unexpected argument '" + args[k] + "'");
        }
        if (settings.empty())
            return usage_error("provision needs --settings FILE");
        return cmd_provision(settings);
    }
    if (command == "classic") {
        if (args.empty() || args[0] != "dump")
            return usage_error("classic needs the subcommand 'dump'");
        std::string key;
        for (size_t k = 1; k < args.size(); ++k) {
            bool bad = false;
            if (take_option(args, k, "--key", &key, &bad)) {
                if (bad)
                    return usage_error("--key needs A:HEX or B:HEX");
                continue;
            }
            return usage_error("unexpected argument '" + args[k] + "'");
        }
        return cmd_classic_dump(key);
    }
    if (command == "door") {
        if (args.size() != 1 || args[0] != "lock")
            return usage_error("door needs the subcommand 'lock'");
        return cmd_door_lock();
    }
    return usage_error("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int rc = run(args);
    std::fflush(stdout);
    return rc;
}
