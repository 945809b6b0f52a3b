/*
 * Implements the platform-independent text helpers: percent-coding, hex conversion, substring
 * replacement, trimming and splitting of views, integer parsing and Base64 of a SHA-1 digest.
 * percentDecode and percentEncode work on UTF-8 bytes through fromUtf8 and toUtf8, while their
 * inputs and outputs are UTF-16. digitValue serves the hex checks, fromHex and the integer reader
 * alike. It maps every non-digit to 36, so one comparison against the base rejects it. trim and
 * split return views into the caller's text, which must outlive them.
 */
#include "support/text.h"

namespace {

constexpr char16_t kUpperHexDigits[] = u"0123456789ABCDEF";

// Value of a digit 0-9, A-Z or a-z (10-35); anything else is out of every base's range.
uint32_t digitValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'A' && unit <= u'Z') return unit - u'A' + 10;
  if (unit >= u'a' && unit <= u'z') return unit - u'a' + 10;
  return 36;
}

bool isHexDigit(char16_t unit) { return digitValue(unit) < 16; }

// Tab, line feed, vertical tab, form feed and carriage return (9-13) count as blank, and so does
// space.
bool isBlank(char16_t unit) { return (unit >= 9 && unit <= 13) || unit == 32; }

bool isUnreserved(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

bool startsWithEither(std::u16string_view text, std::u16string_view lower, std::u16string_view upper) {
  return text.starts_with(lower) || text.starts_with(upper);
}

}  // namespace

std::u16string percentDecode(std::u16string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'%') {
      // A '%' without two hex digits after it ends decoding: the bytes so far are converted and
      // the rest is dropped, so "a%2" gives "a".
      if (text.size() - i < 3 || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) break;
      // For example, "%C3%A9" gives the bytes C3 A9, which fromUtf8 turns into U+00E9.
      bytes.push_back(static_cast<char>(digitValue(text[i + 1]) << 4 | digitValue(text[i + 2])));
      i += 2;
    } else if (unit == u'+') {
      bytes.push_back(' ');
    } else {
      // Any other unit keeps only its low 8 bits, as one byte.
      bytes.push_back(static_cast<char>(unit & 0xFF));
    }
  }
  return fromUtf8(bytes);
}

std::u16string percentEncode(std::u16string_view text) {
  std::u16string encoded;
  // Works on the UTF-8 bytes, so U+00E9 becomes "%C3%A9". Space becomes "%20", not '+'.
  for (const char character : toUtf8(text)) {
    const auto byte = static_cast<uint8_t>(character);
    if (isUnreserved(byte)) {
      encoded.push_back(byte);
    } else {
      encoded.push_back(u'%');
      encoded.push_back(kUpperHexDigits[byte >> 4]);
      encoded.push_back(kUpperHexDigits[byte & 0xF]);
    }
  }
  return encoded;
}

std::vector<uint8_t> fromHex(std::u16string_view text) {
  const auto nibble = [](char16_t unit) { return isHexDigit(unit) ? digitValue(unit) : 0; };
  // An odd last digit is ignored, and a non-hex digit reads as 0: "1G3" gives the one byte 0x10.
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return bytes;
}

std::u16string toHex(std::span<const uint8_t> bytes) {
  std::u16string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    text.push_back(kUpperHexDigits[byte >> 4]);
    text.push_back(kUpperHexDigits[byte & 0xF]);
  }
  return text;
}

std::u16string replaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
  // An empty pattern gives an empty string, not the text unchanged.
  if (from.empty()) return {};
  std::u16string result;
  size_t start = 0;
  // Each search resumes after the previous match, so matches never overlap: replacing "aa" in
  // "aaa" with "b" gives "ba".
  for (size_t found = text.find(from); found != text.npos; found = text.find(from, start)) {
    result.append(text.substr(start, found - start)).append(to);
    start = found + from.size();
  }
  return result.append(text.substr(start));
}

std::u16string_view trim(std::u16string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// An empty delimiter never matches, so the whole view is one part.
std::vector<std::u16string_view> split(std::u16string_view text, std::u16string_view delimiter, bool trimParts,
                                       bool dropEmpty, size_t maxParts) {
  std::vector<std::u16string_view> parts;
  const auto add = [&](std::u16string_view part) {
    if (trimParts) part = trim(part);
    if (!dropEmpty || !part.empty()) parts.push_back(part);
  };
  // Empty text gives no parts, even when empty parts are kept.
  if (text.empty()) return parts;
  size_t start = 0;
  size_t found = delimiter.empty() ? text.npos : text.find(delimiter);
  // The last part takes the rest of the text, delimiters included, so "a,b,c" with maxParts 2
  // gives "a" and "b,c". Dropped empty parts do not count toward the limit.
  while (found != text.npos && parts.size() < maxParts - 1) {
    add(text.substr(start, found - start));
    start = found + delimiter.size();
    found = text.find(delimiter, start);
  }
  add(text.substr(start));
  return parts;
}

namespace {

struct IntegerText {
  bool negative = false;
  uint64_t magnitude = 0;  // wrapped modulo 2^64 when overflowed
  bool overflowed = false;
};

// Accumulates in unsigned arithmetic: overflow wraps instead of being undefined, and is recorded.
IntegerText readInteger(std::u16string_view text, uint32_t base) {
  IntegerText result;
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
    result.negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  if (base == kAutomaticBase) {
    base = 10;
    // Only the 0x and 0b prefixes are recognised. Without one the base is 10, and a leading 0 does
    // not mean octal.
    if (startsWithEither(text, u"0x", u"0X")) base = 16;
    if (startsWithEither(text, u"0b", u"0B")) base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  // Any other base gives the default result: zero, not negative, not overflowed.
  if (base < 2 || base > 36) return {};
  for (const char16_t unit : text) {
    const uint32_t digit = digitValue(unit);
    // Reading stops at the first unit that is not a digit of the base. Trailing text is ignored,
    // and no digits at all gives 0.
    if (digit >= base) break;
    // Tests before multiplying whether magnitude * base + digit would pass UINT64_MAX. The wrapped
    // value is still kept.
    if (result.magnitude > (UINT64_MAX - digit) / base) result.overflowed = true;
    result.magnitude = result.magnitude * base + digit;
  }
  return result;
}

}  // namespace

int64_t parseInteger(std::u16string_view text, uint32_t base) {
  const IntegerText integer = readInteger(text, base);
  // Negation happens in unsigned arithmetic and the cast wraps: "-5" gives 2^64 - 5, which reads
  // back as -5.
  return static_cast<int64_t>(integer.negative ? 0 - integer.magnitude : integer.magnitude);
}

std::optional<uint32_t> parseUnsigned32(std::u16string_view text, uint32_t base) {
  const IntegerText integer = readInteger(text, base);
  // "-0" is accepted and gives 0.
  if (integer.overflowed || integer.magnitude > UINT32_MAX || (integer.negative && integer.magnitude != 0)) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(integer.magnitude);
}

std::u16string base64Digest(const Sha1Digest& digest) {
  constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::u16string text;
  text.reserve(28);
  size_t i = 0;
  // 20 bytes make six full groups of three (18 bytes, 24 characters). The two bytes left over give
  // three characters and one '=', 28 characters in all.
  for (; i + 3 <= digest.size(); i += 3) {
    const uint32_t group = digest[i] << 16 | digest[i + 1] << 8 | digest[i + 2];
    for (const int shift : {18, 12, 6, 0}) text.push_back(kAlphabet[group >> shift & 63]);
  }
  const uint32_t tail = digest[i] << 16 | digest[i + 1] << 8;
  for (const int shift : {18, 12, 6}) text.push_back(kAlphabet[tail >> shift & 63]);
  text.push_back(u'=');
  return text;
}
