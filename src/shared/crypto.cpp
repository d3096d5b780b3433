#include "shared/crypto.h"

#include "shared/openssl.h"

#include <fmt/format.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kestrin::shared::crypto {

Sha256Digest sha256(std::string_view bytes)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(message.data()),
            message.size(), digest.data(), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return digest;
}

bool constant_time_equal(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string hex_lower(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string result;
    result.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        result.push_back(kHex[byte >> 4]);
        result.push_back(kHex[byte & 0x0F]);
    }
    return result;
}

std::string sha256_hex(std::string_view bytes)
{
    auto digest = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, char const* alphabet, bool pad)
{
    std::string result;
    result.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        auto a = static_cast<unsigned char>(bytes[index]);
        auto b = static_cast<unsigned char>(bytes[index + 1]);
        auto c = static_cast<unsigned char>(bytes[index + 2]);
        result.push_back(alphabet[a >> 2]);
        result.push_back(alphabet[((a & 0x03) << 4) | (b >> 4)]);
        result.push_back(alphabet[((b & 0x0F) << 2) | (c >> 6)]);
        result.push_back(alphabet[c & 0x3F]);
    }
    std::size_t rest = bytes.size() - index;
    if (rest == 1) {
        auto a = static_cast<unsigned char>(bytes[index]);
        result.push_back(alphabet[a >> 2]);
        result.push_back(alphabet[(a & 0x03) << 4]);
        if (pad)
            result.append("==");
    } else if (rest == 2) {
        auto a = static_cast<unsigned char>(bytes[index]);
        auto b = static_cast<unsigned char>(bytes[index + 1]);
        result.push_back(alphabet[a >> 2]);
        result.push_back(alphabet[((a & 0x03) << 4) | (b >> 4)]);
        result.push_back(alphabet[(b & 0x0F) << 2]);
        if (pad)
            result.push_back('=');
    }
    return result;
}

enum class Padding { Required, Optional };

std::optional<std::string> decode(std::string_view text, char const* alphabet, Padding padding)
{
    int values[256];
    std::fill(std::begin(values), std::end(values), -1);
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = i;

    std::size_t padded = 0;
    while (padded < 2 && text.size() > padded && text[text.size() - 1 - padded] == '=')
        ++padded;
    if (padding == Padding::Required && text.size() % 4 != 0)
        return std::nullopt;
    std::string_view body = text.substr(0, text.size() - padded);
    if (padded > 0 && text.size() % 4 != 0)
        return std::nullopt;
    if (body.size() % 4 == 1)
        return std::nullopt;

    std::string result;
    result.reserve(body.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : body) {
        int value = values[static_cast<unsigned char>(c)];
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            result.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so every text decodes from exactly one encoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return result;
}

}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard, Padding::Required); }
ErrorOr<std::string> base64_decode_strict(std::string_view text)
{
    for (std::size_t index = 0; index < text.size(); ++index) {
        auto c = static_cast<unsigned char>(text[index]);
        bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (in_alphabet)
            continue;
        bool trailing_pad = c == '=' && text.size() % 4 == 0 && index + 2 >= text.size()
            && text.find_first_not_of('=', index) == std::string_view::npos;
        if (trailing_pad)
            continue;
        if (c == '=')
            return Error::from_message(fmt::format("invalid padding at offset {}", index));
        return Error::from_message(fmt::format("invalid byte {} at offset {}", static_cast<unsigned>(c), index));
    }
    if (text.size() % 4 != 0)
        return Error::from_message("invalid length: padding is missing");
    auto decoded = decode(text, kStandard, Padding::Required);
    if (!decoded)
        return Error::from_message("invalid last symbol: non-zero trailing bits");
    return std::move(*decoded);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe, Padding::Optional); }

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system random generator failed");
    return bytes;
}

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using openssl::Key;

ErrorOr<Key> ed25519_key(Ed25519Seed const& seed)
{
    // OpenSSL keeps its own copy of the seed in secure key storage and cleanses it when the key is freed.
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key)
        return Error::from_message("cannot make an Ed25519 key");
    return key;
}

}

ErrorOr<Ed25519PublicKey> ed25519_public_key(Ed25519Seed const& seed)
{
    auto key = TRY(ed25519_key(seed));
    Ed25519PublicKey public_key {};
    std::size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size())
        return Error::from_message("cannot read the Ed25519 public key");
    return public_key;
}

ErrorOr<Ed25519Signature> ed25519_sign(Ed25519Seed const& seed, std::string_view message)
{
    auto key = TRY(ed25519_key(seed));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Error::from_message("cannot start an Ed25519 signature");
    Ed25519Signature signature {};
    std::size_t length = signature.size();
    if (EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<unsigned char const*>(message.data()), message.size()) != 1
        || length != signature.size())
        return Error::from_message("cannot make an Ed25519 signature");
    return signature;
}

}
