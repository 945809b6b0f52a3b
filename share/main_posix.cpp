#include <string>
#include <vector>

#include "share/share_host.h"
#include "support/text.h"

// The command line arrives as UTF-8 on Linux.
int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(fromUtf8(argv[i]));
  return runShareHost(arguments);
}
