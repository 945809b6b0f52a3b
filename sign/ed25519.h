#pragma once
// Ed25519 signatures and BLAKE2b digests, from libgcrypt.
#include <array>
#include <cstdint>
#include <span>

using wEd25519PublicKey = std::array<uint8_t, 32>;
using wEd25519Seed = std::array<uint8_t, 32>;  // the secret half of a key pair
using wEd25519Signature = std::array<uint8_t, 64>;
using wBlake2b512 = std::array<uint8_t, 64>;

wBlake2b512 blake2b512(std::span<const uint8_t> bytes);
bool ed25519Verify(const wEd25519PublicKey& key, std::span<const uint8_t> message, const wEd25519Signature& signature);
// The signature of message with the key pair made from seed; empty (all zero) when libgcrypt fails.
wEd25519Signature ed25519Sign(const wEd25519Seed& seed, std::span<const uint8_t> message);
