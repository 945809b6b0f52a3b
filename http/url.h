#pragma once
// The parts of an "http://host:port/path?query" URL as the HTTP client uses them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct wUrl {
  std::u16string url;
  std::u16string scheme;  // up to and including "://", lower-cased; empty when there is none
  std::u16string host;    // lower-cased, without the port
  uint16_t port = 0;      // explicit, else the scheme's default, else 0
  std::u16string pathAndQuery;
  std::u16string path;
  std::u16string query;
  std::map<std::u16string, std::vector<std::u16string>> queryParameters;  // percent-decoded
};

// Empty when the host is empty or an explicit port exceeds 65535.
std::optional<wUrl> parseUrl(std::u16string_view url);

// Lower-cases A-Z only, leaving every other unit as it is.
std::u16string asciiLower(std::u16string_view text);
// Compares A-Z and a-z as equal.
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool lessIgnoreCase(std::u16string_view a, std::u16string_view b);
bool startsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix);

// The order of header names: A-Z and a-z compare as equal, and a prefix comes first.
struct wCaseInsensitiveLess {
  bool operator()(std::u16string_view a, std::u16string_view b) const { return lessIgnoreCase(a, b); }
  using is_transparent = void;
};
