#include "shared/redact/quoted_words.h"

#include <algorithm>

namespace kestrin::shared::redact::value_ends {

namespace {

// What a key's name is written with before the secret's word (POSTGRES_, client., --).
bool is_name_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || c == '-' || c == '.';
}

constexpr MarkSet kShellCloses { Mark::ShellClose, Mark::LineEnd };
constexpr MarkSet kDoubledCloses { Mark::OddSingleRunEnd, Mark::LineEnd };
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
    // The quote opens the string whatever stands before it, so that no text before the key changes its reading: after
    // a word it may as well close one (say "hi"password=…), but a string that begins with the key hides more. After an
    // even number of backslashes, which escape each other, it is a bare quote.
    auto const quote = name - 1;
    auto run = backslashes_before(text, quote);
    m_scan.steps() += run;
    if (run % 2 == 0)
        run = 0;
    // A bare value ends at the first ", which closes a string that a bare " opened unless a backslash escapes it.
    if (run == 0 && text[quote] == '"' && word < text.size() && text[word] == '"' && text[word - 1] != '\\')
        return word;
    // A bare quote that opens such a string closes any one opened before it, so the stretches from values to their
    // quotes' closes never overlap, and each is searched from its value. A shell's close is kept: the quote that opens
    // a word may be the last of a '\'', which closes none; so is the close of a word that writes a ' as '', since
    // its quote may be the last of a run of an even length.
    std::size_t close = 0;
    if (run > 0)
        close = m_escaped.before_quote(text[quote], run, start);
    else if (text[quote] == '"')
        close = m_scan.first_afresh(kDoubleCloses, start);
    else
        close = std::max({ m_scan.first(m_shell_closes, kShellCloses, start), m_scan.first_afresh(kSingleCloses, start),
            m_scan.first(m_doubled_closes, kDoubledCloses, start) });
    if (word < close && static_cast<unsigned char>(text[word]) >= 0x80)
        return word;
    return close;
}

}
