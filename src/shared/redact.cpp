#include "shared/redact.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrin::shared::redact {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys { "token", "secret", "password", "authorization", "cookie" };
// The = of a query inside a URL's query, in the lower case `starts_with_key` compares with.
constexpr std::string_view kEncodedEquals = "%3d";

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `key` in any case.
bool starts_with_key(std::string_view text, std::string_view key)
{
    return text.size() >= key.size() && std::ranges::equal(text.substr(0, key.size()), key, {}, lower_ascii);
}

// The size of the secret key's name that starts at `index`; 0 when none does.
std::size_t name_length_at(std::string_view detail, std::size_t index)
{
    auto const rest = detail.substr(index);
    auto const key = std::ranges::find_if(kSecretKeys, [&](auto key) { return starts_with_key(rest, key); });
    return key == kSecretKeys.end() ? 0 : key->size();
}

// Whether a secret key's name ends right before `index`.
bool follows_name(std::string_view detail, std::size_t index)
{
    return std::ranges::any_of(kSecretKeys, [&](std::string_view key) {
        return index >= key.size() && starts_with_key(detail.substr(index - key.size()), key);
    });
}

// Past the spaces and tabs from `from` on. Never past a line break: a key at its line's end names no value on the next.
std::size_t after_blanks(std::string_view detail, std::size_t from)
{
    return std::min(detail.find_first_not_of(" \t", from), detail.size());
}

// Before the spaces and tabs that end right before `to`.
std::size_t before_blanks(std::string_view detail, std::size_t to)
{
    auto const last = detail.substr(0, to).find_last_not_of(" \t");
    return last == std::string_view::npos ? 0 : last + 1;
}

// Where the value of the secret key that starts at `index` begins; none when no key starts there. Configuration files
// put white space around the =, and the value begins after it: the white space stays text. Spaced out, == and => are
// a comparison and an arrow; written close, what follows the = is the value whatever it is, as it always was. Only
// where a name's letters end is white space looked at, so a long run of it is passed once whatever follows it.
std::optional<std::size_t> value_start_at(std::string_view detail, std::size_t index)
{
    auto const name_end = index + name_length_at(detail, index);
    if (name_end == index)
        return std::nullopt;
    if (starts_with_key(detail.substr(name_end), kEncodedEquals))
        return name_end + kEncodedEquals.size();
    auto const equals = after_blanks(detail, name_end);
    if (equals == detail.size() || detail[equals] != '=')
        return std::nullopt;
    auto const next = equals + 1 < detail.size() ? detail[equals + 1] : '\0';
    if (equals > name_end && (next == '=' || next == '>'))
        return std::nullopt;
    auto const value = after_blanks(detail, equals + 1);
    if (value < detail.size() && detail[value] != '\n' && detail[value] != '\r')
        return value;
    // Nothing follows on its line: a key written close keeps the empty value it always had, a spaced one names none.
    return equals > name_end ? std::nullopt : std::optional(equals + 1);
}

// Whether a percent-encoded = stands right before `index`: of the keys' values, only one in a URL begins there.
bool follows_encoded_equals(std::string_view detail, std::size_t index)
{
    auto const size = kEncodedEquals.size();
    return index >= size && starts_with_key(detail.substr(index - size), kEncodedEquals);
}

// Whether a secret key's value begins right at `index`, where no white space stands.
bool follows_key(std::string_view detail, std::size_t index)
{
    auto const after_equals = before_blanks(detail, index);
    if (after_equals == 0 || detail[after_equals - 1] != '=')
        return false;
    return follows_name(detail, before_blanks(detail, after_equals - 1));
}

bool ends_value(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

// Whether a value in a URL ends where `rest` begins: at the next & or its encoded form, or where a character that no
// URL holds (RFC 3986's set is ASCII letters, digits and -._~:/?#[]@!$&'()*+,;=%) ends the URL.
bool ends_value_in_url(std::string_view rest)
{
    constexpr std::string_view kUrlPunctuation = "-._~:/?#[]@!$'()*+,;=%";
    auto const c = rest.front();
    if (c == '&' || rest.starts_with("%26"))
        return true;
    auto const letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return !letter_or_digit && !kUrlPunctuation.contains(c);
}

// The size of the UTF-8 character that starts with `lead`, in a text known to be valid.
std::size_t utf8_size(char lead)
{
    auto const byte = static_cast<unsigned char>(lead);
    return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

// The size of the character `text` starts with when it is one of `characters` (valid UTF-8), else 0.
std::size_t leading_one_of(std::string_view text, std::string_view characters)
{
    for (std::size_t at = 0; at < characters.size();) {
        auto const size = utf8_size(characters[at]);
        // Byte by byte: a call to compare a few bytes costs more than the comparing, and the first byte mostly differs.
        auto same = !text.empty() && text.front() == characters[at] && text.size() >= size;
        for (std::size_t byte = 1; same && byte < size; ++byte)
            same = text[byte] == characters[at + byte];
        if (same)
            return size;
        at += size;
    }
    return 0;
}

// The scalar `text` starts with, U+FFFD where its bytes are no valid UTF-8.
char32_t first_scalar(std::string_view text)
{
    auto const bytes = text::scalar_prefix(text, 1);
    auto const lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80)
        return lead;
    if (bytes.size() != utf8_size(bytes.front()))
        return 0xFFFD;
    char32_t scalar = lead & (0x7F >> bytes.size());
    for (auto const byte : bytes.substr(1))
        scalar = (scalar << 6) | (static_cast<unsigned char>(byte) & 0x3F);
    return scalar;
}

// Full-width punctuation and CJK brackets never stand inside a token or a URL, so even the forms whose ASCII ones
// do (: . ! ?) end a value, and Chinese text after it stays readable.
constexpr std::u32string_view kWideValueEnds = U"\uFF0C\uFF1B\uFF1A\u3002\u3001\uFF01\uFF1F\uFF06\uFF02\uFF07\uFF08"
                                               U"\uFF09\u300C\u300D\u300E\u300F\u3010\u3011\u300A\u300B\u3008\u3009";

bool ends_value(std::string_view rest)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    if (lead < 0x80)
        return ends_value(rest.front());
    if (lead < 0xC0)
        return false;
    auto const scalar = first_scalar(rest);
    return kWideValueEnds.contains(scalar) || text::is_white_space(scalar);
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

// Quote characters that open a value though the table above has no opening of theirs: closing forms, which some
// writers open with (Swedish and Finnish write ”…” and ’…’, and autocorrect does after a letter), and Unicode's other
// quotation marks, with what closes each. A closing form is closed by its own form, not by its partner: an opening
// quote after the value begins a quotation of its own, so taking it as the close would end the value early, and
// reading on to the farther of the two would hide that quotation, while its own form is the farther in all but a
// secret that holds it. 〝 closes with 〞 or 〟, as CJK writers pair them; the brackets of editions close each other
// as ‹ and › do. Kept apart from the table above: a backslash-led value that writes one of these as a \u escape still
// runs to the end of its string, which a close would cut short.
constexpr auto kOtherQuotes = std::to_array<QuotePair>({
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

// The scalar that the valid UTF-8 `character` writes.
constexpr char32_t scalar_of(std::string_view character)
{
    auto const lead = static_cast<unsigned char>(character.front());
    if (lead < 0x80)
        return lead;
    char32_t scalar = lead & (0x7F >> character.size());
    for (auto const byte : character.substr(1))
        scalar = (scalar << 6) | (static_cast<unsigned char>(byte) & 0x3F);
    return scalar;
}

// The opening of each of `kOtherQuotes`, as a scalar.
constexpr auto kOtherOpenings = [] {
    std::array<char32_t, kOtherQuotes.size()> openings {};
    for (std::size_t pair = 0; pair < kOtherQuotes.size(); ++pair)
        openings[pair] = scalar_of(kOtherQuotes[pair].open);
    return openings;
}();

// Whether a word that a shell would join to the quoted value before it begins `rest`: no character that ends a value,
// closes a bracket or ends a sentence.
bool begins_glued_word(std::string_view rest)
{
    constexpr std::string_view kClosings = ")]}>.:!?";
    return !rest.empty() && !ends_value(rest) && !kClosings.contains(rest.front());
}

// Whether `rest` starts with a quote that Python puts a string prefix before, or with one escaped at some depth (an
// even run of backslashes before it is the text's own).
bool opens_python_string(std::string_view rest)
{
    auto const run = std::min(rest.find_first_not_of('\\'), rest.size());
    auto const quote = rest.substr(run);
    return (run == 0 || run % 2 == 1) && (quote.starts_with('"') || quote.starts_with('\''));
}

// The size of the Python string prefix (b, r, u, f, or br, rb, fr, rf, in any case) that `rest` starts with right
// before a quote; 0 when it starts with none.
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

bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

bool is_ascii_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What an authentication scheme is written with.
bool is_scheme_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '-';
}

// What HTTP's credentials of one word (token68) are written with, but for the = that pads them.
bool is_token68_character(char c)
{
    constexpr std::string_view kMarks = "-._~+/";
    return is_ascii_letter_or_digit(c) || kMarks.contains(c);
}

// What the name of a cookie or of an authentication parameter is written with: HTTP's token, but for the quotes, the
// characters that end a value, and % (a key's = written as %3D would otherwise join the name before it).
bool is_pair_name_character(char c)
{
    constexpr std::string_view kMarks = "-_.!#$*+^|~";
    return is_ascii_letter_or_digit(c) || kMarks.contains(c);
}

constexpr std::size_t quote_pair(std::string_view open)
{
    return static_cast<std::size_t>(std::ranges::find(kQuotes, open, &QuotePair::open) - kQuotes.begin());
}

constexpr auto kDoubleQuotes = quote_pair("\"");
constexpr auto kSingleQuotes = quote_pair("'");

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

// Whether `before` backslashes write a quote the way `run` of them wrote the one that opened a value at the depth
// `width` gives, after an even number of the value's own backslashes (an odd number escapes the quote).
bool same_run(std::size_t before, std::size_t run, std::size_t width)
{
    return before >= run && (before - run) % (2 * width) == 0;
}

// How a value that begins with backslashes opens with a quote: the quote, or the letter of its \u or \x escape and the
// quote it writes, and the backslashes before it.
using EscapedOpening = std::tuple<char, std::size_t, std::size_t>;

// The first place from some index on where one kind of value ends, kept for the next index asked about. Keys are read
// in order, so the indexes asked about only grow, and every one up to the place found has the same answer: each
// kind's search moves forward only, and any number of keys costs each kind one pass over the text at most.
class NextEnd {
public:
    // Where `ends(index, before)` first gives an end from `from` on, asked of each index with the number of
    // backslashes right before it; the end of the text when it never does.
    template <typename Ends>
    std::size_t find(std::string_view detail, std::size_t from, Ends const& ends, std::size_t& steps)
    {
        if (m_found && from >= m_from && from <= m_found->index)
            return m_found->end;
        std::size_t before = 0;
        while (before < from && detail[from - 1 - before] == '\\')
            ++before;
        steps += before;
        m_from = from;
        for (auto index = from; index < detail.size(); ++index) {
            ++steps;
            if (auto const end = ends(index, before)) {
                m_found = Found { index, *end };
                return *end;
            }
            before = detail[index] == '\\' ? before + 1 : 0;
        }
        m_found = Found { detail.size(), detail.size() };
        return detail.size();
    }

    // Where the last end found was asked about: the end of the text when none was found.
    std::size_t found_index() const
    {
        return m_found ? m_found->index : 0;
    }

private:
    struct Found {
        std::size_t index;
        std::size_t end;
    };
    std::size_t m_from { 0 };
    std::optional<Found> m_found;
};

// A quote, or the letter of a \u or \x escape of a closing quote, with backslashes right before it.
struct Escaped {
    std::size_t index;
    std::size_t before;
};

// Escaped characters of one kind in text order, split by the number of backslashes before them: list k holds those
// after 2^k - 1 to 2^(k+1) - 2. Each in list k takes 2^k bytes at least, so the lists of long runs are short, and an
// opening that needs at least some number of backslashes looks only at the lists that can hold it.
using ByRun = std::vector<std::vector<Escaped>>;

std::size_t run_list(std::size_t before)
{
    return static_cast<std::size_t>(std::bit_width(before + 1)) - 1;
}

// The most backslashes an entry of list k has.
std::size_t most_before(std::size_t list)
{
    return (std::size_t { 2 } << list) - 2;
}

// Places in lists, one test for each place, asked about starts that only grow: the entries a place passed lie before
// the last start or failed its test, which does not change, so it never looks at one of them again.
class Cursors {
public:
    // Readies `count` places for a search from `from`; a start before the last one looks again from the beginning.
    void start(std::size_t from, std::size_t count)
    {
        if (from < m_from)
            std::ranges::fill(m_at, 0);
        m_from = from;
        if (m_at.size() < count)
            m_at.resize(count);
    }

    // The first entry of `list` from the start on that passes `test`, from place `place` on; the list's size when
    // none. The place moves to the start in steps that double and then halve, so a long move costs a few steps.
    template <typename Test>
    std::size_t seek(std::size_t place, std::vector<Escaped> const& list, Test const& test, std::size_t& steps)
    {
        auto& at = m_at[place];
        if (at < list.size() && list[at].index < m_from) {
            auto low = at;
            std::size_t stride = 1;
            while (low + stride < list.size() && list[low + stride].index < m_from) {
                low += stride;
                stride *= 2;
                ++steps;
            }
            auto const high = std::min(low + stride, list.size());
            auto const first = std::partition_point(list.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                list.begin() + static_cast<std::ptrdiff_t>(high), [&](Escaped const& entry) { return entry.index < m_from; });
            steps += static_cast<std::size_t>(std::bit_width(high - low));
            at = static_cast<std::size_t>(first - list.begin());
        }
        while (at < list.size() && !test(list[at])) {
            ++at;
            ++steps;
        }
        return at;
    }

private:
    std::size_t m_from { 0 };
    std::vector<std::size_t> m_at;
};

// Where values that open with an escaped quote end: at the same quote written the same way, else before the quote that
// ends the string they stand in, else at the end. Every escaped quote and escape letter is listed once, in one pass,
// and each opening's and each depth's search moves forward through the lists that can hold its end, so no number of
// openings, spellings or depths costs a pass over the text each. A search at depth `width` steps over entries of
// list k only where 2^(k+1) > width, and such an entry takes 2^k bytes: over every depth a text can hold, no more
// steps than the text has bytes.
class EscapedEnds {
public:
    EscapedEnds(std::string_view detail, std::size_t& steps)
        : m_detail(detail)
        , m_steps(steps)
    {
    }

    // Just past a value that opens at `from` with `quote` (' or ") after `run` backslashes, an odd number.
    std::size_t after_quote(char quote, std::size_t run, std::size_t from)
    {
        auto const width = run + 1;
        return find({ quote, 0, run }, from, width, [&](Opening& opening, Candidate& first) {
            if (run == 1)
                first.take(next_with_one_backslash(quote, from), 1);
            auto& lists = quote == '"' ? escapes().doubles : escapes().singles;
            // Only lists from this one on hold entries with as many backslashes as the opening.
            auto const first_list = run_list(run);
            opening.cursors.start(from, lists.size() - std::min(first_list, lists.size()));
            for (auto list = first_list; list < lists.size(); ++list) {
                auto const at = opening.cursors.seek(list - first_list, lists[list], [&](Escaped const& entry) {
                    return same_run(entry.before, run, width);
                }, m_steps);
                if (at < lists[list].size())
                    first.take(lists[list][at].index, 1);
            }
        });
    }

    // Just past a value that opens at `from` with the \u or \x escape whose letter is `letter` of `kQuotes[pair]`
    // after `run` backslashes: one string deeper, an escape takes twice the backslashes.
    std::size_t after_escape(char letter, std::size_t pair, std::size_t run, std::size_t from)
    {
        auto const width = 2 * run;
        auto const size = letter == 'u' ? std::size_t { 5 } : std::size_t { 3 };
        return find({ letter, pair, run }, from, width, [&](Opening& opening, Candidate& first) {
            auto const closes = text::to_scalars(kQuotes[pair].closes);
            auto const first_list = run_list(run);
            std::size_t span = 0;
            for (auto const code : closes) {
                auto const found = escapes().letters.find({ letter, code });
                if (found != escapes().letters.end())
                    span = std::max(span, found->second.size() - std::min(first_list, found->second.size()));
            }
            opening.cursors.start(from, closes.size() * span);
            for (std::size_t code = 0; code < closes.size(); ++code) {
                auto const found = escapes().letters.find({ letter, closes[code] });
                if (found == escapes().letters.end())
                    continue;
                auto const& lists = found->second;
                for (auto list = first_list; list < lists.size(); ++list) {
                    auto const place = code * span + list - first_list;
                    auto const at = opening.cursors.seek(place, lists[list], [&](Escaped const& entry) {
                        return same_run(entry.before, run, width);
                    }, m_steps);
                    if (at < lists[list].size())
                        first.take(lists[list][at].index, size);
                }
            }
        });
    }

private:
    struct Escapes {
        // Double and single quotes after an odd number of backslashes, three or more.
        ByRun doubles;
        ByRun singles;
        // Letters of \u and \x escapes of a closing quote, by letter and the character they write.
        std::map<std::pair<char, char32_t>, ByRun> letters;
    };

    // The first place an end was found, and just past the value there.
    struct Candidate {
        std::size_t index;
        std::size_t end;

        void take(std::size_t at, std::size_t size)
        {
            if (at < index) {
                index = at;
                end = at + size;
            }
        }
    };

    struct Opening {
        std::size_t from { 0 };
        std::optional<Candidate> found;
        Cursors cursors;
    };

    // The first end from `from` on of a value opened as `key` says at the depth `width`: before the quote that ends
    // the string the value stands in, or where `closes` finds the value's own close.
    template <typename Closes>
    std::size_t find(EscapedOpening key, std::size_t from, std::size_t width, Closes const& closes)
    {
        auto& opening = m_openings[key];
        if (opening.found && from >= opening.from && from <= opening.found->index)
            return opening.found->end;
        Candidate first { m_detail.size(), m_detail.size() };
        string_end(from, width, first);
        closes(opening, first);
        opening.from = from;
        opening.found = first;
        return first.end;
    }

    // A quote after an even number of backslashes ends any string a value stands in, and one after a single
    // backslash any but the shallowest; the rest are listed by their backslashes.
    void string_end(std::size_t from, std::size_t width, Candidate& first)
    {
        auto const unescaped = m_unescaped_doubles.find(m_detail, from, [&](std::size_t index, std::size_t before) {
            auto const ends = m_detail[index] == '"' && before % 2 == 0;
            return ends ? std::optional(index - quote_run(before)) : std::nullopt;
        }, m_steps);
        if (unescaped < first.end) {
            first.index = m_unescaped_doubles.found_index();
            first.end = unescaped;
        }
        if (width > 2) {
            auto const at = next_with_one_backslash('"', from);
            if (at < first.index)
                first = { at, at - 1 };
        }
        auto& lists = escapes().doubles;
        auto& cursors = m_string_end_cursors[width];
        cursors.start(from, lists.size());
        m_double_cursors.start(from, lists.size());
        for (std::size_t list = 1; list < lists.size(); ++list) {
            // Every entry of a list of fewer backslashes than the depth's own ends the string.
            auto const at = most_before(list) + 1 < width
                ? m_double_cursors.seek(list, lists[list], [](Escaped const&) { return true; }, m_steps)
                : cursors.seek(list, lists[list], [&](Escaped const& entry) {
                      return ends_string(entry.before, width);
                  }, m_steps);
            if (at < lists[list].size() && lists[list][at].index < first.index) {
                auto const& entry = lists[list][at];
                first = { entry.index, entry.index - quote_run(entry.before) };
            }
        }
    }

    // The first `quote` from `from` on with exactly one backslash before it; the text's size when none.
    std::size_t next_with_one_backslash(char quote, std::size_t from)
    {
        auto& kind = quote == '"' ? m_one_backslash_doubles : m_one_backslash_singles;
        kind.find(m_detail, from, [&](std::size_t index, std::size_t before) {
            auto const escaped = m_detail[index] == quote && before == 1;
            return escaped ? std::optional(index) : std::nullopt;
        }, m_steps);
        return kind.found_index();
    }

    // Listed in one pass over the text when a value first opens with an escaped quote.
    Escapes& escapes()
    {
        if (m_escapes)
            return *m_escapes;
        m_escapes.emplace();
        std::u32string closes;
        for (auto const& pair : kQuotes)
            closes += text::to_scalars(pair.closes);
        auto const add = [](ByRun& lists, std::size_t index, std::size_t before) {
            auto const list = run_list(before);
            if (lists.size() <= list)
                lists.resize(list + 1);
            lists[list].push_back({ index, before });
        };
        std::size_t before = 0;
        for (std::size_t index = 0; index < m_detail.size(); ++index) {
            ++m_steps;
            auto const character = m_detail[index];
            if (character == '\\') {
                ++before;
                continue;
            }
            if ((character == '"' || character == '\'') && before % 2 == 1 && before >= 3)
                add(character == '"' ? m_escapes->doubles : m_escapes->singles, index, before);
            if ((character == 'u' || character == 'x') && before > 0) {
                auto const escape = hex_escape(m_detail.substr(index));
                if (escape && closes.find(escape->code) != std::u32string::npos)
                    add(m_escapes->letters[{ character, escape->code }], index, before);
            }
            before = 0;
        }
        return *m_escapes;
    }

    std::string_view m_detail;
    std::size_t& m_steps;
    std::optional<Escapes> m_escapes;
    NextEnd m_unescaped_doubles;
    NextEnd m_one_backslash_doubles;
    NextEnd m_one_backslash_singles;
    Cursors m_double_cursors;
    std::map<std::size_t, Cursors> m_string_end_cursors;
    std::map<EscapedOpening, Opening> m_openings;
};

// The chains of name=value pairs read so far, by the ends of their pairs. Where a chain goes on after a pair depends on
// that pair's end alone, so a chain that reaches a pair end another one passed ends where that one ends: each pair end
// is walked on from once, however many keys start inside a chain and wherever they start in it.
class KeptChains {
public:
    explicit KeptChains(std::size_t& steps)
        : m_steps(steps)
    {
    }

    // Where the chain read before through the pair end `end` ends, if one was. Keys are read in order, so each chain
    // is searched from where the last search in it stopped, in strides that double.
    std::optional<std::size_t> end_through(std::size_t end)
    {
        for (auto& chain : m_chains) {
            ++m_steps;
            auto const first = m_ends.begin() + static_cast<std::ptrdiff_t>(chain.first);
            auto const last = chain.count - 1;
            if (end < first[0] || end > first[static_cast<std::ptrdiff_t>(last)])
                continue;
            auto low = first[static_cast<std::ptrdiff_t>(chain.next) - 1] < end ? chain.next : 0;
            auto high = low;
            for (std::size_t stride = 1; first[static_cast<std::ptrdiff_t>(high)] < end; stride *= 2) {
                low = high + 1;
                high = std::min(high + stride, last);
                ++m_steps;
            }
            auto const found = std::lower_bound(
                first + static_cast<std::ptrdiff_t>(low), first + static_cast<std::ptrdiff_t>(high) + 1, end);
            m_steps += static_cast<std::size_t>(std::bit_width(high - low));
            chain.next = static_cast<std::size_t>(found - first) + 1;
            if (*found == end)
                return chain.end;
        }
        return std::nullopt;
    }

    // Adds the end of the next pair of the chain being read.
    void add(std::size_t end)
    {
        m_ends.push_back(end);
    }

    // Keeps the pair ends added since the last chain was kept as one chain's, and where that chain ends.
    void keep(std::size_t end)
    {
        m_chains.push_back({ m_kept, m_ends.size() - m_kept, end });
        m_kept = m_ends.size();
    }

    // Forgets the chains whose pairs all end before `index`: keys are read in order, and no later one asks about those.
    void forget_before(std::size_t index)
    {
        std::erase_if(m_chains, [&](Chain const& chain) { return m_ends[chain.first + chain.count - 1] < index; });
        if (!m_chains.empty())
            return;
        m_ends.clear();
        m_kept = 0;
    }

private:
    // The pair ends in `m_ends` from `first` on, `count` of them, in order.
    struct Chain {
        std::size_t first;
        std::size_t count;
        std::size_t end;
        // Just past the place in the chain's ends where the last search stopped.
        std::size_t next { 1 };
    };
    std::size_t& m_steps;
    // The pair ends of every chain kept, each chain's in one run, so that keeping one allocates nothing of its own.
    std::vector<std::size_t> m_ends;
    std::size_t m_kept { 0 };
    std::vector<Chain> m_chains;
};

// Where the values of the keys of one text end, asked in the order of the keys.
class ValueEnds {
public:
    explicit ValueEnds(std::string_view detail)
        : m_detail(detail)
    {
    }

    // Just past the value that begins at `start`.
    std::size_t at(std::size_t start)
    {
        if (follows_encoded_equals(m_detail, start))
            return in_url(start);
        auto const rest = m_detail.substr(start);
        auto const run = std::min(rest.find_first_not_of('\\'), rest.size());
        if (run > 0)
            return backslashed(start, run);
        for (std::size_t pair = 0; pair < kQuotes.size(); ++pair) {
            if (leading_one_of(rest, kQuotes[pair].open) > 0)
                return quoted(start + kQuotes[pair].open.size(), pair);
        }
        return unquoted(start);
    }

    // The bytes and kept places stepped over so far, for tests that pin that finding ends stays linear.
    std::size_t steps() const
    {
        return m_steps;
    }

private:
    // Just past a value that begins at `start` with neither a backslash nor a quote of `kQuotes`: the farthest of the
    // readings it may have.
    std::size_t unquoted(std::size_t start)
    {
        auto const key = key_name_before(start);
        // A string prefix stands right before a quote, where a bare value would end, so its reading reaches further.
        auto const in_string = prefixed(start);
        auto const word = in_string > start ? in_string : bare(start);
        return std::max({ word, turned(start), credentials(start, key), cookie_pairs(start, key) });
    }

    template <typename Ends>
    std::size_t next(NextEnd& kind, std::size_t from, Ends const& ends)
    {
        return kind.find(m_detail, from, ends, m_steps);
    }

    // Just past a value without quotes that begins at `start`. Chinese, Japanese and Korean texts go on right after
    // a value, so one of ASCII alone ends where their letters begin; a value with any other character in it runs on,
    // since where a value of their own script ends cannot be told. Backslashes alone (\\密钥…) are no ASCII value
    // yet, only what the value's own characters are escaped with.
    std::size_t bare(std::size_t start)
    {
        auto const end = next(m_bare_ends, start, [&](std::size_t index, std::size_t) {
            return ends_value(m_detail.substr(index)) ? std::optional(index) : std::nullopt;
        });
        auto const non_ascii = next(m_non_ascii, start, [&](std::size_t index, std::size_t) {
            return static_cast<unsigned char>(m_detail[index]) >= 0x80 ? std::optional(index) : std::nullopt;
        });
        if (end <= non_ascii)
            return end;
        auto const ascii_text = next(m_ascii_text, start, [&](std::size_t index, std::size_t) {
            auto const byte = static_cast<unsigned char>(m_detail[index]);
            return byte < 0x80 && byte != '\\' ? std::optional(index) : std::nullopt;
        });
        return ascii_text < non_ascii && is_cjk_letter(first_scalar(m_detail.substr(non_ascii))) ? non_ascii : end;
    }

    // Just past the one of the closes of `kQuotes[pair]` that ends a value opened just before `from`, a backslash
    // escaping the character after it; the end of the text when it is never closed, since the value may then run on.
    std::size_t quoted(std::size_t from, std::size_t pair)
    {
        auto const closes = kQuotes[pair].closes;
        auto const end = next(m_quoted_ends[pair], from, [&](std::size_t index, std::size_t before) {
            auto const close = before % 2 == 0 ? leading_one_of(m_detail.substr(index), closes) : 0;
            return close > 0 ? std::optional(index + close) : std::nullopt;
        });
        return glued(from, end, closes);
    }

    // `end`, or past a word glued to the value that ends there when it is empty (it opened right before `from`, and one
    // of `closes` closed it right at `from`), as a shell joins ""HUNTER2 into one word.
    std::size_t glued(std::size_t from, std::size_t end, std::string_view closes)
    {
        auto const empty = end < m_detail.size() && leading_one_of(m_detail.substr(from), closes) > 0;
        if (!empty || !begins_glued_word(m_detail.substr(end)))
            return end;
        return std::max(end, bare(end));
    }

    // The character at `index` when it may be one of `kOtherQuotes`: every one of those is written in three bytes, the
    // first of which most other characters do not share.
    std::optional<char32_t> other_quote_at(std::size_t index) const
    {
        auto const bytes = m_detail.substr(index, 3);
        auto const lead = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.front());
        if (lead != 0xE2 && lead != 0xE3 && lead != 0xEF)
            return std::nullopt;
        if (bytes.size() < 3 || (bytes[1] & 0xC0) != 0x80 || (bytes[2] & 0xC0) != 0x80)
            return std::nullopt;
        return scalar_of(bytes);
    }

    // Just past a value that a quote of `kOtherQuotes` opens at `start`; `start` when none does. The value may as well
    // be a bare word that holds the quote, so the caller hides the farther of the two.
    std::size_t turned(std::size_t start)
    {
        auto const quote_character = other_quote_at(start);
        if (!quote_character)
            return start;
        auto const opening = std::ranges::find(kOtherOpenings, *quote_character);
        if (opening == kOtherOpenings.end())
            return start;
        auto const pair = static_cast<std::size_t>(opening - kOtherOpenings.begin());
        auto const from = start + kOtherQuotes[pair].open.size();
        auto end = m_detail.size();
        for (auto const list : other_closes().of_pair[pair]) {
            if (list == kNoCloses)
                continue;
            auto& closes = m_other_closes.lists[list];
            if (closes.next > 0 && closes.indexes[closes.next - 1] >= from) {
                auto const found = std::ranges::lower_bound(closes.indexes, from);
                closes.next = static_cast<std::size_t>(found - closes.indexes.begin());
                m_steps += static_cast<std::size_t>(std::bit_width(closes.indexes.size()));
            }
            for (; closes.next < closes.indexes.size() && closes.indexes[closes.next] < from; ++closes.next)
                ++m_steps;
            // Each of them is written in three bytes.
            if (closes.next < closes.indexes.size())
                end = std::min(end, closes.indexes[closes.next] + 3);
        }
        return glued(from, end, kOtherQuotes[pair].closes);
    }

    // Where one closing quote stands in the text, and the first of those places that the last value asked about
    // does not pass: values are asked about in the order of their keys, so each list is stepped through once.
    struct Closes {
        std::vector<std::size_t> indexes;
        std::size_t next { 0 };
    };

    static constexpr std::size_t kNoCloses = std::numeric_limits<std::size_t>::max();

    // Where each character that closes one of `kOtherQuotes` stands wherever no backslash escapes it, and which of
    // those lists hold the closes of each of `kOtherQuotes` (at most two).
    struct OtherCloses {
        std::vector<char32_t> characters;
        std::vector<Closes> lists;
        std::array<std::array<std::size_t, 2>, kOtherQuotes.size()> of_pair;
    };

    // Every close of `kOtherQuotes` in the text, listed in one pass the first time a value opens with one of them: a
    // search for each kind of quote a text opens values with would cost a pass each.
    OtherCloses const& other_closes()
    {
        auto& closes = m_other_closes;
        if (!closes.lists.empty())
            return closes;
        for (std::size_t pair = 0; pair < kOtherQuotes.size(); ++pair) {
            closes.of_pair[pair] = { kNoCloses, kNoCloses };
            auto const characters = text::to_scalars(kOtherQuotes[pair].closes);
            for (std::size_t close = 0; close < characters.size(); ++close) {
                auto found = std::ranges::find(closes.characters, characters[close]);
                if (found == closes.characters.end())
                    found = closes.characters.insert(found, characters[close]);
                closes.of_pair[pair][close] = static_cast<std::size_t>(found - closes.characters.begin());
            }
        }
        closes.lists.resize(closes.characters.size());
        m_steps += m_detail.size();
        std::size_t before = 0;
        for (std::size_t index = 0; index < m_detail.size(); ++index) {
            auto const byte = static_cast<unsigned char>(m_detail[index]);
            if (byte == '\\') {
                ++before;
                continue;
            }
            auto const character = byte >= 0xE2 && before % 2 == 0 ? other_quote_at(index) : std::nullopt;
            auto const list = character ? std::ranges::find(closes.characters, *character) : closes.characters.end();
            if (list != closes.characters.end())
                closes.lists[static_cast<std::size_t>(list - closes.characters.begin())].indexes.push_back(index);
            before = 0;
        }
        return closes;
    }

    // Just past a value that opens with a string prefix right before its quote (b'…' in Python's repr of bytes), read
    // as the quote alone would be; `start` when it opens with none.
    std::size_t prefixed(std::size_t start)
    {
        auto const size = string_prefix_size(m_detail.substr(start));
        if (size == 0)
            return start;
        auto const quote = start + size;
        auto const run = m_detail.find_first_not_of('\\', quote) - quote;
        if (run > 0)
            return backslashed(quote, run);
        return quoted(quote + 1, m_detail[quote] == '"' ? kDoubleQuotes : kSingleQuotes);
    }

    // Past the characters from `from` on that `holds` is true of.
    template <typename Holds>
    std::size_t past(std::size_t from, Holds const& holds)
    {
        auto index = from;
        while (index < m_detail.size() && holds(m_detail[index]))
            ++index;
        m_steps += index - from;
        return index;
    }

    // The text up to the end of the name of the key whose value starts at `start`, with white space around its = or
    // none; empty when no = stands before `start`.
    std::string_view key_name_before(std::size_t start)
    {
        if (start > 1 && m_detail[start - 1] == '=' && !is_space_or_tab(m_detail[start - 2]))
            return m_detail.substr(0, start - 1);
        auto const equals = before_blanks(m_detail, start);
        if (equals == 0 || m_detail[equals - 1] != '=')
            return {};
        auto const name_end = before_blanks(m_detail, equals - 1);
        m_steps += start - name_end;
        return m_detail.substr(0, name_end);
    }

    // Whether `key` ends in `name` (proxy_authorization, Set-Cookie), in any case.
    static bool ends_in(std::string_view key, std::string_view name)
    {
        if (key.size() < name.size() || lower_ascii(key.back()) != name.back())
            return false;
        return starts_with_key(key.substr(key.size() - name.size()), name);
    }

    // After an authorization key, a first word that can be a scheme, then white space on its line: the credentials
    // after those, one word (token68, read as a bare value) or name=value and name="value" parameters joined by
    // commas, whichever reaches further; `start` when the key is another or no credentials follow. A quote there opens
    // no credentials: none are quoted, and a stray one would hide the rest of the text.
    std::size_t credentials(std::size_t start, std::string_view key)
    {
        if (!ends_in(key, "authorization"))
            return start;
        auto const scheme_end = past(start, is_scheme_character);
        auto const word = past(scheme_end, is_space_or_tab);
        if (scheme_end == start || word == scheme_end)
            return start;
        auto const token = word < m_detail.size() && is_token68_character(m_detail[word]);
        auto const end = std::max(token ? bare(word) : word, pairs(word, ',', m_parameter_chains));
        return end > word ? end : start;
    }

    // After a cookie key, every name=value pair joined by semicolons; `start` when the key is another or no pair
    // starts there.
    std::size_t cookie_pairs(std::size_t start, std::string_view key)
    {
        return ends_in(key, "cookie") ? pairs(start, ';', m_cookie_chains) : start;
    }

    // Whether a pair's bare value ends at `index`: where a bare value ends, or where a Han, kana or hangul letter
    // follows an ASCII letter or digit, as a bare value of ASCII alone ends.
    bool ends_pair_value(std::size_t index) const
    {
        auto const rest = m_detail.substr(index);
        if (ends_value(rest))
            return true;
        auto const lead = static_cast<unsigned char>(rest.front());
        auto const after_letter = index > 0 && is_ascii_letter_or_digit(m_detail[index - 1]);
        return after_letter && lead >= 0xC0 && is_cjk_letter(first_scalar(rest));
    }

    // Just past the name=value pair that starts at `start`, its value a bare word or in double quotes, a backslash
    // escaping the character after it (an unclosed one runs to its line's end, as a header's line holds it); none
    // when no pair starts there. `values` and `quoted_values` keep the answers for each kind of value.
    std::optional<std::size_t> pair_end(std::size_t start, NextEnd& values, NextEnd& quoted_values)
    {
        auto const name_end = past(start, is_pair_name_character);
        if (name_end == start || name_end == m_detail.size() || m_detail[name_end] != '=')
            return std::nullopt;
        auto const value = name_end + 1;
        if (value < m_detail.size() && m_detail[value] == '"') {
            return next(quoted_values, value + 1, [&](std::size_t index, std::size_t before) {
                auto const character = m_detail[index];
                if (character == '\n' || character == '\r')
                    return std::optional(index);
                return character == '"' && before % 2 == 0 ? std::optional(index + 1) : std::nullopt;
            });
        }
        return next(values, value, [&](std::size_t index, std::size_t) {
            return ends_pair_value(index) ? std::optional(index) : std::nullopt;
        });
    }

    // Just past the last of the name=value pairs joined by `separator`, white space around it or not, from `from`
    // on; `from` when no pair starts there. A key inside a chain asks with the end of its first pair, which the chain
    // passed, and gets the chain's end without walking it again.
    std::size_t pairs(std::size_t from, char separator, KeptChains& chains)
    {
        chains.forget_before(from);
        auto end = pair_end(from, m_first_pair_values, m_first_quoted_pair_values);
        if (!end)
            return from;
        if (auto const known = chains.end_through(*end))
            return *known;
        for (;;) {
            chains.add(*end);
            auto const at_separator = past(*end, is_space_or_tab);
            if (at_separator == m_detail.size() || m_detail[at_separator] != separator)
                break;
            auto const next_start = past(at_separator + 1, is_space_or_tab);
            auto const next_end = pair_end(next_start, m_pair_values, m_quoted_pair_values);
            if (!next_end)
                break;
            if (auto const known = chains.end_through(*next_end)) {
                chains.keep(*known);
                return *known;
            }
            end = next_end;
        }
        chains.keep(*end);
        return *end;
    }

    // The first quote of the kind `quote` from `start` on that no backslash escapes, or line end, else the text's end.
    std::size_t first_quote_or_line_end(std::size_t start, char quote, NextEnd& kind)
    {
        return next(kind, start, [&](std::size_t index, std::size_t before) {
            auto const character = m_detail[index];
            auto const ends = character == '\n' || character == '\r' || (character == quote && before % 2 == 0);
            return ends ? std::optional(index) : std::nullopt;
        });
    }

    // Where a string of the kind `quote` ends on its line, read from its first quote or line end `first` on: a quote
    // right after a key opens that key's value in the string and the next one closes it, and neither ends the string.
    // The reading depends on nothing before `first`, so it is kept for each quote that opens a value, never for
    // a start: a later start past such a quote may pair the quotes after it the other way.
    std::size_t string_end_from(std::size_t first, char quote)
    {
        if (first == m_detail.size() || m_detail[first] != quote || !follows_key(m_detail, first))
            return first;
        auto& opened = quote == '"' ? m_double_values : m_single_values;
        if (!opened)
            opened = values_opened_in_strings(quote);
        auto const found = std::ranges::lower_bound(*opened, first, {}, &OpenedValue::quote);
        return found->end;
    }

    // A quote right after a key, which opens the key's value in a string, and where the string ends when read from it.
    struct OpenedValue {
        std::size_t quote;
        std::size_t end;
    };

    // Every quote of the kind `quote` that opens a key's value, with its reading, worked out in one pass from the
    // text's end: each reading is the next quote's or line end's, or the one after the quote that closes the value.
    std::vector<OpenedValue> values_opened_in_strings(char quote)
    {
        struct Event {
            std::size_t index;
            bool line_end;
            std::size_t end;
        };
        std::vector<OpenedValue> opened;
        std::optional<Event> next_event;
        std::optional<Event> event_after;
        for (auto index = m_detail.size(); index-- > 0;) {
            ++m_steps;
            auto const character = m_detail[index];
            std::optional<Event> event;
            if (character == '\n' || character == '\r') {
                event = Event { index, true, index };
            } else if (character == quote) {
                std::size_t before = 0;
                while (before < index && m_detail[index - 1 - before] == '\\')
                    ++before;
                m_steps += before;
                if (before % 2 == 1)
                    continue;
                auto end = index;
                if (follows_key(m_detail, index)) {
                    if (!next_event)
                        end = m_detail.size();
                    else if (next_event->line_end)
                        end = next_event->index;
                    else
                        end = event_after ? event_after->end : m_detail.size();
                    opened.push_back({ index, end });
                }
                event = Event { index, false, end };
            }
            if (event) {
                event_after = std::exchange(next_event, event);
            }
        }
        std::ranges::reverse(opened);
        return opened;
    }

    // Where a string that a value beginning at `start` may stand in ends on its line: a double- or single-quoted one,
    // or a double-quoted one in which a key's quoted value opened before the value's key, which the first double
    // quote then closes; the farthest of those readings.
    std::size_t string_end(std::size_t start)
    {
        auto const first_double = first_quote_or_line_end(start, '"', m_doubles);
        auto const in_double = string_end_from(first_double, '"');
        auto const in_single = string_end_from(first_quote_or_line_end(start, '\'', m_singles), '\'');
        if (first_double == m_detail.size() || m_detail[first_double] != '"')
            return std::max(in_double, in_single);
        auto const in_value = string_end_from(first_quote_or_line_end(first_double + 1, '"', m_doubles_past_a_value), '"');
        return std::max({ in_double, in_single, in_value });
    }

    // Just past a value that begins at `start` with `run` backslashes. An odd run before a quote is an escaped
    // quote, and a \u or \x escape of any quote counts as one; the value runs to the same quote written the same way.
    // Any other run is the value's own backslashes (before a bare quote: escaped ones, and the quote ends the string),
    // and their depth cannot be told: the value runs as it would in a string, whether or not it stands in one, to the
    // end of the string on its line, else to the line's end (the text may have been cut inside the string).
    std::size_t backslashed(std::size_t start, std::size_t run)
    {
        auto const after = m_detail.substr(start + run);
        if (run % 2 == 1 && (after.starts_with('"') || after.starts_with('\'')))
            return m_escaped.after_quote(after[0], run, start + run + 1);
        auto const escape = hex_escape(after);
        std::string spelt;
        if (escape)
            text::append_utf8(spelt, escape->code);
        auto const quote = std::ranges::find(kQuotes, std::string_view(spelt), &QuotePair::open);
        if (quote == kQuotes.end())
            return string_end(start);
        auto const pair = static_cast<std::size_t>(quote - kQuotes.begin());
        return m_escaped.after_escape(after[0], pair, run, start + run + escape->size);
    }

    // Just past a value after a percent-encoded =, which stands in a URL whose other characters are encoded as well.
    // Whether the text at an index ends it does not depend on where the value began, so the answer kept holds for every
    // start before the end it found.
    std::size_t in_url(std::size_t start)
    {
        return next(m_url_ends, start, [&](std::size_t index, std::size_t) {
            return ends_value_in_url(m_detail.substr(index)) ? std::optional(index) : std::nullopt;
        });
    }

    std::string_view m_detail;
    std::size_t m_steps { 0 };
    NextEnd m_bare_ends;
    NextEnd m_non_ascii;
    NextEnd m_ascii_text;
    std::array<NextEnd, kQuotes.size()> m_quoted_ends;
    NextEnd m_doubles;
    NextEnd m_singles;
    NextEnd m_doubles_past_a_value;
    std::optional<std::vector<OpenedValue>> m_double_values;
    std::optional<std::vector<OpenedValue>> m_single_values;
    EscapedEnds m_escaped { m_detail, m_steps };
    NextEnd m_url_ends;
    // A key's first pair is asked about in the order of the keys, the pairs a chain goes on with in that of the chains.
    NextEnd m_first_pair_values;
    NextEnd m_first_quoted_pair_values;
    NextEnd m_pair_values;
    NextEnd m_quoted_pair_values;
    KeptChains m_parameter_chains { m_steps };
    KeptChains m_cookie_chains { m_steps };
    OtherCloses m_other_closes;
};

}

namespace {

// Gives `hide` each stretch to hide, in order.
template <typename Hide>
void for_each_hidden_stretch(std::string_view detail, ValueEnds& value_ends, Hide const& hide)
{
    std::optional<HiddenStretch> hidden;
    for (std::size_t index = 0; index < detail.size(); ++index) {
        if (hidden && index == hidden->end) {
            hide(*hidden);
            hidden.reset();
        }
        auto const start = value_start_at(detail, index);
        // A spaced key whose name ends inside another's stretch: the white space between that stretch and its value
        // stays text.
        if (start && hidden && *start > hidden->end) {
            hide(*hidden);
            hidden.reset();
        }
        // A key inside another's stretch hides its own value to its own end; one to the text's end holds them all.
        if (start && !hidden)
            hidden = HiddenStretch { *start, value_ends.at(*start) };
        else if (start && hidden->end < detail.size())
            hidden->end = std::max(hidden->end, value_ends.at(*start));
    }
    if (hidden)
        hide(*hidden);
}

}

std::vector<HiddenStretch> hidden_stretches(std::string_view detail)
{
    std::vector<HiddenStretch> stretches;
    ValueEnds value_ends(detail);
    for_each_hidden_stretch(detail, value_ends, [&](HiddenStretch stretch) { stretches.push_back(stretch); });
    return stretches;
}

std::size_t end_finder_steps(std::string_view detail)
{
    ValueEnds value_ends(detail);
    for_each_hidden_stretch(detail, value_ends, [](HiddenStretch) {});
    return value_ends.steps();
}

std::string redact_detail(std::string_view detail, std::size_t limit)
{
    constexpr std::string_view kRedacted = "[redacted]";
    std::string result;
    // A text's short values make its result a little longer than the text: with room for that, a long result is not
    // copied into a larger one near its end.
    result.reserve(detail.size() + detail.size() / 16 + kRedacted.size());
    std::size_t shown_from = 0;
    ValueEnds value_ends(detail);
    for_each_hidden_stretch(detail, value_ends, [&](HiddenStretch stretch) {
        result.append(detail.substr(shown_from, stretch.start - shown_from));
        result.append(kRedacted);
        shown_from = stretch.end;
    });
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
