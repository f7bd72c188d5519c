// Parameter store lookups and conversions against the sim-local parameter-store model.
#include "app/log.h"
#include "app/nvram.h"
#include "sim/models/nvram_model.h"
#include "tests/support/sim_fixture.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

// Checks the parameter lookup and the functions built on it by changing a simulated store behind
// their back. Tests edit the store through `store`, call the application's functions, then compare
// the returned pointer or number, the text captured from stdout and the global door_params. A
// lookup is expected to return a pointer into a live mapping, or null when the value can't be had.
// The mapping and door_params are process-wide, so the fixture closes the store around each test,
// and tests of door_params load their own values first.
class NvramTest : public SimBoardTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because the model lookup below needs its board.
        SimBoardTest::SetUp();
        log_init();
        nvram_close();
        store = board_model<NvramModel>(board());
        // A fatal failure here makes GoogleTest skip the test body, so tests use store without
        // checking it.
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { nvram_close(); }

    NvramModel *store = nullptr;
};

TEST_F(NvramTest, LookupPointsIntoTheSharedMappingAndSeesChanges) {
    ASSERT_EQ(store->set("14101", "5"), 0);
    const char *value = nvram_get("14101");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "5");
    // Another process changes the value through the driver: the same mapping shows it.
    ASSERT_EQ(store->set("14101", "17"), 0);
    EXPECT_STREQ(value, "17");
    // Comparing addresses, not text, shows that a repeated lookup returns the same place in the
    // mapping.
    EXPECT_EQ(nvram_get("14101"), value);
}

TEST_F(NvramTest, RequestCarriesTheNameAndItsNulWhateverItsLength) {
    // 2047 characters fit the local request buffer, 2048 need the heap; the driver must be
    // handed exactly name + NUL in both cases, and a missing name gives null.
    for (size_t len : {size_t{5}, size_t{2047}, size_t{2048}, size_t{10000}}) {
        SCOPED_TRACE(len);
        std::string name(len, '7');
        EXPECT_EQ(nvram_get(name.c_str()), nullptr);
        // The count includes the NUL: 2047 characters make a request of 2048 bytes, 2048
        // characters one of 2049.
        EXPECT_EQ(store->last_read_bytes, len + 1);
    }
}

TEST_F(NvramTest, EmptyNameIsRefusedWithoutTouchingTheDriver) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(nvram_get(""), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nvram_get name error\n");
    // Zero proves the point only because no earlier lookup in this test has set the counter.
    EXPECT_EQ(store->last_read_bytes, 0u);
}

TEST_F(NvramTest, OffsetsAndValuesOutsideTheMappingAreMissing) {
    ASSERT_EQ(store->set("14101", "5"), 0);
    uint8_t *image = store->image();
    // The last 16 bytes of the store hold text without a terminating NUL.
    std::memset(image + NVRAM_MAP_BYTES - 16, 'x', 16);
    struct Row {
        uint32_t offset;
        bool found;
    };
    const Row rows[] = {
        {0, true},                     // the header text, NUL-terminated
        {NVRAM_MAP_BYTES - 16, false}, // runs to the end of the mapping without a NUL
        {NVRAM_MAP_BYTES - 1, false},  // last byte, not a NUL
        {NVRAM_MAP_BYTES, false},      // first byte after the mapping
        {0xFFFFFFFFu, false},          // far outside
    };
    // From here the model answers with forced_offset instead of the parameter's own position, so
    // the name passed to nvram_get no longer matters.
    store->force_offset = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.offset);
        store->forced_offset = row.offset;
        EXPECT_EQ(nvram_get("14101") != nullptr, row.found);
    }
    // The last byte was 'x' and its offset was refused in the loop. As a NUL it is a complete
    // empty string inside the mapping, which must be found and not be confused with a missing
    // value.
    image[NVRAM_MAP_BYTES - 1] = 0;
    store->forced_offset = NVRAM_MAP_BYTES - 1;
    const char *empty = nvram_get("14101");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
}

TEST_F(NvramTest, AbsentStoreIsRetriedOnEveryCall) {
    ASSERT_EQ(store->set("14105", "0"), 0);
    store->present = false;
    // The second round must print the error again, which shows that the first failure was not
    // remembered.
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(nvram_get("14105"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "/dev/nvram: No such file or directory\n");
    }
    store->present = true;
    const char *value = nvram_get("14105");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "0");
}

TEST_F(NvramTest, FailingDriverReadCountsAsMissingAndTheNextLookupWorks) {
    ASSERT_EQ(store->set("14101", "9"), 0);
    // Just one request fails, so the second lookup reaches a working driver without nvram_close in
    // between.
    store->fail_next(1, EIO);
    EXPECT_EQ(nvram_get("14101"), nullptr);
    EXPECT_NE(nvram_get("14101"), nullptr);
}

TEST(NvramConversion, FollowsStrtolClampedToThirtyTwoBits) {
    struct Row {
        const char *text;
        int32_t value;
    };
    // Parsing is decimal and stops at the first character that doesn't fit: " 12x" gives 12, and
    // "0x10" gives 0 because it ends at the x. 2147483648 is one above INT32_MAX and must clamp,
    // not wrap to a negative number.
    const Row rows[] = {
        {"5", 5},
        {"abc", 0},
        {" 12x", 12},
        {"\t-7", -7},
        {"+3", 3},
        {"", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {"0x10", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(nvram_text_to_int(row.text), row.value);
    }
}

TEST_F(NvramTest, ReaderTypeIsMinusOneWhenMissing) {
    // Zero is a valid stored type, so a missing parameter needs a different result.
    EXPECT_EQ(get_reader_type(), -1);
    ASSERT_EQ(store->set("14105", "0"), 0);
    EXPECT_EQ(get_reader_type(), 0);
    ASSERT_EQ(store->set("14105", "1"), 0);
    EXPECT_EQ(get_reader_type(), 1);
}

TEST_F(NvramTest, DoorParamsAreReadInOrderAndStopAtTheFirstMissing) {
    ASSERT_EQ(store->set("14100", "3"), 0);
    ASSERT_EQ(store->set("14101", "5"), 0);
    ASSERT_EQ(store->set("14102", "-1"), 0);
    // Text without digits still counts as present: it converts to 0, the call succeeds and
    // enableSnap prints 0.
    ASSERT_EQ(store->set("14103", "abc"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_door_params(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "respondInterTm:3\nopenHoldTm:5\ndoorMagneticCheckTm:-1\nenableSnap:0\n");
    EXPECT_EQ(door_params.openHoldTm, 5);

    ASSERT_EQ(store->erase("14100"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_door_params(), -1);
    // The exact match also shows that no later parameter was read and printed after the failure.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error get P_OPEN_DOOR_INTER_TM!");
    // The earlier 3, 5 and -1 are cleared, even though 14101 and 14102 are still in the store.
    EXPECT_EQ(door_params.respondInterTm, 0);
    EXPECT_EQ(door_params.openHoldTm, 0);
    EXPECT_EQ(door_params.doorMagneticCheckTm, 0);
}

TEST_F(NvramTest, HoldTimeKeepsItsLastValueWhileMissing) {
    ASSERT_EQ(store->set("14101", "8"), 0);
    ASSERT_EQ(get_open_hold_tm(), 0);
    EXPECT_EQ(door_params.openHoldTm, 8);
    ASSERT_EQ(store->erase("14101"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_open_hold_tm(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error get P_OPEN_DOOR_HOLD_TM!");
    // Unlike get_door_params, which zeroes the fields on failure, this call leaves the 8 from the
    // earlier read.
    EXPECT_EQ(door_params.openHoldTm, 8);
}

} // namespace
