#include "shared/redact/escaped.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace kestrin::shared::redact::value_ends {

namespace {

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

constexpr MarkSet kDoubles { Mark::Double };

// Whether `code` closes a quote of `kQuotes`, as the \u or \x escapes a value opens with close.
bool closes_a_quote(char32_t code)
{
    for (auto const& pair : kQuotes) {
        for (std::size_t at = 0; at < pair.closes.size();) {
            auto const close = first_scalar(pair.closes.substr(at));
            if (close.value == code)
                return true;
            at += close.size;
        }
    }
    return false;
}

void add(ByRun& lists, std::size_t index, std::size_t before)
{
    auto const list = run_list(before);
    if (lists.size() <= list)
        lists.resize(list + 1);
    lists[list].add({ index, before });
}

}

bool three_in_a_row(std::string_view text, std::size_t index, std::size_t run)
{
    auto const quote = text[index];
    for (std::size_t next = index + run + 1; next <= index + 2 * (run + 1); next += run + 1) {
        if (next >= text.size() || text[next] != quote || backslashes_before(text, next) != run)
            return false;
    }
    return true;
}

namespace {

constexpr MarkSet kDoublesAfterOneBackslash { Mark::DoubleAfterOneBackslash };
constexpr MarkSet kSinglesAfterOneBackslash { Mark::SingleAfterOneBackslash };

}

std::size_t EscapedEnds::after_quote(char quote, std::size_t run, std::size_t from)
{
    return quote_close(quote, run, from).end;
}

std::size_t EscapedEnds::before_quote(char quote, std::size_t run, std::size_t from)
{
    auto const close = quote_close(quote, run, from);
    // Only the value's own close ends past where it was found.
    return close.end > close.index ? close.index - run : close.end;
}

std::size_t EscapedEnds::after_three_quotes(char quote, std::size_t run, std::size_t from)
{
    return quote_close(quote, run, from, 3).end;
}

EscapedEnds::Candidate EscapedEnds::quote_close(char quote, std::size_t run, std::size_t from, std::size_t quotes)
{
    auto const width = run + 1;
    // Just past the last of the quotes that close, each written after as many backslashes.
    auto const size = 1 + (quotes - 1) * width;
    Candidate first { m_scan.size(), m_scan.size() };
    string_end(from, width, first);
    if (run == 1 && quotes == 1)
        first.take(next_with_one_backslash(quote, from), size);
    if (run == 1 && quotes == 3)
        first.take(next_three_with_one_backslash(quote, from), size);
    auto const& escapes = m_scan.marks().escapes();
    auto const& lists = quote == '"' ? escapes.doubles : escapes.singles;
    // Only lists from this one on hold entries with as many backslashes as the opening.
    auto const first_list = run_list(run);
    if (first_list >= lists.size())
        return first;
    auto& searches = searches_of({ quote, 0, run, quotes }, lists.size() - first_list);
    for (auto list = first_list; list < lists.size(); ++list) {
        take_first(searches[list - first_list], lists[list], from, size, first, [&](Escaped const& entry) {
            return same_run(entry.before, run, width) && (quotes == 1 || three_in_a_row(m_scan.text(), entry.index, run));
        });
    }
    return first;
}

std::size_t EscapedEnds::after_escape(char letter, std::size_t pair, std::size_t run, std::size_t from)
{
    auto const width = 2 * run;
    auto const size = letter == 'u' ? std::size_t { 5 } : std::size_t { 3 };
    Candidate first { m_scan.size(), m_scan.size() };
    string_end(from, width, first);
    auto const& letters = m_scan.marks().escapes().letters;
    auto const closes = kQuotes[pair].closes;
    auto const first_list = run_list(run);
    // The lists of each close, by the number of the close, then of the list.
    std::vector<ByRun const*> lists_of;
    std::size_t span = 0;
    for (std::size_t at = 0; at < closes.size();) {
        auto const close = first_scalar(closes.substr(at));
        auto const found = letters.find({ letter, close.value });
        lists_of.push_back(found == letters.end() ? nullptr : &found->second);
        if (found != letters.end())
            span = std::max(span, found->second.size() - std::min(first_list, found->second.size()));
        at += close.size;
    }
    auto& searches = searches_of({ letter, pair, run, 1 }, lists_of.size() * span);
    for (std::size_t code = 0; code < lists_of.size(); ++code) {
        if (!lists_of[code])
            continue;
        auto const& lists = *lists_of[code];
        for (auto list = first_list; list < lists.size(); ++list) {
            take_first(searches[code * span + list - first_list], lists[list], from, size, first,
                [&](Escaped const& entry) { return same_run(entry.before, run, width); });
        }
    }
    return first.end;
}

template <typename Test>
void EscapedEnds::take_first(ListSearch& search, EscapedList const& list, std::size_t from, std::size_t size,
    Candidate& first, Test const& test)
{
    auto const at = search.find(EscapedPlaces(list), from, m_scan.steps(), test);
    if (at < list.size())
        first.take(list[at].index, size);
}

// A quote after an even number of backslashes ends any string a value stands in, and one after a single backslash any
// but the shallowest; the rest are listed by their backslashes.
void EscapedEnds::string_end(std::size_t from, std::size_t width, Candidate& first)
{
    first.take(m_scan.first(m_unescaped_doubles, kDoubles, from), 0);
    if (width > 2) {
        auto const at = next_with_one_backslash('"', from);
        if (at < first.index)
            first = { at, at - 1 };
    }
    auto const& lists = m_scan.marks().escapes().doubles;
    // A text without quotes escaped three deep or more lists none, and keeps no search for them.
    if (lists.size() < 2)
        return;
    auto& string_ends = m_string_ends[width];
    string_ends.resize(std::max(string_ends.size(), lists.size()));
    for (std::size_t list = 1; list < lists.size(); ++list) {
        // Every entry of a list of fewer backslashes than the depth's own ends the string. The first from `from` on is
        // near, but a search from the list's start would pay the logarithm of the entries before it for each value.
        auto const shallower = most_before(list) + 1 < width;
        auto const at = string_ends[list].find(EscapedPlaces(lists[list]), from, m_scan.steps(),
            [&](Escaped const& entry) { return shallower || ends_string(entry.before, width); });
        if (at < lists[list].size() && lists[list][at].index < first.index) {
            auto const entry = lists[list][at];
            first = { entry.index, entry.index - quote_run(entry.before) };
        }
    }
}

std::size_t EscapedEnds::next_three_with_one_backslash(char quote, std::size_t from)
{
    constexpr MarkSet kThreeDoubles { Mark::TripleDoubleAfterOneBackslash };
    constexpr MarkSet kThreeSingles { Mark::TripleSingleAfterOneBackslash };
    // Only a value that three such quotes open asks, and its opening ends the search of any asked before it.
    return m_scan.first_afresh(quote == '"' ? kThreeDoubles : kThreeSingles, from);
}

std::size_t EscapedEnds::next_with_one_backslash(char quote, std::size_t from)
{
    if (quote == '"')
        return m_scan.first(m_one_backslash_doubles, kDoublesAfterOneBackslash, from);
    // Only a value that a \' opens, or a key that one opens a string before, asks: each such quote ends the search of
    // any asked before it, so the searches never step over the same stretch, and each starts afresh.
    return m_scan.first_afresh(kSinglesAfterOneBackslash, from);
}

std::vector<EscapedEnds::ListSearch>& EscapedEnds::searches_of(Opening opening, std::size_t count)
{
    auto& searches = m_closes[opening];
    searches.resize(std::max(searches.size(), count));
    return searches;
}

void list_escape_letter(ApartByte& byte)
{
    auto const text = byte.text();
    auto const at = byte.index() + 1;
    auto const escape = hex_escape(text.substr(at));
    if (escape && closes_a_quote(escape->code))
        add(byte.escapes().letters[{ text[at], escape->code }], at, byte.backslashes() + 1);
}

void list_escaped_quote(ApartByte& byte)
{
    auto& escapes = byte.escapes();
    add(byte.character() == '"' ? escapes.doubles : escapes.singles, byte.index(), byte.backslashes());
}

void mark_escaped_quotes(WordBytes const& bytes, WordMarks& word)
{
    auto const after_one = bytes.after_one_backslash();
    for (auto const& [quote, mark, triple] : { std::tuple { '"', Mark::DoubleAfterOneBackslash, Mark::TripleDoubleAfterOneBackslash },
             std::tuple { '\'', Mark::SingleAfterOneBackslash, Mark::TripleSingleAfterOneBackslash } }) {
        auto const quotes = bytes.where(quote) & after_one;
        word[static_cast<std::size_t>(mark)] |= quotes;
        word[static_cast<std::size_t>(triple)]
            |= quotes & bytes.where('\\', 1) & bytes.where(quote, 2) & bytes.where('\\', 3) & bytes.where(quote, 4);
    }
}

}
