#include <windows.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "support/errors.h"
#include "support/logger_native.h"
#include "support/text.h"
#include "support/wide.h"

namespace {

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A plain file with one name: not a folder, a link (a reparse point opened as itself) nor a hard link to
// a file somewhere else.
bool isPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(file, &information) && !isLink(information.dwFileAttributes) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && information.nNumberOfLinks == 1;
}

}  // namespace

wNativeFile openLogFile(const std::u16string& folder, const std::u16string& path) {
  const DWORD folderAttributes = GetFileAttributesW(wide(folder));
  if (folderAttributes == INVALID_FILE_ATTRIBUTES || isLink(folderAttributes)) return kNoFile;
  HANDLE file = CreateFileW(wide(path), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (!isPlainFile(file)) {
    CloseHandle(file);
    return kNoFile;
  }
  return file;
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

namespace {

// Small enough to fit into a pipe that a reader is draining: a pipe in non-waiting mode takes a write
// whole or not at all.
constexpr size_t kPipePiece = 512;

// A reader that never drains the pipe must not hold up the writer, and with it stopLogger: the pipe is
// written in non-waiting mode, set back at once, and what it has no room for is left out of the echo
// (the file has every line). The text goes out in the ANSI code page.
void echoToPipe(HANDLE pipe, std::u16string_view text) {
  DWORD mode = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return;
  const std::string bytes = toAnsi(text);
  for (size_t offset = 0; offset < bytes.size();) {
    const DWORD piece = static_cast<DWORD>(std::min(kPipePiece, bytes.size() - offset));
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data() + offset, piece, &written, nullptr) || written == 0) break;
    offset += written;
  }
  mode = PIPE_WAIT;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
}

}  // namespace

// A character the console's code page lacks fails the stream; its state is cleared so that later
// lines are still echoed.
void echoLogText(std::u16string_view text, std::string_view) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output != nullptr && output != INVALID_HANDLE_VALUE && GetFileType(output) == FILE_TYPE_PIPE) {
    echoToPipe(output, text);
    return;
  }
  std::wcout.write(reinterpret_cast<const wchar_t*>(text.data()), static_cast<std::streamsize>(text.size()));
  std::wcout.flush();
  std::wcout.clear();
}
