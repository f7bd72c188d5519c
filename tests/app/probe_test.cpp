// The loop's probes for a new card (door_loop_pass on a sim-local unit in virtual time): a card
// arriving at any moment of the wait is read within one probe interval plus its detection, a
// card held in the field is read once per pass, two cards held together end at most one wait per
// 800 ms, a datagram is served the moment it arrives, a bus failure in a probe is left to the
// next poll, and a reader that is down or the 125 kHz reader is never probed.
#include "app/door_loop.h"
#include "app/local_socket.h"
#include "reader/reader.h"
#include "sim/field_cards.h"
#include "sim/models/rc523_model.h"
#include "tests/app/door_app_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The enrolled cards: a MIFARE Classic 1K and a DESFire EV1.
struct CardKind {
    const char *kind;
    std::vector<uint8_t> uid;
    const char *id_text;
};
const CardKind CLASSIC = {"classic-1k", {0x04, 0xA2, 0xB3, 0xC4}, "04A2B3C4"};
const CardKind DESFIRE = {
    "desfire-ev1", {0x04, 0x5A, 0x1C, 0x72, 0xE1, 0x3F, 0x80}, "045A1C72E13F80"};

// What a probe may add to a card's wait besides the interval: the probe that hears it.
constexpr uint64_t PROBE_TIME_US = 10000;
// A poll that reads a card of either family, with its handling, takes less than this.
constexpr uint64_t DETECTION_BOUND_US = 100000;

class ProbeLoopTest : public DoorAppTest {
  protected:
    void SetUp() override {
        DoorAppTest::SetUp();
        set_param("14100", "0");
        set_param("14101", "1");
        set_param("14102", "0");
        set_param("14103", "0");
        set_param("14105", "1");
        enrol({CLASSIC.id_text, DESFIRE.id_text});
        chip_ = board_model<Rc523Model>(board());
        ASSERT_NE(chip_, nullptr);
    }
    void TearDown() override {
        sim_local_set_sleep_hook({});
        if (loop_.sock > 0)
            ::close(loop_.sock);
        testing::internal::CaptureStdout();
        (void)pn512_exit();
        (void)testing::internal::GetCapturedStdout();
        DoorAppTest::TearDown();
    }
    void start() {
        testing::internal::CaptureStdout();
        const int started = door_loop_start(&loop_);
        log_ += testing::internal::GetCapturedStdout();
        ASSERT_EQ(started, 0) << log_;
    }
    // One pass, its log kept; checks that it goes on and keeps to the pass bound. Result: whether
    // a probe ended its wait.
    bool pass() {
        const uint64_t start_us = board_now_us(board());
        const uint64_t early_before = loop_.early_end_us;
        testing::internal::CaptureStdout();
        const int result = door_loop_pass(&loop_);
        log_ += testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0) << "the loop ended";
        last_pass_start_us_ = start_us;
        last_pass_us_ = board_now_us(board()) - start_us;
        EXPECT_LE(last_pass_us_, READER_POLL_BUDGET_US + DOOR_LOOP_WAIT_US) << "a pass overran";
        // A wait a probe ended stamps it; a quiet field only clears it.
        return loop_.early_end_us != 0 && loop_.early_end_us != early_before;
    }
    std::shared_ptr<Iso14443aCard> make_card(const CardKind &kind) {
        std::string error;
        auto card = field_card_make(kind.kind, kind.uid, std::nullopt, std::nullopt, error);
        EXPECT_NE(card, nullptr) << error;
        return card;
    }
    void send_sip_call() {
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = root() + DOOR_SOCKET_PATH;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        AlarmMsg msg{};
        msg.almType = ALM_TYPE_SIP_CALL;
        EXPECT_EQ(
            ::sendto(sock, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
            static_cast<ssize_t>(sizeof msg));
        ::close(sock);
    }
    int relay() { return expander().signal("door_relay"); }
    // Board time (since the epoch) the relay first switched on at or after `since_us`; 0: never.
    uint64_t relay_on_since(uint64_t since_us) {
        for (const SimEvent &e : board().events)
            if (e.signal == "door_relay" && e.value == 1 && e.time_us >= since_us)
                return e.time_us;
        return 0;
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    DoorLoop loop_{};
    Rc523Model *chip_ = nullptr;
    std::string log_;
    uint64_t last_pass_start_us_ = 0;
    uint64_t last_pass_us_ = 0;
};

// A card arriving at a moment of the wait (microseconds after its start), for both families.
struct ArrivalRow {
    const CardKind *card;
    uint64_t moment_us;
};

class CardArrivalTest : public ProbeLoopTest, public testing::WithParamInterface<ArrivalRow> {};

std::vector<ArrivalRow> arrival_rows() {
    std::vector<ArrivalRow> rows;
    for (const CardKind *card : {&CLASSIC, &DESFIRE})
        for (uint64_t ms : {0, 1, 50, 99, 100, 101, 250, 399, 500, 650, 699, 700, 701, 750, 799})
            rows.push_back({card, ms * 1000});
    return rows;
}

std::string arrival_name(const testing::TestParamInfo<ArrivalRow> &info) {
    return std::string(info.param.card == &CLASSIC ? "Classic" : "Desfire") + "At" +
           std::to_string(info.param.moment_us / 1000) + "ms";
}

// Read within one probe interval (plus the probe that hears it) of its arrival, then the poll's
// detection; without the probes a card arriving early in the wait waited for all of it.
TEST_P(CardArrivalTest, CardIsReadWithinOneProbeIntervalPlusItsDetection) {
    start();
    pass(); // the field is empty
    ASSERT_EQ(relay(), 0);
    auto card = make_card(*GetParam().card);
    ASSERT_NE(card, nullptr);
    uint64_t arrival_us = 0;
    bool added = false;
    // The first slice of the wait ends one probe interval after its start.
    sim_local_set_sleep_hook([&](useconds_t) {
        const uint64_t now = board_now_us(board());
        if (arrival_us == 0)
            arrival_us = now - DOOR_PROBE_INTERVAL_US + GetParam().moment_us;
        if (!added && now >= arrival_us) {
            chip_->add_card(card);
            added = true;
        }
    });
    pass();
    ASSERT_TRUE(added) << "the moment lies beyond the wait";
    sim_local_set_sleep_hook({});
    for (int i = 0; i < 3 && relay_on_since(arrival_us) == 0; ++i)
        pass();
    const uint64_t on_us = relay_on_since(arrival_us);
    ASSERT_NE(on_us, 0u) << "the card was not read\n" << log_;
    EXPECT_LE(last_pass_start_us_ - arrival_us, DOOR_PROBE_INTERVAL_US + PROBE_TIME_US)
        << "the poll that read the card came late";
    EXPECT_LE(on_us - last_pass_start_us_, DETECTION_BOUND_US);
}

INSTANTIATE_TEST_SUITE_P(Moments, CardArrivalTest, testing::ValuesIn(arrival_rows()), arrival_name);

// A card held in the field: one read per pass, no wait cut short, and the door opened again by
// the first pass after its hold time (1 s) ended.
class HeldCardTest : public ProbeLoopTest, public testing::WithParamInterface<const CardKind *> {};

TEST_P(HeldCardTest, HeldCardIsReadOncePerPassNotPerProbe) {
    const CardKind &kind = *GetParam();
    start();
    auto card = make_card(kind);
    ASSERT_NE(card, nullptr);
    chip_->add_card(card);
    const char *read_line = &kind == &CLASSIC ? "Mifare Classic 1K or Plus sec1 2K card detected"
                                              : "phpalI14443p4a_DesfireAuthenticate end";
    constexpr int PASSES = 10;
    int early = 0;
    for (int i = 0; i < PASSES; ++i) {
        early += pass() ? 1 : 0;
        EXPECT_GE(last_pass_us_, static_cast<uint64_t>(DOOR_LOOP_WAIT_US));
    }
    EXPECT_EQ(early, 0) << "the held card ended a wait";
    EXPECT_EQ(count(log_, read_line), static_cast<size_t>(PASSES));
    size_t openings = 0;
    for (const auto &[time_us, value] : changes("door_relay"))
        openings += value == 1 ? 1 : 0;
    EXPECT_GE(openings, 3u) << "the door was not opened again after its hold";
}

INSTANTIATE_TEST_SUITE_P(Families, HeldCardTest, testing::Values(&CLASSIC, &DESFIRE),
                         [](const testing::TestParamInfo<const CardKind *> &row) {
                             return std::string(row.param == &CLASSIC ? "Classic" : "Desfire");
                         });

// Two cards held together: the card the anticollision leaves aside answers probes for as long as
// it stays, yet a probe ends at most one wait per 800 ms, so the loop does not spin.
TEST_F(ProbeLoopTest, TwoCardsHeldTogetherEndAtMostOneWaitPer800Ms) {
    start();
    chip_->add_card(make_card(CLASSIC));
    chip_->add_card(make_card({"classic-4k", {0x0C, 0xA2, 0xB3, 0xC4}, "0CA2B3C4"}));
    const uint64_t start_us = board_now_us(board());
    constexpr uint64_t HELD_US = 20000000;
    int passes = 0;
    std::vector<uint64_t> early_ends;
    while (board_now_us(board()) - start_us < HELD_US) {
        if (pass())
            early_ends.push_back(loop_.early_end_us);
        ++passes;
        ASSERT_LT(passes, 1000) << "the loop spins";
    }
    EXPECT_GT(early_ends.size(), 0u) << "the card left aside was never heard";
    for (size_t i = 1; i < early_ends.size(); ++i)
        EXPECT_GE(early_ends[i] - early_ends[i - 1], static_cast<uint64_t>(DOOR_LOOP_WAIT_US));
    // Without probes: one pass per wait and poll; with them at most one more per 800 ms.
    EXPECT_LE(static_cast<uint64_t>(passes), 2 * HELD_US / DOOR_LOOP_WAIT_US + 2) << passes;
}

// A card presented soon after another was read and taken away (well within 800 ms of the wait
// the first one ended) is not held back: the quiet field between them lifts the bound.
TEST_F(ProbeLoopTest, CardPresentedSoonAfterAnotherWasReadIsNotHeldBack) {
    start();
    pass();
    auto first = make_card(CLASSIC);
    auto second = make_card(DESFIRE);
    int slices = 0;
    sim_local_set_sleep_hook([&](useconds_t) {
        if (++slices == 1)
            chip_->add_card(first);
    });
    ASSERT_TRUE(pass()) << "the first card did not end the wait";
    const uint64_t first_end_us = loop_.early_end_us;
    sim_local_set_sleep_hook({});
    // The pass that reads the first card: it is taken away at once, the second one comes
    // about 400 ms into the wait.
    uint64_t arrival_us = 0;
    slices = 0;
    sim_local_set_sleep_hook([&](useconds_t) {
        ++slices;
        if (slices == 1)
            chip_->remove_card(first.get());
        if (slices == 4) {
            chip_->add_card(second);
            arrival_us = board_now_us(board());
        }
    });
    EXPECT_TRUE(pass()) << "the second card did not end the wait";
    sim_local_set_sleep_hook({});
    EXPECT_EQ(relay(), 1) << "the first card was not read";
    ASSERT_NE(arrival_us, 0u);
    EXPECT_LT(arrival_us - first_end_us, static_cast<uint64_t>(DOOR_LOOP_WAIT_US));
    EXPECT_LE(board_now_us(board()) - arrival_us, DOOR_PROBE_INTERVAL_US + PROBE_TIME_US);
    pass();
    EXPECT_EQ(count(log_, "phpalI14443p4a_DesfireAuthenticate end"), 1u) << log_;
}

// A datagram that arrives in the middle of the wait is served at once, between two probes.
TEST_F(ProbeLoopTest, DatagramIsServedTheMomentItArrives) {
    start();
    pass();
    int slices = 0;
    sim_local_set_sleep_hook([&](useconds_t) {
        if (++slices == 3)
            send_sip_call();
    });
    const uint64_t before_us = board_now_us(board());
    pass();
    sim_local_set_sleep_hook({});
    EXPECT_EQ(relay(), 1) << "the SIP call did not open the door";
    EXPECT_EQ(slices, 3) << "the wait went on after the datagram";
    EXPECT_LT(board_now_us(board()) - before_us, static_cast<uint64_t>(DOOR_LOOP_WAIT_US));
}

// A bus failure in a probe ends the probing of that wait, not the wait: the next poll runs when
// it would without probes and reads the card that arrived.
TEST_F(ProbeLoopTest, BusFailureInAProbeIsLeftToTheNextPoll) {
    start();
    pass();
    auto card = make_card(CLASSIC);
    int slices = 0;
    sim_local_set_sleep_hook([&](useconds_t) {
        if (++slices == 1) {
            chip_->add_card(card);
            chip_->fail_next(1, EIO); // the probe's first register access
        }
    });
    EXPECT_FALSE(pass()) << "the failed probe ended the wait";
    sim_local_set_sleep_hook({});
    EXPECT_GE(last_pass_us_, static_cast<uint64_t>(DOOR_LOOP_WAIT_US));
    EXPECT_EQ(slices, 2) << "the wait was not one slice, the failed probe, then the rest";
    EXPECT_TRUE(loop_.reader_up);
    const uint64_t next_us = board_now_us(board());
    pass();
    EXPECT_NE(relay_on_since(next_us), 0u) << "the next poll did not read the card\n" << log_;
}

// No probes where there is nothing to probe: the 125 kHz reader and a 13.56 MHz reader that is
// down wait in one piece; a 13.56 MHz reader that is up waits in probe slices.
struct ReaderRow {
    const char *name;
    const char *reader_type;
    bool chip_present;
    int slices;
};

class ReaderKindTest : public ProbeLoopTest, public testing::WithParamInterface<ReaderRow> {};

TEST_P(ReaderKindTest, OnlyAThirteenMegahertzReaderThatIsUpIsProbed) {
    const ReaderRow &row = GetParam();
    set_param("14105", row.reader_type);
    chip_->present = row.chip_present;
    start();
    EXPECT_EQ(loop_.reader_up, row.chip_present);
    // The reader that is down is not started again in this pass (at most once a second).
    loop_.reader_tried_s = now_s();
    const uint64_t accesses_before = chip_->bus_reads + chip_->bus_writes;
    int slices = 0;
    sim_local_set_sleep_hook([&](useconds_t) { ++slices; });
    const uint64_t before_us = board_now_us(board());
    pass();
    sim_local_set_sleep_hook({});
    EXPECT_EQ(slices, row.slices);
    EXPECT_GE(board_now_us(board()) - before_us, static_cast<uint64_t>(DOOR_LOOP_WAIT_US));
    if (*row.reader_type == '0') {
        EXPECT_EQ(chip_->bus_reads + chip_->bus_writes, accesses_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderKindTest,
    testing::Values(ReaderRow{"Rfid125k", "0", true, 1}, ReaderRow{"Pn512Down", "1", false, 1},
                    ReaderRow{"Pn512Up", "1", true,
                              static_cast<int>(DOOR_LOOP_WAIT_US / DOOR_PROBE_INTERVAL_US)}),
    [](const testing::TestParamInfo<ReaderRow> &row) { return std::string(row.param.name); });

} // namespace
