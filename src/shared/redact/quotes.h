#pragma once
// The quotes a value may open with and what closes each, the \u and \x escapes that write a quote, and Python's
// string prefixes: what the detail redactor knows of how writers quote a value.

#include "shared/redact/characters.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrin::shared::redact::value_ends {

struct QuotePair {
    std::string_view open;
    // Any one of these characters closes.
    std::string_view closes;
};

// Quote characters a value may open with, and what closes each. A low quote closes with either high one, as
// German and Polish write them; ‹ and ›, « and » close each other, since German faces them inward and French outward.
// A value that opens with a CJK bracket is held in it, as one in corner brackets is.
inline constexpr auto kQuotes = std::to_array<QuotePair>({
    { "\"", "\"" },
    { "'", "'" },
    { "`", "`" },
    { "\u201C", "\u201D" },
    { "\u2018", "\u2019" },
    { "\u201E", "\u201C\u201D" },
    { "\u201A", "\u2018\u2019" },
    { "\u2039", "\u203A" },
    { "\u203A", "\u2039" },
    { "\u00AB", "\u00BB" },
    { "\u00BB", "\u00AB" },
    { "\u300C", "\u300D" },
    { "\u300E", "\u300F" },
    { "\uFF08", "\uFF09" },
    { "\u3010", "\u3011" },
    { "\u300A", "\u300B" },
    { "\u3008", "\u3009" },
    { "\uFF02", "\uFF02" },
    { "\uFF07", "\uFF07" },
});

// Quote characters that open a value though the table above has no opening of theirs: closing forms, which some
// writers open with (Swedish and Finnish write ”…” and ’…’, and autocorrect does after a letter), and Unicode's other
// quotation marks, with what closes each. A closing form is closed by its own form, not by its partner: an opening
// quote after the value begins a quotation of its own, so taking it as the close would end the value early, and
// reading on to the farther of the two would hide that quotation, while its own form is the farther in all but a
// secret that holds it. 〝 closes with 〞 or 〟, as CJK writers pair them; the brackets of editions close each other
// as ‹ and › do. Kept apart from the table above: a backslash-led value that writes one of these as a \u escape still
// runs to the end of its string, which a close would cut short. Each of them is written in three bytes.
inline constexpr auto kOtherQuotes = std::to_array<QuotePair>({
    { "\u201D", "\u201D" },
    { "\u2019", "\u2019" },
    { "\u201F", "\u201D" },
    { "\u201B", "\u2019" },
    { "\u2E42", "\u201C\u201D" },
    { "\u301D", "\u301E\u301F" },
    { "\u301E", "\u301E\u301F" },
    { "\u301F", "\u301E\u301F" },
    { "\u300D", "\u300D" },
    { "\u300F", "\u300F" },
    { "\uFE41", "\uFE42" },
    { "\uFE42", "\uFE42" },
    { "\uFE43", "\uFE44" },
    { "\uFE44", "\uFE44" },
    { "\uFF62", "\uFF63" },
    { "\uFF63", "\uFF63" },
    { "\u2E02", "\u2E03" },
    { "\u2E03", "\u2E02" },
    { "\u2E04", "\u2E05" },
    { "\u2E05", "\u2E04" },
    { "\u2E09", "\u2E0A" },
    { "\u2E0A", "\u2E09" },
    { "\u2E0C", "\u2E0D" },
    { "\u2E0D", "\u2E0C" },
    { "\u2E1C", "\u2E1D" },
    { "\u2E1D", "\u2E1C" },
    { "\u2E20", "\u2E21" },
    { "\u2E21", "\u2E20" },
});

constexpr std::size_t quote_pair(std::string_view open)
{
    return static_cast<std::size_t>(std::ranges::find(kQuotes, open, &QuotePair::open) - kQuotes.begin());
}

inline constexpr auto kDoubleQuotes = quote_pair("\"");
inline constexpr auto kSingleQuotes = quote_pair("'");

// The opening of each of `kQuotes`, as a scalar.
inline constexpr ScalarIndex kQuoteOpenings { [] {
    std::array<char32_t, kQuotes.size()> openings {};
    for (std::size_t pair = 0; pair < kQuotes.size(); ++pair)
        openings[pair] = first_scalar(kQuotes[pair].open).value;
    return openings;
}() };

// Which of `kQuotes` the character `code` opens; none when it opens none.
constexpr std::optional<std::size_t> pair_opened_by(char32_t code)
{
    return kQuoteOpenings.find(code);
}

// The character of each closing quote of both tables, once: where each stands is listed apart.
inline constexpr auto kCloses = [] {
    std::array<char32_t, 64> closes {};
    std::size_t count = 0;
    auto const add = [&](std::string_view characters) {
        for (std::size_t at = 0; at < characters.size();) {
            auto const close = first_scalar(characters.substr(at));
            if (std::find(closes.begin(), closes.begin() + count, close.value) == closes.begin() + count)
                closes[count++] = close.value;
            at += close.size;
        }
    };
    for (auto const& pair : kQuotes)
        add(pair.closes);
    for (auto const& pair : kOtherQuotes)
        add(pair.closes);
    std::ranges::sort(closes.begin(), closes.begin() + count);
    struct Closes {
        std::array<char32_t, 64> characters;
        std::size_t count;
    };
    return Closes { closes, count };
}();

// The place of `character` among `kCloses`; `kCloses.count` when it closes no quote.
constexpr std::size_t close_number(char32_t character)
{
    auto const end = kCloses.characters.begin() + kCloses.count;
    auto const found = std::lower_bound(kCloses.characters.begin(), end, character);
    return found != end && *found == character ? static_cast<std::size_t>(found - kCloses.characters.begin()) : kCloses.count;
}

// What a character beyond ASCII is to a value: whether a bare value ends at it, and which of `kCloses` it is
// (`kCloses.count` when none).
struct WideCharacter {
    bool ends_value;
    std::size_t close;
};

// What `wide_character` looks up: for each character below `low_end` and from `high_start` to U+FFFF, `ends_value`
// where a bare value ends at it, or'd with its place among `kCloses`.
std::vector<std::uint8_t> wide_character_table(char32_t low_end, char32_t high_start, std::uint8_t ends_value);

// The characters of both kinds stand below U+3100 or from U+FE00 on, and a table of those, made once, answers each at
// one look: Chinese, Japanese and Korean letters stand between and are none.
inline WideCharacter wide_character(char32_t scalar)
{
    constexpr char32_t kLowEnd = 0x3100;
    constexpr char32_t kHighStart = 0xFE00;
    constexpr std::uint8_t kEndsValue = 0x80;
    static auto const kTable = wide_character_table(kLowEnd, kHighStart, kEndsValue);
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

// The character that the \u escape (four hex digits) or \x escape (two, as Python and C reprs write a byte) whose
// letter `text` starts with writes, and the escape's size from its letter on.
struct HexEscape {
    char32_t code;
    std::size_t size;
};

std::optional<HexEscape> hex_escape(std::string_view text);

// Whether `rest` starts with a quote that Python puts a string prefix before, or with one escaped at some depth (an
// even run of backslashes before it is the text's own).
inline bool opens_python_string(std::string_view rest)
{
    auto const run = leading_backslashes(rest);
    auto const quote = rest.substr(run);
    return (run == 0 || run % 2 == 1) && (quote.starts_with('"') || quote.starts_with('\''));
}

// The size of the Python string prefix (b, r, u, f, or br, rb, fr, rf, in any case) that `rest` starts with right
// before a quote, or before one escaped at some depth; 0 when it starts with none. Inline, as every value asks it.
inline std::size_t string_prefix_size(std::string_view rest)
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

}
