#pragma once
// Values that are their writer's maps, lists and tuples: Python's and JSON's {…} and […], a tuple's (…), Java's printed
// maps, Go's map[…] and &{…}. Such a value runs to its matching close, across lines.

#include "shared/redact/marks.h"

#include <cstddef>
#include <cstdint>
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
        byte.mark(Mark::StructurePlace);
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
    // Places are numbered, and their indexes and numbers kept, in 32 bits, so that a text of brackets alone takes a
    // few times its size; in a longer text, a structure runs to the text's end.
    using Number = std::uint32_t;
    static constexpr Number kNoPlace = static_cast<Number>(-1);

    // A bracket or an opening quote a walk read outside a string, and how deep the walk stood after it, in a frame that
    // every walk joined to it shares.
    struct Walked {
        Number index;
        std::int32_t depth;
        // The number of the first place walked after it, this walk's or those it joined, where the walk stands less deep:
        // for an opening bracket, its close. `kNoPlace` when there is none.
        Number shallower;
    };

    // The number in `m_walked` of the opening bracket at `opening`, walked now if no walk read it.
    Number walk(std::size_t opening);
    // Works out `shallower` for the places of the walk that begins at number `first`, which went on as the walk of
    // the place numbered `joined` reads (none: it closed or ran to the text's end); `offset` takes its depths into that
    // walk's frame.
    void finish(Number first, Number joined, std::int32_t offset);
    // The number of the place walked at `index`; `kNoPlace` when no walk read it.
    Number walked_at(std::size_t index) const;
    // Where the number of the place at `index`, plus one, is kept: 0 while no walk read it.
    Number& walked_slot(std::size_t index);

    Scan& m_scan;
    std::vector<Walked> m_walked;
    // The number of each place walked, plus one, by its index in the text, in pages made the first time a place in
    // them is walked.
    std::vector<std::vector<Number>> m_walked_at;
    // The places of the walk being finished that no shallower place follows yet, kept so that finishing a walk of one
    // place allocates nothing.
    std::vector<Number> m_waiting;
};

}
