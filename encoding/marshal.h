// The few items of the Python marshal format that a request needs.
#pragma once

#include "byte_buffer.h"

#include <cstdint>

namespace vorlan {

enum MarshalCode : std::uint8_t {
    MARSHAL_DICT = '{',
    MARSHAL_DICT_END = '0',
    MARSHAL_STRING = 's',
    MARSHAL_INT = 'i',
    MARSHAL_NONE = 'N',
};

// 's', the 4-byte length, then exactly `length` bytes, no terminator.
void marshalPutString(const void* bytes, std::int32_t length, ByteBuffer* buffer);
// 'i', then the value as 4 little-endian bytes.
void marshalPutInt(std::int32_t value, ByteBuffer* buffer);

} // namespace vorlan
