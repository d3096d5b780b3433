#include "shared/redact.h"

#include "shared/text.h"

#include <array>

namespace kestrin::shared::redact {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys { "token=", "secret=", "password=", "authorization=", "cookie=" };

bool ends_value(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

// Just past the quote that closes the one at `open`, a backslash escaping the character after it; the end of the
// text when the quote is never closed, since the value may then run on.
std::size_t quoted_value_end(std::string_view detail, std::size_t open)
{
    char const quote = detail[open];
    for (std::size_t index = open + 1; index < detail.size(); ++index) {
        if (detail[index] == '\\')
            ++index;
        else if (detail[index] == quote)
            return index + 1;
    }
    return detail.size();
}

}

std::string redact_detail(std::string_view detail, std::size_t limit)
{
    std::string lowered = text::ascii_lower(detail);
    std::string result;
    result.reserve(detail.size());
    std::size_t index = 0;
    while (index < detail.size()) {
        std::size_t key_length = 0;
        for (auto key : kSecretKeys) {
            if (std::string_view(lowered).substr(index, key.size()) == key) {
                key_length = key.size();
                break;
            }
        }
        if (key_length == 0) {
            result.push_back(detail[index++]);
            continue;
        }
        result.append(detail.substr(index, key_length));
        index += key_length;
        if (index < detail.size() && (detail[index] == '"' || detail[index] == '\'')) {
            index = quoted_value_end(detail, index);
        } else {
            while (index < detail.size() && !ends_value(detail[index]))
                ++index;
        }
        result.append("[redacted]");
    }
    // Cut by characters, not bytes, so a multi-byte character is never split.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < result.size(); ++at) {
        if ((static_cast<unsigned char>(result[at]) & 0xC0) == 0x80)
            continue;
        if (characters == limit) {
            result.resize(at);
            result.append("...");
            break;
        }
        ++characters;
    }
    return result;
}

}
