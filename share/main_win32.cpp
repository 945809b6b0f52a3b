/*
 * Windows entry point: passes the wide command line, read as UTF-16 units, to runShareHost.
 */
#include <string>
#include <vector>

#include "share/share_host.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return runShareHost(arguments);
}
