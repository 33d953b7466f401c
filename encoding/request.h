// The request message: the process environment as a marshal dictionary behind a 5-byte
// length header.
#pragma once

#include "byte_buffer.h"

#include <cstdint>

namespace vorlan {

// One NAME=value entry split at its first '='. `value` may be null (written as None).
struct EnvItem {
    char* name;
    char* value;
};

// `header` (5 bytes) and `dictionary`, in sending order. Both null when assembly failed.
struct RequestMessage {
    ByteBuffer* header;
    ByteBuffer* dictionary;
};

// A new item from one terminated NAME=value text, the record and both texts in one heap block,
// or null when memory runs out.
EnvItem* envItemCreate(const char* text);
// The items of an environment array (NAME=value texts ended by a null entry, as the process
// environment is presented), in the same order, ended by a null item. Null when memory runs
// out; nothing is left allocated then.
EnvItem** envItemsCapture(char* const* environment);
// Releases every item and the array. Always 1.
int envItemsRelease(EnvItem** items);

// The message for the items, with a time stamp already cut to 32 bits (requestTimeStamp).
RequestMessage* requestBuildAt(EnvItem* const* items, std::int32_t time);
// Releases `header`, then `dictionary`, then the record. Always 1.
int requestRelease(RequestMessage* message);

// Seconds since 1970-01-01 UTC, cut to the low 32 bits and read as signed.
std::int32_t requestTimeStamp(std::int64_t secondsSinceEpoch);

} // namespace vorlan
