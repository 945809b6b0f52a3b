#pragma once
// Sends the process's standard output into a file while the object lives.
#include <filesystem>
#include <string>

class StdoutCapture {
public:
  explicit StdoutCapture(const std::filesystem::path& file);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
  int saved_;
};
