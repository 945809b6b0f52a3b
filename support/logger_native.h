#pragma once
// The logger's file and console output, one implementation per platform.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/native.h"

// Opens (or creates) a log file for appending, shared for reading, writing and deleting; kNoFile when
// it cannot be opened.
wNativeFile openLogFile(const std::u16string& path);
uint64_t logFileSize(wNativeFile file);
// Writes all bytes; a failure is ignored.
void writeLogFile(wNativeFile file, std::string_view bytes);
// Throws the last-error code when the file cannot be closed.
void closeLogFile(wNativeFile file);
// Called on the writer thread before its first pass.
void prepareLogWriter();
// Echoes one drained chunk, given both as written to the queue and as UTF-8.
void echoLogText(std::u16string_view text, std::string_view utf8);
