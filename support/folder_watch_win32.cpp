// One change notification over the whole tree.
#include <windows.h>

#include "support/folder_watch.h"
#include "support/wide.h"

struct wFolderWatch::State {
  HANDLE notification = INVALID_HANDLE_VALUE;
};

// Watches the whole subtree (TRUE) for name, size and write changes; if that fails, the handle
// stays invalid and changed always reports true.
wFolderWatch::wFolderWatch(std::u16string_view root) : state_(std::make_unique<State>()) {
  state_->notification = FindFirstChangeNotificationW(
      wide(std::u16string(root)), TRUE,
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
}

wFolderWatch::~wFolderWatch() {
  if (state_->notification != INVALID_HANDLE_VALUE) FindCloseChangeNotification(state_->notification);
}

bool wFolderWatch::changed() {
  if (state_->notification == INVALID_HANDLE_VALUE) return true;
  // A zero timeout only polls. FindNextChangeNotification re-arms the handle so that the next
  // change signals again, which is how changed consumes what it reports.
  if (WaitForSingleObject(state_->notification, 0) != WAIT_OBJECT_0) return false;
  FindNextChangeNotification(state_->notification);
  return true;
}

// The notification covers the whole tree already.
void wFolderWatch::watchFolders(const std::vector<std::u16string>&) {}
