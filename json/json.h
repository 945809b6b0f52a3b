#pragma once
// JSON values, parser and writer.
//
// A tree of reference-counted values held by std::shared_ptr handles (made with std::make_shared); an
// empty handle means "absent" or "failed". The parser works in place on a zero-terminated UTF-16 text and
// never reads past its terminating zero; the writer pretty-prints with a caller-chosen line break.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The type code stored in every value (an unsigned 32-bit value, always 1 to 6).
enum class wJsonType : uint32_t {
  Array = 1,
  Boolean = 2,
  Null = 3,
  Number = 4,
  Object = 5,
  String = 6,
};

class wJsonValue;
class wJsonObject;
class wJsonArray;
class wJsonString;
class wJsonNumber;
class wJsonBoolean;
class wJsonNull;

using wJsonHandle = std::shared_ptr<wJsonValue>;

class wJsonValue {
 public:
  const wJsonType type;  // set by the derived class's constructor, never changed

  virtual ~wJsonValue() = default;
  // The value's text. depth is the indentation level (0 for a pretty-printed document; a negative depth
  // switches indentation and the space after ":" off at that level); newline is inserted as line break.
  virtual std::u16string toString(int32_t depth, const char16_t* newline) const = 0;

  wJsonValue(const wJsonValue&) = delete;
  wJsonValue& operator=(const wJsonValue&) = delete;

 protected:
  explicit wJsonValue(wJsonType kind) : type(kind) {}
};

class wJsonObject final : public wJsonValue {
 public:
  // Ordered by plain code-unit comparison of the names (char16_t is unsigned, so std::less on
  // std::u16string compares unsigned 16-bit units, a prefix first). Transparent: lookups by string_view.
  using Members = std::map<std::u16string, wJsonHandle, std::less<>>;
  Members members;

  wJsonObject() : wJsonValue(wJsonType::Object) {}

  // Lookups: none throws or creates a member. A member of another kind counts as missing.
  wJsonHandle find(std::u16string_view name) const;
  std::shared_ptr<wJsonArray> getArray(std::u16string_view name) const;
  std::shared_ptr<wJsonObject> getObject(std::u16string_view name) const;
  std::shared_ptr<wJsonNumber> getNumber(std::u16string_view name) const;
  std::shared_ptr<wJsonBoolean> getBoolean(std::u16string_view name) const;
  // A copy of the member's text when it is a string, otherwise an empty text.
  std::u16string getString(std::u16string_view name) const;

  // Inserts the member or replaces the value of the existing member of that name (the later value
  // wins). An empty value handle is ignored.
  void set(std::u16string name, wJsonHandle value);

  std::u16string toString(int32_t depth, const char16_t* newline) const override;
};

// getString through a handle that may be empty: an empty handle gives an empty text.
std::u16string getString(const std::shared_ptr<wJsonObject>& object, std::u16string_view name);

class wJsonArray final : public wJsonValue {
 public:
  std::vector<wJsonHandle> elements;  // in source / insertion order

  wJsonArray() : wJsonValue(wJsonType::Array) {}

  // The element when index is within the array and its type is kind, otherwise empty.
  wJsonHandle elementOfType(size_t index, wJsonType kind) const;
  // The text of the element when it is a string, otherwise an empty text.
  std::u16string stringAt(size_t index) const;
  // Adds at the end. An empty value handle is ignored.
  void append(wJsonHandle value);

  std::u16string toString(int32_t depth, const char16_t* newline) const override;
};

class wJsonString final : public wJsonValue {
 public:
  std::u16string value;  // any units, including U+0000 and unpaired surrogates

  wJsonString() : wJsonValue(wJsonType::String) {}
  explicit wJsonString(std::u16string text) : wJsonValue(wJsonType::String), value(std::move(text)) {}
  explicit wJsonString(std::u16string_view text) : wJsonValue(wJsonType::String), value(text) {}
  explicit wJsonString(const char16_t* text) : wJsonValue(wJsonType::String), value(text) {}

  std::u16string toString(int32_t depth, const char16_t* newline) const override;
};

class wJsonNumber final : public wJsonValue {
 public:
  double value;

  explicit wJsonNumber(double number = 0) : wJsonValue(wJsonType::Number), value(number) {}

  std::u16string toString(int32_t depth, const char16_t* newline) const override;
};

class wJsonBoolean final : public wJsonValue {
 public:
  bool value;

  explicit wJsonBoolean(bool flag = false) : wJsonValue(wJsonType::Boolean), value(flag) {}

  std::u16string toString(int32_t depth, const char16_t* newline) const override;
};

class wJsonNull final : public wJsonValue {
 public:
  wJsonNull() : wJsonValue(wJsonType::Null) {}

  std::u16string toString(int32_t depth, const char16_t* newline) const override;
};

// A new array holding one new wJsonString per text, in order (capacity reserved up front).
template <typename Texts>
std::shared_ptr<wJsonArray> makeStringArray(const Texts& texts) {
  auto array = std::make_shared<wJsonArray>();
  array->elements.reserve(std::size(texts));
  for (const auto& text : texts) {
    array->elements.push_back(std::make_shared<wJsonString>(std::u16string(text)));
  }
  return array;
}
inline std::shared_ptr<wJsonArray> makeStringArray(std::initializer_list<std::u16string_view> texts) {
  return makeStringArray<std::initializer_list<std::u16string_view>>(texts);
}

// Parsing. The cursor points into a zero-terminated UTF-16 text and is advanced past what was consumed;
// the result is an empty handle on failure (never an exception for bad input, never a partial tree).
// Nesting of arrays and objects is limited to kJsonMaxDepth levels: deeper input fails the parse instead
// of exhausting the stack (manifests nest 3 levels).
constexpr int kJsonMaxDepth = 512;

// The entry that callers use: a document must be an object at top level; text after it is ignored.
std::shared_ptr<wJsonObject> parseObject(const char16_t*& cursor);
wJsonHandle parseValue(const char16_t*& cursor);
std::shared_ptr<wJsonArray> parseArray(const char16_t*& cursor);
std::shared_ptr<wJsonString> parseString(const char16_t*& cursor);
std::shared_ptr<wJsonNumber> parseNumber(const char16_t*& cursor);

// Convenience: parses a whole text from its start (up to its first zero unit).
inline std::shared_ptr<wJsonObject> parseObject(const std::u16string& text) {
  const char16_t* cursor = text.c_str();
  return parseObject(cursor);
}
inline wJsonHandle parseValue(const std::u16string& text) {
  const char16_t* cursor = text.c_str();
  return parseValue(cursor);
}
