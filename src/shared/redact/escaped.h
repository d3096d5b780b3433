#pragma once
// Values that open with a quote escaped at some depth of JSON strings (\" in one, \\\" in two), or written as a \u or
// \x escape: they run to the same quote written the same way, else to the end of the string they stand in, else to
// the end of the text.

#include "shared/redact/marks.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace kestrin::shared::redact::value_ends {

// Lists the letter of a \u or \x escape of a closing quote right after the backslash `byte`, by the backslashes that
// end at it.
void list_escape_letter(ApartByte& byte);

inline void mark_escape_letter(ApartByte& byte)
{
    auto const at = byte.index() + 1;
    if (at < byte.text().size() && (byte.text()[at] == 'u' || byte.text()[at] == 'x'))
        list_escape_letter(byte);
}

// Lists a quote after three or more backslashes, an odd number, in the lists of its kind by that number.
void list_escaped_quote(ApartByte& byte);

// Marks the quotes of 64 bytes after exactly one backslash, by their kind, and as the first of three such in a row.
// A quote after more, an odd number, is read apart to be listed.
void mark_escaped_quotes(WordBytes const& bytes, WordMarks& word);

// Whether the quote at `index`, after `run` backslashes, is the first of three in a row written the same way.
bool three_in_a_row(std::string_view text, std::size_t index, std::size_t run);

// Every escaped quote and escape letter is listed once, in the text's one pass, and each opening's and each depth's
// search moves forward through the lists that can hold its end, so no number of openings, spellings or depths costs
// a pass over the text each. A search at depth `width` steps over entries of list k only where 2^(k+1) > width, and
// such an entry takes 2^k bytes: over every depth a text can hold, no more steps than the text has bytes.
class EscapedEnds {
public:
    explicit EscapedEnds(Scan& scan)
        : m_scan(scan)
    {
    }

    // Just past a value that opens at `from` with `quote` (' or ") after `run` backslashes, an odd number.
    std::size_t after_quote(char quote, std::size_t run, std::size_t from);

    // Just past a value that opens at `from` with three of `quote` (' or "), each after `run` backslashes, an odd
    // number, as a string of three quotes is written inside a string: at the same three written the same way, else
    // where the string it stands in ends, else at the end.
    std::size_t after_three_quotes(char quote, std::size_t run, std::size_t from);

    // Where a value that opens at `from` with `quote` (' or ") after `run` backslashes, an odd number, ends before
    // its close: before the backslashes of the same quote written the same way, else where the string it stands in
    // ends, else at the end.
    std::size_t before_quote(char quote, std::size_t run, std::size_t from);

    // Just past a value that opens at `from` with the \u or \x escape whose letter is `letter` of `kQuotes[pair]`
    // after `run` backslashes: one string deeper, an escape takes twice the backslashes.
    std::size_t after_escape(char letter, std::size_t pair, std::size_t run, std::size_t from);

private:
    // How a value opens: with a quote, or with the letter of a \u or \x escape of `kQuotes[pair]`, after `run`
    // backslashes.
    struct Opening {
        char quote_or_letter;
        std::size_t pair;
        std::size_t run;
        // How many quotes open it, each after `run` backslashes: one, or three.
        std::size_t quotes;

        bool operator==(Opening const&) const = default;
    };

    struct OpeningHash {
        std::size_t operator()(Opening const& opening) const
        {
            return std::hash<std::size_t> {}((opening.run << 16) ^ (opening.pair << 9) ^ (opening.quotes << 8)
                ^ static_cast<unsigned char>(opening.quote_or_letter));
        }
    };

    // The first place an end was found, and just past the value there.
    struct Candidate {
        std::size_t index;
        std::size_t end;

        void take(std::size_t at, std::size_t size)
        {
            if (at < index) {
                index = at;
                end = at + size;
            }
        }
    };

    using EscapedPlaces = ListPlaces<Escaped, EscapedList const&>;
    using ListSearch = KeptSearch<EscapedPlaces>;

    // Where a value that opens at `from` with `quote` after `run` backslashes is closed by the same quote written the
    // same way (just past it), or ends with the string it stands in (before the quote that ends that).
    Candidate quote_close(char quote, std::size_t run, std::size_t from, std::size_t quotes = 1);

    // The first entry from `from` on of `list` that passes `test`, by `search`, taken into `first` as an end of `size`.
    template <typename Test>
    void take_first(ListSearch& search, EscapedList const& list, std::size_t from, std::size_t size,
        Candidate& first, Test const& test);
    // Before the first quote from `from` on that ends the string a value at the depth `width` gives stands in.
    void string_end(std::size_t from, std::size_t width, Candidate& first);
    // The first `quote` from `from` on with exactly one backslash before it; the text's size when none.
    std::size_t next_with_one_backslash(char quote, std::size_t from);
    // The first of three such quotes in a row.
    std::size_t next_three_with_one_backslash(char quote, std::size_t from);
    // The searches of `opening`, at least `count` of them.
    std::vector<ListSearch>& searches_of(Opening opening, std::size_t count);

    Scan& m_scan;
    MarkSearch m_unescaped_doubles;
    MarkSearch m_one_backslash_doubles;
    // For each depth and each list of escaped doubles: the entries that end a string of the depth.
    std::unordered_map<std::size_t, std::vector<ListSearch>> m_string_ends;
    // For each opening, the lists that may hold its close.
    std::unordered_map<Opening, std::vector<ListSearch>, OpeningHash> m_closes;
};

}
