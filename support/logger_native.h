#pragma once
// The logger's file and console output, one implementation per platform.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/native.h"

// Opens (or creates) the log file at path inside folder for appending, shared for reading, writing and
// deleting; kNoFile when it cannot be opened. Neither the folder nor the file is reached through a link,
// and a file that is not a plain file with one name (on Linux also: owned by the running user, in a
// folder that only its owner, the running user or root, may write) is not written.
wNativeFile openLogFile(const std::u16string& folder, const std::u16string& path);
uint64_t logFileSize(wNativeFile file);
// Writes all bytes; a failure is ignored.
void writeLogFile(wNativeFile file, std::string_view bytes);
// Throws the last-error code when the file cannot be closed.
void closeLogFile(wNativeFile file);
// Called on the writer thread before its first pass.
void prepareLogWriter();
// Echoes one drained chunk, given both as written to the queue and as UTF-8.
void echoLogText(std::u16string_view text, std::string_view utf8);
