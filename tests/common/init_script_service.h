#pragma once
// An init script of the test's own in /etc/init.d (Linux, as root), whose daemon is a sleep; it logs
// every call with the current directory it runs in. Removed again when the object goes away.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/common/temp_dir.h"

class InitScriptService {
public:
  InitScriptService();
  ~InitScriptService();
  InitScriptService(const InitScriptService&) = delete;
  InitScriptService& operator=(const InitScriptService&) = delete;

  // Root, a writable /etc/init.d and no systemd: the services are the init scripts.
  static bool available();

  std::u16string name() const;
  // The daemon's process id; 0 when it is not running.
  uint32_t daemon() const;
  // One line per call: the action and the current directory.
  std::string calls() const;

private:
  TempDir folder_;
  std::string name_;
  std::filesystem::path script_;
};
