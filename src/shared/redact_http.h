#pragma once
// Values written in HTTP's own syntax: an authorization scheme's credentials, and a cookie's name=value pairs, with
// the characters HTTP writes them with.

#include "shared/redact_escaped.h"
#include "shared/redact_marks.h"
#include "shared/redact_words.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrin::shared::redact::value_ends {

// The chains of name=value pairs read so far, by the ends of their pairs. Where a chain goes on after a pair depends on
// that pair's end alone, so a chain that reaches a pair end another one passed ends where that one ends: each pair end
// is walked on from once, however many keys start inside a chain and wherever they start in it.
class KeptChains {
public:
    explicit KeptChains(std::size_t& steps)
        : m_steps(steps)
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
        KeptSearch<ListPlaces<std::size_t>> search;
    };

    std::size_t& m_steps;
    // The pair ends of every chain kept, each chain's in one run, so that keeping one allocates nothing of its own.
    std::vector<std::size_t> m_ends;
    std::size_t m_kept { 0 };
    std::vector<Chain> m_chains;
};

class HttpValues {
public:
    HttpValues(Scan& scan, Words& words, EscapedEnds& escaped)
        : m_scan(scan)
        , m_words(words)
        , m_escaped(escaped)
    {
    }

    // After an authorization key, a first word that can be a scheme, then white space on its line: the credentials
    // after those, one word (token68, read as a bare value; the = that pad it are its own, never a parameter's) or
    // name=value and name="value" parameters joined by commas, whichever reaches further; `start` when the key is
    // another or no credentials follow. A quote there opens no credentials: none are quoted, and a stray one would
    // hide the rest of the text.
    std::size_t credentials(std::size_t start, std::string_view key);

    // After a cookie key, every name=value pair joined by semicolons; `start` when the key is another or no pair
    // starts there.
    std::size_t cookie_pairs(std::size_t start, std::string_view key);

private:
    bool is_padded_token(std::size_t start);
    // Just past the name=value pair that starts at `start`, its value a bare word or in double quotes, a backslash
    // escaping the character after it (an unclosed one runs to its line's end, as a header's line holds it), or in
    // double quotes escaped as the string the pairs stand in escapes them (\"…\" in a JSON string); none when no
    // pair starts there. `values` and `quoted_values` keep the answers for each kind of value.
    std::optional<std::size_t> pair_end(std::size_t start, MarkSearch& values, MarkSearch& quoted_values);
    // Just past the last of the name=value pairs joined by `separator`, white space around it or not, from `from`
    // on; `from` when no pair starts there.
    std::size_t pairs(std::size_t from, char separator, KeptChains& chains);

    Scan& m_scan;
    Words& m_words;
    EscapedEnds& m_escaped;
    // A key's first pair is asked about in the order of the keys, the pairs a chain goes on with in that of the chains.
    MarkSearch m_first_pair_values;
    MarkSearch m_first_quoted_pair_values;
    MarkSearch m_pair_values;
    MarkSearch m_quoted_pair_values;
    KeptChains m_parameter_chains { m_scan.steps() };
    KeptChains m_cookie_chains { m_scan.steps() };
};

}
