// bench-latency: how long an enrolled card waits for the door, measured on the real processes.
//
// For each unit (a 13.56 MHz unit with a MIFARE Classic 1K card, the same with a DESFire EV1
// card, a 125 kHz unit) the bench starts a board server and doord-sim on a fresh temporary board
// root, as scripts/run does, sets the door parameters with the shortest hold time ("14101" = 0:
// the relay goes off in the first pass of a later second), enrols the card and then:
//
//   1. holds the card in front of the reader for several passes and takes the time between the
//      prompts of consecutive passes: one pass with a card, that is the loop's 800 ms wait plus
//      one poll with the handling of the card it finds. No card waits longer than that for the
//      poll that sees it, so this is the bound the latencies are held against;
//   2. leaves the field empty for a while and counts the reader chip's register accesses
//      (the board's count, read from its status) against board time: the bus time an idle
//      unit spends looking for cards;
//   3. presents the card `--count` times, each after a random pause of up to one pass (seeded
//      by `--seed`) so that the arrivals fall evenly at every phase of the loop, and takes the time
//      from the card entering the field to the door relay switching on; then takes the card
//      away and waits for the relay to go off before the next presentation.
//
// Both ends of every latency are stamped by the board server with its clock: the card's arrival
// in its input history, the relay in its output history. The bench's own clock only paces the
// presentations. A card the unit never answers or a relay left on makes the exit status 1;
// latencies over the bound are counted in the table.
//
// The idle figure is a count, not a host time: at the chip's bus time of 100 us per access it
// also gives the share of the time the bus is busy.
//
// Usage: bench-latency [--count N] [--seed S] [--unit classic-1k|desfire-ev1|125k]...
// It runs in real time: a few seconds per presentation.
#include "tests/e2e/e2e_harness.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One unit of the bench: which reader, which card, under which ID it is enrolled.
struct UnitKind {
    const char *name;        // --unit NAME
    const char *label;       // as printed in the table
    const char *reader_type; // parameter "14105": "1" the 13.56 MHz reader, "0" the 125 kHz one
    const char *card_kind;   // boardctl card kind; null for the 125 kHz card
    const char *card_uid;    // uid= of the 13.56 MHz card, or the 125 kHz card's number
    const char *id_text;     // the ID the daemon looks the card up under
};

constexpr UnitKind UNITS[] = {
    {"classic-1k", "13.56 MHz, MIFARE Classic 1K", "1", "classic-1k", "04a2b3c4", "04A2B3C4"},
    {"desfire-ev1", "13.56 MHz, DESFire EV1", "1", "desfire-ev1", "045a1c72e13f80",
     "045A1C72E13F80"},
    {"125k", "125 kHz", "0", nullptr, "0x00ab12cd", "00ab12cd"},
};

// Passes a held card is timed over before the presentations.
constexpr int CALIBRATION_PASSES = 20;
// How long the bench waits for the unit before it calls a presentation lost: many passes.
constexpr std::chrono::milliseconds UNIT_WAIT_LIMIT = std::chrono::seconds(10);
// How long the field is left empty to count the idle unit's register accesses.
constexpr std::chrono::seconds IDLE_MEASURE_TIME = std::chrono::seconds(10);
// The chip model's default time of one register access on the bus (I2C at 400 kHz).
constexpr double BUS_ACCESS_US = 100.0;
// The name the 13.56 MHz card has in the field.
constexpr const char *FIELD_CARD_NAME = "bench";

// One line of a board history ("TIME_US SIGNAL VALUE").
struct Stamp {
    uint64_t time_us;
    std::string signal;
    long value;
};

// The entries of board history `command` ("events": outputs, "inputs": cards) for `signal`.
std::vector<Stamp> history(SimUnit &unit, const char *command, const std::string &signal) {
    std::istringstream in(unit.control({command}));
    std::vector<Stamp> out;
    Stamp s;
    while (in >> s.time_us >> s.signal >> s.value)
        if (s.signal == signal)
            out.push_back(s);
    return out;
}

// The board times of the prompts the audio player received, oldest first.
std::vector<uint64_t> prompt_times(SimUnit &unit) {
    std::istringstream in(unit.control({"prompts"}));
    std::vector<uint64_t> out;
    uint64_t time_us = 0;
    std::string state, len;
    while (in >> time_us >> state >> len)
        out.push_back(time_us);
    return out;
}

void pause_us(uint64_t us) {
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

struct UnitResult {
    std::string error;             // the unit could not be set up or measured at all
    std::vector<uint64_t> pass_us; // one pass with a card, from consecutive prompts
    std::vector<uint64_t> latency_us;
    int missed = 0;                  // presentations the relay never answered
    int left_on = 0;                 // presentations after which the relay did not go off
    uint64_t max_on_us = 0;          // longest time the relay stayed on
    double idle_accesses_per_s = -1; // reader chip register accesses per second, field empty
    std::string first_fault;
};

class Bench {
  public:
    Bench(const UnitKind &kind, SimUnit &unit) : kind_(kind), unit_(unit) {}

    // Puts the card in the field. Result: the board time of its arrival (0 when it failed).
    uint64_t present() {
        bool ok = false;
        if (kind_.card_kind)
            unit_.control({"card", "add", FIELD_CARD_NAME, kind_.card_kind,
                           std::string("uid=") + kind_.card_uid},
                          &ok);
        else
            unit_.control({"card125k", kind_.card_uid}, &ok);
        if (!ok)
            return 0;
        const std::vector<Stamp> inputs = history(unit_, "inputs", input_signal());
        return inputs.empty() || inputs.back().value == 0 ? 0 : inputs.back().time_us;
    }

    bool take_away() {
        bool ok = false;
        if (kind_.card_kind)
            unit_.control({"card", "remove", FIELD_CARD_NAME}, &ok);
        else
            unit_.control({"card125k", "none"}, &ok);
        return ok;
    }

    // The first time the relay switched on at `since_us` or later (0 while it has not).
    uint64_t relay_on_since(uint64_t since_us) {
        for (const Stamp &s : history(unit_, "events", "door_relay"))
            if (s.time_us >= since_us && s.value == 1)
                return s.time_us;
        return 0;
    }

    // The time the relay last went off, when it is off now and has been on (0 otherwise).
    uint64_t relay_off_time() {
        const std::vector<Stamp> relay = history(unit_, "events", "door_relay");
        return !relay.empty() && relay.back().value == 0 ? relay.back().time_us : 0;
    }

    std::string input_signal() const {
        return kind_.card_kind ? std::string("card:") + FIELD_CARD_NAME : "card125k";
    }

  private:
    const UnitKind &kind_;
    SimUnit &unit_;
};

// One pass with a card, several times: the card is held in the field (the 125 kHz reader
// reports a card once, so that card is presented again after each prompt) and the prompts of
// consecutive passes are stamped by the board. Result false when the unit did not answer.
bool time_passes_with_card(const UnitKind &kind, SimUnit &unit, Bench &bench, UnitResult &r) {
    const size_t before = prompt_times(unit).size();
    const size_t wanted = before + CALIBRATION_PASSES + 1;
    bool answered = true;
    if (kind.card_kind) {
        answered = bench.present() != 0 &&
                   unit.wait_until([&] { return prompt_times(unit).size() >= wanted; },
                                   UNIT_WAIT_LIMIT * CALIBRATION_PASSES);
    } else {
        for (size_t seen = before; answered && seen < wanted; ++seen)
            answered =
                bench.present() != 0 &&
                unit.wait_until([&] { return prompt_times(unit).size() > seen; }, UNIT_WAIT_LIMIT);
    }
    answered = bench.take_away() && answered;
    const std::vector<uint64_t> prompts = prompt_times(unit);
    for (size_t i = before + 1; answered && i < wanted; ++i)
        r.pass_us.push_back(prompts[i] - prompts[i - 1]);
    // The held card has opened the door: it goes off again before the presentations begin.
    return answered &&
           unit.wait_until([&] { return bench.relay_off_time() != 0; }, UNIT_WAIT_LIMIT);
}

// Register accesses of the reader chip per second of board time while no card is in the field.
double idle_accesses_per_s(SimUnit &unit) {
    const long first = unit.output("pn512_bus_accesses");
    const uint64_t first_us = unit.board_time_us();
    pause_us(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(IDLE_MEASURE_TIME).count()));
    const long last = unit.output("pn512_bus_accesses");
    const uint64_t last_us = unit.board_time_us();
    if (first < 0 || last < first || last_us <= first_us)
        return -1;
    return static_cast<double>(last - first) * 1e6 / static_cast<double>(last_us - first_us);
}

UnitResult run_unit(const UnitKind &kind, int count, uint64_t seed) {
    UnitResult r;
    SimUnit unit;
    if (!unit.start_board()) {
        r.error = "the board server did not start";
        return r;
    }
    unit.param("14100", "3");
    unit.param("14101", "0");
    unit.param("14102", "0");
    unit.param("14103", "0");
    unit.param("14105", kind.reader_type);
    unit.enrol(kind.id_text);
    if (!unit.start_daemon() || !unit.wait_for_log("successful!!! \n")) {
        r.error = "the daemon did not start:\n" + unit.log();
        return r;
    }
    Bench bench(kind, unit);
    if (kind.card_kind)
        r.idle_accesses_per_s = idle_accesses_per_s(unit);
    if (!time_passes_with_card(kind, unit, bench, r)) {
        r.error = "the unit did not answer the held card:\n" + unit.log();
        return r;
    }

    std::seed_seq seeds{seed, static_cast<uint64_t>(&kind - UNITS)};
    std::mt19937_64 rng(seeds);
    // The relay goes off at the start of a pass, so a pause drawn evenly over one pass puts the
    // arrivals evenly over the loop's phases. A longer range would wrap round and hit the
    // phases at its start twice as often.
    const uint64_t pass_us = *std::max_element(r.pass_us.begin(), r.pass_us.end());
    std::uniform_int_distribution<uint64_t> pause(0, pass_us - 1);
    for (int i = 0; i < count; ++i) {
        pause_us(pause(rng));
        const uint64_t arrival_us = bench.present();
        if (arrival_us == 0) {
            r.error = "the board refused the card";
            return r;
        }
        uint64_t on_us = 0;
        const bool answered = unit.wait_until(
            [&] { return (on_us = bench.relay_on_since(arrival_us)) != 0; }, UNIT_WAIT_LIMIT);
        if (!bench.take_away()) {
            r.error = "the board did not take the card away";
            return r;
        }
        if (answered) {
            r.latency_us.push_back(on_us - arrival_us);
        } else {
            ++r.missed;
            if (r.first_fault.empty())
                r.first_fault = "presentation " + std::to_string(i) + ": the relay never " +
                                "switched on\n" + unit.log();
        }
        uint64_t off_us = 0;
        const bool closed = unit.wait_until(
            [&] {
                off_us = bench.relay_off_time();
                return off_us != 0 && off_us >= on_us;
            },
            UNIT_WAIT_LIMIT);
        if (!closed) {
            ++r.left_on;
            if (r.first_fault.empty())
                r.first_fault =
                    "presentation " + std::to_string(i) + ": the relay stayed on\n" + unit.log();
            break; // the next presentations would find the door open
        }
        if (answered)
            r.max_on_us = std::max(r.max_on_us, off_us - on_us);
    }
    if (!unit.daemon_running())
        r.error = "the daemon ended:\n" + unit.log();
    return r;
}

double ms(uint64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// The value at rank ceil(q * n) of the sorted values (nearest rank).
uint64_t percentile(const std::vector<uint64_t> &sorted, double q) {
    auto rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

uint64_t median(const std::vector<uint64_t> &sorted) {
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

int usage() {
    std::fprintf(stderr, "usage: bench-latency [--count N] [--seed S] "
                         "[--unit classic-1k|desfire-ev1|125k]...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int count = 200;
    uint64_t seed = 1;
    std::vector<const UnitKind *> units;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char *end = nullptr;
        if (arg == "--count" && i + 1 < argc) {
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 100000)
                return usage();
            count = static_cast<int>(n);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0')
                return usage();
        } else if (arg == "--unit" && i + 1 < argc) {
            const std::string name = argv[++i];
            const UnitKind *found = nullptr;
            for (const UnitKind &u : UNITS)
                if (name == u.name)
                    found = &u;
            if (!found)
                return usage();
            units.push_back(found);
        } else {
            return usage();
        }
    }
    if (units.empty())
        for (const UnitKind &u : UNITS)
            units.push_back(&u);

    std::printf("Card to relay on the simulated board (board-server + doord-sim, real time): "
                "%d presentations per unit, seed %" PRIu64 ", hold time 0 s.\n",
                count, seed);
    std::printf("Latency: the card entering the field to the door relay switching on, both "
                "stamped by the board.\nBound: one pass with a card (800 ms wait + one poll "
                "with its card handling), the longest of %d timed passes.\n",
                CALIBRATION_PASSES);
    std::fflush(stdout);

    struct Row {
        const UnitKind *kind;
        UnitResult result;
    };
    std::vector<Row> rows;
    bool fault = false;
    for (const UnitKind *kind : units) {
        rows.push_back({kind, run_unit(*kind, count, seed)});
        const UnitResult &r = rows.back().result;
        if (!r.error.empty()) {
            std::fprintf(stderr, "bench-latency: %s: %s\n", kind->name, r.error.c_str());
            fault = true;
        } else if (!r.first_fault.empty()) {
            std::fprintf(stderr, "bench-latency: %s: %s\n", kind->name, r.first_fault.c_str());
        }
    }

    std::printf("\n%-30s %6s %6s %7s %8s %8s %8s %8s %9s %9s %8s %7s %7s %7s\n", "unit", "cards",
                "missed", "min ms", "med ms", "p99 ms", "max ms", "pass ms", "bound ms", "p99/bnd",
                "max/bnd", ">bound", "left on", "on max");
    for (Row &row : rows) {
        UnitResult &r = row.result;
        if (!r.error.empty() || r.latency_us.empty() || r.pass_us.empty()) {
            std::printf("%-30s  no figures (see the error above)\n", row.kind->label);
            continue;
        }
        std::sort(r.latency_us.begin(), r.latency_us.end());
        std::vector<uint64_t> passes = r.pass_us;
        std::sort(passes.begin(), passes.end());
        const uint64_t bound = passes.back();
        const uint64_t p99 = percentile(r.latency_us, 0.99);
        const auto over = std::count_if(r.latency_us.begin(), r.latency_us.end(),
                                        [&](uint64_t l) { return l > bound; });
        // The bound is one pass timed apart from the presentations; a latency a little over it is
        // the machine's jitter or the rest of the empty poll the card just missed, and is shown,
        // not failed. A card never answered or a relay left on is a fault of the unit.
        if (r.missed || r.left_on)
            fault = true;
        std::printf("%-30s %6zu %6d %7.1f %8.1f %8.1f %8.1f %8.1f %9.1f %9.3f %8.3f %7td %7d "
                    "%6.2fs\n",
                    row.kind->label, r.latency_us.size() + static_cast<size_t>(r.missed), r.missed,
                    ms(r.latency_us.front()), ms(median(r.latency_us)), ms(p99),
                    ms(r.latency_us.back()), ms(median(passes)), ms(bound),
                    static_cast<double>(p99) / static_cast<double>(bound),
                    static_cast<double>(r.latency_us.back()) / static_cast<double>(bound), over,
                    r.left_on, ms(r.max_on_us) / 1000.0);
    }
    std::printf("\ncards: presentations; pass ms: median pass with a card; bound ms: the longest; "
                ">bound: latencies over it;\non max: the longest the relay stayed on (hold time "
                "0 s: until the first pass of a later second).\n");

    std::printf("\nIdle reader bus (field empty for %lld s): register accesses per second, and "
                "the share of the time the bus is busy at %.0f us per access:\n",
                static_cast<long long>(IDLE_MEASURE_TIME.count()), BUS_ACCESS_US);
    for (const Row &row : rows) {
        if (row.result.idle_accesses_per_s < 0)
            continue;
        std::printf("%-30s %8.1f /s %6.2f %%\n", row.kind->label, row.result.idle_accesses_per_s,
                    row.result.idle_accesses_per_s * BUS_ACCESS_US / 1e4);
    }

    std::printf("\nPasses with a card, in order (ms):\n");
    for (const Row &row : rows) {
        std::printf("%-30s", row.kind->label);
        for (uint64_t p : row.result.pass_us)
            std::printf(" %.1f", ms(p));
        std::printf("\n");
    }

    // Arrivals at every phase of the loop give latencies spread over the whole wait.
    std::printf("\nLatencies per 100 ms (count of presentations):\n%-30s", "unit");
    constexpr int BUCKETS = 10;
    for (int b = 0; b < BUCKETS; ++b)
        std::printf(" %4d-", b * 100);
    std::printf("\n");
    for (const Row &row : rows) {
        if (row.result.latency_us.empty())
            continue;
        int buckets[BUCKETS] = {};
        for (uint64_t l : row.result.latency_us)
            ++buckets[std::min<uint64_t>(l / 100000, BUCKETS - 1)];
        std::printf("%-30s", row.kind->label);
        for (int b : buckets)
            std::printf(" %5d", b);
        std::printf("\n");
    }
    return fault ? 1 : 0;
}
