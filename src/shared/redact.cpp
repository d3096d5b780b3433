#include "shared/redact.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>

namespace kestrin::shared::redact {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys { "token=", "secret=", "password=", "authorization=", "cookie=" };

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `key` in any case.
bool starts_with_key(std::string_view text, std::string_view key)
{
    return text.size() >= key.size() && std::ranges::equal(text.substr(0, key.size()), key, {}, lower_ascii);
}

// The size of the secret key that starts at `index`; 0 when none does.
std::size_t key_length_at(std::string_view detail, std::size_t index)
{
    auto const rest = detail.substr(index);
    auto const key = std::ranges::find_if(kSecretKeys, [&](auto key) { return starts_with_key(rest, key); });
    return key == kSecretKeys.end() ? 0 : key->size();
}

bool ends_value(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

// The size of the character `text` starts with when it is one of `characters`, else 0.
std::size_t leading_one_of(std::string_view text, std::string_view characters)
{
    for (std::size_t at = 0; at < characters.size();) {
        auto const character = text::scalar_prefix(characters.substr(at), 1);
        if (text.starts_with(character))
            return character.size();
        at += character.size();
    }
    return 0;
}

// Full-width punctuation and CJK brackets never stand inside a token or a URL, so even the forms whose ASCII ones
// do (: . ! ?) end a value, and Chinese text after it stays readable.
constexpr std::string_view kWideValueEnds = "\uFF0C\uFF1B\uFF1A\u3002\u3001\uFF01\uFF1F\uFF06\uFF02\uFF07"
                                            "\uFF08\uFF09\u300C\u300D\u300E\u300F\u3010\u3011\u300A\u300B\u3008\u3009";

bool ends_value(std::string_view rest)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    if (lead < 0x80)
        return ends_value(rest.front());
    if (lead < 0xC0)
        return false;
    if (leading_one_of(rest, kWideValueEnds) > 0)
        return true;
    return text::is_white_space(text::to_scalars(text::scalar_prefix(rest, 1)).front());
}

struct ScalarRange {
    char32_t first;
    char32_t last;
};

// Han (with its iteration marks and numerals), kana and hangul, half-width forms included.
constexpr auto kCjkLetters = std::to_array<ScalarRange>({
    { 0x1100, 0x11FF },
    { 0x3005, 0x3007 },
    { 0x3021, 0x3029 },
    { 0x3038, 0x303B },
    { 0x3040, 0x30FF },
    { 0x3130, 0x318F },
    { 0x31F0, 0x31FF },
    { 0x3400, 0x4DBF },
    { 0x4E00, 0x9FFF },
    { 0xA960, 0xA97F },
    { 0xAC00, 0xD7FF },
    { 0xF900, 0xFAFF },
    { 0xFF66, 0xFFDC },
    { 0x1B000, 0x1B16F },
    { 0x20000, 0x3FFFF },
});

bool is_cjk_letter(char32_t scalar)
{
    return std::ranges::any_of(
        kCjkLetters, [&](ScalarRange range) { return scalar >= range.first && scalar <= range.last; });
}

// Just past a value without quotes that begins at `start`. Chinese, Japanese and Korean texts go on right after a
// value, so one of ASCII alone ends where their letters begin; a value with any other character in it runs on, since
// where a value of their own script ends cannot be told. Backslashes alone (\\密钥…) are no ASCII value yet, only
// what the value's own characters are escaped with.
std::size_t bare_value_end(std::string_view detail, std::size_t start)
{
    auto ascii = true;
    auto ascii_text = false;
    auto index = start;
    while (index < detail.size()) {
        auto const rest = detail.substr(index);
        if (ends_value(rest))
            return index;
        if (static_cast<unsigned char>(rest.front()) < 0x80) {
            ascii_text = ascii_text || rest.front() != '\\';
            ++index;
            continue;
        }
        auto const character = text::scalar_prefix(rest, 1);
        if (ascii && ascii_text && is_cjk_letter(text::to_scalars(character).front()))
            return index;
        ascii = false;
        index += character.size();
    }
    return index;
}

// The next `quote` from `start` on, on its line, that no backslash escapes (counted from `start`), else the line's end.
std::size_t string_end_on_line(std::string_view detail, std::size_t start, char quote)
{
    std::size_t backslashes = 0;
    for (auto at = start; at < detail.size(); ++at) {
        auto const character = detail[at];
        if (character == '\n' || character == '\r' || (character == quote && backslashes % 2 == 0))
            return at;
        backslashes = character == '\\' ? backslashes + 1 : 0;
    }
    return detail.size();
}

struct QuotePair {
    std::string_view open;
    // Any one of these characters closes.
    std::string_view closes;
};

// Quote characters a value may open with, and what closes each. A low quote closes with either high one, as
// German and Polish write them; ‹ and ›, « and » close each other, since German faces them inward and French outward.
// A value that opens with a CJK bracket is held in it, as one in corner brackets is.
constexpr auto kQuotes = std::to_array<QuotePair>({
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

// Just past the one of `closes` that ends a value opened just before `from`, a backslash escaping the character
// after it; the end of the text when it is never closed, since the value may then run on.
std::size_t quoted_value_end(std::string_view detail, std::size_t from, std::string_view closes)
{
    for (std::size_t index = from; index < detail.size(); ++index) {
        if (detail[index] == '\\')
            ++index;
        else if (auto const close = leading_one_of(detail.substr(index), closes))
            return index + close;
    }
    return detail.size();
}

// The character that the \u escape (four hex digits) or \x escape (two, as Python and C reprs write a byte) whose
// letter `text` starts with writes, and the escape's size from its letter on.
struct HexEscape {
    char32_t code;
    std::size_t size;
};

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

// Text d JSON strings deep writes a backslash as 2^d backslashes (its `width`) and a quote as one fewer, after an
// even number of escaped backslashes. So a quote after `before` backslashes belongs to the depth the lowest set bit
// of `before + 1` gives, and a quote of a shallower depth, or after too few backslashes for a quote of the value's
// own depth, ends the string the value stands in.
bool ends_string(std::size_t before, std::size_t width)
{
    return before + 1 < width || std::countr_zero(before + 1) < std::countr_zero(width);
}

// How many of the `before` backslashes ahead of a quote that ends a string are the quote's own.
std::size_t quote_run(std::size_t before)
{
    return (std::size_t { 1 } << std::countr_zero(before + 1)) - 1;
}

// Just past a value that starts at `from` at the depth `width` gives: where `closes(index, before)` says, asked of
// each character but a backslash with the number of backslashes just before it; failing that, before the quote that
// ends the string the value stands in, the value's own backslashes redacted with it; failing that, the end.
template <typename Closes>
std::size_t escaped_value_end(std::string_view detail, std::size_t from, std::size_t width, Closes const& closes)
{
    std::size_t before = 0;
    for (auto index = from; index < detail.size(); ++index) {
        if (detail[index] == '\\') {
            ++before;
            continue;
        }
        if (detail[index] == '"' && ends_string(before, width))
            return index - quote_run(before);
        if (auto const end = closes(index, before))
            return *end;
        before = 0;
    }
    return detail.size();
}

// Whether `before` backslashes write a quote the way `run` of them wrote the one that opened a value at the depth
// `width` gives, after an even number of the value's own backslashes (an odd number escapes the quote).
bool same_run(std::size_t before, std::size_t run, std::size_t width)
{
    return before >= run && (before - run) % (2 * width) == 0;
}

// Just past a value that begins at `start` with `run` backslashes. An odd run before a quote is an escaped quote,
// and a \u or \x escape of any quote counts as one; the value runs to the same quote written the same way. Any other
// run is the value's own backslashes (before a bare quote: escaped ones, and the quote ends the string), and their
// depth cannot be told: the value runs as it would in a string, whether or not it stands in one, to the next quote
// on its line that no backslash escapes, else to the line's end (the text may have been cut inside the string). A
// string may be double- or single-quoted, so the value runs to the farther of the two readings.
std::size_t backslashed_value_end(std::string_view detail, std::size_t start, std::size_t run)
{
    auto const after = detail.substr(start + run);
    if (run % 2 == 1 && (after.starts_with('"') || after.starts_with('\''))) {
        auto const quote = after[0];
        auto const width = run + 1;
        return escaped_value_end(detail, start + run + 1, width, [&](std::size_t index, std::size_t before) {
            return detail[index] == quote && same_run(before, run, width) ? std::optional(index + 1) : std::nullopt;
        });
    }
    auto const escape = hex_escape(after);
    std::string spelt;
    if (escape)
        text::append_utf8(spelt, escape->code);
    auto const quote = std::ranges::find(kQuotes, std::string_view(spelt), &QuotePair::open);
    if (quote == kQuotes.end())
        return std::max(string_end_on_line(detail, start, '"'), string_end_on_line(detail, start, '\''));
    // One string deeper, an escape takes twice the backslashes.
    auto const width = 2 * run;
    auto const closes = text::to_scalars(quote->closes);
    return escaped_value_end(detail, start + run + escape->size, width, [&](std::size_t index, std::size_t before) {
        if (detail[index] != after[0] || !same_run(before, run, width))
            return std::optional<std::size_t>();
        auto const close = hex_escape(detail.substr(index));
        if (!close || closes.find(close->code) == std::u32string::npos)
            return std::optional<std::size_t>();
        return std::optional(index + close->size);
    });
}

// Just past the value that begins at `start`.
std::size_t value_end(std::string_view detail, std::size_t start)
{
    auto const rest = detail.substr(start);
    auto const run = std::min(rest.find_first_not_of('\\'), rest.size());
    if (run > 0)
        return backslashed_value_end(detail, start, run);
    for (auto const& quote : kQuotes) {
        if (rest.starts_with(quote.open))
            return quoted_value_end(detail, start + quote.open.size(), quote.closes);
    }
    return bare_value_end(detail, start);
}

// A key inside another's stretch hides its own value to its own end, read again from that key on. Past this many in
// one stretch the text is no writer's, and the rest of it is hidden rather than read again and again.
constexpr std::size_t kMostKeysInside = 64;

}

std::vector<HiddenStretch> hidden_stretches(std::string_view detail)
{
    std::vector<HiddenStretch> stretches;
    std::optional<HiddenStretch> hidden;
    std::size_t keys_inside = 0;
    for (std::size_t index = 0; index < detail.size(); ++index) {
        if (hidden && index == hidden->end) {
            stretches.push_back(*hidden);
            hidden.reset();
        }
        auto const key_length = key_length_at(detail, index);
        auto const start = index + key_length;
        if (key_length > 0 && !hidden) {
            hidden = HiddenStretch { start, value_end(detail, start) };
            keys_inside = 0;
        } else if (key_length > 0 && hidden->end < detail.size()) {
            // A stretch to the text's end holds every later value; each would be read to that end again.
            if (++keys_inside > kMostKeysInside)
                hidden->end = detail.size();
            else
                hidden->end = std::max(hidden->end, value_end(detail, start));
        }
    }
    if (hidden)
        stretches.push_back(*hidden);
    return stretches;
}

std::string redact_detail(std::string_view detail, std::size_t limit)
{
    constexpr std::string_view kRedacted = "[redacted]";
    std::string result;
    result.reserve(detail.size());
    std::size_t shown_from = 0;
    for (auto const stretch : hidden_stretches(detail)) {
        result.append(detail.substr(shown_from, stretch.start - shown_from));
        result.append(kRedacted);
        shown_from = stretch.end;
    }
    result.append(detail.substr(shown_from));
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

std::string_view from_first_whole_line(std::string_view kept, bool cut)
{
    constexpr std::string_view kCutMarker = "...";
    if (!cut)
        return kept;
    auto const line_end = kept.find('\n');
    if (line_end == std::string_view::npos || text::is_blank(kept.substr(line_end + 1)))
        return kCutMarker;
    return kept.substr(line_end + 1);
}

}
