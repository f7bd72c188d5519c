// The settings file of the DESFire library: the documented example loads, every malformed file
// is refused with a message naming what is wrong, and the caller's record stays untouched.
#include "cards/desfire/desfire_settings.h"
#include "sim/cards/desfire_crypto_evp.h"
#include "tests/cards/desfire/secret_output_guard.h"
#include "tests/support/sim_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Feeds settings texts to the loader through a file on the simulated board and checks three
// results: the return code, the message and the caller's record. The fixture captures what a test
// prints and fails it if a watched filler or key shows up there as hexadecimal. A typical test
// writes a text, loads it into a zeroed record and then compares fields, or, for a refused text,
// looks for a fragment of the message. The weak-secret check at the end needs neither board nor
// fixture: it passes decoded bytes straight to the rule and compares the reason returned.
class DesfireSettingsTest : public SimBoardTest {
  protected:
    void SetUp() override {
        // The base set-up comes first, so what it prints stays outside the capture; root() is used
        // only after it has run.
        SimBoardTest::SetUp();
        guard_.start();
        // The secrets of the files these tests load (the 2-byte filler is too short to watch).
        for (const char *hex : {"5445535446494C4C455234", "54455354464C37",
                                "0102030405060708090a0b", "0102030405060a"}) {
            const Bytes secret = hex_bytes(hex);
            // The guard keeps its own byte vectors, so the local may go out of scope after each
            // pass. Longer secrets are matched by 8-byte windows: the 11-byte filler gives four
            // windows, while a 7-byte one is matched as a whole.
            guard_.watch(secret.data(), secret.size());
        }
    }
    // Runs after a fatal assertion too, so the captured output is still echoed and searched when a
    // test stops early.
    void TearDown() override { guard_.finish(); }

    // Writes `text` as the unit file /usrdata/desfire.conf of the simulated board.
    const char *write_settings(const std::string &text) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned. Each call replaces the previous contents, and binary mode keeps
        // "\r\n" as written. The file is created under root(), but the returned path leaves that
        // prefix out because the loader is given the board's own path.
        std::ofstream(root() + "/usrdata/desfire.conf", std::ios::binary) << text;
        return "/usrdata/desfire.conf";
    }
    // If the example cannot be opened the result is an empty string, so the load that follows
    // fails with a missing setting.
    static std::string example_text() {
        std::ifstream in(DESFIRE_TEST_DATA_DIR "/desfire_settings.example");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Within reach of the tests, so that one can watch further values before it loads them.
    SecretOutputGuard guard_;
};

constexpr const char *GOOD = "diversification_filler_4 = 5445535446494C4C455234\n"
                             "diversification_filler_7 = 54455354464C37\n"
                             "diversification_filler_10 = 5430\n";

TEST_F(DesfireSettingsTest, DocumentedExampleLoads) {
    DesfireSettings settings{};
    char message[256] = "";
    ASSERT_EQ(
        desfire_settings_load(write_settings(example_text()), &settings, message, sizeof message),
        0)
        << message;
    EXPECT_NE(settings.loaded, 0);
    EXPECT_EQ(
        Bytes(settings.diversification_filler_4.begin(), settings.diversification_filler_4.end()),
        Bytes({'T', 'E', 'S', 'T', 'F', 'I', 'L', 'L', 'E', 'R', '4'}));
    EXPECT_EQ(
        Bytes(settings.diversification_filler_7.begin(), settings.diversification_filler_7.end()),
        Bytes({'T', 'E', 'S', 'T', 'F', 'L', '7'}));
    EXPECT_EQ(
        Bytes(settings.diversification_filler_10.begin(), settings.diversification_filler_10.end()),
        Bytes({'T', '0'}));
    // The first filler byte was 'T' before this call, so the zero below shows that the bytes are
    // wiped and not just the loaded flag.
    desfire_settings_clear(&settings);
    EXPECT_EQ(settings.loaded, 0);
    EXPECT_EQ(settings.diversification_filler_4[0], 0);
}

TEST_F(DesfireSettingsTest, BlanksCaseAndCommentsAreAccepted) {
    DesfireSettings settings{};
    // One text covers a CR-LF blank line, an indented comment, tabs and missing blanks around the
    // equals sign, mixed-case digits, settings in reverse order and a last line without a newline.
    // The load also passes a null message buffer of size 0, which must be accepted.
    const std::string text = "\r\n   # comment\n\tdiversification_filler_10\t=\t5a5A\r\n"
                             "diversification_filler_7=0102030405060a\n"
                             "  diversification_filler_4 =  0102030405060708090a0b  ";
    ASSERT_EQ(desfire_settings_load(write_settings(text), &settings, nullptr, 0), 0);
    EXPECT_EQ(settings.diversification_filler_10[0], 0x5A);
    EXPECT_EQ(settings.diversification_filler_10[1], 0x5A);
    EXPECT_EQ(settings.diversification_filler_7[6], 0x0A);
    EXPECT_EQ(settings.diversification_filler_4[10], 0x0B);
}

TEST_F(DesfireSettingsTest, MalformedFilesAreRefusedWithAClearMessage) {
    const std::string good = GOOD;
    struct Row {
        const char *name;
        std::string text;
        const char *message_part;
    };
    // Rows with a single faulty line expect ":1:" although other required settings are absent too,
    // so a fault in a line is reported before missing names. An empty file names filler 4, the
    // first one missing. "54G0" has an even digit count, which keeps it apart from the odd-digits
    // case. The trailing comment is refused because '#' after a value counts as part of the value.
    const Row rows[] = {
        {"unknown name", good + "default_key = 00\n", ":4: unknown setting 'default_key'"},
        {"repeated name", good + "diversification_filler_10 = 5431\n",
         ":4: repeated setting 'diversification_filler_10'"},
        {"missing name",
         "diversification_filler_4 = 5445535446494C4C455234\n"
         "diversification_filler_10 = 5430\n",
         "missing setting 'diversification_filler_7'"},
        {"odd digits", "diversification_filler_10 = 543\n", ":1: malformed hex value (odd"},
        {"not hex", "diversification_filler_10 = 54G0\n", ":1: malformed hex value (not a hex"},
        {"spaces inside", "diversification_filler_10 = 54 30\n", ":1: malformed hex"},
        {"too short", "diversification_filler_7 = 5445\n",
         ":1: wrong length (2 bytes, expected 7)"},
        {"too long", "diversification_filler_10 = 543031\n",
         ":1: wrong length (3 bytes, expected 2)"},
        {"zero byte", "diversification_filler_10 = 5400\n", ":1: zero byte in text"},
        {"no equals", "diversification_filler_10 5430\n", ":1: expected 'name = hex value'"},
        {"trailing comment", "diversification_filler_10 = 5430 # x\n", ":1: malformed hex"},
        {"empty value", "diversification_filler_10 =\n", ":1: wrong length (0 bytes"},
        {"empty file", "", "missing setting 'diversification_filler_4'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DesfireSettings settings{};
        // A marker that differs from the zeroed record and from the file values, so a partial
        // write by a refused load would show.
        settings.diversification_filler_10 = {0x77, 0x66};
        char message[256] = "";
        EXPECT_EQ(
            desfire_settings_load(write_settings(row.text), &settings, message, sizeof message),
            -1);
        EXPECT_NE(std::string(message).find(row.message_part), std::string::npos) << message;
        EXPECT_NE(std::string(message).find("/usrdata/desfire.conf"), std::string::npos);
        EXPECT_EQ(settings.loaded, 0);
        EXPECT_EQ(settings.diversification_filler_10[0], 0x77); // untouched
        // The values themselves never appear in a message.
        EXPECT_EQ(hex_digits_only(message).find("5445535446494c4c455234"), std::string::npos);
    }
}

// The factory keys of automatic authentication are optional; a key may hold zero bytes (unlike
// a filler text) and must have its type's length.
TEST_F(DesfireSettingsTest, FactoryKeysAreOptionalAndSizedByType) {
    const std::string good = GOOD;
    DesfireSettings settings{};
    ASSERT_EQ(desfire_settings_load(write_settings(good), &settings, nullptr, 0), 0);
    EXPECT_EQ(settings.has_default_key_42, 0);
    EXPECT_EQ(settings.has_default_key_55, 0);
    EXPECT_EQ(settings.has_default_key_aa, 0);
    EXPECT_EQ(settings.has_default_key_c7, 0);

    const std::string keys = good + "default_key_42 = 00112233445566778899aabbccddeeff\n"
                                    "default_key_aa = 0001000100010001\n";
    // The temporary byte vector lives until the end of this statement, long enough for the guard
    // to copy it. Watching starts before the load, although the capture already covers everything
    // printed since set-up.
    guard_.watch(hex_bytes("00112233445566778899aabbccddeeff").data(), 16);
    ASSERT_EQ(desfire_settings_load(write_settings(keys), &settings, nullptr, 0), 0);
    EXPECT_EQ(settings.has_default_key_42, 1);
    // Index 15 is the last byte of the 16-byte key, so this also shows that the value was stored
    // to its end.
    EXPECT_EQ(settings.default_key_42[15], 0xFF);
    EXPECT_EQ(settings.has_default_key_aa, 1);
    // The value starts with a zero byte, so finding 0x01 at index 1 shows that zeros inside a key
    // are kept.
    EXPECT_EQ(settings.default_key_aa[1], 0x01);
    EXPECT_EQ(settings.has_default_key_55, 0);

    char message[256] = "";
    EXPECT_EQ(desfire_settings_load(write_settings(good + "default_key_55 = 0011\n"), &settings,
                                    message, sizeof message),
              -1);
    EXPECT_NE(std::string(message).find("wrong length (2 bytes, expected 24)"), std::string::npos)
        << message;
    desfire_settings_clear(&settings);
    // The refused load above leaves the record as the earlier successful load filled it, so this
    // flag was still 1 until the clear.
    EXPECT_EQ(settings.has_default_key_42, 0);
}

TEST_F(DesfireSettingsTest, ProvisioningSettingsAreOptionalSizedAndTexts) {
    DesfireSettings settings{};
    ASSERT_EQ(desfire_settings_load(write_settings(GOOD), &settings, nullptr, 0), 0);
    EXPECT_EQ(settings.has_picc_key_name, 0);
    EXPECT_EQ(settings.has_card_identity_text, 0);
    EXPECT_EQ(settings.has_app_key_name_read, 0);

    ASSERT_EQ(desfire_settings_load(
                  write_settings(std::string(GOOD) + "app_key_name_read = 544553544B52\n"),
                  &settings, nullptr, 0),
              0);
    EXPECT_EQ(settings.has_app_key_name_read, 1);
    EXPECT_EQ(std::string(settings.app_key_name_read.begin(), settings.app_key_name_read.end()),
              "TESTKR");

    // The record still holds the read key name from the load above. The example file has no such
    // setting and its flag must drop to 0, so a successful load replaces the earlier record
    // instead of merging into it.
    ASSERT_EQ(desfire_settings_load(write_settings(example_text()), &settings, nullptr, 0), 0);
    EXPECT_EQ(settings.has_app_key_name_read, 0);
    EXPECT_EQ(std::string(settings.picc_key_name.begin(), settings.picc_key_name.end()),
              "TESTPICCKEYNAME");
    EXPECT_EQ(std::string(settings.app_key_name_a.begin(), settings.app_key_name_a.end()),
              "TESTKA");
    EXPECT_EQ(std::string(settings.app_key_name_b.begin(), settings.app_key_name_b.end()),
              "TESTKB");
    EXPECT_EQ(settings.has_card_identity_text, 1);
    // Index 33 is the last byte of the 34-byte text.
    EXPECT_EQ(settings.card_identity_text[33], 'E');

    // Length is judged before content: "00" for the identity text and "5445535400" for the read
    // key name both contain a zero byte, yet the wrong length is reported. The zero-byte message
    // needs a value of the right length, such as the 6-byte "544500544B41".
    const struct {
        const char *line;
        const char *message;
    } rows[] = {
        {"picc_key_name = 5445535450494343\n", "wrong length (8 bytes, expected 15)"},
        {"app_key_name_a = 544500544B41\n", "zero byte in text 'app_key_name_a'"},
        {"app_key_name_b = 544553544B\n", "wrong length (5 bytes, expected 6)"},
        {"card_identity_text = 00\n", "wrong length (1 bytes, expected 34)"},
        {"app_key_name_read = 5445535400\n", "wrong length (5 bytes, expected 6)"},
        {"app_key_name_read = 54455354004B\n", "zero byte in text 'app_key_name_read'"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        char message[256] = "";
        EXPECT_EQ(desfire_settings_load(write_settings(std::string(GOOD) + row.line), &settings,
                                        message, sizeof message),
                  -1);
        EXPECT_NE(std::string(message).find(row.message), std::string::npos) << message;
    }
    desfire_settings_clear(&settings);
}

TEST_F(DesfireSettingsTest, MissingFileIsAnError) {
    DesfireSettings settings{};
    char message[256] = "";
    EXPECT_EQ(desfire_settings_load("/usrdata/no-such.conf", &settings, message, sizeof message),
              -1);
    EXPECT_NE(std::string(message).find("cannot read settings file"), std::string::npos) << message;
    EXPECT_EQ(settings.loaded, 0);
    // A null path must give an error return as well; the message is not checked for it.
    EXPECT_EQ(desfire_settings_load(nullptr, &settings, message, sizeof message), -1);
}

// The descriptor form reads the same format from a file the caller opened and names in messages.
TEST_F(DesfireSettingsTest, OpenDescriptorIsReadAsTheFile) {
    write_settings(std::string(GOOD) + "picc_key_name = 5445535450494343\n");
    // ::open works on the host's file system, so here the path needs the root() prefix that the
    // loader's path leaves out.
    const std::string path = root() + "/usrdata/desfire.conf";
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    DesfireSettings settings{};
    char message[256] = "";
    EXPECT_EQ(desfire_settings_load_fd(fd, "shown.conf", &settings, message, sizeof message), -1);
    EXPECT_NE(std::string(message).find("shown.conf:4: wrong length"), std::string::npos)
        << message;
    ::close(fd);
    write_settings(GOOD);
    // A new descriptor starts reading at offset 0, whereas the first one had already been read
    // from.
    const int fd2 = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(desfire_settings_load_fd(fd2, "shown.conf", &settings, message, sizeof message), 0);
    ::close(fd2);
    EXPECT_EQ(settings.loaded, 1);
    desfire_settings_clear(&settings);
}

TEST_F(DesfireSettingsTest, OversizedFileIsAnError) {
    DesfireSettings settings{};
    char message[256] = "";
    // The 20000 '#' characters form one comment line and valid settings follow, so size is the
    // only reason to refuse this file.
    const std::string text = std::string(20000, '#') + "\n" + GOOD;
    EXPECT_EQ(desfire_settings_load(write_settings(text), &settings, message, sizeof message), -1);
    EXPECT_NE(std::string(message).find("larger than"), std::string::npos) << message;
}

} // namespace

namespace {

// The low-entropy rule for a secret value: typed text and runs are refused, random bytes pass.
TEST(DesfireSecretWeak, TypedTextAndRunsAreRefused) {
    // The rows mark the edges of both rules. Six printable bytes are typed text, with 0x20 and
    // 0x7E still counted as printable, but five are too few, and one unprintable byte among six
    // (0x9F) lets the value pass. The pattern rule applies to shorter values: "9191" is refused at
    // two bytes, while "5430" passes because its bytes differ.
    const struct {
        const char *name;
        const char *hex;
        const char *reason; // null: passes
    } rows[] = {
        {"example read key name TESTKR", "544553544B52", "typed text"},
        {"a word of 6 letters", "736563726574", "typed text"},
        {"digits", "313233343536", "typed text"},
        {"example filler TESTFILLER4", "5445535446494C4C455234", "typed text"},
        {"printable with punctuation and blank", "41 2D 7E 20 30 7A", "typed text"},
        {"a run of one byte", "AAAAAAAAAAAA", "a run or a repeated pattern"},
        {"a repeated pair", "A1B2A1B2A1B2", "a run or a repeated pattern"},
        {"two equal bytes", "9191", "a run or a repeated pattern"},
        {"a 16-byte run of zeros", "00000000000000000000000000000000",
         "a run or a repeated pattern"},
        {"five typed letters are too short to call typed", "7365637265", nullptr},
        {"random 6 bytes", "8FC2197A03E5", nullptr},
        {"random 6 bytes with one printable byte too few", "41424344459F", nullptr},
        {"random 15 bytes", "D3A9170C5E88B2F64E0A91C73D5B26", nullptr},
        {"two different bytes", "5430", nullptr},
        {"random master key", "7F1C9A02E4B35D8866A1F0C2B9D4E713", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string hex = row.hex;
        // One row separates its bytes with blanks for reading; they are removed so that only
        // digits are decoded.
        std::erase(hex, ' ');
        const Bytes value = hex_bytes(hex.c_str());
        const char *reason = desfire_secret_weak(value.data(), value.size());
        // The two cases need different checks: expected reasons are compared as text, while a pass
        // must be a null pointer. The reason is streamed only when that null check fails, so it
        // then points to a real string.
        if (row.reason)
            EXPECT_STREQ(reason, row.reason);
        else
            EXPECT_EQ(reason, nullptr) << reason;
    }
}

} // namespace
