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

std::vector<std::uint8_t> wide_character_table(char32_t low_end, char32_t high_start, std::uint8_t ends_value)
{
    std::vector<std::uint8_t> table(low_end + (0x10000 - high_start));
    for (std::size_t at = 0; at < table.size(); ++at) {
        auto const character = static_cast<char32_t>(at < low_end ? at : at - low_end + high_start);
        table[at] = static_cast<std::uint8_t>((is_wide_value_end(character) ? ends_value : 0) | close_number(character));
    }
    return table;
}

}
