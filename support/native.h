#pragma once
// The platform records that portable types of this folder carry.
#include <cstdint>

#ifdef _WIN32
using wNativeFile = void*;  // HANDLE; null when closed
constexpr wNativeFile kNoFile = nullptr;
using wNativeThread = void*;  // HANDLE of the thread
using wNativeWindow = void*;  // HWND; null when none
constexpr wNativeWindow kNoWindow = nullptr;
using wNativeProcess = void*;  // HANDLE of a started process or of its first thread; null when none
constexpr wNativeProcess kNoProcess = nullptr;
#else
using wNativeFile = int;  // file descriptor
constexpr wNativeFile kNoFile = -1;
using wNativeThread = unsigned long;  // pthread_t
using wNativeWindow = unsigned long;  // X11 Window; 0 (None) when none
constexpr wNativeWindow kNoWindow = 0;
using wNativeProcess = int;  // pidfd of a started process; -1 when none (a process has no thread handle)
constexpr wNativeProcess kNoProcess = -1;
#endif
