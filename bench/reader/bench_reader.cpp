// bench-reader: what the RC523 HAL's basic operations cost on the bus and on the chip clock.
//
// Runs on a sim-local board with the chip model at its default bus time (one register access
// over I2C at 400 kHz) and a scriptable card, and prints one row per operation: register reads
// and writes, accesses in all, and the simulated time they take. These are the baseline of the
// reader's performance goals.
#include "platform/platform.h"
#include "reader/hal/hal.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
struct Stack {
    ReaderBus_Context bus{};
    phKeyStore_Context ks{};
    KeyEntry entries[2]{};
    KeyVersionSlot slots[2]{};
    KeyUsageCounter counters[1]{};
    phhalHw_Rc523_Context hal{};
    uint8_t tx_buf[512]{};
    uint8_t rx_buf[512]{};
};

// One row of the table; printed after all operations so that the HAL's own diagnostic lines
// do not break it up.
struct Row {
    const char *name;
    uint64_t reads;
    uint64_t writes;
    double simulated_us;
    ReaderStatus status;
};
std::vector<Row> g_rows;

// Runs `op`, records its cost and returns its status.
ReaderStatus measure(Rc523Model &chip, const char *name, const std::function<ReaderStatus()> &op) {
    const uint64_t reads = chip.bus_reads, writes = chip.bus_writes;
    const double start_us = chip.now_us();
    const ReaderStatus status = op();
    g_rows.push_back(Row{name, chip.bus_reads - reads, chip.bus_writes - writes,
                         chip.now_us() - start_us, status});
    return status;
}
} // namespace

int main() {
    char root_template[] = "/tmp/bench-reader.XXXXXX";
    const char *root = mkdtemp(root_template);
    if (!root || sim_local_reset(root) != 0) {
        std::fprintf(stderr, "bench-reader: cannot set up a simulated board\n");
        return 1;
    }
    Rc523Model *chip = board_model<Rc523Model>(sim_local_board());
    auto card = std::make_shared<ScriptCard>();
    chip->add_card(card);

    Stack s;
    reader_device_fd = plat_open("/dev/pn512", O_RDWR);
    if (reader_device_fd < 0 || ReaderBus_Init(&s.bus, sizeof s.bus) != 0 ||
        phKeyStore_Sw_Init(&s.ks, sizeof s.ks, s.entries, 2, s.slots, 1, s.counters, 1) != 0 ||
        phhalHw_Rc523_Init(&s.hal, sizeof s.hal, &s.bus, &s.ks, s.tx_buf, sizeof s.tx_buf, s.rx_buf,
                           sizeof s.rx_buf) != 0 ||
        phhalHw_SetConfig(&s.hal, HWCFG_BUS_ADDRESSING, 2) != 0 ||
        phhalHw_Rc523_SoftReset(&s.hal) != 0) {
        std::fprintf(stderr, "bench-reader: cannot set up the reader stack\n");
        return 1;
    }

    bool ok = true;
    ok &= measure(*chip, "ApplyProtocolSettings (type A)",
                  [&] { return phhalHw_ApplyProtocolSettings(&s.hal, CARDTYPE_ISO14443A); }) == 0;
    ok &= measure(*chip, "FieldReset (5 ms off, 5 ms on)",
                  [&] { return phhalHw_FieldReset(&s.hal); }) == 0;
    ok &= phhalHw_SetConfig(&s.hal, HWCFG_TIMEOUT_MS, 10) == 0;

    std::vector<uint8_t> block(16);
    std::iota(block.begin(), block.end(), uint8_t{0xA0});
    card->script.push_back(rf_answer_frame(block));
    const uint8_t read_cmd[2] = {0x30, 0x04};
    uint8_t *rx = nullptr;
    uint16_t rx_len = 0;
    ok &= measure(*chip, "Exchange 2 bytes out, 16 back", [&] {
              return phhalHw_Exchange(&s.hal, EXCHANGE_OPT_DEFAULT, read_cmd, 2, &rx, &rx_len);
          }) == 0;
    ok &= rx_len == 16;

    std::vector<uint8_t> frame(100);
    std::iota(frame.begin(), frame.end(), uint8_t{0});
    card->script.push_back(rf_answer_frame({0x90, 0x00}));
    ok &=
        measure(*chip, "Exchange 100 bytes out, 2 back", [&] {
            return phhalHw_Exchange(&s.hal, EXCHANGE_OPT_DEFAULT, frame.data(), 100, &rx, &rx_len);
        }) == 0;
    ok &= card->received.size() == 2 && card->received[1].bytes == frame;

    std::printf("\nRC523 HAL on the chip model: bus time %.1f us per register access\n\n",
                static_cast<double>(chip->bus_time_ns) / 1000.0);
    std::printf("%-34s %8s %8s %9s %13s   %s\n", "operation", "reads", "writes", "accesses",
                "simulated us", "status");
    for (const Row &row : g_rows)
        std::printf(
            "%-34s %8llu %8llu %9llu %13.1f   0x%04x\n", row.name,
            static_cast<unsigned long long>(row.reads), static_cast<unsigned long long>(row.writes),
            static_cast<unsigned long long>(row.reads + row.writes), row.simulated_us, row.status);
    plat_close(reader_device_fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ok) {
        std::fprintf(stderr, "bench-reader: an operation failed\n");
        return 1;
    }
    return 0;
}
