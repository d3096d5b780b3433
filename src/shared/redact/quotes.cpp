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
