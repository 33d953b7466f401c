// The musl adapter's heap (adapter/arena_heap.cpp), called directly; musl's allocator behind
// it is played by the host's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
// The __wrap_ functions are the heap under test. The __real_ functions below are what it falls
// back on, and here they are served by the host allocator.
void* __wrap_malloc(std::size_t size);
void* __wrap_calloc(std::size_t count, std::size_t size);
void* __wrap_realloc(void* block, std::size_t size);
void __wrap_free(void* block);

// Only the malloc and calloc fallbacks are counted, so a test can compare the count before and
// after one request to tell whether that request left the arena. Realloc and free are not counted.
int fallbackCalls = 0;
void* __real_malloc(std::size_t size) {
    ++fallbackCalls;
    return std::malloc(size);
}
void* __real_calloc(std::size_t count, std::size_t size) {
    ++fallbackCalls;
    return std::calloc(count, size);
}
void* __real_realloc(void* block, std::size_t size) {
    return std::realloc(block, size);
}
void __real_free(void* block) {
    std::free(block);
}
}

namespace {

// Checks that calloc cleared its block: true only when each of the `size` bytes is zero.
bool allZero(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(ArenaHeap, FreedTopIsReusedAndCallocClearsWhatItLeft) {
    auto* first = static_cast<char*>(__wrap_malloc(100));
    // The 0xab fill makes the next check mean something. A calloc of 10 × 10 = 100 bytes that
    // lands at the same address must clear what this block left behind.
    std::memset(first, 0xab, 100);
    __wrap_free(first);
    auto* again = static_cast<char*>(__wrap_calloc(10, 10));
    EXPECT_EQ(again, first);
    EXPECT_TRUE(allZero(again, 100));
    __wrap_free(again);
}

TEST(ArenaHeap, BlockBelowTheTopWaitsUntilEverythingAboveIsFree) {
    void* lower = __wrap_malloc(64);
    void* upper = __wrap_malloc(64);
    __wrap_free(lower);
    void* third = __wrap_malloc(64);
    EXPECT_NE(third, lower); // lower is still under upper
    __wrap_free(third);
    // Once upper is gone, both blocks are free, so the next 64-byte request starts at lower's
    // address again.
    __wrap_free(upper);
    EXPECT_EQ(__wrap_malloc(64), lower);
    __wrap_free(lower);
}

TEST(ArenaHeap, ReallocKeepsTheBytesInPlaceOrMoved) {
    auto* below = static_cast<char*>(__wrap_malloc(16));
    std::memcpy(below, "fifteen letters", 16);
    auto* top = static_cast<char*>(__wrap_malloc(16));
    std::memcpy(top, "grown in place.", 16);
    // top is the newest block, so growing it to 4000 bytes keeps its address. below lies under
    // top, so growing it to 64 has to move it and copy the 16 bytes.
    auto* grown = static_cast<char*>(__wrap_realloc(top, 4000));
    EXPECT_EQ(grown, top);
    EXPECT_STREQ(grown, "grown in place.");
    auto* moved = static_cast<char*>(__wrap_realloc(below, 64));
    EXPECT_NE(moved, below);
    EXPECT_STREQ(moved, "fifteen letters");
    __wrap_free(moved);
    __wrap_free(grown);
}

TEST(ArenaHeap, WhatDoesNotFitGoesToTheCAllocatorAndBack) {
    const int before = fallbackCalls;
    auto* large = static_cast<char*>(__wrap_calloc(1, 1 << 20));
    ASSERT_NE(large, nullptr);
    // One more counted fallback call shows that the 1 MiB request went to the host allocator.
    EXPECT_EQ(fallbackCalls, before + 1);
    EXPECT_TRUE(allZero(large, 1 << 20));
    auto* larger = static_cast<char*>(__wrap_realloc(large, 2 << 20));
    ASSERT_NE(larger, nullptr);
    __wrap_free(larger); // a block of the C allocator goes back to it
    // SIZE_MAX / 2 × 4 overflows size_t. The product must be refused with null, not wrapped into a
    // small block.
    EXPECT_EQ(__wrap_calloc(SIZE_MAX / 2, 4), nullptr);
}

} // namespace
