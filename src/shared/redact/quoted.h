#pragma once
// Values a quote opens: to a close of the quote's own, with a word a shell would glue to it when it is empty.

#include "shared/redact/marks.h"
#include "shared/redact/words.h"

#include <array>
#include <cstddef>

namespace kestrin::shared::redact::value_ends {

// Marks a ` that no backslash escapes as the close it is.
inline void mark_backtick(ApartByte& byte)
{
    constexpr auto kBacktick = *close_mark('`');
    if (byte.backslashes() % 2 == 0)
        byte.mark(kBacktick);
}

// Marks the " and ' of 64 bytes that no backslash escapes, and those that begin three of their kind in a row; and the
// last ' of each run of them whose length is odd, whatever backslashes stand before it, each run counted once, from
// its last quote. `single_runs` reads the runs of ' up to them.
void mark_quotes(WordBytes const& bytes, Runs& single_runs, WordMarks& word);

// Marks a character beyond ASCII that closes a quote where no backslash escapes it.
inline void mark_wide_close(ApartByte& byte)
{
    if (byte.wide().close < kCloses.count && byte.backslashes() % 2 == 0)
        byte.mark(wide_close_mark(byte.wide().close));
}

class QuotedValues {
public:
    QuotedValues(Scan& scan, Words& words)
        : m_scan(scan)
        , m_words(words)
    {
    }

    // Just past the one of the closes of `kQuotes[pair]` that ends a value opened just before `from`, a backslash
    // escaping the character after it; the end of the text when it is never closed, since the value may then run on.
    // A single-quoted value also goes on as a shell's after '\'' and as YAML's after ''.
    std::size_t quoted(std::size_t from, std::size_t pair);

    // Just past a value that three quotes of the kind `quote` (" or ') open right before `from`: to the same three
    // quotes, else to the end of the text, as Python and TOML read them.
    std::size_t tripled(std::size_t from, char quote);

    // Just past a value that a quote of `kOtherQuotes` opens at `start`; `start` when none does. The value may as well
    // be a bare word that holds the quote, so the caller hides the farther of the two.
    std::size_t turned(std::size_t start);

private:
    // Just past the first close from `from` on where one of `marks` stands, found by `search` (afresh without one),
    // else the text's end; or past a word glued to the value when the close stands right at `from`.
    std::size_t to_close(std::size_t from, MarkSet const& marks, MarkSearch* search);
    // Just past where a value that a ' opened right before `from` closes as a shell or YAML reads it: at a ' that
    // no '\'' holds, and at the last of a run of them of odd length, a ' inside it written as ''.
    std::size_t single_quoted_continued(std::size_t from);
    // Past a word glued to an empty quoted value that ends at `end`, as a shell joins ""HUNTER2 into one word; `end`
    // when none is.
    std::size_t glued(std::size_t end);

    Scan& m_scan;
    Words& m_words;
    std::array<MarkSearch, kQuotes.size()> m_closes;
    std::array<MarkSearch, kOtherQuotes.size()> m_other_closes;
    // A value's opening ' may be the first of a '\'', which closes nothing.
    MarkSearch m_shell_closes;
};

}
