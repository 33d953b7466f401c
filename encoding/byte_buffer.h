// A growable run of bytes that is filled once, front to back, and released whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlan {

constexpr std::size_t kBufferStep = 4096;

// The used bytes run from `begin` up to `cursor`; `end` is one past the storage.
// `failed` turns true when storage could not be grown: the bytes already written stay,
// every later write is dropped, and the content must not be sent.
struct ByteBuffer {
    std::uint8_t* begin;
    std::uint8_t* cursor;
    std::uint8_t* end;
    bool failed;
};

inline std::size_t bufferUsed(const ByteBuffer* buffer) {
    return static_cast<std::size_t>(buffer->cursor - buffer->begin);
}
inline std::size_t bufferCapacity(const ByteBuffer* buffer) {
    return static_cast<std::size_t>(buffer->end - buffer->begin);
}
inline std::size_t bufferRoom(const ByteBuffer* buffer) {
    return static_cast<std::size_t>(buffer->end - buffer->cursor);
}

// A new empty buffer of 4096 zero-filled bytes, or null when memory runs out.
ByteBuffer* bufferCreate();
// The same with room for `capacity` bytes (at least one), for content whose size is known.
ByteBuffer* bufferCreateSized(std::size_t capacity);

// Releases the storage, then the record. Always 1.
int bufferRelease(ByteBuffer* buffer);

// Grows the capacity by `extra` bytes (0 stands for 4096), keeping the content and the
// cursor's offset. Returns the new `begin`, or null when memory ran out (the buffer is then
// unchanged apart from `failed`).
std::uint8_t* bufferGrow(ByteBuffer* buffer, std::size_t extra);

void bufferPutByte(std::uint8_t byte, ByteBuffer* buffer);
// A run longer than the room grows the buffer in 4096-byte steps, as writing byte by byte would.
void bufferPutBytes(const void* bytes, std::int64_t count, ByteBuffer* buffer);
// Little-endian two's complement, least significant byte first, on every host.
void bufferPutInt32(std::int32_t value, ByteBuffer* buffer);
// Copies the source's used bytes in one block, growing the destination at most once.
void bufferAppend(ByteBuffer* destination, const ByteBuffer* source);

} // namespace vorlan
