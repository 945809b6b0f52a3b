// Base64 as minisign's files hold it: every byte string has exactly one spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign/base64.h"

namespace {

// Copies the text's characters as bytes with no terminator, so "" gives an empty vector.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(bytes(plain)), encoded);
    EXPECT_EQ(base64Decode(encoded), bytes(plain)) << encoded;
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // Each string has one flaw: missing or extra padding, leftover bits that are not zero before the
  // padding ("Zh==", "Zm9="), data after padding, whitespace, or the URL-safe alphabet.
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
