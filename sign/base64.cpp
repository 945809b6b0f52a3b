/*
 * Converts bytes to and from standard Base64. Encoding packs up to three bytes into a 24-bit group
 * and writes four 6-bit characters, padding with '='. Decoding reverses this and accepts only
 * canonical text.
 */
#include "sign/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string text;
  // Four characters for each started group of three bytes, e.g. 4 bytes reserve 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (count > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (count > 2) group |= bytes[i + 2];
    // With count bytes, count+1 characters carry data and the rest are '='; e.g. the single byte
    // 0x4D gives group 0x4D0000, characters 19 ('T') and 16 ('Q'), so "TQ==".
    for (size_t k = 0; k < 4; ++k) text += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the final unit may carry padding; an '=' in any other unit reaches valueOf and is
    // refused.
    const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=') return std::nullopt;  // "x=" before the final unit
    uint32_t group = 0;
    for (size_t k = 0; k < 4 - padding; ++k) {
      const int value = valueOf(text[i + k]);
      if (value < 0) return std::nullopt;
      group |= static_cast<uint32_t>(value) << (18 - 6 * k);
    }
    const size_t count = 3 - padding;
    // The bits below the last whole byte must be zero, so every byte string has one spelling.
    if ((group & ((1u << (8 * (3 - count))) - 1)) != 0) return std::nullopt;
    for (size_t k = 0; k < count; ++k) bytes.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  }
  return bytes;
}
