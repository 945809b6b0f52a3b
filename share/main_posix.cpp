#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "share/share_host.h"
#include "support/text.h"

namespace {

// Every connection holds a descriptor, and a share that serves a whole LAN can hold more than the
// usual soft limit of 1024: it takes what the hard limit allows, up to a bound.
void raiseDescriptorLimit() {
  constexpr rlim_t kEnough = 65536;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kEnough) return;
  limit.rlim_cur = std::min(limit.rlim_max, kEnough);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// The command line arrives as UTF-8 on Linux.
int main(int argc, char** argv) {
  raiseDescriptorLimit();
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(fromUtf8(argv[i]));
  return runShareHost(arguments);
}
