#include "shared/ids.h"

#include "shared/crypto.h"
#include "shared/text.h"

namespace kestrin::shared::ids {

namespace {

std::string random_v4_hex()
{
    auto bytes = crypto::random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return crypto::hex_lower(bytes);
}

std::string hyphenate(std::string_view hex)
{
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            result.push_back('-');
        result.push_back(hex[i]);
    }
    return result;
}

}

std::string uuid_v4() { return hyphenate(random_v4_hex()); }

std::string uuid_v4_simple() { return random_v4_hex(); }

std::optional<std::string> parse_uuid(std::string_view text)
{
    std::string_view body = text;
    if (body.size() == 45 && text::ascii_lower(body.substr(0, 9)) == "urn:uuid:")
        body.remove_prefix(9);
    else if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32)
        return std::nullopt;
    std::string hex;
    hex.reserve(32);
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
        hex.push_back(c);
    }
    return hyphenate(hex);
}

}
