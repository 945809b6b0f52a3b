// What the writer writes parses back to the same tree, at every layout.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "tests/json/random_document.h"

namespace {

struct Layout {
  int32_t depth;
  const char16_t* newline;
};
constexpr Layout kLayouts[] = {{0, u"\r\n"}, {-1, u""}, {3, u"\n"}};

TEST(JsonRoundTrip, WrittenDocumentsParseBackToTheSameTree) {
  RandomDocuments documents(0x2545F4914F6CDD1Du, false);
  for (int round = 0; round < 3000; ++round) {
    const auto document = documents.document();
    for (const auto& [depth, newline] : kLayouts) {
      const std::u16string text = document->toString(depth, newline);
      const char16_t* cursor = text.c_str();
      const auto parsed = parseObject(cursor);
      ASSERT_TRUE(sameTree(parsed.get(), document.get())) << ::testing::PrintToString(text);
      ASSERT_EQ(cursor, text.c_str() + text.size());  // the text holds no zero unit
    }
  }
}

// A parsed document written and parsed again is the same tree, and written again the same text.
TEST(JsonRoundTrip, ParseWriteParseIsStable) {
  const std::u16string texts[] = {
      u"{\"a\\u0000b\":'x\\u0000y', 'q\"':\"it's\", \"\\\\\":[0.1, -0, 1.5]}",
      u"{\"n\":[0.1000000000000000055511151231257827021181583404541015625, 00012.50, .5, 5., "
      u"18446744073709551616, 0.00000000000000000000000000001]}",
      u"{\"big\":1" + std::u16string(400, u'0') + u", \"tiny\":0." + std::u16string(400, u'0') + u"1}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto first = parseObject(text);
    ASSERT_TRUE(first);
    const std::u16string written = first->toString(0, u"\r\n");
    const auto second = parseObject(written);
    ASSERT_TRUE(second) << ::testing::PrintToString(written);
    EXPECT_EQ(second->toString(0, u"\r\n"), written);
    if (!first->find(u"big")) {
      EXPECT_TRUE(sameTree(first.get(), second.get())) << ::testing::PrintToString(written);
    }
  }
}

// A number too large for a double reads as infinity, which no JSON text stands for: it is written as
// null.
TEST(JsonRoundTrip, InfinityIsWrittenAsNull) {
  const auto parsed = parseObject(u"{\"big\":-1" + std::u16string(400, u'0') + u"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->toString(-1, u""), u"{\"big\":null}");
}

}  // namespace
