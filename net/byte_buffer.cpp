/*
 * Implements moving, growing, appending, compacting and releasing a wByteBuffer. A move leaves the
 * source empty and not owning, so its destructor frees nothing, and move assignment releases the
 * target's own storage first.
 */
#include "net/byte_buffer.h"

#include <cstring>
#include <utility>

wByteBuffer::wByteBuffer(wByteBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      size(std::exchange(other.size, 0)),
      cursor(std::exchange(other.cursor, 0)),
      ownsData(std::exchange(other.ownsData, false)) {}

wByteBuffer& wByteBuffer::operator=(wByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data = std::exchange(other.data, nullptr);
    capacity = std::exchange(other.capacity, 0);
    size = std::exchange(other.size, 0);
    cursor = std::exchange(other.cursor, 0);
    ownsData = std::exchange(other.ownsData, false);
  }
  return *this;
}

void wByteBuffer::grow(uint64_t extra) {
  if (extra == 0) return;
  // Doubles from 16 until the need fits: capacity 20 with extra 30 needs 50, so grown goes 16, 32,
  // 64.
  uint64_t grown = 16;
  while (grown < capacity + extra) grown *= 2;
  auto* storage = new uint8_t[grown];
  // The whole old capacity is copied, not just size, so bytes past size are kept as well.
  if (capacity != 0) std::memcpy(storage, data, capacity);
  if (ownsData) delete[] data;
  data = storage;
  capacity = grown;
  ownsData = true;
}

void wByteBuffer::append(const void* bytes, uint64_t count) {
  // Asks only for the shortfall past the cursor: capacity 16, cursor 10 and count 12 ask for 6
  // more, and grow then picks 32.
  if (capacity - cursor < count) grow(count - (capacity - cursor));
  if (count != 0) std::memcpy(data + cursor, bytes, count);
  cursor += count;
  size += count;
}

void wByteBuffer::compact() {
  // memmove because the kept bytes and their new place at the start can overlap.
  if (cursor != 0 && size > cursor) std::memmove(data, data + cursor, size - cursor);
  size -= cursor;
  cursor = 0;
}

void wByteBuffer::release() {
  if (ownsData) delete[] data;
  data = nullptr;
  capacity = size = cursor = 0;
  ownsData = false;
}
