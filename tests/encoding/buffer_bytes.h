// Reading a buffer's used bytes back in tests.
#pragma once

#include "byte_buffer.h"

#include <string>

inline std::string usedBytes(const vorlan::ByteBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->begin), vorlan::bufferUsed(buffer));
}
