#include <windows.h>

#include <iostream>

#include "support/errors.h"
#include "support/logger_native.h"
#include "support/wide.h"

wNativeFile openLogFile(const std::u16string& path) {
  HANDLE file = CreateFileW(wide(path), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? kNoFile : file;
}

uint64_t logFileSize(wNativeFile file) {
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  return (static_cast<uint64_t>(high) << 32) | low;
}

void writeLogFile(wNativeFile file, std::string_view bytes) {
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void closeLogFile(wNativeFile file) {
  if (!CloseHandle(file)) throwLastError();
}

void prepareLogWriter() {}

// A character the console's code page lacks fails the stream; its state is cleared so that later
// lines are still echoed.
void echoLogText(std::u16string_view text, std::string_view) {
  std::wcout.write(reinterpret_cast<const wchar_t*>(text.data()), static_cast<std::streamsize>(text.size()));
  std::wcout.flush();
  std::wcout.clear();
}
