#pragma once
// Signed manifests: with "publicKeys" in the argument, a manifest is taken only with a minisign
// signature of one of those keys, signed no earlier than the newest manifest this installation took
// (and, with "maxAge", not longer ago than that).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sign/minisign.h"

class wJsonObject;

struct wSignatureSettings {
  bool required = false;  // "publicKeys" was given, even when none of its keys could be read
  std::vector<wMinisignPublicKey> keys;
  std::u16string signaturePathAndQuery;  // "signaturePathAndQuery"; empty: derived from the manifest's
  std::optional<uint64_t> maxAge;        // seconds
};
extern wSignatureSettings SignatureSettings;

// Reads "publicKeys", "signaturePathAndQuery" and "maxAge" and logs what was taken; leaves the
// settings off, and logs nothing, without "publicKeys".
void readSignatureSettings(const wJsonObject& argument);
// ".minisig" appended to the path, before any query.
std::u16string signaturePathFor(std::u16string_view pathAndQuery);

struct wVerifiedManifest {
  uint64_t timestamp = 0;  // of its trusted comment
  bool newer = false;      // than the newest accepted so far
};
// Fetches the signature of the manifest that url served from domain and checks it against the keys and
// the newest accepted timestamp. Returns what the signature says, or nothing after logging why the
// manifest is refused.
std::optional<wVerifiedManifest> verifyManifest(const std::u16string& domain, const std::u16string& url,
                                       std::span<const uint8_t> manifest);
// Records timestamp as the newest accepted, in "_state" beside the program.
void acceptTimestamp(uint64_t timestamp);

// The state file, and the timestamp it holds (0 when there is none or it cannot be read).
std::u16string acceptedTimestampPath();
uint64_t acceptedTimestamp();
