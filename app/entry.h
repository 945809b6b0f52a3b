#pragma once
#include <span>
#include <string>

// One start of the updater: arguments[0] is the program, arguments[1] the percent-encoded JSON text.
// Always returns 0.
int runEntry(std::span<const std::u16string> arguments);
