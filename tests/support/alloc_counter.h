// Counts the heap allocations a stretch of code makes, for tests that hold code to working in
// fixed buffers.
//
// Every way of taking memory from the heap is seen: malloc, calloc, realloc (to a size above 0),
// the aligned forms (aligned_alloc, posix_memalign, memalign, valloc, pvalloc), and therefore
// every operator new, std::string, std::vector and strdup built on them. In the normal build this
// module replaces the C library's allocation functions (forwarding to the C library's own
// allocator); under AddressSanitizer, whose allocator replaces them instead, it counts through
// the sanitizer's allocation hook. Releasing memory is not counted.
//
// Allocations made while a call of the sim-local platform backend is in progress (the device
// and card models, the sleep hook) are the simulated board's, not the code under test's, and are
// not counted. Allocations of every thread are counted.
//
// Linking this module into a test program is enough to install it.
#pragma once

#include <cstdint>

// Starts a count at 0. Counting goes on until alloc_counter_stop.
void alloc_counter_start();

// Stops counting. Result: the allocations counted since alloc_counter_start.
uint64_t alloc_counter_stop();

// True while an allocation made now would be counted (counting started, and no platform call in
// progress). Lets a test count a subset of allocations (one library's, say) by the same rule.
bool alloc_counter_counting();

// Counts allocations for as long as it lives; `count()` reads the count so far.
class AllocCount {
  public:
    AllocCount() { alloc_counter_start(); }
    ~AllocCount() { (void)alloc_counter_stop(); }
    AllocCount(const AllocCount &) = delete;
    AllocCount &operator=(const AllocCount &) = delete;
    // Ends counting; the result is the count (later calls give the same).
    uint64_t stop();

  private:
    bool stopped_ = false;
    uint64_t count_ = 0;
};
