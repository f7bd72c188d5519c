// Provisioning of DESFire cards against the DESFire EV1 card model, through the RC523 chip model
// and the reader stack: the layout a run leaves (read from the card model's memory), the reset
// of a provisioned card, cards that must be refused untouched, the checks that decide the
// result, and a run cut off after every single command, followed by a second run that must
// recover the card. Every test watches that no derived key or session key is printed.
#include "cards/desfire/desfire_key_diversification.h"
#include "cards/desfire/desfire_provisioning.h"
#include "tests/cards/desfire/desfire_card_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace desfire_lib_test {
namespace {

// Native commands a complete run on a blank card sends at most; a test below checks it.
constexpr uint32_t MAX_RUN_COMMANDS = 70;

std::string hex_of(const Bytes &bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// Everything the card keeps, keys included (the dump shows no key bytes).
std::string memory_fingerprint(const DesfireEv1Card &card) {
    std::string out = desfire_card_dump(card);
    out += "picc " + hex_of(card.memory.picc_key.bytes) + "\n";
    for (const auto &app : card.memory.applications)
        for (const auto &key : app.keys)
            out += "app key " + hex_of(key.bytes) + "\n";
    return out;
}

// The settings of the tests: the documented example file, copied to the unit path
// /usrdata/desfire.conf of the simulated board under `root`.
DesfireSettings load_settings(const std::string &root) {
    {
        std::ifstream in(DESFIRE_TEST_DATA_DIR "/desfire_settings.example", std::ios::binary);
        std::ofstream(root + "/usrdata/desfire.conf", std::ios::binary) << in.rdbuf();
    }
    DesfireSettings s{};
    char message[256] = {};
    EXPECT_EQ(desfire_settings_load("/usrdata/desfire.conf", &s, message, sizeof message), 0)
        << message;
    return s;
}

// The reader stack with one DESFire EV1 card model; the card comes from make_card() so that
// a test can place a variant, another UID or prepared memory.
class ProvisioningFixture : public DesfireCardTest {
  protected:
    void SetUp() override {
        DesfireCardTest::SetUp();
        settings = load_settings(root());
        watch_derived_keys(CARD_UID);
    }
    void TearDown() override {
        desfire_settings_clear(&settings);
        DesfireCardTest::TearDown();
    }

    // The key the system derives from `uid` and a name of the settings, as the card stores it.
    template <size_t N> Bytes derived(const Bytes &card_uid, const std::array<uint8_t, N> &name) {
        std::string text(name.begin(), name.end());
        Bytes key(16);
        EXPECT_EQ(mifare_desfire_make_key(&settings, card_uid.data(), card_uid.size(), text.c_str(),
                                          key.data()),
                  0);
        return key;
    }
    void watch_derived_keys(const Bytes &card_uid) {
        for (const Bytes &k :
             {derived(card_uid, settings.picc_key_name), derived(card_uid, settings.app_key_name_a),
              derived(card_uid, settings.app_key_name_b)})
            guard_.watch(k.data(), k.size());
    }

    int provision(const Bytes &card_uid = CARD_UID) {
        return provision_desfire_card(&p4, &settings, card_uid.data(), card_uid.size());
    }

    // The card model's memory is exactly the layout a provisioning run leaves.
    void expect_provisioned_layout() {
        const DesfireCardMemory &m = card->memory;
        EXPECT_EQ(m.picc_key_settings, 0x0F);
        EXPECT_EQ(m.picc_key_kind, DesfireKeyKind::Des2k);
        EXPECT_EQ(m.picc_key.bytes, derived(CARD_UID, settings.picc_key_name));
        ASSERT_EQ(m.applications.size(), 1u);
        const DesfireCardApplication &app = m.applications[0];
        EXPECT_EQ(app.aid, PROVISIONED_AID);
        EXPECT_EQ(app.key_settings, 0x3F);
        ASSERT_EQ(app.keys.size(), 4u);
        const Bytes key_a = derived(CARD_UID, settings.app_key_name_a);
        // Key 1 is the read key when the settings name one, else key A like keys 0 and 2.
        const Bytes key_1 =
            settings.has_app_key_name_read ? derived(CARD_UID, settings.app_key_name_read) : key_a;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(app.keys[k].bytes, k == 1 ? key_1 : key_a) << "key " << k;
        EXPECT_EQ(app.keys[3].bytes, derived(CARD_UID, settings.app_key_name_b));
        EXPECT_NE(key_a, derived(CARD_UID, settings.app_key_name_b));

        ASSERT_EQ(app.files.size(), 4u);
        const DesfireCardFile &id = app.files.at(15);
        EXPECT_EQ(id.type, DesfireFileType::StdData);
        EXPECT_EQ(id.comm, 0);
        EXPECT_EQ(id.access, 0xEFFF);
        ASSERT_EQ(id.data.size(), 100u);
        Bytes expected_data(100, 0);
        std::copy(settings.card_identity_text.begin(), settings.card_identity_text.end(),
                  expected_data.begin() + 10);
        EXPECT_EQ(id.data, expected_data);

        const DesfireCardFile &v4 = app.files.at(4);
        EXPECT_EQ(v4.type, DesfireFileType::Value);
        EXPECT_EQ(v4.access, 0x1212);
        EXPECT_EQ(v4.lower_limit, 0);
        EXPECT_EQ(v4.upper_limit, 2);
        EXPECT_EQ(v4.value, 1);
        EXPECT_FALSE(v4.limited_credit_enabled);
        EXPECT_FALSE(v4.pending());
        const DesfireCardFile &v5 = app.files.at(5);
        EXPECT_EQ(v5.type, DesfireFileType::Value);
        EXPECT_EQ(v5.access, 0x1212);
        EXPECT_EQ(v5.upper_limit, 0x7FFFFFFF);
        EXPECT_EQ(v5.value, 0);
        const DesfireCardFile &b0 = app.files.at(0);
        EXPECT_EQ(b0.type, DesfireFileType::BackupData);
        EXPECT_EQ(b0.access, 0xEEEE);
        EXPECT_EQ(b0.data, Bytes(64, 0));
        // The model's own view agrees.
        const std::string dump = desfire_card_dump(*card);
        EXPECT_NE(dump.find("application abcdef key settings 0x3f keys 4"), std::string::npos)
            << dump;
    }

    DesfireSettings settings{};
};

using DesfireProvisioningTest = ProvisioningFixture;

TEST_F(DesfireProvisioningTest, FactoryCardIsInitialisedToTheLayout) {
    ASSERT_EQ(provision(), 0);
    expect_provisioned_layout();
    const std::string out = output();
    EXPECT_NE(out.find("\n mifare_desfire_authenticate error"), std::string::npos);
    EXPECT_NE(out.find("\n init_desfire_card successful"), std::string::npos);
    EXPECT_EQ(out.find("reset_desfire_card"), std::string::npos);
    EXPECT_NE(out.find("\n mifare_desfire_get_value1:1 successful\n"), std::string::npos);
}

TEST_F(DesfireProvisioningTest, ProvisionedCardIsResetAndBuiltAgain) {
    ASSERT_EQ(provision(), 0);
    // Whatever the card gathered since goes with the format.
    card->memory.applications[0].files.at(4).value = 2;
    make_app(0x123456, KeyKind::Aes);
    ASSERT_NO_FATAL_FAILURE(field_cycle());
    const size_t before = output().size();
    ASSERT_EQ(provision(), 0);
    expect_provisioned_layout();
    const std::string second = output().substr(before);
    EXPECT_NE(second.find("\n reset_desfire_card successful"), std::string::npos);
    EXPECT_EQ(second.find("init_desfire_card"), std::string::npos);
}

// With a read key name, key 1 (which reads the value files and proves the card at a door) is
// diversified from it, on the initialisation and on the reset path; the value exercise runs
// with it.
TEST_F(DesfireProvisioningTest, SeparateReadKeyBecomesKeyOne) {
    const char name[] = "TESTKR";
    std::copy(name, name + 6, settings.app_key_name_read.begin());
    settings.has_app_key_name_read = 1;
    const Bytes read_key = derived(CARD_UID, settings.app_key_name_read);
    guard_.watch(read_key.data(), read_key.size());
    EXPECT_NE(read_key, derived(CARD_UID, settings.app_key_name_a));
    EXPECT_NE(read_key, derived(CARD_UID, settings.app_key_name_b));
    ASSERT_EQ(provision(), 0);
    expect_provisioned_layout();
    ASSERT_NO_FATAL_FAILURE(field_cycle());
    ASSERT_EQ(provision(), 0);
    expect_provisioned_layout();
    EXPECT_NE(output().find("\n reset_desfire_card successful"), std::string::npos);
}

TEST_F(DesfireProvisioningTest, ChecksTheUidOfTheCardBeforeAnyChange) {
    const struct {
        const char *name;
        Bytes uid;
    } rows[] = {
        {"one bit differs", {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x81}},
        {"four bytes", {0x04, 0x52, 0x7A, 0x9A}},
        {"eight bytes", {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80, 0x00}},
        {"all zero", Bytes(7, 0)},
    };
    const std::string before = memory_fingerprint(*card);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t commands = card->native_commands();
        EXPECT_EQ(provision(row.uid), -1);
        EXPECT_EQ(memory_fingerprint(*card), before);
        // Select and GetVersion's three frames; no key command.
        EXPECT_EQ(card->native_commands() - commands, 4u);
        ASSERT_NO_FATAL_FAILURE(field_cycle());
    }
    // The same card with its own UID still provisions.
    EXPECT_EQ(provision(), 0);
    expect_provisioned_layout();
}

TEST_F(DesfireProvisioningTest, RefusesToStartWithoutTheProvisioningSettings) {
    settings.has_card_identity_text = 0;
    EXPECT_EQ(provision(), -1);
    EXPECT_EQ(card->native_commands(), 0u);
}

TEST_F(DesfireProvisioningTest, LostAnswerToTheCardKeyDoesNotTakeTheInitialisationPath) {
    ASSERT_EQ(provision(), 0);
    ASSERT_NO_FATAL_FAILURE(field_cycle());
    const std::string before = memory_fingerprint(*card);
    const size_t printed = output().size();
    DesfireFault fault;
    fault.kind = DesfireFaultKind::PowerLossBefore;
    fault.trigger = DesfireFaultTrigger::Code;
    fault.code = DESFIRE_CMD_AUTHENTICATE_LEGACY;
    card->desfire_faults.push_back(fault);
    EXPECT_EQ(provision(), -1);
    const std::string out = output().substr(printed);
    EXPECT_EQ(out.find("init_desfire_card"), std::string::npos) << out;
    EXPECT_EQ(out.find("auto_authenticate"), std::string::npos) << out;
    EXPECT_EQ(memory_fingerprint(*card), before);
}

// A card of another system: its card-level key is neither a factory key nor this system's.
struct ForeignKey {
    const char *name;
    DesfireKeyKind kind;
    Bytes key;
    uint8_t version;
};

class DesfireProvisioningForeignCard : public ProvisioningFixture,
                                       public ::testing::WithParamInterface<ForeignKey> {};

TEST_P(DesfireProvisioningForeignCard, IsRefusedWithNothingChanged) {
    const ForeignKey &row = GetParam();
    card->memory.picc_key_kind = row.kind;
    card->memory.picc_key = DesfireCardKey{row.key, row.version};
    make_app(0x00C0FE, KeyKind::Des);
    const std::string before = memory_fingerprint(*card);
    EXPECT_EQ(provision(), -1);
    EXPECT_EQ(memory_fingerprint(*card), before);
    EXPECT_NE(output().find("\n init_desfire_card error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, DesfireProvisioningForeignCard,
                         ::testing::Values(ForeignKey{"des2k_version_0", DesfireKeyKind::Des2k,
                                                      key_bytes(KeyKind::TwoKey3Des, 9), 0x00},
                                           ForeignKey{"des_version_aa",
                                                      DesfireKeyKind::Des2k,
                                                      {0x11, 0x23, 0x35, 0x47, 0x59, 0x6B, 0x7D,
                                                       0x8F, 0x11, 0x23, 0x35, 0x47, 0x59, 0x6B,
                                                       0x7D, 0x8F},
                                                      0xAA},
                                           ForeignKey{"aes_unknown_version", DesfireKeyKind::Aes,
                                                      key_bytes(KeyKind::Aes, 3), 0x17},
                                           ForeignKey{"aes_version_42", DesfireKeyKind::Aes,
                                                      key_bytes(KeyKind::Aes, 4), 0x42}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Answers that disagree with what the run asked for decide the result.
struct Lie {
    const char *name;
    uint8_t code;       // command answered
    uint32_t occurence; // 1-based among commands with that code
    Bytes answer;       // status and data (plain: native sessions add no MAC to these)
    const char *message;
};

class LyingCard : public DesfireEv1Card {
  public:
    LyingCard(const Bytes &uid, Lie lie) : DesfireEv1Card(uid), lie_(std::move(lie)) {}

  protected:
    std::optional<std::vector<uint8_t>> on_native_command(const Bytes &command) override {
        if (command[0] == lie_.code && ++seen_ == lie_.occurence)
            return lie_.answer;
        return std::nullopt;
    }

  private:
    Lie lie_;
    uint32_t seen_ = 0;
};

class DesfireProvisioningChecks : public ProvisioningFixture,
                                  public ::testing::WithParamInterface<Lie> {};

TEST_P(DesfireProvisioningChecks, AMismatchFailsTheRun) {
    const Lie &lie = GetParam();
    // The card of this row replaces the fixture's, on the same fresh board.
    chip->remove_card(card.get());
    auto liar = std::make_shared<LyingCard>(CARD_UID, lie);
    card = liar;
    chip->add_card(card);
    ASSERT_NO_FATAL_FAILURE(field_cycle());
    EXPECT_EQ(provision(), -1);
    const std::string out = output();
    EXPECT_NE(out.find(lie.message), std::string::npos) << out;
    EXPECT_EQ(out.find("init_desfire_card successful"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, DesfireProvisioningChecks,
                         ::testing::Values(
                             // GetKeyVersion 2: the card-level key right after its change.
                             Lie{"card key version",
                                 DESFIRE_CMD_GET_KEY_VERSION,
                                 2,
                                 {0x00, 0x01},
                                 "\n init_desfire_card error"},
                             // GetKeyVersion 3: application key 0 after its change.
                             Lie{"application key version",
                                 DESFIRE_CMD_GET_KEY_VERSION,
                                 3,
                                 {0x00, 0x01},
                                 "\n error exit "},
                             Lie{"key settings as created",
                                 DESFIRE_CMD_GET_KEY_SETTINGS,
                                 1,
                                 {0x00, 0x0F, 0x04},
                                 "\n Wrong key settings error"},
                             Lie{"final key settings",
                                 DESFIRE_CMD_GET_KEY_SETTINGS,
                                 2,
                                 {0x00, 0x2F, 0x04},
                                 "\n Wrong key settings error"},
                             Lie{"key count",
                                 DESFIRE_CMD_GET_KEY_SETTINGS,
                                 2,
                                 {0x00, 0x3F, 0x03},
                                 "\n Wrong maximum number of keys"},
                             Lie{"two applications",
                                 DESFIRE_CMD_GET_APPLICATION_IDS,
                                 1,
                                 {0x00, 0xEF, 0xCD, 0xAB, 0x01, 0x02, 0x03},
                                 "\n mifare_desfire_get_application_ids aid_count:2 error\n"},
                             Lie{"value after the credit",
                                 DESFIRE_CMD_GET_VALUE,
                                 1,
                                 {0x00, 0x01, 0x00, 0x00, 0x00},
                                 "\n value 1 of file 4, expected 2\n"},
                             Lie{"value after the debit",
                                 DESFIRE_CMD_GET_VALUE,
                                 2,
                                 {0x00, 0x02, 0x00, 0x00, 0x00},
                                 "\n value 2 of file 4, expected 1\n"},
                             Lie{"identity text read back", DESFIRE_CMD_READ_DATA, 1,
                                 Bytes(35, 0x41), "\n identity text read back differs"}),
                         [](const auto &param_info) {
                             std::string n = param_info.param.name;
                             for (char &c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST_F(DesfireProvisioningTest, ARunFitsTheInterruptionMatrix) {
    ASSERT_EQ(provision(), 0);
    EXPECT_LE(card->native_commands(), MAX_RUN_COMMANDS);
    EXPECT_GT(card->native_commands(), 30u);
}

// The card loses the field around the n-th command of a run, before or after the command takes
// effect. A second run on the same card must end with exactly the layout.
struct Cut {
    uint32_t n;
    DesfireFaultKind kind;
};

class DesfireProvisioningInterrupted : public ProvisioningFixture,
                                       public ::testing::WithParamInterface<Cut> {};

TEST_P(DesfireProvisioningInterrupted, ASecondRunRecoversTheCard) {
    const Cut cut = GetParam();
    DesfireFault fault;
    fault.kind = cut.kind;
    fault.trigger = DesfireFaultTrigger::Number;
    fault.number = cut.n;
    card->desfire_faults.push_back(fault);
    const int first = provision();
    if (card->desfire_faults[0].fired == 0) {
        // The run had fewer commands than n: it must have completed.
        EXPECT_EQ(first, 0);
        card->desfire_faults.clear();
    } else {
        EXPECT_EQ(first, -1);
        card->put_back();
    }
    ASSERT_NO_FATAL_FAILURE(field_cycle());
    ASSERT_EQ(provision(), 0) << output();
    expect_provisioned_layout();
}

std::vector<Cut> all_cuts() {
    std::vector<Cut> cuts;
    for (uint32_t n = 1; n <= MAX_RUN_COMMANDS; ++n) {
        cuts.push_back({n, DesfireFaultKind::PowerLossBefore});
        cuts.push_back({n, DesfireFaultKind::PowerLossAfter});
    }
    return cuts;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, DesfireProvisioningInterrupted,
                         ::testing::ValuesIn(all_cuts()), [](const auto &param_info) {
                             return std::string(param_info.param.kind ==
                                                        DesfireFaultKind::PowerLossBefore
                                                    ? "before_"
                                                    : "after_") +
                                    std::to_string(param_info.param.n);
                         });

TEST(DesfirePrintable, NeverWritesPastTheBuffer) {
    const struct {
        const char *name;
        size_t length;
        size_t capacity;
        const char *expected; // the buffer's first capacity bytes, '|' for a zero byte
    } rows[] = {
        {"shorter than the buffer", 3, 6, "a b|de"},
        {"one short of the buffer", 5, 6, "a bcd|"},
        {"as long as the buffer", 6, 6, "a bcd|"},
        {"longer than the buffer", 9, 6, "a bcd|"},
        {"no length", 0, 6, "||bcde"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        char buf[10] = {'a', '\0', 'b', 'c', 'd', 'e', 'X', 'X', 'X', 'X'};
        desfire_printable(buf, row.length, row.capacity);
        std::string got(buf, row.capacity);
        for (char &c : got)
            if (c == '\0')
                c = '|';
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(std::string(buf + 6, 4), "XXXX");
    }
    char one = 'z';
    desfire_printable(&one, 5, 0);
    EXPECT_EQ(one, 'z');
}

} // namespace
} // namespace desfire_lib_test
