// The reader on a fresh sim-local board, started as the daemon starts it, with the card models
// of the chip model's field at hand: the fixture of the reader's detection and probe tests.
#pragma once

#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// A fresh board with the reader started, as the daemon starts it. One per test or table row.
class ReaderBench {
  public:
    ReaderBench() {
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        ::mkdir((dir_.path() + "/usrdata").c_str(), 0755);
        EXPECT_EQ(sim_local_reset(dir_.path()), 0);
        chip = board_model<Rc523Model>(sim_local_board());
        EXPECT_NE(chip, nullptr);
        EXPECT_EQ(pn512_init(), 0);
    }
    ~ReaderBench() { (void)pn512_exit(); }
    ReaderBench(const ReaderBench &) = delete;
    ReaderBench &operator=(const ReaderBench &) = delete;

    std::shared_ptr<Iso14443aCard> add(const std::string &kind, std::vector<uint8_t> card_uid = {},
                                       std::optional<std::array<uint8_t, 2>> atqa = std::nullopt,
                                       std::optional<uint8_t> sak = std::nullopt) {
        std::string error;
        auto card = field_card_make(kind, card_uid, atqa, sak, error);
        EXPECT_NE(card, nullptr) << error;
        if (card)
            chip->add_card(card);
        return card;
    }

    // One poll; the UID buffer and length start cleared, as the card handler passes them.
    uint32_t poll() {
        std::fill(std::begin(uid), std::end(uid), 0);
        uid_len = 0;
        return detect_card(uid, &uid_len);
    }
    // The same with standard output captured into `log`.
    uint32_t poll_logged() {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        const uint32_t code = poll();
        std::fflush(stdout);
        log = testing::internal::GetCapturedStdout();
        return code;
    }
    std::vector<uint8_t> handed_uid() const { return {uid, uid + uid_len}; }

    Rc523Model *chip = nullptr;
    uint8_t uid[DETECT_UID_BYTES]{};
    uint8_t uid_len = 0;
    std::string log;

  private:
    TempDir dir_;
};
