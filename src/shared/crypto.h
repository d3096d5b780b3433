#pragma once
// SHA-256, HMAC-SHA256, constant-time comparison, base64, base64url and randomness (OpenSSL underneath).

#include "shared/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shared::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal of the digest.
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::string_view bytes);

// HMAC-SHA256 (RFC 2104).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
// Whether the two are equal, in a time that depends on their lengths only, never on where they differ.
bool constant_time_equal(std::string_view, std::string_view);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);
// The same decoding, with a description of the fault ("invalid character ... at offset N", "missing padding",
// "non-zero trailing bits", ...).
ErrorOr<std::string> base64_decode_strict(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet, padding optional.
std::optional<std::string> base64url_decode(std::string_view text);

// Cryptographically strong random bytes.
std::string random_bytes(std::size_t count);

// Ed25519 (RFC 8032) over raw 32-byte seeds and public keys.
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Fails only when the cryptographic library does.
ErrorOr<Ed25519PublicKey> ed25519_public_key(Ed25519Seed const& seed);
ErrorOr<Ed25519Signature> ed25519_sign(Ed25519Seed const& seed, std::string_view message);

}
