#pragma once
// Values whose key begins a word or string that its writer quoted whole: a shell's '--password=it'\''s', a JSON array's
// "POSTGRES_PASSWORD=my secret", an argument written "--token=x y". The value runs to where that quoting closes.

#include "shared/redact/escaped.h"
#include "shared/redact/marks.h"

#include <cstddef>

namespace kestrin::shared::redact::value_ends {

// Marks the ' of 64 bytes that close a shell's single-quoted word: any but the '\'' with which a shell writes a '
// inside one.
void mark_shell_closes(WordBytes const& bytes, WordMarks& word);

class QuotedWords {
public:
    QuotedWords(Scan& scan, EscapedEnds& escaped)
        : m_scan(scan)
        , m_escaped(escaped)
    {
    }

    // Where the value that begins at `start`, of the key whose name ends at `name_end`, ends when a quote (whatever
    // stands before it) opens a word or string right before the key's name, or before the name's other characters and its - or --: at the close of
    // that quoting on its line, read as its writer quotes (a shell goes on after '\'', YAML and SQL after '', a backslash
    // escapes in "…", a quote escaped at some depth closes at the same quote escaped the same way), but where a bare value ends at a
    // character beyond ASCII (full-width punctuation, CJK text after ASCII), there: `word` is where the bare value
    // ends. `start` when no quote opens there.
    std::size_t end(std::size_t start, std::size_t name_end, std::size_t word);

private:
    // Where the string that `quote` opens, unescaped, ends on its line, for a value that begins at `start` and whose bare
    // reading ends at `word`.
    std::size_t bare_close(char quote, std::size_t start, std::size_t word);

    Scan& m_scan;
    EscapedEnds& m_escaped;
    MarkSearch m_double_closes;
    MarkSearch m_single_closes;
    MarkSearch m_shell_closes;
    MarkSearch m_doubled_closes;
};

}
