// A fresh simulated board with a reader stack of the bench's own (the reader device opened, the
// stack set up, the chip soft-reset) and one card model in the field, polled once as the daemon
// polls (detect_card_on): the card is then selected and the stack's MIFARE layer context reaches
// it. One bench per test and per table row; the bench closes the reader device when it dies.
#pragma once

#include "platform/platform.h"
#include "reader/pal/mifare.h"
#include "reader/reader.h"
#include "reader/reader_stack.h"
#include "sim/cards/mifare_classic_card.h"
#include "sim/cards/ultralight_card.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace classic_test {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

inline const Bytes UID4 = {0x5C, 0x21, 0x9E, 0x07};
inline const uint8_t KEY_FF[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class ClassicBench {
  public:
    // `kind` is a field card kind ("classic-1k", "ultralight", ...); "" leaves the field empty
    // (the poll still sets up the field for type A).
    explicit ClassicBench(const std::string &kind = "classic-1k", Bytes uid = UID4) {
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        chip = board_model<Rc523Model>(sim_local_board());
        EXPECT_NE(chip, nullptr);
        stack_.bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
        EXPECT_GE(stack_.bus.iDeviceFd, 0);
        quiet([&] {
            EXPECT_EQ(reader_stack_init(&stack_), 0);
            EXPECT_EQ(phhalHw_Rc523_SoftReset(&stack_.hal), 0);
        });
        if (!kind.empty()) {
            std::string error;
            card = field_card_make(kind, uid, std::nullopt, std::nullopt, error);
            EXPECT_NE(card, nullptr) << error;
            if (card)
                chip->add_card(card);
            classic = std::dynamic_pointer_cast<MifareClassicCard>(card);
            ultralight = std::dynamic_pointer_cast<UltralightCard>(card);
        }
        quiet([&] { kind_code = detect_card_on(&stack_, uid_, &uid_len_); });
    }
    ~ClassicBench() {
        (void)plat_close(stack_.bus.iDeviceFd);
        stack_.bus.iDeviceFd = -1;
    }
    ClassicBench(const ClassicBench &) = delete;
    ClassicBench &operator=(const ClassicBench &) = delete;

    phpalMifare_Context *mf() { return &stack_.mifare; }
    // The 4 UID bytes authentication takes.
    const uint8_t *auth_uid() const { return uid_; }

    ReaderStatus auth(uint8_t block, uint8_t key_type, const uint8_t *key = KEY_FF) {
        ReaderStatus st = 0;
        quiet([&] { st = phpalMifare_MfcAuthenticate(mf(), block, key_type, key, uid_); });
        return st;
    }

    size_t frames() const { return chip->air_log.size(); }
    Bytes frame(size_t i) const { return chip->air_log.at(i).frame.bytes; }

    // Runs `fn` with standard output captured into `log`.
    template <typename Fn> void logged(Fn fn) {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        fn();
        std::fflush(stdout);
        log = testing::internal::GetCapturedStdout();
    }

    Rc523Model *chip = nullptr;
    std::shared_ptr<Iso14443aCard> card;
    std::shared_ptr<MifareClassicCard> classic;
    std::shared_ptr<UltralightCard> ultralight;
    uint32_t kind_code = 0;
    std::string log;

  private:
    template <typename Fn> static void quiet(Fn fn) {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        fn();
        std::fflush(stdout);
        (void)testing::internal::GetCapturedStdout();
    }

    TempDir dir_;
    ReaderStack stack_{};
    uint8_t uid_[DETECT_UID_BYTES]{};
    uint8_t uid_len_ = 0;
};

// Where `needle` first appears in `log` at or after `from`; npos when absent.
inline size_t find_in(const std::string &log, const std::string &needle, size_t from = 0) {
    return log.find(needle, from);
}

inline Block block_of(std::initializer_list<uint8_t> bytes) {
    Block b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

// A trailer: keys and the three access bytes, general byte 0x69.
inline Block trailer(const uint8_t *key_a, uint8_t b6, uint8_t b7, uint8_t b8,
                     const uint8_t *key_b) {
    Block t{};
    std::copy(key_a, key_a + 6, t.begin());
    t[6] = b6;
    t[7] = b7;
    t[8] = b8;
    t[9] = 0x69;
    std::copy(key_b, key_b + 6, t.begin() + 10);
    return t;
}

// Access bytes for the access values of bit groups 0..3 (each C1 C2 C3, C1 the high bit).
inline std::array<uint8_t, 3> access_bytes(const std::array<unsigned, 4> &values) {
    unsigned c1 = 0, c2 = 0, c3 = 0;
    for (unsigned i = 0; i < 4; ++i) {
        c1 |= ((values[i] >> 2) & 1u) << i;
        c2 |= ((values[i] >> 1) & 1u) << i;
        c3 |= (values[i] & 1u) << i;
    }
    return {static_cast<uint8_t>((~c2 & 0xFu) << 4 | (~c1 & 0xFu)),
            static_cast<uint8_t>(c1 << 4 | (~c3 & 0xFu)), static_cast<uint8_t>(c3 << 4 | c2)};
}

} // namespace classic_test
