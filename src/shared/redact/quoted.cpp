#include "shared/redact/quoted.h"

#include <algorithm>
#include <tuple>

namespace kestrin::shared::redact::value_ends {

namespace {

// The closes of each pair of `pairs`, as marks.
template <std::size_t Count>
constexpr std::array<MarkSet, Count> closes_of(std::array<QuotePair, Count> const& pairs)
{
    std::array<MarkSet, Count> closes {};
    for (std::size_t pair = 0; pair < Count; ++pair)
        closes[pair] = MarkSet::closes_of(pairs[pair].closes);
    return closes;
}

constexpr auto kQuoteCloses = closes_of(kQuotes);
constexpr auto kOtherQuoteCloses = closes_of(kOtherQuotes);

// Whether each pair of `pairs` is closed by its own opening ("…", ”…”).
template <std::size_t Count>
constexpr std::array<bool, Count> closed_by_opening(std::array<QuotePair, Count> const& pairs)
{
    std::array<bool, Count> closed {};
    for (std::size_t pair = 0; pair < Count; ++pair)
        closed[pair] = pairs[pair].closes.find(pairs[pair].open) != std::string_view::npos;
    return closed;
}

constexpr auto kQuotesClosedByOpening = closed_by_opening(kQuotes);
constexpr auto kOtherQuotesClosedByOpening = closed_by_opening(kOtherQuotes);

// The opening of each of `kOtherQuotes`, as a scalar.
constexpr ScalarIndex kOtherOpenings { [] {
    std::array<char32_t, kOtherQuotes.size()> openings {};
    for (std::size_t pair = 0; pair < kOtherQuotes.size(); ++pair)
        openings[pair] = first_scalar(kOtherQuotes[pair].open).value;
    return openings;
}() };

// Whether a word that a shell would join to the quoted value before it begins `rest`: no character that ends a value,
// closes a bracket or ends a sentence.
bool begins_glued_word(std::string_view rest)
{
    constexpr std::string_view kClosings = ")]}>.:!?";
    return !rest.empty() && !ends_value(rest) && !kClosings.contains(rest.front());
}

}

std::size_t QuotedValues::quoted(std::size_t from, std::size_t pair)
{
    auto const end = to_close(from, kQuoteCloses[pair], kQuotesClosedByOpening[pair] ? nullptr : &m_closes[pair]);
    if (pair != kSingleQuotes)
        return end;
    return std::max(end, single_quoted_continued(from));
}

std::size_t QuotedValues::single_quoted_continued(std::size_t from)
{
    constexpr MarkSet kShellCloses { Mark::ShellClose };
    constexpr MarkSet kOddRunEnds { Mark::OddSingleRunEnd };
    auto const past = [&](std::size_t close) { return std::min(close + 1, m_scan.size()); };
    auto const shell = past(m_scan.first(m_shell_closes, kShellCloses, from));
    // The opening ' is the first of its run, so a run of an even length holds an empty value, and the search of one
    // of an odd length starts past its last quote, where any search asked before it stopped: the stretches searched
    // never overlap.
    auto const run_end = m_scan.past(from, [](char c) { return c == '\''; });
    if ((run_end - from) % 2 == 1)
        return std::max(shell, run_end);
    return std::max(shell, past(m_scan.first_afresh(kOddRunEnds, run_end)));
}

std::size_t QuotedValues::tripled(std::size_t from, char quote)
{
    constexpr MarkSet kTripleDoubles { Mark::TripleDouble };
    constexpr MarkSet kTripleSingles { Mark::TripleSingle };
    // Three quotes that open a value close any value that three opened before, so the stretches searched never
    // overlap.
    auto const close = m_scan.first_afresh(quote == '"' ? kTripleDoubles : kTripleSingles, from);
    return std::min(close + 3, m_scan.size());
}

std::size_t QuotedValues::turned(std::size_t start)
{
    // Each of them is written in three bytes, led by one that most other characters do not share.
    auto const lead = start < m_scan.size() ? static_cast<unsigned char>(m_scan.text()[start]) : 0;
    if (lead != 0xE2 && lead != 0xE3 && lead != 0xEF)
        return start;
    auto const quote = first_scalar(m_scan.text().substr(start));
    auto const opening = kOtherOpenings.find(quote.value);
    if (!opening)
        return start;
    auto const pair = *opening;
    return to_close(start + quote.size, kOtherQuoteCloses[pair], kOtherQuotesClosedByOpening[pair] ? nullptr : &m_other_closes[pair]);
}

std::size_t QuotedValues::to_close(std::size_t from, MarkSet const& marks, MarkSearch* search)
{
    // A kind of quote that its own opening closes needs no kept place: the value's opening is a close of its own kind,
    // and the searches of two such values never step over the same stretch.
    auto const close = search ? m_scan.first(*search, marks, from) : m_scan.first_afresh(marks, from);
    if (close == m_scan.size())
        return close;
    // A close is marked where its character starts.
    auto const end = close + first_scalar(m_scan.text().substr(close)).size;
    return close == from ? glued(end) : end;
}

std::size_t QuotedValues::glued(std::size_t end)
{
    if (end == m_scan.size() || !begins_glued_word(m_scan.text().substr(end)))
        return end;
    return std::max(end, m_words.bare(end));
}

void mark_quotes(WordBytes const& bytes, Runs& single_runs, WordMarks& word)
{
    auto const unescaped = ~bytes.after_odd_backslashes();
    for (auto const& [quote, mark, triple] : { std::tuple { '"', Mark::Double, Mark::TripleDouble },
             std::tuple { '\'', Mark::Single, Mark::TripleSingle } }) {
        auto const quotes = bytes.where(quote) & unescaped;
        word[static_cast<std::size_t>(mark)] |= quotes;
        word[static_cast<std::size_t>(triple)] |= quotes & bytes.where(quote, 1) & bytes.where(quote, 2);
    }
    word[static_cast<std::size_t>(Mark::OddSingleRunEnd)] |= single_runs.odd_places(bytes.where('\'')) & ~bytes.where('\'', 1);
}

}
