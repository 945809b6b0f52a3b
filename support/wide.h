#pragma once
// UTF-16 text seen as wchar_t at the Win32 edge (wchar_t is 16 bits there).
#include <string>
#include <string_view>

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t));
inline const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline std::u16string_view fromWide(const wchar_t* text, size_t length) {
  return {reinterpret_cast<const char16_t*>(text), length};
}
inline std::u16string_view fromWide(const wchar_t* text) {
  return {reinterpret_cast<const char16_t*>(text), std::char_traits<wchar_t>::length(text)};
}
#endif
