// Every heap block of the encoder is taken and released here, so that tests can make any
// single allocation fail and check that the encoder copes.
#pragma once

#include <cstddef>

namespace vorlan {

// Zero-filled storage for `count` elements of `size` bytes, or null.
void* allocZeroed(std::size_t count, std::size_t size);
void releaseBlock(void* block);

// Test hook: when set, it is asked before every allocation and a false answer makes that
// allocation fail. Null (the default) lets every allocation through.
using AllocationGate = bool (*)();
extern AllocationGate allocationGate;

} // namespace vorlan
