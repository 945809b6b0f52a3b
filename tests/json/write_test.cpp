// The JSON writer's layout, the typed lookups and the building operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/format.h"

namespace {

// EXPECT_TRUE records a failure but still returns the empty handle, so each caller asserts on the
// result itself.
std::shared_ptr<wJsonObject> parsed(const std::u16string& text) {
  auto object = parseObject(text);
  EXPECT_TRUE(object) << ::testing::PrintToString(text);
  return object;
}

// ---- layout of documents ----

struct LayoutCase {
  std::u16string text;  // parsed with parseObject
  int32_t depth;
  std::u16string newline;
  std::u16string written;
};

// Each level indents by two spaces. At depth 2 with "\n", {"a":1} writes "{", a newline, six
// spaces, "\"a\": 1", a newline, four spaces, "}". A negative depth flattens its own level only,
// so at -1 a nested object is laid out at depth 0.
const std::vector<LayoutCase> kLayoutCases = {
    // The six-line example of the layout.
    {u"{\"a\":[1,2],\"b\":{\"c\":true}}", 0, u"\r\n",
     u"{\r\n"
     u"  \"a\": [ 1, 2 ],\r\n"
     u"  \"b\": {\r\n"
     u"    \"c\": true\r\n"
     u"  }\r\n"
     u"}"},
    {u"{}", 0, u"\r\n", u"{}"},
    {u"{}", 5, u"\r\n", u"{}"},
    {u"{\"a\":[]}", 0, u"\n", u"{\n  \"a\": []\n}"},
    {u"{\"a\":{}}", 0, u"\n", u"{\n  \"a\": {}\n}"},
    {u"{\"b\":1,\"a\":2}", 0, u"\n", u"{\n  \"a\": 2,\n  \"b\": 1\n}"},
    {u"{\"a\":null,\"b\":false,\"c\":'x'}", 0, u"\n", u"{\n  \"a\": null,\n  \"b\": false,\n  \"c\": \"x\"\n}"},
    // Depth moves the whole text in, but not its first line.
    {u"{\"a\":1}", 2, u"\n", u"{\n      \"a\": 1\n    }"},
    // A negative depth switches indentation and the space after ":" off at that level; the members are
    // written at depth + 1.
    {u"{\"a\":1,\"b\":2}", -1, u"\n", u"{\n\"a\":1,\n\"b\":2\n}"},
    {u"{\"a\":{\"b\":1}}", -1, u"\n", u"{\n\"a\":{\n  \"b\": 1\n}\n}"},
    {u"{\"a\":{\"b\":[{\"c\":1}]}}", -100, u"", u"{\"a\":{\"b\":[{\"c\":1}]}}"},
    {u"{\"a\":[1,2]}", -2, u"", u"{\"a\":[ 1, 2 ]}"},
    // Any newline text, also none.
    {u"{\"a\":1,\"b\":2}", 0, u"", u"{  \"a\": 1,  \"b\": 2}"},
    {u"{\"a\":1}", 0, u"<br>", u"{<br>  \"a\": 1<br>}"},
    // Arrays: scalars on one line, containers each on their own line; after the last element a line break
    // only when it is an object.
    {u"{\"a\":[1]}", 0, u"\n", u"{\n  \"a\": [ 1 ]\n}"},
    {u"{\"a\":[\"x\",null,true]}", 0, u"\n", u"{\n  \"a\": [ \"x\", null, true ]\n}"},
    {u"{\"a\":[{\"b\":1},{\"c\":2}]}", 0, u"\n",
     u"{\n"
     u"  \"a\": [\n"
     u"    {\n"
     u"      \"b\": 1\n"
     u"    },\n"
     u"    {\n"
     u"      \"c\": 2\n"
     u"    }\n"
     u"  ]\n"
     u"}"},
    {u"{\"a\":[[1],[2]]}", 0, u"\n", u"{\n  \"a\": [\n    [ 1 ],\n    [ 2 ] ]\n}"},
    {u"{\"a\":[1,{\"b\":2}]}", 0, u"\n", u"{\n  \"a\": [ 1,\n    {\n      \"b\": 2\n    }\n  ]\n}"},
    {u"{\"a\":[{\"b\":2},1]}", 0, u"\n", u"{\n  \"a\": [\n    {\n      \"b\": 2\n    }, 1 ]\n}"},
    {u"{\"a\":[[],{}]}", 0, u"\n", u"{\n  \"a\": [\n    [],\n    {}\n  ]\n}"},
    {u"{\"a\":[{}]}", 0, u"\n", u"{\n  \"a\": [\n    {}\n  ]\n}"},
    {u"{\"a\":[[[1]]]}", 0, u"\n", u"{\n  \"a\": [\n    [\n      [ 1 ] ] ]\n}"},
    // Numbers: whole numbers with all their digits, others in the shortest plain form that reads back.
    {u"{\"a\":42,\"b\":0.5,\"c\":-3.25,\"d\":-0,\"e\":0}", 0, u"\n",
     u"{\n  \"a\": 42,\n  \"b\": 0.5,\n  \"c\": -3.25,\n  \"d\": -0,\n  \"e\": 0\n}"},
    {u"{\"a\":0.1}", -1, u"", u"{\"a\":0.1}"},
    {u"{\"a\":0.1000000000000000055511151231257827021181583404541015625}", -1, u"", u"{\"a\":0.1}"},
    {u"{\"a\":0.00001}", -1, u"", u"{\"a\":0.00001}"},
    {u"{\"a\":9007199254740993,\"b\":18446744073709551616}", -1, u"",
     u"{\"a\":9007199254740992,\"b\":18446744073709551616}"},
    {u"{\"a\":123456.75,\"b\":100000000000000000000}", -1, u"",
     u"{\"a\":123456.75,\"b\":100000000000000000000}"},
    // Strings: the quote, the backslash and the units below 32 escaped; the apostrophe, the slash, DEL and
    // non-ASCII units as they are.
    {u"{\"a\":'q\" b\\\\ t\t s\\' /'}", -1, u"", u"{\"a\":\"q\\\" b\\\\ t\\t s' /\"}"},
    {u"{\"a\":\"\\b\\f\\n\\r\\t\"}", -1, u"", u"{\"a\":\"\\b\\f\\n\\r\\t\"}"},
    {u"{\"a\":\"\\u0001\\u001f\\u007f\u00e9\u4e2d\\uD83D\\uDE00\"}", -1, u"",
     u"{\"a\":\"\\u0001\\u001f\u007f\u00e9\u4e2d\U0001F600\"}"},
    {u"{\"a\":\"\\u0000x\\u000b\\u001B\"}", -1, u"", u"{\"a\":\"\\u0000x\\u000b\\u001b\"}"},
    // Names are escaped exactly as string values.
    {u"{'a\"b':1,'c\\\\d':2,'e\\nf':3,'g\\u0000':4}", -1, u"",
     u"{\"a\\\"b\":1,\"c\\\\d\":2,\"e\\nf\":3,\"g\\u0000\":4}"},
};

TEST(JsonWrite, Layout) {
  for (const auto& [text, depth, newline, written] : kLayoutCases) {
    SCOPED_TRACE(::testing::PrintToString(text) + " at depth " + std::to_string(depth));
    auto object = parsed(text);
    ASSERT_TRUE(object);
    // toString takes the newline as a zero-terminated pointer.
    EXPECT_EQ(object->toString(depth, newline.c_str()), written);
  }
}

// ---- single values ----

struct ValueCase {
  wJsonHandle value;
  // A scalar or an empty container has no layout, so the same text is expected at every depth.
  std::u16string written;  // at depth 0 with "\r\n"
};

TEST(JsonWrite, Values) {
  // Built with push_back, because a literal "a\0b" would be cut at the zero when turned into a
  // string.
  std::u16string withZero = u"a";
  withZero.push_back(0);
  withZero += u"b";
  std::u16string lone = u"x";
  // An unpaired high surrogate is expected back unescaped, exactly as stored.
  lone.push_back(static_cast<char16_t>(0xD800));
  const std::vector<ValueCase> cases = {
      {std::make_shared<wJsonNull>(), u"null"},
      {std::make_shared<wJsonBoolean>(true), u"true"},
      {std::make_shared<wJsonBoolean>(false), u"false"},
      {std::make_shared<wJsonNumber>(42), u"42"},
      {std::make_shared<wJsonNumber>(-0.0), u"-0"},
      {std::make_shared<wJsonNumber>(1e-5), u"0.00001"},
      {std::make_shared<wJsonNumber>(0.0001), u"0.0001"},
      {std::make_shared<wJsonNumber>(-2.5e-7), u"-0.00000025"},
      {std::make_shared<wJsonNumber>(1e20), u"100000000000000000000"},
      {std::make_shared<wJsonNumber>(-123456789.0), u"-123456789"},
      {std::make_shared<wJsonNumber>(4294967296.5), u"4294967296.5"},
      {std::make_shared<wJsonNumber>(0.5e-300), u"0." + std::u16string(300, u'0') + u"5"},
      {std::make_shared<wJsonNumber>(1e300), formatText(u"{:.0f}", 1e300)},
      {std::make_shared<wJsonNumber>(std::numeric_limits<double>::infinity()), u"null"},
      {std::make_shared<wJsonNumber>(-std::numeric_limits<double>::infinity()), u"null"},
      {std::make_shared<wJsonNumber>(std::numeric_limits<double>::quiet_NaN()), u"null"},
      {std::make_shared<wJsonString>(u""), u"\"\""},
      {std::make_shared<wJsonString>(u"plain/text"), u"\"plain/text\""},
      {std::make_shared<wJsonString>(withZero), u"\"a\\u0000b\""},
      {std::make_shared<wJsonString>(lone), u"\"" + lone + u"\""},
      {std::make_shared<wJsonString>(u"\"\\'\b\f\n\r\t"), u"\"\\\"\\\\'\\b\\f\\n\\r\\t\""},
      {std::make_shared<wJsonArray>(), u"[]"},
      {std::make_shared<wJsonObject>(), u"{}"},
      {makeStringArray({u"a", u"b"}), u"[ \"a\", \"b\" ]"},
  };
  for (const auto& [value, written] : cases) {
    SCOPED_TRACE(::testing::PrintToString(written));
    EXPECT_EQ(value->toString(0, u"\r\n"), written);
    EXPECT_EQ(value->toString(-1, u"\r\n"), written);
  }
}

// Compares bits so that the sign of zero counts.
bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every finite double is written in a form that the parser reads back as the same double (negative zero
// included), without an exponent; whole numbers below 2^53 (every file size) keep the digits that
// "{:.128g}" gives them.
TEST(JsonWrite, NumbersReadBackAsTheSameDouble) {
  // The fixed values cover the edges around 2^53, 2^63 and 2^64, the largest and smallest normal
  // doubles and the smallest subnormal.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                1.0 / 3,
                                123456.0,
                                9007199254740991.0,
                                9007199254740992.0,
                                -9007199254740992.0,
                                18446744073709551616.0,
                                9223372036854775808.0,
                                -9223372036854775808.0,
                                9223372036854774784.0,
                                9999999999999997952.0,
                                -9999999999999997952.0,
                                1e19,
                                -1e19,
                                1e18,
                                0.5,
                                -0.5,
                                4503599627370495.5,
                                1e127,
                                1e128,
                                -1e128,
                                1e-4,
                                1e-5,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min()};
  uint64_t state = 88172645463325252u;
  for (int i = 0; i < 30000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    switch (i % 3) {
      case 0:
        // Shifting by 0 to 63 bits gives integers of every width, with the sign alternating by
        // parity.
        values.push_back(static_cast<double>(state >> (state % 64)) * (i % 2 ? 1 : -1));
        break;
      case 1:
        // Thousandths from 0 to 999.999.
        values.push_back(static_cast<double>(state % 1000000) / 1000);
        break;
      default: {
        double bits;
        // The mask clears the sign and the exponent's lowest bit. The exponent can then never be
        // 0x7FF, and the sign comes from parity next.
        uint64_t pattern = state & 0x7FEFFFFFFFFFFFFFu;  // finite
        std::memcpy(&bits, &pattern, sizeof bits);
        values.push_back(i % 2 ? bits : -bits);
      }
    }
  }
  for (double value : values) {
    const std::u16string text = wJsonNumber(value).toString(0, u"\n");
    SCOPED_TRACE(::testing::PrintToString(text));
    // Only a sign, a point and digits: no exponent, no "inf", no "nan".
    EXPECT_EQ(text.find_first_not_of(u"-.0123456789"), std::u16string::npos);
    const char16_t* cursor = text.c_str();
    auto number = parseNumber(cursor);
    ASSERT_TRUE(number);
    // The parser must consume the whole written text.
    EXPECT_EQ(*cursor, 0);
    EXPECT_TRUE(sameDouble(number->value, value)) << value;
    // Any such integer has at most sixteen digits. A precision of 128 therefore makes "g" write it
    // in full without an exponent.
    if (std::abs(value) < 9007199254740992.0 && std::trunc(value) == value) {
      EXPECT_EQ(text, formatText(u"{:.128g}", value));
    }
    // The same text inside a container.
    auto array = std::make_shared<wJsonArray>();
    array->append(std::make_shared<wJsonNumber>(value));
    // A scalar element is written between "[ " and " ]".
    EXPECT_EQ(array->toString(0, u"\n"), u"[ " + text + u" ]");
  }
}

// The expected text omits "ignored" and shows one entry in files. Setting or appending an empty
// handle adds nothing, while names still come out sorted.
TEST(JsonWrite, BuiltTreesAndEmptyHandles) {
  auto root = std::make_shared<wJsonObject>();
  root->set(u"files", std::make_shared<wJsonArray>());
  auto entry = std::make_shared<wJsonObject>();
  entry->set(u"s", std::make_shared<wJsonNumber>(12));
  entry->set(u"n", std::make_shared<wJsonString>(u"bin/app.exe"));
  // getArray returns the stored array itself, so appending through it changes root.
  root->getArray(u"files")->append(entry);
  root->set(u"stop", makeStringArray(std::vector<std::u16string>{u"svc1", u"svc2"}));
  root->set(u"noWindow", std::make_shared<wJsonBoolean>(true));
  root->set(u"ignored", nullptr);
  root->getArray(u"files")->append(nullptr);
  EXPECT_EQ(root->toString(0, u"\r\n"),
            u"{\r\n"
            u"  \"files\": [\r\n"
            u"    {\r\n"
            u"      \"n\": \"bin/app.exe\",\r\n"
            u"      \"s\": 12\r\n"
            u"    }\r\n"
            u"  ],\r\n"
            u"  \"noWindow\": true,\r\n"
            u"  \"stop\": [ \"svc1\", \"svc2\" ]\r\n"
            u"}");
  // An empty handle put in through the public fields is written as null.
  auto array = std::make_shared<wJsonArray>();
  // Pushing directly into elements skips append, so the empty handle stays in the array.
  array->elements.push_back(nullptr);
  EXPECT_EQ(array->toString(0, u"\n"), u"[ null ]");
}

// ---- lookups ----

TEST(JsonLookup, TypedMembers) {
  auto object = parsed(u"{\"arr\":[1],\"obj\":{},\"num\":1.5,\"bool\":true,\"str\":'x',\"nul\":null,\"empty\":''}");
  ASSERT_TRUE(object);
  struct Case {
    std::u16string name;
    wJsonType kind;  // the member's kind, or 0 when missing
  };
  const std::vector<Case> cases = {
      {u"arr", wJsonType::Array},   {u"obj", wJsonType::Object}, {u"num", wJsonType::Number},
      {u"bool", wJsonType::Boolean}, {u"str", wJsonType::String}, {u"nul", wJsonType::Null},
      {u"missing", wJsonType{0}},   {u"Arr", wJsonType{0}},      {u"ar", wJsonType{0}},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto found = object->find(name);
    // Kind 0 stands for a missing member here, since no kind has code 0.
    EXPECT_EQ(found ? found->type : wJsonType{0}, kind);
    EXPECT_EQ(static_cast<bool>(object->getArray(name)), kind == wJsonType::Array);
    EXPECT_EQ(static_cast<bool>(object->getObject(name)), kind == wJsonType::Object);
    EXPECT_EQ(static_cast<bool>(object->getNumber(name)), kind == wJsonType::Number);
    EXPECT_EQ(static_cast<bool>(object->getBoolean(name)), kind == wJsonType::Boolean);
    // getString gives "" for a missing member, for one of another kind and for an empty string
    // alike. The empty check below cannot tell these apart.
    EXPECT_EQ(object->getString(name), kind == wJsonType::String ? u"x" : u"");
    EXPECT_EQ(getString(object, name), kind == wJsonType::String ? u"x" : u"");
  }
  EXPECT_EQ(object->getNumber(u"num")->value, 1.5);
  EXPECT_TRUE(object->getBoolean(u"bool")->value);
  EXPECT_EQ(object->getArray(u"arr")->elements.size(), 1u);
  EXPECT_TRUE(object->getObject(u"obj")->members.empty());
  EXPECT_EQ(object->getString(u"empty"), u"");

  // Through an empty handle.
  std::shared_ptr<wJsonObject> none;
  EXPECT_EQ(getString(none, u"str"), u"");
  // parseObject on "[1]" gives an empty handle, and the free getString accepts it.
  EXPECT_EQ(getString(parseObject(u"[1]"), u"str"), u"");
  // Lookups never create members.
  EXPECT_EQ(object->members.size(), 7u);
}

TEST(JsonLookup, ArrayElements) {
  auto object = parsed(u"{\"a\":['x',1,{},'',null,[]]}");
  ASSERT_TRUE(object);
  auto array = object->getArray(u"a");
  ASSERT_TRUE(array);
  const std::vector<wJsonType> kinds = {wJsonType::String, wJsonType::Number, wJsonType::Object,
                                        wJsonType::String, wJsonType::Null,   wJsonType::Array};
  const std::vector<std::u16string> texts = {u"x", u"", u"", u"", u"", u""};
  // Runs two indexes past the end, where every typed lookup must come back empty.
  for (size_t index = 0; index < kinds.size() + 2; ++index) {
    SCOPED_TRACE(index);
    // Codes 1 to 6 are the six kinds pinned in TypeCodes.
    for (uint32_t code = 1; code <= 6; ++code) {
      const wJsonType kind{code};
      const bool expected = index < kinds.size() && kinds[index] == kind;
      auto element = array->elementOfType(index, kind);
      EXPECT_EQ(static_cast<bool>(element), expected);
      if (element) {
        // The same handle as the stored element, not a copy of it.
        EXPECT_EQ(element, array->elements[index]);
      }
    }
    EXPECT_EQ(array->stringAt(index), index < texts.size() ? texts[index] : u"");
  }
  // SIZE_MAX shows that an index far out of range also gives an empty handle.
  EXPECT_FALSE(array->elementOfType(SIZE_MAX, wJsonType::String));
}

TEST(JsonBuild, SetReplacesAndOrdersByCodeUnits) {
  auto object = std::make_shared<wJsonObject>();
  object->set(u"b", std::make_shared<wJsonNumber>(1));
  object->set(u"a", std::make_shared<wJsonNumber>(2));
  object->set(u"b", std::make_shared<wJsonString>(u"later"));
  object->set(u"\u00e9", std::make_shared<wJsonNull>());
  object->set(u"ab", std::make_shared<wJsonNull>());
  object->set(u"B", std::make_shared<wJsonNull>());
  object->set(std::u16string(1, static_cast<char16_t>(0xFFFF)), std::make_shared<wJsonNull>());
  object->set(std::u16string(1, static_cast<char16_t>(0xD800)), std::make_shared<wJsonNull>());
  std::vector<std::u16string> names;
  for (const auto& member : object->members) names.push_back(member.first);
  const std::vector<std::u16string> expected = {u"B", u"a", u"ab", u"b", u"\u00e9",
                                                std::u16string(1, static_cast<char16_t>(0xD800)),
                                                std::u16string(1, static_cast<char16_t>(0xFFFF))};
  EXPECT_EQ(names, expected);
  // The second set of "b" replaced the number, and its kind with it.
  EXPECT_EQ(object->getString(u"b"), u"later");
  EXPECT_FALSE(object->getNumber(u"b"));
}

TEST(JsonBuild, MakeStringArray) {
  const std::vector<std::u16string> texts = {u"one", u"", u"three"};
  auto array = makeStringArray(texts);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->type, wJsonType::Array);
  ASSERT_EQ(array->elements.size(), 3u);
  EXPECT_GE(array->elements.capacity(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(array->stringAt(i), texts[i]);
  // An empty list gives an empty array, not an empty handle.
  EXPECT_TRUE(makeStringArray(std::vector<std::u16string>{})->elements.empty());
  EXPECT_EQ(makeStringArray({u"x"})->toString(0, u"\n"), u"[ \"x\" ]");
}

TEST(JsonValues, TypeCodes) {
  // The numeric codes are pinned here because loops such as the one in ArrayElements build kinds
  // from them.
  EXPECT_EQ(static_cast<uint32_t>(wJsonArray().type), 1u);
  EXPECT_EQ(static_cast<uint32_t>(wJsonBoolean().type), 2u);
  EXPECT_EQ(static_cast<uint32_t>(wJsonNull().type), 3u);
  EXPECT_EQ(static_cast<uint32_t>(wJsonNumber().type), 4u);
  EXPECT_EQ(static_cast<uint32_t>(wJsonObject().type), 5u);
  EXPECT_EQ(static_cast<uint32_t>(wJsonString().type), 6u);
}

// A tree lives as long as any handle to any of its parts.
TEST(JsonValues, PartsOutliveTheRoot) {
  // Only the array handle survives the inner scope.
  std::shared_ptr<wJsonArray> files;
  std::weak_ptr<wJsonObject> weakRoot;
  {
    auto root = parsed(u"{\"files\":[{\"n\":'a'}]}");
    weakRoot = root;
    files = root->getArray(u"files");
  }
  // The root is gone, yet the array and its entries live on through the array's handle.
  EXPECT_TRUE(weakRoot.expired());
  ASSERT_TRUE(files);
  // The lookup returns a base handle whose kind was already checked, so the static cast is enough.
  auto entry = std::static_pointer_cast<wJsonObject>(files->elementOfType(0, wJsonType::Object));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->getString(u"n"), u"a");
}

}  // namespace
