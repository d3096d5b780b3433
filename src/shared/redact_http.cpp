#include "shared/redact_http.h"

#include "shared/redact_keys.h"

#include <algorithm>
#include <span>

namespace kestrin::shared::redact::value_ends {

namespace {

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

// Where a pair's bare value ends: where a bare value ends, or where a Han, kana or hangul letter follows an ASCII
// letter or digit, as a bare value of ASCII alone ends.
constexpr MarkSet kPairValueEnds { Mark::ValueEnd, Mark::CjkAfterAscii };
constexpr MarkSet kQuotedPairValueEnds { Mark::Double, Mark::LineEnd };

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

std::size_t HttpValues::credentials(std::size_t start, std::string_view key)
{
    if (!ends_in(key, "authorization"))
        return start;
    auto const scheme_end = m_scan.past(start, is_scheme_character);
    auto const word = m_scan.past(scheme_end, is_space_or_tab);
    if (scheme_end == start || word == scheme_end)
        return start;
    auto const token = word < m_scan.size() && is_token68_character(m_scan.text()[word]);
    if (token && is_padded_token(word))
        return m_words.bare(word);
    auto const end = std::max(token ? m_words.bare(word) : word, pairs(word, ',', m_parameter_chains));
    return end > word ? end : start;
}

// Whether the word at `start` is one token68 word with the = that pad it: after them comes nothing a parameter's value
// could begin with.
bool HttpValues::is_padded_token(std::size_t start)
{
    auto const text = m_scan.text();
    auto const padding = m_scan.past(start, is_token68_character);
    auto const end = m_scan.past(padding, [](char c) { return c == '='; });
    if (end == padding)
        return false;
    return end == text.size() || (!is_pair_name_character(text[end]) && text[end] != '"' && text[end] != '\\');
}

std::size_t HttpValues::cookie_pairs(std::size_t start, std::string_view key)
{
    return ends_in(key, "cookie") ? pairs(start, ';', m_cookie_chains) : start;
}

std::optional<std::size_t> HttpValues::pair_end(std::size_t start, MarkSearch& values, MarkSearch& quoted_values)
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
        auto const end = m_scan.first(quoted_values, kQuotedPairValueEnds, value + 1);
        return end == text.size() || is_line_end(text[end]) ? end : end + 1;
    }
    return m_scan.first(values, kPairValueEnds, value);
}

// A key inside a chain asks with the end of its first pair, which the chain passed, and gets the chain's end without
// walking it again.
std::size_t HttpValues::pairs(std::size_t from, char separator, KeptChains& chains)
{
    chains.forget_before(from);
    auto end = pair_end(from, m_first_pair_values, m_first_quoted_pair_values);
    if (!end)
        return from;
    if (auto const known = chains.end_through(*end))
        return *known;
    for (;;) {
        chains.add(*end);
        auto const at_separator = m_scan.past(*end, is_space_or_tab);
        if (at_separator == m_scan.size() || m_scan.text()[at_separator] != separator)
            break;
        auto const next_start = m_scan.past(at_separator + 1, is_space_or_tab);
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

}
