#pragma once
// The ELF core file that stands for the memory dump on Linux.
#include <cstddef>

struct ucontext_t;

// The system's page size, set when the crash handler is installed.
extern long crashPageSize;

// Reads a /proc file whole, as far as it fits; returns the bytes read (0 when it cannot be read).
// Async-signal-safe.
size_t readWhole(const char* path, char* buffer, size_t capacity);

// Writes a core file of every readable mapping of the process, with the registers of the crashing
// thread, into an open file. Async-signal-safe; false when the file could not be written.
bool writeCoreFile(int file, const ucontext_t& context, int signal, int threadId, const char* executableName);
