#include "shared/redact/quoted_words.h"

#include <algorithm>

namespace kestrin::shared::redact::value_ends {

namespace {

// What a key's name is written with before the secret's word (POSTGRES_, client., --).
bool is_name_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || c == '-' || c == '.';
}

// Whether a quote right after `c` opens a word or a string: after white space, an opening bracket, a separator, an =
// or a :. A quote right after a word closes it.
bool opens_after(char c)
{
    constexpr std::string_view kBefore = " \t\n\r([{,;=:";
    return kBefore.contains(c);
}

constexpr MarkSet kShellCloses { Mark::ShellClose, Mark::LineEnd };
constexpr MarkSet kSingleCloses { Mark::Single, Mark::LineEnd };
constexpr MarkSet kDoubleCloses { Mark::Double, Mark::LineEnd };

}

std::size_t QuotedWords::end(std::size_t start, std::size_t name_end, std::size_t word)
{
    auto const text = m_scan.text();
    // A hash entry's name is quoted or bracketed apart from its value ("password"=>, [password] =>).
    if (name_end < text.size() && (text[name_end] == '"' || text[name_end] == '\'' || text[name_end] == ']'))
        return start;
    auto name = name_end;
    while (name > 0 && is_name_character(text[name - 1]))
        --name;
    m_scan.steps() += name_end - name;
    if (name == 0 || (text[name - 1] != '\'' && text[name - 1] != '"'))
        return start;
    auto const quote = name - 1;
    auto const run = backslashes_before(text, quote);
    m_scan.steps() += run;
    auto const opening = quote - run;
    auto const before = opening == 0 ? '\0' : text[opening - 1];
    // An escaped quote opens a string inside a string, right after the outer one's quote too.
    auto const opens = opening == 0 || opens_after(before) || (run % 2 == 1 && (before == '"' || before == '\''));
    if (!opens || (run > 0 && run % 2 == 0))
        return start;
    // A bare value ends at the first ", which closes a string that a bare " opened unless a backslash escapes it.
    if (run == 0 && text[quote] == '"' && word < text.size() && text[word] == '"' && text[word - 1] != '\\')
        return word;
    // The quote that opens such a string closes any one opened before it, so the stretches from values to the closes
    // never overlap, and each is searched from its value.
    std::size_t close = 0;
    if (run > 0)
        close = m_escaped.before_quote(text[quote], run, start);
    else if (text[quote] == '"')
        close = m_scan.first_afresh(kDoubleCloses, start);
    else
        close = std::max(m_scan.first_afresh(kShellCloses, start), m_scan.first_afresh(kSingleCloses, start));
    if (word < close && static_cast<unsigned char>(text[word]) >= 0x80)
        return word;
    return close;
}

}
