#pragma once
// Helpers of the whole-program runs: digests and manifest entries of test contents, and lookups run on
// a test host until the expected peers answer.
#include <set>
#include <string>
#include <string_view>

#include "tests/common/engine_environment.h"
#include "tests/common/temp_dir.h"

class TestHosts;

// A folder holding a copy of OrxShare.
struct ShareFolder {
  ShareFolder();
  std::string program() const;
  TempDir folder;
};

// A manifest's file entry {"n","h","s"} for a file named name holding content.
std::string fileEntry(const std::string& name, std::string_view content);

// Runs a lookup of the digests (hexadecimal, comma-separated) on host k until the offers "DIGEST
// ADDRESS:PORT" equal expected or a minute has passed; returns the offers of the last try. The lookup
// is this program's disabled test DISABLED_ShareHostLookup.LookUp.
std::set<std::string> lookUpUntil(const TestHosts& hosts, int k, const std::string& digests,
                                  const std::set<std::string>& expected);
