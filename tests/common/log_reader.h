#pragma once
// Reads back what the logger wrote under a program folder's "_logs".
#include <filesystem>
#include <string>
#include <vector>

// The messages of every log file in folder/_logs, oldest file first, without their time prefix.
std::vector<std::string> logMessages(const std::filesystem::path& folder);
