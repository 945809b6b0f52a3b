/*
 * Turns log files back into message lists: files under _logs are gathered recursively, sorted by
 * path and read in turn, each split into CRLF-ended lines with a fixed-width prefix cut off.
 */
#include "tests/common/log_reader.h"

#include <algorithm>

#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kLinePrefixLength = 26;

std::vector<std::string> messagesOf(std::string text) {
  // A leading UTF-8 byte order mark is dropped before splitting.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> messages;
  size_t start = 0;
  // Only CRLF-terminated lines count, so text after the last one is ignored; lines under 26
  // characters stay whole.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = text.substr(start, end - start);
    messages.push_back(line.size() >= kLinePrefixLength ? line.substr(kLinePrefixLength) : line);
  }
  return messages;
}

}  // namespace

std::vector<std::string> logMessages(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  // The error code keeps a missing _logs from throwing; then the result is empty.
  for (const auto& entry : fs::recursive_directory_iterator(folder / "_logs", error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& file : files) {
    for (auto& message : messagesOf(readFile(file))) messages.push_back(std::move(message));
  }
  return messages;
}
