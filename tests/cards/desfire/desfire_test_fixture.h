// Fixture of the DESFire tests: owns the keys a test makes and watches their bytes in
// everything the test prints.
#pragma once

#include "cards/desfire/desfire_crypto.h"
#include "sim/cards/desfire_crypto_evp.h"
#include "tests/cards/desfire/secret_output_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline const char *key_type_name(OracleKey type) {
    switch (type) {
    case OracleKey::Des:
        return "DES";
    case OracleKey::TwoKey3Des:
        return "3DES";
    case OracleKey::ThreeKey3Des:
        return "3K3DES";
    default:
        return "AES";
    }
}

constexpr OracleKey ALL_KEY_TYPES[] = {OracleKey::Des, OracleKey::TwoKey3Des,
                                       OracleKey::ThreeKey3Des, OracleKey::Aes};

class DesfireTest : public ::testing::Test {
  protected:
    void SetUp() override { guard_.start(); }
    void TearDown() override {
        for (DesfireKey *key : keys_)
            desfire_key_free(key);
        guard_.finish();
    }

    // Takes ownership of a key and watches its bytes.
    DesfireKey *own(DesfireKey *key) {
        if (key) {
            keys_.push_back(key);
            guard_.watch_key(key);
        }
        return key;
    }

    // A key of the type from exactly these bytes (version bits kept).
    DesfireKey *make_key(OracleKey type, const Bytes &bytes) {
        switch (type) {
        case OracleKey::Des:
            return own(desfire_key_des_keep_version(bytes.data()));
        case OracleKey::TwoKey3Des:
            return own(desfire_key_3des(bytes.data()));
        case OracleKey::ThreeKey3Des:
            return own(desfire_key_3k3des_keep_version(bytes.data()));
        default:
            return own(desfire_key_aes(bytes.data()));
        }
    }

    std::string output() { return guard_.output(); }

    SecretOutputGuard guard_;

  private:
    std::vector<DesfireKey *> keys_;
};
