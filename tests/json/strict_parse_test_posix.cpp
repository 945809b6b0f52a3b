// What the writer writes is read by a strict parser (nlohmann-json) as the same values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"
#include "support/text.h"
#include "tests/json/random_document.h"

namespace {

// Numbers compare as values: a strict reader keeps -0 as the integer 0.
bool sameValues(const nlohmann::json& strict, const wJsonValue& ours) {
  // Recurses over our tree and looks each name up in the strict value after converting it to
  // UTF-8. With equal sizes and every name found, the name sets match. Numbers compare as doubles,
  // so -0 equals 0.
  switch (ours.type) {
    case wJsonType::Object: {
      const auto& members = static_cast<const wJsonObject&>(ours).members;
      if (!strict.is_object() || strict.size() != members.size()) return false;
      for (const auto& [name, value] : members) {
        // A name that does not survive UTF-8 conversion would not be found. This is why the random
        // documents here are well formed.
        const auto found = strict.find(toUtf8(name));
        if (found == strict.end() || !sameValues(*found, *value)) return false;
      }
      return true;
    }
    case wJsonType::Array: {
      const auto& elements = static_cast<const wJsonArray&>(ours).elements;
      if (!strict.is_array() || strict.size() != elements.size()) return false;
      for (size_t i = 0; i < elements.size(); ++i) {
        if (!sameValues(strict[i], *elements[i])) return false;
      }
      return true;
    }
    case wJsonType::String:
      return strict.is_string() && strict.get<std::string>() == toUtf8(static_cast<const wJsonString&>(ours).value);
    case wJsonType::Number:
      return strict.is_number() && strict.get<double>() == static_cast<const wJsonNumber&>(ours).value;
    case wJsonType::Boolean:
      return strict.is_boolean() && strict.get<bool>() == static_cast<const wJsonBoolean&>(ours).value;
    case wJsonType::Null:
      return strict.is_null();
  }
  return false;
}

TEST(JsonStrict, WrittenDocumentsReadTheSameInAStrictParser) {
  // Well-formed strings carry no unpaired surrogates, so every text converts to UTF-8.
  RandomDocuments documents(0x9E3779B97F4A7C15u, true);
  for (int round = 0; round < 3000; ++round) {
    const auto document = documents.document();
    const std::string text = toUtf8(document->toString(0, u"\r\n"));
    // With no callback and exceptions off, a syntax error returns a discarded value instead of
    // throwing.
    const auto strict = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(strict.is_discarded()) << text;
    ASSERT_TRUE(sameValues(strict, *document)) << text;
  }
}

// Names and texts that broke documents: a quote or a backslash in a name, control units in a value.
TEST(JsonStrict, EscapedNamesAndControlUnits) {
  auto object = std::make_shared<wJsonObject>();
  object->set(u"a\"b", std::make_shared<wJsonString>(u"it's"));
  // The explicit length keeps the embedded zero unit, at which the pointer constructor would stop.
  object->set(u"a\\b", std::make_shared<wJsonString>(std::u16string(u"nul\0here\ttab\nline\x1f", 19)));
  object->set(u"file\nwith\tbreaks.txt", std::make_shared<wJsonNumber>(12));
  const std::string text = toUtf8(object->toString(0, u"\r\n"));
  const auto strict = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(strict.is_discarded()) << text;
  EXPECT_TRUE(sameValues(strict, *object)) << text;
  // The embedded zero and control units must reach the strict reader intact through their escapes.
  EXPECT_EQ(strict["a\\b"].get<std::string>(), std::string("nul\0here\ttab\nline\x1f", 19));
}

}  // namespace
