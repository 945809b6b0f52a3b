#pragma once
// wByteBuffer: a growable byte buffer for socket data, HTTP messages and datagrams. Appends write at the
// cursor; parsers consume from it. Storage the buffer owns is allocated with new uint8_t[] and freed
// with delete[], so it can be handed on to a socket send that takes ownership.
#include <cstdint>

struct wByteBuffer {
  uint8_t* data = nullptr;  // null when empty
  uint64_t capacity = 0;
  uint64_t size = 0;    // valid bytes from the start of data
  uint64_t cursor = 0;  // read/write position
  bool ownsData = false;

  wByteBuffer() = default;
  ~wByteBuffer() { release(); }
  wByteBuffer(const wByteBuffer&) = delete;
  wByteBuffer& operator=(const wByteBuffer&) = delete;
  wByteBuffer(wByteBuffer&& other) noexcept;
  wByteBuffer& operator=(wByteBuffer&& other) noexcept;

  // Capacity becomes the first of 16, 32, 64, ... that holds capacity + extra; the old capacity's bytes
  // are kept. A zero extra does nothing.
  void grow(uint64_t extra);
  // Copies count bytes to the cursor (growing as needed) and advances cursor and size by count.
  void append(const void* bytes, uint64_t count);
  // Moves the bytes between cursor and size to the start.
  void compact();
  // Frees owned storage and clears every field.
  void release();
};
