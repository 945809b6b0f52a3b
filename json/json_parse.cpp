// The JSON parser: recursive descent directly on the caller's zero-terminated UTF-16 text,
// without a tokenizer and without copying the input. It never reads past the terminating zero: every
// look-ahead stops at the first unit that does not match, and the zero matches nothing.
#include "json/json.h"

#include <charconv>
#include <limits>
#include <string>

namespace {

inline bool isJsonSpace(char16_t c) { return c == 32 || (c >= 9 && c <= 13); }

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The correctly rounded value of a run of digits with at most one point (the parser has checked it):
// infinity when it is too large for a double, zero when too small.
double roundedValue(const char16_t* begin, const char16_t* end) {
  std::string text;  // digits and a point: every unit is ASCII
  text.reserve(static_cast<size_t>(end - begin));
  for (const char16_t* unit = begin; unit < end; ++unit) text.push_back(static_cast<char>(*unit));
  double value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc::result_out_of_range) return value;
  const bool large = text.find_first_not_of("0") < text.find('.');
  return large ? std::numeric_limits<double>::infinity() : 0.0;
}

inline int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Matches a word (true, false, null) unit by unit: a mismatch, the zero included, stops the comparison
// before anything further is read.
inline bool matchWord(const char16_t* p, const char16_t* word) {
  for (; *word; ++p, ++word) {
    if (*p != *word) return false;
  }
  return true;
}

// The cursor is kept in a local (register) and written back by the public entries. depth counts the
// arrays and objects currently open; one more than kJsonMaxDepth (512) fails the parse, so the recursion
// (two frames per level, under 0.5 KB with g++ and mingw-w64 at any optimisation: about 200 KB at the
// limit) stays far within any thread's stack, also a 1 MB Windows thread stack.
class Parser {
 public:
  explicit Parser(const char16_t* text) : p(text) {}

  const char16_t* p;

  void skipSpace() {
    while (isJsonSpace(*p)) ++p;
  }

  wJsonHandle value() {
    skipSpace();
    switch (*p) {
      case u't':
        if (matchWord(p, u"true")) {
          p += 4;
          return std::make_shared<wJsonBoolean>(true);
        }
        return nullptr;
      case u'f':
        if (matchWord(p, u"false")) {
          p += 5;
          return std::make_shared<wJsonBoolean>(false);
        }
        return nullptr;
      case u'n':
        if (matchWord(p, u"null")) {
          p += 4;
          return std::make_shared<wJsonNull>();
        }
        return nullptr;
      case u'-':
      case u'.':
      case u'0':
      case u'1':
      case u'2':
      case u'3':
      case u'4':
      case u'5':
      case u'6':
      case u'7':
      case u'8':
      case u'9':
        return number();
      case u'{':
        return object();
      case u'[':
        return array();
      case u'"':
      case u'\'':
        return string();
      default:
        return nullptr;
    }
  }

  std::shared_ptr<wJsonNumber> number() {
    double value;
    if (!numberValue(value)) return nullptr;
    return std::make_shared<wJsonNumber>(value);
  }

  // The value of the digits is correctly rounded, as any strict JSON parser reads them, so that every
  // number the writer writes reads back as the same double. While the digits fit below 2^53 and at most
  // 22 follow the point, mantissa and divisor (a power of ten) are exact doubles and one division rounds
  // correctly; longer runs go to std::from_chars.
  bool numberValue(double& result) {
    skipSpace();
    bool negative = false;
    if (*p == u'-') {
      negative = true;
      ++p;
    }
    constexpr uint64_t kExactLimit = (uint64_t{1} << 53) / 10 - 1;  // mantissa*10+9 stays below 2^53
    constexpr int kExactFractionDigits = 22;                        // 10^22 is the largest exact power
    const char16_t* const start = p;
    uint64_t mantissa = 0;
    bool exact = true;
    int fractionDigits = 0;
    bool point = false;
    bool digits = false;
    for (;; ++p) {
      const char16_t c = *p;
      if (c >= u'0' && c <= u'9') {
        digits = true;
        if (mantissa > kExactLimit) exact = false;
        mantissa = mantissa * 10 + static_cast<unsigned>(c - u'0');
        if (point) ++fractionDigits;
      } else if (c == u'.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (!digits) return false;
    const double value = exact && fractionDigits <= kExactFractionDigits
                             ? static_cast<double>(mantissa) / kPowersOfTen[fractionDigits]
                             : roundedValue(start, p);
    result = negative ? -value : value;
    return true;
  }

  bool stringValue(std::u16string& out) {
    skipSpace();
    const char16_t quote = *p;
    if (quote != u'"' && quote != u'\'') return false;
    ++p;
    // Fast path: no escape before the closing quote, the value is the run of units as it stands.
    const char16_t* start = p;
    while (*p != quote && *p != u'\\' && *p != 0) ++p;
    if (*p == quote) {
      out.assign(start, p);
      ++p;
      return true;
    }
    if (*p == 0) return false;
    // An escape: reserve up to the next occurrence of the quote character (or the end of the text).
    const char16_t* scan = p;
    while (*scan != quote && *scan != 0) ++scan;
    out.reserve(static_cast<size_t>(scan - start));
    out.assign(start, p);
    for (;;) {
      const char16_t c = *p;
      if (c == quote) {
        ++p;
        return true;
      }
      if (c == 0) return false;
      if (c != u'\\') {
        out.push_back(c);
        ++p;
        continue;
      }
      const char16_t e = p[1];
      char16_t unit;
      switch (e) {
        case u'"': unit = u'"'; break;
        case u'\'': unit = u'\''; break;
        case u'/': unit = u'/'; break;
        case u'\\': unit = u'\\'; break;
        case u'b': unit = 8; break;
        case u'f': unit = 12; break;
        case u'n': unit = 10; break;
        case u'r': unit = 13; break;
        case u't': unit = 9; break;
        case u'u': {
          unsigned code = 0;
          for (int i = 2; i < 6; ++i) {  // stops at the first non-hex unit, the zero included
            const int h = hexDigit(p[i]);
            if (h < 0) return false;
            code = code * 16 + static_cast<unsigned>(h);
          }
          out.push_back(static_cast<char16_t>(code));
          p += 6;
          continue;
        }
        default:
          return false;  // any other unit after the backslash, the end of the text included
      }
      out.push_back(unit);
      p += 2;
    }
  }

  std::shared_ptr<wJsonString> string() {
    std::u16string text;
    if (!stringValue(text)) return nullptr;
    return std::make_shared<wJsonString>(std::move(text));
  }

  std::shared_ptr<wJsonArray> array() {
    skipSpace();
    if (*p != u'[') return nullptr;
    if (depth >= kJsonMaxDepth) return nullptr;
    ++p;
    ++depth;
    auto result = std::make_shared<wJsonArray>();
    for (;;) {
      skipSpace();
      const char16_t c = *p;
      if (c == 0) return nullptr;
      if (c == u']') {
        ++p;
        break;
      }
      if (c == u',') {
        if (result->elements.empty()) return nullptr;
        ++p;
      }
      wJsonHandle element = value();
      if (!element) return nullptr;
      result->elements.push_back(std::move(element));
    }
    --depth;
    return result;
  }

  std::shared_ptr<wJsonObject> object() {
    skipSpace();
    if (*p != u'{') return nullptr;
    if (depth >= kJsonMaxDepth) return nullptr;
    ++p;
    ++depth;
    auto result = std::make_shared<wJsonObject>();
    bool first = true;
    for (;;) {
      skipSpace();
      const char16_t c = *p;
      if (c == 0) return nullptr;
      if (c == u'}') {
        ++p;
        break;
      }
      if (c == u',') {
        if (first) return nullptr;
        ++p;
      }
      first = false;
      std::u16string name;
      if (!stringValue(name)) return nullptr;
      skipSpace();
      if (*p != u':') return nullptr;
      ++p;
      wJsonHandle member = value();
      if (!member) return nullptr;
      // The hint makes names that arrive in order (as written by toString) cheap; any other position and
      // a repeated name (later value wins) are handled as by a plain insert_or_assign.
      result->members.insert_or_assign(result->members.end(), std::move(name), std::move(member));
    }
    --depth;
    return result;
  }

 private:
  int depth = 0;
};

}  // namespace

std::shared_ptr<wJsonObject> parseObject(const char16_t*& cursor) {
  Parser parser(cursor);
  auto result = parser.object();
  cursor = parser.p;
  return result;
}

wJsonHandle parseValue(const char16_t*& cursor) {
  Parser parser(cursor);
  auto result = parser.value();
  cursor = parser.p;
  return result;
}

std::shared_ptr<wJsonArray> parseArray(const char16_t*& cursor) {
  Parser parser(cursor);
  auto result = parser.array();
  cursor = parser.p;
  return result;
}

std::shared_ptr<wJsonString> parseString(const char16_t*& cursor) {
  Parser parser(cursor);
  auto result = parser.string();
  cursor = parser.p;
  return result;
}

std::shared_ptr<wJsonNumber> parseNumber(const char16_t*& cursor) {
  Parser parser(cursor);
  auto result = parser.number();
  cursor = parser.p;
  return result;
}
