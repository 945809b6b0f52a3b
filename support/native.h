#pragma once
// The platform records that portable types of this folder carry.
#include <cstdint>

#ifdef _WIN32
using wNativeFile = void*;  // HANDLE; null when closed
constexpr wNativeFile kNoFile = nullptr;
#else
using wNativeFile = int;  // file descriptor
constexpr wNativeFile kNoFile = -1;
#endif
