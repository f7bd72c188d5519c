#include "fuzz/fuzz_card.h"

#include "platform/platform.h"
#include "sim/sim_local.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

// Clamps to what is left, so asking for 10 bytes with 3 remaining returns 3 and leaves the cursor
// exactly at the end.
std::vector<uint8_t> FuzzInput::take(size_t n) {
    const size_t left = empty() ? 0 : size_ - pos_;
    const size_t count = n < left ? n : left;
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return out;
}

// Decodes one answer, consuming only the fields its head byte calls for. For example 89 04 02 AA
// BB gives a well-formed frame with a CRC, all bits of the last byte valid, 200 us of delay and
// the bytes AA BB.
RfAnswer FuzzInput::answer() {
    if (empty())
        return rf_answer_silent();
    const uint8_t head = byte();
    const unsigned kind = head & 0x07u;
    if (kind == 4)
        return rf_answer_silent();
    RfAnswer a;
    a.kind = kind <= 3   ? RfAnswerKind::Frame
             : kind == 5 ? RfAnswerKind::ParityError
             : kind == 6 ? RfAnswerKind::CrcError
                         : RfAnswerKind::ProtocolError;
    a.frame.crc = (head & 0x08u) != 0;
    a.frame.last_bits = static_cast<uint8_t>((head >> 4) & 0x07u);
    if (head & 0x80u)
        a.delay_us = byte() * 50u;
    size_t length = byte();
    // 0xFF is an escape: FF 10 means 255 + 2 * 16 = 287 bytes.
    if (length == 0xFF)
        length += size_t{byte()} * 2u;
    a.frame.bytes = take(length);
    // An empty frame has no byte to fault, and the modulo would divide by zero.
    if (a.kind == RfAnswerKind::ParityError && !a.frame.bytes.empty())
        a.fault_byte = static_cast<uint16_t>(byte() % a.frame.bytes.size());
    return a;
}

RfAuthAnswer FuzzInput::auth_answer() {
    if (empty())
        return RfAuthAnswer::Silent;
    switch (byte() % 5) {
    case 0:
        return RfAuthAnswer::Silent;
    case 1:
        return RfAuthAnswer::Nak;
    case 2:
        return RfAuthAnswer::WrongKey;
    case 3:
        return RfAuthAnswer::WrongKeyNak;
    default:
        return RfAuthAnswer::Accept;
    }
}

void fuzz_check(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// Counts first, so with a limit of 2000 the 2000th frame passes and the 2001st aborts.
void FrameBudget::spend() {
    ++used_;
    fuzz_check(used_ <= limit_, "the reader sent more frames than the run allows");
}

RfAnswer FuzzAirCard::receive(const RfFrame &) {
    budget_.spend();
    return input_.answer();
}

// Authentication is not charged to the budget; only receive() is.
RfAuthAnswer FuzzAirCard::authenticate(uint8_t, uint8_t, const uint8_t *, const uint8_t *) {
    return input_.auth_answer();
}

// Charges every frame here, including those of the selection that the base model answers without
// touching the input.
RfAnswer FuzzActiveCard::receive(const RfFrame &frame) {
    budget_.spend();
    return Iso14443aCard::receive(frame);
}

RfAnswer FuzzActiveCard::on_active_frame(const RfFrame &) {
    return input_.answer();
}

// Crypto is switched on only for an accepted authentication; the other outcomes leave the model's
// state as it was.
RfAuthAnswer FuzzActiveCard::on_authenticate(uint8_t, uint8_t, const uint8_t *, const uint8_t *) {
    const RfAuthAnswer a = input_.auth_answer();
    if (a == RfAuthAnswer::Accept)
        set_crypto(true);
    return a;
}

RfAnswer FuzzDesfireCard::receive(const RfFrame &frame) {
    budget_.spend();
    return DesfireEv1Card::receive(frame);
}

// The real model runs first, so its own state follows the command even when the answer sent is
// altered or dropped. A command the model leaves unanswered consumes no input.
std::optional<std::vector<uint8_t>>
FuzzDesfireCard::on_command(const std::vector<uint8_t> &command) {
    std::optional<std::vector<uint8_t>> own = DesfireEv1Card::on_command(command);
    if (input_.empty() || !own)
        return own;
    std::vector<uint8_t> a = *own;
    const uint8_t how = input_.byte();
    switch (how & 0x07u) {
    case 2: // no answer at all
        return std::nullopt;
    case 3: // one bit flipped
        if (!a.empty()) {
            const size_t at = input_.byte() % a.size();
            a[at] = static_cast<uint8_t>(a[at] ^ (1u << (input_.byte() & 0x07u)));
        }
        break;
    case 4: // cut short
        // The + 1 lets the full length come up too: a 3-byte answer is cut to 0, 1, 2 or 3 bytes.
        a.resize(input_.byte() % (a.size() + 1));
        break;
    case 5: { // longer than it should be
        const std::vector<uint8_t> more = input_.take(input_.byte());
        a.insert(a.end(), more.begin(), more.end());
        break;
    }
    case 6: { // another answer altogether
        size_t length = input_.byte();
        if (length == 0xFF)
            length += size_t{input_.byte()} * 2u;
        a = input_.take(length);
        break;
    }
    case 7: // another status, same data
        // Makes sure there is a first byte to overwrite, so an empty answer becomes a lone status.
        if (a.empty())
            a.push_back(0);
        a[0] = input_.byte();
        break;
    default: // the card's own answer
        break;
    }
    return a;
}

namespace {

// One directory for the boards of every run of this process, removed when it ends.
class FuzzRoot {
  public:
    FuzzRoot() {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/doorfuzz.XXXXXX";
        fuzz_check(mkdtemp(templ.data()) != nullptr, "no directory for the board");
        path = templ;
        ::mkdir((path + "/tmp").c_str(), 0755);
        ::mkdir((path + "/usrdata").c_str(), 0755);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. std::abort
    // skips static destructors, so an aborted run leaves the directory behind.
    ~FuzzRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void check_ok(ReaderStatus status, const char *what) {
    fuzz_check(status == 0, what);
}

} // namespace

FuzzBoard::FuzzBoard() : stack(new ReaderStack()) {
    static FuzzRoot root;
    fuzz_check(sim_local_reset(root.path) == 0, "board reset failed");
    chip = board_model<Rc523Model>(sim_local_board());
    fuzz_check(chip != nullptr, "no reader chip on the board");
    stack->bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
    fuzz_check(stack->bus.iDeviceFd >= 0, "reader device did not open");
    check_ok(reader_stack_init(stack.get()), "reader stack init");
    check_ok(phhalHw_Rc523_SoftReset(&stack->hal), "soft reset");
    check_ok(phhalHw_ApplyProtocolSettings(&stack->hal, CARDTYPE_ISO14443A), "type A settings");
    check_ok(phhalHw_FieldOn(&stack->hal), "field on");
}

FuzzBoard::~FuzzBoard() {
    plat_close(stack->bus.iDeviceFd);
    stack->bus.iDeviceFd = -1;
}

// A zero length passes whatever the pointer is. An answer ending exactly at the buffer's end is
// accepted; one byte more aborts.
void FuzzBoard::check_in_rx_buffer(const uint8_t *rx, uint16_t len) const {
    if (len == 0)
        return;
    fuzz_check(rx != nullptr, "answer length without an answer");
    const uint8_t *begin = stack->hal_rx;
    fuzz_check(rx >= begin && rx + len <= begin + sizeof stack->hal_rx,
               "answer outside the receive buffer");
}

void FuzzBoard::check_rx_start_pos() {
    // Starts from a nonzero value, so a call that reports success without writing the position
    // still fails the check.
    uint16_t pos = 0xFFFF;
    check_ok(phhalHw_GetConfig(&stack->hal, HWCFG_RX_START_POS, &pos), "receive start position");
    fuzz_check(pos == 0, "receive start position left behind");
}

const CardFamily &fuzz_iso4_family() {
    static const CardFamily family{"fuzz-iso4",
                                   {0x44, 0x03},
                                   7,
                                   {0x04, 0x20, 0x00},
                                   {0x05, 0x78, 0x80, 0x70, 0x02},
                                   0,
                                   CardModelKind::Iso14443_4};
    return family;
}

const CardFamily &fuzz_classic_family() {
    static const CardFamily family{
        "fuzz-classic", {0x04, 0x00}, 4, {0x08, 0x00, 0x00}, {}, 0, CardModelKind::MifareClassic};
    return family;
}
