/*
 * Hands the wide command-line arguments, as UTF-16 strings, to runEntry and returns its result.
 */
#include <string>
#include <vector>

#include "app/entry.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return runEntry(arguments);
}
