// The ISO/IEC 14443-4 block protocol against a card that answers every block with whatever the
// input says: chained I-blocks both ways, R(ACK) / R(NAK), S(WTX), S(DESELECT), the presence
// check.
//
// Input: the protocol parameters (a byte each: CID on and CID, NAD on and NAD, FWI, FSDI, FSCI;
// refused values come up too), then up to eight operations, each one byte (bits 0-2 what; for an
// exchange two more bytes give the command's length), the card's answers between them.
#include "fuzz/fuzz_card.h"
#include "reader/pal/i14443p4.h"

namespace {

// Exchanges until the answer is complete (or fails), as a caller reading a long answer does.
void exchange(FuzzBoard &board, phpalI14443p4_Context &p4, uint16_t option,
              const std::vector<uint8_t> &command) {
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    ReaderStatus status = phpalI14443p4_Exchange(
        &p4, option, command.data(), static_cast<uint16_t>(command.size()), &rx, &rx_len);
    board.check_in_rx_buffer(rx, rx_len);
    board.check_rx_start_pos();
    // Each part needs the card to send more, and the card's budget is finite: a reader that asks
    // for parts for ever is stopped by it.
    while (status == 0x0671) {
        status = phpalI14443p4_Exchange(&p4, EXCHANGE_OPT_CONTINUE_RX, nullptr, 0, &rx, &rx_len);
        board.check_in_rx_buffer(rx, rx_len);
        board.check_rx_start_pos();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t cid_byte = input.byte();
    const uint8_t nad_byte = input.byte();
    const uint8_t fwi = input.byte() & 0x0F;
    const uint8_t fsdi = input.byte() & 0x0F;
    const uint8_t fsci = input.byte() & 0x0F;

    FuzzBoard board;
    board.add_card(std::make_shared<FuzzActiveCard>(
        fuzz_iso4_family(), std::vector<uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, input,
        6000));
    phpalI14443p4_Context &p4 = board.stack->p4;
    ReaderActivationA card{};
    fuzz_check(reader_stack_activate_a(board.stack.get(), &card) == 0,
               "the card model was not activated");
    // RATS is the activation's business; the block protocol starts from its parameters.
    fuzz_check(phhalHw_SetConfig(&board.stack->hal, HWCFG_TIMEOUT_US, 5000) == 0, "time-out");
    if (phpalI14443p4_SetProtocol(&p4, cid_byte >> 7, cid_byte & 0x0F, nad_byte >> 7,
                                  nad_byte & 0x7F, fwi, fsdi, fsci) != 0)
        return 0;

    for (int op = 0; op < 8 && !input.empty(); ++op) {
        const uint8_t what = input.byte();
        switch (what & 0x07) {
        case 0:
        case 1:
        case 2: { // a command of the chosen length; in parts (more to send) for 1
            std::vector<uint8_t> command(input.word() % 1024);
            for (size_t i = 0; i < command.size(); ++i)
                command[i] = static_cast<uint8_t>(i * 7 + 1);
            if ((what & 0x07) == 1 && command.size() > 1) {
                const std::vector<uint8_t> first(command.begin(),
                                                 command.begin() + command.size() / 2);
                const std::vector<uint8_t> rest(command.begin() + command.size() / 2,
                                                command.end());
                exchange(board, p4, EXCHANGE_OPT_MORE_TO_SEND, first);
                exchange(board, p4, 0, rest);
            } else {
                exchange(board, p4, 0, command);
            }
            break;
        }
        case 3:
            (void)phpalI14443p4_PresenceCheck(&p4);
            board.check_rx_start_pos();
            break;
        case 4:
            (void)phpalI14443p4_Deselect(&p4);
            board.check_rx_start_pos();
            break;
        case 5:
            (void)phpalI14443p4_SetConfig(&p4, P4CFG_MAXRETRY, static_cast<uint16_t>(what >> 3));
            break;
        case 6:
            (void)phpalI14443p4_SetConfig(
                &p4, P4CFG_FSI,
                static_cast<uint16_t>(((what >> 3) & 0x0F) << 8 | (input.byte() & 0x0F)));
            break;
        default:
            (void)phpalI14443p4_SetConfig(&p4, P4CFG_BLOCKNO, static_cast<uint16_t>(what >> 7));
            break;
        }
    }
    return 0;
}
