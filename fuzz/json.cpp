// The JSON parser on any UTF-8 text, and what it reads back from its own writer: parse → write → parse
// must give the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "support/text.h"

namespace {

bool sameValue(const wJsonValue& a, const wJsonValue& b);

bool sameMembers(const wJsonObject& a, const wJsonObject& b) {
  if (a.members.size() != b.members.size()) return false;
  auto other = b.members.begin();
  for (const auto& [name, value] : a.members) {
    if (name != other->first || !sameValue(*value, *other->second)) return false;
    ++other;
  }
  return true;
}

bool sameElements(const wJsonArray& a, const wJsonArray& b) {
  if (a.elements.size() != b.elements.size()) return false;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (!sameValue(*a.elements[i], *b.elements[i])) return false;
  }
  return true;
}

// A number too large for a double reads as infinity, which no JSON text stands for: the writer writes
// it as null.
bool isInfinite(const wJsonValue& value) {
  return value.type == wJsonType::Number && std::isinf(static_cast<const wJsonNumber&>(value).value);
}

bool sameValue(const wJsonValue& a, const wJsonValue& b) {
  if (isInfinite(a)) return b.type == wJsonType::Null;
  if (a.type != b.type) return false;
  switch (a.type) {
    case wJsonType::Object: return sameMembers(static_cast<const wJsonObject&>(a), static_cast<const wJsonObject&>(b));
    case wJsonType::Array: return sameElements(static_cast<const wJsonArray&>(a), static_cast<const wJsonArray&>(b));
    case wJsonType::String: return static_cast<const wJsonString&>(a).value == static_cast<const wJsonString&>(b).value;
    case wJsonType::Number: return static_cast<const wJsonNumber&>(a).value == static_cast<const wJsonNumber&>(b).value;
    case wJsonType::Boolean: return static_cast<const wJsonBoolean&>(a).value == static_cast<const wJsonBoolean&>(b).value;
    case wJsonType::Null: return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const wJsonHandle first = parseValue(text);
  if (!first) return 0;
  // Both line breaks the programs use, and the compact form of a negative depth.
  for (const auto& [depth, newline] : {std::pair{0, u"\r\n"}, std::pair{0, u"\n"}, std::pair{-1, u""}}) {
    const std::u16string written = first->toString(depth, newline);
    const wJsonHandle second = parseValue(written);
    if (!second || !sameValue(*first, *second)) std::abort();
  }
  return 0;
}
