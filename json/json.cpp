// JSON values: lookups, building and the writer.
#include "json/json.h"

#include <charconv>
#include <cmath>

namespace {

// Units written as a backslash and a letter; the other units below 32 are written as \u escapes, and
// every unit from 32 on (the apostrophe, the slash, non-ASCII units, surrogates) as it is, so that any
// strict JSON parser reads the text back.
constexpr char16_t kEscape[93] = {
    0, 0, 0, 0, 0, 0, 0, 0, u'b', u't', u'n', 0, u'f', u'r', 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0, 0,    0,    0, 0,  //
    0, 0, u'"', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u'\\',                     //
};

inline bool needsEscape(char16_t unit) { return unit < 32 || unit == u'"' || unit == u'\\'; }

void appendEscape(std::u16string& out, char16_t unit) {
  constexpr char16_t kHex[] = u"0123456789abcdef";
  out.push_back(u'\\');
  if (kEscape[unit] != 0) {
    out.push_back(kEscape[unit]);
    return;
  }
  out.append(u"u00");
  out.push_back(kHex[unit >> 4]);
  out.push_back(kHex[unit & 15]);
}

// Member names are written exactly as string values.
void appendQuoted(std::u16string& out, std::u16string_view value) {
  out.push_back(u'"');
  const char16_t* p = value.data();
  const char16_t* end = p + value.size();
  while (p < end) {
    // Copy the run of units that need no escape in one piece.
    const char16_t* run = p;
    while (p < end && !needsEscape(*p)) ++p;
    out.append(run, p);
    if (p == end) break;
    appendEscape(out, *p);
    ++p;
  }
  out.push_back(u'"');
}

// The longest shortest plain form: a sign, "0." and 324 places (a subnormal's 17 digits end there).
constexpr size_t kLongestPlainNumber = 328;

// A whole number below 10^19 in magnitude is written as its integer digits ("-0" for negative zero).
// Every other finite value is written in the shortest plain decimal form (no exponent, which the parser
// does not read) that reads back as the same double; whole numbers then keep all their digits. No JSON
// text stands for an infinity or NaN, so they are written as null.
void appendNumber(std::u16string& out, double value) {
  const double magnitude = value < 0 ? -value : value;
  if (magnitude < 1e19 && std::trunc(magnitude) == magnitude) {
    uint64_t integer = static_cast<uint64_t>(magnitude);
    char16_t digits[24];
    char16_t* end = digits + 24;
    char16_t* p = end;
    do {
      *--p = static_cast<char16_t>(u'0' + integer % 10);
      integer /= 10;
    } while (integer);
    if (std::signbit(value)) *--p = u'-';
    out.append(p, end);
    return;
  }
  if (!std::isfinite(value)) {
    out.append(u"null");
    return;
  }
  char text[kLongestPlainNumber];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  out.append(text, written.ptr);
}

// The writer. Every level's text is built in one growing string: a container writes its children's
// texts straight into it (no temporary string per child), so a document is written in one string that
// grows by doubling. Writing a value here gives exactly the text of its toString at that depth.
class Writer {
 public:
  Writer(std::u16string& out, const char16_t* newline)
      : out(out), newline(newline ? std::u16string_view(newline) : std::u16string_view()) {}

  void value(const wJsonValue* value, int32_t depth) {
    if (!value) {  // only possible when a tree was built by hand through the public fields
      out.append(u"null");
      return;
    }
    switch (value->type) {
      case wJsonType::Object:
        object(static_cast<const wJsonObject&>(*value), depth);
        return;
      case wJsonType::Array:
        array(static_cast<const wJsonArray&>(*value), depth);
        return;
      case wJsonType::String:
        appendQuoted(out, static_cast<const wJsonString&>(*value).value);
        return;
      case wJsonType::Number:
        appendNumber(out, static_cast<const wJsonNumber&>(*value).value);
        return;
      case wJsonType::Boolean:
        out.append(static_cast<const wJsonBoolean&>(*value).value ? u"true" : u"false");
        return;
      case wJsonType::Null:
        out.append(u"null");
        return;
    }
  }

  void object(const wJsonObject& object, int32_t depth) {
    if (object.members.empty()) {
      out.append(u"{}");
      return;
    }
    const int32_t inner = deeper(depth);
    out.push_back(u'{');
    bool first = true;
    for (const auto& [name, member] : object.members) {
      if (!first) out.push_back(u',');
      first = false;
      out.append(newline);
      indent(inner);  // inner > 0 exactly when depth >= 0
      appendQuoted(out, name);
      out.append(depth >= 0 ? std::u16string_view(u": ") : std::u16string_view(u":"));
      value(member.get(), inner);
    }
    out.append(newline);
    indent(depth);
    out.push_back(u'}');
  }

  void array(const wJsonArray& array, int32_t depth) {
    if (array.elements.empty()) {
      out.append(u"[]");
      return;
    }
    const int32_t inner = deeper(depth);
    out.push_back(u'[');
    const size_t count = array.elements.size();
    for (size_t i = 0; i < count; ++i) {
      const wJsonValue* element = array.elements[i].get();
      if (element && (element->type == wJsonType::Array || element->type == wJsonType::Object)) {
        out.append(newline);
        indent(inner);
      } else {
        out.push_back(u' ');
      }
      value(element, inner);
      if (i + 1 < count) out.push_back(u',');
    }
    const wJsonValue* last = array.elements.back().get();
    if (last && last->type == wJsonType::Object) {
      out.append(newline);
      indent(depth);
    } else {
      out.push_back(u' ');
    }
    out.push_back(u']');
  }

 private:
  // indent(n): n copies of two spaces, written only for n > 0.
  void indent(int32_t n) {
    if (n > 0) out.append(static_cast<size_t>(n) * 2, u' ');
  }

  // depth + 1 without overflow (a depth near the limit of int32_t is meaningless anyway).
  static int32_t deeper(int32_t depth) { return depth == INT32_MAX ? depth : depth + 1; }

  std::u16string& out;
  const std::u16string_view newline;
};

template <typename Result>
std::shared_ptr<Result> memberOfType(const wJsonObject& object, std::u16string_view name, wJsonType kind) {
  auto it = object.members.find(name);
  if (it == object.members.end() || !it->second || it->second->type != kind) return nullptr;
  return std::static_pointer_cast<Result>(it->second);
}

}  // namespace

// ---- wJsonObject ----

wJsonHandle wJsonObject::find(std::u16string_view name) const {
  auto it = members.find(name);
  return it == members.end() ? nullptr : it->second;
}

std::shared_ptr<wJsonArray> wJsonObject::getArray(std::u16string_view name) const {
  return memberOfType<wJsonArray>(*this, name, wJsonType::Array);
}

std::shared_ptr<wJsonObject> wJsonObject::getObject(std::u16string_view name) const {
  return memberOfType<wJsonObject>(*this, name, wJsonType::Object);
}

std::shared_ptr<wJsonNumber> wJsonObject::getNumber(std::u16string_view name) const {
  return memberOfType<wJsonNumber>(*this, name, wJsonType::Number);
}

std::shared_ptr<wJsonBoolean> wJsonObject::getBoolean(std::u16string_view name) const {
  return memberOfType<wJsonBoolean>(*this, name, wJsonType::Boolean);
}

std::u16string wJsonObject::getString(std::u16string_view name) const {
  auto it = members.find(name);
  if (it == members.end() || !it->second || it->second->type != wJsonType::String) return {};
  return static_cast<const wJsonString&>(*it->second).value;
}

std::u16string getString(const std::shared_ptr<wJsonObject>& object, std::u16string_view name) {
  return object ? object->getString(name) : std::u16string();
}

void wJsonObject::set(std::u16string name, wJsonHandle value) {
  if (!value) return;
  members.insert_or_assign(std::move(name), std::move(value));
}

std::u16string wJsonObject::toString(int32_t depth, const char16_t* newline) const {
  std::u16string out;
  Writer(out, newline).object(*this, depth);
  return out;
}

// ---- wJsonArray ----

wJsonHandle wJsonArray::elementOfType(size_t index, wJsonType kind) const {
  if (index >= elements.size() || !elements[index] || elements[index]->type != kind) return nullptr;
  return elements[index];
}

std::u16string wJsonArray::stringAt(size_t index) const {
  if (index >= elements.size() || !elements[index] || elements[index]->type != wJsonType::String) return {};
  return static_cast<const wJsonString&>(*elements[index]).value;
}

void wJsonArray::append(wJsonHandle value) {
  if (!value) return;
  elements.push_back(std::move(value));
}

std::u16string wJsonArray::toString(int32_t depth, const char16_t* newline) const {
  std::u16string out;
  Writer(out, newline).array(*this, depth);
  return out;
}

// ---- scalars ----

std::u16string wJsonString::toString(int32_t, const char16_t*) const {
  std::u16string out;
  out.reserve(value.size() * 2 + 4);
  appendQuoted(out, value);
  return out;
}

std::u16string wJsonNumber::toString(int32_t, const char16_t*) const {
  std::u16string out;
  appendNumber(out, value);
  return out;
}

std::u16string wJsonBoolean::toString(int32_t, const char16_t*) const {
  return value ? u"true" : u"false";
}

std::u16string wJsonNull::toString(int32_t, const char16_t*) const { return u"null"; }
