/*
 * Writes marshal string and int items as a type byte followed by a little-endian 32-bit field into
 * a byte buffer.
 */
#include "marshal.h"

namespace vorlan {

void marshalPutString(const void* bytes, std::int32_t length, ByteBuffer* buffer) {
    bufferPutByte(MARSHAL_STRING, buffer);
    bufferPutInt32(length, buffer);
    if (length > 0) {
        bufferPutBytes(bytes, length, buffer);
    }
}

void marshalPutInt(std::int32_t value, ByteBuffer* buffer) {
    bufferPutByte(MARSHAL_INT, buffer);
    bufferPutInt32(value, buffer);
}

} // namespace vorlan
