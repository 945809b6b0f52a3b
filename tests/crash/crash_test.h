#pragma once
// What the crash tests need from each platform: its crashes, a child process to crash, and a look at
// the dump.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct CrashCase {
  std::string kind;  // what the child does, see crashAsAsked
  uint32_t code = 0;
  std::vector<uint64_t> parameters;
  uint32_t end = 0;  // the child's terminating signal (Linux) or exit code (Windows)
  std::string frame;  // a function the dump's backtrace must show
};

struct CrashChildEnd {
  uint32_t processId = 0;
  uint32_t end = 0;
};

// The function that faults by writing to address 16.
[[gnu::noinline]] void writeToAddress16();
std::vector<CrashCase> platformCrashCases();
// Runs this test program's child test with the kind and the folder of its fake executable, and waits.
CrashChildEnd runCrashChild(const std::string& kind, const std::filesystem::path& folder);
// The platform's own crashes; does nothing for a kind it does not know.
void crashAsAsked(const std::string& kind);
// Checks what only the platform's tools can tell of a dump.
void checkDump(const std::filesystem::path& dump, const CrashCase& crash);
