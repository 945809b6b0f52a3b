// inotify watches, one per folder of the tree.
#include <sys/inotify.h>
#include <unistd.h>

#include <set>

#include "support/files.h"
#include "support/folder_watch.h"
#include "support/text.h"

namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

struct wFolderWatch::State {
  std::u16string root;
  int notify = -1;
  bool failed = false;  // a watch could not be added or events were lost: report a change
  std::set<std::u16string> watched;
};

wFolderWatch::wFolderWatch(std::u16string_view root) : state_(std::make_unique<State>()) {
  state_->root = root;
  state_->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

wFolderWatch::~wFolderWatch() {
  if (state_->notify >= 0) close(state_->notify);
}

bool wFolderWatch::changed() {
  if (state_->notify < 0) return true;
  bool seen = std::exchange(state_->failed, false);
  alignas(inotify_event) char buffer[16384];
  for (ssize_t read; (read = ::read(state_->notify, buffer, sizeof buffer)) > 0;) {
    for (ssize_t offset = 0; offset < read;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // A folder that went away takes its watch with it; it is added again if it comes back.
      if (event->mask & IN_IGNORED) state_->watched.clear();
      seen = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

void wFolderWatch::watchFolders(const std::vector<std::u16string>& folders) {
  if (state_->notify < 0) return;
  for (const std::u16string& folder : folders) {
    if (state_->watched.count(folder)) continue;
    const std::u16string path = folder.empty() ? state_->root : joinPath(state_->root, folder);
    if (inotify_add_watch(state_->notify, toUtf8(path).c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
      state_->failed = true;
    } else {
      state_->watched.insert(folder);
    }
  }
}
