/*
 * Tests the text helpers: conversion between UTF-8, UTF-16 and ANSI, percent coding, hex, Base64
 * of a SHA-1 digest, and the string operations replaceAll, trim, split and the integer parsers.
 * Most tests walk a table of cases under SCOPED_TRACE, so a failure names its case. Ill-formed
 * input in either encoding must become U+FFFD replacement characters. Megabyte inputs of random
 * data check that each conversion ends, stays within a size bound and round-trips once repaired.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace std::string_literals;

namespace {

// Holds a case name for the trace and two texts that must convert exactly into each other.
struct ConversionCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Both directions give the other column exactly.
const ConversionCase kWellFormed[] = {
    {"empty", "", u""},
    {"ascii", "abc", u"abc"},
    {"nul in the middle", "a\0b"s, u"a\0b"s},
    {"last one-byte", "\x7F", u"\x7F"},
    {"first two-byte", "\xC2\x80", u"\x0080"},
    {"e acute", "\xC3\xA9", u"\u00E9"},
    {"last two-byte", "\xDF\xBF", u"\u07FF"},
    {"first three-byte", "\xE0\xA0\x80", u"\u0800"},
    {"euro", "\xE2\x82\xAC", u"\u20AC"},
    {"below the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"above the surrogates", "\xEE\x80\x80", u"\uE000"},
    {"last three-byte", "\xEF\xBF\xBF", u"\uFFFF"},
    {"first four-byte", "\xF0\x90\x80\x80", u"\U00010000"},
    {"emoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\U0001F600z"},
};

// Each maximal ill-formed subpart becomes one U+FFFD; decoding resumes at the byte that broke it.
// Some cases are the system's own on Windows: wine takes a lead byte and an out-of-range second byte
// as one subpart, and replaces a sequence that the end of the input cuts short together with the
// bytes after it by a single U+FFFD.
struct IllFormedCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  // When set, a case on Windows only needs to start with U+FFFD and be no longer than the utf16
  // column.
  bool systemsOwnOnWindows = false;
};

// For example, "\xC3\xC3\xA9": the first C3 is cut off by another lead byte and becomes one
// U+FFFD, then decoding restarts at the second C3 and gives é. In "\xE0\x80\xAF", E0 cannot take
// 80 as its second byte, so each of the three bytes is its own subpart.
const IllFormedCase kIllFormedUtf8[] = {
    {"stray continuation", "\x80", u"\uFFFD"},
    {"two stray continuations", "a\x80\xBF" "b", u"a\uFFFD\uFFFDb"},
    {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong two-byte C1", "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", true},
    {"overlong four-byte", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD", true},
    {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", true},
    {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD", true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", true},
    {"lead F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"bytes FE FF", "\xFE\xFF", u"\uFFFD\uFFFD"},
    {"two-byte cut at the end", "a\xC3", u"a\uFFFD"},
    {"three-byte cut at the end", "\xE2\x82", u"\uFFFD"},
    {"four-byte cut at the end", "\xF0\x9F\x98", u"\uFFFD"},
    {"three-byte cut by a letter", "\xE2\x82" "A", u"\uFFFDA"},
    {"four-byte cut by a letter", "\xF0\x9F\x98" "A", u"\uFFFDA"},
    {"four-byte cut by a letter near the end", "\xF0\x9F" "A", u"\uFFFDA", true},
    {"bad second byte near the end", "\xF0\x8F" "A", u"\uFFFD\uFFFDA", true},
    {"lead cut by a lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
    {"three-byte cut by a sequence", "\xE2\x82\xE2\x82\xAC", u"\uFFFD\u20AC"},
    {"cut by a nul", "\xE2\0x"s, u"\uFFFD\0x"s},
};

// Only toUtf8 is checked with these. Each unpaired surrogate becomes EF BF BD, the bytes of
// U+FFFD, while a proper pair right after a lone high surrogate still encodes as its four bytes.
const ConversionCase kIllFormedUtf16[] = {
    {"lone high surrogate", "\xEF\xBF\xBD", u"\xD800"},
    {"lone low surrogate", "\xEF\xBF\xBD", u"\xDC00"},
    {"lone surrogate between letters", "a\xEF\xBF\xBD" "b", u"a\xD800" u"b"},
    {"high surrogate at the end", "a\xEF\xBF\xBD", u"a\xDBFF"},
    {"reversed pair", "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDC00\xD800"},
    {"high surrogate before a pair", "\xEF\xBF\xBD\xF0\x90\x80\x80", u"\xD800\xD800\xDC00"},
    {"high surrogate before a nul", "\xEF\xBF\xBD\0"s, u"\xD800\0"s},
};

TEST(TextConversion, WellFormedTextConvertsBothWays) {
  for (const auto& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    // Both directions are checked, so each table row must be an exact inverse pair.
    EXPECT_EQ(fromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  }
}

TEST(TextConversion, IllFormedUtf8BecomesReplacementCharacters) {
  for (const auto& c : kIllFormedUtf8) {
    SCOPED_TRACE(c.name);
    const std::u16string text = fromUtf8(c.utf8);
#ifdef _WIN32
    // On Windows these cases accept the system's grouping of replacement characters, so only the
    // first character and an upper bound on the length are checked.
    if (c.systemsOwnOnWindows) {
      EXPECT_TRUE(text.starts_with(u'\uFFFD'));
      EXPECT_LE(text.size(), c.utf16.size());
      continue;
    }
#endif
    EXPECT_EQ(text, c.utf16);
  }
}

TEST(TextConversion, LoneSurrogatesBecomeReplacementCharacters) {
  for (const auto& c : kIllFormedUtf16) {
    SCOPED_TRACE(c.name);
    // Only this direction can be checked, because the utf8 column holds U+FFFD rather than the
    // surrogate it replaced.
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  }
}

// The ANSI code page differs between Windows systems; ASCII survives in every one of them.
TEST(TextConversion, AnsiKeepsAscii) {
  const std::string ascii = "Thread 1: ~!@#$%^&*()_+{}|";
  EXPECT_EQ(fromAnsi(ascii), fromUtf8(ascii));
  EXPECT_EQ(toAnsi(fromUtf8(ascii)), ascii);
  EXPECT_EQ(fromAnsi(""), u"");
  EXPECT_EQ(toAnsi(u""), "");
#ifndef _WIN32
  // On other systems fromAnsi and toAnsi are expected to act as UTF-8, so the euro sign keeps its
  // three bytes.
  EXPECT_EQ(fromAnsi("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(toAnsi(u"\u20AC"), "\xE2\x82\xAC");
#endif
}

// 1 << 20 is 1048576 units or bytes.
constexpr size_t kMegabyte = 1 << 20;

// Random bytes are mostly ill-formed: the conversion must end, never grow the text, and give UTF-16
// that converts back and forth unchanged.
TEST(TextConversion, MegabyteOfRandomBytes) {
  std::mt19937 generator(7);
  std::string bytes(kMegabyte, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  const std::u16string text = fromUtf8(bytes);
  // No bytes decode to more units than they occupy: four bytes give one surrogate pair, and each
  // bad subpart gives a single U+FFFD.
  EXPECT_LE(text.size(), bytes.size());
  EXPECT_GT(text.size(), 0u);
  // After one pass the text is repaired, so a second trip through UTF-8 must leave it unchanged.
  EXPECT_EQ(fromUtf8(toUtf8(text)), text);
}

TEST(TextConversion, MegabyteOfRandomUnits) {
  std::mt19937 generator(11);
  std::u16string units(kMegabyte, u'\0');
  for (char16_t& unit : units) unit = static_cast<char16_t>(generator());
  const std::string bytes = toUtf8(units);
  // Each unit costs at most three bytes: BMP characters take one to three, a lone surrogate takes
  // the three of U+FFFD, and a pair takes four for two units.
  EXPECT_LE(bytes.size(), 3 * units.size());
  const std::u16string repaired = fromUtf8(bytes);
  // Repair only swaps each lone surrogate for U+FFFD, one unit for one unit, so the length is
  // kept.
  EXPECT_EQ(repaired.size(), units.size());
  EXPECT_EQ(toUtf8(repaired), bytes);
}

TEST(TextConversion, MegabyteOfWellFormedTextRoundTrips) {
  // The pattern holds a nul, two- and three-byte characters and a surrogate pair, and it is
  // repeated until the text reaches a megabyte.
  const std::u16string pattern = u"a\0\u00E9\u20AC\U0001F600"s;
  std::u16string text;
  while (text.size() < kMegabyte) text += pattern;
  EXPECT_EQ(fromUtf8(toUtf8(text)), text);
}

TEST(PercentCoding, Decode) {
  const struct {
    std::u16string encoded;
    std::u16string decoded;
  } cases[] = {
      {u"", u""},
      {u"a%2", u"a"},
      {u"a%", u"a"},
      {u"a%zz", u"a"},
      {u"a%2zb", u"a"},
      {u"a%z2b", u"a"},
      {u"a+b", u"a b"},
      {u"%2B", u"+"},
      {u"%41%62", u"Ab"},
      {u"%E2%82%AC", u"\u20AC"},
      {u"%e2%82%ac", u"\u20AC"},
      {u"caf%C3%A9%20ok", u"caf\u00E9 ok"},
      {u"%7B%22domains%22%3A%5B%5D%7D", u"{\"domains\":[]}"},
      {u"a%00b", u"a\0b"s},
      {u"\u0141", u"A"},
      {u"\u00E9", u"\uFFFD"},
      {u"%C3", u"\uFFFD"},
      {u"%C3%A9%E2%82", u"\u00E9\uFFFD"},
  };
  // As the table shows, + becomes a space and %XX with hex digits in either case becomes a byte. A
  // cut or non-hex escape ends the output. A raw unit keeps only its low byte (U+0141 gives A).
  // The bytes are then read as UTF-8, so a lone é byte or a cut sequence gives U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.encoded));
    EXPECT_EQ(percentDecode(c.encoded), c.decoded);
  }
}

TEST(PercentCoding, Encode) {
  const struct {
    std::u16string decoded;
    std::u16string encoded;
  } cases[] = {
      {u"", u""},
      {u"a b/\u00E9", u"a%20b%2F%C3%A9"},
      {u"AZaz09-._~", u"AZaz09-._~"},
      {u"+%&=?#", u"%2B%25%26%3D%3F%23"},
      {u"\u20AC\U0001F600", u"%E2%82%AC%F0%9F%98%80"},
      {u"a\0b"s, u"a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.decoded));
    // Only letters, digits and -._~ are left as they are, and every other UTF-8 byte becomes %XX
    // with uppercase hex. Each case must also decode back to its original.
    EXPECT_EQ(percentEncode(c.decoded), c.encoded);
    EXPECT_EQ(percentDecode(c.encoded), c.decoded);
  }
  // The lone surrogate is first replaced by U+FFFD, whose three UTF-8 bytes are then escaped.
  EXPECT_EQ(percentEncode(u"\xD800"), u"%EF%BF%BD");
}

TEST(PercentCoding, MegabyteOfRandomUnits) {
  std::mt19937 generator(13);
  std::u16string units(kMegabyte, u'\0');
  for (char16_t& unit : units) unit = static_cast<char16_t>(generator());
  const std::u16string decoded = percentDecode(units);
  EXPECT_LE(decoded.size(), units.size());
  // Repairing through UTF-8 first means the encode-then-decode trip is checked on text without
  // lone surrogates.
  const std::u16string repaired = fromUtf8(toUtf8(units));
  EXPECT_EQ(percentDecode(percentEncode(repaired)), repaired);
}

TEST(HexText, FromHex) {
  const struct {
    std::u16string text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {u"", {}},
      {u"a", {}},
      {u"a1G", {0xA1}},
      {u"zz", {0x00}},
      {u"g1", {0x01}},
      {u"0AFF", {0x0A, 0xFF}},
      {u"aBcD", {0xAB, 0xCD}},
      {u"\u0141\u0131", {0x00}},
      {u"0\0"s, {0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.text));
    // Characters are read in pairs, any unit that is not a hex digit counts as zero, and a lone
    // last unit is dropped. So "g1" gives 0x01, "zz" gives 0x00 and "a1G" gives only A1.
    EXPECT_EQ(fromHex(c.text), c.bytes);
  }
}

TEST(HexText, ToHex) {
  const struct {
    std::vector<uint8_t> bytes;
    std::u16string text;
  } cases[] = {
      {{}, u""},
      {{0x0A, 0xFF}, u"0AFF"},
      {{0x00, 0x01, 0x7F, 0x80, 0xAB}, u"00017F80AB"},
  };
  for (const auto& c : cases) {
    // toHex writes uppercase digits, and fromHex must turn each result back into the same bytes.
    EXPECT_EQ(toHex(c.bytes), c.text);
    EXPECT_EQ(fromHex(c.text), c.bytes);
  }
}

TEST(StringOperations, ReplaceAll) {
  const struct {
    std::u16string text, from, to, result;
  } cases[] = {
      {u"a/b/c", u"/", u"\\", u"a\\b\\c"},
      {u"/a//", u"/", u"\\", u"\\a\\\\"},
      {u"aaa", u"aa", u"b", u"ba"},
      {u"aXbX", u"X", u"XX", u"aXXbXX"},
      {u"abab", u"ab", u"", u""},
      {u"abc", u"x", u"y", u"abc"},
      {u"", u"a", u"b", u""},
      {u"abc", u"", u"x", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.text + u" " + c.from));
    // Matches are taken left to right without overlap, and inserted text is not searched again. So
    // "aaa" with aa to b gives "ba", and X to XX does not loop. An empty search string gives an
    // empty result.
    EXPECT_EQ(replaceAll(c.text, c.from, c.to), c.result);
  }
}

TEST(StringOperations, Trim) {
  const struct {
    std::u16string text, trimmed;
  } cases[] = {
      {u"", u""},
      {u" \t\n\v\f\r", u""},
      {u" \t\n\v\f\ra b\r\n ", u"a b"},
      {u"a", u"a"},
      {u"\u00A0a\0"s, u"\u00A0a\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.text));
    // Only the six ASCII whitespace characters are stripped; a no-break space and a trailing nul
    // stay.
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

TEST(StringOperations, Split) {
  const struct {
    std::u16string text, delimiter;
    bool trimParts, dropEmpty;
    size_t maxParts;
    std::vector<std::u16string_view> parts;
  } cases[] = {
      {u"a, b,,c", u",", true, true, kNoPartLimit, {u"a", u"b", u"c"}},
      {u"a, b,,c", u",", false, false, kNoPartLimit, {u"a", u" b", u"", u"c"}},
      {u"a, b,,c", u",", false, false, 2, {u"a", u" b,,c"}},
      {u"a, b,,c", u",", true, true, 2, {u"a", u"b,,c"}},
      {u"a, b,,c", u",", false, false, 1, {u"a, b,,c"}},
      {u" , ,a,b", u",", true, true, 2, {u"a", u"b"}},
      {u" , ", u",", false, true, kNoPartLimit, {u" ", u" "}},
      {u"", u",", false, false, kNoPartLimit, {}},
      {u"abc", u",", false, false, kNoPartLimit, {u"abc"}},
      {u"a,", u",", false, false, kNoPartLimit, {u"a", u""}},
      {u",", u",", false, true, kNoPartLimit, {}},
      {u"GET / HTTP/1.1\r\nHost: x\r\n\r\n", u"\r\n", false, false, kNoPartLimit,
       {u"GET / HTTP/1.1", u"Host: x", u"", u""}},
      {u"Host: a:80", u":", true, false, 2, {u"Host", u"a:80"}},
      {u"abc", u"", false, false, kNoPartLimit, {u"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.text + u" at " + c.delimiter));
    // Empty parts that are dropped do not count toward maxParts, and the last allowed part keeps
    // the rest of the text. With a limit of 2, " , ,a,b" gives "a" and "b". Empty text gives no
    // parts, and an empty delimiter leaves the whole text as one part.
    EXPECT_EQ(split(c.text, c.delimiter, c.trimParts, c.dropEmpty, c.maxParts), c.parts);
  }
}

TEST(StringOperations, ParseInteger) {
  const struct {
    std::u16string text;
    uint32_t base;
    int64_t value;
  } cases[] = {
      {u"", 10, 0},
      {u" \t\n\v\f\r", 10, 0},
      {u"+", 10, 0},
      {u"-", kAutomaticBase, 0},
      {u"\r\n 42", 10, 42},
      {u"12ab", 10, 12},
      {u"-17", 10, -17},
      {u"+17", 10, 17},
      {u"- 5", 10, 0},
      {u"--5", 10, 0},
      {u"123\0" u"456"s, 10, 123},
      {u" -0x1A", kAutomaticBase, -26},
      {u"0X1f", kAutomaticBase, 31},
      {u"0b101", kAutomaticBase, 5},
      {u"0B12", kAutomaticBase, 1},
      {u"017", kAutomaticBase, 17},
      {u"0x", kAutomaticBase, 0},
      {u"1A", 16, 26},
      {u"0x1A", 16, 0},
      {u"zZ", 36, 1295},
      {u"777", 8, 511},
      {u"10", 1, 0},
      {u"10", 37, 0},
      {u"\u0661", 10, 0},
      {u"9223372036854775807", 10, INT64_MAX},
      {u"-9223372036854775808", 10, INT64_MIN},
      {u"18446744073709551617", 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.text));
    // Leading whitespace and one sign are skipped, then digits are read until the first unit that
    // is not a digit. kAutomaticBase reads 0x as hex and 0b as binary, and otherwise decimal, so
    // "017" is 17. Bases outside 2 to 36 give 0. Past the 64-bit range the value wraps:
    // 18446744073709551617 is 2^64 + 1 and gives 1.
    EXPECT_EQ(parseInteger(c.text, c.base), c.value);
  }
}

TEST(StringOperations, ParseUnsigned32) {
  const struct {
    std::u16string text;
    uint32_t base;
    std::optional<uint32_t> value;
  } cases[] = {
      {u"200", 10, 200},
      {u" +0xC8 OK", kAutomaticBase, 200},
      {u"0b11001000", kAutomaticBase, 200},
      {u"404x", 10, 404},
      {u"", 10, 0},
      {u"-0", 10, 0},
      {u"4294967295", 10, UINT32_MAX},
      {u"4294967296", 10, std::nullopt},
      {u"4294967496", 10, std::nullopt},
      {u"18446744073709551816", 10, std::nullopt},
      {u"-1", 10, std::nullopt},
      {u"-4294967096", 10, std::nullopt},
      {u"0xFFFFFFFF", kAutomaticBase, UINT32_MAX},
      {u"0x1000000C8", kAutomaticBase, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.text));
    // The prefix rules are those of parseInteger, but any negative nonzero value, or any value
    // above UINT32_MAX, gives nullopt. This includes 4294967496 (2^32 + 200) and
    // 18446744073709551816 (2^64 + 200), which would leave 200 if they wrapped.
    EXPECT_EQ(parseUnsigned32(c.text, c.base), c.value);
  }
}

TEST(Base64, Digest) {
  Sha1Digest counting;
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  Sha1Digest ones;
  ones.fill(0xFF);
  const Sha1Digest abc = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                          0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  const struct {
    Sha1Digest digest;
    std::u16string text;
  } cases[] = {
      {Sha1Digest{}, u"AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {ones, u"//////////////////////////8="},
      {counting, u"AAECAwQFBgcICQoLDA0ODxAREhM="},
      {abc, u"qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
  };
  // Each 20-byte digest gives 28 characters: six full groups of three bytes, then two bytes padded
  // with one '='.
  for (const auto& c : cases) EXPECT_EQ(base64Digest(c.digest), c.text);
}

}  // namespace
