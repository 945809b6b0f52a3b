#include "tests/scenario/updater_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr size_t kLinePrefixLength = 26;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> messagesOf(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = text.substr(start, end - start);
    messages.push_back(line.size() >= kLinePrefixLength ? line.substr(kLinePrefixLength) : line);
  }
  return messages;
}

std::vector<std::string> logMessages(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::exists(folder / "_logs")) {
    for (const auto& entry : fs::directory_iterator(folder / "_logs")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& file : files) {
    for (auto& message : messagesOf(readFile(file))) messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace

UpdaterFolder::UpdaterFolder() {
  std::string pattern = (fs::temp_directory_path() / "orx-updater-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", folder_ / "OrxUpdater");
}

UpdaterFolder::~UpdaterFolder() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

UpdaterResult UpdaterFolder::run(const std::vector<std::string>& arguments) const {
  const std::string program = (folder_ / "OrxUpdater").string();
  const std::string consoleFile = (folder_ / "console.txt").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");

  int status = 0;
  waitpid(pid, &status, 0);
  UpdaterResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.console = readFile(consoleFile);
  fs::remove(consoleFile);
  result.logLines = logMessages(folder_);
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
      encoded += digits[byte >> 4];
      encoded += digits[byte & 15];
    }
  }
  return encoded;
}
