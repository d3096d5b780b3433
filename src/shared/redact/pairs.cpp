#include "shared/redact/pairs.h"

#include <span>

namespace kestrin::shared::redact::value_ends {

namespace {

// Where a pair's bare value ends: where a bare value ends, or where a Han, kana or hangul letter follows an ASCII
// letter or digit, as a bare value of ASCII alone ends; in a list, also at its ].
constexpr MarkSet kBareValueEnds { Mark::ValueEnd, Mark::CjkAfterAscii };
constexpr MarkSet kListedBareValueEnds { Mark::ValueEnd, Mark::CjkAfterAscii, Mark::SquareClose };
constexpr MarkSet kDoubleQuotedValueEnds { Mark::Double, Mark::LineEnd };
constexpr MarkSet kSingleQuotedValueEnds { Mark::Single, Mark::LineEnd };

// What the words of a date are written with (21, Oct, 07:28:00, 21-Oct-2026).
bool is_date_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == ':' || c == '-';
}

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
        auto const ends = std::span<End const>(m_ends).subspan(chain.first, chain.count);
        if (end < ends.front() || end > ends.back())
            continue;
        auto const at = chain.search.find(ListPlaces<End>(ends), end, m_steps);
        if (ends[at] == end)
            return chain.end;
    }
    return std::nullopt;
}

void KeptChains::add(std::size_t end)
{
    if (m_size >= kLongest)
        return;
    if (m_ends.capacity() == 0)
        m_ends.reserve(m_size + 1);
    m_ends.push_back(static_cast<End>(end));
}

void KeptChains::keep(std::size_t end)
{
    if (m_size >= kLongest)
        return;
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
    , m_cookie_chains { KeptChains(scan.steps(), scan.size()), KeptChains(scan.steps(), scan.size()),
          KeptChains(scan.steps(), scan.size()) }
{
}

// A key inside a chain asks with the end of its first pair, which the chain passed, and gets the chain's end without
// walking it again.
std::size_t PairChains::chain_end(std::size_t from, Chain kind)
{
    auto* const chains = kept_chains(kind);
    if (chains)
        chains->forget_before(from);
    auto end = pair_end(from, kind, true);
    if (!end)
        return from;
    if (auto const known = chains ? chains->end_through(*end) : std::nullopt)
        return *known;
    for (;;) {
        if (chains)
            chains->add(*end);
        auto const next = next_end(*end, kind);
        if (!next)
            break;
        if (auto const known = chains ? chains->end_through(*next) : std::nullopt) {
            chains->keep(*known);
            return *known;
        }
        end = next;
    }
    if (chains)
        chains->keep(*end);
    return *end;
}

KeptChains* PairChains::kept_chains(Chain kind)
{
    switch (kind) {
    case Chain::Parameters:
        return nullptr;
    case Chain::Cookies:
        return &m_cookie_chains[0];
    case Chain::SetCookies:
        return &m_cookie_chains[1];
    case Chain::ListedCookies:
        return &m_cookie_chains[2];
    }
    return nullptr;
}

std::optional<std::size_t> PairChains::pair_end(std::size_t start, Chain kind, bool first)
{
    auto const text = m_scan.text();
    auto const name_end = m_scan.past(start, is_pair_name_character);
    if (name_end == start || name_end == text.size() || text[name_end] != '=')
        return std::nullopt;
    auto const value = name_end + 1;
    auto const run = leading_backslashes(text.substr(value));
    auto const after = text.substr(value + run);
    if (run % 2 == 1 && (after.starts_with('"') || after.starts_with('\'')))
        return m_escaped.after_quote(after[0], run, value + run + 1);
    // Either quote may wrap a value; the bare reading would end at a single quote at once and show the value.
    if (run == 0 && (after.starts_with('"') || after.starts_with('\''))) {
        auto const end = m_scan.first_afresh(after[0] == '"' ? kDoubleQuotedValueEnds : kSingleQuotedValueEnds, value + 1);
        return end == text.size() || is_line_end(text[end]) ? end : end + 1;
    }
    auto const listed = kind == Chain::ListedCookies;
    auto const& ends = listed ? kListedBareValueEnds : kBareValueEnds;
    auto const end = first ? m_scan.first(listed ? m_first_listed_bare_values : m_first_bare_values, ends, value)
                           : m_scan.first_afresh(ends, value);
    if (kind == Chain::Parameters)
        return past_token_list(end);
    auto const name = text.substr(start, name_end - start);
    if (kind == Chain::SetCookies && name.size() == 7 && starts_with_ignoring_case(name, "expires"))
        return past_date(end);
    return end;
}

std::optional<std::size_t> PairChains::next_end(std::size_t end, Chain kind)
{
    auto const text = m_scan.text();
    auto const at = m_scan.past(end, is_space_or_tab);
    if (at == text.size())
        return std::nullopt;
    auto const separator = kind == Chain::Parameters ? ',' : ';';
    auto const folds = kind == Chain::SetCookies && text[at] == ',';
    if (text[at] != separator && !folds)
        return std::nullopt;
    auto const next = m_scan.past(at + 1, is_space_or_tab);
    if (auto const pair = pair_end(next, kind, false))
        return pair;
    if (kind != Chain::SetCookies || folds)
        return std::nullopt;
    // An attribute without a value (HttpOnly, Secure) belongs to the chain only where the chain goes on after it.
    auto const attribute = m_scan.past(next, is_pair_name_character);
    auto const after = m_scan.past(attribute, is_space_or_tab);
    if (attribute == next || after == text.size())
        return std::nullopt;
    if (text[after] == ';' || (text[after] == ',' && pair_end(m_scan.past(after + 1, is_space_or_tab), kind, false)))
        return attribute;
    return std::nullopt;
}

std::size_t PairChains::past_token_list(std::size_t end)
{
    auto const text = m_scan.text();
    while (end + 1 < text.size() && text[end] == ';' && is_pair_name_character(text[end + 1]))
        end = m_scan.first_afresh(kBareValueEnds, end + 1);
    return end;
}

// Wed, 21 Oct 2026 07:28:00 GMT, or Wed, 21-Oct-2026 07:28:00 GMT as older servers write it: at most five words after
// the weekday's comma.
std::size_t PairChains::past_date(std::size_t end)
{
    auto const text = m_scan.text();
    if (end == text.size() || text[end] != ',')
        return end;
    auto at = m_scan.past(end + 1, is_space_or_tab);
    for (int word = 0; word < 5; ++word) {
        auto const word_end = m_scan.past(at, is_date_character);
        if (word_end == at)
            break;
        end = word_end;
        at = m_scan.past(word_end, is_space_or_tab);
    }
    return end;
}

}
