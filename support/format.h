/*
 * Formats a UTF-16 pattern with {fmt} at run time, so a malformed pattern throws fmt::format_error
 * instead of failing compilation.
 */
#pragma once
// Formats UTF-16 patterns ("{}", "{:08X}", "{:.128g}") with {fmt}.
#include <string>
#include <string_view>

#include <fmt/xchar.h>

template <typename... Args>
std::u16string formatText(std::u16string_view pattern, const Args&... args) {
  return fmt::vformat(fmt::basic_string_view<char16_t>(pattern.data(), pattern.size()),
                      fmt::make_format_args<fmt::buffer_context<char16_t>>(args...));
}
