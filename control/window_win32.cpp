// Main windows on Windows: EnumWindows and PostMessageW.
#include <windows.h>

#include "control/control.h"
#include "control/control_native.h"

namespace {

struct Search {
  DWORD processId;
  HWND found;
};

// Returning TRUE skips windows of other processes, owned windows and hidden ones; FALSE stops at
// the first visible, unowned window of the process.
BOOL CALLBACK visit(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search.processId || GetWindow(window, GW_OWNER) != nullptr || !IsWindowVisible(window)) return TRUE;
  search.found = window;
  return FALSE;
}

}  // namespace

wNativeWindow findMainWindow(uint32_t processId) {
  Search search{processId, nullptr};
  EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
  // nullptr when no window matched.
  return search.found;
}

void postCloseMessages(wNativeWindow window) {
  const auto target = static_cast<HWND>(window);
  // Both messages are posted without waiting for the window to handle them.
  PostMessageW(target, WM_CLOSE, 0, 0);
  PostMessageW(target, kUpdateCloseMessage, 0, 0);
}
