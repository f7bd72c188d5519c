// RATS, the ATS and PPS against a card that the anticollision selects as a card model does and
// that then answers RATS, PPS and everything after them with whatever the input says.
//
// Input: FSDI, CID, DRI and DSI (one byte each, taken modulo 16, 16, 4 and 4 so that refused
// values come up too), then the card's answers. A completed activation hands its parameters to
// the block protocol, which then exchanges one command.
#include "fuzz/fuzz_card.h"
#include "reader/pal/i14443p4.h"
#include "reader/pal/i14443p4a.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    const auto fsdi = static_cast<uint8_t>(input.byte() & 0x0F);
    const auto cid = static_cast<uint8_t>(input.byte() & 0x0F);
    const auto dri = static_cast<uint8_t>(input.byte() & 0x03);
    const auto dsi = static_cast<uint8_t>(input.byte() & 0x03);

    FuzzBoard board;
    board.add_card(std::make_shared<FuzzActiveCard>(
        fuzz_iso4_family(), std::vector<uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, input,
        2000));
    phpalI14443p4a_Context &p4a = board.stack->p4a;
    phpalI14443p4_Context &p4 = board.stack->p4;
    ReaderActivationA card{};
    fuzz_check(reader_stack_activate_a(board.stack.get(), &card) == 0,
               "the card model was not activated");

    // Exactly as many bytes as the layer may fill, so that one more is seen.
    std::unique_ptr<uint8_t[]> ats(new uint8_t[I14443P4A_ATS_MAX]());
    const ReaderStatus status = phpalI14443p4a_ActivateCard(&p4a, fsdi, cid, dri, dsi, ats.get());
    board.check_rx_start_pos();
    if (status != 0)
        return 0;
    fuzz_check(fsdi <= I14443P4A_MAX_FSDI && cid <= I14443P4A_MAX_CID,
               "activation completed with refused parameters");
    fuzz_check(ats[0] >= 1, "activation completed with an empty ATS");

    uint8_t cid_enabled = 0, card_cid = 0, nad = 0, fwi = 0, p_fsdi = 0, fsci = 0;
    fuzz_check(phpalI14443p4a_GetProtocolParams(&p4a, &cid_enabled, &card_cid, &nad, &fwi, &p_fsdi,
                                                &fsci) == 0,
               "protocol parameters");
    fuzz_check(fwi <= 14 && fsci <= I14443P4A_MAX_FSDI && p_fsdi <= I14443P4A_MAX_FSDI &&
                   card_cid <= I14443P4A_MAX_CID,
               "protocol parameters out of range");
    fuzz_check(phpalI14443p4_SetProtocol(&p4, cid_enabled, card_cid, 0, 0, fwi, p_fsdi, fsci) == 0,
               "the block protocol refused the parameters of a completed activation");
    static constexpr uint8_t COMMAND[] = {0x90, 0x60, 0x00, 0x00, 0x00};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    (void)phpalI14443p4_Exchange(&p4, 0, COMMAND, sizeof COMMAND, &rx, &rx_len);
    board.check_in_rx_buffer(rx, rx_len);
    board.check_rx_start_pos();
    return 0;
}
