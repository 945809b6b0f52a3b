// Our own UTF-8 <-> UTF-16 converters, replacing ill-formed input the way the Windows converter does
// without flags: one U+FFFD per maximal ill-formed subpart, one per lone surrogate. The ANSI code page
// of a Linux system is UTF-8.
#include "support/text.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// A lead byte's sequence length and the range its second byte must fall in (the later ones are all
// 80..BF); the narrower ranges exclude overlong forms, surrogates and code points above U+10FFFF.
struct SequenceForm {
  size_t length;  // 0: the byte never starts a sequence
  uint8_t secondLow;
  uint8_t secondHigh;
};

SequenceForm formOf(uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void appendUtf16(std::u16string& out, uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
  } else {
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | codePoint >> 10));
    out.push_back(static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF)));
  }
}

void appendUtf8(std::string& out, uint32_t codePoint) {
  const auto put = [&](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | codePoint >> 6);
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | codePoint >> 12);
    put(0x80 | (codePoint >> 6 & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | codePoint >> 18);
    put(0x80 | (codePoint >> 12 & 0x3F));
    put(0x80 | (codePoint >> 6 & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string fromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const SequenceForm form = formOf(lead);
    if (form.length <= 1) {
      out.push_back(form.length == 1 ? lead : kReplacement);
      ++i;
      continue;
    }
    uint32_t codePoint = lead & (0x7F >> form.length);
    size_t taken = 1;
    for (; taken < form.length && i + taken < text.size(); ++taken) {
      const auto next = static_cast<uint8_t>(text[i + taken]);
      const uint8_t low = taken == 1 ? form.secondLow : 0x80;
      const uint8_t high = taken == 1 ? form.secondHigh : 0xBF;
      if (next < low || next > high) break;
      codePoint = codePoint << 6 | (next & 0x3F);
    }
    i += taken;
    if (taken == form.length) {
      appendUtf16(out, codePoint);
    } else {
      out.push_back(kReplacement);
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10 | (text[i + 1] - 0xDC00)));
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::string toAnsi(std::u16string_view text) { return toUtf8(text); }

std::u16string fromAnsi(std::string_view text) { return fromUtf8(text); }
