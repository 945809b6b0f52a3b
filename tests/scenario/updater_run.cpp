/*
 * Copies the built updater into a fresh folder and runs it there as a child process, waiting for
 * it to end. Its standard output goes to a file in that folder, which is read into the result and
 * removed. Its log messages are then collected from the folder. percentEncoded turns every byte
 * but ASCII letters and digits into %XX, so a JSON text passes as one unbroken word.
 */
#include "tests/scenario/updater_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/common/log_reader.h"

namespace fs = std::filesystem;

UpdaterFolder::UpdaterFolder() { fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", path() / "OrxUpdater"); }

UpdaterResult UpdaterFolder::run(const std::vector<std::string>& arguments) const {
  const std::string program = (path() / "OrxUpdater").string();
  const std::string consoleFile = (path() / "console.txt").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child opens console.txt, truncated, so each run's output starts empty.
  posix_spawn_file_actions_addopen(&actions, 1, consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts in its own folder, so paths it resolves relative to the working directory
  // land there.
  posix_spawn_file_actions_addchdir_np(&actions, path().c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");

  int status = 0;
  waitpid(pid, &status, 0);
  UpdaterResult result;
  // A child ended by a signal reports 128 plus the signal number, as shells do; SIGKILL (9) gives
  // 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.console = readFile(consoleFile);
  fs::remove(consoleFile);
  result.logLines = logMessages(path());
  return result;
}

std::string percentEncoded(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char byte : text) {
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (plain) {
      encoded += static_cast<char>(byte);
    } else {
      encoded += '%';
      // High nibble first, then low: '"' (0x22) becomes %22 and '{' (0x7B) becomes %7B.
      encoded += digits[byte >> 4];
      encoded += digits[byte & 15];
    }
  }
  return encoded;
}
