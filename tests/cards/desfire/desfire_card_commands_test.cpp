// The DESFire library's authentication and card-level commands against the DESFire EV1 card
// model, through the chip model and the ISO 14443-4 block protocol: each authentication
// scheme with each key type it takes, the session kept in step afterwards, ChangeKey of the
// session's own and of another key, key settings and versions, applications, GetVersion,
// the tag checks, and hostile answers to authentication.
#include "tests/cards/desfire/desfire_card_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace desfire_lib_test;

constexpr uint32_t AID = 0x00A1B2;

struct AuthRow {
    const char *what;
    KeyKind kind;
    uint8_t command; // 0: by key type
    int32_t scheme;
};

class DesfireAuthTest : public DesfireCardTest, public ::testing::WithParamInterface<AuthRow> {};

// After authentication the session key and IV must agree with the card's: a command whose
// answer is checked (MAC or CMAC) proves it, and so does a second command, whose CMAC depends
// on the IV the first one left.
TEST_P(DesfireAuthTest, OpensASessionTheCardAgreesWith) {
    const AuthRow &row = GetParam();
    make_app(AID, row.kind);
    ASSERT_EQ(open_session(AID, row.kind, 2, row.command), 0) << output();
    EXPECT_EQ(card->authenticated_key(), std::optional<uint8_t>(2));
    EXPECT_EQ(tag.auth_key_no, 2);
    EXPECT_EQ(tag.auth_scheme, row.scheme);
    ASSERT_NE(tag.session_key, nullptr);
    uint8_t settings = 0, keys = 0;
    ASSERT_EQ(mifare_desfire_get_key_settings(&p4, &tag, &settings, &keys), 0) << output();
    EXPECT_EQ(settings, 0x0F);
    EXPECT_EQ(keys, 4);
    uint8_t version = 0xFF;
    ASSERT_EQ(mifare_desfire_get_key_version(&p4, &tag, 1, &version), 0) << output();
    EXPECT_EQ(version, 0);
}

TEST_P(DesfireAuthTest, WrongKeyLeavesTheTagUnauthenticated) {
    const AuthRow &row = GetParam();
    make_app(AID, row.kind);
    ASSERT_EQ(select(AID), 0);
    card_app(AID).keys.at(1) = DesfireCardKey{key_bytes(row.kind, 7), 0};
    DesfireKey *wrong = lib_key(row.kind, key_bytes(row.kind, 8));
    const int rc = row.command == 0 ? mifare_desfire_authenticate(&p4, &tag, 1, wrong)
                                    : desfire_authenticate_cmd(&p4, &tag, row.command, 1, wrong);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(tag.session_key, nullptr);
    EXPECT_EQ(tag.auth_key_no, DESFIRE_NOT_AUTHENTICATED);
    EXPECT_FALSE(card->authenticated_key().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, DesfireAuthTest,
    ::testing::Values(AuthRow{"NativeDes", KeyKind::Des, 0, AUTH_NATIVE},
                      AuthRow{"Native2K3Des", KeyKind::TwoKey3Des, 0, AUTH_NATIVE},
                      AuthRow{"IsoDes", KeyKind::Des, DF_CMD_AUTHENTICATE_ISO, AUTH_EV1},
                      AuthRow{"Iso2K3Des", KeyKind::TwoKey3Des, DF_CMD_AUTHENTICATE_ISO, AUTH_EV1},
                      AuthRow{"Iso3K3Des", KeyKind::ThreeKey3Des, 0, AUTH_EV1},
                      AuthRow{"Aes", KeyKind::Aes, 0, AUTH_EV1}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// Answers of the wrong size at either step of an authentication: the random numbers follow the
// key type, so none of these may authenticate or touch memory beyond the random-number buffers.
struct HostileAuthRow {
    const char *what;
    KeyKind kind;
    uint32_t command_number; // native command of the card's life the fault hits
    uint32_t answer_bytes;
};

class DesfireHostileAuthTest : public DesfireCardTest,
                               public ::testing::WithParamInterface<HostileAuthRow> {};

TEST_P(DesfireHostileAuthTest, FailsAndResetsTheSession) {
    const HostileAuthRow &row = GetParam();
    make_app(AID, row.kind);
    // Select is command 1 of the card; the authentication's frames are 2 and 3.
    card->desfire_faults.push_back(DesfireFault{DesfireFaultKind::AnswerBytes,
                                                DesfireFaultTrigger::Number, row.command_number, 0,
                                                1, row.answer_bytes});
    EXPECT_EQ(open_session(AID, row.kind, 0), -1);
    EXPECT_EQ(tag.session_key, nullptr);
    EXPECT_EQ(tag.auth_key_no, DESFIRE_NOT_AUTHENTICATED);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DesfireHostileAuthTest,
    ::testing::Values(HostileAuthRow{"FirstEmpty", KeyKind::Aes, 2, 0},
                      HostileAuthRow{"FirstStatusOnly", KeyKind::Aes, 2, 1},
                      HostileAuthRow{"FirstShortAes", KeyKind::Aes, 2, 9},
                      HostileAuthRow{"FirstLongDes", KeyKind::Des, 2, 17},
                      HostileAuthRow{"First300", KeyKind::Aes, 2, 300},
                      HostileAuthRow{"SecondEmpty", KeyKind::TwoKey3Des, 3, 0},
                      HostileAuthRow{"SecondStatusOnly", KeyKind::Aes, 3, 1},
                      HostileAuthRow{"SecondStatusOnlyNative", KeyKind::Des, 3, 1},
                      HostileAuthRow{"Second300", KeyKind::ThreeKey3Des, 3, 300}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(DesfireCardTest, CardStatusOnEitherAuthenticationStepFails) {
    make_app(AID, KeyKind::Aes);
    for (uint32_t step : {1u, 2u}) {
        SCOPED_TRACE(step);
        // The select is the card's next command, the authentication's frames the two after it.
        card->desfire_faults = {DesfireFault{DesfireFaultKind::Status, DesfireFaultTrigger::Number,
                                             card->native_commands() + 1 + step, 0, 1, 0xAE}};
        EXPECT_EQ(open_session(AID, KeyKind::Aes, 0), -1);
        EXPECT_EQ(tag.session_key, nullptr);
    }
    EXPECT_NE(output().find("****11 return auth error:ae**"), std::string::npos);
}

TEST_F(DesfireCardTest, TagChecksRefuseBeforeSending) {
    const size_t before = air_frames();
    uint8_t settings = 0;
    tag.active = 0;
    errno = 0;
    EXPECT_EQ(mifare_desfire_get_key_settings(&p4, &tag, &settings, nullptr), -1);
    EXPECT_EQ(errno, ENXIO);
    tag.active = 1;
    tag.tag_type = 2;
    errno = 0;
    EXPECT_EQ(mifare_desfire_format_picc(&p4, &tag), -1);
    EXPECT_EQ(errno, ENODEV);
    tag.tag_type = DESFIRE_TAG_TYPE;
    // Commands that need a session refuse without one.
    DesfireKey *key = zero_key(KeyKind::Des);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        errno = 0;
        const int rc = which == 0   ? mifare_desfire_format_picc(&p4, &tag)
                       : which == 1 ? mifare_desfire_change_key_settings(&p4, &tag, 0x0F)
                                    : mifare_desfire_change_key(&p4, &tag, 0, key, nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(air_frames(), before);
}

TEST_F(DesfireCardTest, GetVersionGivesTheAnticollisionUid) {
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        if (session == 1) {
            // In an EV1 session the last frame carries a CMAC that must verify.
            make_app(AID, KeyKind::Aes);
            ASSERT_EQ(open_session(AID, KeyKind::Aes, 0), 0);
        }
        DesfireVersionInfo info{};
        ASSERT_EQ(mifare_desfire_get_version(&p4, &tag, &info), 0) << output();
        EXPECT_EQ(Bytes(info.uid, info.uid + 7), Bytes(uid, uid + uid_len));
        EXPECT_EQ(info.hardware.vendor_id, 0x04);
        EXPECT_EQ(info.software.version_minor, card->version.software[4]);
        EXPECT_EQ(info.production_year, card->version.year);
    }
    DesfireVersionInfo info{};
    errno = 0;
    EXPECT_EQ(mifare_desfire_get_version(&p4, &tag, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A last frame cut short leaves the record untouched.
    card->desfire_faults = {DesfireFault{DesfireFaultKind::AnswerBytes, DesfireFaultTrigger::Code,
                                         0, DESFIRE_CMD_ADDITIONAL_FRAME, 0, 10}};
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(mifare_desfire_get_version(&p4, &tag, &info), -1);
    EXPECT_EQ(info.uid[0], 0x5A);
}

struct ChangeKeyRow {
    const char *what;
    KeyKind kind;
    bool same_key;
};

class DesfireChangeKeyTest : public DesfireCardTest,
                             public ::testing::WithParamInterface<ChangeKeyRow> {};

// The card checks the cryptogram's CRCs and padding and, for another key, the XOR with the old
// key: a new key that then authenticates proves all of it.
TEST_P(DesfireChangeKeyTest, NewKeyAuthenticates) {
    const ChangeKeyRow &row = GetParam();
    make_app(AID, row.kind, 4, 0x0F); // keys changed with the master key
    const uint8_t target = row.same_key ? 0 : 3;
    const Bytes old_bytes = key_bytes(row.kind, 40);
    if (!row.same_key)
        card_app(AID).keys.at(3) = DesfireCardKey{old_bytes, 0};
    ASSERT_EQ(open_session(AID, row.kind, 0), 0) << output();
    const Bytes new_bytes = key_bytes(row.kind, 50);
    DesfireKey *new_key = lib_key(row.kind, new_bytes, 0x21);
    DesfireKey *old_key = row.same_key ? nullptr : lib_key(row.kind, old_bytes);
    ASSERT_EQ(mifare_desfire_change_key(&p4, &tag, target, new_key, old_key), 0) << output();
    EXPECT_EQ(card_app(AID).keys.at(target).bytes, new_bytes);
    if (row.same_key) {
        EXPECT_EQ(tag.session_key, nullptr); // the session's own key is gone
    } else {
        // The session goes on: a checked command still verifies.
        EXPECT_EQ(mifare_desfire_get_key_settings(&p4, &tag, nullptr, nullptr), 0) << output();
    }
    uint8_t version = 0;
    ASSERT_EQ(mifare_desfire_get_key_version(&p4, &tag, target, &version), 0);
    EXPECT_EQ(version, desfire_key_version(new_key));
    EXPECT_EQ(mifare_desfire_authenticate(&p4, &tag, target, new_key), 0) << output();
    EXPECT_EQ(card->authenticated_key(), std::optional<uint8_t>(target));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DesfireChangeKeyTest,
    ::testing::Values(ChangeKeyRow{"DesSame", KeyKind::Des, true},
                      ChangeKeyRow{"DesOther", KeyKind::Des, false},
                      ChangeKeyRow{"TwoKey3DesSame", KeyKind::TwoKey3Des, true},
                      ChangeKeyRow{"TwoKey3DesOther", KeyKind::TwoKey3Des, false},
                      ChangeKeyRow{"ThreeKey3DesSame", KeyKind::ThreeKey3Des, true},
                      ChangeKeyRow{"ThreeKey3DesOther", KeyKind::ThreeKey3Des, false},
                      ChangeKeyRow{"AesSame", KeyKind::Aes, true},
                      ChangeKeyRow{"AesOther", KeyKind::Aes, false}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// At card level the key-type flags of the key number change the PICC master key's type.
TEST_F(DesfireCardTest, ChangeKeyAtCardLevelSetsTheKeyTypeFlag) {
    ASSERT_EQ(select(0), 0);
    ASSERT_EQ(mifare_desfire_authenticate(&p4, &tag, 0, zero_key(KeyKind::Des)), 0);
    const Bytes aes = key_bytes(KeyKind::Aes, 9);
    DesfireKey *new_key = lib_key(KeyKind::Aes, aes, 0x42);
    ASSERT_EQ(mifare_desfire_change_key(&p4, &tag, 0, new_key, nullptr), 0) << output();
    EXPECT_EQ(card->memory.picc_key_kind, DesfireKeyKind::Aes);
    EXPECT_EQ(card->memory.picc_key.bytes, aes);
    EXPECT_EQ(card->memory.picc_key.version, 0x42);
    EXPECT_EQ(mifare_desfire_authenticate(&p4, &tag, 0, new_key), 0);
}

TEST_F(DesfireCardTest, KeySettingsChangeEncipheredAndReadBack) {
    for (KeyKind kind : {KeyKind::Des, KeyKind::Aes}) {
        SCOPED_TRACE(key_kind_name(kind));
        const uint32_t aid = kind == KeyKind::Des ? 0x10 : 0x20;
        make_app(aid, kind);
        ASSERT_EQ(open_session(aid, kind, 0), 0);
        ASSERT_EQ(mifare_desfire_change_key_settings(&p4, &tag, 0x0B), 0) << output();
        EXPECT_EQ(card_app(aid).key_settings, 0x0B);
        uint8_t settings = 0;
        ASSERT_EQ(mifare_desfire_get_key_settings(&p4, &tag, &settings, nullptr), 0);
        EXPECT_EQ(settings, 0x0B);
    }
}

TEST_F(DesfireCardTest, ApplicationsAreCreatedListedAndDeleted) {
    ASSERT_EQ(select(0), 0);
    DesfireAid **aids = nullptr;
    size_t count = 99;
    ASSERT_EQ(mifare_desfire_get_application_ids(&p4, &tag, &aids, &count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(aids, nullptr);
    EXPECT_EQ(aids[0], nullptr);
    desfire_aid_list_free(aids);

    // Twenty-eight applications take two frames, and in an EV1 session a CMAC after them.
    const Bytes aes_master = key_bytes(KeyKind::Aes, 1);
    card->memory.picc_key = DesfireCardKey{aes_master, 0};
    card->memory.picc_key_kind = DesfireKeyKind::Aes;
    card->memory.picc_key_settings = 0x09; // listing and creating need the master key
    ASSERT_EQ(mifare_desfire_authenticate(&p4, &tag, 0, lib_key(KeyKind::Aes, aes_master)), 0);
    for (uint32_t i = 1; i <= 28; ++i) {
        DesfireAid *aid = mifare_desfire_aid_new(0x100000 + i);
        EXPECT_EQ(mifare_desfire_create_application(&p4, &tag, aid, 0x0F, 0x82), 0) << i;
        free(aid);
    }
    DesfireAid *extra = mifare_desfire_aid_new(0x100100);
    DesfireAid *dup = mifare_desfire_aid_new(0x100001);
    EXPECT_EQ(mifare_desfire_create_application(&p4, &tag, extra, 0x0F, 0x82), -1); // CE
    ASSERT_EQ(mifare_desfire_authenticate(&p4, &tag, 0, lib_key(KeyKind::Aes, aes_master)), 0);
    EXPECT_EQ(mifare_desfire_create_application(&p4, &tag, dup, 0x0F, 0x82), -1); // DE
    ASSERT_EQ(mifare_desfire_authenticate(&p4, &tag, 0, lib_key(KeyKind::Aes, aes_master)), 0);
    ASSERT_EQ(mifare_desfire_get_application_ids(&p4, &tag, &aids, &count), 0) << output();
    ASSERT_EQ(count, 28u);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(desfire_get_le24(aids[i]->data), 0x100001 + i);
    EXPECT_EQ(aids[28], nullptr);
    desfire_aid_list_free(aids);

    ASSERT_EQ(mifare_desfire_delete_application(&p4, &tag, dup), 0) << output();
    EXPECT_EQ(card->memory.applications.size(), 27u);
    EXPECT_EQ(mifare_desfire_delete_application(&p4, &tag, dup), -1); // A0
    free(extra);
    free(dup);
}

TEST_F(DesfireCardTest, DeletingTheSelectedApplicationEndsTheSession) {
    make_app(AID, KeyKind::Aes);
    ASSERT_EQ(open_session(AID, KeyKind::Aes, 0), 0);
    DesfireAid *aid = mifare_desfire_aid_new(AID);
    card->memory.picc_key_settings = 0x0F;
    EXPECT_EQ(mifare_desfire_delete_application(&p4, &tag, aid), 0) << output();
    free(aid);
    EXPECT_EQ(tag.session_key, nullptr);
    EXPECT_EQ(tag.current_aid, 0u);
    EXPECT_TRUE(card->memory.applications.empty());
}

TEST_F(DesfireCardTest, SelectFollowsTheCardAndAlwaysDropsTheSession) {
    make_app(AID, KeyKind::Aes);
    ASSERT_EQ(open_session(AID, KeyKind::Aes, 0), 0);
    EXPECT_EQ(tag.current_aid, AID);
    EXPECT_EQ(select(0x777777), -1); // A0: no such application
    EXPECT_EQ(tag.session_key, nullptr);
    EXPECT_EQ(tag.current_aid, AID);
    ASSERT_EQ(select(0), 0);
    EXPECT_EQ(tag.current_aid, 0u);
    EXPECT_EQ(card->selected_aid(), 0u);
}

TEST_F(DesfireCardTest, FormatPiccEmptiesTheCard) {
    make_app(AID, KeyKind::Aes);
    make_app(AID + 1, KeyKind::Des);
    ASSERT_EQ(select(0), 0);
    ASSERT_EQ(mifare_desfire_authenticate(&p4, &tag, 0, zero_key(KeyKind::Des)), 0);
    ASSERT_EQ(mifare_desfire_format_picc(&p4, &tag), 0) << output();
    EXPECT_TRUE(card->memory.applications.empty());
    EXPECT_EQ(tag.session_key, nullptr);
    EXPECT_EQ(tag.current_aid, 0u);
}

TEST_F(DesfireCardTest, AutoAuthenticationTriesTheFactoryKeyOfTheVersion) {
    DesfireSettings settings{};
    settings.loaded = 1;
    // Version 0x00: the public all-zero DES key, no settings needed.
    ASSERT_EQ(select(0), 0);
    EXPECT_EQ(mifare_desfire_auto_authenticate(&p4, &tag, 0, nullptr), 0) << output();
    EXPECT_EQ(card->authenticated_key(), std::optional<uint8_t>(0));

    // Version 0x42: the AES factory key of the settings, or a clear refusal without it.
    make_app(AID, KeyKind::Aes);
    const Bytes factory = key_bytes(KeyKind::Aes, 0x42);
    card_app(AID).keys.at(1) = DesfireCardKey{factory, 0x42};
    ASSERT_EQ(select(AID), 0);
    EXPECT_EQ(mifare_desfire_auto_authenticate(&p4, &tag, 1, &settings), -1);
    EXPECT_NE(output().find("default_key_42"), std::string::npos);
    settings.has_default_key_42 = 1;
    std::copy(factory.begin(), factory.end(), settings.default_key_42.begin());
    guard_.watch(settings.default_key_42.data(), 16);
    EXPECT_EQ(mifare_desfire_auto_authenticate(&p4, &tag, 1, &settings), 0) << output();
    EXPECT_EQ(card->authenticated_key(), std::optional<uint8_t>(1));
    if (tag.session_key)
        guard_.watch_key(tag.session_key);

    // A version outside the table.
    card_app(AID).keys.at(2) = DesfireCardKey{key_bytes(KeyKind::Aes, 3), 0x17};
    EXPECT_EQ(mifare_desfire_auto_authenticate(&p4, &tag, 2, &settings), -1);
    EXPECT_NE(output().find("Unknown master key."), std::string::npos);
    desfire_settings_clear(&settings);
}

} // namespace
