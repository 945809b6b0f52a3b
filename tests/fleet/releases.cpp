/*
 * Builds the three fleet releases as fixed file sets, writes them to disk and hashes them, and
 * gives the tests helpers to poll and to search logs. Contents come from randomBytes with fixed
 * seeds, so every call yields the same bytes and the same digestsOf map. writeFolder puts a
 * Contents on disk, stagedFiles reads back what an update staged, and waitUntil and findLine let a
 * test wait for a run and find its log lines.
 */
#include "tests/fleet/releases.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "tests/common/engine_environment.h"
#include "tests/common/fleet.h"

namespace fs = std::filesystem;

// Each 32-bit draw fills four bytes and the last draw is cut to what remains: size 10 draws at 0,
// 4 and 8 and copies only 2 bytes of the third.
std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += sizeof(uint32_t)) {
    const uint32_t value = generator();
    std::memcpy(bytes.data() + i, &value, std::min(sizeof value, size - i));
  }
  return bytes;
}

Contents releaseZero() {
  return {{"app/big.bin", randomBytes(512 << 10, 1)},
          {"app/core.bin", randomBytes(256 << 10, 2)},
          {"config/settings.ini", "colour=blue\n"},
          {"lib/plugin.so", randomBytes(64 << 10, 3)}};
}

Contents releaseOne() {
  return {{"app/big.bin", randomBytes(512 << 10, 11)},
          {"app/core.bin", randomBytes(256 << 10, 12)},
          {"config/settings.ini", "colour=blue\n"},
          {"docs/readme.txt", "release one\n"},
          {"lib/plugin.so", randomBytes(64 << 10, 13)}};
}

Contents releaseTwo() {
  Contents files = releaseOne();
  files["app/core.bin"] = randomBytes(256 << 10, 22);
  files["config/settings.ini"] = "colour=green\n";
  files.erase("lib/plugin.so");
  return files;
}

// Files not named in files are left where they are, so a caller dropping a file removes it itself
// first; trunc lets shorter content replace longer.
void writeFolder(const fs::path& folder, const Contents& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

std::map<std::string, std::string> digestsOf(const Contents& files) {
  std::map<std::string, std::string> digests;
  for (const auto& [name, content] : files) digests[name] = hexSha1(content);
  return digests;
}

std::string digestOf(const Contents& files, const std::string& name) { return hexSha1(files.at(name)); }

std::map<std::string, bool> stagedFiles(const fs::path& installation) {
  std::map<std::string, bool> staged;
  // Through the error code, a missing _update folder yields an empty map rather than an exception.
  std::error_code absent;
  for (const auto& entry : fs::directory_iterator(installation / "_update", absent)) {
    const std::string name = entry.path().filename().string();
    // A partial file, whose name carries more than a digest, maps to false.
    staged[name] = fileSha1(entry.path()) == name;
  }
  return staged;
}

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t findLine(const std::vector<std::string>& lines, const std::string& line, size_t from) {
  // from is clamped to lines.size(), so a start past the end gives lines.size() instead of an
  // iterator out of range: two lines and from 5 gives 2.
  return static_cast<size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(), line) -
                             lines.begin());
}
