#include "shared/redact.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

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
        auto const character = characters.substr(at, utf8_size(characters[at]));
        if (!text.empty() && text.front() == character.front() && text.starts_with(character))
            return character.size();
        at += character.size();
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
        return bare(start);
    }

    // The bytes and kept places stepped over so far, for tests that pin that finding ends stays linear.
    std::size_t steps() const
    {
        return m_steps;
    }

private:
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
        return next(m_quoted_ends[pair], from, [&](std::size_t index, std::size_t before) {
            auto const close = before % 2 == 0 ? leading_one_of(m_detail.substr(index), closes) : 0;
            return close > 0 ? std::optional(index + close) : std::nullopt;
        });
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
