/*
 * Helpers for sharing scenarios: a folder holding its own copy of the built OrxShare program, a
 * JSON file entry carrying a name, SHA-1 and size, and a lookup run on one host again and again
 * until its offers match the expected set or a minute passes.
 */
#include "tests/scenario/scenario_support.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <vector>

#include "support/text.h"
#include "tests/common/namespaces.h"

ShareFolder::ShareFolder() {
  // copy_file with default options throws if the program is missing or already present in the
  // folder.
  std::filesystem::copy_file(std::filesystem::path(ORX_BINARY_DIR) / "OrxShare", folder.path() / "OrxShare");
}

std::string ShareFolder::program() const { return (folder.path() / "OrxShare").string(); }

std::string fileEntry(const std::string& name, std::string_view content) {
  // For the name "a" and the content "xy" this gives {"n":"a","h":"<hex SHA-1>","s":2}.
  return R"({"n":")" + name + R"(","h":")" + hexSha1(content) + R"(","s":)" + std::to_string(content.size()) + "}";
}

std::set<std::string> lookUpUntil(const TestHosts& hosts, int k, const std::string& digests,
                                  const std::set<std::string>& expected) {
  std::set<std::string> offers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (offers != expected && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> command = {"/usr/bin/env", "ORX_DIGESTS=" + digests};
    for (const std::string& argument : disabledTestsOfThisProgram("DISABLED_ShareHostLookup.*")) command.push_back(argument);
    ChildProcess lookup(hosts.onHost(k, command));
    lookup.finish();
    // Only the latest run's offer lines count, and the last set is returned even when the deadline
    // passes without a match.
    offers.clear();
    std::istringstream lines(lookup.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("offer ")) offers.insert(line.substr(6));
    }
  }
  return offers;
}
