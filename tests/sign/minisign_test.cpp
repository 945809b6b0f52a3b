// minisign's files, read and checked against signatures that minisign 0.11 made: two key pairs made with
// "minisign -G -W", and signatures of one small manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign/minisign.h"
#include "support/text.h"

namespace {

// The signed file's bytes, including its CRLF ending: one byte more or less must fail the check.
const std::string kManifest = "{\"files\":[]}\r\n";
// Public key lines as minisign writes them below their comment line; the trailing comments are the
// key ids keyIdText is expected to print.
const std::string kKeyA = "RWTBrW11b3bJ40uaJZAhJOzwU6TEcoiM6bk65PbcDzxRmwEzSCLbpSaV";  // E3C9766F756DADC1
const std::string kKeyB = "RWTe6lTotx2OoGaXkqfkdSi/TYNzeAx3gwqWYcF3Y5T7F4sW/WWPRTIg";  // A08E1DB7E854EADE
// Key A's secret key file, made with -W and so holding no password; the refusal tests below change
// its Base64 line.
const std::string kSecretKeyA =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAwa1tdW92yeMeObvC6XpxEr4FcuY8+Zm7PO0gOvGNfsmk"
    "Ym2byS9VgUuaJZAhJOzwU6TEcoiM6bk65PbcDzxRmwEzSCLbpSaVAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
// "minisign -S -t 'timestamp:1700000000<TAB>file:m.json<TAB>hashed'" with key A.
const std::string kSignedByA =
    "untrusted comment: signature from minisign secret key\n"
    "RUTBrW11b3bJ41xD1bCELICYehxR3jRotgZTkkPS2OXVtJg/etKHC7nDyxMFcsYcZ8pcm06ETtBT8QsFoUYAh2wrbpzeJDr7IA4=\n"
    "trusted comment: timestamp:1700000000\tfile:m.json\thashed\n"
    "dZMWX8gVT2fE4lRhr66GeoF0K87pQjyY7ohPJpNvL7Sh5K0L7nd1LRKcZcQMgGM8D3nzYvZpOd36RQHyR9WbAQ==\n";
// The same with key B and timestamp 1700000001.
const std::string kSignedByB =
    "untrusted comment: signature from minisign secret key\n"
    "RUTe6lTotx2OoJe7LlBoRPHG12XFmbNMooLKlP+WmeK0L2TJA7Q+hs9JjHxyv+K54aG4anEk1yS0RPHh/8faiWVktqOw1rxn4ww=\n"
    "trusted comment: timestamp:1700000001\tfile:m.json\thashed\n"
    "dGnCc/O6oUJVFfM2ndw6epeNEWqwM0xEBnYbrzpaC5XRYrhQE4A+A70xSY+cEjXaIs6V7sdw86VMWbjW5htADQ==\n";
// "minisign -S -l" (the legacy form, over the file unhashed) with key A.
const std::string kLegacyByA =
    "untrusted comment: signature from minisign secret key\n"
    "RWTBrW11b3bJ49femJydU44dBZS9Vy5MWUXNjkeB67KRK0YT/puvWfoTTS07WkC+//UwzEXfjVKIj6iguiIDy3veKRDSJqUxfwo=\n"
    "trusted comment: timestamp:1700000000\tfile:m.json\n"
    "j2AvMIDkuJ/fxQ3PbpwSwOC785JllxiqwtVGd8zJweSmisIkzd05WC3lVEGHruXku79VQeegKG239LaBxz5ODQ==\n";

// The bytes of the text with no terminator added, as checkSignature and signFile take the file.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// value() throws if a line does not parse, so a broken key fixture ends the test instead of
// dropping a key from the list.
std::vector<wMinisignPublicKey> keys(const std::vector<std::string>& lines) {
  std::vector<wMinisignPublicKey> parsed;
  for (const std::string& line : lines) parsed.push_back(parsePublicKey(line).value());
  return parsed;
}

// Replaces only the first occurrence; `from` must occur, since a missing one makes find return
// npos and replace throw.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Turns every "\n" into "\r\n", the last one included: "a\nb\n" becomes "a\r\nb\r\n".
std::string withCrlf(std::string_view text) {
  std::string converted;
  for (const char c : text) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return converted;
}

// Besides the two good keys, the bad inputs are empty, one character short, three bytes longer, a
// different leading pair of characters, and not Base64 at all; each must give no key.
TEST(Minisign, PublicKeysCarryTheKeyIdMinisignPrints) {
  EXPECT_EQ(keyIdText(parsePublicKey(kKeyA)->keyId), u"E3398D3F294DDABF");
  EXPECT_EQ(keyIdText(parsePublicKey(kKeyB)->keyId), u"A08E1DB7E854EADE");
  for (const std::string& bad : {std::string(), kKeyA.substr(1), kKeyA + "AAAA", "RU" + kKeyA.substr(2), std::string("junk")}) {
    EXPECT_FALSE(parsePublicKey(bad)) << bad;
  }
}

TEST(Minisign, ChecksSignaturesAsMinisignMadeThem) {
  struct Case {
    const char* name;
    std::string file, signature;
    std::vector<std::string> keys;
    wSignatureCheck expected;
  };
  // Changes only the timestamp in the trusted comment line, so the case expects CommentMismatch
  // rather than FileMismatch.
  const std::string tamperedComment = replaced(kSignedByA, "1700000000", "1900000000");
  const std::string wrongAlgorithm = replaced(kSignedByA, "RUTB", "RXTB");
  // Expected results: a file differing by one byte is FileMismatch, a key id absent from the list
  // (or an empty list) is UnknownKey, and every shape error is Malformed. "last line cut short"
  // drops the last five characters of the fourth line and keeps its newline; "oversized" appends
  // 10000 blank lines; "a fifth line" adds one non-empty line.
  const std::vector<Case> cases = {
      {"good", kManifest, kSignedByA, {kKeyA}, wSignatureCheck::Valid},
      {"the second of two keys", kManifest, kSignedByB, {kKeyA, kKeyB}, wSignatureCheck::Valid},
      {"with CRLF line ends", kManifest, withCrlf(kSignedByA), {kKeyA}, wSignatureCheck::Valid},
      {"one byte of the file changed", replaced(kManifest, "[]", "[ "), kSignedByA, {kKeyA}, wSignatureCheck::FileMismatch},
      {"one byte more", kManifest + " ", kSignedByA, {kKeyA}, wSignatureCheck::FileMismatch},
      {"the trusted comment changed", kManifest, tamperedComment, {kKeyA}, wSignatureCheck::CommentMismatch},
      {"an unknown key id", kManifest, kSignedByB, {kKeyA}, wSignatureCheck::UnknownKey},
      {"no keys", kManifest, kSignedByA, {}, wSignatureCheck::UnknownKey},
      {"legacy Ed", kManifest, kLegacyByA, {kKeyA}, wSignatureCheck::Legacy},
      {"another algorithm", kManifest, wrongAlgorithm, {kKeyA}, wSignatureCheck::Malformed},
      {"truncated", kManifest, kSignedByA.substr(0, kSignedByA.size() / 2), {kKeyA}, wSignatureCheck::Malformed},
      {"last line cut short", kManifest, kSignedByA.substr(0, kSignedByA.size() - 6) + "\n", {kKeyA}, wSignatureCheck::Malformed},
      {"garbage", kManifest, "\x89PNG\r\n\x1a\n garbage", {kKeyA}, wSignatureCheck::Malformed},
      {"empty", kManifest, "", {kKeyA}, wSignatureCheck::Malformed},
      {"no untrusted comment", kManifest, kSignedByA.substr(kSignedByA.find('\n') + 1), {kKeyA}, wSignatureCheck::Malformed},
      {"a fifth line", kManifest, kSignedByA + "more\n", {kKeyA}, wSignatureCheck::Malformed},
      {"oversized", kManifest, kSignedByA + std::string(10000, '\n'), {kKeyA}, wSignatureCheck::Malformed},
  };
  // Each case parses its own keys and gets a fresh signature to fill, so no case sees another's
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wMinisignSignature signature;
    EXPECT_EQ(checkSignature(bytes(c.file), c.signature, keys(c.keys), signature), c.expected);
  }
}

// With key B second in the list, the key id returned is B's, and the trusted comment comes without
// the "trusted comment: " prefix or its newline.
TEST(Minisign, AValidSignatureGivesItsKeyIdAndTrustedComment) {
  wMinisignSignature signature;
  ASSERT_EQ(checkSignature(bytes(kManifest), kSignedByB, keys({kKeyA, kKeyB}), signature), wSignatureCheck::Valid);
  EXPECT_EQ(keyIdText(signature.keyId), u"A08E1DB7E854EADE");
  EXPECT_EQ(signature.trustedComment, "timestamp:1700000001\tfile:m.json\thashed");
  EXPECT_EQ(trustedTimestamp(signature.trustedComment), 1700000001u);
}

// A timestamp counts only where "timestamp:" begins the comment or follows a space, and only when
// every following character up to the end or a tab is a digit and the value fits in 64 bits:
// UINT64_MAX is read, one more gives nothing.
TEST(Minisign, ReadsTheTimestampOfATrustedComment) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"timestamp:1700000000\tfile:m.json\thashed", 1700000000},
      {"timestamp:0", 0},
      {"file:x timestamp:42", 42},
      {"release 7 timestamp:18446744073709551615", UINT64_MAX},
      {"timestamp:18446744073709551616", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:12a", std::nullopt},
      {"timestamp:-5", std::nullopt},
      {"file:timestamp:5", std::nullopt},
      {"mytimestamp:5", std::nullopt},
      {"no time at all", std::nullopt},
  };
  for (const auto& [comment, expected] : cases) EXPECT_EQ(trustedTimestamp(comment), expected) << comment;
}

// The parsed secret key carries key A's id, so its signature checks against key A's public line.
TEST(Minisign, SignsInTheFormItChecks) {
  std::string error;
  const auto secret = parseSecretKeyFile(kSecretKeyA, error);
  ASSERT_TRUE(secret) << error;
  EXPECT_EQ(keyIdText(secret->keyId), u"E3398D3F294DDABF");
  // The trusted comment is built from the timestamp and file name given here, ending with
  // "hashed".
  const std::string signature = signFile(bytes(kManifest), *secret, 1800000000, "GetHashes");
  wMinisignSignature read;
  ASSERT_EQ(checkSignature(bytes(kManifest), signature, keys({kKeyA}), read), wSignatureCheck::Valid) << signature;
  EXPECT_EQ(read.trustedComment, "timestamp:1800000000\tfile:GetHashes\thashed");
  // The same signature over the file with one byte appended must fail on the file.
  EXPECT_EQ(checkSignature(bytes(kManifest + "x"), signature, keys({kKeyA}), read), wSignatureCheck::FileMismatch);
}

TEST(Minisign, RefusesSecretKeysItCannotUse) {
  // Everything after the comment line: the Base64 line with its newline.
  const std::string line = kSecretKeyA.substr(kSecretKeyA.find('\n') + 1);
  // `at` counts from the start of the Base64 line; character i lies in group i / 4, so 100 alters
  // decoded bytes 75 to 77 and 140 alters bytes 105 to 107.
  auto decoded = [&](size_t at, char value) {
    std::string text = kSecretKeyA;
    // Flip one character of the Base64 line: a whole group of 3 bytes changes.
    text[kSecretKeyA.find('\n') + 1 + at] = value;
    return text;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a public key file", "untrusted comment: minisign public key\n" + kKeyA + "\n"},
      {"no comment line", line},
      {"a password-protected key", replaced(kSecretKeyA, "RWQAAEIy", "RWRTY0Iy")},  // KDF "Sc" (scrypt)
      {"a damaged secret half", decoded(100, 'A')},
      {"a damaged public half", decoded(140, 'A')},
      {"empty", ""},
  };
  // Each refusal must also give an error message, not just an empty result.
  for (const auto& [name, text] : cases) {
    std::string error;
    EXPECT_FALSE(parseSecretKeyFile(text, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

}  // namespace

namespace {

// Encodings whose y coordinate is small make libgcrypt 1.10 abort the process: they are refused as keys.
TEST(Ed25519, KeysWithASmallYCoordinateVerifyNothingAndEndNothing) {
  // The signature and message only fill the call; the cases vary the key alone.
  const wEd25519Signature signature{};
  const std::vector<uint8_t> message = {1, 2, 3};
  // The key is 0x11 up to zeroFrom and zero after it, so its encoded y stays below 2^(8 ×
  // zeroFrom): zeroFrom 8 keeps eight bytes of 0x11 and zeros bytes 8 to 31.
  for (const size_t zeroFrom : {0, 8, 16, 24}) {
    for (const uint8_t sign : {0x00, 0x80}) {
      wEd25519PublicKey key;
      key.fill(0x11);
      std::fill(key.begin() + static_cast<ptrdiff_t>(zeroFrom), key.end(), 0);
      // The top bit of the last byte is the sign of x in Ed25519's encoding; both values are tried
      // with the same y.
      key[31] = sign;
      EXPECT_FALSE(ed25519Verify(key, message, signature)) << zeroFrom;
    }
  }
}

}  // namespace
