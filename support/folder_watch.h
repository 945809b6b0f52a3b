#pragma once
// Tells whether anything changed below a folder since the last look, so that an idle folder costs no
// walk over its files.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class wFolderWatch {
public:
  explicit wFolderWatch(std::u16string_view root);
  ~wFolderWatch();
  wFolderWatch(const wFolderWatch&) = delete;
  wFolderWatch& operator=(const wFolderWatch&) = delete;

  // Whether a file or folder below the root was created, removed, renamed or written since the last
  // call (or the watch cannot tell: then always true). Consumes what it reports.
  bool changed();
  // The folders (relative to the root, "/"-joined; the root itself is "") whose changes count. Folders
  // not named here may go unnoticed where the system watches folder by folder.
  void watchFolders(const std::vector<std::u16string>& folders);

  struct State;  // the platform's watch

private:
  std::unique_ptr<State> state_;
};
