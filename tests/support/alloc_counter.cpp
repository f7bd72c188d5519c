// Heap allocation counting; see alloc_counter.h.
#include "tests/support/alloc_counter.h"

#include "sim/sim_local.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_COUNTER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_COUNTER_SANITIZER 1
#endif
#endif

#if ALLOC_COUNTER_SANITIZER
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's interface, as its header declares it (g++ installs no such header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
#endif
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};

void note_allocation() {
    if (alloc_counter_counting())
        g_count.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

bool alloc_counter_counting() {
    return g_counting.load(std::memory_order_relaxed) && sim_local_calls_in_progress() == 0;
}

void alloc_counter_start() {
    g_count.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_seq_cst);
}

uint64_t alloc_counter_stop() {
    g_counting.store(false, std::memory_order_seq_cst);
    return g_count.load(std::memory_order_relaxed);
}

uint64_t AllocCount::stop() {
    if (!stopped_) {
        count_ = alloc_counter_stop();
        stopped_ = true;
    }
    return count_;
}

#if ALLOC_COUNTER_SANITIZER

// The sanitizer's allocator serves every allocation function (operator new included) and calls
// this hook once for each block it hands out; a realloc always hands out a new block there.
namespace {
void on_malloc(const volatile void *, size_t) {
    note_allocation();
}
void on_free(const volatile void *) {}

[[maybe_unused]] const int g_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace

#else

// The C library's own allocator under its internal names. The C library, libstdc++'s operator
// new and every other library of the process call the functions below instead of the C
// library's, which is how the C library supports replacing its allocator.
extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *block);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);

void *malloc(size_t size) noexcept {
    note_allocation();
    return __libc_malloc(size);
}

void free(void *block) noexcept {
    __libc_free(block);
}

void *calloc(size_t count, size_t size) noexcept {
    note_allocation();
    return __libc_calloc(count, size);
}

// realloc to size 0 frees the block and takes nothing.
void *realloc(void *block, size_t size) noexcept {
    if (size != 0)
        note_allocation();
    return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size) noexcept {
    note_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    note_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size) noexcept {
    // The alignment must be a power of two and a multiple of the size of a pointer.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    note_allocation();
    void *taken = __libc_memalign(alignment, size);
    if (!taken)
        return ENOMEM;
    *block = taken;
    return 0;
}

void *valloc(size_t size) noexcept {
    note_allocation();
    return __libc_valloc(size);
}

void *pvalloc(size_t size) noexcept {
    note_allocation();
    return __libc_pvalloc(size);
}
}

#endif
