#pragma once
// Text helpers: Unicode-aware trimming, ASCII lower-casing, lossy UTF-8 decoding and iteration over Unicode
// scalar values ("characters").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::text {

// Removes leading and trailing code points with the Unicode White_Space property. Invalid UTF-8 is kept as is.
std::string_view trim(std::string_view);

// The trimmed text, or nothing when nothing is left.
std::optional<std::string> trimmed_or_none(std::string_view);

// Whether nothing is left after trim.
bool is_blank(std::string_view);

// Lower-cases A-Z only; every other byte is unchanged.
std::string ascii_lower(std::string_view);

// Full Unicode lower-casing in ICU's root locale; invalid UTF-8 is decoded lossily first.
std::string unicode_lower(std::string_view);

bool is_valid_utf8(std::string_view);

// Where the first byte lies that cannot be part of valid UTF-8, however the text goes on; nothing when the text
// is valid or only its last sequence is unfinished.
std::optional<std::size_t> first_invalid_utf8(std::string_view);

// The bytes as text: valid UTF-8 unchanged, each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy_utf8(std::string_view bytes);

// The Unicode scalar values of the text; each maximal invalid sequence counts as one U+FFFD.
std::u32string to_scalars(std::string_view);
// Appends the UTF-8 form of `scalar` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t scalar);
std::string to_utf8(std::u32string_view);
// The text without the control characters U+0000 to U+001F and U+007F to U+009F.
std::string remove_control_characters(std::string_view);
bool is_white_space(char32_t);
// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The number of scalar values, counted as to_scalars() counts them.
std::size_t scalar_count(std::string_view);
// The text's first `count` scalar values (the whole text when it has fewer), as a view of its bytes.
std::string_view scalar_prefix(std::string_view, std::size_t count);

// The parts of `text` between `separator`s, empty ones included ("a//b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, char separator);

}
