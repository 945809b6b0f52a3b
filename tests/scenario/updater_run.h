#pragma once
// Runs a copy of the built OrxUpdater in a temporary folder of its own, as a scheduler would.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"

struct UpdaterResult {
  int exitCode = -1;
  std::string console;               // what the program wrote to its standard output
  std::vector<std::string> logLines;  // the messages of every log file, without their time prefix
};

class UpdaterFolder {
public:
  UpdaterFolder();

  UpdaterResult run(const std::vector<std::string>& arguments) const;
  const std::filesystem::path& path() const { return folder_.path(); }
  // Writes a file of the installation (creating its folders).
  void write(std::u16string_view name, std::string_view bytes) const { folder_.write(name, bytes); }

private:
  TempDir folder_;
};

// The percent-encoded form of a text, every byte outside A-Z a-z 0-9 escaped.
std::string percentEncoded(std::string_view text);
