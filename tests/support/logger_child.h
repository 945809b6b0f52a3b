#pragma once
// Runs one test of this program as a child whose standard output is a pipe that nobody reads.
#include <filesystem>
#include <string>

// The child finds the folder in this environment variable.
constexpr const char* kChildFolderVariable = "ORX_LOGGER_CHILD_FOLDER";

// The child's exit code; -1 when it could not be started or had not ended after a minute (it is then
// killed).
int runWithUnreadStandardOutput(const std::string& testName, const std::filesystem::path& folder);
