#include "sign/ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// libgcrypt wants its version check before any other call, once per process.
void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct SexpRelease {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;

Sexp build(const char* format, auto... arguments) {
  gcry_sexp_t sexp = nullptr;
  if (gcry_sexp_build(&sexp, nullptr, format, arguments...) != 0) return nullptr;
  return Sexp(sexp);
}

// EdDSA signs the message itself: libgcrypt hashes it with SHA-512 as Ed25519 prescribes.
Sexp messageData(std::span<const uint8_t> message) {
  return build("(data(flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(message.size()), message.data());
}

// One 32-byte half (r or s) of a signature, right-aligned should libgcrypt drop leading zeros.
bool copyHalf(gcry_sexp_t signature, const char* name, uint8_t* out) {
  const Sexp token(gcry_sexp_find_token(signature, name, 0));
  size_t length = 0;
  const char* data = token ? gcry_sexp_nth_data(token.get(), 1, &length) : nullptr;
  if (!data || length > 32) return false;
  std::fill(out, out + 32 - length, 0);
  std::copy(data, data + length, out + 32 - length);
  return true;
}

// libgcrypt 1.10 aborts the process when a point's y coordinate fits in three 64-bit limbs (its top 8
// bytes, sign bit aside, are zero). No key made by a generator is one of those 2^-63 of all encodings.
bool libgcryptCanDecode(const wEd25519PublicKey& key) {
  return std::any_of(key.begin() + 24, key.end() - 1, [](uint8_t byte) { return byte != 0; }) || (key[31] & 0x7F) != 0;
}

}  // namespace

wBlake2b512 blake2b512(std::span<const uint8_t> bytes) {
  initialize();
  wBlake2b512 digest{};
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), bytes.data(), bytes.size());
  return digest;
}

bool ed25519Verify(const wEd25519PublicKey& key, std::span<const uint8_t> message, const wEd25519Signature& signature) {
  initialize();
  if (!libgcryptCanDecode(key)) return false;
  // The 0x40 prefix marks the point as the 32 bytes of its encoding.
  std::array<uint8_t, 33> point{0x40};
  std::copy(key.begin(), key.end(), point.begin() + 1);
  const Sexp publicKey = build("(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 33, point.data());
  const Sexp value = build("(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32, signature.data() + 32);
  const Sexp data = messageData(message);
  return publicKey && value && data && gcry_pk_verify(value.get(), data.get(), publicKey.get()) == 0;
}

wEd25519Signature ed25519Sign(const wEd25519Seed& seed, std::span<const uint8_t> message) {
  initialize();
  wEd25519Signature signature{};
  const Sexp secretKey = build("(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32, seed.data());
  const Sexp data = messageData(message);
  gcry_sexp_t result = nullptr;
  if (!secretKey || !data || gcry_pk_sign(&result, data.get(), secretKey.get()) != 0) return signature;
  const Sexp value(result);
  if (!copyHalf(value.get(), "r", signature.data()) || !copyHalf(value.get(), "s", signature.data() + 32)) {
    signature.fill(0);
  }
  return signature;
}
