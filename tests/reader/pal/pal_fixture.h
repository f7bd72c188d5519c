// The reader stack up to the protocol layers on a fresh simulated board: the HAL of HalTest with
// the type A protocol settings and the field on, and the 3A layer above it.
#pragma once

#include "reader/pal/i14443p3a.h"
#include "tests/reader/hal/hal_fixture.h"
#include "type_a_card.h"

#include <memory>
#include <vector>

class PalTest : public HalTest {
  protected:
    void SetUp() override {
        HalTest::SetUp();
        start_type_a();
        ASSERT_EQ(phpalI14443p3a_Sw_Init(&p3a, sizeof p3a, &hal), 0);
    }
    std::shared_ptr<TypeACard> place_type_a(std::vector<uint8_t> card_uid, uint8_t atqa0 = 0x04,
                                            uint8_t atqa1 = 0x00, uint8_t card_sak = 0x08) {
        auto card = std::make_shared<TypeACard>(std::move(card_uid), atqa0, atqa1, card_sak);
        chip->add_card(card);
        return card;
    }
    // REQA (or WUPA with `known`) and the whole activation; results in the members below.
    ReaderStatus activate(const std::vector<uint8_t> &known = {}) {
        uid_len = 0;
        return phpalI14443p3a_ActivateCard(&p3a, known.empty() ? nullptr : known.data(),
                                           static_cast<uint8_t>(known.size()), uid, &uid_len, atqa,
                                           &sak, &more_cards);
    }
    std::vector<uint8_t> activated_uid() const { return std::vector<uint8_t>(uid, uid + uid_len); }
    // Frames the chip sent, as bytes, from `first` on.
    std::vector<std::vector<uint8_t>> sent_frames(size_t first = 0) const {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = first; i < chip->air_log.size(); ++i)
            out.push_back(chip->air_log[i].frame.bytes);
        return out;
    }

    phpalI14443p3a_Context p3a{};
    uint8_t uid[10]{};
    uint8_t uid_len = 0;
    uint8_t atqa[2]{};
    uint8_t sak = 0;
    uint8_t more_cards = 0;
};
