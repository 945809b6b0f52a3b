#pragma once
// The process's running log: a daily UTF-8 file under "_logs" beside the executable, echoed to the
// console. Any thread may log once the logger is started.
#include <string>
#include <string_view>

#include "support/format.h"

void startLogger(std::u16string_view name);
void stopLogger();
void logLine(std::u16string_view text);
void logLineAnsi(std::string_view text);

template <typename... Args>
void logFormat(std::u16string_view pattern, const Args&... args) {
  std::u16string text = formatText(pattern, args...);
  logLine(std::u16string_view(text.c_str()));  // the text up to its first NUL
}
