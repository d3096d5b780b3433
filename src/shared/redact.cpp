#include "shared/redact.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// Whether a secret key ends right before `index`.
bool follows_key(std::string_view detail, std::size_t index)
{
    return std::ranges::any_of(kSecretKeys, [&](std::string_view key) {
        return index >= key.size() && starts_with_key(detail.substr(index - key.size()), key);
    });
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
// where a value of their own script ends cannot be told.
std::size_t bare_value_end(std::string_view detail, std::size_t start)
{
    auto ascii = true;
    auto index = start;
    while (index < detail.size()) {
        auto const rest = detail.substr(index);
        if (ends_value(rest))
            return index;
        if (static_cast<unsigned char>(rest.front()) < 0x80) {
            ++index;
            continue;
        }
        auto const character = text::scalar_prefix(rest, 1);
        if (ascii && index > start && is_cjk_letter(text::to_scalars(character).front()))
            return index;
        ascii = false;
        index += character.size();
    }
    return index;
}

// A JSON string: its opening quote, and its closing one or the end of the text.
struct JsonString {
    std::size_t open;
    std::size_t close;
};

bool is_ascii_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The last character before `index` on its line that is no space or tab, if any.
std::optional<std::size_t> previous_on_line(std::string_view detail, std::size_t index)
{
    while (index > 0) {
        auto const character = detail[--index];
        if (character == '\n' || character == '\r')
            return std::nullopt;
        if (character != ' ' && character != '\t')
            return index;
    }
    return std::nullopt;
}

// Python's string prefixes, any case (Rust's b and br among them).
constexpr auto kStringPrefixes = std::to_array<std::string_view>({ "b", "r", "u", "f", "br", "rb", "fr", "rf" });

// Whether the word right before the quote at `index` is a string prefix.
bool follows_string_prefix(std::string_view detail, std::size_t index)
{
    auto start = index;
    while (start > 0 && index - start <= 2 && is_word_character(detail[start - 1]))
        --start;
    if (start > 0 && is_word_character(detail[start - 1]))
        return false;
    auto const word = text::ascii_lower(detail.substr(start, index - start));
    return std::ranges::find(kStringPrefixes, word) != kStringPrefixes.end();
}

// Whether the quote at `index`, with no string open, opens one in text: not where it ends a word.
bool opens_in_text(std::string_view detail, std::size_t index)
{
    return index == 0 || !is_ascii_letter_or_digit(detail[index - 1]) || follows_string_prefix(detail, index);
}

// A quote that no backslash escapes, and what it did: opened a string (maybe closing one first), closed one, or
// neither.
struct CountedQuote {
    enum class Role { Opened, Closed, Ignored };
    std::size_t index;
    Role role;
};

// Whether a JSON number, true, false or null ends at `index`: a digit, or one of those words.
bool ends_json_scalar(std::string_view detail, std::size_t index)
{
    if (detail[index] >= '0' && detail[index] <= '9')
        return true;
    for (std::string_view const word : { "true", "false", "null" }) {
        auto const start = index + 1 - std::min(word.size(), index + 1);
        if (detail.substr(start, index + 1 - start) == word && (start == 0 || !is_word_character(detail[start - 1])))
            return true;
    }
    return false;
}

// Whether the quote at `index` stands where JSON opens a string: after { or [ that is not the first character of a
// string, after a , or : right after a string's closing quote, or after a , right after } ] or a number, true,
// false or null; with spaces between, as encoders indent.
bool stands_where_json_opens(std::string_view detail, std::size_t index, std::optional<CountedQuote> last)
{
    auto const before = previous_on_line(detail, index);
    if (!before)
        return false;
    auto const character = detail[*before];
    if (character == '{' || character == '[')
        return !last || last->role != CountedQuote::Role::Opened || last->index + 1 != *before;
    if (character != ',' && character != ':')
        return false;
    auto const value_end = previous_on_line(detail, *before);
    if (!value_end)
        return false;
    if (character == ',' && (detail[*value_end] == '}' || detail[*value_end] == ']' || ends_json_scalar(detail, *value_end)))
        return true;
    return last && last->role == CountedQuote::Role::Closed && last->index == *value_end;
}

// Whether the quote at `index` stands where JSON closes a string: before : , } ] or its line's end.
bool stands_where_json_closes(std::string_view detail, std::size_t index)
{
    auto const next = detail.find_first_not_of(" \t", index + 1);
    return next == std::string_view::npos || std::string_view(":,}]\r\n").contains(detail[next]);
}

// The next quote after `index` on its line that no backslash escapes, if any.
std::optional<std::size_t> next_quote_on_line(std::string_view detail, std::size_t index)
{
    std::size_t backslashes = 0;
    for (auto at = index + 1; at < detail.size(); ++at) {
        auto const character = detail[at];
        if (character == '\n' || character == '\r')
            return std::nullopt;
        if (character == '"' && backslashes % 2 == 0)
            return at;
        backslashes = character == '\\' ? backslashes + 1 : 0;
    }
    return std::nullopt;
}

// Whether the quote at `index`, inside a string, closes it and opens a JSON string: it stands where JSON opens one
// and not where JSON closes one, and the string it would open closes where JSON closes one, or runs to its line's
// end (the line may have been cut). So quoted text that ends in { [ or , ("list {") is closed by its own quote.
bool reopens_as_json(std::string_view detail, std::size_t index, std::optional<CountedQuote> last)
{
    if (!stands_where_json_opens(detail, index, last) || stands_where_json_closes(detail, index))
        return false;
    auto const close = next_quote_on_line(detail, index);
    return !close || stands_where_json_closes(detail, *close);
}

// Whether the quote at `index` is the opening quote of a string that holds the key right after it: one that could
// open a string in text, not one that ends a word.
bool opens_before_key(std::string_view detail, std::size_t index)
{
    return key_length_at(detail, index + 1) > 0 && opens_in_text(detail, index);
}

// What the quote at `index` does, with a string `open` before it or not.
CountedQuote::Role quote_role(std::string_view detail, std::size_t index, bool open, std::optional<CountedQuote> last)
{
    using Role = CountedQuote::Role;
    if (open)
        return opens_before_key(detail, index) || reopens_as_json(detail, index, last) ? Role::Opened : Role::Closed;
    return opens_in_text(detail, index) ? Role::Opened : Role::Ignored;
}

// Where the quoted value that the quote at `index`, inside a string, opens ends, if it opens one: it stands right after
// a key and not where JSON closes a string, so it is the value's, held by the string, not the string's end (a message
// that quotes a value without escaping it). The value closes at the next quote on its line; on the last line, which
// may have been cut inside it, it may run to the end, and `index` itself is given back.
std::optional<std::size_t> held_value_end(std::string_view detail, std::size_t index)
{
    if (!follows_key(detail, index) || stands_where_json_closes(detail, index))
        return std::nullopt;
    if (auto const close = next_quote_on_line(detail, index))
        return close;
    if (detail.find_first_of("\r\n", index) == std::string_view::npos)
        return index;
    return std::nullopt;
}

// The strings the quotes that no backslash escapes delimit, paired in turn along each line. A quote right after a
// letter or digit ends a word (an inch mark, a closing quote) and opens no string unless the word is a string prefix
// (b"…", br"…", u"…"). A quote that stands where JSON opens a string, whose string closes as JSON's do, or right
// before a key, also opens a string after closing the one open before it: that one began at a stray quote (in a
// message, or an inch mark), and JSON or a key's string after it is read as it stands. A quote right after a key in a
// string opens that key's quoted value, held by the string, unless it stands where JSON closes a string. A JSON
// string holds no line break, so a quote left without a partner at a line's end was no string's, unless it is the
// text's last line, which may have been cut short inside a string.
std::vector<JsonString> json_strings(std::string_view detail)
{
    std::vector<JsonString> strings;
    std::optional<std::size_t> open;
    std::optional<CountedQuote> last;
    std::size_t backslashes = 0;
    for (std::size_t index = 0; index < detail.size(); ++index) {
        auto const character = detail[index];
        auto const unescaped_quote = character == '"' && backslashes % 2 == 0;
        backslashes = character == '\\' ? backslashes + 1 : 0;
        if (character == '\n' || character == '\r')
            open.reset();
        if (!unescaped_quote)
            continue;
        if (auto const held = open ? held_value_end(detail, index) : std::nullopt) {
            index = *held;
            last = CountedQuote { index, CountedQuote::Role::Ignored };
            continue;
        }
        auto const role = quote_role(detail, index, open.has_value(), last);
        if (open)
            strings.push_back({ *std::exchange(open, std::nullopt), index });
        if (role == CountedQuote::Role::Opened)
            open = index;
        last = CountedQuote { index, role };
    }
    if (open)
        strings.push_back({ *open, detail.size() });
    return strings;
}

// Where the JSON string that `index` stands in ends, if it stands in one.
std::optional<std::size_t> end_of_string_at(std::vector<JsonString> const& strings, std::size_t index)
{
    auto const string = std::ranges::upper_bound(strings, index, {}, &JsonString::close);
    if (string == strings.end() || string->open >= index)
        return std::nullopt;
    return string->close;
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
// run is the value's own backslashes (before a bare quote: escaped ones, and the quote ends the string). Inside a
// JSON string their depth cannot be told, so the value runs to the end of the outermost string, `string_end`, rather
// than to a space; outside one they are plain text.
std::size_t backslashed_value_end(
    std::string_view detail, std::size_t start, std::size_t run, std::optional<std::size_t> string_end)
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
    if (quote == kQuotes.end() && string_end)
        return *string_end;
    if (quote == kQuotes.end())
        return bare_value_end(detail, start);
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

// The bytes from `start` up to `end` are hidden.
struct Stretch {
    std::size_t start;
    std::size_t end;
};

// Just past the value that begins at `start`, in the JSON string that ends at `string_end` if in one.
std::size_t value_end(std::string_view detail, std::size_t start, std::optional<std::size_t> string_end)
{
    auto const rest = detail.substr(start);
    auto const run = std::min(rest.find_first_not_of('\\'), rest.size());
    if (run > 0)
        return backslashed_value_end(detail, start, run, string_end);
    for (auto const& quote : kQuotes) {
        if (rest.starts_with(quote.open))
            return quoted_value_end(detail, start + quote.open.size(), quote.closes);
    }
    return bare_value_end(detail, start);
}

}

std::string redact_detail(std::string_view detail, std::size_t limit)
{
    constexpr std::string_view kRedacted = "[redacted]";
    auto const strings = json_strings(detail);
    std::string result;
    result.reserve(detail.size());
    std::optional<Stretch> hidden;
    for (std::size_t index = 0; index < detail.size(); ++index) {
        if (hidden && index == hidden->end) {
            result.append(kRedacted);
            hidden.reset();
        }
        if (!hidden) {
            if (auto const key_length = key_length_at(detail, index)) {
                auto const start = index + key_length;
                hidden = Stretch { start, value_end(detail, start, end_of_string_at(strings, index)) };
            }
        }
        if (!hidden || index < hidden->start)
            result.push_back(detail[index]);
    }
    if (hidden)
        result.append(kRedacted);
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
