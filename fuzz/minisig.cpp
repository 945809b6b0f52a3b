// A signature file as the updater reads it beside a manifest: parsed, and checked against a small
// manifest with a fixed key (most inputs end at the parser; well-formed ones reach the key lookup and
// the Ed25519 checks).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sign/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<wMinisignPublicKey> keys = {
      *parsePublicKey("RWTBrW11b3bJ40uaJZAhJOzwU6TEcoiM6bk65PbcDzxRmwEzSCLbpSaV")};
  static const std::vector<uint8_t> manifest = {'{', '"', 'f', 'i', 'l', 'e', 's', '"', ':', '[', ']', '}', '\r', '\n'};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wMinisignSignature signature;
  if (checkSignature(manifest, text, keys, signature) == wSignatureCheck::Valid) {
    (void)trustedTimestamp(signature.trustedComment);
  }
  std::string error;
  (void)parseSecretKeyFile(text, error);
  return 0;
}
