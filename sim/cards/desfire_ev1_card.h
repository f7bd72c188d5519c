// MIFARE DESFire EV1 card model: its type A identity (ATQA 44 03, SAK 20, 7-byte UID, its ATS)
// and the native command framing inside ISO/IEC 14443-4 I-blocks (command byte + parameters
// in; status byte + data out, 0xAF when more frames follow).
//
// Today it knows GetVersion (0x60 and its two 0xAF continuations); every other command
// answers 0x1C (illegal command). Applications, files, keys and the crypto come as further
// commands: a subclass overrides `on_native_command` and answers what it knows, handing the
// rest back to this class.
//
// A multi-frame answer (0xAF) is protocol state: the field going off, a new activation or
// another command ends it.
#pragma once

#include "sim/cards/iso14443_4_card.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// Native status codes of the card (first byte of every answer).
constexpr uint8_t DESFIRE_STATUS_OK = 0x00;
constexpr uint8_t DESFIRE_STATUS_ILLEGAL_COMMAND = 0x1C;
constexpr uint8_t DESFIRE_STATUS_LENGTH_ERROR = 0x7E;
constexpr uint8_t DESFIRE_STATUS_ADDITIONAL_FRAME = 0xAF;

constexpr uint8_t DESFIRE_CMD_GET_VERSION = 0x60;
constexpr uint8_t DESFIRE_CMD_ADDITIONAL_FRAME = 0xAF;

// The three GetVersion frames, without their status bytes.
// Hardware and software: vendor (0x04 NXP), type, subtype, major, minor, storage size (size
// 2^(n >> 1) bytes, bit 0 = between that and twice it), protocol (0x05: ISO/IEC 14443-2 and -3).
struct DesfireVersion {
    std::array<uint8_t, 7> hardware;
    std::array<uint8_t, 7> software;
    std::array<uint8_t, 5> batch;
    uint8_t week;
    uint8_t year;
};

// A DESFire EV1 with 4 KiB (storage 0x18), hardware 1.0, software 1.4.
constexpr DesfireVersion DESFIRE_EV1_4K_VERSION = {
    {0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05},
    {0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05},
    {0xBA, 0x34, 0x92, 0x51, 0x70},
    0x27,
    0x12,
};

class DesfireEv1Card : public Iso14443_4Card {
  public:
    // `uid` must be 7 bytes (the first the manufacturer, 0x04 for NXP).
    explicit DesfireEv1Card(std::vector<uint8_t> uid,
                            const DesfireVersion &version = DESFIRE_EV1_4K_VERSION);

    DesfireVersion version;

  protected:
    std::optional<std::vector<uint8_t>> on_command(const std::vector<uint8_t> &command) override;
    void on_layer4_reset() override;

    // Commands beyond GetVersion. Returns the answer (status first) or nothing to let this class
    // answer (GetVersion, 0xAF continuation, else 0x1C).
    virtual std::optional<std::vector<uint8_t>>
    on_native_command(const std::vector<uint8_t> &command);

  private:
    unsigned version_frames_sent_ = 0; // GetVersion frames already answered, 0 = none pending
};
