#include "shared/redact/quoted_words.h"

#include <algorithm>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kShellClose { Mark::ShellClose };
constexpr MarkSet kSingle { Mark::Single };
constexpr MarkSet kOddRunEnd { Mark::OddSingleRunEnd };
constexpr MarkSet kShellCloses { Mark::ShellClose, Mark::LineEnd };
constexpr MarkSet kDoubledCloses { Mark::OddSingleRunEnd, Mark::LineEnd };
constexpr MarkSet kSingleCloses { Mark::Single, Mark::LineEnd };
constexpr MarkSet kDoubleCloses { Mark::Double, Mark::LineEnd };
// A ' that closes the word in every reading of it.
constexpr MarkSet kEveryReadingsClose { Mark::ShellClose, Mark::Single, Mark::OddSingleRunEnd };
constexpr MarkSet kAnySingleClose { Mark::ShellClose, Mark::Single, Mark::OddSingleRunEnd, Mark::LineEnd };

}

// The closes are searched from kept places: a quote that opens such a string may be escaped, or be the last of a '\''
// or of a run of two, and close nothing opened before it.
std::size_t QuotedWords::bare_close(char quote, std::size_t start, std::size_t word)
{
    auto const text = m_scan.text();
    // A bare value ends at the first ", which closes a string that a bare " opened unless a backslash escapes it.
    if (quote == '"' && word < text.size() && text[word] == '"' && text[word - 1] != '\\')
        return word;
    if (quote == '"')
        return m_scan.first(m_double_closes, kDoubleCloses, start);
    // Most often the first close of any reading is a ' that closes every reading, or the line's end. Searched afresh:
    // the ' that opens such a word right before its key's name ends its run of quotes, so it closes one reading or
    // another (a run of odd length ends at an odd run's end; the last of an even one follows a quote, which leaves it
    // bare) and ends any such search asked before it: the stretches searched never overlap.
    auto const nearest = m_scan.first_afresh(kAnySingleClose, start);
    auto const& marks = m_scan.marks();
    if (nearest == text.size() || is_line_end(text[nearest]) || marks.holds_all(kEveryReadingsClose, nearest))
        return nearest;
    // A reading whose close the nearest is closes there: none of its closes stands before it.
    auto const close_of = [&](MarkSet const& close, MarkSearch& search, MarkSet const& closes) {
        return marks.holds_all(close, nearest) ? nearest : m_scan.first(search, closes, start);
    };
    return std::max({ close_of(kShellClose, m_shell_closes, kShellCloses), close_of(kSingle, m_single_closes, kSingleCloses),
        close_of(kOddRunEnd, m_doubled_closes, kDoubledCloses) });
}

std::size_t QuotedWords::end(std::size_t start, std::size_t name_end, std::size_t word)
{
    auto const text = m_scan.text();
    // A hash entry's name is quoted or bracketed apart from its value ("password"=>, [password] =>).
    if (name_end < text.size() && (text[name_end] == '"' || text[name_end] == '\'' || text[name_end] == ']'))
        return start;
    auto name = name_end;
    // The rest of the key's name before the secret's word (POSTGRES_, client., --).
    while (name > 0 && is_key_name_character(text[name - 1]))
        --name;
    m_scan.steps() += name_end - name;
    if (name == 0 || (text[name - 1] != '\'' && text[name - 1] != '"'))
        return start;
    // The quote opens the string whatever stands before it, so that no text before the key changes its reading: after
    // a word it may as well close one (say "hi"password=…), but a string that begins with the key hides more. For the
    // same reason its backslashes are read every way a text could have held them, had it begun among them: the value
    // runs to the farthest of the closes of the quote bare (as after an even number of them, which escape each other)
    // and escaped after each odd number of them up to the number there.
    auto const quote = name - 1;
    auto const run = backslashes_before(text, quote);
    m_scan.steps() += run;
    auto close = bare_close(text[quote], start, word);
    for (std::size_t odd = 1; odd <= run; odd += 2)
        close = std::max(close, m_escaped.before_quote(text[quote], odd, start));
    if (word < close && static_cast<unsigned char>(text[word]) >= 0x80)
        return word;
    return close;
}

void mark_shell_closes(WordBytes const& bytes, WordMarks& word)
{
    auto const quote = [&](int offset) { return bytes.where('\'', offset); };
    auto const backslash = [&](int offset) { return bytes.where('\\', offset); };
    // A '\'' is the close, the escaped quote and the quote that opens the word again: its first, third and fourth.
    auto const written = (backslash(1) & quote(2) & quote(3)) | (quote(-2) & backslash(-1) & quote(1))
        | (quote(-3) & backslash(-2) & quote(-1));
    word[static_cast<std::size_t>(Mark::ShellClose)] |= quote(0) & ~written;
}

}
