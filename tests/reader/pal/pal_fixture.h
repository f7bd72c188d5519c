// The reader stack up to the protocol layers on a fresh simulated board: the HAL of HalTest with
// the type A protocol settings and the field on, and the 3A layer above it.
#pragma once

#include "reader/pal/i14443p3a.h"
#include "tests/reader/hal/hal_fixture.h"
#include "sim/cards/iso14443_4_card.h"
#include "sim/cards/iso14443a_card.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using Bytes = std::vector<uint8_t>;

class PalTest : public HalTest {
  protected:
    void SetUp() override {
        HalTest::SetUp();
        start_type_a();
        ASSERT_EQ(phpalI14443p3a_Sw_Init(&p3a, sizeof p3a, &hal), 0);
    }
    // A type A card model (3A layer only) with the given identity; the intermediate SAK of
    // every level but the last is 0x04.
    std::shared_ptr<Iso14443aCard> place_type_a(std::vector<uint8_t> card_uid, uint8_t atqa0 = 0x04,
                                                uint8_t atqa1 = 0x00, uint8_t card_sak = 0x08) {
        CardFamily family{"test-type-a",
                          {atqa0, atqa1},
                          static_cast<uint8_t>(card_uid.size()),
                          {0x04, 0x04, 0x04},
                          {},
                          0,
                          CardModelKind::Plain};
        family.sak[iso14443a_cascade_levels(family.uid_bytes) - 1] = card_sak;
        families.push_back(std::make_unique<CardFamily>(family));
        auto card = std::make_shared<Iso14443aCard>(*families.back(), std::move(card_uid));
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

    // The generic ISO 14443-4 card model (ATQA 44 03, SAK 20 after the cascade level's 04) with
    // `card_uid` (7 bytes) and `card_ats` as its answer to RATS, sent as given (TL first, a TL or
    // an interface byte that contradicts the length included). `make` builds the card from its
    // family and UID (a model with a hostile answer of the test's own); the default is the
    // generic model, silent to every command until a test scripts it.
    std::shared_ptr<GenericIso4Card>
    place_iso4(Bytes card_ats, Bytes card_uid,
               const std::function<std::shared_ptr<GenericIso4Card>(const CardFamily &, Bytes)>
                   &make = {}) {
        families.push_back(std::make_unique<CardFamily>(CardFamily{"test-iso4",
                                                                   {0x44, 0x03},
                                                                   7,
                                                                   {0x04, 0x20, 0},
                                                                   std::move(card_ats),
                                                                   0,
                                                                   CardModelKind::Iso14443_4}));
        std::shared_ptr<GenericIso4Card> placed =
            make ? make(*families.back(), std::move(card_uid))
                 : std::make_shared<GenericIso4Card>(*families.back(), std::move(card_uid));
        chip->add_card(placed);
        return placed;
    }

    std::vector<std::unique_ptr<CardFamily>> families; // outlive the cards made from them
    phpalI14443p3a_Context p3a{};
    uint8_t uid[10]{};
    uint8_t uid_len = 0;
    uint8_t atqa[2]{};
    uint8_t sak = 0;
    uint8_t more_cards = 0;
};

// A selected ISO 14443-4 card (SAK 0x20, not yet sent RATS) and the 4A layer.
#include "reader/pal/i14443p4a.h"

class P4aTest : public PalTest {
  protected:
    void SetUp() override {
        PalTest::SetUp();
        ASSERT_EQ(phpalI14443p4a_Sw_Init(&p4a, sizeof p4a, &hal), 0);
    }
    // Places the generic layer-4 card model with `card_ats` and activates it at layer 3.
    void select_iso4_card(Bytes card_ats = {0x05, 0x78, 0x80, 0x70, 0x02}) {
        card = place_iso4(std::move(card_ats), Bytes{0x04, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36});
        ASSERT_EQ(activate(), 0);
    }
    double chip_us() const { return chip->now_us(); }
    // The time-out in force in the HAL, in microseconds.
    uint32_t hal_timeout_us() const {
        return hal.bTimeoutUnitMs ? uint32_t{hal.wShadow[HWCFG_TIMEOUT_MS]} * 1000u
                                  : hal.wShadow[HWCFG_TIMEOUT_US];
    }

    phpalI14443p4a_Context p4a{};
    std::shared_ptr<GenericIso4Card> card;
    uint8_t ats[512]{};
};

// An activated ISO 14443-4 card and the block protocol layer set up from its ATS.
#include "reader/pal/i14443p4.h"

class P4Test : public P4aTest {
  protected:
    void SetUp() override {
        P4aTest::SetUp();
        ASSERT_EQ(phpalI14443p4_Sw_Init(&p4, sizeof p4, &hal), 0);
    }
    // Activates the generic ISO 14443-4 card model (7-byte UID, FSCI `fsci`, FWI `fwi`, CID and
    // NAD supported) with `fsdi` and `cid` (0: blocks without CID). `model->responder` gives its
    // answers; it echoes each command until a test sets another. `make` builds the card from its
    // family and UID (a model with a hostile answer of the test's own).
    void activate_model_iso4(
        uint8_t fsci = 8, uint8_t fsdi = 8, uint8_t fwi = 4, uint8_t cid = 0,
        const std::function<std::shared_ptr<GenericIso4Card>(const CardFamily &, Bytes)> &make =
            {}) {
        model = place_iso4(
            {0x05, static_cast<uint8_t>(0x70 | fsci), 0x80, static_cast<uint8_t>(fwi << 4), 0x03},
            {0x04, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56}, make);
        model->responder = [](const Bytes &c) -> std::optional<Bytes> { return c; };
        ASSERT_EQ(activate(), 0);
        ASSERT_EQ(phpalI14443p4a_Rats(&p4a, fsdi, cid, ats), 0);
        ASSERT_EQ(
            phpalI14443p4_SetProtocol(&p4, cid != 0, cid, 0, 0, p4a.bFwi, p4a.bFsdi, p4a.bFsci), 0);
        first_l4 = chip->air_log.size();
        first_l4_card_frame = model->frames_since_power_on() + 1;
    }
    // The model's number (since power-on) of layer-4 frame `k` (0 = the first after RATS), for
    // faults of its plan.
    uint32_t l4_frame(unsigned k) const { return first_l4_card_frame + k; }
    ReaderStatus exchange(const std::vector<uint8_t> &command, uint16_t option = 0) {
        answer.clear();
        uint8_t *rx = nullptr;
        uint16_t rx_len = 0;
        const ReaderStatus status = phpalI14443p4_Exchange(
            &p4, option, command.data(), static_cast<uint16_t>(command.size()), &rx, &rx_len);
        if (rx != nullptr)
            answer.assign(rx, rx + rx_len);
        return status;
    }

    phpalI14443p4_Context p4{};
    std::shared_ptr<GenericIso4Card> model;
    size_t first_l4 = 0;
    uint32_t first_l4_card_frame = 0;
    std::vector<uint8_t> answer;
};
