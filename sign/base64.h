#pragma once
// Base64 with the standard alphabet and "=" padding, as minisign writes its keys and signatures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

std::string base64Encode(std::span<const uint8_t> bytes);
// Empty when the text is not canonical Base64 (a foreign character, wrong padding, stray bits).
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
