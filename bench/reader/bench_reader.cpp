// bench-reader: what the contactless reader stack costs on the bus, on the air and on the chip
// clock.
//
// Every row runs on a fresh sim-local board with the RC523 chip model at its default bus time
// (one register access over I2C at 400 kHz) and prints the register accesses made, the frames
// the reader sent over the air and the simulated time taken. Three tables:
//   - the HAL's basic operations against a scripted card;
//   - the ISO 14443 layers against the card models: REQA, the whole activation of a 4-, 7- and
//     10-byte UID card, RATS, PPS and a 200-byte exchange each way at FSC/FSD 64;
//   - one poll of detect_card per card family and with no card, and the empty poll taken
//     apart: how much of its time is the chip's waits and how much the accesses around them;
//   - one poll of detect_card per row of the hostile card table (sim/cards/hostile_cards.h),
//     and the longest of them against the poll budget (READER_POLL_BUDGET_US);
//   - a provisioned DESFire card's event for an unsecured ID (the poll) and for a secured one
//     (the poll, then the door's proof: one SelectApplication and one authentication).
// The stack's diagnostic lines are silenced while a row runs, so that the tables stay whole.
#include "app/door_keys.h"
#include "bench/support/bench_root.h"
#include "cards/desfire/desfire_provisioning.h"
#include "cards/desfire/desfire_settings.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "reader/reader_stack.h"
#include "sim/cards/card_families.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/cards/hostile_cards.h"
#include "sim/cards/iso14443_4_card.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"
#include "tools/quiet_stdout.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh simulated board in a directory of its own, removed with it.
class FreshBoard {
  public:
    FreshBoard() {
        if (root_.ok() && sim_local_reset(root_.path()) == 0)
            chip = board_model<Rc523Model>(sim_local_board());
    }
    FreshBoard(const FreshBoard &) = delete;
    FreshBoard &operator=(const FreshBoard &) = delete;

    Rc523Model *chip = nullptr;

  private:
    BenchRoot root_{"bench-reader"};
};

struct Cost {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t status1_polls = 0; // reads of Status1Reg: the HAL waiting for the chip
    uint64_t air_frames = 0;
    double simulated_us = 0;
    uint64_t accesses() const { return reads + writes; }
};

// Runs `op` and returns what it cost on `chip`.
Cost measure(Rc523Model &chip, const std::function<void()> &op) {
    const Cost before{chip.bus_reads, chip.bus_writes, chip.reads_by_register[rc523::Status1Reg],
                      chip.air_log.size(), chip.now_us()};
    op();
    return Cost{chip.bus_reads - before.reads, chip.bus_writes - before.writes,
                chip.reads_by_register[rc523::Status1Reg] - before.status1_polls,
                chip.air_log.size() - before.air_frames, chip.now_us() - before.simulated_us};
}

struct Row {
    std::string name;
    Cost cost;
    std::string result;
};

void print_table(const char *title, const std::vector<Row> &rows) {
    std::printf("\n%s\n\n", title);
    std::printf("%-44s %7s %7s %9s %6s %6s %13s   %s\n", "operation", "reads", "writes", "accesses",
                "polls", "frames", "simulated us", "result");
    for (const Row &row : rows)
        std::printf("%-44s %7llu %7llu %9llu %6llu %6llu %13.1f   %s\n", row.name.c_str(),
                    static_cast<unsigned long long>(row.cost.reads),
                    static_cast<unsigned long long>(row.cost.writes),
                    static_cast<unsigned long long>(row.cost.accesses()),
                    static_cast<unsigned long long>(row.cost.status1_polls),
                    static_cast<unsigned long long>(row.cost.air_frames), row.cost.simulated_us,
                    row.result.c_str());
}

std::string status_text(ReaderStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", status);
    return text;
}

// Opens the reader device, sets up the reader stack and soft-resets the chip.
bool open_stack(ReaderStack &s) {
    s.bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
    return s.bus.iDeviceFd >= 0 && reader_stack_init(&s) == 0 &&
           phhalHw_Rc523_SoftReset(&s.hal) == 0;
}

// open_stack, then the type A settings and the field on.
bool bring_up(ReaderStack &s) {
    return open_stack(s) && phhalHw_ApplyProtocolSettings(&s.hal, CARDTYPE_ISO14443A) == 0 &&
           phhalHw_FieldOn(&s.hal) == 0;
}

void close_reader(ReaderStack &s) {
    plat_close(s.bus.iDeviceFd);
    s.bus.iDeviceFd = -1;
}

// ---- HAL -------------------------------------------------------------------------------------

bool bench_hal(std::vector<Row> &rows) {
    FreshBoard board;
    if (!board.chip)
        return false;
    Rc523Model &chip = *board.chip;
    auto card = std::make_shared<ScriptCard>();
    chip.add_card(card);
    ReaderStack s{};
    bool ok = true;
    {
        QuietStdout quiet;
        ok = open_stack(s);
    }
    if (!ok)
        return false;

    auto run = [&](const char *name, const std::function<ReaderStatus()> &op) {
        ReaderStatus status = 0;
        Cost cost;
        {
            QuietStdout quiet;
            cost = measure(chip, [&] { status = op(); });
        }
        rows.push_back(Row{name, cost, status_text(status)});
        return status == 0;
    };
    ok &= run("ApplyProtocolSettings (type A)",
              [&] { return phhalHw_ApplyProtocolSettings(&s.hal, CARDTYPE_ISO14443A); });
    ok &= run("FieldReset (5 ms off, 5 ms on)", [&] { return phhalHw_FieldReset(&s.hal); });
    ok &= phhalHw_SetConfig(&s.hal, HWCFG_TIMEOUT_MS, 10) == 0;

    std::vector<uint8_t> block(16);
    std::iota(block.begin(), block.end(), uint8_t{0xA0});
    card->script.push_back(rf_answer_frame(block));
    const uint8_t read_cmd[2] = {0x30, 0x04};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    ok &= run("Exchange 2 bytes out, 16 back", [&] {
        return phhalHw_Exchange(&s.hal, EXCHANGE_OPT_DEFAULT, read_cmd, 2, &rx, &rx_len);
    });
    ok &= rx_len == 16;

    std::vector<uint8_t> frame(100);
    std::iota(frame.begin(), frame.end(), uint8_t{0});
    card->script.push_back(rf_answer_frame({0x90, 0x00}));
    ok &= run("Exchange 100 bytes out, 2 back", [&] {
        return phhalHw_Exchange(&s.hal, EXCHANGE_OPT_DEFAULT, frame.data(), 100, &rx, &rx_len);
    });
    ok &= card->received.size() == 2 && card->received[1].bytes == frame;
    close_reader(s);
    return ok;
}

// ---- ISO 14443 layers on the card models -----------------------------------------------------

const std::vector<uint8_t> UID4 = {0x04, 0xA2, 0xB3, 0xC4};
const std::vector<uint8_t> UID7 = {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80};
const std::vector<uint8_t> UID10 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// FSCI 5 (64 bytes); TA(1) 0x11: 212 kbit/s each way; TB(1) 0x70: FWI 7, SFGI 0; TC(1) 0x02: CID.
const std::vector<uint8_t> ATS_FSC64 = {0x05, 0x75, 0x11, 0x70, 0x02};
constexpr uint8_t FSDI_64 = 5;
constexpr size_t EXCHANGE_BYTES = 200;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// REQA, then the activation of a card of each UID length, each on its own board.
bool bench_activation(std::vector<Row> &rows) {
    bool ok = true;
    {
        FreshBoard board;
        std::string error;
        auto card = field_card_make("classic-1k", UID4, std::nullopt, std::nullopt, error);
        if (!board.chip || !card)
            return false;
        board.chip->add_card(card);
        ReaderStack s{};
        uint8_t atqa[2] = {};
        ReaderStatus status = 0;
        Cost cost;
        {
            QuietStdout quiet;
            if (!bring_up(s))
                return false;
            cost = measure(*board.chip, [&] { status = phpalI14443p3a_RequestA(&s.p3a, atqa); });
        }
        ok &= status == 0 && atqa[0] == card->family().atqa[0];
        rows.push_back(Row{"REQA (one card answers)", cost, status_text(status)});
        close_reader(s);
    }
    const struct {
        const char *name;
        const std::vector<uint8_t> *uid;
    } cases[] = {{"Activation, 4-byte UID (1 level)", &UID4},
                 {"Activation, 7-byte UID (2 levels)", &UID7},
                 {"Activation, 10-byte UID (3 levels)", &UID10}};
    for (const auto &c : cases) {
        FreshBoard board;
        std::string error;
        auto card = field_card_make("classic-1k", *c.uid, std::nullopt, std::nullopt, error);
        if (!board.chip || !card)
            return false;
        board.chip->add_card(card);
        ReaderStack s{};
        uint8_t uid[10] = {}, uid_len = 0, atqa[2] = {}, sak = 0, more = 0;
        ReaderStatus status = 0;
        Cost cost;
        {
            QuietStdout quiet;
            if (!bring_up(s))
                return false;
            cost = measure(*board.chip, [&] {
                status = phpalI14443p3a_ActivateCard(&s.p3a, nullptr, 0, uid, &uid_len, atqa, &sak,
                                                     &more);
            });
        }
        ok &= status == 0 && std::vector<uint8_t>(uid, uid + uid_len) == *c.uid;
        rows.push_back(Row{c.name, cost, status_text(status)});
        close_reader(s);
    }
    return ok;
}

// RATS and PPS on a generic ISO 14443-4 card with FSC 64, then 200 bytes each way at FSC/FSD 64
// at both bit rates.
bool bench_layer4(std::vector<Row> &rows) {
    const CardFamily *generic = card_family("iso14443-4");
    if (!generic)
        return false;
    CardFamily family = *generic;
    family.ats = ATS_FSC64;
    const std::vector<uint8_t> command = pattern(EXCHANGE_BYTES, 0x11);
    const std::vector<uint8_t> answer = pattern(EXCHANGE_BYTES, 0x5C);

    bool ok = true;
    for (const bool with_pps : {false, true}) {
        FreshBoard board;
        auto card = std::make_shared<GenericIso4Card>(family, UID4);
        card->responder = [&](const std::vector<uint8_t> &) {
            return std::optional<std::vector<uint8_t>>(answer);
        };
        if (!board.chip)
            return false;
        board.chip->add_card(card);
        ReaderStack s{};
        uint8_t uid[10] = {}, uid_len = 0, atqa[2] = {}, sak = 0, more = 0;
        ReaderStatus status = 0;
        Cost cost;
        {
            QuietStdout quiet;
            if (!bring_up(s) || phpalI14443p3a_ActivateCard(&s.p3a, nullptr, 0, uid, &uid_len, atqa,
                                                            &sak, &more) != 0)
                return false;
            cost = measure(*board.chip,
                           [&] { status = phpalI14443p4a_Rats(&s.p4a, FSDI_64, 0, s.scratch); });
        }
        ok &= status == 0 && s.p4a.bFsci == FSDI_64;
        if (!with_pps)
            rows.push_back(Row{"RATS (FSD 64), ATS of 5 bytes", cost, status_text(status)});
        if (with_pps) {
            {
                QuietStdout quiet;
                cost = measure(*board.chip, [&] { status = phpalI14443p4a_Pps(&s.p4a, 1, 1); });
            }
            ok &= status == 0 && card->engine().reader_to_card_speed() == 1 &&
                  card->engine().card_to_reader_speed() == 1;
            rows.push_back(Row{"PPS to 212 kbit/s both ways", cost, status_text(status)});
        }
        uint8_t *rx = nullptr;
        uint16_t rx_len = 0;
        {
            QuietStdout quiet;
            ok &= phpalI14443p4_SetProtocol(&s.p4, 0, 0, 0, 0, s.p4a.bFwi, s.p4a.bFsdi,
                                            s.p4a.bFsci) == 0;
            cost = measure(*board.chip, [&] {
                status =
                    phpalI14443p4_Exchange(&s.p4, EXCHANGE_OPT_DEFAULT, command.data(),
                                           static_cast<uint16_t>(command.size()), &rx, &rx_len);
            });
        }
        ok &= status == 0 && rx && std::vector<uint8_t>(rx, rx + rx_len) == answer &&
              !card->commands.empty() && card->commands.back() == command;
        rows.push_back(Row{with_pps ? "Exchange 200 B each way, FSC/FSD 64, 212k"
                                    : "Exchange 200 B each way, FSC/FSD 64, 106k",
                           cost, status_text(status)});
        close_reader(s);
    }
    return ok;
}

// ---- detect_card -----------------------------------------------------------------------------

std::string card_code_text(uint32_t code) {
    if (code == CARD_NONE)
        return "none";
    if (code < 0x100) {
        char text[8];
        std::snprintf(text, sizeof text, "'%c'", static_cast<char>(code));
        return text;
    }
    return status_text(static_cast<ReaderStatus>(code));
}

// One detect_card poll on `board`, with the reader started as the daemon starts it and stopped
// afterwards. Result: whether the reader started; `code` and `cost` are the poll's.
bool daemon_poll(FreshBoard &board, uint32_t &code, Cost &cost) {
    uint8_t uid[DETECT_UID_BYTES] = {};
    uint8_t uid_len = 0;
    QuietStdout quiet;
    if (pn512_init() != 0)
        return false;
    cost = measure(*board.chip, [&] { code = detect_card(uid, &uid_len); });
    (void)pn512_exit();
    return true;
}

// One poll per family, each on a fresh board with the reader started as the daemon starts it.
bool bench_detect(std::vector<Row> &rows) {
    bool ok = true;
    std::vector<std::string> kinds = {""};
    for (const std::string &kind : field_card_kinds())
        kinds.push_back(kind);
    for (const std::string &kind : kinds) {
        FreshBoard board;
        if (!board.chip)
            return false;
        if (!kind.empty()) {
            std::string error;
            auto card = field_card_make(kind, {}, std::nullopt, std::nullopt, error);
            if (!card)
                return false;
            board.chip->add_card(card);
        }
        uint32_t code = 0;
        Cost cost;
        if (!daemon_poll(board, code, cost))
            return false;
        ok &= kind.empty() ? code == CARD_NONE : (code != CARD_NONE && code < 0x100);
        rows.push_back(Row{kind.empty() ? "(no card)" : kind, cost, card_code_text(code)});
    }
    return ok;
}

// One poll per hostile card, each on a fresh board with the reader started as the daemon starts
// it; `longest_us` is the longest poll of the cards that attack (the control row excluded).
bool bench_hostile(std::vector<Row> &rows, double &longest_us) {
    bool ok = true;
    longest_us = 0;
    for (const HostileCardRow &hostile : hostile_card_rows()) {
        FreshBoard board;
        if (!board.chip)
            return false;
        board.chip->add_card(hostile.make());
        uint32_t code = 0;
        Cost cost;
        if (!daemon_poll(board, code, cost))
            return false;
        ok &= hostile.genuine ? code == CARD_DESFIRE : (code == CARD_NONE || code >= 0x100);
        ok &= cost.simulated_us <= static_cast<double>(READER_POLL_BUDGET_US);
        if (!hostile.genuine && cost.simulated_us > longest_us)
            longest_us = cost.simulated_us;
        rows.push_back(Row{hostile.name, cost, card_code_text(code)});
    }
    return ok;
}

// The empty poll taken apart, step by step as detect_card makes it, on a stack of its own: for
// each step its accesses, how many of them are Status1Reg polls (the HAL waiting for the chip's
// timer) and its time. The waits the steps ask for are the floor of the poll's time.
struct EmptyPollSplit {
    std::vector<Row> rows;
    double nominal_wait_us = 0; // what the steps ask the chip's timer to run for
    unsigned waits = 0;         // timer waits (phhalHw_Wait) among the steps
};

bool bench_empty_poll_split(EmptyPollSplit &split) {
    FreshBoard board;
    if (!board.chip)
        return false;
    ReaderStack s{};
    bool ok = true;
    QuietStdout quiet;
    if (!bring_up(s))
        return false;
    auto step = [&](const char *name, const std::function<ReaderStatus()> &op) {
        ReaderStatus status = 0;
        const Cost cost = measure(*board.chip, [&] { status = op(); });
        split.rows.push_back(Row{name, cost, status_text(status)});
        return status;
    };
    ok &= step("FieldReset", [&] { return phhalHw_FieldReset(&s.hal); }) == 0;
    ok &= step("ApplyProtocolSettings (type A)",
               [&] { return phhalHw_ApplyProtocolSettings(&s.hal, CARDTYPE_ISO14443A); }) == 0;
    ok &= step("FieldReset", [&] { return phhalHw_FieldReset(&s.hal); }) == 0;
    ok &= step("SetConfig receive start position 0",
               [&] { return phhalHw_SetConfig(&s.hal, HWCFG_RX_START_POS, 0); }) == 0;
    uint8_t uid[10] = {}, uid_len = 0, atqa[2] = {}, sak = 0, more = 0;
    ok &= step("ActivateCard (REQA, silence)", [&] {
              return phpalI14443p3a_ActivateCard(&s.p3a, nullptr, 0, uid, &uid_len, atqa, &sak,
                                                 &more);
          }) != 0;
    // What the chip's timer runs for: two field resets of two waits each (5 ms plus the 45 us
    // bias every time-out carries at 106 kbit/s), and the REQA's 145 us time-out after its frame.
    const double bias_us = 45.0;
    split.waits = 4;
    split.nominal_wait_us = 2 * (s.hal.wFieldOffMs + s.hal.wFieldRecoveryMs) * 1000.0 +
                            split.waits * bias_us + 145.0 + bias_us;
    close_reader(s);
    return ok;
}

} // namespace

// ---- Secured card ------------------------------------------------------------------------

// Test values only: the fillers and names of the documented example settings, with a read key.
constexpr const char BENCH_SETTINGS[] =
    "diversification_filler_4 = 5445535446494C4C455234\n"
    "diversification_filler_7 = 54455354464C37\n"
    "diversification_filler_10 = 5430\n"
    "picc_key_name = 54455354504943434B45594E414D45\n"
    "app_key_name_a = 544553544B41\n"
    "app_key_name_b = 544553544B42\n"
    "app_key_name_read = 544553544B52\n"
    "card_identity_text = "
    "5445535420554E4954204944454E5449545920303132333435363738394142434445\n";

// A DESFire card provisioned for this system (with a read key), then the daemon's event for it:
// the poll alone (an unsecured ID) and the poll with the door's proof (a secured ID), each on a
// fresh board.
bool bench_secured(std::vector<Row> &rows) {
    const std::vector<uint8_t> uid = {0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80};
    bool ok = true;
    for (bool secured : {false, true}) {
        FreshBoard board;
        BenchRoot files("bench-reader-keys");
        if (!board.chip)
            return false;
        const std::string path = files.path() + "/desfire.conf";
        {
            FILE *f = std::fopen(path.c_str(), "w");
            if (!f)
                return false;
            std::fputs(BENCH_SETTINGS, f);
            std::fclose(f);
        }
        DesfireSettings settings{};
        const int fd = ::open(path.c_str(), O_RDONLY);
        const int loaded =
            fd >= 0 ? desfire_settings_load_fd(fd, path.c_str(), &settings, nullptr, 0) : -1;
        if (fd >= 0)
            ::close(fd);
        if (loaded != 0)
            return false;
        auto card = std::make_shared<DesfireEv1Card>(uid);
        board.chip->add_card(card);
        uint32_t code = 0;
        int proven = -1;
        Cost cost;
        {
            QuietStdout quiet;
            ReaderStack own{};
            ReaderActivationA activation{};
            ok &= open_stack(own) && reader_stack_activate_a(&own, &activation) == 0 &&
                  reader_stack_activate_4(&own, 8, 0) == 0 &&
                  provision_desfire_card(&own.p4, &settings, uid.data(), uid.size()) == 0;
            close_reader(own);
            if (pn512_init() != 0)
                return false;
            cost = measure(*board.chip, [&] {
                uint8_t got[DETECT_UID_BYTES] = {};
                uint8_t got_len = 0;
                code = detect_card(got, &got_len);
                if (secured) {
                    proven = door_card_prove(detect_card_session(), &settings, got, got_len);
                    detect_card_session_end();
                }
            });
            (void)pn512_exit();
        }
        desfire_settings_clear(&settings);
        ok &= code == CARD_DESFIRE && (!secured || proven == 0);
        rows.push_back(
            Row{secured ? "DESFire, secured ID (poll + proof)" : "DESFire, unsecured ID (poll)",
                cost, secured ? (proven == 0 ? "proven" : "not proven") : card_code_text(code)});
    }
    return ok;
}

int main() {
    std::vector<Row> hal_rows, layer_rows, detect_rows, hostile_rows;
    EmptyPollSplit split;
    double longest_hostile_us = 0;
    bool ok = bench_hal(hal_rows);
    ok &= bench_activation(layer_rows);
    ok &= bench_layer4(layer_rows);
    ok &= bench_detect(detect_rows);
    ok &= bench_empty_poll_split(split);
    ok &= bench_hostile(hostile_rows, longest_hostile_us);
    std::vector<Row> secured_rows;
    ok &= bench_secured(secured_rows);

    const double bus_us = static_cast<double>(RC523_DEFAULT_BUS_TIME_NS) / 1000.0;
    std::printf("\nRC523 chip model: bus time %.1f us per register access; polls = reads of "
                "Status1Reg (waiting for the chip), frames = frames the reader sent\n",
                bus_us);
    print_table("HAL operations (scripted card)", hal_rows);
    print_table("ISO 14443 layers on the card models", layer_rows);
    print_table("detect_card: one poll per family", detect_rows);
    print_table("The empty poll, step by step", split.rows);

    Cost total;
    for (const Row &row : split.rows) {
        total.reads += row.cost.reads;
        total.writes += row.cost.writes;
        total.status1_polls += row.cost.status1_polls;
        total.simulated_us += row.cost.simulated_us;
    }
    // The floor: the timer's running time, plus every access the chip's timer does not overlap.
    // A wait's timer starts with the TStartNow write; the four interrupt-enable accesses and the
    // Status1Reg polls that follow run while it counts.
    const uint64_t overlapped = total.status1_polls + 4u * split.waits;
    const uint64_t outside = total.accesses() - overlapped;
    const double floor_us = split.nominal_wait_us + static_cast<double>(outside) * bus_us;
    std::printf("\nEmpty poll: %llu accesses, %.1f us simulated. Floor %.1f us = %.1f us of timer "
                "waits + %llu accesses outside them x %.1f us; the poll is %.1f%% above it\n",
                static_cast<unsigned long long>(total.accesses()), total.simulated_us, floor_us,
                split.nominal_wait_us, static_cast<unsigned long long>(outside), bus_us,
                100.0 * (total.simulated_us - floor_us) / floor_us);

    print_table("detect_card: one poll per hostile card", hostile_rows);
    std::printf("\nLongest poll under the hostile card table: %.1f us simulated (budget %llu us)\n",
                longest_hostile_us, static_cast<unsigned long long>(READER_POLL_BUDGET_US));
    print_table("A provisioned DESFire card's event, unsecured and secured ID", secured_rows);
    if (secured_rows.size() == 2)
        std::printf("\nThe proof adds %llu frames, %llu accesses and %.1f us simulated\n",
                    static_cast<unsigned long long>(secured_rows[1].cost.air_frames -
                                                    secured_rows[0].cost.air_frames),
                    static_cast<unsigned long long>(secured_rows[1].cost.accesses() -
                                                    secured_rows[0].cost.accesses()),
                    secured_rows[1].cost.simulated_us - secured_rows[0].cost.simulated_us);
    if (!ok) {
        std::fprintf(stderr, "bench-reader: an operation failed\n");
        return 1;
    }
    return 0;
}
