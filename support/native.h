#pragma once
// The platform records that portable types of this folder carry.
#include <cstdint>

#ifdef _WIN32
using wNativeFile = void*;  // HANDLE; null when closed
constexpr wNativeFile kNoFile = nullptr;
using wNativeThread = void*;  // HANDLE of the thread
#else
using wNativeFile = int;  // file descriptor
constexpr wNativeFile kNoFile = -1;
using wNativeThread = unsigned long;  // pthread_t
#endif
