#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/net/net_test.h"

namespace {

int highestOpenDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

}  // namespace

// A limit a little above the highest descriptor keeps the fillers few: every free number below it is
// taken, so the next descriptor the process asks for fails with EMFILE.
DescriptorsTaken::DescriptorsTaken(int spare) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  previousLimit_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 16);
  if (limit.rlim_cur >= previousLimit_ || setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  for (int filler; (filler = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(filler);
  for (int i = 0; i < spare && !fillers_.empty(); ++i) {
    close(fillers_.back());
    fillers_.pop_back();
  }
  taken_ = true;
}

DescriptorsTaken::~DescriptorsTaken() { giveBack(); }

void DescriptorsTaken::giveBack() {
  for (const int filler : fillers_) close(filler);
  fillers_.clear();
  if (!taken_) return;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(previousLimit_);
  setrlimit(RLIMIT_NOFILE, &limit);
  taken_ = false;
}
