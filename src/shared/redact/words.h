#pragma once
// Values that run to a character that ends them, with no quote to close them: a bare word, a bare value to its
// writer's entry end, and a value in a URL.

#include "shared/redact/marks.h"

#include <cstddef>
#include <map>

namespace kestrin::shared::redact::value_ends {

// Marks a % that begins an encoded &: one encoded once as the end of a value in a URL, one encoded more in a list.
void mark_encoded_ampersand(ApartByte& byte);

// Marks a character beyond ASCII where a bare value ends: white space or full-width punctuation, and a Han, kana or
// hangul letter right after an ASCII letter or digit.
inline void mark_wide_end(ApartByte& byte)
{
    if (byte.wide().ends_value)
        byte.mark(Mark::ValueEnd);
    auto const index = byte.index();
    if (index > 0 && is_ascii_letter_or_digit(byte.text()[index - 1]) && is_cjk_letter(byte.scalar()))
        byte.mark(Mark::CjkAfterAscii);
}

// Marks a backslash that escapes the space or tab right after it, as printf %q writes one inside a word.
inline void mark_blank_escape(ApartByte& byte)
{
    auto const next = byte.index() + 1;
    if (byte.backslashes() % 2 == 0 && next < byte.text().size() && is_space_or_tab(byte.text()[next]))
        byte.mark(Mark::BlankEscape);
}

class Words {
public:
    explicit Words(Scan& scan)
        : m_scan(scan)
    {
    }

    // Just past a value without quotes that begins at `start`. Chinese, Japanese and Korean texts go on right after
    // a value, so one of ASCII alone ends where their letters begin; a value with any other character in it runs on,
    // since where a value of their own script ends cannot be told. Backslashes alone (\\密钥…) are no ASCII value
    // yet, only what the value's own characters are escaped with.
    std::size_t bare(std::size_t start);

    // Just past a value without quotes that begins at `start` and goes on past the spaces and tabs a backslash
    // escapes, as printf %q writes token=two\ words; `bare`, where the bare value ends, when none ends it.
    std::size_t past_escaped_blanks(std::size_t start, std::size_t bare);

    // Just past a value after a percent-encoded =, which stands in a URL whose other characters are encoded as well:
    // to an & encoded as many times as the = (`encodings`) or fewer, else to a character no URL holds.
    std::size_t in_url(std::size_t start, std::size_t encodings);

private:
    // Where a value without quotes that begins at `start` and runs to an end at `end` ends: there, or where a Han, kana
    // or hangul letter follows it when it is of ASCII alone.
    std::size_t ended_before_cjk(std::size_t start, std::size_t end);

    Scan& m_scan;
    MarkSearch m_value_ends;
    MarkSearch m_unescaped_ends;
    MarkSearch m_non_ascii;
    MarkSearch m_url_ends;
    // By the times the = was encoded, the &s encoded more than once that end such a value.
    std::map<std::size_t, KeptSearch<ListPlaces<EncodedAmpersand>>> m_encoded_ampersands;
};

// Bare values that their writer ends at its entry's end, not at white space: Java's maps, records and Properties,
// Kotlin's data classes and C#'s records print a value with spaces as it is, up to a `, ` and the next entry's name or
// up to their close; PHP's print_r ends an entry at its line's end.
class EntryEnds {
public:
    explicit EntryEnds(Scan& scan)
        : m_scan(scan)
    {
    }

    // Just past the bare value that begins at `start`, whose key's name ends at `name_end`, where its writer ends the
    // entry: after a bracketed name's => ([password] => two words), at its line's end; where white space interrupts
    // the value at `word` and its first word holds no bracket, at the first `, ` before a name and = (or a spaced =),
    // or closing bracket that nothing after `start` opened, that the rest of its line reaches before a word holding =,
    // a quote or full-width punctuation. `word` otherwise.
    std::size_t end(std::size_t start, std::size_t name_end, std::size_t word);

private:
    // Where the entry whose value's first word ends at `word`, at white space, ends on its line, before the white space
    // before it; `word` when it ends nowhere on it.
    std::size_t rest_end(std::size_t word);
    // Whether white space, then a name and = (or a spaced =), begin at `from`, as the next entry does after a `, `.
    bool entry_follows(std::size_t from);

    Scan& m_scan;
    MarkSearch m_line_ends;
    MarkSearch m_brackets;
    // The first word's end asked for last and where its entry ends: keys glued into one word share it.
    std::size_t m_word { static_cast<std::size_t>(-1) };
    std::size_t m_entry_end { 0 };
};

}
