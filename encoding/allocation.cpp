/*
 * Routes every allocation through an optional test gate before calloc, and every release to free,
 * so tests can fail any allocation.
 */
#include "allocation.h"

#include <cstdlib>

namespace vorlan {

AllocationGate allocationGate = nullptr;

void* allocZeroed(std::size_t count, std::size_t size) {
    if (allocationGate != nullptr && !allocationGate()) {
        return nullptr;
    }
    return std::calloc(count, size);
}

void releaseBlock(void* block) {
    std::free(block);
}

} // namespace vorlan
