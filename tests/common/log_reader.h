#pragma once
// Reads back what the logger wrote under a program folder's "_logs".
#include <filesystem>
#include <string>
#include <vector>

// The messages of every log file in folder/_logs and the folders below it (OrxShare's own), in the
// order of their paths (so oldest first for each program), without their time prefix.
std::vector<std::string> logMessages(const std::filesystem::path& folder);
