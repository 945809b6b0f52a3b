// wByteBuffer: growth by doubling from 16, appends at the cursor, compaction and release.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "net/byte_buffer.h"

namespace {

// Builds the byte text from data over size bytes, so the checks see only the appended bytes and
// not the spare capacity.
std::string contents(const wByteBuffer& buffer) { return {reinterpret_cast<const char*>(buffer.data), buffer.size}; }

TEST(ByteBuffer, GrowsToTheFirstDoublingOfSixteenThatHolds) {
  const struct {
    uint64_t start;  // capacity before
    uint64_t extra;
    uint64_t grown;
  } cases[] = {{0, 1, 16}, {0, 16, 16}, {0, 17, 32}, {16, 1, 32}, {32, 100, 256}, {4096, 4096, 8192}};
  // Each case grows an empty buffer to start first and then by extra. The target is start + extra
  // rounded up to 16 times a power of two: 16 + 1 = 17 becomes 32, 32 + 100 = 132 becomes 256, and
  // 4096 + 4096 = 8192 is kept as it is.
  for (const auto& [start, extra, grown] : cases) {
    wByteBuffer buffer;
    buffer.grow(start);
    buffer.grow(extra);
    EXPECT_EQ(buffer.capacity, grown) << start << " + " << extra;
    EXPECT_TRUE(buffer.ownsData);
  }
}

// Asking for no room on an empty buffer allocates nothing, so the buffer stays null and unowned.
TEST(ByteBuffer, ZeroExtraDoesNothing) {
  wByteBuffer buffer;
  buffer.grow(0);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_FALSE(buffer.ownsData);
}

TEST(ByteBuffer, AppendsAtTheCursorAndKeepsDataWhenGrowing) {
  wByteBuffer buffer;
  // Ten bytes on an empty buffer take the smallest capacity, 16.
  buffer.append("0123456789", 10);
  EXPECT_EQ(buffer.capacity, 16u);
  buffer.append("abcdefghij", 10);  // 20 bytes need the next doubling
  EXPECT_EQ(buffer.capacity, 32u);
  EXPECT_EQ(buffer.size, 20u);
  EXPECT_EQ(buffer.cursor, 20u);
  EXPECT_EQ(contents(buffer), "0123456789abcdefghij");
  // An empty append changes neither the size nor the contents.
  buffer.append("", 0);
  EXPECT_EQ(buffer.size, 20u);
}

TEST(ByteBuffer, CompactMovesTheUnreadBytesToTheStart) {
  wByteBuffer buffer;
  buffer.append("headerbody", 10);
  // The first six bytes count as read, so compact keeps only the four unread bytes and puts the
  // cursor back at zero.
  buffer.cursor = 6;
  buffer.compact();
  EXPECT_EQ(buffer.cursor, 0u);
  EXPECT_EQ(contents(buffer), "body");
  // With the cursor at the end nothing is unread, so compacting leaves an empty buffer.
  buffer.cursor = buffer.size;
  buffer.compact();
  EXPECT_EQ(buffer.size, 0u);
}

TEST(ByteBuffer, ReleaseAndMoveLeaveNothingBehind) {
  wByteBuffer buffer;
  buffer.append("data", 4);
  wByteBuffer moved(std::move(buffer));
  // The move takes the storage, so the source no longer points at it.
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(contents(moved), "data");
  // Release clears every field, including ownership, as the checks below require.
  moved.release();
  EXPECT_EQ(moved.data, nullptr);
  EXPECT_EQ(moved.capacity, 0u);
  EXPECT_EQ(moved.size, 0u);
  EXPECT_EQ(moved.cursor, 0u);
  EXPECT_FALSE(moved.ownsData);
}

}  // namespace
