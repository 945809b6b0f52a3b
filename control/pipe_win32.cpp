// Named pipes on Windows: opened with CreateFileW, read once for zero bytes.
#include <windows.h>

#include "control/control.h"
#include "control/control_native.h"
#include "support/format.h"
#include "support/wide.h"

bool notifyPipe(std::u16string_view name, const std::function<void()>& onOpen) {
  if (!isSafePipeName(name)) return false;
  const std::u16string path = formatText(u"\\\\.\\pipe\\{}", name);
  const HANDLE pipe =
      CreateFileW(wide(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  onOpen();
  char nothing = 0;
  DWORD read = 0;
  ReadFile(pipe, &nothing, 0, &read, nullptr);
  CloseHandle(pipe);
  return true;
}
