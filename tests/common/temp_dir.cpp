/*
 * TempDir creates its folder in the constructor and removes it, with all contents, in the
 * destructor, while file and write resolve names inside it.
 */
#include "tests/common/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace {

std::filesystem::path createUniqueFolder() {
  std::random_device random;
  std::mt19937_64 generator(random());
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("orx-test-" + std::to_string(generator()));
    // create_directory returns false for a name that already exists, so another random name is
    // tried.
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
}

}  // namespace

TempDir::TempDir() : path_(createUniqueFolder()) {}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::u16string TempDir::file(std::u16string_view name) const { return (path_ / name).u16string(); }

std::filesystem::path TempDir::write(std::u16string_view name, std::string_view bytes) const {
  const auto target = path_ / name;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return target;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream content;
  content << input.rdbuf();
  return content.str();
}
