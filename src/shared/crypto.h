#pragma once
// SHA-256, base64, base64url and randomness (OpenSSL underneath).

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

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet, padding optional.
std::optional<std::string> base64url_decode(std::string_view text);

// Cryptographically strong random bytes.
std::string random_bytes(std::size_t count);

}
