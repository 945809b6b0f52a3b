/*
 * Maps the text conversions onto the Win32 converters: CP_UTF8 for the UTF-8 functions and CP_ACP
 * for the ANSI ones. Each conversion first asks the converter for the output length, then converts
 * into a buffer of that size and trims it to what was written. Empty input, input longer than an
 * int can count and any converter failure all give an empty string.
 */
#include <windows.h>

#include <climits>

#include "support/text.h"

namespace {

// The length goes to the converter as an int; a larger string cannot be passed as a counted one
// (-1 would mean NUL-terminated), so it counts as unconvertible.
bool fitsConverter(size_t length) { return length > 0 && length <= INT_MAX; }

std::string toCodePage(std::u16string_view text, UINT codePage) {
  if (!fitsConverter(text.size())) return {};
  const auto* units = reinterpret_cast<const wchar_t*>(text.data());
  const int unitCount = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(codePage, 0, units, unitCount, nullptr, 0, nullptr, nullptr);
  // Zero or negative means the converter failed or had nothing to produce.
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  const int written = WideCharToMultiByte(codePage, 0, units, unitCount, out.data(), length, nullptr, nullptr);
  // A failed second call leaves an empty string rather than a buffer of NUL units.
  out.resize(static_cast<size_t>(written > 0 ? written : 0));
  return out;
}

std::u16string fromCodePage(std::string_view text, UINT codePage) {
  if (!fitsConverter(text.size())) return {};
  const int byteCount = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(codePage, 0, text.data(), byteCount, nullptr, 0);
  if (length <= 0) return {};
  std::u16string out(static_cast<size_t>(length), u'\0');
  const int written =
      MultiByteToWideChar(codePage, 0, text.data(), byteCount, reinterpret_cast<wchar_t*>(out.data()), length);
  out.resize(static_cast<size_t>(written > 0 ? written : 0));
  return out;
}

}  // namespace

std::string toUtf8(std::u16string_view text) { return toCodePage(text, CP_UTF8); }

std::u16string fromUtf8(std::string_view text) { return fromCodePage(text, CP_UTF8); }

std::string toAnsi(std::u16string_view text) { return toCodePage(text, CP_ACP); }

std::u16string fromAnsi(std::string_view text) { return fromCodePage(text, CP_ACP); }
