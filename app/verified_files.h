#pragma once
// "_state/verified-files": the staged files an apply puts in place, each with the digest this run
// verified and the identity of the file (volume, file number, size, modification time). OrxShare takes
// the digest of a file whose identity matches a line instead of reading the file again; a rename into
// place keeps the identity, and any later change to the file changes it.
#include <cstdint>
#include <string>
#include <vector>

// A staged file as the journal knows it: the digest it was verified against, its name in "_update"
// relative to the program folder (native separators), and the identity it had when verified.
struct wVerifiedFile {
  std::vector<uint8_t> hash;
  std::u16string source;
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
};

// The file's name, relative to the program folder.
std::u16string verifiedFilesName();
// One line per staged file that is still the file that was verified ("<DIGEST> <SIZE> <VOLUME> <FILE>
// <LASTWRITETIME>"), opened beneath the program folder as OrxShare opens it. Files that are gone or no
// longer the same file are left out.
std::string verifiedFilesText(const std::vector<wVerifiedFile>& files);
// Replaces the file atomically, readable by every user; 0 or the error code.
uint32_t writeVerifiedFiles(const std::vector<wVerifiedFile>& files);
