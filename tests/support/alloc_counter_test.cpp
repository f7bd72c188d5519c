// The allocation counter itself: every way of taking heap memory is counted exactly once, what
// the simulated board does inside a platform call is not, and nothing is counted outside a count.
// The allocation tests of the system rest on these: a counter that missed a path would let them
// pass whatever the system did.
#include "platform/platform.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/sim_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Every block taken is stored here before it is given back, so that the compiler cannot leave
// out an allocation it could otherwise prove unused.
void *volatile g_sink = nullptr;

void keep(void *block) {
    g_sink = block;
}

struct PathRow {
    const char *name;
    void (*allocate)();
    uint64_t allocations;
};

const PathRow PATH_ROWS[] = {
    {"malloc",
     [] {
         keep(std::malloc(24));
         std::free(g_sink);
     },
     1},
    {"calloc",
     [] {
         keep(std::calloc(3, 8));
         std::free(g_sink);
     },
     1},
    {"realloc of null",
     [] {
         keep(std::realloc(nullptr, 24));
         std::free(g_sink);
     },
     1},
    {"malloc then realloc larger",
     [] {
         keep(std::malloc(8));
         keep(std::realloc(g_sink, 4096));
         std::free(g_sink);
     },
     2},
    {"malloc then realloc to 0 (a free)",
     [] {
         keep(std::malloc(8));
         keep(std::realloc(g_sink, 0));
         std::free(g_sink);
     },
     1},
    {"aligned_alloc",
     [] {
         keep(std::aligned_alloc(64, 128));
         std::free(g_sink);
     },
     1},
    {"posix_memalign",
     [] {
         void *block = nullptr;
         if (posix_memalign(&block, 64, 100) == 0)
             keep(block);
         std::free(block);
     },
     1},
    {"memalign",
     [] {
         keep(memalign(64, 100));
         std::free(g_sink);
     },
     1},
    {"valloc",
     [] {
         keep(valloc(100));
         std::free(g_sink);
     },
     1},
    {"strdup",
     [] {
         keep(strdup("a door"));
         std::free(g_sink);
     },
     1},
    {"operator new",
     [] {
         keep(new int(7));
         delete static_cast<int *>(g_sink);
     },
     1},
    {"operator new[]",
     [] {
         keep(new int[40]);
         delete[] static_cast<int *>(g_sink);
     },
     1},
    {"aligned operator new",
     [] {
         struct alignas(128) Wide {
             char bytes[128];
         };
         keep(new Wide);
         delete static_cast<Wide *>(g_sink);
     },
     1},
    {"nothrow operator new",
     [] {
         keep(new (std::nothrow) long(1));
         delete static_cast<long *>(g_sink);
     },
     1},
    {"std::string beyond its inline buffer",
     [] {
         auto *text = new std::string(100, 'x');
         keep(text);
         delete text;
     },
     2},
    {"std::vector",
     [] {
         std::vector<uint8_t> bytes(64);
         keep(bytes.data());
     },
     1},
    {"std::make_shared", [] { keep(std::make_shared<int>(3).get()); }, 1},
    {"no allocation", [] { keep(nullptr); }, 0},
};

TEST(AllocCounter, CountsEveryAllocationPathOnce) {
    for (const PathRow &row : PATH_ROWS) {
        SCOPED_TRACE(row.name);
        AllocCount count;
        row.allocate();
        EXPECT_EQ(count.stop(), row.allocations);
    }
}

TEST(AllocCounter, GivingMemoryBackIsNotCounted) {
    auto *bytes = new std::vector<uint8_t>(512);
    keep(std::malloc(32));
    AllocCount count;
    delete bytes;
    std::free(g_sink);
    EXPECT_EQ(count.stop(), 0u);
}

TEST(AllocCounter, CountsOnlyBetweenStartAndStop) {
    keep(new std::string(200, 'a'));
    alloc_counter_start();
    delete static_cast<std::string *>(g_sink);
    keep(std::malloc(10));
    std::free(g_sink);
    const uint64_t counted = alloc_counter_stop();
    keep(std::malloc(10));
    std::free(g_sink);
    EXPECT_EQ(counted, 1u);
    EXPECT_FALSE(alloc_counter_counting());
    EXPECT_EQ(alloc_counter_stop(), 1u) << "a stopped count stays as it was";
}

// What the board does while the system is inside a platform call is the board's.
class AllocCounterOnBoard : public SimBoardTest {};

TEST_F(AllocCounterOnBoard, AllocationsInsidePlatformCallsAreNotCounted) {
    int hook_calls = 0;
    sim_local_set_sleep_hook([&](useconds_t) {
        ++hook_calls;
        // A platform call inside the hook ends before the hook does: what follows it is still
        // inside the outer call.
        (void)plat_time(nullptr);
        keep(new std::vector<uint8_t>(100));
        delete static_cast<std::vector<uint8_t> *>(g_sink);
    });
    char mapped[4096];
    AllocCount count;
    (void)plat_usleep(1000);
    const int mapped_rc = plat_map_path("/usrdata/userdb.db3", mapped, sizeof mapped);
    const uint64_t inside = count.stop();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(mapped_rc, 0);
    EXPECT_EQ(inside, 0u);
    EXPECT_EQ(sim_local_calls_in_progress(), 0);

    // The same allocation outside a platform call is counted.
    AllocCount outside;
    keep(new std::vector<uint8_t>(100));
    delete static_cast<std::vector<uint8_t> *>(g_sink);
    EXPECT_EQ(outside.stop(), 2u);
}

} // namespace
