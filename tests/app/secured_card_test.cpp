// Secured card IDs on the in-process unit: one enrolled ID marked secured, and the cards an
// attacker would present with its UID. Only the genuine card, provisioned for this system with
// a read key of its own, opens the door; every other card gets prompt 2, no relay and the
// proof line, and no key shows in the daemon's log. The door key file is checked for its owner,
// its mode and what it holds. Each row runs on a fresh simulated board.
#include "app/card_events.h"
#include "app/door_keys.h"
#include "app/local_socket.h"
#include "app/userdb.h"
#include "cards/desfire/desfire_key_diversification.h"
#include "cards/desfire/desfire_provisioning.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "reader/reader_stack.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/iso14443_4_card.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tests/cards/desfire/secret_output_guard.h"
#include "tests/support/loop_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes CARD_UID = {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80};
const char CARD_ID[] = "04527A9A123480";

// The settings of this system: the documented example file plus a read key name ("TESTKR").
const char READ_KEY_LINE[] = "app_key_name_read = 544553544B52\n";
// Another system's: the same fillers, other names ("OTHERPICCKEYNAM", "OTHRKA", "OTHRKB",
// "OTHRKR").
const char OTHER_SYSTEM_LINES[] = "picc_key_name = 4F54484552504943434B45594E414D\n"
                                  "app_key_name_a = 4F5448524B41\n"
                                  "app_key_name_b = 4F5448524B42\n"
                                  "app_key_name_read = 4F5448524B52\n";
// The door's file: the fillers of the example and the read key name.
const char DOOR_KEY_LINES[] = "diversification_filler_4 = 5445535446494C4C455234\n"
                              "diversification_filler_7 = 54455354464C37\n"
                              "diversification_filler_10 = 5430\n"
                              "app_key_name_read = 544553544B52\n";

std::string example_settings() {
    std::ifstream in(DESFIRE_TEST_DATA_DIR "/desfire_settings.example", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example's lines with the names in `replacements` left out, then `extra`.
std::string settings_text(const std::vector<std::string> &left_out, const std::string &extra) {
    std::string out;
    std::string text = example_settings();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        bool keep = true;
        for (const std::string &name : left_out)
            keep = keep && line.rfind(name + " ", 0) != 0;
        if (keep)
            out += line + "\n";
        pos = nl + 1;
    }
    return out + extra;
}

void write_file(const std::string &path, const std::string &text, mode_t mode) {
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Loads settings from `text`, written at unit path /usrdata/desfire.conf of the unit.
DesfireSettings load_settings(LoopUnit &unit, const std::string &text) {
    write_file(unit.root() + "/usrdata/desfire.conf", text, 0600);
    DesfireSettings s{};
    char message[256] = {};
    EXPECT_EQ(desfire_settings_load("/usrdata/desfire.conf", &s, message, sizeof message), 0)
        << message;
    return s;
}

// The keys `settings` derive for CARD_UID (by their scheme), to watch for in the log.
std::vector<Bytes> derived_keys(const DesfireSettings &settings) {
    std::vector<Bytes> keys;
    for (DesfireKeyRole role :
         {DesfireKeyRole::Picc, DesfireKeyRole::KeyA, DesfireKeyRole::KeyB, DesfireKeyRole::Read}) {
        Bytes key(16);
        EXPECT_EQ(desfire_card_key(&settings, CARD_UID.data(), CARD_UID.size(), role, key.data()),
                  0);
        keys.push_back(key);
    }
    return keys;
}

// Runs `work` on `card` through a reader stack of the test's own on the unit's board, before the
// daemon starts (the card activated to ISO 14443-4 first); the card leaves the field afterwards.
void with_own_reader(LoopUnit &unit, const std::shared_ptr<DesfireEv1Card> &card,
                     const std::function<void(ReaderStack &stack)> &work) {
    Rc523Model &chip = unit.model<Rc523Model>();
    chip.add_card(card);
    auto stack = std::make_unique<ReaderStack>();
    stack->bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
    ASSERT_GE(stack->bus.iDeviceFd, 0);
    ASSERT_EQ(reader_stack_init(stack.get()), 0);
    ASSERT_EQ(phhalHw_Rc523_SoftReset(&stack->hal), 0);
    ReaderActivationA activation{};
    ASSERT_EQ(reader_stack_activate_a(stack.get(), &activation), 0);
    ASSERT_EQ(reader_stack_activate_4(stack.get(), 8, 0), 0);
    work(*stack);
    plat_close(stack->bus.iDeviceFd);
    chip.remove_card(card.get());
}

// Provisions `card` (whose UID is `uid`) with `settings`, before the daemon starts.
void provision(LoopUnit &unit, const std::shared_ptr<DesfireEv1Card> &card,
               const DesfireSettings &settings, const Bytes &uid = CARD_UID) {
    with_own_reader(unit, card, [&](ReaderStack &stack) {
        testing::internal::CaptureStdout();
        const int provisioned =
            provision_desfire_card(&stack.p4, &settings, uid.data(), uid.size());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(provisioned, 0) << out;
    });
}

// A card that copies the DESFire's answers to GetVersion (UID included) and accepts the
// selection of the application, but holds no key: every other command gets an error status.
std::shared_ptr<RfCard> version_copying_card() {
    std::string error;
    auto card = std::dynamic_pointer_cast<GenericIso4Card>(
        field_card_make("iso14443-4", CARD_UID, std::nullopt, std::nullopt, error));
    if (!card)
        return nullptr;
    // GetVersion's three frames: hardware, software, then UID and production data.
    auto part = std::make_shared<int>(0);
    card->responder = [part](const Bytes &command) -> std::optional<Bytes> {
        if (command.empty())
            return std::nullopt;
        if (command[0] == 0x60)
            *part = 0;
        if (command[0] == 0x60 || (command[0] == 0xAF && *part > 0 && *part < 3)) {
            if (++*part < 3)
                return Bytes{0xAF, 0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05};
            Bytes last = {0x00};
            last.insert(last.end(), CARD_UID.begin(), CARD_UID.end());
            last.insert(last.end(), {0xBA, 0x34, 0x56, 0x78, 0x9A, 0x21, 0x14});
            return last;
        }
        if (command[0] == 0x5A)
            return Bytes{0x00};
        return Bytes{0xAE}; // authentication error
    };
    return card;
}

// What a row presents, and what the door must do.
struct PresentedRow {
    const char *name;
    // Sets up the card on the unit (before the daemon starts) and returns it.
    std::function<std::shared_ptr<RfCard>(LoopUnit &unit, const DesfireSettings &ours)> make;
    bool opens;
    bool prompt; // false: the poll ends before any decision (no UID handed over)
};

void PrintTo(const PresentedRow &row, std::ostream *os) {
    *os << row.name;
}

std::shared_ptr<RfCard> family_card(const char *kind) {
    std::string error;
    return field_card_make(kind, CARD_UID, std::nullopt, std::nullopt, error);
}

std::shared_ptr<DesfireEv1Card> provisioned_card(LoopUnit &unit, const DesfireSettings &s) {
    auto card = std::make_shared<DesfireEv1Card>(CARD_UID);
    card->seed_random(0x5EED);
    provision(unit, card, s);
    return card;
}

// A card of this system with a UID of its own, provisioned for that UID, whose GetVersion claims
// the secured card's UID: the door looks the claimed UID up and proves the card with the key of
// the claimed UID, which this card does not hold.
std::shared_ptr<RfCard> card_claiming_the_uid(LoopUnit &u, const DesfireSettings &s) {
    const Bytes own_uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x80};
    auto card = std::make_shared<DesfireEv1Card>(own_uid);
    card->seed_random(0x5EED);
    provision(u, card, s, own_uid);
    card->version_uid_claim = CARD_UID;
    return card;
}

// The genuine card's answers to a door's proof, recorded (as an emulator between a door and the
// card would) and replayed to the next door: the door's own random number makes the recorded
// last answer worthless.
std::shared_ptr<RfCard> card_replaying_a_proof(LoopUnit &u, const DesfireSettings &s) {
    auto card = provisioned_card(u, s);
    DesfireFault replay;
    replay.kind = DesfireFaultKind::ReplayAuthentication;
    replay.trigger = DesfireFaultTrigger::Code;
    replay.code = DESFIRE_CMD_AUTHENTICATE_LEGACY; // what a door's 2K3DES key authenticates with
    replay.times = 1;
    card->desfire_faults.push_back(replay);
    // A door's proof, answered by the card itself and recorded.
    with_own_reader(u, card, [&](ReaderStack &stack) {
        testing::internal::CaptureStdout();
        const int proven = door_card_prove(&stack.p4, &s, CARD_UID.data(), CARD_UID.size());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(proven, 0) << "the recorded proof is a genuine one";
    });
    EXPECT_EQ(card->desfire_faults[0].fired, 0u);
    return card;
}

const PresentedRow PRESENTED_ROWS[] = {
    {"GenuineProvisionedCard",
     [](LoopUnit &u, const DesfireSettings &s) -> std::shared_ptr<RfCard> {
         return provisioned_card(u, s);
     },
     true, true},
    {"UltralightWithTheUid",
     [](LoopUnit &, const DesfireSettings &) { return family_card("ultralight"); }, false, true},
    {"PlusSl3WithTheUid",
     [](LoopUnit &, const DesfireSettings &) { return family_card("plus-sl3"); }, false, true},
    {"Iso14443_4CardCopyingTheVersion",
     [](LoopUnit &, const DesfireSettings &) { return version_copying_card(); }, false, true},
    // A 7-byte Classic hands no UID over: the poll ends with "The uid len error" before any
    // lookup, for a secured ID as for any other.
    {"SevenByteClassicWithTheUid",
     [](LoopUnit &, const DesfireSettings &) { return family_card("classic-1k"); }, false, false},
    {"FactoryDesfireWithTheUid",
     [](LoopUnit &, const DesfireSettings &) -> std::shared_ptr<RfCard> {
         return std::make_shared<DesfireEv1Card>(CARD_UID);
     },
     false, true},
    {"DesfireOfAnotherSystem",
     [](LoopUnit &u, const DesfireSettings &) -> std::shared_ptr<RfCard> {
         DesfireSettings other =
             load_settings(u, settings_text({"picc_key_name", "app_key_name_a", "app_key_name_b"},
                                            OTHER_SYSTEM_LINES));
         auto card = provisioned_card(u, other);
         desfire_settings_clear(&other);
         return card;
     },
     false, true},
    {"DesfireOfThisSystemClaimingTheUidInItsVersion", card_claiming_the_uid, false, true},
    {"CardReplayingARecordedProof", card_replaying_a_proof, false, true},
    {"GenuineCardLeavingDuringTheAuthentication",
     [](LoopUnit &u, const DesfireSettings &s) -> std::shared_ptr<RfCard> {
         auto card = provisioned_card(u, s);
         // The poll's GetVersion takes three commands, the proof's select one; the card leaves
         // the field before the second frame of the authentication.
         DesfireFault fault;
         fault.kind = DesfireFaultKind::PowerLossBefore;
         fault.trigger = DesfireFaultTrigger::Number;
         fault.number = card->native_commands() + 6;
         card->desfire_faults.push_back(fault);
         return card;
     },
     false, true},
};

// A unit with CARD_ID enrolled and secured, this system's settings, the door key file (root's,
// mode 0600) and the audio player; `Param` is the table row type of the test.
// Sets `unit` up as a secured 13.56 MHz unit: CARD_ID enrolled and marked, the door key file in
// place (its path in *key_file), a normal audio player; *ours the settings the cards are
// provisioned with.
void secure_unit(LoopUnit &unit, DesfireSettings *ours, std::string *key_file) {
    unit.set_door_params(5, UnitReader::Reader13m);
    unit.enrol({CARD_ID});
    unit.db_exec(std::string("CREATE TABLE door_secured(ID TEXT PRIMARY KEY);"
                             "INSERT INTO door_secured VALUES('") +
                 CARD_ID + "')");
    *ours = load_settings(unit, settings_text({}, READ_KEY_LINE));
    ::mkdir((unit.root() + "/etc").c_str(), 0755);
    ::mkdir((unit.root() + "/etc/doord").c_str(), 0755);
    *key_file = unit.root() + "/etc/doord/door-keys.conf";
    write_file(*key_file, DOOR_KEY_LINES, 0600);
    unit.start_player(AudioPlayerMode::Normal);
}

template <typename Param> class SecuredUnitTest : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override { secure_unit(unit_, &ours_, &key_file_); }
    void TearDown() override { desfire_settings_clear(&ours_); }

    // Starts the daemon with `card` in the field and runs one pass.
    void one_pass(const std::shared_ptr<RfCard> &card) {
        ASSERT_NE(card, nullptr);
        ASSERT_EQ(unit_.start(), 0) << unit_.log();
        unit_.present(card);
        log_start_ = unit_.log().size();
        unit_.pass();
    }
    std::string pass_log() const { return unit_.log().substr(log_start_); }

    // No derived key of `settings` in the whole log, and no frame of the proof: after the
    // lookup, no line dumps 8 bytes or more (an authentication's frames carry the card's
    // enciphered random numbers; the version items and the UID are shorter).
    void expect_no_key_in_log(const DesfireSettings &settings) {
        const std::string &all = unit_.log();
        size_t at = all.find("userID:");
        while (at != std::string::npos && at < all.size()) {
            const size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end == std::string::npos ? end : end - at);
            size_t items = 0;
            for (size_t p = line.find("0x"); p != std::string::npos; p = line.find("0x", p + 2))
                ++items;
            EXPECT_LT(items, 8u) << "a frame in the log: " << line;
            at = end == std::string::npos ? end : end + 1;
        }
        const std::string digits = hex_digits_only(unit_.log());
        for (const Bytes &key : derived_keys(settings))
            for (size_t start = 0; start + 8 <= key.size(); ++start) {
                std::string needle;
                char hex[3];
                for (size_t i = start; i < start + 8; ++i) {
                    std::snprintf(hex, sizeof hex, "%02x", key[i]);
                    needle += hex;
                }
                EXPECT_EQ(digits.find(needle), std::string::npos) << "key bytes in the log";
            }
    }

    LoopUnit unit_;
    DesfireSettings ours_{};
    std::string key_file_;
    size_t log_start_ = 0;
};

using SecuredCardTest = SecuredUnitTest<PresentedRow>;

TEST_P(SecuredCardTest, OnlyTheCardThatProvesItsKeyOpens) {
    const PresentedRow &row = GetParam();
    std::shared_ptr<RfCard> card = row.make(unit_, ours_);
    auto desfire = std::dynamic_pointer_cast<DesfireEv1Card>(card);
    const uint32_t commands_before = desfire ? desfire->native_commands() : 0;
    ASSERT_NO_FATAL_FAILURE(one_pass(card));
    const std::string log = pass_log();
    EXPECT_EQ(unit_.relay(), row.opens ? 1 : 0) << log;
    const bool failed_line = log.find(CARD_PROOF_FAILED_LINE) != std::string::npos;
    EXPECT_EQ(failed_line, !row.opens && row.prompt) << log;
    if (row.prompt)
        EXPECT_EQ(unit_.player().prompts(),
                  std::vector<int32_t>{row.opens ? PROMPT_CARD_ENROLLED : PROMPT_CARD_UNKNOWN});
    else
        EXPECT_TRUE(unit_.player().prompts().empty());
    EXPECT_LE(unit_.last_pass_us(), READER_POLL_BUDGET_US + 800000);
    if (desfire) {
        for (const DesfireFault &fault : desfire->desfire_faults)
            EXPECT_EQ(fault.fired, 1u) << "the card left the field as planned";
        // The poll's GetVersion (three frames), then at most one select and the two frames of
        // one authentication.
        EXPECT_LE(desfire->native_commands() - commands_before, 6u);
    }
    expect_no_key_in_log(ours_);
}

INSTANTIATE_TEST_SUITE_P(Cards, SecuredCardTest, testing::ValuesIn(PRESENTED_ROWS),
                         [](const testing::TestParamInfo<PresentedRow> &row) {
                             return std::string(row.param.name);
                         });

// Without a mark the same cards take the decision they always took: an Ultralight carrying an
// enrolled UID opens, as does the genuine card, without any proof.
class UnsecuredCardTest : public SecuredUnitTest<int> {
  protected:
    void SetUp() override {
        SecuredUnitTest<int>::SetUp();
        unit_.db_exec("DELETE FROM door_secured");
    }
};

TEST_F(UnsecuredCardTest, AnyCardWithTheEnrolledUidOpens) {
    ASSERT_NO_FATAL_FAILURE(one_pass(family_card("ultralight")));
    EXPECT_EQ(unit_.relay(), 1);
    EXPECT_EQ(unit_.player().prompts(), std::vector<int32_t>{PROMPT_CARD_ENROLLED});
    EXPECT_EQ(pass_log().find(CARD_PROOF_FAILED_LINE), std::string::npos);
}

// A database replaced while the daemon runs (a new file renamed over the old one, which the
// daemon then reopens): the marks must not vanish with a file that holds `userinfo` alone. On a
// unit with a door key file such a database makes every DESFire ID prove its card; a unit
// without one keeps the decision it always took, and a new file that carries its marks table
// is taken at its word.
struct ReplacedRow {
    const char *name;
    bool key_file;           // the unit has its door key file
    const char *marks_table; // what the new file has of door_secured: null none, "" empty, or SQL
    bool genuine;            // the genuine card; otherwise an Ultralight with its UID
    bool opens;
};

void PrintTo(const ReplacedRow &row, std::ostream *os) {
    *os << row.name;
}

const ReplacedRow REPLACED_ROWS[] = {
    {"CopyAfterAReplacementWithoutTheMarksTable", true, nullptr, false, false},
    {"GenuineCardAfterAReplacementWithoutTheMarksTable", true, nullptr, true, true},
    {"CopyAfterAReplacementThatCarriesTheMarks", true,
     "INSERT INTO door_secured VALUES('04527A9A123480', 'unit')", false, false},
    {"CopyAfterAReplacementWithAnEmptyMarksTable", true, "", false, true},
    {"CopyOnAUnitWithoutKeyFileAndWithoutMarksTable", false, nullptr, false, true},
};

using ReplacedDatabaseTest = SecuredUnitTest<ReplacedRow>;

TEST_P(ReplacedDatabaseTest, MarksDoNotVanishWithTheDatabase) {
    const ReplacedRow &row = GetParam();
    std::shared_ptr<RfCard> card = row.genuine
                                       ? std::shared_ptr<RfCard>(provisioned_card(unit_, ours_))
                                       : family_card("ultralight");
    if (!row.key_file) {
        ASSERT_EQ(::unlink(key_file_.c_str()), 0);
    }
    ASSERT_EQ(unit_.start(), 0) << unit_.log();
    // The new file, made apart and renamed over the database the daemon has open.
    const std::string fresh = unit_.db_path() + ".new";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(fresh.c_str(), &db), SQLITE_OK);
    std::string sql = std::string(USERINFO_CREATE_SQL) +
                      ";INSERT INTO userinfo(ID, name) VALUES('" + CARD_ID + "', 'x');";
    if (row.marks_table)
        sql += std::string(DOOR_SECURED_CREATE_SQL) + ";" + row.marks_table;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(::rename(fresh.c_str(), unit_.db_path().c_str()), 0);
    unit_.present(card);
    log_start_ = unit_.log().size();
    unit_.pass();
    const std::string log = pass_log();
    EXPECT_NE(log.find("replaced or removed, reopening"), std::string::npos) << log;
    EXPECT_EQ(unit_.relay(), row.opens ? 1 : 0) << log;
    EXPECT_EQ(unit_.player().prompts(),
              std::vector<int32_t>{row.opens ? PROMPT_CARD_ENROLLED : PROMPT_CARD_UNKNOWN});
    EXPECT_EQ(log.find(CARD_PROOF_FAILED_LINE) != std::string::npos, !row.opens) << log;
    expect_no_key_in_log(ours_);
}

INSTANTIATE_TEST_SUITE_P(Databases, ReplacedDatabaseTest, testing::ValuesIn(REPLACED_ROWS),
                         [](const testing::TestParamInfo<ReplacedRow> &row) {
                             return std::string(row.param.name);
                         });

// A site that chose the AES-128 CMAC scheme: its cards are provisioned from the site's master
// keys, its doors hold the read master key, and each door proves a card by the scheme its key
// file names, so a card of the other scheme does not pass.
const char CMAC_SITE_LINES[] =
    "key_scheme = 01\n"
    "site_master_key = 7F1C9A02E4B35D8866A1F0C2B9D4E713\n"
    "read_master_key = 2B8E40D1975CA63F0E19B7724DC85A06\n"
    "card_identity_text = 5445535420554E4954204944454E5449545920303132333435363738394142434445\n";
const char CMAC_DOOR_LINES[] = "key_scheme = 01\n"
                               "read_master_key = 2B8E40D1975CA63F0E19B7724DC85A06\n";

enum class CardOf { NamesSite, CmacSite, UltralightCopy };

struct SchemeRow {
    const char *name;
    CardOf card;
    bool cmac_door; // the door key file names key_scheme 01
    bool opens;
};

void PrintTo(const SchemeRow &row, std::ostream *os) {
    *os << row.name;
}

const SchemeRow SCHEME_ROWS[] = {
    {"CmacCardAtACmacDoor", CardOf::CmacSite, true, true},
    {"UltralightCopyAtACmacDoor", CardOf::UltralightCopy, true, false},
    {"NamesCardAtACmacDoor", CardOf::NamesSite, true, false},
    {"CmacCardAtANamesDoor", CardOf::CmacSite, false, false},
    {"NamesCardAtANamesDoor", CardOf::NamesSite, false, true},
};

using KeySchemeTest = SecuredUnitTest<SchemeRow>;

TEST_P(KeySchemeTest, TheDoorProvesByTheSchemeOfItsKeyFile) {
    const SchemeRow &row = GetParam();
    DesfireSettings cmac = load_settings(unit_, CMAC_SITE_LINES);
    std::shared_ptr<RfCard> card = row.card == CardOf::UltralightCopy
                                       ? family_card("ultralight")
                                       : std::shared_ptr<RfCard>(provisioned_card(
                                             unit_, row.card == CardOf::CmacSite ? cmac : ours_));
    if (row.cmac_door)
        write_file(key_file_, CMAC_DOOR_LINES, 0600);
    ASSERT_NO_FATAL_FAILURE(one_pass(card));
    const std::string log = pass_log();
    EXPECT_EQ(unit_.relay(), row.opens ? 1 : 0) << log;
    EXPECT_EQ(unit_.player().prompts(),
              std::vector<int32_t>{row.opens ? PROMPT_CARD_ENROLLED : PROMPT_CARD_UNKNOWN});
    EXPECT_EQ(log.find(CARD_PROOF_FAILED_LINE) != std::string::npos, !row.opens) << log;
    EXPECT_EQ(log.find("door key file"), std::string::npos) << log;
    expect_no_key_in_log(ours_);
    expect_no_key_in_log(cmac);
    desfire_settings_clear(&cmac);
}

INSTANTIATE_TEST_SUITE_P(Schemes, KeySchemeTest, testing::ValuesIn(SCHEME_ROWS),
                         [](const testing::TestParamInfo<SchemeRow> &row) {
                             return std::string(row.param.name);
                         });

// A door key file the door must not trust: the genuine card is refused with the file's reason,
// and no key of the file shows.
struct KeyFileRow {
    const char *name;
    std::function<void(const std::string &path)> spoil;
    const char *reason;
};

void PrintTo(const KeyFileRow &row, std::ostream *os) {
    *os << row.name;
}

const KeyFileRow KEY_FILE_ROWS[] = {
    {"Missing", [](const std::string &path) { ::unlink(path.c_str()); },
     "No such file or directory"},
    {"ReadableByGroup", [](const std::string &path) { ::chmod(path.c_str(), 0640); },
     "group or others may use it"},
    {"ReadableByOthers", [](const std::string &path) { ::chmod(path.c_str(), 0604); },
     "group or others may use it"},
    {"WritableByGroup", [](const std::string &path) { ::chmod(path.c_str(), 0620); },
     "group or others may use it"},
    {"OwnedByAnotherUser",
     [](const std::string &path) { ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0); },
     "not owned by root"},
    {"ALink",
     [](const std::string &path) {
         ::rename(path.c_str(), (path + ".real").c_str());
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
     },
     "door key file"},
    {"HoldingKeyA",
     [](const std::string &path) {
         write_file(path, std::string(DOOR_KEY_LINES) + "app_key_name_a = 544553544B41\n", 0600);
     },
     "holds app_key_name_a"},
    {"HoldingTheCardLevelKeyName",
     [](const std::string &path) {
         write_file(
             path, std::string(DOOR_KEY_LINES) + "picc_key_name = 54455354504943434B45594E414D45\n",
             0600);
     },
     "holds picc_key_name"},
    {"HoldingTheSiteMasterKey",
     [](const std::string &path) {
         write_file(path,
                    std::string(CMAC_DOOR_LINES) + "site_master_key = 7F1C9A02E4B35D88"
                                                   "66A1F0C2B9D4E713\n",
                    0600);
     },
     "holds site_master_key"},
    {"CmacSchemeWithoutTheReadMasterKey",
     [](const std::string &path) { write_file(path, "key_scheme = 01\n", 0600); },
     "no read_master_key"},
    {"WithoutTheReadKey",
     [](const std::string &path) {
         std::string text = DOOR_KEY_LINES;
         text.resize(text.find("app_key_name_read"));
         write_file(path, text, 0600);
     },
     "no app_key_name_read"},
};

using DoorKeyFileTest = SecuredUnitTest<KeyFileRow>;

TEST_P(DoorKeyFileTest, GenuineCardIsRefusedWhenTheFileIsNotTrusted) {
    const KeyFileRow &row = GetParam();
    std::shared_ptr<RfCard> card = provisioned_card(unit_, ours_);
    ASSERT_NO_FATAL_FAILURE(row.spoil(key_file_));
    ASSERT_NO_FATAL_FAILURE(one_pass(card));
    const std::string log = pass_log();
    EXPECT_EQ(unit_.relay(), 0) << log;
    EXPECT_EQ(unit_.player().prompts(), std::vector<int32_t>{PROMPT_CARD_UNKNOWN});
    EXPECT_NE(log.find(CARD_PROOF_FAILED_LINE), std::string::npos) << log;
    EXPECT_NE(log.find("door key file /etc/doord/door-keys.conf refused: "), std::string::npos)
        << log;
    EXPECT_NE(log.find(row.reason), std::string::npos) << log;
    expect_no_key_in_log(ours_);
}

INSTANTIATE_TEST_SUITE_P(Files, DoorKeyFileTest, testing::ValuesIn(KEY_FILE_ROWS),
                         [](const testing::TestParamInfo<KeyFileRow> &row) {
                             return std::string(row.param.name);
                         });

// Look `skip` at a file (stat, lstat, fstat: the database's, the door key file's) of the genuine
// card's event fails, for skip = 0, 1, ... until the event looked at no file: the loop goes on, a
// key file that cannot be looked at refuses the card, and once the failure is over the same card
// opens.
TEST(SecuredCardStat, EveryLookAtAFileOfTheEventFailsInTurn) {
    long skip = 0;
    bool key_file_refused = false;
    for (;; ++skip) {
        SCOPED_TRACE("look " + std::to_string(skip) + " of the event fails");
        LoopUnit unit;
        DesfireSettings ours{};
        std::string key_file;
        secure_unit(unit, &ours, &key_file);
        std::shared_ptr<RfCard> card = provisioned_card(unit, ours);
        ASSERT_EQ(unit.start(), 0) << unit.log();
        unit.present(card);
        const size_t log_start = unit.log().size();
        sim_local_fail_call(SimCall::Stat, skip, 1, EIO);
        EXPECT_EQ(unit.pass(), 0) << "the loop ended";
        const bool spent = sim_local_call_faults_pending(SimCall::Stat) == 0;
        sim_local_fail_call(SimCall::Stat, 0, 0, 0);
        // A failed look at the database file reopens it; a failed look at the key file
        // refuses the card.
        const std::string log = unit.log().substr(log_start);
        if (log.find("door key file /etc/doord/door-keys.conf refused: " +
                     std::string(std::strerror(EIO))) != std::string::npos) {
            key_file_refused = true;
            EXPECT_EQ(unit.relay(), 0) << "the card opened without its key file checked";
            EXPECT_NE(log.find(CARD_PROOF_FAILED_LINE), std::string::npos) << log;
        }
        unit.take_away();
        EXPECT_EQ(unit.pass(), 0);
        for (int i = 0; i < 10 && unit.relay() != 0; ++i)
            EXPECT_EQ(unit.pass(), 0);
        unit.present(card);
        EXPECT_EQ(unit.pass(), 0);
        EXPECT_EQ(unit.relay(), 1) << "the genuine card did not open once the files could be seen";
        desfire_settings_clear(&ours);
        if (!spent || testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(skip, 1) << "the event looked at fewer files than the database and the key file";
    EXPECT_TRUE(key_file_refused) << "no failure reached the key file's check";
}

// The same file, trusted again: the card that was refused opens (the file is read per card).
TEST_F(UnsecuredCardTest, KeyFileIsReadForEveryCard) {
    unit_.db_exec(std::string("INSERT INTO door_secured VALUES('") + CARD_ID + "')");
    std::shared_ptr<RfCard> card = provisioned_card(unit_, ours_);
    ::chmod(key_file_.c_str(), 0644);
    ASSERT_NO_FATAL_FAILURE(one_pass(card));
    EXPECT_EQ(unit_.relay(), 0);
    ::chmod(key_file_.c_str(), 0600);
    unit_.pass();
    EXPECT_EQ(unit_.relay(), 1) << pass_log();
    EXPECT_EQ(unit_.player().prompts(),
              (std::vector<int32_t>{PROMPT_CARD_UNKNOWN, PROMPT_CARD_ENROLLED}));
}

} // namespace
