// The heap of the musl adapter (adapter/CMakeLists.txt links it with --wrap for malloc,
// calloc, realloc and free, so that every caller, the C library's own included, comes here).
//
// One run takes a few dozen blocks and gives most of them back in the reverse order: the
// settings file's lines and tokens, the environment items, the request buffers. musl's
// allocator maps a fresh group of pages for each size class and unmaps it again as soon as it
// is empty, which costs several system calls and page faults per run, a fifth of the run's
// time. Here blocks are stacked in a static arena instead: a block is taken from the top, a
// freed block is given back once every block above it is free, and realloc of the top block
// grows it in place. What does not fit goes to musl's allocator as before, so a large
// environment or a long settings file work as they did. One thread, as the adapter has.
// aligned_alloc, posix_memalign and malloc_usable_size stay musl's: nothing in the adapter
// calls them.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}

namespace {

constexpr std::size_t kArenaBytes = 256 * 1024;
constexpr std::size_t kAlignment = 16;

// In front of every block; a multiple of the alignment, so the block stays aligned.
struct BlockHeader {
    std::uint32_t size;     // usable bytes, a multiple of kAlignment
    std::uint32_t previous; // offset of the block below, or kNone
    std::uint32_t freed;
    std::uint32_t unused;
};
static_assert(sizeof(BlockHeader) % kAlignment == 0, "blocks must stay aligned");
constexpr std::uint32_t kNone = 0xffffffffU;

alignas(kAlignment) unsigned char arena[kArenaBytes];
std::size_t top = 0;            // first free byte
std::size_t neverUsed = 0;      // bytes from here on are still zero, as the loader left them
std::uint32_t topBlock = kNone; // offset of the highest block's header

bool inArena(const void* block) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return bytes >= arena && bytes < arena + kArenaBytes;
}

BlockHeader* headerOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

std::size_t roundUp(std::size_t size) {
    return (size + kAlignment - 1) & ~(kAlignment - 1);
}

// A block of `size` bytes from the top of the arena, or null when it does not fit there.
void* takeFromArena(std::size_t size) {
    if (size > kArenaBytes) {
        return nullptr;
    }
    const std::size_t rounded = roundUp(size == 0 ? 1 : size);
    if (rounded + sizeof(BlockHeader) > kArenaBytes - top) {
        return nullptr;
    }
    auto* header = reinterpret_cast<BlockHeader*>(arena + top);
    header->size = static_cast<std::uint32_t>(rounded);
    header->previous = topBlock;
    header->freed = 0;
    topBlock = static_cast<std::uint32_t>(top);
    top += sizeof(BlockHeader) + rounded;
    return header + 1;
}

// Clears what an earlier block left in [block, block + size); never-used bytes are zero.
void clearReused(void* block, std::size_t size) {
    const auto start = static_cast<std::size_t>(static_cast<unsigned char*>(block) - arena);
    if (start < neverUsed) {
        std::memset(block, 0, (neverUsed < start + size ? neverUsed : start + size) - start);
    }
}

void noteUsed() {
    if (top > neverUsed) {
        neverUsed = top;
    }
}

// Pops every freed block from the top of the stack.
void releaseFreedTop() {
    while (topBlock != kNone) {
        auto* header = reinterpret_cast<BlockHeader*>(arena + topBlock);
        if (header->freed == 0) {
            return;
        }
        top = topBlock;
        topBlock = header->previous;
    }
}

} // namespace

extern "C" {

void* __wrap_malloc(std::size_t size) {
    void* block = takeFromArena(size);
    if (block == nullptr) {
        return __real_malloc(size);
    }
    noteUsed();
    return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > kArenaBytes / size) {
        return __real_calloc(count, size);
    }
    void* block = takeFromArena(count * size);
    if (block == nullptr) {
        return __real_calloc(count, size);
    }
    clearReused(block, count * size);
    noteUsed();
    return block;
}

void __wrap_free(void* block) {
    if (block == nullptr) {
        return;
    }
    if (!inArena(block)) {
        __real_free(block);
        return;
    }
    headerOf(block)->freed = 1;
    releaseFreedTop();
}

void* __wrap_realloc(void* block, std::size_t size) {
    if (block == nullptr) {
        return __wrap_malloc(size);
    }
    if (!inArena(block)) {
        return __real_realloc(block, size);
    }
    BlockHeader* header = headerOf(block);
    const auto offset = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(header) - arena);
    if (size <= header->size) {
        return block;
    }
    const std::size_t rounded = roundUp(size);
    if (offset == topBlock && size <= kArenaBytes &&
        rounded <= kArenaBytes - offset - sizeof(BlockHeader)) {
        // The top block grows in place.
        header->size = static_cast<std::uint32_t>(rounded);
        top = offset + sizeof(BlockHeader) + header->size;
        noteUsed();
        return block;
    }
    void* moved = __wrap_malloc(size);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, header->size);
    __wrap_free(block);
    return moved;
}

} // extern "C"
