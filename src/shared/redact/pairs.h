#pragma once
// Chains of name=value pairs, as HTTP joins an authorization scheme's parameters and a header's cookies: each chain is
// walked once, however many keys start inside it.

#include "shared/redact/escaped.h"
#include "shared/redact/marks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrin::shared::redact::value_ends {

// What the name of a cookie or of an authentication parameter is written with: HTTP's token, but for the quotes, the
// characters that end a value, and % (a key's = written as %3D would otherwise join the name before it).
bool is_pair_name_character(char c);

// The chains of pairs read so far, by the ends of their pairs. Where a chain goes on after a pair depends on that
// pair's end alone, so a chain that reaches a pair end another one passed ends where that one ends: each pair end is
// walked on from once, however many keys start inside a chain and wherever they start in it.
class KeptChains {
public:
    // A pair end's index, in 32 bits: a text `kLongest` bytes long or longer keeps no chain, and its chains are walked
    // afresh.
    using End = std::uint32_t;
    static constexpr std::size_t kLongest = static_cast<End>(-1);

    // For a text of `size` bytes.
    KeptChains(std::size_t& steps, std::size_t size)
        : m_steps(steps)
        , m_size(size)
    {
    }

    // Where the chain read before through the pair end `end` ends, if one was.
    std::optional<std::size_t> end_through(std::size_t end);

    // Adds the end of the next pair of the chain being read.
    void add(std::size_t end);

    // Keeps the pair ends added since the last chain was kept as one chain's, and where that chain ends.
    void keep(std::size_t end);

    // Forgets the chains whose pairs all end before `index`: keys are read in order, and no later one asks about those.
    void forget_before(std::size_t index);

private:
    // The pair ends in `m_ends` from `first` on, `count` of them, in order.
    struct Chain {
        std::size_t first;
        std::size_t count;
        std::size_t end;
        KeptSearch<ListPlaces<End>> search;
    };

    std::size_t& m_steps;
    std::size_t m_size;
    // The pair ends of every chain kept, each chain's in one run, so that keeping one allocates nothing of its own. No
    // two are at one index, so room for one at every index is made at the first: a long chain's ends are never moved,
    // and the pages of that room stand only where ends are.
    std::vector<End> m_ends;
    std::size_t m_kept { 0 };
    std::vector<Chain> m_chains;
};

// How a chain of pairs is joined, and what its values may hold.
enum class Chain {
    // An authorization scheme's parameters, joined by commas; a value may be a list of tokens joined by semicolons, as
    // AWS signs headers (SignedHeaders=host;x-amz-date).
    Parameters,
    // A request's cookies, joined by semicolons.
    Cookies,
    // A response's cookies and their attributes, joined by semicolons, and headers folded into one by a comma before
    // the next cookie; an attribute may have no value (HttpOnly), and Expires holds a date with a comma in it.
    SetCookies,
    // One element of a list of cookies in brackets, as Java prints a header's values: a request's cookies, whose last
    // value ends at the list's ].
    ListedCookies,
};

class PairChains {
public:
    PairChains(Scan& scan, EscapedEnds& escaped);

    // Just past the last pair of the chain of `kind` that starts at `from`, white space around its separators or not;
    // `from` when no pair starts there. A pair's value is a bare word, in double or single quotes (a backslash
    // escaping the character after it; an unclosed one runs to its line's end, as a header's line holds it) or in
    // quotes escaped as the string the chain stands in escapes them (\"…\" in a JSON string, \'…\' in a
    // single-quoted one).
    std::size_t chain_end(std::size_t from, Chain kind);

private:
    // Just past the pair that starts at `start`; none when none does.
    std::optional<std::size_t> pair_end(std::size_t start, Chain kind, bool first);
    // Just past the next pair or attribute of the chain after the one that ends at `end`; none when the chain ends.
    std::optional<std::size_t> next_end(std::size_t end, Chain kind);
    // Past the tokens joined by semicolons after a parameter's value's first, which ends at `end`.
    std::size_t past_token_list(std::size_t end);
    // Past the date an Expires attribute's value holds, after its weekday, which ends at `end`.
    std::size_t past_date(std::size_t end);

    // The cookies' chains kept, by kind; none for parameters.
    KeptChains* kept_chains(Chain kind);

    Scan& m_scan;
    EscapedEnds& m_escaped;
    // Where a chain's first bare value ends: keys run together start chains before one long value ends
    // (cookie=a=cookie=a=…). Any other value is searched afresh: a quoted one opens with a quote that ends any value
    // quoted before it, and a value after a separator belongs to one chain, which is walked once.
    MarkSearch m_first_bare_values;
    // The same, of values in a list, which also end at its ].
    MarkSearch m_first_listed_bare_values;
    // Where each pair end of a chain walked leads, for cookies. An authorization scheme's parameters are never walked
    // twice: a walk starts after a scheme and a blank, which no chain of parameters goes on over.
    std::array<KeptChains, 3> m_cookie_chains;
};

}
