#include "shared/redact.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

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

// The next `quote` after `index` on its line that no backslash escapes, if any.
std::optional<std::size_t> next_quote_on_line(std::string_view detail, std::size_t index, char quote = '"')
{
    std::size_t backslashes = 0;
    for (auto at = index + 1; at < detail.size(); ++at) {
        auto const character = detail[at];
        if (character == '\n' || character == '\r')
            return std::nullopt;
        if (character == quote && backslashes % 2 == 0)
            return at;
        backslashes = character == '\\' ? backslashes + 1 : 0;
    }
    return std::nullopt;
}

std::size_t line_end(std::string_view detail, std::size_t index)
{
    return std::min(detail.find_first_of("\r\n", index), detail.size());
}

// Whether a key stands in a string, judged from the quotes before it on its line; what follows, down to
// StringBeforeKey, serves this judgement alone.

// Whether a secret key ends right before `index`.
bool follows_key(std::string_view detail, std::size_t index)
{
    return std::ranges::any_of(kSecretKeys, [&](std::string_view key) {
        return index >= key.size() && starts_with_key(detail.substr(index - key.size()), key);
    });
}

bool is_ascii_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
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

// Whether the quote at `index` stands where JSON closes a string: before : , } ] or its line's end.
bool stands_where_json_closes(std::string_view detail, std::size_t index)
{
    auto const next = detail.find_first_not_of(" \t", index + 1);
    return next == std::string_view::npos || std::string_view(":,}]\r\n").contains(detail[next]);
}

// Whether the quote at `index` may have opened a string: not one that ends a word (an inch mark, a closing quote)
// unless the word is a string prefix (b"…", u"…"), nor one where JSON closes a string, nor one that closes quoted
// text the way writers do, right after it and with white space after ("}" at, "see [" and). A quote with white space
// on both sides may be either and is taken for an opening one, as is one after = : ( or ' (msg=" token=…, '" token=…).
bool may_open_string(std::string_view detail, std::size_t index)
{
    if (index > 0 && is_ascii_letter_or_digit(detail[index - 1]) && !follows_string_prefix(detail, index))
        return false;
    if (stands_where_json_closes(detail, index))
        return false;
    if (detail[index + 1] != ' ' && detail[index + 1] != '\t')
        return true;
    return index == 0 || std::string_view(" \t\r\n=:('").contains(detail[index - 1]);
}

// Whether the quote at `index`, right after a key in a string, opens the key's value rather than closing the string:
// not where JSON closes a string, and closed on its line unless that line is the last (cut short inside the value).
bool opens_value_in_string(std::string_view detail, std::size_t index)
{
    if (stands_where_json_closes(detail, index))
        return false;
    return next_quote_on_line(detail, index) || line_end(detail, index) == detail.size();
}

// The quote that opened the string a key stands in: a double one, or a single one as Python reprs write strings.
enum class InString { No, Double, Single };

// The last of one kind of quote on the line read so far that no backslash escapes, where a string the next key stands
// in may have opened. The quotes of a key's quoted value ("password="a b") are the value's and are passed over, so
// the string a later key stands in is read past them. Read with every byte in turn.
class QuoteBeforeKey {
public:
    explicit QuoteBeforeKey(char quote)
        : m_quote(quote)
    {
    }

    void read(std::string_view detail, std::size_t index)
    {
        auto const character = detail[index];
        auto const unescaped_quote = character == m_quote && m_backslashes % 2 == 0;
        m_backslashes = character == '\\' ? m_backslashes + 1 : 0;
        if (character == '\n' || character == '\r') {
            m_last.reset();
            m_in_value = false;
            return;
        }
        if (!unescaped_quote)
            return;
        if (std::exchange(m_in_value, false))
            return;
        if (follows_key(detail, index) && !stands_where_json_closes(detail, index)) {
            m_in_value = true;
            return;
        }
        m_last = index;
    }

    // Whether the key about to be read stands in a string: the last quote before it may have opened one.
    bool in_string(std::string_view detail)
    {
        if (!m_last)
            return false;
        if (m_judged != m_last) {
            m_judged = m_last;
            m_opens = may_open_string(detail, *m_last);
        }
        return m_opens;
    }

    std::optional<std::size_t> last() const
    {
        return m_last;
    }

private:
    char m_quote;
    std::optional<std::size_t> m_last;
    std::optional<std::size_t> m_judged;
    bool m_opens { false };
    bool m_in_value { false };
    std::size_t m_backslashes { 0 };
};

// A single-quoted string counts only where the last double quote before the key on its line is a stray one: it may
// have opened no string and closes no word (it stands after no letter or digit). Python writes a repr of text that
// holds double quotes in single ones, and a stray double quote there says nothing of where the key's string ends.
// Elsewhere an apostrophe or a shell's or Python's quotes leave a backslash-led value bare, as they always did.
class StringBeforeKey {
public:
    void read(std::string_view detail, std::size_t index)
    {
        m_doubles.read(detail, index);
        m_singles.read(detail, index);
    }

    // The string the key about to be read stands in, if any.
    InString at_key(std::string_view detail)
    {
        if (m_doubles.in_string(detail))
            return InString::Double;
        auto const last = m_doubles.last();
        auto const stray = last && (*last == 0 || !is_ascii_letter_or_digit(detail[*last - 1]));
        return stray && m_singles.in_string(detail) ? InString::Single : InString::No;
    }

private:
    QuoteBeforeKey m_doubles { '"' };
    QuoteBeforeKey m_singles { '\'' };
};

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
// run is the value's own backslashes (before a bare quote: escaped ones, and the quote ends the string). In a string
// their depth cannot be told, so the value runs to the next quote on its line that no backslash escapes, where any
// string it stands in closes, else to the line's end (the text may have been cut inside the string), rather than to
// a space; outside one they are plain text.
std::size_t backslashed_value_end(std::string_view detail, std::size_t start, std::size_t run, InString in_string)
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
    if (quote == kQuotes.end() && in_string != InString::No) {
        auto const string_quote = in_string == InString::Double ? '"' : '\'';
        if (auto const close = next_quote_on_line(detail, start - 1, string_quote))
            return *close;
        return line_end(detail, start);
    }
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

// Just past the value that begins at `start`. In a string, a quote right after the key may close the string instead.
std::size_t value_end(std::string_view detail, std::size_t start, InString in_string)
{
    auto const rest = detail.substr(start);
    auto const run = std::min(rest.find_first_not_of('\\'), rest.size());
    if (run > 0)
        return backslashed_value_end(detail, start, run, in_string);
    if (in_string == InString::Double && rest.starts_with('"') && !opens_value_in_string(detail, start))
        return start;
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
    StringBeforeKey string_before_key;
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
            hidden = HiddenStretch { start, value_end(detail, start, string_before_key.at_key(detail)) };
            keys_inside = 0;
        } else if (key_length > 0 && hidden->end < detail.size()) {
            // A stretch to the text's end holds every later value; each would be read to that end again.
            if (++keys_inside > kMostKeysInside)
                hidden->end = detail.size();
            else
                hidden->end = std::max(hidden->end, value_end(detail, start, string_before_key.at_key(detail)));
        }
        string_before_key.read(detail, index);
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
