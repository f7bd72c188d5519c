// A DESFire EV1 card model in the field of a fresh simulated board and a reader stack of the
// test's own (reader_stack.h) on the RC523 model: set up, the chip soft-reset, the card activated
// as the card detection does it (field reset, type A settings, 3A activation), then RATS and the
// block protocol's parameters from the ATS. The DESFire library then talks to the card through
// the ISO 14443-4 exchange. Everything the test prints is
// captured, and no watched key or session key may show up in it.
#pragma once

#include "cards/desfire/desfire_card_commands.h"
#include "cards/desfire/desfire_file_commands.h"
#include "platform/platform.h"
#include "reader/reader_stack.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/models/rc523_model.h"
#include "tests/cards/desfire/secret_output_guard.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <vector>

namespace desfire_lib_test {

using Bytes = std::vector<uint8_t>;

inline const Bytes CARD_UID = {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80};

// The key families of the library, with the card model's view of each.
enum class KeyKind { Des, TwoKey3Des, ThreeKey3Des, Aes };

inline const char *key_kind_name(KeyKind kind) {
    switch (kind) {
    case KeyKind::Des:
        return "DES";
    case KeyKind::TwoKey3Des:
        return "2K3DES";
    case KeyKind::ThreeKey3Des:
        return "3K3DES";
    default:
        return "AES";
    }
}

inline DesfireKeyKind card_kind(KeyKind kind) {
    switch (kind) {
    case KeyKind::ThreeKey3Des:
        return DesfireKeyKind::K3Des;
    case KeyKind::Aes:
        return DesfireKeyKind::Aes;
    default:
        return DesfireKeyKind::Des2k;
    }
}

// Distinct key bytes for a key number and a seed; DES keys have equal halves on the card.
inline Bytes key_bytes(KeyKind kind, uint8_t seed) {
    Bytes b(kind == KeyKind::ThreeKey3Des ? 24 : 16);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 5);
    if (kind == KeyKind::Des)
        std::copy(b.begin(), b.begin() + 8, b.begin() + 8);
    return b;
}

class DesfireCardTest : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        chip = board_model<Rc523Model>(board());
        ASSERT_NE(chip, nullptr);
        stack.bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
        ASSERT_GE(stack.bus.iDeviceFd, 0);
        ASSERT_EQ(reader_stack_init(&stack), 0);
        ASSERT_EQ(phhalHw_Rc523_SoftReset(&stack.hal), 0);
        guard_.start();
        card = std::make_shared<DesfireEv1Card>(CARD_UID);
        card->seed_random(0x5EED);
        chip->add_card(card);
        ASSERT_NO_FATAL_FAILURE(activate());
        ASSERT_EQ(desfire_tag_open(&tag, uid, uid_len), 0);
        // The cache is process-wide: a test starts with none of another test's entries.
        desfire_file_settings_cache_clear_all();
    }
    void TearDown() override {
        if (tag.session_key)
            guard_.watch_key(tag.session_key);
        desfire_tag_release(&tag);
        for (DesfireKey *key : keys_)
            desfire_key_free(key);
        guard_.finish();
        plat_close(stack.bus.iDeviceFd);
        stack.bus.iDeviceFd = -1;
    }

    // Field reset and 3A activation, RATS (FSD 256) and the block protocol's parameters.
    void activate() {
        ReaderActivationA activation{};
        ASSERT_EQ(reader_stack_activate_a(&stack, &activation), 0);
        std::copy(activation.uid, activation.uid + activation.uid_len, uid);
        uid_len = activation.uid_len;
        ASSERT_EQ(reader_stack_activate_4(&stack, 8, 0), 0);
    }
    // The field goes off and on again and the card is activated anew; the tag's session is gone.
    void field_cycle() {
        ASSERT_NO_FATAL_FAILURE(activate());
        desfire_key_free(tag.session_key);
        tag.session_key = nullptr;
        tag.auth_key_no = DESFIRE_NOT_AUTHENTICATED;
        tag.current_aid = 0;
        desfire_file_settings_cache_clear_all();
    }

    // Takes ownership of a key and watches its bytes in the output.
    DesfireKey *own(DesfireKey *key) {
        EXPECT_NE(key, nullptr);
        if (key) {
            keys_.push_back(key);
            guard_.watch_key(key);
        }
        return key;
    }
    // A library key of `kind` from `bytes` (the card model's layout), AES with `version`.
    DesfireKey *lib_key(KeyKind kind, const Bytes &bytes, uint8_t version = 0) {
        switch (kind) {
        case KeyKind::Des:
            return own(desfire_key_des_keep_version(bytes.data()));
        case KeyKind::TwoKey3Des:
            return own(desfire_key_3des(bytes.data()));
        case KeyKind::ThreeKey3Des:
            return own(desfire_key_3k3des_keep_version(bytes.data()));
        default:
            return own(desfire_key_aes_with_version(bytes.data(), version));
        }
    }
    // An all-zero key of the kind (the card's factory keys).
    DesfireKey *zero_key(KeyKind kind) {
        return lib_key(kind, Bytes(kind == KeyKind::ThreeKey3Des ? 24 : 16, 0));
    }

    // An application on the card (model memory) with `keys` keys of `kind`, settings
    // `key_settings`, key `key_no` set to `bytes` when given; selected through the library.
    void make_app(uint32_t aid, KeyKind kind, uint8_t keys = 4, uint8_t key_settings = 0x0F) {
        DesfireCardApplication app;
        app.aid = aid;
        app.key_settings = key_settings;
        app.key_kind = card_kind(kind);
        DesfireCardKey zero;
        zero.bytes.assign(kind == KeyKind::ThreeKey3Des ? 24 : 16, 0);
        app.keys.assign(keys, zero);
        card->memory.applications.push_back(app);
    }
    DesfireCardApplication &card_app(uint32_t aid) {
        for (auto &a : card->memory.applications)
            if (a.aid == aid)
                return a;
        ADD_FAILURE() << "no application " << aid;
        return card->memory.applications.at(0);
    }
    int select(uint32_t aid) {
        DesfireAid *a = mifare_desfire_aid_new(aid);
        const int rc = mifare_desfire_select_application(&p4, &tag, aid ? a : nullptr);
        free(a);
        return rc;
    }
    // Selects `aid` and authenticates with key `key_no` of the application, set to fresh bytes
    // of `kind` on the card, by `command` (0 = by key type).
    int open_session(uint32_t aid, KeyKind kind, uint8_t key_no, uint8_t command = 0) {
        if (select(aid) != 0)
            return -1;
        const Bytes bytes = key_bytes(kind, static_cast<uint8_t>(key_no + 1));
        card_app(aid).keys.at(key_no) = DesfireCardKey{bytes, 0};
        DesfireKey *key = lib_key(kind, bytes);
        const int rc = command == 0 ? mifare_desfire_authenticate(&p4, &tag, key_no, key)
                                    : desfire_authenticate_cmd(&p4, &tag, command, key_no, key);
        if (tag.session_key)
            guard_.watch_key(tag.session_key);
        return rc;
    }

    size_t air_frames() const { return chip->air_log.size(); }
    std::string output() { return guard_.output(); }

    Rc523Model *chip = nullptr;
    ReaderStack stack{};
    phpalI14443p4_Context &p4 = stack.p4; // the exchange the library uses
    std::shared_ptr<DesfireEv1Card> card;
    DesfireTag tag{};
    uint8_t uid[10]{};
    uint8_t uid_len = 0;
    SecretOutputGuard guard_;

  private:
    std::vector<DesfireKey *> keys_;
};

} // namespace desfire_lib_test
