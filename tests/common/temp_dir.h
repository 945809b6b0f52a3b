#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the object
// goes away.
#include <filesystem>
#include <string>
#include <string_view>

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the folder, as the program's UTF-16 text.
  std::u16string file(std::u16string_view name) const;
  // Writes bytes to name inside the folder (creating its folders) and returns the file's path.
  std::filesystem::path write(std::u16string_view name, std::string_view bytes) const;

private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
