// The MIFARE layer against a MIFARE Classic card that the anticollision selects as a card model
// does and that then answers every command (and the authentication) with whatever the input
// says: layer-3 exchanges with the software CRC check and the 4-bit ACK / NAK, bit-oriented
// frames, sector authentication, and the layer-4 and running-CRC exchanges.
//
// Input: up to twelve operations, each one byte (bits 0-2 what, the rest its argument), the
// card's answers between them.
#include "fuzz/fuzz_card.h"
#include "reader/pal/i14443p4.h"
#include "reader/pal/mifare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    static const std::vector<uint8_t> CARD_UID = {0x3A, 0x5C, 0x11, 0xE0};
    FuzzBoard board;
    board.add_card(std::make_shared<FuzzActiveCard>(fuzz_classic_family(), CARD_UID, input, 2000));
    phpalI14443p4_Context &p4 = board.stack->p4;
    phpalMifare_Context &mf = board.stack->mifare;
    ReaderActivationA card{};
    fuzz_check(reader_stack_activate_a(board.stack.get(), &card) == 0,
               "the card model was not activated");
    fuzz_check(phpalI14443p4_SetProtocol(&p4, 0, 0, 0, 0, 4, 8, 8) == 0, "block protocol");

    static constexpr uint8_t KEY[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int op = 0; op < 12 && !input.empty(); ++op) {
        const uint8_t what = input.byte();
        const auto arg = static_cast<uint8_t>(what >> 3);
        uint8_t *rx = nullptr;
        uint16_t rx_len = 0;
        ReaderStatus status = 0;
        switch (what & 0x07) {
        case 0: { // READ
            const uint8_t command[2] = {0x30, static_cast<uint8_t>(arg * 2)};
            status = phpalMifare_ExchangeL3(&mf, 0, command, 2, &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            // A one-byte success is the ACK or one data byte with its CRC; never nothing.
            fuzz_check(status != 0 || rx_len >= 1, "an empty answer taken for success");
            break;
        }
        case 1: { // WRITE, both steps
            const uint8_t command[2] = {0xA0, static_cast<uint8_t>(arg * 2)};
            status = phpalMifare_ExchangeL3(&mf, 0, command, 2, &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            if (status == 0) {
                uint8_t block[16] = {};
                status = phpalMifare_ExchangeL3(&mf, 0, block, sizeof block, &rx, &rx_len);
                board.check_in_rx_buffer(rx, rx_len);
            }
            break;
        }
        case 2: { // a bit-oriented frame, valid bits of its last byte from the argument
            const uint8_t frame[2] = {0x40, 0x43};
            uint8_t rx_bits = 0xEE;
            status = phpalMifare_ExchangeBits(&mf, 0, frame, 1 + (arg & 0x01), arg % 9, &rx,
                                              &rx_len, &rx_bits);
            board.check_in_rx_buffer(rx, rx_len);
            if (status == 0 && rx_bits != 0xEE)
                fuzz_check(rx_bits < 8, "more than 7 valid bits in a last byte");
            break;
        }
        case 3: // authentication of a block, key A or B (or a refused key type)
            status = phpalMifare_MfcAuthenticate(&mf, arg, (arg & 0x10) ? 0x0B : 0x0A, KEY,
                                                 CARD_UID.data());
            break;
        case 4: { // INCREMENT, TRANSFER
            const uint8_t command[2] = {0xC1, static_cast<uint8_t>(arg * 2 + 1)};
            status = phpalMifare_ExchangeL3(&mf, 0, command, 2, &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            const uint8_t value[4] = {1, 0, 0, 0};
            (void)phpalMifare_ExchangeL3(&mf, 0, value, 4, &rx, &rx_len);
            const uint8_t transfer[2] = {0xB0, static_cast<uint8_t>(arg * 2 + 1)};
            status = phpalMifare_ExchangeL3(&mf, 0, transfer, 2, &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            break;
        }
        case 5: { // through the block protocol
            const uint8_t command[3] = {0x30, arg, 0x00};
            status = phpalMifare_ExchangeL4(&mf, 0, command, sizeof command, &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            board.check_rx_start_pos();
            break;
        }
        case 6: { // an I-block whose answer's CRC runs over command and answer
            const uint8_t command[3] = {0x30, arg, 0x5A};
            status = phpalMifare_ExchangeRunningCrc(&mf, 0, command, 1 + (arg % 3), &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            break;
        }
        default: { // a plain layer-3 exchange that only buffers, then sends
            const uint8_t part[1] = {0x30};
            (void)phpalMifare_ExchangeL3(&mf, EXCHANGE_OPT_BUFFER, part, 1, nullptr, nullptr);
            const uint8_t rest[1] = {arg};
            status = phpalMifare_ExchangeL3(&mf, EXCHANGE_OPT_APPEND, rest, 1, &rx, &rx_len);
            board.check_in_rx_buffer(rx, rx_len);
            break;
        }
        }
        (void)status;
    }
    return 0;
}
