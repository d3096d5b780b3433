#include "shared/redact/http.h"

#include "shared/redact/keys.h"

#include <algorithm>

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

}

std::size_t HttpValues::credentials(std::size_t start, std::string_view key)
{
    if (!ends_in(key, "authorization"))
        return start;
    // Java prints a header's values as a list in brackets.
    auto const scheme = start < m_scan.size() && m_scan.text()[start] == '[' ? start + 1 : start;
    auto const scheme_end = m_scan.past(scheme, is_scheme_character);
    auto const word = m_scan.past(scheme_end, is_space_or_tab);
    if (scheme_end == scheme || word == scheme_end)
        return start;
    auto const token = word < m_scan.size() && is_token68_character(m_scan.text()[word]);
    if (token && is_padded_token(word))
        return m_words.bare(word);
    auto const end = std::max(token ? m_words.bare(word) : word, m_pairs.chain_end(word, Chain::Parameters));
    return end > word ? end : start;
}

// Whether the word at `start` is one token68 word with the = that pad it: the word ends right after them, at white
// space, a comma and white space, a closing bracket, a quote that closes a string or the end. Anything else there
// (uri=/dir, realm="api", realm=“api”) is a parameter's value.
bool HttpValues::is_padded_token(std::size_t start)
{
    auto const text = m_scan.text();
    auto const padding = m_scan.past(start, is_token68_character);
    auto const end = m_scan.past(padding, [](char c) { return c == '='; });
    if (end == padding)
        return false;
    auto const ends_word = [&](std::size_t at) {
        constexpr std::string_view kClosings = ")]}";
        return at == text.size() || is_space_or_tab(text[at]) || is_line_end(text[at]) || kClosings.contains(text[at]);
    };
    if (ends_word(end))
        return true;
    auto const next = text[end];
    if (next == ',')
        return end + 1 == text.size() || is_space_or_tab(text[end + 1]) || is_line_end(text[end + 1]);
    return (next == '"' || next == '\'') && (ends_word(end + 1) || text[end + 1] == ',' || text[end + 1] == ';');
}

std::size_t HttpValues::cookies(std::size_t start, std::string_view key)
{
    if (!ends_in(key, "cookie"))
        return start;
    if (start < m_scan.size() && m_scan.text()[start] == '[')
        return cookie_list(start);
    return m_pairs.chain_end(start, ends_in(key, "set-cookie") ? Chain::SetCookies : Chain::Cookies);
}

// Where a list goes on after an element depends on that element's end alone, so the lists are kept as chains are.
std::size_t HttpValues::cookie_list(std::size_t start)
{
    auto const text = m_scan.text();
    m_cookie_lists.forget_before(start);
    auto const first = start + 1;
    auto element = m_pairs.chain_end(first, Chain::ListedCookies);
    if (element == first)
        return start;
    if (auto const known = m_cookie_lists.end_through(element))
        return *known;
    auto end = element;
    for (;;) {
        m_cookie_lists.add(element);
        auto const at = m_scan.past(element, is_space_or_tab);
        end = element;
        if (at == text.size() || (text[at] != ']' && text[at] != ','))
            break;
        if (text[at] == ']') {
            end = at + 1;
            break;
        }
        auto const next = m_scan.past(at + 1, is_space_or_tab);
        auto const next_element = m_pairs.chain_end(next, Chain::ListedCookies);
        if (next_element == next)
            break;
        if (auto const known = m_cookie_lists.end_through(next_element)) {
            m_cookie_lists.keep(*known);
            return *known;
        }
        element = next_element;
    }
    m_cookie_lists.keep(end);
    return end;
}

}
