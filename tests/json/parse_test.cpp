// The JSON parser: what parses (and into which tree), what fails, where the cursor stops,
// and how deep input is bounded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/format.h"

namespace {

// A compact canonical text of a tree for the tables: names and strings in double quotes with every unit
// outside printable ASCII (and the quote and backslash) as \uXXXX, numbers in the shortest form that reads
// back to the same double ("-0" for negative zero), no spaces.
std::u16string quoted(const std::u16string& text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
      out.push_back(c);
    } else {
      out += formatText(u"\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  return out + u"\"";
}

// Builds the canonical text recursively. An empty handle gives "<empty>", which the value tables
// use to stand for a failed parse.
std::u16string dump(const wJsonHandle& value) {
  if (!value) return u"<empty>";
  switch (value->type) {
    case wJsonType::Null:
      return u"null";
    case wJsonType::Boolean:
      return static_cast<const wJsonBoolean&>(*value).value ? u"true" : u"false";
    case wJsonType::Number:
      // Numbers use whatever "{}" formatting gives. The tables show large values in exponent form
      // here, such as 1.8446744073709552e+19, unlike the writer.
      return formatText(u"{}", static_cast<const wJsonNumber&>(*value).value);
    case wJsonType::String:
      return quoted(static_cast<const wJsonString&>(*value).value);
    case wJsonType::Array: {
      std::u16string out = u"[";
      for (const auto& element : static_cast<const wJsonArray&>(*value).elements) {
        // A size above 1 means something follows the opening bracket, so a comma goes before every
        // element but the first. This only works because dump never returns an empty text.
        if (out.size() > 1) out += u",";
        out += dump(element);
      }
      return out + u"]";
    }
    case wJsonType::Object: {
      std::u16string out = u"{";
      for (const auto& [name, member] : static_cast<const wJsonObject&>(*value).members) {
        if (out.size() > 1) out += u",";
        out += quoted(name) + u":" + dump(member);
      }
      return out + u"}";
    }
  }
  // Reached only when the type holds a value outside the six kinds handled above.
  return u"<bad type>";
}

// The text as a heap block of exactly its length plus the terminating zero, so that a read past the zero
// is a read past the block (which a sanitizer build reports).
struct ExactText {
  explicit ExactText(std::u16string_view text) : units(new char16_t[text.size() + 1]) {
    std::copy(text.begin(), text.end(), units.get());
    units[text.size()] = 0;
  }
  // Owned as an array, so it is released with delete[] when the ExactText goes out of scope.
  std::unique_ptr<char16_t[]> units;
};

// Lone surrogates cannot be written as universal character names in a u"" literal. They are
// spliced in as single units instead; 0xFFFF is handled the same way.
std::u16string unit(char16_t c) { return std::u16string(1, c); }

// ---- documents: parseObject on the whole text ----

struct GoodDocument {
  // The input handed to parseObject. It may carry trailing text after the object.
  std::u16string text;
  std::u16string tree;  // dump() of the result
  // Whether the written text reads back to the same tree: not when a number's exact decimal expansion is
  // long, because reading it back accumulates its many digits in double precision.
  bool readsBack = true;
};

// Shows what the parser tolerates: single quotes, missing commas and trailing text after the
// closing brace. A repeated name keeps its last value, so {"a":[1],"b":0,"a":{"c":null}} yields a
// = {"c":null}. "1.2.3" splits into 1.2 and .3.
const std::vector<GoodDocument> kGoodDocuments = {
    {u"{}", u"{}"},
    {u"{ }", u"{}"},
    {u"{\r\n}", u"{}"},
    {u" \t\n\v\f\r{ \t\n\v\f\r} ", u"{}"},
    {u"{\"a\":[]}", u"{\"a\":[]}"},
    {u"{\"a\":{}}", u"{\"a\":{}}"},
    {u"{\"a\":1} trailing text {", u"{\"a\":1}"},
    {u"{\"a\":1}}}", u"{\"a\":1}"},
    {u"{'a':'x'}", u"{\"a\":\"x\"}"},
    {u"{\"a\":\"it's\"}", u"{\"a\":\"it's\"}"},
    {u"{'a':'say \"hi\" and \\\"bye\\\"'}", u"{\"a\":\"say \\u0022hi\\u0022 and \\u0022bye\\u0022\"}"},
    {u"{'a\"b':1}", u"{\"a\\u0022b\":1}", false},  // names are written unescaped
    {u"{\"a\":1,\"a\":2}", u"{\"a\":2}"},
    {u"{\"a\":[1],\"b\":0,\"a\":{\"c\":null}}", u"{\"a\":{\"c\":null},\"b\":0}"},
    {u"{\"b\":1,\"a\":2}", u"{\"a\":2,\"b\":1}"},
    {u"{\"a\":1 \"b\":2}", u"{\"a\":1,\"b\":2}"},
    {u"{\"a\":1\"b\":2'c':3}", u"{\"a\":1,\"b\":2,\"c\":3}"},
    {u"{\"a\":[1 2]}", u"{\"a\":[1,2]}"},
    {u"{\"a\":[1 2 3]}", u"{\"a\":[1,2,3]}"},
    {u"{\"a\":[1.2.3]}", u"{\"a\":[1.2,0.3]}", false},
    {u"{\"a\":[\"x\"\"y\"{}[]true false null]}", u"{\"a\":[\"x\",\"y\",{},[],true,false,null]}"},
    {u"{\"a\":[[[]],[[1]]]}", u"{\"a\":[[[]],[[1]]]}"},
    {u"{ \"a\" : 1 , \"b\" : [ 1 , 2 ] }", u"{\"a\":1,\"b\":[1,2]}"},
    {u"{\"a\":true\"b\":false'c':null}", u"{\"a\":true,\"b\":false,\"c\":null}"},  // no delimiter after a word
    {u"{\"t\":true,\"f\":false,\"n\":null}", u"{\"f\":false,\"n\":null,\"t\":true}"},
    {u"{\"a\":-0}", u"{\"a\":-0}"},
    {u"{\"a\":0}", u"{\"a\":0}"},
    {u"{\"a\":.5}", u"{\"a\":0.5}"},
    {u"{\"a\":-.5}", u"{\"a\":-0.5}"},
    {u"{\"a\":5.}", u"{\"a\":5}"},
    {u"{\"a\":007}", u"{\"a\":7}"},
    {u"{\"a\":-3.25}", u"{\"a\":-3.25}"},
    {u"{\"a\":0.1}", u"{\"a\":0.1}", false},
    {u"{\"a\":123456789012}", u"{\"a\":123456789012}"},
    {u"{\"a\":9007199254740993}", u"{\"a\":9007199254740992}"},
    {u"{\"a\":18446744073709551616}", u"{\"a\":1.8446744073709552e+19}"},
    {u"{\"a\":\"\\u00e9\\u00E9\"}", u"{\"a\":\"\\u00e9\\u00e9\"}"},
    {u"{\"a\":\"\\uD83D\\uDE00\"}", u"{\"a\":\"\\ud83d\\ude00\"}"},
    {u"{\"a\":\"\\uD800\"}", u"{\"a\":\"\\ud800\"}"},
    {u"{\"a\":\"\\uDE00x\\uaBcD\"}", u"{\"a\":\"\\ude00x\\uabcd\"}"},
    {u"{\"a\":\"\\\"\\'\\/\\\\\\b\\f\\n\\r\\t\"}",
     u"{\"a\":\"\\u0022'/\\u005c\\u0008\\u000c\\u000a\\u000d\\u0009\"}"},
    {u"{\"a\":\"x\ny\"}", u"{\"a\":\"x\\u000ay\"}"},
    {u"{\"a\":\"\t\u0001\u00a0\u4e2d\"}", u"{\"a\":\"\\u0009\\u0001\\u00a0\\u4e2d\"}"},
    {u"{\"\":\"\"}", u"{\"\":\"\"}"},
    {u"{\"a\":''}", u"{\"a\":\"\"}"},
    {u"{\"\u00e9\":1,\"z\":2,\"Z\":3,\"ab\":4,\"a\":5}",
     u"{\"Z\":3,\"a\":5,\"ab\":4,\"z\":2,\"\\u00e9\":1}"},
    {u"{\"" + unit(0xFFFF) + u"\":1,\"" + unit(0xD800) + u"\":2,\"\u0100\":3}",
     u"{\"\\u0100\":3,\"\\ud800\":2,\"\\uffff\":1}"},
    {u"{\"a\":\"" + unit(0xDC00) + unit(0xD800) + u"\"}", u"{\"a\":\"\\udc00\\ud800\"}"},
    {u"{\"files\":[{\"n\":\"bin/app.exe\",\"h\":\"0123456789abcdef0123456789ABCDEF01234567\",\"s\":12.9}],"
     u"\"stop\":[\"svc\"],\"noWindow\":true}",
     u"{\"files\":[{\"h\":\"0123456789abcdef0123456789ABCDEF01234567\",\"n\":\"bin/app.exe\",\"s\":12.9}],"
     u"\"noWindow\":true,\"stop\":[\"svc\"]}", false},
};

TEST(JsonParse, GoodDocuments) {
  for (const auto& [text, tree, readsBack] : kGoodDocuments) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Copies the text into a block sized exactly to it, so any read past the zero leaves the
    // allocation.
    ExactText exact(text);
    const char16_t* cursor = exact.units.get();
    // The cursor is passed by reference and advanced past what was parsed.
    auto object = parseObject(cursor);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->type, wJsonType::Object);
    EXPECT_EQ(dump(object), tree);

    // What is written reads back to the same tree (the names here hold no quote... except one).
    if (readsBack) {
      // The two write-outs use opposite layouts. Depth 0 with "\r\n" gives the indented form, and
      // a large negative depth with no newline gives the compact form. Both must dump to the same
      // tree.
      auto again = parseObject(object->toString(0, u"\r\n"));
      EXPECT_EQ(dump(again), tree);
      auto compact = parseObject(object->toString(-1000, u""));
      EXPECT_EQ(dump(compact), tree);
    }
  }
}

// Every prefix of every good document, each in a block that ends at its zero: the parser stops at the
// zero (a sanitizer build would report any read past it), and a prefix that cuts the document fails.
TEST(JsonParse, PrefixesStopAtTheZero) {
  for (const auto& document : kGoodDocuments) {
    const std::u16string& text = document.text;
    // A first parse on the full string finds where the object ends. For "{\"a\":1} trailing text
    // {" the cursor stops after 7 units.
    const char16_t* end = text.c_str();
    ASSERT_TRUE(parseObject(end));
    const size_t consumed = static_cast<size_t>(end - text.c_str());  // trailing text does not matter
    // Length runs up to the full size, so the full text is checked as well.
    for (size_t length = 0; length <= text.size(); ++length) {
      SCOPED_TRACE(::testing::PrintToString(text.substr(0, length)));
      ExactText exact(std::u16string_view(text).substr(0, length));
      const char16_t* start = exact.units.get();
      const char16_t* cursor = start;
      auto object = parseObject(cursor);
      // This holds whether the parse succeeds or fails.
      EXPECT_LE(cursor, start + length);
      // Only a prefix shorter than the object must fail. A prefix that reaches into the trailing
      // text still parses; for example, length 8 of "{\"a\":1}}}" succeeds.
      if (length < consumed) {
        EXPECT_FALSE(object);
      } else {
        EXPECT_TRUE(object);
      }
      cursor = start;
      // The result of parseValue is ignored; only the bound on the cursor is checked for it.
      parseValue(cursor);
      EXPECT_LE(cursor, start + length);
    }
  }
}

const std::vector<std::u16string> kBadDocuments = {
    u"",
    u" ",
    u"[1]",
    u"[]",
    u"true",
    u"null",
    u"1",
    u"\"a\"",
    u"\ufeff{}",                 // a byte-order mark is not whitespace
    u"\u00a0{}",                 // nor is a no-break space
    u"{\u00a0}",
    u"{\u2028}",
    u"{\0}",
    u"{",
    u"{ ",
    u"{\"a\":1",
    u"{\"a\":1,",
    u"{\"a\":{}",
    u"{\"a\":[1,2}",
    u"{\"a\":[1,2",
    u"{\"a\"",
    u"{\"a\" ",
    u"{\"a\":",
    u"{\"a\" 1}",
    u"{\"a\"=1}",
    u"{\"a\"::1}",
    u"{a:1}",
    u"{1:1}",
    u"{\"a\":1,}",
    u"{,\"a\":1}",
    u"{,}",
    u"{\"a\":1,,\"b\":2}",
    u"{\"a\":[1,]}",
    u"{\"a\":[,1]}",
    u"{\"a\":[,]}",
    u"{\"a\":[1,,2]}",
    u"{\"a\":1e5}",
    u"{\"a\":1E5}",
    u"{\"a\":+1}",
    u"{\"a\":0x10}",
    u"{\"a\":-}",
    u"{\"a\":.}",
    u"{\"a\":-.}",
    u"{\"a\":- 1}",
    u"{\"a\":--1}",
    u"{\"a\":tru}",
    u"{\"a\":True}",
    u"{\"a\":nul}",
    u"{\"a\":fals}",
    u"{\"a\":undefined}",
    u"{\"a\":NaN}",
    u"{\"a\":truefalse}",  // true needs no delimiter, but "false" is then no name
    u"{\"a\":\"x}",
    u"{\"a\":\"x",
    u"{\"a\":'x\"}",
    u"{\"a\":\"x'}",
    u"{\"a\":\"\\u12\"}",
    u"{\"a\":\"\\u12",
    u"{\"a\":\"\\u\"}",
    u"{\"a\":\"\\u12g4\"}",
    u"{\"a\":\"\\x41\"}",
    u"{\"a\":\"\\a\"}",
    u"{\"a\":\"\\0\"}",
    u"{\"a\":\"\\U0041\"}",
    u"{\"a\":\"\\",
    u"{\"a\":\"\\\"}",
    u"{\"a\":{\"b\":[{\"c\":[1,]}]}}",  // a failure deep inside fails the whole document
    u"{\"a\":1,\"b\":[1,2,3,{\"c\":x}]}",
};

// Only the result is checked here, not where the cursor stops.
TEST(JsonParse, BadDocuments) {
  for (const auto& text : kBadDocuments) {
    SCOPED_TRACE(::testing::PrintToString(text));
    ExactText exact(text);
    const char16_t* cursor = exact.units.get();
    EXPECT_FALSE(parseObject(cursor));
  }
}

// ---- single values: the tree and where the cursor stops ----

enum class Entry { Value, Number, String, Array, Object };

// One row per single-value parse: which entry point to call, its input, and the expected tree and
// cursor advance.
struct ValueCase {
  Entry entry;
  std::u16string text;
  std::u16string tree;  // dump(), or <empty> for a failure
  size_t consumed;      // units consumed (checked only when the parse succeeds)
};

// Leading whitespace is consumed but trailing whitespace is not. " \t true " gives 3 + 4 = 7
// units, and " [ ] " gives 4. A word needs no delimiter after it ("trueX" stops after 4), and a
// number stops at 'e' or a second point. 900719925474099.3 lands on the double 900719925474099.25,
// which dumps as ...099.2.
const std::vector<ValueCase> kValueCases = {
    {Entry::Value, u"true", u"true", 4},
    {Entry::Value, u"trueX", u"true", 4},
    {Entry::Value, u" \t true ", u"true", 7},
    {Entry::Value, u"false", u"false", 5},
    {Entry::Value, u"falsey", u"false", 5},
    {Entry::Value, u"null", u"null", 4},
    {Entry::Value, u"nullnull", u"null", 4},
    {Entry::Value, u"t", u"<empty>", 0},
    {Entry::Value, u"tr", u"<empty>", 0},
    {Entry::Value, u"tru", u"<empty>", 0},
    {Entry::Value, u"f", u"<empty>", 0},
    {Entry::Value, u"fals", u"<empty>", 0},
    {Entry::Value, u"n", u"<empty>", 0},
    {Entry::Value, u"nul", u"<empty>", 0},
    {Entry::Value, u"nulL", u"<empty>", 0},
    {Entry::Value, u"", u"<empty>", 0},
    {Entry::Value, u"   ", u"<empty>", 0},
    {Entry::Value, u"+1", u"<empty>", 0},
    {Entry::Value, u"]", u"<empty>", 0},
    {Entry::Value, u"1e5", u"1", 1},
    {Entry::Value, u"1.2.3", u"1.2", 3},
    {Entry::Value, u"-0", u"-0", 2},
    {Entry::Value, u"'a\"b'", u"\"a\\u0022b\"", 5},
    {Entry::Value, u"\"a'b\"x", u"\"a'b\"", 5},
    {Entry::Value, u"[1 2 3]x", u"[1,2,3]", 7},
    {Entry::Value, u"[1.2.3]", u"[1.2,0.3]", 7},
    {Entry::Value, u" [ ] ", u"[]", 4},
    {Entry::Value, u"{\"a\":1}x", u"{\"a\":1}", 7},
    {Entry::Number, u"0", u"0", 1},
    {Entry::Number, u"  42,", u"42", 4},
    {Entry::Number, u"-0", u"-0", 2},
    {Entry::Number, u"-0.0", u"-0", 4},
    {Entry::Number, u".5", u"0.5", 2},
    {Entry::Number, u"-.5", u"-0.5", 3},
    {Entry::Number, u"5.", u"5", 2},
    {Entry::Number, u"5..", u"5", 2},
    {Entry::Number, u"007", u"7", 3},
    {Entry::Number, u"1e5", u"1", 1},
    {Entry::Number, u"1E5", u"1", 1},
    {Entry::Number, u"12x", u"12", 2},
    {Entry::Number, u"1.2.3", u"1.2", 3},
    {Entry::Number, u"0.1", u"0.1", 3},
    {Entry::Number, u"123.456", u"123.456", 7},
    {Entry::Number, u"-3.25", u"-3.25", 5},
    {Entry::Number, u"9007199254740992", u"9007199254740992", 16},
    {Entry::Number, u"9007199254740993", u"9007199254740992", 16},
    {Entry::Number, u"9007199254740995", u"9007199254740996", 16},
    {Entry::Number, u"900719925474099.3", u"900719925474099.2", 17},
    {Entry::Number, u"12345678901234567890", u"1.2345678901234567e+19", 20},
    {Entry::Number, u"-", u"<empty>", 0},
    {Entry::Number, u".", u"<empty>", 0},
    {Entry::Number, u"-.", u"<empty>", 0},
    {Entry::Number, u"- 1", u"<empty>", 0},
    {Entry::Number, u"+1", u"<empty>", 0},
    {Entry::Number, u"", u"<empty>", 0},
    {Entry::Number, u"x", u"<empty>", 0},
    {Entry::String, u"\"\"", u"\"\"", 2},
    {Entry::String, u" 'x' ", u"\"x\"", 4},
    {Entry::String, u"\"abc\"def\"", u"\"abc\"", 5},
    {Entry::String, u"\"a\\\"b\"", u"\"a\\u0022b\"", 6},
    {Entry::String, u"'a\\'b'", u"\"a'b\"", 6},
    {Entry::String, u"'a\"b'", u"\"a\\u0022b\"", 5},
    {Entry::String, u"\"\\u00e9\\u00E9\"", u"\"\\u00e9\\u00e9\"", 14},
    {Entry::String, u"\"\\uD83D\\uDE00\"", u"\"\\ud83d\\ude00\"", 14},
    {Entry::String, u"\"x\\u0000y\"", u"\"x\\u0000y\"", 10},
    {Entry::String, u"\"\\u12\"", u"<empty>", 0},
    {Entry::String, u"\"\\u123", u"<empty>", 0},
    {Entry::String, u"\"\\x41\"", u"<empty>", 0},
    {Entry::String, u"\"abc", u"<empty>", 0},
    {Entry::String, u"'abc\"", u"<empty>", 0},
    {Entry::String, u"\"\\", u"<empty>", 0},
    {Entry::String, u"abc", u"<empty>", 0},
    {Entry::String, u"", u"<empty>", 0},
    {Entry::Array, u"[]", u"[]", 2},
    {Entry::Array, u"[1,2]]", u"[1,2]", 5},
    {Entry::Array, u"[1 2 3]", u"[1,2,3]", 7},
    {Entry::Array, u"[\"a\"'b'{}[]]", u"[\"a\",\"b\",{},[]]", 12},
    {Entry::Array, u"[1,]", u"<empty>", 0},
    {Entry::Array, u"[,1]", u"<empty>", 0},
    {Entry::Array, u"[1,,2]", u"<empty>", 0},
    {Entry::Array, u"[1", u"<empty>", 0},
    {Entry::Array, u"[", u"<empty>", 0},
    {Entry::Array, u"{}", u"<empty>", 0},
    {Entry::Object, u"{}", u"{}", 2},
    {Entry::Object, u"[1]", u"<empty>", 0},
};

// Sends the cursor to the parser named by the table entry. Each parser advances the same
// reference.
wJsonHandle parseWith(Entry entry, const char16_t*& cursor) {
  switch (entry) {
    case Entry::Value:
      return parseValue(cursor);
    case Entry::Number:
      return parseNumber(cursor);
    case Entry::String:
      return parseString(cursor);
    case Entry::Array:
      return parseArray(cursor);
    case Entry::Object:
      return parseObject(cursor);
  }
  // Reached only for a value outside the five entries.
  return nullptr;
}

// The cursor bound is checked for every case, but its exact advance only when a value came back.
TEST(JsonParse, ValuesAndCursor) {
  for (const auto& [entry, text, tree, consumed] : kValueCases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    ExactText exact(text);
    const char16_t* start = exact.units.get();
    const char16_t* cursor = start;
    auto value = parseWith(entry, cursor);
    EXPECT_EQ(dump(value), tree);
    EXPECT_LE(cursor, start + text.size());  // never past the terminating zero
    if (value) {
      EXPECT_EQ(static_cast<size_t>(cursor - start), consumed);
    }
  }
}

// The input is read through c_str, so the string's own zero ends it. Both the value and the sign
// bit are compared, because -0 == 0 holds for doubles.
TEST(JsonParse, NumbersAreExactDoubles) {
  struct Case {
    std::u16string text;
    double value;
  };
  // The long tail of 9007199254740993.000...001 puts it just above the halfway point, so it rounds
  // up to ...994; digits beyond the first seventeen count. Overflow gives a signed infinity,
  // underflow a signed zero.
  const std::vector<Case> cases = {
      {u"0", 0.0},
      {u"-0", -0.0},
      {u".5", 0.5},
      {u"1.5", 1.5},
      {u"0.1", 0.1},
      {u"-3.25", -3.25},
      {u"9007199254740993", 9007199254740992.0},
      {u"123456", 123456.0},
      {u"4294967296", 4294967296.0},
      {u"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {u"0.30000000000000004", 0.30000000000000004},
      {u"9007199254740993.000000000000000000001", 9007199254740994.0},
      {u"1" + std::u16string(400, u'0'), std::numeric_limits<double>::infinity()},
      {u"-1" + std::u16string(309, u'0') + u".5", -std::numeric_limits<double>::infinity()},
      {u"0." + std::u16string(400, u'0') + u"1", 0.0},
      {u"-0." + std::u16string(400, u'0') + u"1", -0.0},
      {u"0." + std::u16string(323, u'0') + u"5", std::numeric_limits<double>::denorm_min()},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const char16_t* cursor = text.c_str();
    auto number = parseNumber(cursor);
    ASSERT_TRUE(number);
    EXPECT_EQ(number->type, wJsonType::Number);
    EXPECT_EQ(number->value, value);
    EXPECT_EQ(std::signbit(number->value), std::signbit(value));
  }
}

// Numbers are read as the correctly rounded double of their digits, as strtod reads them, for digit
// runs of every length and every position of the point.
TEST(JsonParse, NumbersAreCorrectlyRounded) {
  // Fixed-seed xorshift64, so all 20000 cases are the same on every run.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string digits;
    if (next() % 2) digits += '-';
    // Every tenth round allows up to 400 digits, the others up to 30.
    const int length = 1 + static_cast<int>(next() % (round % 10 == 0 ? 400 : 30));
    // A point of length places none either, because the loop stops before index length. A point of
    // 0 gives a leading point, as in ".5" or "-.5".
    const int point = static_cast<int>(next() % (length + 2)) - 1;  // -1: no point
    for (int i = 0; i < length; ++i) {
      if (i == point) digits += '.';
      digits += static_cast<char>('0' + next() % 10);
    }
    // The reference value against which each parse is compared.
    const double expected = std::strtod(digits.c_str(), nullptr);
    // Widens the ASCII text one unit at a time.
    const std::u16string text(digits.begin(), digits.end());
    const char16_t* cursor = text.c_str();
    auto number = parseNumber(cursor);
    ASSERT_TRUE(number) << digits;
    ASSERT_EQ(number->value, expected) << digits;
    ASSERT_EQ(std::signbit(number->value), std::signbit(expected)) << digits;
    // The whole text, including any point and sign, must be consumed.
    ASSERT_EQ(*cursor, 0);
  }
}

// ---- depth ----

std::u16string nested(size_t levels, std::u16string_view open, std::u16string_view inner,
                      std::u16string_view close) {
  // For example, nested(2, "[", "1", "]") gives "[[1]]".
  std::u16string text;
  // The exact final size, so the append loops never reallocate.
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingUpToTheLimitParses) {
  // The top-level object is one level, so 511 arrays inside it make kJsonMaxDepth levels.
  auto object = parseObject(u"{\"a\":" + nested(kJsonMaxDepth - 1, u"[", u"1", u"]") + u"}");
  ASSERT_TRUE(object);
  // Walks down one array per level. There are kJsonMaxDepth - 1 of them, each with exactly one
  // element.
  wJsonHandle value = object->find(u"a");
  for (int level = 1; level < kJsonMaxDepth; ++level) {
    ASSERT_TRUE(value);
    ASSERT_EQ(value->type, wJsonType::Array);
    const auto& elements = static_cast<const wJsonArray&>(*value).elements;
    ASSERT_EQ(elements.size(), 1u);
    value = elements[0];
  }
  ASSERT_TRUE(value);
  EXPECT_EQ(dump(value), u"1");

  // kJsonMaxDepth - 1 objects opened with "{\"a\":" around an inner "{}" give kJsonMaxDepth object
  // levels.
  EXPECT_TRUE(parseObject(nested(kJsonMaxDepth - 1, u"{\"a\":", u"{}", u"}")));
  // Through parseValue there is no enclosing object, so kJsonMaxDepth arrays fit.
  EXPECT_TRUE(parseValue(nested(kJsonMaxDepth, u"[", u"", u"]")));
  // And the deep tree writes and reads back.
  auto text = object->toString(0, u"\n");
  EXPECT_TRUE(parseObject(text));
}

// Each case is one level more than its counterpart in the previous test, through every entry
// point.
TEST(JsonParse, NestingBeyondTheLimitFails) {
  EXPECT_FALSE(parseObject(u"{\"a\":" + nested(kJsonMaxDepth, u"[", u"1", u"]") + u"}"));
  EXPECT_FALSE(parseObject(nested(kJsonMaxDepth + 1, u"{\"a\":", u"{}", u"}")));
  EXPECT_FALSE(parseValue(nested(kJsonMaxDepth + 1, u"[", u"", u"]")));
  const std::u16string deep = nested(kJsonMaxDepth + 1, u"[", u"", u"]");
  const char16_t* cursor = deep.c_str();
  EXPECT_FALSE(parseArray(cursor));
}

// Each text is far deeper than the limit. The test finishes only if the depth bound stops the
// descent before the stack runs out.
TEST(JsonParse, MegabyteOfOpeningBracketsFailsWithoutOverflow) {
  const std::u16string brackets(1 << 20, u'[');
  EXPECT_FALSE(parseValue(brackets));
  const char16_t* cursor = brackets.c_str();
  EXPECT_FALSE(parseArray(cursor));
  EXPECT_FALSE(parseObject(u"{\"a\":" + brackets));
  // Balanced brackets still fail, so the depth limit alone rejects them, not the missing closers.
  EXPECT_FALSE(parseObject(u"{\"a\":" + brackets + std::u16string(1 << 20, u']') + u"}"));
  std::u16string objects;
  // 1 << 18 unclosed objects opened with single-quoted names.
  for (int i = 0; i < (1 << 18); ++i) objects += u"{'a':";
  EXPECT_FALSE(parseObject(objects));
  std::u16string mixed;
  for (int i = 0; i < (1 << 18); ++i) mixed += u"{'a':[";
  EXPECT_FALSE(parseObject(mixed));
}

}  // namespace
