/*
 * Builds random JSON trees from a xorshift64 state. Every draw passes through next, so the same
 * seed yields the same trees. document picks a depth from 0 to 3 and fills an object, and value
 * recurses into objects and arrays one level shallower, offering only scalars once depth reaches
 * 0. text draws units from a fixed table plus surrogates; wellFormed_ decides whether unpaired
 * ones appear. sameTree compares two trees by kind, order, text and number bits.
 */
#include "tests/json/random_document.h"

#include <cstring>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Units that the writer escapes or that parsers tend to get wrong, and ordinary ones.
constexpr std::u16string_view kUnits = u"\0\u0001\b\t\n\u000b\f\r\u001b\u001f\"\\'/ aZ09.:,{}[]\u007f\u00e9\u4e2d\ufeff\uffff"sv;
// Together the two units form one valid surrogate pair.
constexpr char16_t kHighSurrogate = 0xD83D;
constexpr char16_t kLowSurrogate = 0xDE00;

}  // namespace

// xorshift64 with shifts 13, 7 and 17. A zero state would stay zero, so a seed must be nonzero.
uint64_t RandomDocuments::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}

std::u16string RandomDocuments::text() {
  std::u16string result;
  // Each text has 0 to 11 draws.
  const uint64_t length = next() % 12;
  for (uint64_t i = 0; i < length; ++i) {
    // The two picks past the table choose surrogates. The first always appends a pair; the second
    // appends a pair when wellFormed_ is set, otherwise one lone high or low unit.
    const uint64_t pick = next() % (kUnits.size() + 2);
    if (pick < kUnits.size()) {
      result.push_back(kUnits[pick]);
    } else if (pick == kUnits.size() || wellFormed_) {
      result += {kHighSurrogate, kLowSurrogate};
    } else {
      result.push_back(next() % 2 ? kHighSurrogate : kLowSurrogate);
    }
  }
  return result;
}

// Sizes, decimals as people write them, and doubles of every magnitude.
double RandomDocuments::number() {
  const uint64_t bits = next();
  switch (next() % 4) {
    case 0:
      // Keeping 53 bits gives an integer that a double holds exactly.
      return static_cast<double>(bits >> 11);  // below 2^53
    case 1: {
      double scale = 1;
      for (uint64_t places = next() % 8; places > 0; --places) scale *= 10;
      // The signed remainder lies strictly between -10^7 and 10^7. Dividing it by 10^0 to 10^7
      // gives decimals such as -123.4567.
      return static_cast<double>(static_cast<int64_t>(bits) % 10000000) / scale;
    }
    case 2:
      // Any int64. Values above 2^53 round to the nearest double.
      return static_cast<double>(static_cast<int64_t>(bits));
    default: {
      // When the exponent's top ten bits are all set (exponent 0x7FE or 0x7FF, which covers
      // infinities and NaNs), a shift right by two clears the sign and the exponent's top bit.
      // What is left is a finite positive double.
      const uint64_t finite = (bits & 0x7FE0000000000000u) == 0x7FE0000000000000u ? bits >> 2 : bits;
      double value;
      std::memcpy(&value, &finite, sizeof value);
      return value;
    }
  }
}

wJsonHandle RandomDocuments::value(int depth) {
  // With depth left there are seven choices, including an object and an array. At depth 0 there
  // are five scalar choices, of which strings take two.
  switch (next() % (depth > 0 ? 7 : 5)) {
    case 0:
      return std::make_shared<wJsonNull>();
    case 1:
      return std::make_shared<wJsonBoolean>(next() % 2 == 0);
    case 2:
      return std::make_shared<wJsonNumber>(number());
    case 3:
    case 4:
      return std::make_shared<wJsonString>(text());
    case 5:
      return object(depth - 1);
    default: {
      auto array = std::make_shared<wJsonArray>();
      // Zero to four elements, each one level shallower.
      for (uint64_t count = next() % 5; count > 0; --count) array->append(value(depth - 1));
      return array;
    }
  }
}

std::shared_ptr<wJsonObject> RandomDocuments::object(int depth) {
  auto result = std::make_shared<wJsonObject>();
  // Zero to five set calls. A repeated name replaces the earlier value, so an object can end up
  // with fewer members than calls.
  for (uint64_t count = next() % 6; count > 0; --count) result->set(text(), value(depth));
  return result;
}

std::shared_ptr<wJsonObject> RandomDocuments::document() { return object(static_cast<int>(next() % 4)); }

// An empty handle on either side is never a match, not even when both are empty.
bool sameTree(const wJsonValue* a, const wJsonValue* b) {
  if (!a || !b || a->type != b->type) return false;
  switch (a->type) {
    case wJsonType::Object: {
      const auto& left = static_cast<const wJsonObject*>(a)->members;
      const auto& right = static_cast<const wJsonObject*>(b)->members;
      if (left.size() != right.size()) return false;
      // After the size check, members are walked in step. Both objects keep names in the same
      // sorted order, so equal trees line up pair by pair.
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first || !sameTree(l->second.get(), r->second.get())) return false;
      }
      return true;
    }
    case wJsonType::Array: {
      const auto& left = static_cast<const wJsonArray*>(a)->elements;
      const auto& right = static_cast<const wJsonArray*>(b)->elements;
      if (left.size() != right.size()) return false;
      for (size_t i = 0; i < left.size(); ++i) {
        if (!sameTree(left[i].get(), right[i].get())) return false;
      }
      return true;
    }
    case wJsonType::String:
      return static_cast<const wJsonString*>(a)->value == static_cast<const wJsonString*>(b)->value;
    case wJsonType::Number: {
      const double left = static_cast<const wJsonNumber*>(a)->value;
      const double right = static_cast<const wJsonNumber*>(b)->value;
      // Compares bits, so 0 and -0 differ, while NaNs with identical bits match.
      return std::memcmp(&left, &right, sizeof left) == 0;
    }
    case wJsonType::Boolean:
      return static_cast<const wJsonBoolean*>(a)->value == static_cast<const wJsonBoolean*>(b)->value;
    case wJsonType::Null:
      return true;
  }
  return false;
}
