#pragma once
// The releases the fleet goes through, and helpers to wait for what the runs do.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Relative path to content.
using Contents = std::map<std::string, std::string>;

// Bytes that do not compress, the same for the same seed.
std::string randomBytes(size_t size, uint32_t seed);

// What every host holds before the first update.
Contents releaseZero();
// Changes app/big.bin, app/core.bin and lib/plugin.so, adds docs/readme.txt, keeps config/settings.ini.
Contents releaseOne();
// Changes app/core.bin and config/settings.ini of release one and drops lib/plugin.so.
Contents releaseTwo();

// Writes the files into folder, creating their folders.
void writeFolder(const std::filesystem::path& folder, const Contents& files);
// Relative path to SHA-1 (upper-case hexadecimal), as filesOf gives it.
std::map<std::string, std::string> digestsOf(const Contents& files);
// The SHA-1 of a file's content, as the staged file's name.
std::string digestOf(const Contents& files, const std::string& name);

// The staged files of a folder ("_update"), by name, each with whether its content has that digest.
std::map<std::string, bool> stagedFiles(const std::filesystem::path& installation);

// Polls condition until it holds; false after a minute.
bool waitUntil(const std::function<bool()>& condition);

// The position of the first line equal to line at or after from; lines.size() when there is none.
size_t findLine(const std::vector<std::string>& lines, const std::string& line, size_t from = 0);
