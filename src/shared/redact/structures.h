#pragma once
// Values that are their writer's maps, lists and tuples: Python's and JSON's {…} and […], a tuple's (…), Java's printed
// maps, Go's map[…] and &{…}. Such a value runs to its matching close, across lines.

#include "shared/redact/marks.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestrin::shared::redact::value_ends {

// Each structure is read by a walk from its opening bracket: every bracket counts, of whatever kind, and a ' or " that
// no letter or digit stands before opens a string, to the same quote that no backslash escapes, whose brackets do not.
// A walk that reaches a bracket or quote another walk read outside a string reads on as that one did, so it takes the
// other's reading instead of walking again: each place is walked once outside a string, and each string skipped once.
// Marks a quote where a string in a structure may open.
inline void mark_string_quote(ApartByte& byte)
{
    auto const index = byte.index();
    if (byte.backslashes() % 2 == 0 && (index == 0 || !is_ascii_letter_or_digit(byte.text()[index - 1])))
        byte.mark(Mark::StringQuote);
}

class Structures {
public:
    explicit Structures(Scan& scan)
        : m_scan(scan)
    {
    }

    // Just past the structure that the value beginning at `start` opens, with {, [ or ( or with a name glued to { or [
    // (map[, &{, Token{); the end of the text when it never closes; `start` when it opens none.
    std::size_t end(std::size_t start);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // A bracket or an opening quote a walk read outside a string, and how deep the walk stood after it, in a frame that
    // every walk joined to it shares.
    struct Walked {
        std::size_t index;
        std::int64_t depth;
        // The number of the first place walked after it, this walk's or those it joined, where the walk stands less deep:
        // for an opening bracket, its close. `kNone` when there is none.
        std::size_t shallower;
    };

    // The number in `m_walked` of the opening bracket at `opening`, walked now if no walk read it.
    std::size_t walk(std::size_t opening);
    // Works out `shallower` for the places of the walk that begins at number `first`, which went on as the walk of
    // the place numbered `joined` reads (none: it closed or ran to the text's end); `offset` takes its depths into that
    // walk's frame.
    void finish(std::size_t first, std::size_t joined, std::int64_t offset);

    Scan& m_scan;
    std::vector<Walked> m_walked;
    // The number of each place walked, by its index in the text.
    std::unordered_map<std::size_t, std::size_t> m_walked_at;
};

}
