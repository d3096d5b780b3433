#include "shared/redact/quotes.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace kestrin::shared::redact::value_ends {

std::optional<HexEscape> hex_escape(std::string_view text)
{
    std::size_t letter_and_digits = 0;
    if (text.starts_with('u'))
        letter_and_digits = 5;
    if (text.starts_with('x'))
        letter_and_digits = 3;
    if (letter_and_digits == 0 || text.size() < letter_and_digits)
        return std::nullopt;
    auto const digits = text.substr(1, letter_and_digits - 1);
    std::uint32_t read = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), read, 16);
    if (error != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return HexEscape { read, letter_and_digits };
}

namespace {

// Whether `rest` starts with a quote that Python puts a string prefix before, or with one escaped at some depth (an
// even run of backslashes before it is the text's own).
bool opens_python_string(std::string_view rest)
{
    auto const run = leading_backslashes(rest);
    auto const quote = rest.substr(run);
    return (run == 0 || run % 2 == 1) && (quote.starts_with('"') || quote.starts_with('\''));
}

}

std::size_t string_prefix_size(std::string_view rest)
{
    auto const first = rest.empty() ? '\0' : lower_ascii(rest.front());
    if (first != 'b' && first != 'r' && first != 'u' && first != 'f')
        return 0;
    auto const second = rest.size() < 2 ? '\0' : lower_ascii(rest[1]);
    auto const two
        = (first == 'r' && (second == 'b' || second == 'f')) || (second == 'r' && (first == 'b' || first == 'f'));
    auto const size = two ? 2 : 1;
    return opens_python_string(rest.substr(size)) ? size : 0;
}

// The characters of both kinds stand below U+3100 or from U+FE00 on, and a table of those, made once, answers each at
// one look: Chinese, Japanese and Korean letters stand between and are none.
WideCharacter wide_character(char32_t scalar)
{
    constexpr char32_t kLowEnd = 0x3100;
    constexpr char32_t kHighStart = 0xFE00;
    constexpr std::uint8_t kEndsValue = 0x80;
    static auto const kTable = [] {
        std::vector<std::uint8_t> table(kLowEnd + (0x10000 - kHighStart));
        for (std::size_t at = 0; at < table.size(); ++at) {
            auto const character = static_cast<char32_t>(at < kLowEnd ? at : at - kLowEnd + kHighStart);
            auto const close = close_number(character);
            table[at] = static_cast<std::uint8_t>((is_wide_value_end(character) ? kEndsValue : 0) | close);
        }
        return table;
    }();
    static_assert(kCloses.count < 0x80);
    std::uint8_t entry = static_cast<std::uint8_t>(kCloses.count);
    if (scalar < kLowEnd)
        entry = kTable[scalar];
    else if (scalar >= kHighStart && scalar < 0x10000)
        entry = kTable[scalar - kHighStart + kLowEnd];
    else if (scalar >= 0x10000)
        entry = static_cast<std::uint8_t>((is_wide_value_end(scalar) ? kEndsValue : 0) | kCloses.count);
    return { (entry & kEndsValue) != 0, static_cast<std::size_t>(entry & ~kEndsValue) };
}

}
