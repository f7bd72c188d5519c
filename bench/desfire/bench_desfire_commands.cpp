// bench-desfire-commands: what the DESFire library's commands cost on the air, on the reader
// chip's bus and on the chip clock.
//
// Runs on a sim-local board: the RC523 chip model at its default bus time, a DESFire EV1 card
// model in the field, and a reader stack of the bench's own (reader_stack.h) with the card
// activated as the card detection does it (field reset, 3A activation, RATS, block protocol).
// Prints one row per operation: the frames the reader sent over the air, the register accesses made
// and the simulated time taken. The crypto runs on the host and costs no simulated time: the air
// and the bus are what a unit waits for.
#include "bench/support/bench_root.h"
#include "cards/desfire/desfire_card_commands.h"
#include "cards/desfire/desfire_file_commands.h"
#include "platform/platform.h"
#include "reader/reader_stack.h"
#include "sim/cards/desfire_ev1_card.h"
#include "sim/models/rc523_model.h"
#include "sim/sim_local.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Row {
    std::string name;
    uint64_t air_frames;
    uint64_t accesses;
    double simulated_us;
    bool ok;
};
std::vector<Row> g_rows;

bool measure(Rc523Model &chip, const std::string &name, const std::function<bool()> &op) {
    const size_t frames = chip.air_log.size();
    const uint64_t accesses = chip.bus_reads + chip.bus_writes;
    const double start_us = chip.now_us();
    const bool ok = op();
    g_rows.push_back(Row{name, chip.air_log.size() - frames,
                         chip.bus_reads + chip.bus_writes - accesses, chip.now_us() - start_us,
                         ok});
    return ok;
}

constexpr uint32_t AID = 0x00BE01;
constexpr size_t DATA_BYTES = 1024;

} // namespace

int main() {
    BenchRoot root("bench-desfire");
    if (!root.ok() || sim_local_reset(root.path()) != 0) {
        std::fprintf(stderr, "bench-desfire-commands: cannot set up a simulated board\n");
        return 1;
    }
    Rc523Model *chip = board_model<Rc523Model>(sim_local_board());
    auto card = std::make_shared<DesfireEv1Card>(
        std::vector<uint8_t>{0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80});
    chip->add_card(card);

    // The card: an application with AES keys (all zero), data files 1-3 of 1 KiB (plain, MACed,
    // enciphered) and a value file 4, every right with key 0.
    DesfireCardApplication app;
    app.aid = AID;
    app.key_settings = 0x0F;
    app.key_kind = DesfireKeyKind::Aes;
    app.keys.assign(2, DesfireCardKey{});
    for (uint8_t comm : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
        DesfireCardFile file;
        file.comm = comm;
        file.access = 0x0000;
        file.data.assign(DATA_BYTES, 0x00);
        app.files[static_cast<uint8_t>(comm == 3 ? 3 : comm + 1)] = file;
    }
    DesfireCardFile value;
    value.type = DesfireFileType::Value;
    value.comm = 3;
    value.access = 0x0000;
    value.upper_limit = 1000000;
    app.files[4] = value;
    card->memory.applications.push_back(app);

    ReaderStack s{};
    ReaderActivationA activation{};
    s.bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
    if (s.bus.iDeviceFd < 0 || reader_stack_init(&s) != 0 || phhalHw_Rc523_SoftReset(&s.hal) != 0 ||
        reader_stack_activate_a(&s, &activation) != 0 || reader_stack_activate_4(&s, 8, 0) != 0) {
        std::fprintf(stderr, "bench-desfire-commands: cannot bring up the reader stack\n");
        return 1;
    }
    phpalI14443p4_Context *ctx = &s.p4;
    DesfireTag tag{};
    tag.active = 1;
    tag.tag_type = DESFIRE_TAG_TYPE;
    tag.auth_key_no = DESFIRE_NOT_AUTHENTICATED;

    const uint8_t zero[24] = {};
    DesfireKey *aes = desfire_key_aes(zero);
    DesfireAid *aid = mifare_desfire_aid_new(AID);
    bool ok = aes && aid;
    ok = ok && measure(*chip, "SelectApplication",
                       [&] { return mifare_desfire_select_application(ctx, &tag, aid) == 0; });
    ok = ok && measure(*chip, "Authenticate AES (0xAA)",
                       [&] { return mifare_desfire_authenticate(ctx, &tag, 0, aes) == 0; });
    // The settings cache is filled once; the rows below show the data operations alone.
    DesfireFileSettings fs{};
    for (uint8_t f = 1; f <= 4; ++f)
        ok = ok && mifare_desfire_get_file_settings(ctx, &tag, f, &fs) == 0;

    std::vector<uint8_t> data(DATA_BYTES), back(DATA_BYTES);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 7);
    static const char *const names[] = {"plain", "MACed", "enciphered"};
    for (uint8_t f = 1; f <= 3; ++f) {
        const std::string setting = names[f - 1];
        ok = ok && measure(*chip, "WriteData 1 KiB " + setting, [&] {
                 DesfireDataRequest r{f, 0, DATA_BYTES, data.data(), 0, DATA_BYTES};
                 return mifare_desfire_write_data(ctx, &tag, &r) == static_cast<int>(DATA_BYTES);
             });
        ok = ok && measure(*chip, "ReadData 1 KiB " + setting, [&] {
                 DesfireDataRequest r{f, 0, DATA_BYTES, back.data(), 0, DATA_BYTES};
                 return mifare_desfire_read_data(ctx, &tag, &r) == static_cast<int>(DATA_BYTES) &&
                        back == data;
             });
    }
    ok = ok && measure(*chip, "Credit (enciphered) + Commit", [&] {
             return mifare_desfire_credit(ctx, &tag, 4, 250) == 0 &&
                    mifare_desfire_commit_transaction(ctx, &tag) == 0;
         });
    int32_t got = 0;
    ok = ok && measure(*chip, "GetValue (enciphered)", [&] {
             return mifare_desfire_get_value(ctx, &tag, 4, &got) == 0 && got == 250;
         });

    std::printf("\nDESFire commands on the EV1 card model, EV1 AES session; RC523 bus time %.1f us "
                "per register access\n\n",
                static_cast<double>(chip->bus_time_ns) / 1000.0);
    std::printf("%-32s %11s %9s %13s   %s\n", "operation", "air frames", "accesses", "simulated us",
                "result");
    for (const Row &row : g_rows)
        std::printf("%-32s %11llu %9llu %13.1f   %s\n", row.name.c_str(),
                    static_cast<unsigned long long>(row.air_frames),
                    static_cast<unsigned long long>(row.accesses), row.simulated_us,
                    row.ok ? "ok" : "FAILED");
    desfire_key_free(aes);
    free(aid);
    desfire_tag_release(&tag);
    plat_close(s.bus.iDeviceFd);
    if (!ok) {
        std::fprintf(stderr, "bench-desfire-commands: an operation failed\n");
        return 1;
    }
    return 0;
}
