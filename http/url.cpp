/*
 * Splits URL text into scheme, host, port, path and decoded query parameters, and supplies the
 * ASCII-only case folding behind the case-insensitive helpers and the header order. parseUrl
 * lower-cases the scheme and host and takes the port from an explicit ":n", else from the scheme.
 */
#include "http/url.h"

#include <algorithm>

#include "support/text.h"

namespace {

// Folds only A-Z, so non-ASCII letters stay distinct in every comparison below.
char16_t lowerUnit(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit; }

// The scheme is matched with its "://", as parseUrl stores it; any other scheme, or none, gets
// port 0.
uint16_t defaultPort(std::u16string_view scheme) {
  if (scheme == u"ftp://") return 21;
  if (scheme == u"http://") return 80;
  if (scheme == u"https://") return 443;
  return 0;
}

std::map<std::u16string, std::vector<std::u16string>> parseQuery(std::u16string_view query) {
  std::map<std::u16string, std::vector<std::u16string>> parameters;
  for (const std::u16string_view piece : split(query, u"&", false, false)) {
    const size_t equals = piece.find(u'=');
    const std::u16string_view name = piece.substr(0, equals);
    const std::u16string_view value = equals == piece.npos ? std::u16string_view() : piece.substr(equals + 1);
    // A repeated name collects all its values, and a piece without "=" gets an empty value:
    // "a=1&a=2&b" yields a with 1 and 2, and b with one empty value.
    parameters[percentDecode(name)].push_back(percentDecode(value));
  }
  return parameters;
}

}  // namespace

std::u16string asciiLower(std::u16string_view text) {
  std::u16string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), lowerUnit);
  return lower;
}

bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return lowerUnit(x) == lowerUnit(y); });
}

bool lessIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return lowerUnit(x) < lowerUnit(y); });
}

bool startsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::optional<wUrl> parseUrl(std::u16string_view text) {
  wUrl url;
  url.url = text;
  size_t hostStart = 0;
  if (text.size() >= 3) {
    // Without "://", hostStart stays 0 and the text before the first "/" is the host, so
    // "localhost:8080/x" keeps port 8080.
    const size_t schemeEnd = text.find(u"://");
    if (schemeEnd != text.npos) {
      hostStart = schemeEnd + 3;
      url.scheme = asciiLower(text.substr(0, hostStart));
    }
  }
  const size_t pathStart = std::min(text.find(u'/', hostStart), text.size());
  url.host = asciiLower(text.substr(hostStart, pathStart - hostStart));
  url.port = defaultPort(url.scheme);
  const size_t colon = url.host.find(u':');
  if (colon != url.host.npos) {
    // In "h:8080", the text after the colon gives port 8080; text that does not parse, or a value
    // above 65535, fails the whole parse.
    const std::optional<uint32_t> port = parseUnsigned32(std::u16string_view(url.host).substr(colon + 1), 10);
    if (!port || *port > 65535) return std::nullopt;
    url.port = static_cast<uint16_t>(*port);
    url.host.resize(colon);
  }
  // Checked after the port is cut off, so ":80/x" is rejected.
  if (url.host.empty()) return std::nullopt;

  url.pathAndQuery = pathStart < text.size() ? text.substr(pathStart) : u"/";
  const size_t question = url.pathAndQuery.find(u'?');
  url.path = url.pathAndQuery.substr(0, question);
  if (question != url.pathAndQuery.npos) url.query = url.pathAndQuery.substr(question + 1);
  url.queryParameters = parseQuery(url.query);
  return url;
}
