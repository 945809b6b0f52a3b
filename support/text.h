#pragma once
// Text conversions, percent-coding, string operations, Base64 of a digest and SHA-1.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Ill-formed input becomes replacement characters, never an error; empty input gives empty output.
std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);
// The ANSI code page: the system's on Windows, UTF-8 on Linux.
std::string toAnsi(std::u16string_view text);
std::u16string fromAnsi(std::string_view text);

std::u16string percentDecode(std::u16string_view text);
std::u16string percentEncode(std::u16string_view text);

std::vector<uint8_t> fromHex(std::u16string_view text);
std::u16string toHex(std::span<const uint8_t> bytes);
std::u16string replaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to);
std::u16string_view trim(std::u16string_view text);
constexpr size_t kNoPartLimit = SIZE_MAX;
std::vector<std::u16string_view> split(std::u16string_view text, std::u16string_view delimiter, bool trimParts,
                                       bool dropEmpty, size_t maxParts = kNoPartLimit);
constexpr uint32_t kAutomaticBase = 0xFFFFFFFF;
int64_t parseInteger(std::u16string_view text, uint32_t base = 10);
// Read as parseInteger reads it, but empty when the value is negative or needs more than 32 bits.
std::optional<uint32_t> parseUnsigned32(std::u16string_view text, uint32_t base = 10);

using Sha1Digest = std::array<uint8_t, 20>;
std::u16string base64Digest(const Sha1Digest& digest);

struct Sha1Context {
  uint32_t state[5];
  uint32_t bitCountLow;
  uint32_t bitCountHigh;
  uint8_t block[64];
};
void sha1Init(Sha1Context& context);
void sha1Update(Sha1Context& context, const void* bytes, uint32_t length);
Sha1Digest sha1Final(Sha1Context& context);
