/*
 * Tests pin the byte buffer's growth and its encodings. A fresh buffer holds one zero-filled
 * 4096-byte step, and single writes grow it a step at a time only when it is full. An append grows
 * the destination once, by the shortfall plus one byte. The marshal helpers write a one-byte code
 * followed by a little-endian 32-bit value, or by a length and the bytes. The fixture gives each
 * test its own buffer and releases it in TearDown, and usedBytes reads back the bytes from begin
 * up to bufferUsed.
 */
#include "buffer_bytes.h"
#include "byte_buffer.h"
#include "marshal.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace vorlan;

namespace {

struct BufferTest : ::testing::Test {
    // Created for each test; TearDown releases it even when an assertion has failed.
    ByteBuffer* buffer = bufferCreate();
    void TearDown() override { bufferRelease(buffer); }
    // Writes count copies of one byte in a single bufferPutBytes call.
    void fill(std::size_t count, char byte = 'x') {
        const std::string run(count, byte);
        bufferPutBytes(run.data(), static_cast<std::int64_t>(run.size()), buffer);
    }
};

TEST_F(BufferTest, StartsEmptyWithOneZeroFilledStep) {
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bufferUsed(buffer), 0u);
    EXPECT_EQ(bufferCapacity(buffer), 4096u);
    EXPECT_EQ(std::string(4096, '\0'), std::string(reinterpret_cast<char*>(buffer->begin), 4096));
}

TEST_F(BufferTest, ByteWritesGrowByOneStepOnlyWhenFull) {
    fill(4096);
    EXPECT_EQ(bufferCapacity(buffer), 4096u);
    bufferPutByte('y', buffer);
    EXPECT_EQ(bufferCapacity(buffer), 8192u);
    EXPECT_EQ(bufferUsed(buffer), 4097u);
    EXPECT_EQ(usedBytes(buffer), std::string(4096, 'x') + "y");
    // Storage beyond the cursor is zero-filled after growth too.
    EXPECT_EQ(buffer->cursor[0], 0);
    EXPECT_EQ(buffer->end[-1], 0);
}

TEST_F(BufferTest, LongRunCrossesEveryStepWithoutLossOrRepetition) {
    std::string run;
    for (int i = 0; i < 10000; ++i) {
        run += static_cast<char>('a' + i % 26);
    }
    marshalPutString(run.data(), static_cast<std::int32_t>(run.size()), buffer);
    // 10000 string bytes plus the five-byte item head make 10005, which ends at 12288, three whole
    // steps.
    EXPECT_EQ(bufferCapacity(buffer), 12288u);
    EXPECT_EQ(usedBytes(buffer), std::string("s\x10\x27\0\0", 5) + run);
}

TEST_F(BufferTest, NonPositiveCountWritesNothing) {
    bufferPutBytes("abc", 0, buffer);
    bufferPutBytes("abc", -3, buffer);
    EXPECT_EQ(bufferUsed(buffer), 0u);
}

TEST_F(BufferTest, Int32IsLittleEndianTwosComplement) {
    bufferPutInt32(0x01020304, buffer);
    bufferPutInt32(-2, buffer);
    bufferPutInt32(INT32_MIN, buffer);
    EXPECT_EQ(usedBytes(buffer), std::string("\x04\x03\x02\x01\xfe\xff\xff\xff\0\0\0\x80", 12));
}

TEST_F(BufferTest, Int32SplitAcrossAGrowthKeepsItsBytes) {
    // With 4094 used, two bytes are left, so the four-byte value forces growth, and the buffer
    // grows by a full step to 8192 rather than by the two missing bytes.
    fill(4094);
    bufferPutInt32(0x11223344, buffer);
    EXPECT_EQ(bufferCapacity(buffer), 8192u);
    EXPECT_EQ(usedBytes(buffer).substr(4094), "\x44\x33\x22\x11");
}

TEST_F(BufferTest, GrowKeepsContentAndCursorOffset) {
    fill(10, 'q');
    // A zero size adds one default 4096-byte step and returns begin; a positive size adds exactly
    // that many bytes, so 8192 + 5 = 8197.
    EXPECT_EQ(bufferGrow(buffer, 0), buffer->begin);
    EXPECT_EQ(bufferCapacity(buffer), 8192u);
    bufferGrow(buffer, 5);
    EXPECT_EQ(bufferCapacity(buffer), 8197u);
    EXPECT_EQ(usedBytes(buffer), std::string(10, 'q'));
}

TEST_F(BufferTest, MarshalItems) {
    marshalPutInt(-1, buffer);
    marshalPutString("", 0, buffer);
    marshalPutString("ab", 2, buffer);
    // 17 bytes: the int item is 1+4, the empty string is 1+4, and "ab" is 1+4+2.
    EXPECT_EQ(usedBytes(buffer), std::string("i\xff\xff\xff\xffs\0\0\0\0s\x02\0\0\0ab", 17));
}

struct AppendCase {
    std::size_t destinationUsed;
    std::size_t sourceUsed;
    std::size_t capacityAfter;
};

// Lets gtest name each case by its sizes in failure output.
void PrintTo(const AppendCase& c, std::ostream* out) {
    *out << c.destinationUsed << " + " << c.sourceUsed;
}

class AppendTest : public ::testing::TestWithParam<AppendCase> {};

// The destination grows at most once, by exactly what is missing plus one byte.
TEST_P(AppendTest, GrowsOnceByWhatIsMissingPlusOne) {
    const AppendCase& c = GetParam();
    ByteBuffer* destination = bufferCreate();
    ByteBuffer* source = bufferCreate();
    bufferPutBytes(std::string(c.destinationUsed, 'd').data(),
                   static_cast<std::int64_t>(c.destinationUsed), destination);
    bufferPutBytes(std::string(c.sourceUsed, 's').data(), static_cast<std::int64_t>(c.sourceUsed),
                   source);
    const std::string sourceBefore = usedBytes(source);
    bufferAppend(destination, source);
    EXPECT_EQ(bufferCapacity(destination), c.capacityAfter);
    EXPECT_EQ(usedBytes(destination),
              std::string(c.destinationUsed, 'd') + std::string(c.sourceUsed, 's'));
    EXPECT_EQ(usedBytes(source), sourceBefore);
    bufferRelease(destination);
    bufferRelease(source);
}

// Traced: 46+4050 = 4096 fits exactly. 46+4051 is one byte short, so the capacity becomes 4096+1+1
// = 4098. 46+5000 = 5046 is missing 950, giving 5047. A full 4096 taking one more byte reaches
// 4098. An empty append keeps 4096.
INSTANTIATE_TEST_SUITE_P(Boundaries, AppendTest,
                         ::testing::Values(AppendCase{0, 0, 4096}, AppendCase{46, 4050, 4096},
                                           AppendCase{46, 4051, 4098}, AppendCase{46, 5000, 5047},
                                           AppendCase{4096, 1, 4098}));

} // namespace
