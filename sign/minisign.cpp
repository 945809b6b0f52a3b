/*
 * Reads minisign public keys, secret key files and .minisig files, and checks or makes their
 * signatures with the Ed25519 and BLAKE2b functions. Every Base64 field is decoded to an exact
 * length, so take can cut fixed slices without bounds checks. checkSignature parses the signature
 * file, picks the key by key id, verifies the prehashed file signature and then the global
 * signature over that signature plus the trusted comment. signFile builds the same two signatures
 * from a secret key, in the layout parseSignatureFile reads.
 */
#include "sign/minisign.h"

#include <algorithm>

#include "sign/base64.h"
#include "support/text.h"

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm tags: "ED" signs the BLAKE2b-512 of the file, "Ed" the file itself; key files also
// carry "Ed".
constexpr std::array<uint8_t, 2> kPrehashed = {'E', 'D'};
constexpr std::array<uint8_t, 2> kLegacy = {'E', 'd'};
// Far more than any comment minisign writes; a longer "signature file" is something else.
constexpr size_t kLongestSignatureFile = 8192;

// The lines of a text, each without its "\n" and any "\r" before it.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A trailing "\n" adds no empty line, while an inner blank line stays: "a\nb\n" gives "a","b"
    // and "a\n\nb" gives "a","","b".
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Base64 that decodes to exactly size bytes.
std::optional<std::vector<uint8_t>> decodeExactly(std::string_view text, size_t size) {
  auto bytes = base64Decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <size_t N>
std::array<uint8_t, N> take(const std::vector<uint8_t>& bytes, size_t offset) {
  std::array<uint8_t, N> part{};
  // The caller must keep offset + N within the vector; decodeExactly's fixed sizes make every call
  // here fit.
  std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), N, part.begin());
  return part;
}

// What the global signature covers: the file's signature, then the trusted comment.
std::vector<uint8_t> globalMessage(const wEd25519Signature& signature, std::string_view trustedComment) {
  std::vector<uint8_t> message(signature.begin(), signature.end());
  message.insert(message.end(), trustedComment.begin(), trustedComment.end());
  return message;
}

}  // namespace

std::optional<wMinisignPublicKey> parsePublicKey(std::string_view base64Line) {
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key.
  const auto bytes = decodeExactly(base64Line, 42);
  if (!bytes || take<2>(*bytes, 0) != kLegacy) return std::nullopt;  // keys are marked "Ed"
  return wMinisignPublicKey{take<8>(*bytes, 2), take<32>(*bytes, 10)};
}

std::optional<wMinisignSignature> parseSignatureFile(std::string_view text) {
  // The size is checked before splitting, so an oversized input is never scanned line by line.
  if (text.size() > kLongestSignatureFile) return std::nullopt;
  const std::vector<std::string_view> lines = linesOf(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  // Only empty lines may follow the fourth, such as the blank left by a final "\r\n" pair of
  // newlines.
  for (size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::nullopt;
  }
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  const auto signature = decodeExactly(lines[1], 74);
  const auto global = decodeExactly(lines[3], 64);
  if (!signature || !global) return std::nullopt;
  wMinisignSignature parsed;
  parsed.algorithm = take<2>(*signature, 0);
  parsed.keyId = take<8>(*signature, 2);
  parsed.signature = take<64>(*signature, 10);
  // The comment is kept byte for byte, because the global signature covers exactly these bytes.
  parsed.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  parsed.globalSignature = take<64>(*global, 0);
  return parsed;
}

// Layout of the key: algorithm "Ed", KDF ("\0\0" without a password, "Sc" for scrypt), checksum
// algorithm, KDF salt and limits (48 bytes), key id, the 64-byte secret key (seed, then public key),
// checksum (32 bytes).
std::optional<wMinisignSecretKey> parseSecretKeyFile(std::string_view text, std::string& error) {
  const std::vector<std::string_view> lines = linesOf(text);
  const auto bytes = lines.size() >= 2 && lines[0].starts_with(kUntrustedPrefix) ? decodeExactly(lines[1], 158)
                                                                                 : std::nullopt;
  if (!bytes || take<2>(*bytes, 0) != kLegacy) {
    error = "not a minisign secret key file";
    return std::nullopt;
  }
  // Any KDF bytes other than two zeros are taken as a password-protected key.
  if ((*bytes)[2] != 0 || (*bytes)[3] != 0) {
    error = "the key is protected by a password (make one without: minisign -G -W)";
    return std::nullopt;
  }
  // Offsets from the layout above: key id at 54, seed at 62, public half at 94; the checksum at
  // 126 is not read.
  wMinisignSecretKey key{take<8>(*bytes, 54), take<32>(*bytes, 62), take<32>(*bytes, 94)};
  // The stored public half must belong to the seed, or every signature would fail to verify.
  const std::array<uint8_t, 1> probe = {0};
  if (!ed25519Verify(key.publicKey, probe, ed25519Sign(key.seed, probe))) {
    error = "the key file is damaged (its two halves do not belong together)";
    return std::nullopt;
  }
  return key;
}

std::u16string keyIdText(const wMinisignKeyId& keyId) {
  // Reversing the bytes makes the hex read as a little-endian number, e.g. bytes 01 02 … 08 print
  // as 0807060504030201.
  wMinisignKeyId reversed = keyId;
  std::reverse(reversed.begin(), reversed.end());
  return toHex(reversed);
}

std::optional<uint64_t> trustedTimestamp(std::string_view trustedComment) {
  constexpr std::string_view kName = "timestamp:";
  for (size_t at = trustedComment.find(kName); at != std::string_view::npos; at = trustedComment.find(kName, at + 1)) {
    // A name counts only at the start or after a tab or space, so "xtimestamp:5" is skipped.
    if (at != 0 && trustedComment[at - 1] != '\t' && trustedComment[at - 1] != ' ') continue;
    uint64_t value = 0;
    size_t i = at + kName.size();
    const size_t first = i;
    for (; i < trustedComment.size() && trustedComment[i] >= '0' && trustedComment[i] <= '9'; ++i) {
      const uint64_t digit = static_cast<uint64_t>(trustedComment[i] - '0');
      // Refuses a digit that would pass UINT64_MAX: after 1844674407370955161 a final 5 still fits
      // (giving UINT64_MAX) but a 6 returns empty.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    const bool ended = i == trustedComment.size() || trustedComment[i] == '\t' || trustedComment[i] == ' ';
    // The first qualifying name decides: it needs a digit and must end at a tab, space or the end,
    // so "timestamp:12x" gives empty even if a later one would parse.
    return i > first && ended ? std::optional<uint64_t>(value) : std::nullopt;
  }
  return std::nullopt;
}

wSignatureCheck checkSignature(std::span<const uint8_t> file, std::string_view signatureFile,
                               std::span<const wMinisignPublicKey> keys, wMinisignSignature& signature) {
  const std::optional<wMinisignSignature> parsed = parseSignatureFile(signatureFile);
  if (!parsed) return wSignatureCheck::Malformed;
  signature = *parsed;
  // A legacy signature is reported before any key lookup, with signature already filled in.
  if (parsed->algorithm == kLegacy) return wSignatureCheck::Legacy;
  if (parsed->algorithm != kPrehashed) return wSignatureCheck::Malformed;
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const wMinisignPublicKey& known) { return known.keyId == parsed->keyId; });
  if (key == keys.end()) return wSignatureCheck::UnknownKey;
  // The file signature covers the BLAKE2b-512 digest of the file, not its bytes.
  if (!ed25519Verify(key->key, blake2b512(file), parsed->signature)) return wSignatureCheck::FileMismatch;
  if (!ed25519Verify(key->key, globalMessage(parsed->signature, parsed->trustedComment), parsed->globalSignature)) {
    return wSignatureCheck::CommentMismatch;
  }
  return wSignatureCheck::Valid;
}

std::string signFile(std::span<const uint8_t> file, const wMinisignSecretKey& key, uint64_t timestamp,
                     std::string_view fileName) {
  const wEd25519Signature signature = ed25519Sign(key.seed, blake2b512(file));
  // E.g. timestamp 42 and file a.txt give "timestamp:42\tfile:a.txt\thashed".
  const std::string trustedComment = "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(fileName) + "\thashed";
  // The 74-byte signature line: "ED", the key id, then the 64-byte signature, matching what
  // parseSignatureFile slices.
  std::vector<uint8_t> signatureLine(kPrehashed.begin(), kPrehashed.end());
  signatureLine.insert(signatureLine.end(), key.keyId.begin(), key.keyId.end());
  signatureLine.insert(signatureLine.end(), signature.begin(), signature.end());
  const wEd25519Signature global = ed25519Sign(key.seed, globalMessage(signature, trustedComment));
  // The untrusted comment line is covered by neither signature.
  return std::string(kUntrustedPrefix) + "signature from OrxShare secret key\n" + base64Encode(signatureLine) + "\n" +
         std::string(kTrustedPrefix) + trustedComment + "\n" + base64Encode(global) + "\n";
}
