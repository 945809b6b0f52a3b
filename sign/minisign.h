#pragma once
// minisign's key and signature files, and the checks that make a signed file trusted: the prehashed
// Ed25519 signature ("ED", over the BLAKE2b-512 of the file) by a known key, and the global signature
// that binds the trusted comment to it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sign/ed25519.h"

using wMinisignKeyId = std::array<uint8_t, 8>;

struct wMinisignPublicKey {
  wMinisignKeyId keyId{};
  wEd25519PublicKey key{};
};

struct wMinisignSecretKey {
  wMinisignKeyId keyId{};
  wEd25519Seed seed{};
  wEd25519PublicKey publicKey{};
};

struct wMinisignSignature {
  std::array<uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" the legacy form over the file itself
  wMinisignKeyId keyId{};
  wEd25519Signature signature{};
  std::string trustedComment;  // after "trusted comment: "
  wEd25519Signature globalSignature{};  // over signature and trustedComment
};

// The Base64 line of a public key (the second line of a minisign .pub file).
std::optional<wMinisignPublicKey> parsePublicKey(std::string_view base64Line);
// A .minisig file: four lines (untrusted comment, signature, trusted comment, global signature).
std::optional<wMinisignSignature> parseSignatureFile(std::string_view text);
// A secret key file made without a password ("minisign -G -W"); an error message otherwise.
std::optional<wMinisignSecretKey> parseSecretKeyFile(std::string_view text, std::string& error);

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in upper-case hex.
std::u16string keyIdText(const wMinisignKeyId& keyId);
// The number after "timestamp:" in a trusted comment (minisign's "timestamp:T\tfile:NAME\thashed").
std::optional<uint64_t> trustedTimestamp(std::string_view trustedComment);

enum class wSignatureCheck {
  Valid,
  Malformed,         // not a signature file
  Legacy,            // the "Ed" form, which signs the file unhashed
  UnknownKey,        // no configured key has its key id
  FileMismatch,      // the signature does not match the file
  CommentMismatch,   // the global signature does not match the trusted comment
};
// Checks a signature file against the file's bytes and the trusted keys; signature receives what the
// file holds whenever it could be read.
wSignatureCheck checkSignature(std::span<const uint8_t> file, std::string_view signatureFile,
                               std::span<const wMinisignPublicKey> keys, wMinisignSignature& signature);

// A .minisig file for file, in the prehashed form, with the trusted comment minisign writes by default.
std::string signFile(std::span<const uint8_t> file, const wMinisignSecretKey& key, uint64_t timestamp,
                     std::string_view fileName);
