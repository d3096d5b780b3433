#include "shared/redact_pairs.h"

#include <span>

namespace kestrin::shared::redact::value_ends {

namespace {

// Where a pair's bare value ends: where a bare value ends, or where a Han, kana or hangul letter follows an ASCII
// letter or digit, as a bare value of ASCII alone ends.
constexpr MarkSet kBareValueEnds { Mark::ValueEnd, Mark::CjkAfterAscii };
constexpr MarkSet kQuotedValueEnds { Mark::Double, Mark::LineEnd };

}

bool is_pair_name_character(char c)
{
    constexpr std::string_view kMarks = "-_.!#$*+^|~";
    return is_ascii_letter_or_digit(c) || kMarks.contains(c);
}

// Keys are read in order, so each chain is searched from where the last search in it stopped.
std::optional<std::size_t> KeptChains::end_through(std::size_t end)
{
    for (auto& chain : m_chains) {
        ++m_steps;
        auto const ends = std::span<std::size_t const>(m_ends).subspan(chain.first, chain.count);
        if (end < ends.front() || end > ends.back())
            continue;
        auto const at = chain.search.find(ListPlaces<std::size_t>(ends), end, m_steps);
        if (ends[at] == end)
            return chain.end;
    }
    return std::nullopt;
}

void KeptChains::add(std::size_t end)
{
    m_ends.push_back(end);
}

void KeptChains::keep(std::size_t end)
{
    m_chains.push_back({ m_kept, m_ends.size() - m_kept, end, {} });
    m_kept = m_ends.size();
}

void KeptChains::forget_before(std::size_t index)
{
    std::erase_if(m_chains, [&](Chain const& chain) { return m_ends[chain.first + chain.count - 1] < index; });
    if (!m_chains.empty())
        return;
    m_ends.clear();
    m_kept = 0;
}

PairChains::PairChains(Scan& scan, EscapedEnds& escaped)
    : m_scan(scan)
    , m_escaped(escaped)
    , m_chains { KeptChains(scan.steps()), KeptChains(scan.steps()) }
{
}

// A key inside a chain asks with the end of its first pair, which the chain passed, and gets the chain's end without
// walking it again.
std::size_t PairChains::chain_end(std::size_t from, Chain kind)
{
    auto& chains = m_chains[static_cast<std::size_t>(kind)];
    chains.forget_before(from);
    auto end = pair_end(from, true);
    if (!end)
        return from;
    if (auto const known = chains.end_through(*end))
        return *known;
    for (;;) {
        chains.add(*end);
        auto const next = next_end(*end, kind);
        if (!next)
            break;
        if (auto const known = chains.end_through(*next)) {
            chains.keep(*known);
            return *known;
        }
        end = next;
    }
    chains.keep(*end);
    return *end;
}

std::optional<std::size_t> PairChains::pair_end(std::size_t start, bool first)
{
    auto const text = m_scan.text();
    auto const name_end = m_scan.past(start, is_pair_name_character);
    if (name_end == start || name_end == text.size() || text[name_end] != '=')
        return std::nullopt;
    auto const value = name_end + 1;
    auto const run = leading_backslashes(text.substr(value));
    if (run % 2 == 1 && text.substr(value + run).starts_with('"'))
        return m_escaped.after_quote('"', run, value + run + 1);
    if (value < text.size() && text[value] == '"') {
        auto const end = m_scan.first(first ? m_values.first_quoted : m_values.quoted, kQuotedValueEnds, value + 1);
        return end == text.size() || is_line_end(text[end]) ? end : end + 1;
    }
    return m_scan.first(first ? m_values.first_bare : m_values.bare, kBareValueEnds, value);
}

std::optional<std::size_t> PairChains::next_end(std::size_t end, Chain kind)
{
    auto const text = m_scan.text();
    auto const at = m_scan.past(end, is_space_or_tab);
    auto const separator = kind == Chain::Parameters ? ',' : ';';
    if (at == text.size() || text[at] != separator)
        return std::nullopt;
    return pair_end(m_scan.past(at + 1, is_space_or_tab), false);
}

}
