#pragma once
// Characters as the detail redactor reads them: ASCII case, UTF-8, runs of backslashes, the characters that end a
// bare value or a value in a URL, and the letters of CJK scripts. Every reading of a value shares these.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrin::shared::redact::value_ends {

constexpr char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `lower`, which is written in lower case, in any case.
constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view lower)
{
    if (text.size() < lower.size())
        return false;
    for (std::size_t at = 0; at < lower.size(); ++at) {
        if (lower_ascii(text[at]) != lower[at])
            return false;
    }
    return true;
}

constexpr bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

constexpr bool is_line_end(char c)
{
    return c == '\n' || c == '\r';
}

// The brackets of a writer's maps, lists and tuples.
constexpr bool is_opening_bracket(char c)
{
    return c == '{' || c == '[' || c == '(';
}

constexpr bool is_closing_bracket(char c)
{
    return c == '}' || c == ']' || c == ')';
}

constexpr bool is_ascii_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a key's or a writer's entry's name is written with: user, refresh_token, Content-Type, client.id, the
// POSTGRES_ or -- before a secret's word. Looked up in a table, as a name is walked for every value.
inline constexpr auto kKeyNameCharacters = [] {
    std::array<bool, 256> table {};
    for (std::size_t c = 0; c < 0x80; ++c)
        table[c] = is_ascii_letter_or_digit(static_cast<char>(c)) || c == '_' || c == '-' || c == '.';
    return table;
}();

constexpr bool is_key_name_character(char c)
{
    return kKeyNameCharacters[static_cast<unsigned char>(c)];
}

// The character a text starts with, and how many bytes write it.
struct Scalar {
    char32_t value;
    std::size_t size;
};

// The character `text` (not empty) starts with; U+FFFD in one byte where its bytes are no valid UTF-8: a sequence cut
// short, an overlong form, a surrogate or past U+10FFFF.
constexpr Scalar first_scalar(std::string_view text)
{
    constexpr Scalar kInvalid { 0xFFFD, 1 };
    auto const lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80)
        return { lead, 1 };
    std::size_t size = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        least = 0x10000;
    } else {
        return kInvalid;
    }
    if (text.size() < size)
        return kInvalid;
    char32_t value = lead & (0x7F >> size);
    for (std::size_t at = 1; at < size; ++at) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) != 0x80)
            return kInvalid;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kInvalid;
    return { value, size };
}

// How many backslashes `text` starts with. Inline, as every value asks it of its first byte.
inline std::size_t leading_backslashes(std::string_view text)
{
    if (text.empty() || text.front() != '\\')
        return 0;
    return std::min(text.find_first_not_of('\\'), text.size());
}

// How many backslashes stand right before `index`.
std::size_t backslashes_before(std::string_view text, std::size_t index);

constexpr bool ends_value(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

// Whether a bare value ends at `scalar`, a character beyond ASCII: white space or full-width punctuation.
bool is_wide_value_end(char32_t scalar);

// Whether a bare value ends where `rest` (not empty) begins: at white space (U+00A0 and U+3000 among it), & , ; " ',
// full-width punctuation or a CJK bracket.
bool ends_value(std::string_view rest);

// Whether `scalar` is a letter of Han (with its iteration marks and numerals), kana or hangul.
bool is_cjk_letter(char32_t scalar);

// Which of a few scalars a character is, at one look: each has a slot of its own at its remainder by the least table
// size that gives no two the same one, where a linear search would compare a character that is none with every one.
template <std::size_t Count>
class ScalarIndex {
public:
    // `scalars` are distinct.
    consteval explicit ScalarIndex(std::array<char32_t, Count> const& scalars)
        : m_scalars(scalars)
    {
        for (m_size = Count; m_size <= kMostSlots; ++m_size) {
            m_slots = {};
            bool apart = true;
            for (std::size_t at = 0; at < Count && apart; ++at) {
                auto& slot = m_slots[m_scalars[at] % m_size];
                apart = slot == 0;
                slot = static_cast<std::uint8_t>(at + 1);
            }
            if (apart)
                return;
        }
        throw "no table size keeps these scalars apart";
    }

    // The place of `scalar` among the scalars; none when it is none of them.
    constexpr std::optional<std::size_t> find(char32_t scalar) const
    {
        auto const slot = m_slots[scalar % m_size];
        if (slot == 0 || m_scalars[slot - 1] != scalar)
            return std::nullopt;
        return slot - 1;
    }

private:
    static constexpr std::size_t kMostSlots = 256;
    static_assert(Count < 0xFF);

    std::array<char32_t, Count> m_scalars;
    std::size_t m_size { 0 };
    // One more than the place of the scalar in each slot; 0 in a slot no scalar takes.
    std::array<std::uint8_t, kMostSlots> m_slots {};
};

// Whether a value in a URL may hold `c`: RFC 3986's characters (ASCII letters, digits and -._~:/?#[]@!$&'()*+,;=%) but
// the & that ends it.
constexpr bool is_url_value_character(char c)
{
    constexpr std::string_view kPunctuation = "-._~:/?#[]@!$'()*+,;=%";
    return is_ascii_letter_or_digit(c) || kPunctuation.contains(c);
}

}
