// The ISO/IEC 14443-3 type A activation against a card that answers REQA / WUPA, every
// anticollision frame, every select and the HLTA with whatever the input says.
//
// Input: one byte of options (bit 0: wake a known UID with WUPA, whose length and bytes follow;
// bit 1: HLTA after a completed activation; bit 2: a second activation afterwards; bit 3:
// single anticollision and select steps of levels the input chooses, in any order, before; bit 4:
// a second such card in the field, whose answers collide with the first's bit by bit where they
// differ, as on the air), then the cards' answers, in the order the cards receive the frames.
#include "fuzz/fuzz_card.h"
#include "reader/pal/i14443p3a.h"

namespace {

void activate(phpalI14443p3a_Context &p3a, const uint8_t *known, uint8_t known_len,
              FuzzBoard &board, bool halt) {
    uint8_t uid[10] = {};
    uint8_t uid_len = 0xEE;
    uint8_t atqa[2] = {};
    uint8_t sak = 0;
    uint8_t more = 0;
    const ReaderStatus status =
        phpalI14443p3a_ActivateCard(&p3a, known, known_len, uid, &uid_len, atqa, &sak, &more);
    if (status == 0) {
        fuzz_check(uid_len == 4 || uid_len == 7 || uid_len == 10,
                   "activation completed with a UID of impossible length");
        fuzz_check((sak & ISO14443A_SAK_CASCADE) == 0, "activation completed on a cascade SAK");
        uint8_t serial[10] = {};
        uint8_t serial_len = 0;
        if (phpalI14443p3a_GetSerialNo(&p3a, serial, &serial_len) == 0)
            fuzz_check(serial_len == uid_len, "serial number differs from the activated UID");
        if (halt)
            (void)phpalI14443p3a_HaltA(&p3a);
    }
    board.check_rx_start_pos();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    FuzzBoard board;
    const uint8_t options = input.byte();
    board.add_card(std::make_shared<FuzzAirCard>(input, 4000));
    if (options & 0x10)
        board.add_card(std::make_shared<FuzzAirCard>(input, 4000));
    phpalI14443p3a_Context &p3a = board.stack->p3a;

    std::vector<uint8_t> known;
    if (options & 0x01) {
        static constexpr uint8_t LENGTHS[4] = {4, 7, 10, 5};
        known = input.take(LENGTHS[input.byte() & 0x03]);
    }
    if (options & 0x08) {
        for (int step = 0; step < 6 && !input.empty(); ++step) {
            const uint8_t what = input.byte();
            const uint8_t sel = (what & 0x80) ? what : ISO14443A_SEL[what % 3];
            const std::vector<uint8_t> bytes = [&] {
                std::vector<uint8_t> b = input.take(4);
                b.resize(4);
                return b;
            }();
            uint8_t out[4] = {};
            uint8_t nvb = 0;
            uint8_t sak = 0;
            if (what & 0x40)
                (void)phpalI14443p3a_Select(&p3a, sel, bytes.data(), &sak);
            else
                (void)phpalI14443p3a_Anticollision(&p3a, sel, bytes.data(), input.byte(), out,
                                                   &nvb);
            board.check_rx_start_pos();
        }
    }
    const auto known_len = static_cast<uint8_t>(known.size());
    activate(p3a, known.empty() ? nullptr : known.data(), known_len, board, options & 0x02);
    if (options & 0x04)
        activate(p3a, nullptr, 0, board, false);
    return 0;
}
